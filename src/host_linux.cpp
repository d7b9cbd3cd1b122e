// What only Linux tells about the storage of an open file: whether it lies
// on a layered file system (an overlay), which part of which disk a block
// device is, what a loop device keeps its blocks in, and the chain of
// storage that a file lies in, down to its disk.
#include "host_posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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

bool isLayered(int fd, Storage &storage)
{
    struct statfs fs {
    };
    if (fstatfs(fd, &fs) != 0)
        return false;
    storage.layered = fs.f_type == OVERLAYFS_SUPER_MAGIC;
    storage.metadataApart = storage.layered && copiesMetadataApart(fd);
    return true;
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

// Adds the file that the loop device whose folder in /sys is folder, and
// whose view is disk, keeps its blocks in, as /sys names it: for a user
// who may not open the device to ask it, as most may not. Only a file
// whose name is known, not one the kernel calls deleted, and not another
// device, which such a user could not look into either.
bool addBackingByName(const std::string &folder, const Storage &disk, FileIdentity &id)
{
    std::optional<std::string> path = readKernelFile(folder + "/loop/backing_file");
    std::optional<std::uint64_t> offset = readNumber(folder + "/loop/offset");
    struct stat st {
    };
    struct statfs fs {
    };
    if (!path || !offset || endsWith(*path, " (deleted)") || id.count >= maxViews ||
        stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || statfs(path->c_str(), &fs) != 0)
        return false;
    Storage &beneath = id.views[id.count++];
    beneath = storageOf(st);
    beneath.first = disk.first + *offset;
    if (disk.last != UINT64_MAX)
        beneath.last = disk.last + *offset;
    // In a chain, an overlay's "maybe" counts as the same anyway.
    beneath.layered = beneath.metadataApart = fs.f_type == OVERLAYFS_SUPER_MAGIC;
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
        beneath.first = disk.first + info.lo_offset;
        if (disk.last != UINT64_MAX)
            beneath.last = disk.last + info.lo_offset;
        if (beneath.kind != FileKind::blockDevice) {
            known = isLayered(fd, beneath);
            break;
        }
        device = st.st_rdev;
    }
    if (owned >= 0)
        close(owned);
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
    DIR *dir = opendir((folder + "/slaves").c_str());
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
        std::string path = folder + "/slaves/";
        path.append(name).append("/dev");
        std::optional<dev_t> slave = readDeviceNumber(path);
        if (!slave) {
            known = false;
            break;
        }
        pending.push_back(*slave);
    }
    closedir(dir);
    return known;
}

// Adds the chain of storage that a file on the file system numbered device
// lies in: that device on its disk and, for a loop device, the file that
// holds its blocks, that file's own file system, and so on down; the
// devices that a mapped device lies on go to pending. A device of major 0
// is none of a disk's: tmpfs, proc, an overlay, a file system over the
// network; the chain ends there. The device is not open: only a loop
// device is opened, to ask it for its file.
bool followDevice(dev_t device, FileIdentity &id, std::vector<dev_t> &pending)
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
    }
    return true;
}

// The chain of storage that a file on the file system numbered device lies
// in, mapped devices followed down each of their slaves.
bool followChain(dev_t device, FileIdentity &id)
{
    std::vector<dev_t> pending{device};
    while (!pending.empty()) {
        dev_t next = pending.back();
        pending.pop_back();
        if (!followDevice(next, id, pending))
            return false;
    }
    return true;
}

// Adds the chains of the layers of the overlay that the file open as fd is
// on: its own device is none of a disk's. A layer named relative to where
// the overlay was mounted, or by a name that leads nowhere here, as an
// overlay made for a container does inside it, cannot be followed: its
// chain ends there, as one across the network does. Layers on one file
// system share its chain.
bool followLayers(int fd, FileIdentity &id)
{
    std::optional<std::string> options = mountOptions(fd);
    if (!options)
        return true;
    std::vector<dev_t> followed;
    for (const std::string &folder : lowerFolders(*options, true)) {
        struct stat st {
        };
        if (folder.empty() || folder[0] != '/' || stat(folder.c_str(), &st) != 0 ||
            std::find(followed.begin(), followed.end(), st.st_dev) != followed.end())
            continue;
        followed.push_back(st.st_dev);
        if (!followChain(st.st_dev, id))
            return false;
    }
    return true;
}

} // namespace

bool describeStorage(int fd, const struct stat &st, FileIdentity &id)
{
    Storage &own = id.views[0];
    bool known = true;
    // A folder's entries are stored in its file system like a file's bytes:
    // a file made in it lies where the folder lies.
    bool stored = own.kind == FileKind::regular || own.kind == FileKind::directory;
    if (stored)
        known = isLayered(fd, own);
    else if (own.kind == FileKind::blockDevice)
        known = describeDisk(fd, st.st_rdev, id, ownDepth);
    id.own = id.count;
    // Only stored bytes lie in a file system: a FIFO's, a socket's or a
    // terminal's do not.
    const Storage &last = id.views[id.count - 1];
    if (!known || !(stored || last.kind == FileKind::regular))
        return known;
    if (id.count == 1 && own.layered)
        return followLayers(fd, id);
    return followChain(static_cast<dev_t>(last.device), id);
}
