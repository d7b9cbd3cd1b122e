// The host layer on Linux, macOS and the other POSIX systems.
#include "host.hpp"

#ifdef __linux__
#include "host_linux.hpp"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>

namespace
{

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

int descriptorOf(FileHandle file)
{
    return static_cast<int>(file);
}

#ifndef __linux__
// Elsewhere no file system is known to show one file under two identities,
// and a block device stands for all of itself.
bool describeStorage(int, const struct stat &st, FileIdentity &id)
{
    if (id.kind == FileKind::blockDevice) {
        id.device = static_cast<std::uint64_t>(st.st_rdev);
        id.last = UINT64_MAX;
    }
    return true;
}
#endif

bool overlaps(const FileIdentity &a, const FileIdentity &b)
{
    return a.device == b.device && a.first <= b.last && b.first <= a.last;
}

bool isBackingFile(const FileIdentity &loop, const FileIdentity &file)
{
    return loop.backed && loop.backingDevice == file.device && loop.backingNode == file.node;
}

// A layered file system may use the high bits of a node number to tell its
// layers apart; the low ones are the layer's own. Size and modification time
// keep two unrelated files whose numbers meet from being taken for one.
bool sameLayeredFile(const FileIdentity &a, const FileIdentity &b)
{
    constexpr std::uint64_t layerBits = 0xffffffff;
    return (a.layered || b.layered) && (a.node & layerBits) == (b.node & layerBits) &&
           a.size == b.size && a.modified == b.modified;
}

} // namespace

void prepareProcess()
{
    // Beyond the file size limit, write then fails with EFBIG like any other
    // failed write.
    std::signal(SIGXFSZ, SIG_IGN);
}

FileHandle openForReading(const std::string &path)
{
    return open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
}

FileHandle openForWriting(const std::string &path, const FileIdentity &old)
{
    // Only the permission bits of a regular file: a device's own mode says
    // nothing about the text, and set-ID bits must not be passed on.
    mode_t mode = 0666;
    if (old.kind == FileKind::regular)
        mode = static_cast<mode_t>(old.permissions) & 0777;
    // No O_TRUNC: the file may turn out to be the old one. The mode applies
    // only when the file is created, from its first moment on.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, mode);
}

bool identifyFile(FileHandle file, FileIdentity &id)
{
    struct stat st {
    };
    int fd = descriptorOf(file);
    if (fstat(fd, &st) != 0)
        return false;
    id = FileIdentity{};
    id.kind = kindOf(st.st_mode);
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.node = static_cast<std::uint64_t>(st.st_ino);
    id.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified = std::int64_t{st.st_mtime} * 1000000000;
#if defined(__APPLE__)
    id.modified += st.st_mtimespec.tv_nsec;
#else
    id.modified += st.st_mtim.tv_nsec;
#endif
    return describeStorage(fd, st, id);
}

bool sameStorage(const FileIdentity &a, const FileIdentity &b)
{
    if (a.kind == FileKind::stream || b.kind == FileKind::stream)
        return false;
    bool aDisk = a.kind == FileKind::blockDevice;
    bool bDisk = b.kind == FileKind::blockDevice;
    if (aDisk && bDisk)
        return overlaps(a, b) || (a.backed && b.backed && a.backingDevice == b.backingDevice &&
                                  a.backingNode == b.backingNode);
    if (aDisk)
        return isBackingFile(a, b);
    if (bDisk)
        return isBackingFile(b, a);
    if (a.device == b.device)
        return a.node == b.node;
    return sameLayeredFile(a, b);
}

bool emptyFile(FileHandle file)
{
    return ftruncate(descriptorOf(file), 0) == 0;
}

std::ptrdiff_t readSome(FileHandle file, char *buffer, std::size_t size)
{
    for (;;) {
        ssize_t n = read(descriptorOf(file), buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool writeAll(FileHandle file, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(descriptorOf(file), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write that moves nothing would move nothing the next time either.
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool closeFile(FileHandle file)
{
    return close(descriptorOf(file)) == 0;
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
