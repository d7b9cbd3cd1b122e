// Everything in which the tool differs between hosts: the new file's line
// end, opening, reading, writing and closing files through the system's own
// calls, learning which storage an open file is, the command line and the
// messages. Each host has its rooms (the *_posix and *_linux files, and
// host_windows.cpp); the rest of the tool is the same everywhere. Paths and
// messages are bytes; on Windows they are WTF-8, which gives back exactly
// the UTF-16 that was typed, an unpaired surrogate included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The new file takes the host's own line end; the old file is read the same
// way everywhere.
#ifdef _WIN32
inline constexpr std::string_view hostLineEnd = "\r\n";
#else
inline constexpr std::string_view hostLineEnd = "\n";
#endif

// A descriptor on POSIX, a handle on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle noFile = -1;

enum class FileKind {
    regular,
    directory,
    // Holds no content that writing could destroy: a terminal, a null
    // device, and on Windows a pipe.
    stream,
    blockDevice,
    other,
};

// One way in which stored bytes are reached: a file, or a stretch of a
// disk, and which of its bytes are used.
struct Storage {
    FileKind kind;
    std::uint64_t device; // a block device: its whole disk
    std::uint64_t node;
    // The upper half of a file id of 128 bits (Windows, ReFS); 0 elsewhere.
    std::uint64_t nodeHigh;
    // Whether device and node are the wide ones that Windows gives where it
    // can (a 64-bit volume serial number, a 128-bit file id), not the narrow
    // ones (32 and 64 bits) that it gives everywhere.
    bool wide;
    std::uint64_t size;
    // In nanoseconds, wrapping: only compared for equality.
    std::uint64_t modified;
    std::uint64_t changed;
    // On a file system that shows each file under its own device and node
    // numbers, and is known to: not an overlay, not a FUSE file system.
    bool plain;
    // On a file system that shows the files of its layers under a device
    // and node numbers of its own.
    bool layered;
    // On a FUSE file system, which may show a file of elsewhere under
    // numbers and times of its program's choosing, even stale ones.
    bool mirrored;
    // On a file system whose node numbers are its own only under one of
    // its several device numbers (btrfs subvolumes).
    bool subvolumes;
    // On one that may also copy a file's metadata up apart from its bytes,
    // so that its times are no longer those of the file holding the bytes.
    bool metadataApart;
    std::uint64_t first;
    std::uint64_t last;
    // Holds exactly the bytes of the view before it: the file or device
    // that a loop device keeps its blocks in.
    bool alias;
    // The kind of file system a file lies on, as the host numbers it; 0
    // where it is not known.
    std::uint64_t fileSystem;
    // For a file that the program of a FUSE file system holds, that file
    // system's device; 0 for any other.
    std::uint64_t heldFor;
    // The device of the FUSE file system whose own program holds it, where
    // heldFor is that of one above, whose program holds a file of this one.
    std::uint64_t heldBy;
    // Whether that program has it only mapped privately, as it has its
    // code: it reads the file but cannot write it.
    bool mappedPrivately;
};

// How many views a file may have before the host cannot tell: its own,
// and those of the storage it lies in, which for a FUSE file system is
// every file its program holds, its libraries included.
inline constexpr std::size_t maxViews = 64;

// Which storage an open file is: its own storage, the file itself and, for
// a loop device, the devices and the file beneath it; then the chain of
// storage that this lies in: its file system's device on its disk, and for
// a loop device the file that holds its blocks, and so on down. Only the
// host layer compares two of them (storageShared).
struct FileIdentity {
    FileKind kind;
    // The permission bits and the group, for a new file made from this one.
    std::uint32_t permissions;
    std::uint64_t group;
    Storage views[maxViews];
    // The first own views are the file's own storage, the rest its chain.
    std::size_t own;
    std::size_t count;
    // Made by this run's openForWriting, or the folder that it is about to
    // make a file in: a new inode, which can share storage with a file
    // opened before only through what it lies in.
    bool fresh;
    // Whether the chain has been looked for, and whether it was read to
    // its end: what lies beneath a layer that cannot be seen is unknown,
    // never nothing.
    bool described;
    bool known;
    // Whether a part that cannot be seen is a FUSE file system whose
    // program may be a process that cannot be examined: any file that
    // exists may then be its storage.
    bool serversUnseen;
};

// Makes the process report a write beyond the file size limit as a failed
// write, not die of it.
void prepareProcess();

// Opens path for reading; noFile when it cannot be opened. A FIFO opens
// without waiting for a writer, so that the tool can learn which one it is.
FileHandle openForReading(const std::string &path);

