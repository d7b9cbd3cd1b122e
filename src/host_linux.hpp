// What only Linux tells about an open file: whether it lies on a layered
// file system, which part of which disk a block device is, and which file a
// loop device keeps its blocks in.
#pragma once

#include "host.hpp"

#include <sys/stat.h>

// Completes id, already filled from st, the status of the open fd; false
// when the system cannot tell what is needed.
bool describeStorage(int fd, const struct stat &st, FileIdentity &id);
