// The programs that serve FUSE file systems on Linux: the processes that
// hold a file system's connection, and the files they hold open or mapped,
// which are its storage.
#include "fuse_linux.hpp"

#include "mounts_linux.hpp"
#include "sysfs_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace
{

// The device that every FUSE program reads its file system's requests
// from, /dev/fuse.
constexpr unsigned int fuseMajor = 10;
constexpr unsigned int fuseMinor = 229;

using Names = std::vector<std::string>;

// The names in a folder of /proc; none when what it describes has gone,
// nothing when it cannot be read.
std::optional<Names> entriesOf(const std::string &folder)
{
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return errno == ENOENT ? std::optional<Names>(Names{}) : std::nullopt;
    Names names;
    bool complete = true;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            complete = errno == 0;
            break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    closedir(dir);
    return complete ? std::optional<Names>(std::move(names)) : std::nullopt;
}

// The status of what a name leads to, as the kernel keeps it: a FUSE
// program is not asked for fresh numbers, so that one that does not answer
// holds nothing up. Kernels before statx are asked plainly.
bool statusOf(const std::string &name, struct stat &st)
{
    struct statx sx {
    };
    if (statx(AT_FDCWD, name.c_str(), AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &sx) != 0)
        return errno == ENOSYS && stat(name.c_str(), &st) == 0;
    st = {};
    st.st_mode = sx.stx_mode;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_mtim = {sx.stx_mtime.tv_sec, static_cast<long>(sx.stx_mtime.tv_nsec)};
    st.st_ctim = {sx.stx_ctime.tv_sec, static_cast<long>(sx.stx_ctime.tv_nsec)};
    return true;
}

// The name in /proc of the descriptor fd of process.
std::string descriptorName(const std::string &process, const std::string &fd)
{
    std::string name = process;
    name += "/fd/";
    name += fd;
    return name;
}

// Whether the descriptor fd of process, a /dev/fuse, serves connection, as
// the kernel says in its fdinfo. One that says nothing proves nothing: it is
// attached to no mount (yet, or any longer), or the kernel names none.
bool servedBy(const std::string &process, const std::string &fd, unsigned long long connection)
{
    std::optional<std::string> info = readKernelFile(process + "/fdinfo/" + fd);
    std::size_t field = info ? ("\n" + *info).find("\nfuse_connection:") : std::string::npos;
    unsigned long long number = 0;
    return field != std::string::npos &&
           std::sscanf(info->c_str() + field + 16, "%llu", &number) == 1 && number == connection;
}

// Whether process, whose descriptors are fds, is shown to serve connection.
bool serves(const std::string &process, const Names &fds, unsigned long long connection)
{
    return std::any_of(fds.begin(), fds.end(), [&](const std::string &fd) {
        struct stat st {
        };
        return statusOf(descriptorName(process, fd), st) && S_ISCHR(st.st_mode) &&
               major(st.st_rdev) == fuseMajor && minor(st.st_rdev) == fuseMinor &&
               servedBy(process, fd, connection);
    });
}

// Whether id has a view of the regular file whose status is st already: a
// file held once more, which stays mapped privately only while it is held
// no other way.
bool heldAgain(FileIdentity &id, const struct stat &st, bool privately)
{
    Storage *view = std::find_if(id.views, id.views + id.count, [&](const Storage &seen) {
        return seen.kind == FileKind::regular && seen.device == st.st_dev && seen.node == st.st_ino;
    });
    if (view == id.views + id.count)
        return false;
    view->mappedPrivately = view->mappedPrivately && privately;
    return true;
}

// What the programs serving one FUSE file system hold, as they are found:
// the views of id from first on, each with the name in names that opens
// it, and the block devices.
struct Holdings {
    dev_t served;
    std::size_t first;
    std::vector<dev_t> &devices;
    std::vector<std::string> &names;
};

// Adds a view of a regular file held for held.served to id, under name.
Storage *addView(FileIdentity &id, Holdings &held, const std::string &name)
{
    if (id.count >= maxViews)
        return nullptr;
    Storage &view = id.views[id.count++];
    view = Storage{};
    view.heldFor = static_cast<std::uint64_t>(held.served);
    view.heldBy = view.heldFor;
    held.names.resize(id.count - held.first);
    held.names.back() = name;
    return &view;
}

// Adds st, the status of a file that a server holds, which name leads to,
// as a view, once, and mapped privately only while it is held no other way;
// a block device goes to the devices, to be followed down.
bool addHeld(const std::string &name,
             const struct stat &st,
             bool privately,
             FileIdentity &id,
             Holdings &held)
{
    if (S_ISBLK(st.st_mode) &&
        std::find(held.devices.begin(), held.devices.end(), st.st_rdev) == held.devices.end())
        held.devices.push_back(st.st_rdev);
    if (!S_ISREG(st.st_mode) || heldAgain(id, st, privately))
        return true;
    Storage *view = addView(id, held, name);
    if (view == nullptr)
        return false;
    *view = storageOf(st);
    view->heldFor = static_cast<std::uint64_t>(held.served);
    view->heldBy = view->heldFor;
    view->mappedPrivately = privately;
    // Its file system classified as an open file's is, an overlay's options
    // included; where it cannot be opened, it may be any.
    int fd = open(name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        setFileSystem(nullptr, *view);
        return true;
    }
    classifyFileSystem(fd, *view);
    close(fd);
    return true;
}

// Adds a mapped file whose name cannot show it, by its numbers alone: a
// file on no file system of a kind that shows others' files.
bool addUnnamed(dev_t device, std::uint64_t node, bool privately, FileIdentity &id, Holdings &held)
{
    Storage *view = addView(id, held, {});
    if (view == nullptr)
        return false;
    view->kind = FileKind::regular;
    view->device = static_cast<std::uint64_t>(device);
    view->node = node;
    view->last = UINT64_MAX;
    view->mappedPrivately = privately;
    return true;
}

// Adds the files that process has mapped, which need no descriptor once
// mapped: by the device and node its maps list, with their status through
// the name given there, or through map_files (root only), where that leads
// to the same file.
bool addMapped(const std::string &process, FileIdentity &id, Holdings &held)
{
    std::optional<std::string> maps = readKernelFile(process + "/maps");
    if (!maps)
        return false;
    std::size_t start = 0;
    while (start < maps->size()) {
        std::size_t end = std::min(maps->find('\n', start), maps->size());
        std::string line = maps->substr(start, end - start);
        start = end + 1;
        unsigned long long first = 0;
        unsigned long long last = 0;
        unsigned long long node = 0;
        unsigned int high = 0;
        unsigned int low = 0;
        char mode[5] = {};
        int at = 0;
        if (std::sscanf(line.c_str(),
                        "%llx-%llx %4s %*x %x:%x %llu %n",
                        &first,
                        &last,
                        mode,
                        &high,
                        &low,
                        &node,
                        &at) != 6)
            return false;
        // A shared mapping writes the file; a private one only reads it.
        bool privately = mode[3] != 's';
        struct stat st {
        };
        st.st_dev = makedev(high, low);
        st.st_ino = node;
        if (node == 0 || heldAgain(id, st, privately))
            continue;
        std::string name = line.substr(static_cast<std::size_t>(at));
        char range[40];
        std::snprintf(range, sizeof range, "%llx-%llx", first, last);
        struct stat named {
        };
        auto leads = [&](const std::string &link) {
            return !link.empty() && link[0] == '/' && statusOf(link, named) &&
                   named.st_dev == st.st_dev && named.st_ino == st.st_ino;
        };
        if (!leads(name))
            name = process + "/map_files/" + range;
        bool added = leads(name) ? addHeld(name, named, privately, id, held)
                                 : addUnnamed(st.st_dev, node, privately, id, held);
        if (!added)
            return false;
    }
    return true;
}

// Adds what the server process, whose descriptors are fds, holds open or
// has mapped. A descriptor closed meanwhile holds nothing; one that cannot
// be looked at may hold anything.
bool addServerStorage(const std::string &process,
                      const Names &fds,
                      FileIdentity &id,
                      Holdings &held)
{
    for (const std::string &fd : fds) {
        std::string name = descriptorName(process, fd);
        struct stat st {
        };
        bool seen = statusOf(name, st);
        if (!seen && errno != ENOENT)
            return false;
        if (seen && !addHeld(name, st, false, id, held))
            return false;
    }
    return addMapped(process, id, held);
}

} // namespace

