// The decision whether writing one open file could change what is read
// from another: the table that the manual states, row by row, over what
// the host tells of each file's storage.
#include "host_posix.hpp"

#include <algorithm>

namespace
{

// Two ways to the same bytes: the same file or disk, and bytes of it that
// both use. A layered file system shows a layer's file under its own device
// and node numbers, which after the file is copied up are not even those of
// the file beneath; only its size and times, to the nanosecond, are kept,
// and where metadata is copied up apart from the bytes, only its size. A
// FUSE mirror may show a file under that file's node number, size and
// times. Unrelated files agree in what is kept by chance, and then only
// their bytes can tell.
Sharing sharedBytes(const Storage &a, const Storage &b)
{
    bool overlap = a.first <= b.last && b.first <= a.last;
    auto sameIf = [](bool same) { return same ? Sharing::same : Sharing::apart; };
    if (a.kind == FileKind::blockDevice || b.kind == FileKind::blockDevice)
        return sameIf(a.kind == b.kind && a.device == b.device && overlap);
    if (a.device == b.device)
        return sameIf(a.node == b.node && overlap);
    // What a FUSE file system shows of a file, its size included, is its
    // program's word, and the kernel may keep it for a while.
    if (a.size != b.size)
        return Sharing::apart;
    bool mirror = (a.mirrored || b.mirrored) && a.node == b.node && a.modified == b.modified;
    bool kept = a.modified == b.modified && a.changed == b.changed;
    bool layer = (a.layered || b.layered) && (a.metadataApart || b.metadataApart || kept);
    return mirror || layer ? Sharing::maybe : Sharing::apart;
}

// The views of id's chain that hold the bytes of its file system: the first
// view beneath the file, and the file or device that this is a loop device
// over, and so on.
std::size_t fileSystemView(const FileIdentity &id)
{
    std::size_t at = id.own;
    while (at + 1 < id.count && id.views[at + 1].alias)
        at++;
    return at;
}

// Whether two files lie in one file system reached through two devices
// (one image through two loop devices), as the same file, or in two file
// systems that overlap; only a file of a file system that shows each
// file's own numbers lies in its storage as one of its files, and btrfs
// numbers its files anew in each subvolume.
bool oneFileSystemTwice(const FileIdentity &a, const FileIdentity &b)
{
    const Storage &p = a.views[0];
    const Storage &q = b.views[0];
    if (!isStored(p) || !isStored(q) || !p.plain || !q.plain || p.subvolumes || q.subvolumes ||
        a.own >= a.count || b.own >= b.count)
        return false;
    const Storage &x = a.views[fileSystemView(a)];
    const Storage &y = b.views[fileSystemView(b)];
    if (sharedBytes(x, y) != Sharing::same)
        return false;
    // A file system starts where its device starts; a size limit on one
    // device only cuts off the end, which it may not use.
    bool one = x.first == y.first;
    return !one || (p.node == q.node && !a.fresh && !b.fresh);
}

// How view i of a and view j of b relate. Only two regular files
// themselves can be told apart by their bytes: a device over a file uses
// its bytes from an offset on, so there a "maybe" is the same.
Sharing viewsShared(const FileIdentity &a, std::size_t i, const FileIdentity &b, std::size_t j)
{
    bool files = i == 0 && j == 0 && a.kind == FileKind::regular && b.kind == FileKind::regular;
    // What a FUSE file system shows of a file itself, its size included, is
    // its program's word, which the kernel may have kept from before a
    // change; a union may even show one file under two numbers of its own,
    // one for each name: only the bytes tell.
    bool oneNode = a.views[0].device == b.views[0].device && a.views[0].node == b.views[0].node;
    if (files && (a.views[0].mirrored || b.views[0].mirrored) && !oneNode)
        return Sharing::maybe;
    Sharing pair = sharedBytes(a.views[i], b.views[j]);
    return pair == Sharing::maybe && !files ? Sharing::same : pair;
}

// Whether own, a file of a FUSE file system, meets in held what that file
// system's program holds: every file it shows lies in that, as two files of
// one file system share its storage and stay two, and a mirror's file is a
// view of one of those, held for as long as this run holds the file open.
bool servedTogether(const Storage &own, const Storage &held)
{
    return held.heldFor != 0 && own.mirrored && own.device == held.heldFor;
}

// Whether view i of id is storage that writing id writes: one of its own
// views, or a file that the program of a FUSE file system holds where one
// of its own views is a file of that file system, through which it writes.
bool writesThrough(const FileIdentity &id, std::size_t i)
{
    std::uint64_t served = id.views[i].heldFor;
    return i < id.own ||
           (served != 0 && std::any_of(id.views, id.views + id.own, [&](const Storage &view) {
                return view.mirrored && view.device == served;
            }));
}

// Whether view i of a and view j of b are to be compared: one of them is
// storage that writing its file writes, and they are not a file of a FUSE
// file system and what its program holds, nor two of what one program
// holds (two files of one file system share its storage and stay two),
// nor what two programs only map privately (the same libraries, for one),
// which neither writes. A file that two programs hold open, as an image
// that a union shows and another program serves as a file system, is
// compared.
bool comparable(const FileIdentity &a, std::size_t i, const FileIdentity &b, std::size_t j)
{
    const Storage &x = a.views[i];
    const Storage &y = b.views[j];
    bool bothHeld = x.heldFor != 0 && y.heldFor != 0 &&
                    (x.heldBy == y.heldBy || (x.mappedPrivately && y.mappedPrivately));
    return (writesThrough(a, i) || writesThrough(b, j)) && !bothHeld && !servedTogether(x, y) &&
           !servedTogether(y, x);
}

// How two files relate through what they lie in. Either's own storage may
// lie in the other's own or its chain. Two files on one file system share
// its chain and stay two; so do two file systems that lie in one, and one
// image seen through two loop devices is one file system, in which the node
// decides. A file made after the other was opened is not that file, nor,
// across an overlay, one whose size and times it happens to share: only its
// chain counts.
Sharing chainsShared(const FileIdentity &a, const FileIdentity &b)
{
    Sharing found = Sharing::apart;
    for (std::size_t i = a.fresh ? a.own : 0; i < a.count; i++) {
        for (std::size_t j = b.fresh ? b.own : 0; j < b.count; j++) {
            Sharing pair = comparable(a, i, b, j) ? viewsShared(a, i, b, j) : Sharing::apart;
            if (pair == Sharing::same)
                return pair;
            if (pair == Sharing::maybe)
                found = pair;
        }
    }
    return oneFileSystemTwice(a, b) ? Sharing::same : found;
}

// Whether id lies in, or is, a file or device that a loop device keeps its
// blocks in.
bool liesBehindLoop(const FileIdentity &id)
{
    for (std::size_t i = 1; i < id.count; i++) {
        if (id.views[i].alias)
            return true;
    }
    return false;
}

// Whether other may be what a FUSE file system beneath id lies in, where
// a process that may serve it cannot be examined: any file that exists,
// though not one this run made.
bool anyHeld(const FileIdentity &id, const FileIdentity &other)
{
    return id.serversUnseen && other.kind == FileKind::regular && !other.fresh;
}

// Whether other, open as file, may be what lies beneath a part of id that
// cannot be seen, or what a loop device beneath other keeps its blocks in
// may be, which a second way may reach too.
bool mayLieBeneath(const FileIdentity &id, FileHandle file, const FileIdentity &other)
{
    return mayHoldStorage(descriptorOf(file), other) || liesBehindLoop(other) || anyHeld(id, other);
}

// How a pipe or a socket relates to another file: only the same one is
// the same, whatever the other's file system.
Sharing samePipe(const FileIdentity &x, const FileIdentity &y)
{
    bool same = x.kind == y.kind && x.views[0].device == y.views[0].device &&
                x.views[0].node == y.views[0].node;
    return same ? Sharing::same : Sharing::apart;
}

// Reads the rest of the chain of id, once; false when it could not be read
// to its end.
bool chainKnown(FileHandle file, FileIdentity &id)
{
    if (!id.described) {
        id.known = describeStorage(static_cast<int>(file), id);
        id.described = true;
    }
    return id.known;
}

// Whether a stored file's file system keeps the numbers of its files
// apart: one that shows each file's own, or an overlay, which shows one
// number for each of its files; not a FUSE file system, which shows what
// its program says, nor one whose kind is not known.
bool numbersOwn(const Storage &file)
{
    return file.plain || (file.layered && !file.mirrored);
}

} // namespace