// The new file as openForWriting found it. An existing regular file is
// open on POSIX as a view that writes nothing, since on an overlay even
// opening a file for writing copies it up, until openJudged opens it for
// writing; a file that this run makes has no name, where the host can make
// one without, until claimNewFile gives it its name. A made file that has
// its name is taken away again through where it was made: on POSIX its
// folder, held open, and its name there; on Windows the file itself.
struct NewFile {
    FileHandle file;
    // Made by this run: made without a name, or named with it.
    bool created;
    bool unnamed;
    // Open only to be judged, as a view that writes nothing.
    bool view;
    // The ending signals (SIGHUP, SIGINT, SIGTERM) that this run holds back
    // while a file it made under its name waits for its first read: one bit
    // for each, in that order.
    unsigned held;
    FileHandle folder; // noFile on Windows
    std::string name;
};

// Finds the new file at path (through a symbolic link to nowhere: its
// target, which this run makes): an existing one opened as a view that
// writes nothing where the host has such views, or else for writing; a
// missing one made, without a name where the host can, in its folder. That
// folder is judged first against old, open as oldFile: where that may lie
// in its storage, or the host cannot tell, nothing is made. A made file
// grants no one but its owner anything until settleNewFile. An existing
// file keeps its content, its owner and its mode until claimNewFile.
enum class Opening { opened, oldStorage, cannotTell, failed, again };
Opening
openForWriting(const std::string &path, FileHandle oldFile, FileIdentity &old, NewFile &made);

// Opens for writing the existing file that openForWriting opened as a view,
// once it is judged as judged: through the same name, and only where that
// still leads to that file; again where it leads to another, which must be
// judged anew. Does nothing for a file already open for writing.
Opening openJudged(NewFile &made, const FileIdentity &judged);

// Makes a file from openForReading wait for input when read: a FIFO waits
// here for a writer, and while a file that this run made under its name
// waits for the first read, any old file waits for input. A signal that
// ends the run while it waits (SIGHUP, SIGINT, SIGTERM) ends it once that
// file, made, is taken away again. False when the wait fails.
bool startReading(FileHandle file, const NewFile &made);

// Makes the new file the conversion's, once the first read of the old file
// has returned: with empty, an existing file is emptied; a file this run
// made without a name gets its name, and one made with it is no longer
// taken away at a signal; an ending signal that came during the first read
// takes it away now and ends the run. False when that fails (the name was
// taken meanwhile, or the file cannot be emptied): nothing is written then.
bool claimNewFile(NewFile &made, bool empty);

// Gives a file that openForWriting created the permissions of the old file,
// open as oldFile, when that is a regular one: its group's bits only where
// the new file's group is the old file's, set so where the system allows,
// and on Linux its access control list, or where the new file can hold none,
// no bit that the list denies anyone. False when the file would grant more
// than that, or the old file's list cannot be read.
bool settleNewFile(FileHandle file, FileHandle oldFile, const FileIdentity &old);

// Learns what is open: its kind, its own numbers, and the kind of file
// system it lies on. What it lies in is only looked for when two files
// are compared; false when the host cannot tell even this much.
bool identifyFile(FileHandle file, FileIdentity &id);

// How the storage of two files relates: apart, the same, maybe the same,
// where a file system that shows files of elsewhere shows two files alike
// and only their bytes can tell (contentsDiffer), or not known, where a
// part of what either lies in cannot be seen and the other could be it.
enum class Sharing { apart, same, maybe, unknown };

// Whether writing to the file open as b could change what is read from the
// one open as a, or the other way round. Reads only what it needs to
// decide, completing the two identities as it goes.
Sharing storageShared(FileHandle a, FileIdentity &x, FileHandle b, FileIdentity &y);

// Whether the file open as file still shows the size and change time of
// seen: a regular file that moves while the new file is written may be
// its storage after all.
bool holdsStill(FileHandle file, const FileIdentity &seen);

// Whether the bytes of the old file, open as oldFile, differ from those of
// the new file, open for writing as newFile under newPath, or the old file
// reads as empty and has none to lose. False where they cannot be read, or
// newPath no longer leads to newFile.
bool contentsDiffer(FileHandle oldFile, const std::string &newPath, FileHandle newFile);

// Removes the file that openForWriting made under its name, when that name
// in the folder it was made in still leads to it; false when it does not,
// or the removal fails. Does nothing for a file that was there before, nor
// for one without a name, which goes with its last descriptor.
bool removeMadeFile(const NewFile &made);

// Closes the new file and the folder it is named in; false when the file's
// close reports a failure.
bool closeNewFile(const NewFile &made);

// Standard output, for identifyFile.
FileHandle standardOutput();

// Reads what has arrived, at most size bytes: the count, 0 at the end of
// the input, -1 on a failure. An interrupted read is tried again.
std::ptrdiff_t readSome(FileHandle file, char *buffer, std::size_t size);

// Writes all of bytes; false on a failure or a write that moves nothing.
bool writeAll(FileHandle file, std::string_view bytes);

// False when the close reports a failure, such as data it could not write.
bool closeFile(FileHandle file);

// The arguments as the user typed them, the tool's name first.
std::vector<std::string> commandLine(int argc, char *argv[]);

// Prints text, then path, then a line end on standard output.
void printLine(std::string_view text, std::string_view path = {});
