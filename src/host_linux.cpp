// What only Linux tells about the storage of an open file: whether it lies
// on a layered file system (an overlay), which part of which disk a block
// device is, what a loop device keeps its blocks in, and the chain of
// storage that a file lies in, down to its disk.
// Also the access control list that a new file takes from the old one.
#include "host_posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr std::uint64_t sectorSize = 512;

// How deep loop devices may be stacked under a device that is opened
// before the host cannot tell.
constexpr std::size_t ownDepth = 4;

// What a file of the kernel's holds, without the line feed that ends it;
// nothing when it cannot be read.
std::optional<std::string> readKernelFile(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    if (n < 0 || text.empty() || text.back() != '\n')
        return std::nullopt;
    text.pop_back();
    return text;
}

std::optional<std::uint64_t> readNumber(const std::string &path)
{
    std::optional<std::string> text = readKernelFile(path);
    unsigned long long value = 0;
    if (!text || std::sscanf(text->c_str(), "%llu", &value) != 1)
        return std::nullopt;
    return value;
}

std::optional<dev_t> readDeviceNumber(const std::string &path)
{
    std::optional<std::string> text = readKernelFile(path);
    unsigned int major = 0;
    unsigned int minor = 0;
    if (!text || std::sscanf(text->c_str(), "%u:%u", &major, &minor) != 2)
        return std::nullopt;
    return makedev(major, minor);
}

std::string deviceFolder(std::uint64_t device)
{
    auto number = static_cast<dev_t>(device);
    return "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// Whether a name leads to something. Only ENOENT says that it does not:
// any other failure leaves it unknown, never absent.
enum class Presence { present, absent, unknown };

Presence presenceOf(const std::string &path)
{
    if (access(path.c_str(), F_OK) == 0)
        return Presence::present;
    return errno == ENOENT ? Presence::absent : Presence::unknown;
}

// What two probes of one thing say, when they agree.
Presence agreed(Presence a, Presence b)
{
    return a == b ? a : Presence::unknown;
}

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

// The options of the file system that the file open as fd is on, as the
// kernel lists its mounts; nothing when they cannot be read.
std::optional<std::string> mountOptions(int fd)
{
    std::optional<std::string> info = readKernelFile("/proc/self/fdinfo/" + std::to_string(fd));
    std::optional<std::string> mounts = readKernelFile("/proc/self/mountinfo");
    unsigned long long mount = 0;
    std::size_t field = info ? ("\n" + *info).find("\nmnt_id:") : std::string::npos;
    if (!mounts || field == std::string::npos ||
        std::sscanf(info->c_str() + field + 7, "%llu", &mount) != 1)
        return std::nullopt;
    // A line per mount, its number first and its options last.
    const std::string number = std::to_string(mount) + " ";
    std::size_t start = 0;
    while (start < mounts->size()) {
        std::size_t end = std::min(mounts->find('\n', start), mounts->size());
        std::string_view line(mounts->data() + start, end - start);
        if (line.substr(0, number.size()) == number)
            return std::string(line.substr(line.rfind(' ') + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// The kernel's list of mounts spells a space, a tab, a line feed, a
// backslash, and in options a comma and an equals sign, as \ and three
// octal digits.
std::string unescapeMount(std::string_view text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); i++) {
        bool octal = text[i] == '\\' && i + 3 < text.size() &&
                     std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                 text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                 [](char c) { return c >= '0' && c <= '7'; });
        if (!octal) {
            plain += text[i];
            continue;
        }
        plain += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                   (text[i + 3] - '0'));
        i += 3;
    }
    return plain;
}

// The folders of an overlay's lower layers, as its options name them: one
// option lowerdir with the folders between colons (a colon of a name after
// a backslash), or one lowerdir+ or datadir+ per folder; with upper, its
// upper folder too.
std::vector<std::string> lowerFolders(const std::string &options, bool upper = false)
{
    std::vector<std::string> folders;
    std::size_t start = 0;
    while (start <= options.size()) {
        std::size_t end = std::min(options.find(',', start), options.size());
        std::string option = unescapeMount(std::string_view(options).substr(start, end - start));
        start = end + 1;
        std::size_t equals = option.find('=');
        std::string name = option.substr(0, equals);
        if (equals == std::string::npos)
            continue;
        std::string value = option.substr(equals + 1);
        if (name == "lowerdir+" || name == "datadir+" || (upper && name == "upperdir")) {
            folders.push_back(value);
            continue;
        }
        if (name != "lowerdir")
            continue;
        std::string folder;
        for (std::size_t i = 0; i < value.size(); i++) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                folder += value[++i];
            } else if (value[i] == ':') {
                folders.push_back(folder);
                folder.clear();
            } else {
                folder += value[i];
            }
        }
        folders.push_back(folder);
    }
    return folders;
}

