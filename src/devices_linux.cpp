// Block devices on Linux followed down what they lie in: a partition into
// its disk, a loop device into its file, a mapped device into its slaves,
// btrfs into its devices, down to a disk or to memory.
#include "devices_linux.hpp"

#include "fuse_linux.hpp"
#include "loop_linux.hpp"
#include "mounts_linux.hpp"
#include "sysfs_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace
{

constexpr std::uint64_t sectorSize = 512;

// Places the bytes that disk uses of the block device numbered device on
// its whole disk: a partition's start on the disk comes before them. A
// device is taken for a whole disk only when it has neither of the two
// names that a partition has, and a folder of its own.
bool placeOnDisk(dev_t device, Storage &disk)
{
    std::string folder = deviceFolder(device);
    disk.node = 0;
    Presence partition = agreed(presenceOf(folder + "/partition"), presenceOf(folder + "/start"));
    if (partition == Presence::unknown)
        return false;
    if (partition == Presence::absent) {
        disk.device = static_cast<std::uint64_t>(device);
        return presenceOf(folder) == Presence::present;
    }
    std::optional<dev_t> whole = readDeviceNumber(folder + "/../dev");
    std::optional<std::uint64_t> start = readNumber(folder + "/start");
    std::optional<std::uint64_t> size = readNumber(folder + "/size");
    if (!whole || !start || !size || *size == 0)
        return false;
    std::uint64_t begin = *start * sectorSize;
    std::uint64_t end = begin + *size * sectorSize - 1;
    disk.device = static_cast<std::uint64_t>(*whole);
    disk.first += begin;
    disk.last = disk.last > end - begin ? end : begin + disk.last;
    return true;
}

// Adds to devices the block devices that the folder in /sys lists, each an
// entry of its own with the device's number in its file dev; false when
// the listing, or a number, cannot be read.
bool addListedDevices(const std::string &folder, std::vector<dev_t> &devices)
{
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool known = true;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            known = errno == 0;
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::optional<dev_t> device = readDeviceNumber(folder + "/" + std::string(name) + "/dev");
        if (!device) {
            known = false;
            break;
        }
        devices.push_back(*device);
    }
    closedir(dir);
    return known;
}

// Adds to pending the devices that the whole disk whose folder in /sys is
// folder is mapped onto: the slaves of a device-mapper or md device. Only
// a device that the kernel keeps among its virtual ones can have any; a
// disk of hardware has none, and costs one look.
bool addSlaves(const std::string &folder, std::vector<dev_t> &pending)
{
    char target[4096];
    ssize_t n = readlink(folder.c_str(), target, sizeof target);
    if (n < 0)
        return false;
    if (std::string_view(target, static_cast<std::size_t>(n)).find("/virtual/") ==
        std::string_view::npos)
        return true;
    return addListedDevices(folder + "/slaves", pending);
}

// Whether a file system that no disk holds, numbered fileSystem, keeps its
// files in memory alone: then nothing lies beneath them. Any other, an
// overlay, a FUSE file system, one over the network or one that spans
// disks of its own, lies in what the chain cannot show.
bool inMemoryAlone(std::uint64_t fileSystem)
{
    return fileSystem == TMPFS_MAGIC || fileSystem == RAMFS_MAGIC;
}

bool followDevice(dev_t device,
                  std::uint64_t fileSystem,
                  FileIdentity &id,
                  std::vector<dev_t> &pending);

// Adds to pending the devices of the btrfs file system that the file that
// name opens lies on: btrfs numbers its files on a device of its own.
bool addBtrfsOf(const std::string &name, std::vector<dev_t> &pending)
{
    int fd = name.empty() ? -1 : open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t before = pending.size();
    bool known = addBtrfsDevices(fd, pending) && pending.size() > before;
    close(fd);
    return known;
}

// Adds what the programs serving the FUSE file system numbered device hold,
// followed down in turn: each file system that their files lie on once,
// and each block device they hold.
bool followFuse(dev_t device, FileIdentity &id, std::vector<dev_t> &pending)
{
    std::size_t from = id.count;
    std::vector<dev_t> devices;
    std::vector<std::string> names;
    if (!addFuseStorage(device, id, devices, names))
        return false;
    std::size_t to = id.count;
    std::vector<dev_t> followed;
    for (std::size_t i = from; i < to; i++) {
        // A copy: following appends to the views.
        const Storage held = id.views[i];
        auto on = static_cast<dev_t>(held.device);
        if (std::find(followed.begin(), followed.end(), on) != followed.end())
            continue;
        followed.push_back(on);
        bool known = held.fileSystem == BTRFS_SUPER_MAGIC
                         ? addBtrfsOf(names[i - from], pending)
                         : followDevice(on, held.fileSystem, id, pending);
        if (!known)
            return false;
    }
    // A block device held is marked as held, as the held files are.
    bool known = std::all_of(devices.begin(), devices.end(), [&](dev_t held) {
        std::size_t at = id.count;
        bool reached = followDevice(held, 0, id, pending);
        if (at < id.count) {
            id.views[at].heldFor = static_cast<std::uint64_t>(device);
            id.views[at].heldBy = id.views[at].heldFor;
        }
        return reached;
    });
    // What another FUSE program holds for a file that this one holds is this
    // file system's storage too: a mirror of a mirror lies in the files of
    // the one beneath.
    for (std::size_t i = from; i < id.count; i++) {
        if (id.views[i].heldFor != 0)
            id.views[i].heldFor = static_cast<std::uint64_t>(device);
    }
    return known;
}

