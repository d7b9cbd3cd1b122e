// What the POSIX half of the host layer shares with the part that only
// Linux has (host_linux.cpp): the storage of an open file.
#pragma once

#include "host.hpp"

#include <sys/stat.h>

// The storage that st, the status of an open file, shows: all of its bytes.
Storage storageOf(const struct stat &st);

// Learns the kind of file system that the regular file open as fd lies on:
// whether it shows each file's own numbers (plain), or may show files of
// elsewhere under numbers of its own. One call to the system, no file read.
void classifyFileSystem(int fd, Storage &own);

// Completes id, whose first view is that of the open fd, with the chain of
// storage it lies in: on Linux which part of which disk a block device is,
// what a loop device keeps its blocks in, and what all this lies in, down
// to the disk. False when the chain could not be read to its end.
bool describeStorage(int fd, FileIdentity &id);

// Whether the file open as fd could hold the storage that another file
// lies in: a block device, or a file that a loop device or a mount keeps
// its blocks in. True where that cannot be told.
bool mayHoldStorage(int fd, const FileIdentity &id);

// Whether the block device open as fd is held by the system for a file
// system, an array or a journal, which it may write for files that its
// chain does not show. True where that cannot be told.
bool heldBySystem(int fd);
