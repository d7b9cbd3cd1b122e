// What a POSIX host other than Linux tells of storage and access: the
// numbers of a file and the mode alone.
#include "host_posix.hpp"

#include <sys/stat.h>

// Elsewhere the host reads no access control list: the mode alone speaks.
AccessList carryAccessList(int /*oldFd*/, int /*fd*/, bool /*sameGroup*/, mode_t & /*wanted*/)
{
    return AccessList::modeOnly;
}

// The one kind of file system there is here.
constexpr std::uint64_t plainFileSystem = 1;

// Elsewhere no file system is known to show one file under two identities,
// a block device stands for all of itself, and what a file system lies in
// is not looked for.
void classifyFileSystem(int /*fd*/, Storage &own)
{
    own.plain = true;
    own.fileSystem = plainFileSystem;
}

bool describeStorage(int fd, FileIdentity &id)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        return false;
    if (id.kind == FileKind::blockDevice) {
        id.views[0].device = static_cast<std::uint64_t>(st.st_rdev);
        id.views[0].node = 0;
    }
    return true;
}

bool mayHoldStorage(int /*fd*/, const FileIdentity &id)
{
    return id.kind != FileKind::regular;
}

bool heldBySystem(int /*fd*/, const FileIdentity &id)
{
    return id.kind == FileKind::blockDevice;
}
