// The new file's life on POSIX hosts: judged in its folder, opened or made
// there, kept while a FIFO's writer is awaited, emptied, and taken away
// again by a run that stops before converting.
#include "host_posix.hpp"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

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
