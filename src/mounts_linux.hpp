// What the Linux mount table tells: a file system's kind and options, an
// overlay's layers, whether a block device holds a mounted file system,
// and whether a file is a mount's source.
#pragma once

#include "host_posix.hpp"

#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// FUSE's own number for its file systems, which linux/magic.h leaves out;
// fuseblk ones have it too.
constexpr std::uint64_t fuseMagic = 0x65735546;

// The options of the file system that the file open as fd is on, as the
// kernel lists its mounts; nothing when they cannot be read.
std::optional<std::string> mountOptions(int fd);

// The folders of an overlay's lower layers, as its options name them: one
// option lowerdir with the folders between colons (a colon of a name after
// a backslash), or one lowerdir+ or datadir+ per folder; with upper, its
// upper folder too.
std::vector<std::string> lowerFolders(const std::string &options, bool upper = false);

// Sets what the kind of file system of a file, fs, says of it; with no fs,
// its kind is unknown and may be any.
void setFileSystem(const struct statfs *fs, Storage &storage);

// Whether the block device open as fd is held by the system other than as
// a mounted file system's device; true where that cannot be told.
bool heldApartFromMounts(int fd);

// Whether the regular file own is the source of a mount, as a file system
// that reads an image file itself, or a FUSE one that names its image,
// has. A FUSE mount whose source cannot be looked at may be this file.
bool isMountSource(const Storage &own);
