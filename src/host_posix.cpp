// The host layer on Linux, macOS and the other POSIX systems.
#include "host.hpp"

#include "host_posix.hpp"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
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

int descriptorOf(FileHandle file)
{
    return static_cast<int>(file);
}

// Two ways to the same bytes: the same file or disk, and bytes of it that
// both use. A layered file system shows a layer's file under its own device
// and node numbers, which after the file is copied up are not even those of
// the file beneath; only its size and times, to the nanosecond, are kept,
// and where metadata is copied up apart from the bytes, only its size. A
// FUSE mirror may show a file under that file's node number, size and
// times. Unrelated files agree in what is kept by chance, and then only
// their bytes can tell.
Sharing sharedBytes(const Storage &a, const Storage &b)
{
    bool overlap = a.first <= b.last && b.first <= a.last;
    auto sameIf = [](bool same) { return same ? Sharing::same : Sharing::apart; };
    if (a.kind == FileKind::blockDevice || b.kind == FileKind::blockDevice)
        return sameIf(a.kind == b.kind && a.device == b.device && overlap);
    if (a.device == b.device)
        return sameIf(a.node == b.node && overlap);
    // What a FUSE file system shows of a file, its size included, is its
    // program's word, and the kernel may keep it for a while.
    if (a.size != b.size)
        return Sharing::apart;
    bool mirror = (a.mirrored || b.mirrored) && a.node == b.node && a.modified == b.modified;
    bool kept = a.modified == b.modified && a.changed == b.changed;
    bool layer = (a.layered || b.layered) && (a.metadataApart || b.metadataApart || kept);
    return mirror || layer ? Sharing::maybe : Sharing::apart;
}

// The views of id's chain that hold the bytes of its file system: the first
// view beneath the file, and the file or device that this is a loop device
// over, and so on.
std::size_t fileSystemView(const FileIdentity &id)
{
    std::size_t at = id.own;
    while (at + 1 < id.count && id.views[at + 1].alias)
        at++;
    return at;
}

// Whether two files lie in one file system reached through two devices
// (one image through two loop devices), as the same file, or in two file
// systems that overlap; only a file of a file system that shows each
// file's own numbers lies in its storage as one of its files, and btrfs
// numbers its files anew in each subvolume.
bool oneFileSystemTwice(const FileIdentity &a, const FileIdentity &b)
{
    const Storage &p = a.views[0];
    const Storage &q = b.views[0];
    if (!isStored(p) || !isStored(q) || !p.plain || !q.plain || p.subvolumes || q.subvolumes ||
        a.own >= a.count || b.own >= b.count)
        return false;
    const Storage &x = a.views[fileSystemView(a)];
    const Storage &y = b.views[fileSystemView(b)];
    if (sharedBytes(x, y) != Sharing::same)
        return false;
    // A file system starts where its device starts; a size limit on one
    // device only cuts off the end, which it may not use.
    bool one = x.first == y.first;
    return !one || (p.node == q.node && !a.fresh && !b.fresh);
}

// How view i of a and view j of b relate. Only two regular files
// themselves can be told apart by their bytes: a device over a file uses
// its bytes from an offset on, so there a "maybe" is the same.
Sharing viewsShared(const FileIdentity &a, std::size_t i, const FileIdentity &b, std::size_t j)
{
    bool files = i == 0 && j == 0 && a.kind == FileKind::regular && b.kind == FileKind::regular;
    // What a FUSE file system shows of a file itself, its size included, is
    // its program's word, which the kernel may have kept from before a
    // change: only the bytes tell.
    if (files && (a.views[0].mirrored || b.views[0].mirrored) &&
        a.views[0].device != b.views[0].device)
        return Sharing::maybe;
    Sharing pair = sharedBytes(a.views[i], b.views[j]);
    return pair == Sharing::maybe && !files ? Sharing::same : pair;
}