// The decision, cheapest and plainest row first. Apart is only ever the
// answer of a row that proved it.
Sharing storageShared(FileHandle a, FileIdentity &x, FileHandle b, FileIdentity &y)
{
    const Storage &p = x.views[0];
    const Storage &q = y.views[0];
    bool stored = isStored(p) && isStored(q);
    // A terminal or a null device holds no content that writing could lose.
    if (x.kind == FileKind::stream || y.kind == FileKind::stream)
        return Sharing::apart;
    // Nor does a pipe or a socket, which keeps what passes through it in
    // the kernel alone.
    if (x.kind == FileKind::other || y.kind == FileKind::other)
        return samePipe(x, y);
    // Two files (or a file and the folder a new one goes into) of one file
    // system that keeps its files' numbers apart: the node decides, and
    // nothing else is read.
    if (stored && p.device == q.device && numbersOwn(p) && numbersOwn(q))
        return p.node == q.node ? Sharing::same : Sharing::apart;
    // A file whose file system's kind cannot be learned may be anything.
    if ((isStored(p) && p.fileSystem == 0) || (isStored(q) && q.fileSystem == 0))
        return Sharing::unknown;
    // Otherwise both are followed down what they lie in: a device, a file
    // a loop device keeps its blocks in, a layer. Where one lies in the
    // other, they are one; where a file system shows files of elsewhere,
    // two files alike may be one, and the bytes decide.
    bool knownX = chainKnown(a, x);
    bool knownY = chainKnown(b, y);
    Sharing chains = chainsShared(x, y);
    if (chains == Sharing::same)
        return chains;
    // A device held for a file system may be written for a file of it that
    // no chain shows, as an external journal is; a file that lies on no
    // device at all, as on tmpfs, has none.
    bool held = (isStored(q) && y.count > y.own && heldBySystem(descriptorOf(a), x)) ||
                (isStored(p) && x.count > x.own && heldBySystem(descriptorOf(b), y));
    if (held)
        return Sharing::unknown;
    // What lies beneath a part that cannot be seen may be the other file,
    // or the file or device that a loop device beneath the other keeps its
    // blocks in, which a second way may reach too.
    if ((!knownX && mayLieBeneath(x, b, y)) || (!knownY && mayLieBeneath(y, a, x)))
        return Sharing::unknown;
    return chains;
}
