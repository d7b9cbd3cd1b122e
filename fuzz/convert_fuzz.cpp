// Feeds arbitrary old-file bytes through the conversion, in blocks split at
// arbitrary points as convertFile would read them, and checks properties
// that every input must keep, and that the scanner's output is that of the
// line-at-a-time rules, byte for byte. The expected output is never computed with the
// code under test: lines are split and checked here by simpler means.
#include "convert.hpp"
#include "host.hpp"
#include "scanner.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace
{

using Lines = std::vector<std::string_view>;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The lines of the old file as the format defines them: 0x1A ends the file,
// LF ends a line, a CR right before it belongs to the line end, and a last
// line needs no LF.
Lines oldLines(std::string_view text)
{
    text = text.substr(0, text.find('\x1a'));
    Lines lines;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

Lines newLines(std::string_view text)
{
    Lines lines;
    while (!text.empty()) {
        std::size_t end = text.find(hostLineEnd);
        check(end != std::string_view::npos); // every line ends with a line end
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + hostLineEnd.size());
    }
    return lines;
}

bool holdsKeyword(std::string_view line)
{
    return line.find("constraints") != std::string_view::npos ||
           line.find("CONSTRAINTS") != std::string_view::npos;
}

std::string commentConverted(std::string_view line)
{
    std::string out(line);
    std::size_t semicolon = out.find(';');
    if (semicolon == std::string::npos)
        out += ';';
    else
        out.replace(semicolon, 1, "//");
    return out;
}

bool isNameByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether name, whole, follows an assignment somewhere in line.
bool isAssignedName(std::string_view line, std::string_view name)
{
    for (std::string_view assign : {"shared=", "SHARED="}) {
        std::string needle = std::string(assign) + std::string(name);
        for (std::size_t at = line.find(needle); at != std::string_view::npos;
             at = line.find(needle, at + 1)) {
            std::size_t after = at + needle.size();
            if (after == line.size() || !isNameByte(line[after]))
                return true;
        }
    }
    return false;
}

// "shared NAME;" with NAME the whole identifier after an assignment in the
// old line, then the old line's comment, or nothing when it has none.
bool isDeclarationOf(std::string_view out, std::string_view line)
{
    std::string_view prefix = "shared ";
    if (out.substr(0, prefix.size()) != prefix)
        return false;
    out.remove_prefix(prefix.size());
    std::size_t semicolon = out.find(';');
    if (semicolon == std::string_view::npos)
        return false;
    std::string_view name = out.substr(0, semicolon);
    std::string_view tail = out.substr(semicolon + 1);
    for (char c : name) {
        if (!isNameByte(c))
            return false;
    }
    // A line with a comment keeps it, even an empty one, as "//...".
    std::size_t comment = line.find(';');
    std::string expectedTail =
        comment == std::string_view::npos ? "" : "//" + std::string(line.substr(comment + 1));
    return isAssignedName(line, name) && tail == expectedTail;
}

using Memo = std::map<std::pair<std::size_t, std::size_t>, bool>;

// Whether old lines from i on can give new lines from j on: a plain line
// gives exactly its comment-converted self, a keyword line a declaration or
// nothing.
bool matches(const Lines &olds, const Lines &news, std::size_t i, std::size_t j, Memo &memo)
{
    for (; i < olds.size() && !holdsKeyword(olds[i]); i++, j++) {
        if (j == news.size() || news[j] != commentConverted(olds[i]))
            return false;
    }
    if (i == olds.size())
        return j == news.size();
    auto [it, fresh] = memo.try_emplace({i, j}, false);
    if (fresh) {
        it->second = matches(olds, news, i + 1, j, memo) ||
                     (j < news.size() && isDeclarationOf(news[j], olds[i]) &&
                      matches(olds, news, i + 1, j + 1, memo));
    }
    return it->second;
}

using ChunkConverter = bool (*)(std::string_view, std::string &, std::string &);

// Feeds text in blocks of the given sizes, the rest in one last block.
std::string convertInBlocks(std::string_view text,
                            const std::vector<std::size_t> &sizes,
                            ChunkConverter convert)
{
    std::string partial;
    std::string out;
    bool more = true;
    for (std::size_t k = 0; more && !text.empty(); k++) {
        std::size_t n = std::min(k < sizes.size() ? sizes[k] : text.size(), text.size());
        more = convert(text.substr(0, n), partial, out);
        text.remove_prefix(n);
    }
    finishConversion(partial, out);
    return out;
}

std::vector<std::size_t> blockSizes(const std::uint8_t *cuts, std::size_t ncuts, std::size_t scale)
{
    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k < ncuts; k++)
        sizes.push_back(cuts[k] % scale);
    return sizes;
}

// The scanner classifies 4 KiB at a time: a plain line in front moves the
// input across that boundary, at a place the input chooses.
std::string behindPlainLine(std::string_view old, std::uint8_t where)
{
    std::string text(4096 - 128 + where / 2, 'p');
    text += '\n';
    text += old;
    return text;
}

// As the tool runs the scanner: one output kept from chunk to chunk, its
// text taken away now and then, so that the room behind the text holds
// bytes of earlier chunks.
std::string scanInBlocks(std::string_view text, const std::vector<std::size_t> &sizes)
{
    std::string partial;
    ScanOutput output;
    std::string out;
    bool more = true;
    for (std::size_t k = 0; more && !text.empty(); k++) {
        std::size_t n = std::min(k < sizes.size() ? sizes[k] : text.size(), text.size());
        more = scanChunk(text.substr(0, n), partial, output);
        text.remove_prefix(n);
        if (output.used >= 32) {
            out.append(output.bytes, 0, output.used);
            output.used = 0;
        }
    }
    out.append(output.bytes, 0, output.used);
    finishConversion(partial, out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first bytes choose the block sizes; the rest is the old file.
    std::size_t ncuts = size > 0 ? data[0] % 16 : 0;
    ncuts = std::min(ncuts, size > 0 ? size - 1 : 0);
    const std::uint8_t *cuts = data + 1;
    std::string_view old(reinterpret_cast<const char *>(data), size);
    old.remove_prefix(size > 0 ? 1 + ncuts : 0);

    std::string whole = convertText(old);
    // Tiny blocks, and blocks that span a few of the scanner's 16-byte steps.
    std::vector<std::size_t> tiny = blockSizes(cuts, ncuts, 17);
    std::vector<std::size_t> wide = blockSizes(cuts, ncuts, 256);
    check(convertInBlocks(old, tiny, convertChunk) == whole);
    check(convertInBlocks(old, tiny, scanChunk) == whole);
    check(convertInBlocks(old, wide, scanChunk) == whole);
    check(scanInBlocks(old, tiny) == whole);
    check(scanInBlocks(old, wide) == whole);
    if (size > 0) {
        std::string shifted = behindPlainLine(old, data[0]);
        check(convertInBlocks(shifted, {}, scanChunk) == convertText(shifted));
        check(convertInBlocks(shifted, {shifted.size() - old.size() / 2}, scanChunk) ==
              convertText(shifted));
    }

    Lines olds = oldLines(old);
    Lines news = newLines(whole);
    check(news.size() <= olds.size());
    Memo memo;
    check(matches(olds, news, 0, 0, memo));
    return 0;
}
