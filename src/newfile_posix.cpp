// The new file's life on POSIX hosts: an existing one judged through a view
// that writes nothing, then opened for writing; a missing one made in its
// judged folder without a name, settled, and named once the first read of
// the old file has returned, or where it cannot be made so, made under its
// name and taken away again by a run that stops before converting.
#include "host_posix.hpp"

#include "endings_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace
{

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

// Whether the system would follow the symbolic link whose status is link
// in the folder open as dir: not one that another user left in a sticky
// folder that all may write to, unless that user owns the folder, which
// keeps a link of a stranger's from leading where the stranger chose.
bool mayFollow(int dir, const struct stat &link)
{
    struct stat folder {
    };
    if (fstat(dir, &folder) != 0)
        return false;
    bool open = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !open || link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

// What openInFolder found under a name.
enum class Found { opened, made, link, oldStorage, cannotTell, again, failed };

// Whether the open file fd is the one whose status is st.
bool isFile(int fd, const struct stat &st)
{
    struct stat now {
    };
    return fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Opens the existing file name in the folder open as dir into made: a
// regular one as a view that writes nothing, anything else for writing,
// which writes nothing either and is all that a device's storage can be
// learned through. ENOENT where the name leads nowhere.
Found openExisting(int dir, const std::string &name, NewFile &made)
{
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
#ifdef O_PATH
    int fd = openat(dir, name.c_str(), O_PATH | O_CLOEXEC);
    struct stat st {
    };
    if (fd < 0)
        return Found::failed;
    bool seen = fstat(fd, &st) == 0;
    if (seen && S_ISREG(st.st_mode)) {
        made.file = fd;
        made.view = true;
        return Found::opened;
    }
    close(fd);
    if (!seen)
        return Found::failed;
    // What was looked at is what is opened, or it is looked at again.
    fd = openat(dir, name.c_str(), flags);
    if (fd >= 0 && !isFile(fd, st)) {
        close(fd);
        return Found::again;
    }
#else
    int fd = openat(dir, name.c_str(), flags);
#endif
    made.file = fd;
    return fd >= 0 ? Found::opened : Found::failed;
}

#ifdef O_TMPFILE
// Whether a file made without a name can be given one: by its descriptor,
// which root may name, or through /proc, which others need on all but the
// newest kernels.
bool canNameUnnamed()
{
    return geteuid() == 0 || access("/proc/self/fd", F_OK) == 0;
}
#endif

// Makes a file in the folder open as dir, to be called name, granting its
// owner alone the bits of mode: without a name where the file system can
// make one so, and it can be named, which no one can open, and which a run
// that stops before claimNewFile leaves nowhere; else under its name, with
// the ending signals held back until the first read has returned, so that
// one that comes before takes the file away again.
Found makeInFolder(int dir, const std::string &name, mode_t mode, NewFile &made)
{
    mode &= 0700;
#ifdef O_TMPFILE
    if (canNameUnnamed()) {
        made.file = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (made.file >= 0) {
            made.unnamed = true;
            return Found::made;
        }
        // An older kernel, or a file system without unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR)
            return Found::failed;
    }
#endif
    unsigned held = 0;
    if (!holdEndings(held))
        return Found::failed;
    made.file = openat(dir, name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_CREAT | O_EXCL, mode);
    int error = errno;
    if (made.file < 0) {
        releaseEndings(held);
        return error == EEXIST ? Found::again : Found::failed;
    }
    made.held = held;
    return Found::made;
}

// Opens name in the folder open as dir into made, or makes it there. A
// symbolic link to nowhere gives its target, which the caller makes in
// turn: a file made through the link by the system would not be known as
// made. A file is made only where it cannot lie in the storage of old:
// being new, only what its folder lies in counts, and making it would
// already write there.
Found openInFolder(int dir,
                   const std::string &name,
                   FileHandle oldFile,
                   FileIdentity &old,
                   NewFile &made,
                   std::string &target)
{
    Found found = openExisting(dir, name, made);
    if (found != Found::failed || errno != ENOENT)
        return found;
    struct stat st {
    };
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Made by another since: looked at again.
        if (!S_ISLNK(st.st_mode))
            return Found::again;
        if (!mayFollow(dir, st))
            return Found::failed;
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
    made.created = true;
    return makeInFolder(dir, name, wantedMode(old), made);
}

// Gives the unnamed file that this run made its name in its folder: through
// its descriptor where the system lets this user, else through /proc. Fails
// where the name was taken meanwhile, touching that file not at all.
bool nameMadeFile(NewFile &made)
{
#ifdef O_TMPFILE
    int fd = descriptorOf(made.file);
    int dir = descriptorOf(made.folder);
    if (linkat(fd, "", dir, made.name.c_str(), AT_EMPTY_PATH) != 0) {
        if (errno == EEXIST)
            return false;
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), dir, made.name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return false;
    }
    made.unnamed = false;
    return true;
#else
    static_cast<void>(made);
    return false;
#endif
}

} // namespace

Opening
openForWriting(const std::string &path, FileHandle oldFile, FileIdentity &old, NewFile &made)
{
    int base = AT_FDCWD;
    std::string where = path;
    Found found = Found::again;
    for (int hops = 0; hops < maxHops && (found == Found::again || found == Found::link); hops++) {
        made = NewFile{noFile, false, false, false, 0, noFile, {}};
        std::size_t slash = where.rfind('/');
        std::string name = where.substr(slash + 1);
        std::string folder =
            slash == std::string::npos ? "." : where.substr(0, slash == 0 ? 1 : slash);
        int dir = openat(base, folder.c_str(), folderFlags);
        if (dir < 0)
            break;
        std::string target;
        found = openInFolder(dir, name, oldFile, old, made, target);
        if (found == Found::link) {
            // A relative target starts from the link's own folder.
            closeFolder(base);
            base = dir;
            where = target;
            continue;
        }
        // The folder stays open for a file to be named in it, taken away from
        // it, or opened again through it.
        if (found == Found::made || (found == Found::opened && made.view)) {
            closeFolder(base);
            made.folder = dir;
            made.name = std::move(name);
            return Opening::opened;
        }
        close(dir);
        if (found == Found::opened) {
            closeFolder(base);
            return Opening::opened;
        }
    }
    closeFolder(base);
    made.file = noFile;
    if (found == Found::oldStorage)
        return Opening::oldStorage;
    return found == Found::cannotTell ? Opening::cannotTell : Opening::failed;
}

Opening openJudged(NewFile &made, const FileIdentity &judged)
{
    if (!made.view)
        return Opening::opened;
    // Not waiting for a reader, should the name lead to a FIFO by now.
    int fd = openat(
        descriptorOf(made.folder), made.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Opening::failed;
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != judged.views[0].device ||
        static_cast<std::uint64_t>(st.st_ino) != judged.views[0].node) {
        close(fd);
        return Opening::again;
    }
    close(descriptorOf(made.file));
    made.file = fd;
    made.view = false;
    return Opening::opened;
}

bool startReading(FileHandle file, const NewFile &made)
{
    int fd = descriptorOf(file);
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        return false;
    // A run whose made file has a name waits for the first input whatever
    // the old file is, so that an ending signal may take the file away.
    if ((S_ISFIFO(st.st_mode) || made.held != 0) && !waitForInput(fd, made))
        return false;
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

bool claimNewFile(NewFile &made, bool empty)
{
    // An ending signal held back during the first read ends the run now,
    // the file it would have left taken away first; should the signal not
    // end it, nothing is written to a file without a name.
    if (made.held != 0 && endingWaits(made.held)) {
        removeMadeFile(made);
        releaseEndings(made.held);
        made.held = 0;
        return false;
    }
    if (empty && ftruncate(descriptorOf(made.file), 0) != 0)
        return false;
    if (made.unnamed && !nameMadeFile(made))
        return false;
    // From here on a signal leaves the file as far as it was written.
    if (made.held != 0)
        releaseEndings(made.held);
    made.held = 0;
    return true;
}

bool removeMadeFile(const NewFile &made)
{
    if (!made.created || made.unnamed)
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