// Adds the chain of storage that a file on the file system numbered device
// lies in: that device on its disk and, for a loop device, the file that
// holds its blocks, that file's own file system, and so on down; the
// devices that a mapped device lies on go to pending. A device of major 0
// is none of a disk's, and the chain is known to end there only in memory,
// or in what a FUSE program holds. The device is not open: only a loop
// device is opened, to ask it for its file.
bool followDevice(dev_t device,
                  std::uint64_t fileSystem,
                  FileIdentity &id,
                  std::vector<dev_t> &pending)
{
    for (;;) {
        // A FUSE file system lies in what its program holds, whether or not
        // it has a device of its own as well (fuseblk).
        if (fileSystem == fuseMagic && !followFuse(device, id, pending))
            return false;
        if (major(device) == 0)
            return fileSystem == fuseMagic || inMemoryAlone(fileSystem);
        if (id.count >= maxViews)
            return false;
        Storage &disk = id.views[id.count++];
        disk = Storage{};
        disk.kind = FileKind::blockDevice;
        disk.last = UINT64_MAX;
        if (!placeOnDisk(device, disk))
            return false;
        std::string folder = deviceFolder(disk.device);
        Presence loop = loopNamed(disk.device, folder);
        if (loop == Presence::absent)
            return addSlaves(folder, pending);
        int fd = loop == Presence::present ? openDeviceNode(folder, disk.device) : -1;
        bool forbidden = fd < 0 && loop == Presence::present && (errno == EACCES || errno == EPERM);
        bool known = forbidden && addBackingByName(folder, disk, id);
        // Placed on its whole disk already, the device is that disk now.
        if (fd >= 0) {
            known = describeDisk(fd, static_cast<dev_t>(disk.device), id, maxViews);
            close(fd);
        }
        if (!known)
            return false;
        const Storage &last = id.views[id.count - 1];
        if (last.kind != FileKind::regular)
            return true;
        device = static_cast<dev_t>(last.device);
        fileSystem = last.fileSystem;
    }
}

} // namespace

bool describeDisk(int fd, dev_t device, FileIdentity &id, std::size_t depth)
{
    int owned = -1;
    bool known = true;
    for (;;) {
        Storage &disk = id.views[id.count - 1];
        if (!placeOnDisk(device, disk)) {
            known = false;
            break;
        }
        std::string folder = deviceFolder(disk.device);
        loop_info64 info{};
        Presence loop = loopStatus(fd, folder, info);
        if (loop == Presence::absent)
            break;
        struct stat st {
        };
        bool backed = loop == Presence::present && id.count < depth;
        int backing = backed ? openBackingFile(folder, info, st) : -1;
        if (owned >= 0)
            close(owned);
        owned = fd = backing;
        if (fd < 0) {
            known = false;
            break;
        }
        Storage &beneath = id.views[id.count++];
        beneath = storageOf(st);
        placeBeneath(disk, info.lo_offset, info.lo_sizelimit, beneath);
        beneath.alias = true;
        if (beneath.kind != FileKind::blockDevice) {
            struct statfs fs {
            };
            setFileSystem(fstatfs(fd, &fs) == 0 ? &fs : nullptr, beneath);
            break;
        }
        device = st.st_rdev;
    }
    if (owned >= 0)
        close(owned);
    return known;
}

bool followChain(dev_t device,
                 std::uint64_t fileSystem,
                 FileIdentity &id,
                 std::vector<dev_t> pending)
{
    if (!followDevice(device, fileSystem, id, pending))
        return false;
    while (!pending.empty()) {
        dev_t next = pending.back();
        pending.pop_back();
        if (!followDevice(next, 0, id, pending))
            return false;
    }
    return true;
}

bool addBtrfsDevices(int fd, std::vector<dev_t> &devices)
{
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0)
        return false;
    char uuid[37];
    const unsigned char *b = info.fsid;
    std::snprintf(uuid,
                  sizeof uuid,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0],
                  b[1],
                  b[2],
                  b[3],
                  b[4],
                  b[5],
                  b[6],
                  b[7],
                  b[8],
                  b[9],
                  b[10],
                  b[11],
                  b[12],
                  b[13],
                  b[14],
                  b[15]);
    std::string folder = std::string("/sys/fs/btrfs/") + uuid + "/devices";
    std::size_t before = devices.size();
    // Every device the file system counts must be listed.
    return addListedDevices(folder, devices) && devices.size() - before == info.num_devices;
}