bool addFuseStorage(dev_t device,
                    FileIdentity &id,
                    std::vector<dev_t> &devices,
                    std::vector<std::string> &names)
{
    // The kernel numbers a FUSE connection by its file system's device, in
    // its own encoding.
    unsigned long long connection =
        (static_cast<unsigned long long>(major(device)) << 20) | minor(device);
    std::optional<Names> processes = entriesOf("/proc");
    if (!processes) {
        id.serversUnseen = true;
        return false;
    }
    std::vector<std::pair<std::string, Names>> servers;
    for (const std::string &name : *processes) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string process = "/proc/" + name;
        std::optional<Names> fds = entriesOf(process + "/fd");
        if (fds && serves(process, *fds, connection))
            servers.emplace_back(process, std::move(*fds));
    }
    // Only a program that the kernel shows to hold the connection is known
    // to serve the file system; another process holds it only where that
    // program hands it over. Where none is shown, the program runs where
    // this process cannot look (another user's, another namespace's), or
    // the kernel names no connections: it may hold any file.
    if (servers.empty()) {
        id.serversUnseen = true;
        return false;
    }
    Holdings held{device, id.count, devices, names};
    for (const auto &[process, fds] : servers) {
        if (!addServerStorage(process, fds, id, held))
            return false;
    }
    return true;
}
