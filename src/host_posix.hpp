// What the POSIX half of the host layer shares with the part that only
// Linux has (host_linux.cpp): the storage of an open file.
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