// Whether every lower layer of an overlay with options lies on a file
// system that keeps a file's own times, known by name: not on another
// overlay, which may pass copied-up times through. A folder named relative
// to where the overlay was mounted cannot be found, nor classified.
bool lowerLayersKnown(const std::string &options)
{
    std::vector<std::string> folders = lowerFolders(options);
    if (folders.empty())
        return false;
    for (const std::string &folder : folders) {
        struct statfs fs {
        };
        if (folder.empty() || folder[0] != '/' || statfs(folder.c_str(), &fs) != 0 ||
            fs.f_type == OVERLAYFS_SUPER_MAGIC)
            return false;
    }
    return true;
}

// Whether the overlay that fd is on may copy a file's metadata up apart
// from its bytes, or show times copied up apart beneath it: its options say
// so, or leave it to the kernel's default, or a lower layer lies on another
// overlay. When any of these cannot be read, it may.
bool copiesMetadataApart(int fd)
{
    std::optional<std::string> options = mountOptions(fd);
    if (!options)
        return true;
    const std::string list = "," + *options + ",";
    if (list.find(",metacopy=on,") != std::string::npos || !lowerLayersKnown(*options))
        return true;
    if (list.find(",metacopy=off,") != std::string::npos)
        return false;
    std::optional<std::string> byDefault =
        readKernelFile("/sys/module/overlay/parameters/metacopy");
    return !byDefault || *byDefault != "N";
}

// FUSE's own number for its file systems, which linux/magic.h leaves out.
constexpr std::uint64_t fuseMagic = 0x65735546;

// Sets what the kind of file system of a file, fs, says of it; with no fs,
// its kind is unknown and may be any.
void setFileSystem(const struct statfs *fs, Storage &storage)
{
    if (fs == nullptr) {
        storage.layered = storage.mirrored = storage.metadataApart = true;
        return;
    }
    storage.fileSystem = static_cast<std::uint64_t>(fs->f_type);
    storage.layered = storage.fileSystem == OVERLAYFS_SUPER_MAGIC;
    storage.mirrored = storage.fileSystem == fuseMagic;
    storage.subvolumes = storage.fileSystem == BTRFS_SUPER_MAGIC;
    storage.plain = !storage.layered && !storage.mirrored;
    // In a chain, where this is all that is known of a file, an overlay's
    // "maybe" counts as the same anyway.
    storage.metadataApart = storage.layered;
}

// The kernel reports device numbers in its own encoding.
dev_t deviceFromKernel(std::uint64_t number)
{
    auto major = static_cast<unsigned int>((number & 0xfff00) >> 8);
    auto minor = static_cast<unsigned int>((number & 0xff) | ((number >> 12) & 0xfff00));
    return makedev(major, minor);
}

bool isReportedFile(const struct stat &st, const loop_info64 &info)
{
    return st.st_dev == deviceFromKernel(info.lo_device) && st.st_ino == info.lo_inode;
}

