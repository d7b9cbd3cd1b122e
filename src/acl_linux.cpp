// The access control list that a new file takes from the old one on Linux,
// read and written as the kernel keeps it, in an extended attribute.
#include "host_posix.hpp"

#include <sys/xattr.h>

#include <cerrno>

namespace
{

// An access control list travels as this extended attribute, in the
// kernel's own layout: a version, then entries of a tag, permission bits
// and a user or group id, each little-endian.
constexpr char accessListName[] = "system.posix_acl_access";
constexpr std::size_t listHeader = 4;
constexpr std::size_t listEntry = 8;
constexpr unsigned listVersion = 2;
constexpr unsigned ownerTag = 0x01;
constexpr unsigned userTag = 0x02;
constexpr unsigned groupTag = 0x04;
constexpr unsigned namedGroupTag = 0x08;
constexpr unsigned maskTag = 0x10;
constexpr unsigned otherTag = 0x20;
// No extended attribute that Linux keeps is longer.
constexpr std::size_t longestList = 65536;

unsigned littleEndian16(const unsigned char *at)
{
    return at[0] | (unsigned{at[1]} << 8);
}

unsigned tagAt(const unsigned char *entry)
{
    return littleEndian16(entry);
}

unsigned permissionAt(const unsigned char *entry)
{
    return littleEndian16(entry + 2);
}

void setPermission(unsigned char *entry, unsigned bits)
{
    entry[2] = static_cast<unsigned char>(bits);
    entry[3] = 0;
}

// Whether list holds a list in the layout above, every entry one of the
// kinds this code knows: an entry it does not know could deny someone.
bool isAccessList(const unsigned char *list, std::size_t size)
{
    if (size < listHeader || (size - listHeader) % listEntry != 0 ||
        littleEndian16(list) != listVersion || littleEndian16(list + 2) != 0)
        return false;
    for (std::size_t at = listHeader; at < size; at += listEntry) {
        unsigned tag = tagAt(list + at);
        bool known = tag == ownerTag || tag == userTag || tag == groupTag || tag == namedGroupTag ||
                     tag == maskTag || tag == otherTag;
        if (!known || permissionAt(list + at) > 7)
            return false;
    }
    return true;
}

// The first entry of list with tag; none when it has no such entry.
const unsigned char *entryOf(const unsigned char *list, std::size_t size, unsigned tag)
{
    for (std::size_t at = listHeader; at < size; at += listEntry) {
        if (tagAt(list + at) == tag)
            return list + at;
    }
    return nullptr;
}

// The bits of the mask entry, which bounds every entry but the owner's and
// the others'; all bits in a list without one.
unsigned maskOf(const unsigned char *list, std::size_t size)
{
    const unsigned char *mask = entryOf(list, size, maskTag);
    return mask == nullptr ? 7 : permissionAt(mask);
}

// A mode that grants no one a bit that list denies: the owning group's
// bits reach every member, a named user among them, and the others' bits
// everyone a named entry leaves out, the old owning group's members too
// unless sameGroup, so each keeps only the bits that all of these get.
mode_t grantedByAll(const unsigned char *list, std::size_t size, bool sameGroup)
{
    unsigned mask = maskOf(list, size);
    unsigned group = 7;
    unsigned others = 7;
    for (std::size_t at = listHeader; at < size; at += listEntry) {
        unsigned tag = tagAt(list + at);
        unsigned bits = permissionAt(list + at);
        if (tag == groupTag || tag == userTag)
            group &= bits & mask;
        if (tag == userTag || tag == namedGroupTag || (tag == groupTag && !sameGroup))
            others &= bits & mask;
        if (tag == otherTag)
            others &= bits;
    }
    return static_cast<mode_t>(0700 | group << 3 | others);
}

// Makes the old file's list the new file's: the owner's and the others'
// bits those of wanted, the mask no more than wanted's group bits, and the
// owning group without bits unless it is the old file's, when its members
// become others, who then get no more than that group got. Named users and
// groups keep theirs, which the mask bounds as before. Gives the mode that
// the list makes: with a mask, its bits are the group's.
mode_t adjustList(unsigned char *list, std::size_t size, bool sameGroup, mode_t wanted)
{
    auto bitsOf = [wanted](int shift) { return static_cast<unsigned>(wanted >> shift) & 7; };
    bool masked = entryOf(list, size, maskTag) != nullptr;
    const unsigned char *owning = entryOf(list, size, groupTag);
    unsigned others = bitsOf(0);
    if (!sameGroup)
        others &= owning == nullptr ? 0 : permissionAt(owning) & maskOf(list, size);
    unsigned group = 0;
    for (std::size_t at = listHeader; at < size; at += listEntry) {
        unsigned char *entry = list + at;
        unsigned tag = tagAt(entry);
        unsigned bits = permissionAt(entry);
        if (tag == otherTag)
            others &= bits;
        if (tag == ownerTag)
            setPermission(entry, bitsOf(6));
        else if (tag == otherTag)
            setPermission(entry, others);
        else if (tag == groupTag && !sameGroup)
            setPermission(entry, 0);
        // The mode's group bits: the mask, or without one the owning group.
        bool groupBits = tag == maskTag || (tag == groupTag && !masked);
        if (groupBits && (tag == maskTag || sameGroup))
            setPermission(entry, bits & bitsOf(3));
        if (groupBits)
            group = permissionAt(entry);
    }
    return (wanted & 0700) | static_cast<mode_t>(group << 3 | others);
}

} // namespace

AccessList carryAccessList(int oldFd, int fd, bool sameGroup, mode_t &wanted)
{
    unsigned char list[longestList];
    ssize_t got = fgetxattr(oldFd, accessListName, list, sizeof list);
    // EOPNOTSUPP, which Linux also calls ENOTSUP: a file system without lists.
    bool none = got < 0 && (errno == ENODATA || errno == EOPNOTSUPP);
    if (got < 0 && !none)
        return AccessList::failed;
    if (none) {
        // The mode says it all. A list the new file took from its folder's
        // default would grant whom it names what the old file's mode does not.
        bool held = fgetxattr(fd, accessListName, nullptr, 0) >= 0;
        bool clear = !held && (errno == ENODATA || errno == EOPNOTSUPP);
        if (held)
            clear = fremovexattr(fd, accessListName) == 0;
        return clear ? AccessList::modeOnly : AccessList::failed;
    }
    auto size = static_cast<std::size_t>(got);
    if (!isAccessList(list, size))
        return AccessList::failed;
    mode_t restricted = wanted & grantedByAll(list, size, sameGroup);
    mode_t listed = adjustList(list, size, sameGroup, wanted);
    if (fsetxattr(fd, accessListName, list, size, 0) == 0) {
        wanted = listed;
        return AccessList::carried;
    }
    if (errno != EOPNOTSUPP)
        return AccessList::failed;
    wanted = restricted;
    return AccessList::restricted;
}
