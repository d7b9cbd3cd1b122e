// The host layer on Linux, macOS and the other POSIX systems.
#include "host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

namespace
{

// A stream over fd, or nullptr with fd closed.
std::FILE *streamOver(int fd, const char *mode)
{
    if (fd < 0)
        return nullptr;
    std::FILE *file = fdopen(fd, mode);
    if (file == nullptr)
        close(fd);
    return file;
}

FileKind kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return FileKind::regular;
    if (S_ISDIR(mode))
        return FileKind::directory;
    if (S_ISCHR(mode))
        return FileKind::stream;
    if (S_ISBLK(mode))
        return FileKind::blockDevice;
    return FileKind::other;
}

} // namespace

std::FILE *openForReading(const std::string &path)
{
    return streamOver(open(path.c_str(), O_RDONLY | O_NOCTTY), "rb");
}

std::FILE *openForWriting(const std::string &path)
{
    // No O_TRUNC: the file may turn out to be the old one.
    return streamOver(open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY, 0666), "wb");
}

bool identifyFile(std::FILE *file, FileIdentity &id)
{
    struct stat st {
    };
    if (fstat(fileno(file), &st) != 0)
        return false;
    id.kind = kindOf(st.st_mode);
    if (id.kind == FileKind::blockDevice) {
        id.device = static_cast<std::uint64_t>(st.st_rdev);
        id.node = 0;
    } else {
        id.device = static_cast<std::uint64_t>(st.st_dev);
        id.node = static_cast<std::uint64_t>(st.st_ino);
    }
    return true;
}

bool emptyFile(std::FILE *file)
{
    return ftruncate(fileno(file), 0) == 0;
}

std::vector<std::string> commandLine(int argc, char *argv[])
{
    return {argv, argv + argc};
}

void printLine(std::string_view text, std::string_view path)
{
    // An empty view may point nowhere, and fwrite must not be given that.
    for (std::string_view part : {text, path}) {
        if (!part.empty())
            std::fwrite(part.data(), 1, part.size(), stdout);
    }
    std::fputc('\n', stdout);
}