// Whether the block device open as fd, whose folder in /sys is folder, is a
// loop device over a file, with its status in info. Its folder and the
// device itself must agree: an unbound loop device (ENXIO) and any other
// device (ENOTTY, EINVAL) have no loop folder.
Presence loopStatus(int fd, const std::string &folder, loop_info64 &info)
{
    Presence named = presenceOf(folder + "/loop");
    Presence bound = Presence::present;
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
        bool other = errno == ENXIO || errno == ENOTTY || errno == EINVAL;
        bound = other ? Presence::absent : Presence::unknown;
    }
    return agreed(named, bound);
}

// Whether the whole disk numbered device, whose folder in /sys is folder,
// is a loop device, when it is not open: its folder and its number must
// agree, a loop device's number being the loop driver's own.
Presence loopNamed(std::uint64_t device, const std::string &folder)
{
    Presence numbered =
        major(static_cast<dev_t>(device)) == LOOP_MAJOR ? Presence::present : Presence::absent;
    // Most disks are no loop device, and need no look in /sys to tell.
    if (numbered == Presence::absent)
        return numbered;
    return agreed(presenceOf(folder + "/loop"), numbered);
}

// Opens the node in /dev of the block device numbered device, whose folder
// in /sys is folder, by the name that the kernel gives it; -1 when it
// cannot be opened, with errno EACCES or EPERM where it may not be, or is
// another device.
int openDeviceNode(const std::string &folder, std::uint64_t device)
{
    std::optional<std::string> event = readKernelFile(folder + "/uevent");
    std::size_t field = event ? ("\n" + *event).find("\nDEVNAME=") : std::string::npos;
    if (field == std::string::npos)
        return -1;
    std::string name = event->substr(field + 8);
    name = name.substr(0, name.find('\n'));
    int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {
    };
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) ||
                    static_cast<std::uint64_t>(st.st_rdev) != device)) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    return fd;
}

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Places beneath, the file or device that a loop device keeps its blocks
// in, from offset on and at most limit bytes of it (0: to its end), as the
// stretch that disk, a stretch of the loop device, uses.
void placeBeneath(const Storage &disk, std::uint64_t offset, std::uint64_t limit, Storage &beneath)
{
    std::uint64_t last = limit == 0 ? disk.last : std::min(disk.last, limit - 1);
    beneath.first = disk.first + offset;
    beneath.last = last == UINT64_MAX ? UINT64_MAX : last + offset;
}

// Adds the file that the loop device whose folder in /sys is folder, and
// whose view is disk, keeps its blocks in, as /sys names it: for a user
// who may not open the device to ask it, as most may not. Only a file
// whose name is known, not one the kernel calls deleted, and not another
// device, which such a user could not look into either.
bool addBackingByName(const std::string &folder, const Storage &disk, FileIdentity &id)
{
    std::optional<std::string> path = readKernelFile(folder + "/loop/backing_file");
    std::optional<std::uint64_t> offset = readNumber(folder + "/loop/offset");
    std::optional<std::uint64_t> limit = readNumber(folder + "/loop/sizelimit");
    struct stat st {
    };
    struct statfs fs {
    };
    if (!path || !offset || !limit || endsWith(*path, " (deleted)") || id.count >= maxViews ||
        stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || statfs(path->c_str(), &fs) != 0)
        return false;
    Storage &beneath = id.views[id.count++];
    beneath = storageOf(st);
    placeBeneath(disk, *offset, *limit, beneath);
    beneath.alias = true;
    setFileSystem(&fs, beneath);
    return true;
}

// Opens what the loop device whose status is info keeps its blocks in, with
// its status in st: the file that its name in /sys leads to, when that is
// the file the device itself reports, so that a name swapped, covered by a
// mount or gone counts as not known. Returns -1 when it cannot be opened.
int openBackingFile(const std::string &folder, const loop_info64 &info, struct stat &st)
{
    std::optional<std::string> path = readKernelFile(folder + "/loop/backing_file");
    if (!path)
        return -1;
    int backing = open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (backing >= 0 && (fstat(backing, &st) != 0 || !isReportedFile(st, info))) {
        close(backing);
        return -1;
    }
    return backing;
}

// Adds the views beneath the block device open as fd, whose own view is the
// last one of id: for a loop device, the file or device that holds its
// blocks, with the bytes of it in use, and so on down, to at most depth
// views.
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

