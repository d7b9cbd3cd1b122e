// The host layer on Linux, macOS and the other POSIX systems.
#include "host.hpp"

#include "host_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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

// Two ways to the same bytes: the same file or disk, and bytes of it that
// both use. A layered file system shows a layer's file under its own device
// and node numbers, which after the file is copied up are not even those of
// the file beneath; only its size and times, to the nanosecond, are kept,
// and where metadata is copied up apart from the bytes, only its size.
// Unrelated files agree in what is kept by chance, and then only their
// bytes can tell.
Sharing sharedBytes(const Storage &a, const Storage &b)
{
    bool overlap = a.first <= b.last && b.first <= a.last;
    auto sameIf = [](bool same) { return same ? Sharing::same : Sharing::apart; };
    if (a.kind == FileKind::blockDevice || b.kind == FileKind::blockDevice)
        return sameIf(a.kind == b.kind && a.device == b.device && overlap);
    if (a.device == b.device)
        return sameIf(a.node == b.node && overlap);
    if (!(a.layered || b.layered) || a.size != b.size)
        return Sharing::apart;
    bool kept = a.modified == b.modified && a.changed == b.changed;
    return a.metadataApart || b.metadataApart || kept ? Sharing::maybe : Sharing::apart;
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

// Whether the bytes of two open files differ; false where either cannot be
// read. Neither file's position moves.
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
            return false;
        at += n;
    }
}

std::uint64_t nanoseconds(const struct timespec &time)
{
    // Unsigned, so that a time far from now wraps instead of overflowing.
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(time.tv_nsec);
}

// The permission bits of a file made from old: only those of a regular
// file, since a device's own mode says nothing about the text, and never
// set-ID bits.
mode_t wantedMode(const FileIdentity &old)
{
    if (old.kind != FileKind::regular)
        return 0666;
    return static_cast<mode_t>(old.permissions) & 0777;
}

// Whether the open file grants its group and others no more than wanted.
bool grantsNoMore(int fd, mode_t wanted)
{
    struct stat st {
    };
    return fstat(fd, &st) == 0 && (st.st_mode & ~wanted & 077) == 0;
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
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

FileHandle openForWriting(const std::string &path, const FileIdentity &old, bool &created)
{
    // No O_TRUNC: the file may turn out to be the old one. Until its group
    // is known, a new file grants its group nothing: a member who opened it
    // now could read all that is written later.
    mode_t mode = wantedMode(old) & ~mode_t{070};
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    created = false;
    // Made here or there already: a file made by another between the two
    // opens is opened as an existing one. A name that keeps changing, such
    // as a link to nowhere, is opened as the system resolves it.
    for (int tries = 0; tries < 3; tries++) {
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) {
            created = fd >= 0;
            return fd;
        }
        fd = open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT)
            return fd;
    }
    return open(path.c_str(), flags | O_CREAT, mode);
}

bool settleNewFile(FileHandle file, FileHandle oldFile, const FileIdentity &old)
{
    int fd = descriptorOf(file);
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        return false;
    // A setgid folder's group, or the creator's own, may be another than the
    // old file's; root, and a member of that group, may give it the old one.
    auto group = static_cast<gid_t>(old.group);
    if (old.kind == FileKind::regular && st.st_gid != group &&
        fchown(fd, static_cast<uid_t>(-1), group) == 0)
        st.st_gid = group;
    bool sameGroup = old.kind != FileKind::regular || st.st_gid == group;
    mode_t mask = umask(0);
    umask(mask);
    // Its owner may always write it: the next conversion replaces it.
    mode_t wanted = (wantedMode(old) & ~mask) | S_IWUSR;
    if (old.kind == FileKind::regular) {
        AccessList list = carryAccessList(descriptorOf(oldFile), fd, sameGroup, wanted);
        if (list == AccessList::failed)
            return false;
        // The list set the mode, whose group bits are its mask now: the
        // owning group's own entry holds what that group gets.
        if (list == AccessList::carried)
            return grantsNoMore(fd, wanted);
    }
    if (!sameGroup)
        wanted &= ~mode_t{070};
    if ((st.st_mode & 07777) == wanted)
        return true;
    // A file system with modes of its own, such as FAT, may refuse the
    // change, and one through FUSE may even report done what it ignored:
    // what the file shows afterwards decides, whatever fchmod says.
    static_cast<void>(fchmod(fd, wanted));
    return grantsNoMore(fd, wanted);
}

bool startReading(FileHandle file)
{
    int fd = descriptorOf(file);
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        return false;
    // Until a writer comes, a FIFO has nothing to read and no end either.
    pollfd input{fd, POLLIN, 0};
    while (S_ISFIFO(st.st_mode) && poll(&input, 1, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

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
    id.count = 1;
    id.kind = id.views[0].kind;
    id.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    id.group = static_cast<std::uint64_t>(st.st_gid);
    return describeStorage(fd, st, id);
}

#ifndef __linux__
// Elsewhere the host reads no access control list: the mode alone speaks.
AccessList carryAccessList(int /*oldFd*/, int /*fd*/, bool /*sameGroup*/, mode_t & /*wanted*/)
{
    return AccessList::modeOnly;
}

// Elsewhere no file system is known to show one file under two identities,
// and a block device stands for all of itself.
bool describeStorage(int /*fd*/, const struct stat &st, FileIdentity &id)
{
    if (id.kind == FileKind::blockDevice) {
        id.views[0].device = static_cast<std::uint64_t>(st.st_rdev);
        id.views[0].node = 0;
    }
    id.own = id.count;
    return true;
}
#endif

Sharing storageShared(const FileIdentity &a, const FileIdentity &b)
{
    if (a.kind == FileKind::stream || b.kind == FileKind::stream)
        return Sharing::apart;
    // Two files are one where either's own storage lies in, or overlaps,
    // the other's own storage or its chain; two files on one file system
    // share a chain and stay apart. A file made after the other was opened
    // is not that file, nor, across an overlay, one whose size and times it
    // happens to share: only its chain counts. Only two regular files
    // themselves can be told apart by their bytes: a device over a file
    // uses its bytes from an offset on.
    Sharing found = Sharing::apart;
    for (std::size_t i = a.fresh ? a.own : 0; i < a.count; i++) {
        for (std::size_t j = b.fresh ? b.own : 0; j < b.count; j++) {
            if (i >= a.own && j >= b.own)
                continue;
            Sharing pair = sharedBytes(a.views[i], b.views[j]);
            bool files =
                i == 0 && j == 0 && a.kind == FileKind::regular && b.kind == FileKind::regular;
            if (pair == Sharing::same || (pair == Sharing::maybe && !files))
                return Sharing::same;
            if (pair == Sharing::maybe)
                found = Sharing::maybe;
        }
    }
    return found;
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

bool emptyFile(FileHandle file)
{
    return ftruncate(descriptorOf(file), 0) == 0;
}

bool removeMadeFile(const std::string &path, FileHandle file)
{
    // Another may have moved the file, and put another in its place, since.
    struct stat named {
    };
    struct stat made {
    };
    if (lstat(path.c_str(), &named) != 0 || fstat(descriptorOf(file), &made) != 0 ||
        named.st_dev != made.st_dev || named.st_ino != made.st_ino)
        return false;
    return unlink(path.c_str()) == 0;
}

FileHandle standardOutput()
{
    return STDOUT_FILENO;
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
