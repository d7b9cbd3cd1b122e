// Loop devices on Linux: what one keeps its blocks in, asked of the device
// where it may be opened and read from /sys where not, and whether a file
// is what one keeps its blocks in.
#pragma once

#include "host_posix.hpp"
#include "sysfs_linux.hpp"

#include <linux/loop.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

// Whether the block device open as fd, whose folder in /sys is folder, is a
// loop device over a file, with its status in info. Its folder and the
// device itself must agree: an unbound loop device (ENXIO) and any other
// device (ENOTTY, EINVAL) have no loop folder.
Presence loopStatus(int fd, const std::string &folder, loop_info64 &info);

// Whether the whole disk numbered device, whose folder in /sys is folder,
// is a loop device, when it is not open: its folder and its number must
// agree, a loop device's number being the loop driver's own.
Presence loopNamed(std::uint64_t device, const std::string &folder);

// Places beneath, the file or device that a loop device keeps its blocks
// in, from offset on and at most limit bytes of it (0: to its end), as the
// stretch that disk, a stretch of the loop device, uses.
void placeBeneath(const Storage &disk, std::uint64_t offset, std::uint64_t limit, Storage &beneath);

// Adds the file that the loop device whose folder in /sys is folder, and
// whose view is disk, keeps its blocks in, as /sys names it: for a user
// who may not open the device to ask it, as most may not. Only a file
// whose name is known, not one the kernel calls deleted, and not another
// device, which such a user could not look into either.
bool addBackingByName(const std::string &folder, const Storage &disk, FileIdentity &id);

// Opens what the loop device whose status is info keeps its blocks in, with
// its status in st: the file that its name in /sys leads to, when that is
// the file the device itself reports, so that a name swapped, covered by a
// mount or gone counts as not known. Returns -1 when it cannot be opened.
int openBackingFile(const std::string &folder, const loop_info64 &info, struct stat &st);

// Whether the regular file own is the one that a bound loop device keeps
// its blocks in, as the device itself reports it where it can be opened,
// or else as /sys names it; with heldOnly, a loop device that the system
// holds other than as a mounted file system's. A name that leads nowhere,
// or that the kernel calls deleted, may be this file.
bool backsLoopDevice(const Storage &own, bool heldOnly);
