// The programs that serve FUSE file systems on Linux: the processes that
// hold a file system's connection, and the files they hold open or mapped,
// which are its storage.
#pragma once

#include "host_posix.hpp"

#include <sys/types.h>

#include <vector>

// Adds to id, as views, the regular files that the programs serving the
// FUSE file system numbered device hold open or have mapped, with a name
// in names for each that opens it (empty where none does), and to devices
// the block devices they hold open: what that file system lies in. False
// where a process that may serve it cannot be examined, or none is found
// (then id.serversUnseen), or the views run out.
bool addFuseStorage(dev_t device,
                    FileIdentity &id,
                    std::vector<dev_t> &devices,
                    std::vector<std::string> &names);