// Adds the chain of storage that a file on the file system numbered device
// lies in: that device on its disk and, for a loop device, the file that
// holds its blocks, that file's own file system, and so on down; the
// devices that a mapped device lies on go to pending. A device of major 0
// is none of a disk's, and the chain is known to end there only in memory.
// The device is not open: only a loop device is opened, to ask it for its
// file.
bool followDevice(dev_t device,
                  std::uint64_t fileSystem,
                  FileIdentity &id,
                  std::vector<dev_t> &pending)
{
    while (major(device) != 0) {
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
    return inMemoryAlone(fileSystem);
}

// The chain of storage that a file on the file system numbered device, of
// the kind fileSystem, lies in, and of the devices in pending: mapped
// devices followed down each of their slaves.
bool followChain(dev_t device,
                 std::uint64_t fileSystem,
                 FileIdentity &id,
                 std::vector<dev_t> pending = {})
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

// Adds to devices the devices that the btrfs file system that the file open
// as fd is on spans, as the kernel lists them under its identifier.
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

// Whether the block device open as fd is held by the system other than as
// a mounted file system's device; true where that cannot be told.
bool heldApartFromMounts(int fd)
{
    // A block device that the system holds cannot be opened for itself
    // alone; reopening it so claims it for an instant, and no longer.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int again = open(self.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (again >= 0) {
        close(again);
        return false;
    }
    // Held as the device of a mounted file system, it holds that file
    // system's files, which their chains show; held otherwise, as a journal,
    // an array's member or swap, it is written for what no chain shows.
    bool busy = errno == EBUSY;
    struct stat st {
    };
    std::optional<std::string> mounts = readKernelFile("/proc/self/mountinfo");
    if (!busy || fstat(fd, &st) != 0 || !mounts)
        return true;
    const std::string number =
        " " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + " ";
    return mounts->find(number) == std::string::npos;
}

// Whether the regular file own is the one that a bound loop device keeps
// its blocks in, as the device itself reports it where it can be opened,
// or else as /sys names it; with heldOnly, a loop device that the system
// holds other than as a mounted file system's. A name that leads nowhere,
// or that the kernel calls deleted, may be this file.
// Whether the bound loop device whose folder in /sys is folder keeps its
// blocks in the regular file own, as backsLoopDevice asks it.
bool loopBacks(const std::string &folder, Presence bound, const Storage &own, bool heldOnly)
{
    std::optional<dev_t> device = readDeviceNumber(folder + "/dev");
    int fd = device ? openDeviceNode(folder, *device) : -1;
    if (fd >= 0) {
        loop_info64 info{};
        bool asked = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        bool unbound = !asked && errno == ENXIO;
        bool backs = !unbound && (!asked || (deviceFromKernel(info.lo_device) == own.device &&
                                             info.lo_inode == own.node));
        backs = backs && (!heldOnly || heldApartFromMounts(fd));
        close(fd);
        return backs;
    }
    // Whether the device is held cannot be asked without opening it: only a
    // name that leads to this file counts for that.
    std::optional<std::string> path = readKernelFile(folder + "/loop/backing_file");
    struct stat st {
    };
    bool named = path && stat(path->c_str(), &st) == 0;
    bool ours = named && st.st_dev == own.device && st.st_ino == own.node;
    return ours ||
           (!heldOnly && (bound == Presence::unknown || !named || endsWith(*path, " (deleted)")));
}

bool backsLoopDevice(const Storage &own, bool heldOnly)
{
    DIR *dir = opendir("/sys/block");
    if (dir == nullptr)
        return true;
    bool backs = false;
    while (!backs) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            backs = errno != 0;
            break;
        }
        std::string_view name = entry->d_name;
        if (name.substr(0, 4) != "loop")
            continue;
        std::string folder = "/sys/block/" + std::string(name);
        Presence bound = presenceOf(folder + "/loop");
        backs = bound != Presence::absent && loopBacks(folder, bound, own, heldOnly);
    }
    closedir(dir);
    return backs;
}

