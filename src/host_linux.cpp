#include "host_linux.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace
{

constexpr std::uint64_t sectorSize = 512;

// The first line of a small file of the kernel's, or nothing.
std::optional<std::string> readFirstLine(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n <= 0)
        return std::nullopt;
    std::string line(buffer, static_cast<std::size_t>(n));
    return line.substr(0, line.find('\n'));
}

std::optional<std::uint64_t> readNumber(const std::string &path)
{
    std::optional<std::string> line = readFirstLine(path);
    unsigned long long value = 0;
    if (!line || std::sscanf(line->c_str(), "%llu", &value) != 1)
        return std::nullopt;
    return value;
}

std::optional<dev_t> readDeviceNumber(const std::string &path)
{
    std::optional<std::string> line = readFirstLine(path);
    unsigned int major = 0;
    unsigned int minor = 0;
    if (!line || std::sscanf(line->c_str(), "%u:%u", &major, &minor) != 2)
        return std::nullopt;
    return makedev(major, minor);
}

std::string deviceFolder(dev_t device)
{
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A partition is the bytes from its start on its whole disk; the whole disk
// is all of them.
bool describeDiskRange(dev_t device, FileIdentity &id)
{
    std::string folder = deviceFolder(device);
    if (access((folder + "/partition").c_str(), F_OK) != 0) {
        if (access(folder.c_str(), F_OK) != 0)
            return false;
        id.device = static_cast<std::uint64_t>(device);
        id.first = 0;
        id.last = UINT64_MAX;
        return true;
    }
    std::optional<dev_t> disk = readDeviceNumber(folder + "/../dev");
    std::optional<std::uint64_t> start = readNumber(folder + "/start");
    std::optional<std::uint64_t> size = readNumber(folder + "/size");
    if (!disk || !start || !size || *size == 0)
        return false;
    id.device = static_cast<std::uint64_t>(*disk);
    id.first = *start * sectorSize;
    id.last = (*start + *size) * sectorSize - 1;
    return true;
}

// A loop device names the file behind it; one that the system cannot find
// again any more leaves the device unknown.
bool describeBackingFile(FileIdentity &id)
{
    std::string folder = deviceFolder(static_cast<dev_t>(id.device));
    if (access((folder + "/loop").c_str(), F_OK) != 0)
        return true;
    std::optional<std::string> path = readFirstLine(folder + "/loop/backing_file");
    struct stat st {
    };
    if (!path || stat(path->c_str(), &st) != 0)
        return false;
    id.backed = true;
    id.backingDevice = static_cast<std::uint64_t>(st.st_dev);
    id.backingNode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

} // namespace

bool describeStorage(int fd, const struct stat &st, FileIdentity &id)
{
    if (id.kind == FileKind::blockDevice) {
        id.node = 0;
        return describeDiskRange(st.st_rdev, id) && describeBackingFile(id);
    }
    if (id.kind != FileKind::regular)
        return true;
    struct statfs fs {
    };
    if (fstatfs(fd, &fs) != 0)
        return false;
    id.layered = fs.f_type == OVERLAYFS_SUPER_MAGIC;
    return true;
}
