// What the Linux mount table tells: a file system's kind and options, an
// overlay's layers, whether a block device holds a mounted file system,
// and whether a file is a mount's source.
#include "mounts_linux.hpp"

#include "sysfs_linux.hpp"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace
{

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

} // namespace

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

std::vector<std::string> lowerFolders(const std::string &options, bool upper)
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

void classifyFileSystem(int fd, Storage &own)
{
    struct statfs fs {
    };
    bool seen = fstatfs(fd, &fs) == 0;
    setFileSystem(seen ? &fs : nullptr, own);
    own.metadataApart = own.layered && (!seen || copiesMetadataApart(fd));
}
