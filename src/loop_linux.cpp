// Loop devices on Linux: what one keeps its blocks in, asked of the device
// where it may be opened and read from /sys where not, and whether a file
// is what one keeps its blocks in.
#include "loop_linux.hpp"

#include "mounts_linux.hpp"
#include "sysfs_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace
{

bool isReportedFile(const struct stat &st, const loop_info64 &info)
{
    return st.st_dev == deviceFromKernel(info.lo_device) && st.st_ino == info.lo_inode;
}

} // namespace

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

Presence loopNamed(std::uint64_t device, const std::string &folder)
{
    Presence numbered =
        major(static_cast<dev_t>(device)) == LOOP_MAJOR ? Presence::present : Presence::absent;
    // Most disks are no loop device, and need no look in /sys to tell.
    if (numbered == Presence::absent)
        return numbered;
    return agreed(presenceOf(folder + "/loop"), numbered);
}

void placeBeneath(const Storage &disk, std::uint64_t offset, std::uint64_t limit, Storage &beneath)
{
    std::uint64_t last = limit == 0 ? disk.last : std::min(disk.last, limit - 1);
    beneath.first = disk.first + offset;
    beneath.last = last == UINT64_MAX ? UINT64_MAX : last + offset;
}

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

namespace
{

// Whether the loop device whose folder in /sys is folder, bound when the
// scan found it, has been taken down since, as other programs do at any
// time: then it holds no file. Its folder gone, or its file and its size
// both dropped, each told by two probes that agree; a probe that fails
// proves nothing.
bool takenDown(const std::string &folder)
{
    if (agreed(presenceOf(folder), presenceOf(folder + "/dev")) == Presence::absent)
        return true;
    std::optional<std::uint64_t> size = readNumber(folder + "/size");
    Presence sized = !size ? Presence::unknown : *size == 0 ? Presence::absent : Presence::present;
    return agreed(presenceOf(folder + "/loop"), sized) == Presence::absent;
}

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
    // A device being taken down refuses to open and drops its file a moment
    // before its size and its loop folder: it is given that moment, ten
    // looks a millisecond apart, to show that it holds nothing.
    std::optional<std::string> path = readKernelFile(folder + "/loop/backing_file");
    for (int look = 0; !path && look < 10; look++) {
        if (takenDown(folder))
            return false;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        path = readKernelFile(folder + "/loop/backing_file");
    }
    struct stat st {
    };
    bool named = path && stat(path->c_str(), &st) == 0;
    bool ours = named && st.st_dev == own.device && st.st_ino == own.node;
    return ours ||
           (!heldOnly && (bound == Presence::unknown || !named || endsWith(*path, " (deleted)")));
}

} // namespace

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
