// What an open file is on POSIX hosts: its kind and numbers, whether it
// still holds still, and whether its bytes differ from another file's.
#include "host_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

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

// Reads up to size bytes at offset at, fewer only at the end; -1 on a
// failure.
ssize_t readAt(int fd, char *buffer, std::size_t size, off_t at)
{
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buffer + got, size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Whether the bytes of two open files differ, or the first reads as empty,
// with no bytes to lose; false where either cannot be read. Neither file's
// position moves. Read, not taken from a size that a FUSE program may give
// from before a change.
bool bytesDiffer(int a, int b)
{
    char x[16384];
    char y[16384];
    for (off_t at = 0;;) {
        ssize_t n = readAt(a, x, sizeof x, at);
        ssize_t m = readAt(b, y, sizeof y, at);
        if (n < 0 || m < 0)
            return false;
        if (n != m || std::memcmp(x, y, static_cast<std::size_t>(n)) != 0)
            return true;
        if (n == 0)
            return at == 0;
        at += n;
    }
}

std::uint64_t nanoseconds(const struct timespec &time)
{
    // Unsigned, so that a time far from now wraps instead of overflowing.
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(time.tv_nsec);
}

} // namespace

Storage storageOf(const struct stat &st)
{
    Storage storage{};
    storage.kind = kindOf(st.st_mode);
    storage.device = static_cast<std::uint64_t>(st.st_dev);
    storage.node = static_cast<std::uint64_t>(st.st_ino);
    storage.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
    storage.modified = nanoseconds(st.st_mtimespec);
    storage.changed = nanoseconds(st.st_ctimespec);
#else
    storage.modified = nanoseconds(st.st_mtim);
    storage.changed = nanoseconds(st.st_ctim);
#endif
    storage.last = UINT64_MAX;
    return storage;
}

bool identifyFile(FileHandle file, FileIdentity &id)
{
    struct stat st {
    };
    int fd = descriptorOf(file);
    if (fstat(fd, &st) != 0)
        return false;
    id = FileIdentity{};
    id.views[0] = storageOf(st);
    id.count = id.own = 1;
    id.kind = id.views[0].kind;
    id.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    id.group = static_cast<std::uint64_t>(st.st_gid);
    if (isStored(id.views[0]))
        classifyFileSystem(fd, id.views[0]);
    return true;
}

bool holdsStill(FileHandle file, const FileIdentity &seen)
{
    struct stat st {
    };
    if (seen.kind != FileKind::regular)
        return true;
    if (fstat(descriptorOf(file), &st) != 0)
        return false;
    Storage now = storageOf(st);
    return now.size == seen.views[0].size && now.changed == seen.views[0].changed;
}

bool contentsDiffer(FileHandle oldFile, const std::string &newPath, FileHandle newFile)
{
    // The new file may be open for writing only; its name opens it for
    // reading, when the name still leads to it.
    int reader = open(newPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reader < 0)
        return false;
    struct stat named {
    };
    struct stat opened {
    };
    bool differ = fstat(reader, &named) == 0 && fstat(descriptorOf(newFile), &opened) == 0 &&
                  named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
                  bytesDiffer(descriptorOf(oldFile), reader);
    close(reader);
    return differ;
}
