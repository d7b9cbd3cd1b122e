// Block devices on Linux followed down what they lie in: a partition into
// its disk, a loop device into its file, a mapped device into its slaves,
// btrfs into its devices, down to a disk or to memory.
#pragma once

#include "host_posix.hpp"

#include <sys/types.h>

#include <cstddef>
#include <vector>

// Adds the views beneath the block device open as fd, whose own view is the
// last one of id: for a loop device, the file or device that holds its
// blocks, with the bytes of it in use, and so on down, to at most depth
// views.
bool describeDisk(int fd, dev_t device, FileIdentity &id, std::size_t depth);

// The chain of storage that a file on the file system numbered device, of
// the kind fileSystem, lies in, and of the devices in pending: mapped
// devices followed down each of their slaves.
bool followChain(dev_t device,
                 std::uint64_t fileSystem,
                 FileIdentity &id,
                 std::vector<dev_t> pending = {});

// Adds to devices the devices that the btrfs file system that the file open
// as fd is on spans, as the kernel lists them under its identifier.
bool addBtrfsDevices(int fd, std::vector<dev_t> &devices);