// How two files relate through what they lie in. Either's own storage may
// lie in the other's own or its chain. Two files on one file system share
// its chain and stay two; so do two file systems that lie in one, and one
// image seen through two loop devices is one file system, in which the node
// decides. A file made after the other was opened is not that file, nor,
// across an overlay, one whose size and times it happens to share: only its
// chain counts.
Sharing chainsShared(const FileIdentity &a, const FileIdentity &b)
{
    Sharing found = Sharing::apart;
    for (std::size_t i = a.fresh ? a.own : 0; i < a.count; i++) {
        for (std::size_t j = b.fresh ? b.own : 0; j < b.count; j++) {
            Sharing pair = i < a.own || j < b.own ? viewsShared(a, i, b, j) : Sharing::apart;
            if (pair == Sharing::same)
                return pair;
            if (pair == Sharing::maybe)
                found = pair;
        }
    }
    return oneFileSystemTwice(a, b) ? Sharing::same : found;
}

// Whether id lies in, or is, a file or device that a loop device keeps its
// blocks in.
bool liesBehindLoop(const FileIdentity &id)
{
    for (std::size_t i = 1; i < id.count; i++) {
        if (id.views[i].alias)
            return true;
    }
    return false;
}

// Reads the rest of the chain of id, once; false when it could not be read
// to its end.
bool chainKnown(FileHandle file, FileIdentity &id)
{
    if (!id.described) {
        id.known = describeStorage(static_cast<int>(file), id);
        id.described = true;
    }
    return id.known;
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

// How many links to nowhere, or names that change under it, openForWriting
// follows before it gives up: about as many links as the system follows.
constexpr int maxHops = 40;

#ifdef O_PATH
// Searching a folder is all that is needed, and all that some allow.
constexpr int folderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

void closeFolder(int folder)
{
    if (folder != AT_FDCWD)
        close(folder);
}

// The target of the symbolic link name in the folder open as dir.
bool readLink(int dir, const std::string &name, std::string &target)
{
    for (std::size_t size = 256; size <= (std::size_t{1} << 20); size *= 2) {
        target.resize(size);
        ssize_t n = readlinkat(dir, name.c_str(), target.data(), size);
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) < size) {
            target.resize(static_cast<std::size_t>(n));
            return true;
        }
    }
    return false;
}

// What openInFolder found under a name.
enum class Found { opened, made, link, oldStorage, cannotTell, again, failed };

// Opens name in the folder open as dir for writing, or makes it there. A
// symbolic link to nowhere gives its target, which the caller makes in
// turn: a file made through the link by the system would not be known as
// made. A file is made only where it cannot lie in the storage of old:
// being new, only what its folder lies in counts, and making it would
// already write there.
Found openInFolder(int dir,
                   const std::string &name,
                   FileHandle oldFile,
                   FileIdentity &old,
                   int &fd,
                   std::string &target)
{
    // No O_TRUNC: the file may turn out to be the old one.
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    fd = openat(dir, name.c_str(), flags);
    if (fd >= 0)
        return Found::opened;
    if (errno != ENOENT)
        return Found::failed;
    struct stat st {
    };
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Made by another since: looked at again.
        if (!S_ISLNK(st.st_mode))
            return Found::again;
        return readLink(dir, name, target) ? Found::link : Found::failed;
    }
    if (errno != ENOENT)
        return Found::failed;
    FileIdentity folder{};
    if (!identifyFile(dir, folder))
        return Found::failed;
    folder.fresh = true;
    Sharing sharing = storageShared(oldFile, old, dir, folder);
    if (sharing == Sharing::same || sharing == Sharing::maybe)
        return Found::oldStorage;
    if (sharing == Sharing::unknown)
        return Found::cannotTell;
    // Until its group is known, a new file grants its group nothing: a
    // member who opened it now could read all that is written later.
    fd = openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, wantedMode(old) & ~mode_t{070});
    if (fd >= 0)
        return Found::made;
    return errno == EEXIST ? Found::again : Found::failed;
}

constexpr int endingSignals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr std::size_t endingCount = sizeof endingSignals / sizeof endingSignals[0];

// Does nothing: installed with SA_RESETHAND, it leaves the signal's action
// the default again, and that tells that the signal came, with no state of
// the tool's own for a handler to write.
void noteEnding(int /*signal*/) {}

// Which of the signals whose action was set to noteEnding came; 0 when none.
int endingThatCame(const bool noted[endingCount])
{
    for (std::size_t i = 0; i < endingCount; i++) {
        struct sigaction now {
        };
        if (noted[i] && sigaction(endingSignals[i], nullptr, &now) == 0 &&
            now.sa_handler == SIG_DFL)
            return endingSignals[i];
    }
    return 0;
}

