// What the POSIX half of the host layer shares with the part that only
// Linux has (host_linux.cpp): the storage of an open file, and the access
// control list of a file made from another.
#pragma once

#include "host.hpp"

#include <sys/stat.h>

// The storage that st, the status of an open file, shows: all of its bytes.
Storage storageOf(const struct stat &st);

// Completes id, whose first view is storageOf st, the status of the open
// fd: on Linux whether a file lies on a layered file system, which part of
// which disk a block device is, what a loop device keeps its blocks in,
// and the chain of storage that all this lies in. False when the system
// cannot tell.
bool describeStorage(int fd, const struct stat &st, FileIdentity &id);

// How settleNewFile's new file was given the old file's access control list.
enum class AccessList {
    // The old file has none beyond its mode, or the host reads none: the
    // mode alone says who may open the new file, which holds no list either.
    modeOnly,
    // The new file holds the old file's list, which set its mode too.
    carried,
    // The new file can hold no list: its mode is to grant no one a bit
    // that the old file's list denies anyone.
    restricted,
    // The old file's list cannot be read, or the new file's cannot be set.
    failed,
};

// Gives the new file, open as fd, the access control list of the old
// regular file, open as oldFd, with the new file's mode, wanted (the old
// file's under the umask, with its owner's write bit), for the owner, the
// mask and the others, and with no bits for the owning group unless
// sameGroup. Where the new file can hold no list, takes out of wanted every
// bit that an entry of the old file's list denies.
AccessList carryAccessList(int oldFd, int fd, bool sameGroup, mode_t &wanted);