// Whether the regular file own is the source of a mount, as a file system
// that reads an image file itself, or a FUSE one that names its image,
// has. A FUSE mount whose source cannot be looked at may be this file.
bool isMountSource(const Storage &own)
{
    std::optional<std::string> mounts = readKernelFile("/proc/self/mountinfo");
    if (!mounts)
        return true;
    std::size_t start = 0;
    while (start < mounts->size()) {
        std::size_t end = std::min(mounts->find('\n', start), mounts->size());
        std::string_view line(mounts->data() + start, end - start);
        start = end + 1;
        // After the separator: the kind of file system, then its source.
        std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos)
            return true;
        std::string_view rest = line.substr(dash + 3);
        std::string_view type = rest.substr(0, rest.find(' '));
        rest.remove_prefix(std::min(rest.size(), type.size() + 1));
        std::string source = unescapeMount(rest.substr(0, rest.find(' ')));
        if (source.empty() || source[0] != '/')
            continue;
        struct stat st {
        };
        if (stat(source.c_str(), &st) != 0) {
            if (type.substr(0, 4) == "fuse")
                return true;
            continue;
        }
        if (S_ISREG(st.st_mode) && st.st_dev == own.device && st.st_ino == own.node)
            return true;
    }
    return false;
}

} // namespace

void classifyFileSystem(int fd, Storage &own)
{
    struct statfs fs {
    };
    bool seen = fstatfs(fd, &fs) == 0;
    setFileSystem(seen ? &fs : nullptr, own);
    own.metadataApart = own.layered && (!seen || copiesMetadataApart(fd));
}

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
        if (!addBtrfsDevices(fd, devices) || devices.empty())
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