// Waits until the FIFO open as fd has a writer: until then it has nothing
// to read and no end either. A signal that would end the run ends it here
// once the file that the run made is taken away again. Such a signal is
// let in only during the wait itself, so that none comes between the look
// at whether one came and the wait. One that the run ignores (as under
// nohup) stays ignored. False when the wait fails.
bool waitForWriter(int fd, const NewFile &made)
{
    sigset_t ending;
    sigset_t before;
    sigemptyset(&ending);
    for (int signal : endingSignals)
        sigaddset(&ending, signal);
    if (fd >= FD_SETSIZE || sigprocmask(SIG_BLOCK, &ending, &before) != 0)
        return false;
    struct sigaction kept[endingCount] = {};
    bool noted[endingCount] = {};
    for (std::size_t i = 0; i < endingCount; i++) {
        struct sigaction note {
        };
        note.sa_handler = noteEnding;
        note.sa_flags = static_cast<int>(SA_RESETHAND);
        sigemptyset(&note.sa_mask);
        noted[i] = sigaction(endingSignals[i], nullptr, &kept[i]) == 0 &&
                   kept[i].sa_handler == SIG_DFL &&
                   sigaction(endingSignals[i], &note, nullptr) == 0;
    }
    bool ready = false;
    int came = 0;
    while (!ready && came == 0) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        ready = pselect(fd + 1, &readable, nullptr, nullptr, nullptr, &before) > 0;
        // An interruption that ends nothing, such as a stop and a
        // continue, goes on waiting.
        if (!ready && errno != EINTR)
            break;
        came = ready ? 0 : endingThatCame(noted);
    }
    for (std::size_t i = 0; i < endingCount; i++) {
        if (noted[i])
            sigaction(endingSignals[i], &kept[i], nullptr);
    }
    if (came != 0) {
        removeMadeFile(made);
        // Ends the run as the signal would have, once it is let in again.
        raise(came);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return ready;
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

Opening
openForWriting(const std::string &path, FileHandle oldFile, FileIdentity &old, NewFile &made)
{
    made = NewFile{noFile, false, noFile, {}};
    int base = AT_FDCWD;
    std::string where = path;
    Found found = Found::again;
    for (int hops = 0; hops < maxHops && (found == Found::again || found == Found::link); hops++) {
        std::size_t slash = where.rfind('/');
        std::string name = where.substr(slash + 1);
        std::string folder =
            slash == std::string::npos ? "." : where.substr(0, slash == 0 ? 1 : slash);
        int dir = openat(base, folder.c_str(), folderFlags);
        if (dir < 0)
            break;
        int fd = -1;
        std::string target;
        found = openInFolder(dir, name, oldFile, old, fd, target);
        if (found == Found::link) {
            // A relative target starts from the link's own folder.
            closeFolder(base);
            base = dir;
            where = target;
            continue;
        }
        if (found == Found::made) {
            closeFolder(base);
            made = NewFile{fd, true, dir, name};
            return Opening::opened;
        }
        close(dir);
        if (found == Found::opened) {
            closeFolder(base);
            made.file = fd;
            return Opening::opened;
        }
    }
    closeFolder(base);
    if (found == Found::oldStorage)
        return Opening::oldStorage;
    return found == Found::cannotTell ? Opening::cannotTell : Opening::failed;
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

bool startReading(FileHandle file, const NewFile &made)
{
    int fd = descriptorOf(file);
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || (S_ISFIFO(st.st_mode) && !waitForWriter(fd, made)))
        return false;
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
    id.count = id.own = 1;
    id.kind = id.views[0].kind;
    id.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    id.group = static_cast<std::uint64_t>(st.st_gid);
    if (isStored(id.views[0]))
        classifyFileSystem(fd, id.views[0]);
    return true;
}

#ifndef __linux__
// Elsewhere the host reads no access control list: the mode alone speaks.
AccessList carryAccessList(int /*oldFd*/, int /*fd*/, bool /*sameGroup*/, mode_t & /*wanted*/)
{
    return AccessList::modeOnly;
}

// The one kind of file system there is here.
constexpr std::uint64_t plainFileSystem = 1;

// Elsewhere no file system is known to show one file under two identities,
// a block device stands for all of itself, and what a file system lies in
// is not looked for.
void classifyFileSystem(int /*fd*/, Storage &own)
{
    own.plain = true;
    own.fileSystem = plainFileSystem;
}

bool describeStorage(int fd, FileIdentity &id)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        return false;
    if (id.kind == FileKind::blockDevice) {
        id.views[0].device = static_cast<std::uint64_t>(st.st_rdev);
        id.views[0].node = 0;
    }
    return true;
}

