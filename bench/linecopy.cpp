// linecopy OLD NEW: the floor under the tool's own work. It moves the file
// in the tool's 256 KiB blocks, finds each line feed with memchr and copies
// each line on its own into an output buffer, and converts nothing: what a
// line-at-a-time converter pays before it applies a rule.
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

constexpr std::size_t blockSize = std::size_t{256} * 1024;

// Copies the block's lines, and the bytes after its last line feed, to out.
std::size_t copyLines(const char *p, const char *end, char *out)
{
    char *to = out;
    while (const void *found = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        const char *next = static_cast<const char *>(found) + 1;
        std::memcpy(to, p, static_cast<std::size_t>(next - p));
        to += next - p;
        p = next;
    }
    std::memcpy(to, p, static_cast<std::size_t>(end - p));
    to += end - p;
    return static_cast<std::size_t>(to - out);
}

bool copyFile(std::FILE *from, std::FILE *to)
{
    std::setvbuf(from, nullptr, _IONBF, 0);
    std::setvbuf(to, nullptr, _IONBF, 0);
    std::unique_ptr<char[]> block(new char[blockSize]);
    std::unique_ptr<char[]> out(new char[blockSize]);
    std::size_t n = 0;
    do {
        n = std::fread(block.get(), 1, blockSize, from);
        std::size_t used = copyLines(block.get(), block.get() + n, out.get());
        if (std::fwrite(out.get(), 1, used, to) != used)
            return false;
    } while (n == blockSize);
    return !std::ferror(from) && std::fflush(to) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fputs("usage: linecopy OLD NEW\n", stderr);
        return 1;
    }
    std::FILE *from = std::fopen(argv[1], "rb");
    std::FILE *to = std::fopen(argv[2], "wb");
    bool ok = from != nullptr && to != nullptr && copyFile(from, to);
    if (from != nullptr)
        std::fclose(from);
    if (to != nullptr && std::fclose(to) != 0)
        ok = false;
    return ok ? 0 : 1;
}