namespace
{

// An access control list travels as this extended attribute, in the
// kernel's own layout: a version, then entries of a tag, permission bits
// and a user or group id, each little-endian.
constexpr char accessListName[] = "system.posix_acl_access";
constexpr std::size_t listHeader = 4;
constexpr std::size_t listEntry = 8;
constexpr unsigned listVersion = 2;
constexpr unsigned ownerTag = 0x01;
constexpr unsigned userTag = 0x02;
constexpr unsigned groupTag = 0x04;
constexpr unsigned namedGroupTag = 0x08;
constexpr unsigned maskTag = 0x10;
constexpr unsigned otherTag = 0x20;
// No extended attribute that Linux keeps is longer.
constexpr std::size_t longestList = 65536;

unsigned littleEndian16(const unsigned char *at)
{
    return at[0] | (unsigned{at[1]} << 8);
}

unsigned tagAt(const unsigned char *entry)
{
    return littleEndian16(entry);
}

unsigned permissionAt(const unsigned char *entry)
{
    return littleEndian16(entry + 2);
}

void setPermission(unsigned char *entry, unsigned bits)
{
    entry[2] = static_cast<unsigned char>(bits);
    entry[3] = 0;
}

// Whether list holds a list in the layout above, every entry one of the
// kinds this code knows: an entry it does not know could deny someone.
bool isAccessList(const unsigned char *list, std::size_t size)
{
    if (size < listHeader || (size - listHeader) % listEntry != 0 ||
        littleEndian16(list) != listVersion || littleEndian16(list + 2) != 0)
        return false;
    for (std::size_t at = listHeader; at < size; at += listEntry) {
        unsigned tag = tagAt(list + at);
        bool known = tag == ownerTag || tag == userTag || tag == groupTag || tag == namedGroupTag ||
                     tag == maskTag || tag == otherTag;
        if (!known || permissionAt(list + at) > 7)
            return false;
    }
    return true;
}

// The first entry of list with tag; none when it has no such entry.
const unsigned char *entryOf(const unsigned char *list, std::size_t size, unsigned tag)
{
    for (std::size_t at = listHeader; at < size; at += listEntry) {
        if (tagAt(list + at) == tag)
            return list + at;
    }
    return nullptr;
}

// The bits of the mask entry, which bounds every entry but the owner's and
// the others'; all bits in a list without one.
unsigned maskOf(const unsigned char *list, std::size_t size)
{
    const unsigned char *mask = entryOf(list, size, maskTag);
    return mask == nullptr ? 7 : permissionAt(mask);
}

// A mode that grants no one a bit that list denies: the owning group's
// bits reach every member, a named user among them, and the others' bits
// everyone a named entry leaves out, so each keeps only the bits that all
// of these get.
mode_t grantedByAll(const unsigned char *list, std::size_t size)
{
    unsigned mask = maskOf(list, size);
    unsigned group = 7;
    unsigned others = 7;
    for (std::size_t at = listHeader; at < size; at += listEntry) {
        unsigned tag = tagAt(list + at);
        unsigned bits = permissionAt(list + at);
        if (tag == groupTag || tag == userTag)
            group &= bits & mask;
        if (tag == userTag || tag == namedGroupTag)
            others &= bits & mask;
        if (tag == otherTag)
            others &= bits;
    }
    return static_cast<mode_t>(0700 | group << 3 | others);
}

// Makes the old file's list the new file's: the owner's and the others'
// bits those of wanted, the mask no more than wanted's group bits, and the
// owning group without bits unless it is the old file's. Named users and
// groups keep theirs, which the mask bounds as before. Gives the mode that
// the list makes: with a mask, its bits are the group's.
mode_t adjustList(unsigned char *list, std::size_t size, bool sameGroup, mode_t wanted)
{
    auto bitsOf = [wanted](int shift) { return static_cast<unsigned>(wanted >> shift) & 7; };
    bool masked = entryOf(list, size, maskTag) != nullptr;
    unsigned group = 0;
    for (std::size_t at = listHeader; at < size; at += listEntry) {
        unsigned char *entry = list + at;
        unsigned tag = tagAt(entry);
        unsigned bits = permissionAt(entry);
        if (tag == ownerTag)
            setPermission(entry, bitsOf(6));
        else if (tag == otherTag)
            setPermission(entry, bits & bitsOf(0));
        else if (tag == groupTag && !sameGroup)
            setPermission(entry, 0);
        // The mode's group bits: the mask, or without one the owning group.
        bool groupBits = tag == maskTag || (tag == groupTag && !masked);
        if (groupBits && (tag == maskTag || sameGroup))
            setPermission(entry, bits & bitsOf(3));
        if (groupBits)
            group = permissionAt(entry);
    }
    return (wanted & 0707) | static_cast<mode_t>(group << 3);
}

} // namespace

AccessList carryAccessList(int oldFd, int fd, bool sameGroup, mode_t &wanted)
{
    unsigned char list[longestList];
    ssize_t got = fgetxattr(oldFd, accessListName, list, sizeof list);
    // EOPNOTSUPP, which Linux also calls ENOTSUP: a file system without lists.
    bool none = got < 0 && (errno == ENODATA || errno == EOPNOTSUPP);
    if (got < 0 && !none)
        return AccessList::failed;
    if (none) {
        // The mode says it all. A list the new file took from its folder's
        // default would grant whom it names what the old file's mode does not.
        bool held = fgetxattr(fd, accessListName, nullptr, 0) >= 0;
        bool clear = !held && (errno == ENODATA || errno == EOPNOTSUPP);
        if (held)
            clear = fremovexattr(fd, accessListName) == 0;
        return clear ? AccessList::modeOnly : AccessList::failed;
    }
    auto size = static_cast<std::size_t>(got);
    if (!isAccessList(list, size))
        return AccessList::failed;
    mode_t restricted = wanted & grantedByAll(list, size);
    mode_t listed = adjustList(list, size, sameGroup, wanted);
    if (fsetxattr(fd, accessListName, list, size, 0) == 0) {
        wanted = listed;
        return AccessList::carried;
    }
    if (errno != EOPNOTSUPP)
        return AccessList::failed;
    wanted = restricted;
    return AccessList::restricted;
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
    return false;
}