bool mayHoldStorage(int /*fd*/, const FileIdentity &id)
{
    return id.kind != FileKind::regular;
}

bool heldBySystem(int /*fd*/, const FileIdentity &id)
{
    return id.kind == FileKind::blockDevice;
}
#endif

// Whether a stored file's file system keeps the numbers of its files
// apart: one that shows each file's own, or an overlay, which shows one
// number for each of its files; not a FUSE file system, which shows what
// its program says, nor one whose kind is not known.
bool numbersOwn(const Storage &file)
{
    return file.plain || (file.layered && !file.mirrored);
}

// The decision, cheapest and plainest row first. Apart is only ever the
// answer of a row that proved it.
Sharing storageShared(FileHandle a, FileIdentity &x, FileHandle b, FileIdentity &y)
{
    const Storage &p = x.views[0];
    const Storage &q = y.views[0];
    bool stored = isStored(p) && isStored(q);
    // A terminal or a null device holds no content that writing could lose.
    if (x.kind == FileKind::stream || y.kind == FileKind::stream)
        return Sharing::apart;
    // Two files (or a file and the folder a new one goes into) of one file
    // system that keeps its files' numbers apart: the node decides, and
    // nothing else is read.
    if (stored && p.device == q.device && numbersOwn(p) && numbersOwn(q))
        return p.node == q.node ? Sharing::same : Sharing::apart;
    // A file whose file system's kind cannot be learned may be anything.
    if ((isStored(p) && p.fileSystem == 0) || (isStored(q) && q.fileSystem == 0))
        return Sharing::unknown;
    // Otherwise both are followed down what they lie in: a device, a file
    // a loop device keeps its blocks in, a layer. Where one lies in the
    // other, they are one; where a file system shows files of elsewhere,
    // two files alike may be one, and the bytes decide.
    bool knownX = chainKnown(a, x);
    bool knownY = chainKnown(b, y);
    Sharing chains = chainsShared(x, y);
    if (chains == Sharing::same)
        return chains;
    // A device held for a file system may be written for a file of it that
    // no chain shows, as an external journal is; a file that lies on no
    // device at all, as on tmpfs, has none.
    bool held = (isStored(q) && y.count > y.own && heldBySystem(descriptorOf(a), x)) ||
                (isStored(p) && x.count > x.own && heldBySystem(descriptorOf(b), y));
    if (held)
        return Sharing::unknown;
    // What lies beneath a part that cannot be seen may be the other file,
    // or the file or device that a loop device beneath the other keeps its
    // blocks in, which a second way may reach too.
    if ((!knownX && (mayHoldStorage(descriptorOf(b), y) || liesBehindLoop(y))) ||
        (!knownY && (mayHoldStorage(descriptorOf(a), x) || liesBehindLoop(x))))
        return Sharing::unknown;
    return chains;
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

bool emptyFile(FileHandle file)
{
    return ftruncate(descriptorOf(file), 0) == 0;
}

bool removeMadeFile(const NewFile &made)
{
    if (!made.created)
        return true;
    // Another may have moved the file, and put another in its place, since;
    // the folder is the one it was made in, however its path changed.
    int folder = descriptorOf(made.folder);
    struct stat named {
    };
    struct stat mine {
    };
    if (fstatat(folder, made.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(descriptorOf(made.file), &mine) != 0 || named.st_dev != mine.st_dev ||
        named.st_ino != mine.st_ino)
        return false;
    return unlinkat(folder, made.name.c_str(), 0) == 0;
}

bool closeNewFile(const NewFile &made)
{
    if (made.folder != noFile)
        close(descriptorOf(made.folder));
    return closeFile(made.file);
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
