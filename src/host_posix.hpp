// What the POSIX rooms of the host layer share with each other and with
// those that only Linux has: the descriptor of a handle, the storage of an
// open file, and who may read a file made from another.
#pragma once

#include "host.hpp"

#include <sys/stat.h>

inline int descriptorOf(FileHandle file)
{
    return static_cast<int>(file);
}

// Whether a view's bytes are kept in a file system: a file's, or a
// folder's entries, where a file made in it goes.
inline bool isStored(const Storage &view)
{
    return view.kind == FileKind::regular || view.kind == FileKind::directory;
}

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

// Whether the file open as fd, id, is or holds a block device that the
// system holds other than as a mounted file system's (an external journal
// or log, an array's member, swap), which it may write for files that no
// chain shows. True where that cannot be told.
bool heldBySystem(int fd, const FileIdentity &id);

// The permission bits of a file made from old: only those of a regular
// file, since a device's own mode says nothing about the text, and never
// set-ID bits.
mode_t wantedMode(const FileIdentity &old);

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
