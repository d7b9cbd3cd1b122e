// Reading what the Linux kernel tells in /sys and /proc: its files, the
// numbers in them, and the folder and node of a block device.
#include "sysfs_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Reads to the end of the file and takes only text that ends in a line feed, of which one is
// removed. The number readers and openDeviceNode parse what this returns, so a failed read or an
// empty file fails them too.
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
    // A negative n means a read failed midway, so the part already gathered is dropped.
    if (n < 0 || text.empty() || text.back() != '\n')
        return std::nullopt;
    text.pop_back();
    return text;
}

std::optional<std::uint64_t> readNumber(const std::string &path)
{
    std::optional<std::string> text = readKernelFile(path);
    unsigned long long value = 0;
    // Text after the digits is ignored: "12 kB" gives 12.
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

Presence presenceOf(const std::string &path)
{
    if (access(path.c_str(), F_OK) == 0)
        return Presence::present;
    return errno == ENOENT ? Presence::absent : Presence::unknown;
}

Presence agreed(Presence a, Presence b)
{
    return a == b ? a : Presence::unknown;
}

dev_t deviceFromKernel(std::uint64_t number)
{
    // The major number is bits 8 to 19; the minor is bits 0 to 7 joined with those from 20 up. So
    // 0x100803 gives major 8 and minor 0x103, which is 259.
    auto major = static_cast<unsigned int>((number & 0xfff00) >> 8);
    auto minor = static_cast<unsigned int>((number & 0xff) | ((number >> 12) & 0xfff00));
    return makedev(major, minor);
}

int openDeviceNode(const std::string &folder, std::uint64_t device)
{
    std::optional<std::string> event = readKernelFile(folder + "/uevent");
    std::size_t field = event ? ("\n" + *event).find("\nDEVNAME=") : std::string::npos;
    if (field == std::string::npos)
        return -1;
    // The line feed put in front shifts the match by one, so field is where DEVNAME starts in
    // event itself, and 8 skips "DEVNAME=".
    std::string name = event->substr(field + 8);
    name = name.substr(0, name.find('\n'));
    int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {
    };
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) ||
                    static_cast<std::uint64_t>(st.st_rdev) != device)) {
        close(fd);
        // Set after close, which could change errno: heldLoopOverFuse tells a refused open from
        // another device by it.
        errno = ENXIO;
        return -1;
    }
    return fd;
}

bool endsWith(std::string_view text, std::string_view end)
{
    // Comparing sizes first keeps the subtraction from wrapping.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}
