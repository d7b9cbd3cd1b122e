// Who may read a new file: the old file's permission bits under the umask,
// its group where the system allows, and on Linux its access control list.
#include "host_posix.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Whether the open file grants its group and others no more than wanted.
bool grantsNoMore(int fd, mode_t wanted)
{
    struct stat st {
    };
    return fstat(fd, &st) == 0 && (st.st_mode & ~wanted & 077) == 0;
}

} // namespace

mode_t wantedMode(const FileIdentity &old)
{
    if (old.kind != FileKind::regular)
        return 0666;
    return static_cast<mode_t>(old.permissions) & 0777;
}

bool settleNewFile(FileHandle file, FileHandle oldFile, const FileIdentity &old)
{
    int fd = descriptorOf(file);
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        return false;
    // A setgid folder's group, or the creator's own, may be another than the
    // old file's; root, and a member of that group, may give it the old one.
    auto group = static_cast<gid_t>(old.group);
    if (old.kind == FileKind::regular && st.st_gid != group &&
        fchown(fd, static_cast<uid_t>(-1), group) == 0)
        st.st_gid = group;
    bool sameGroup = old.kind != FileKind::regular || st.st_gid == group;
    mode_t mask = umask(0);
    umask(mask);
    // Its owner may always write it: the next conversion replaces it.
    mode_t wanted = (wantedMode(old) & ~mask) | S_IWUSR;
    if (old.kind == FileKind::regular) {
        AccessList list = carryAccessList(descriptorOf(oldFile), fd, sameGroup, wanted);
        if (list == AccessList::failed)
            return false;
        // The list set the mode, whose group bits are its mask now: the
        // owning group's own entry holds what that group gets.
        if (list == AccessList::carried)
            return grantsNoMore(fd, wanted);
    }
    // The old file's group keeps no bits on a file of another group, and
    // its members, others there, get no more than that group got.
    if (!sameGroup)
        wanted &= ~(mode_t{070} | (~wanted >> 3 & 07));
    if ((st.st_mode & 07777) == wanted)
        return true;
    // A file system with modes of its own, such as FAT, may refuse the
    // change, and one through FUSE may even report done what it ignored:
    // what the file shows afterwards decides, whatever fchmod says.
    static_cast<void>(fchmod(fd, wanted));
    return grantsNoMore(fd, wanted);
}
