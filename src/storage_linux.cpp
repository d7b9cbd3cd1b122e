// What Linux tells of the storage of an open file: the chain it lies in,
// down to its disk, whether it could hold another file's storage, and
// whether the system holds it for what no chain shows.
#include "host_posix.hpp"

#include "devices_linux.hpp"
#include "loop_linux.hpp"
#include "mounts_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// How deep loop devices may be stacked under a device that is opened
// before the host cannot tell.
constexpr std::size_t ownDepth = 4;

// Adds the chains of the layers of the overlay that the file open as fd is
// on, where their names lead. Layers on one file system share its chain.
void followLayers(int fd, FileIdentity &id)
{
    std::optional<std::string> options = mountOptions(fd);
    if (!options)
        return;
    std::vector<dev_t> followed;
    for (const std::string &folder : lowerFolders(*options, true)) {
        struct stat st {
        };
        struct statfs fs {
        };
        if (folder.empty() || folder[0] != '/' || stat(folder.c_str(), &st) != 0 ||
            statfs(folder.c_str(), &fs) != 0 ||
            std::find(followed.begin(), followed.end(), st.st_dev) != followed.end())
            continue;
        followed.push_back(st.st_dev);
        followChain(st.st_dev, static_cast<std::uint64_t>(fs.f_type), id);
    }
}

// Adds the devices that the btrfs file system of the file open as fd spans.
// A view that writes nothing (O_PATH), as an existing new file is judged
// through, cannot be asked: the file is opened for reading to ask it.
bool askBtrfs(int fd, std::vector<dev_t> &devices)
{
    if (addBtrfsDevices(fd, devices))
        return true;
    if (errno != EBADF || !devices.empty())
        return false;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int reader = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reader < 0)
        return false;
    bool asked = addBtrfsDevices(reader, devices);
    close(reader);
    return asked;
}

// Whether the loop device whose folder in /sys is folder keeps its blocks
// in a file of a FUSE file system, which lies in what its program holds,
// directly or through loop devices stacked over it.
bool overFuse(std::string folder)
{
    for (std::size_t depth = 0; depth < ownDepth; depth++) {
        std::optional<std::string> path = readKernelFile(folder + "/loop/backing_file");
        struct statfs fs {
        };
        struct stat st {
        };
        if (!path || stat(path->c_str(), &st) != 0 || statfs(path->c_str(), &fs) != 0)
            return false;
        if (static_cast<std::uint64_t>(fs.f_type) == fuseMagic)
            return true;
        if (!S_ISBLK(st.st_mode))
            return false;
        folder = deviceFolder(st.st_rdev);
    }
    return false;
}

// Whether a loop device that the system holds other than as a mounted file
// system's lies over a FUSE file, whatever the numbers it reports: true
// where such a device may not be opened to ask whether it is held. One
// that has gone meanwhile holds nothing.
bool heldLoopOverFuse()
{
    DIR *dir = opendir("/sys/block");
    if (dir == nullptr)
        return true;
    bool held = false;
    while (!held) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            held = errno != 0;
            break;
        }
        std::string_view name = entry->d_name;
        std::string folder = "/sys/block/" + std::string(name);
        if (name.substr(0, 4) != "loop" || !overFuse(folder))
            continue;
        std::optional<dev_t> device = readDeviceNumber(folder + "/dev");
        int node = device ? openDeviceNode(folder, *device) : -1;
        held = node < 0 ? errno == EACCES || errno == EPERM : heldApartFromMounts(node);
        if (node >= 0)
            close(node);
    }
    closedir(dir);
    return held;
}

} // namespace

bool describeStorage(int fd, FileIdentity &id)
{
    Storage &own = id.views[0];
    bool known = true;
    struct stat st {
    };
    if (own.kind == FileKind::blockDevice)
        known = fstat(fd, &st) == 0 && describeDisk(fd, st.st_rdev, id, ownDepth);
    id.own = id.count;
    // Only stored bytes lie in a file system: a FIFO's, a socket's or a
    // terminal's do not. A folder's entries are stored like a file's bytes:
    // a file made in it lies where the folder lies.
    const Storage &last = id.views[id.count - 1];
    if (!known || !isStored(last))
        return known;
    // An overlay's layers are followed where their names lead, which may
    // show a file lying in the other; but a name is no proof of what it led
    // to when the overlay was made, and what an overlay lies in stays
    // unknown.
    if (id.count == 1 && own.layered) {
        followLayers(fd, id);
        return false;
    }
    std::vector<dev_t> devices;
    if (id.count == 1 && own.fileSystem == BTRFS_SUPER_MAGIC) {
        if (!askBtrfs(fd, devices) || devices.empty())
            return false;
        dev_t first = devices.back();
        devices.pop_back();
        return followChain(first, 0, id, devices);
    }
    return followChain(static_cast<dev_t>(last.device), last.fileSystem, id);
}

bool mayHoldStorage(int /*fd*/, const FileIdentity &id)
{
    if (id.kind == FileKind::blockDevice)
        return true;
    // A file this run made backs nothing and is no mount's source.
    if (id.kind != FileKind::regular || id.fresh)
        return false;
    return backsLoopDevice(id.views[0], false) || isMountSource(id.views[0]);
}

bool heldBySystem(int fd, const FileIdentity &id)
{
    if (id.kind == FileKind::blockDevice && heldApartFromMounts(fd))
        return true;
    // A file that a held loop device keeps its blocks in is written for the
    // same file system; a file this run made is none.
    for (std::size_t i = id.fresh ? 1 : 0; i < id.own; i++) {
        if (id.views[i].kind == FileKind::regular && backsLoopDevice(id.views[i], true))
            return true;
    }
    // Over a FUSE file, such a device may reach any file or device.
    bool storable = id.kind == FileKind::blockDevice || (id.kind == FileKind::regular && !id.fresh);
    return storable && heldLoopOverFuse();
}
