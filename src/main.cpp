// upliftSet OLD NEW: converts the configuration file OLD into NEW.
//
// Every failure ends in its own exit status:
//   0    the new file is complete
//   1    wrong number of arguments
//   66   the old file cannot be opened or read
//   71   the memory ran out
//   73   the new file cannot be opened, is the old file's storage, or
//        cannot be told apart from it
//   255  a write to the new file, or its close, failed, or the old file
//        moved as the new one was written
//
// The old file is never written to: the new file is made only in a folder
// that cannot lie in the old file's storage, and an existing one opened for
// writing only once the two are known to be different storage, and emptied
// only once the first read of the old one has returned. A run that stops
// before converting leaves no new file that it made, and prints nothing
// where standard output is the old file's storage.
#include "file_loop.hpp"
#include "host.hpp"

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace
{

constexpr int exitUsage = 1;
constexpr int exitNoInput = 66;
constexpr int exitOutOfMemory = 71;
constexpr int exitCantCreate = 73;
constexpr int exitWriteFailed = 255;

// A block read, the lines converted from it, and room for a long line.
constexpr std::size_t workingMemory = std::size_t{1} << 20;

// Each prints its message unless told to keep quiet: standard output may
// be the old file's storage, and the status says it anyway.
int failReading(const std::string &path, bool speak = true)
{
    if (speak)
        printLine("Unable to read from file: ", path);
    return exitNoInput;
}

int failWriting(const std::string &path, bool speak = true)
{
    if (speak)
        printLine("Unable to open file for writing : ", path);
    return exitCantCreate;
}

int failOutOfMemory(const std::string &path, bool speak)
{
    if (speak)
        printLine("Out of memory converting: ", path);
    return exitOutOfMemory;
}

int refuseShared(Sharing sharing, const std::string &path, bool speak)
{
    if (speak && sharing == Sharing::same)
        printLine("Old and new file are the same: ", path);
    else if (speak)
        printLine("Unable to tell old and new file apart: ", path);
    return exitCantCreate;
}

// Whether a message may go to standard output: not when that is, or may
// be, the old file's storage, or cannot be told. Asked only when there is
// a message, so that a run that succeeds pays nothing for it.
bool mayPrint(FileHandle oldFile, FileIdentity old)
{
    FileIdentity out{};
    return identifyFile(standardOutput(), out) &&
           storageShared(oldFile, old, standardOutput(), out) == Sharing::apart;
}

// How the new file relates to the old file's storage. Where a file system
// that shows files of elsewhere leaves that open, the bytes decide: an old
// file that reads as empty has none to lose, whatever size it shows, and
// other bytes are other storage.
Sharing judgeStorage(FileHandle oldFile,
                     FileIdentity &oldId,
                     const std::string &newPath,
                     const NewFile &made,
                     FileIdentity &newId)
{
    Sharing sharing = storageShared(oldFile, oldId, made.file, newId);
    if (sharing != Sharing::maybe)
        return sharing;
    // An overlay copies a file up before it is written, leaving its layers
    // alone: a view of one is judged again once open for writing.
    if (made.view && newId.views[0].layered)
        return sharing;
    if (!contentsDiffer(oldFile, newPath, made.file))
        return Sharing::same;
    return Sharing::apart;
}

// Judges the two files, and looks at the old one again after: a file that
// another wrote to meanwhile may have seemed another file by its size
// alone. Both are looked at anew each time.
Sharing judgeSettled(FileHandle oldFile,
                     FileIdentity &oldId,
                     const std::string &newPath,
                     const NewFile &made,
                     FileIdentity &newId)
{
    for (int looks = 0; looks < 3; looks++) {
        if (!identifyFile(made.file, newId))
            return Sharing::unknown;
        newId.fresh = made.created;
        Sharing sharing = judgeStorage(oldFile, oldId, newPath, made, newId);
        if (sharing != Sharing::apart || holdsStill(oldFile, oldId))
            return sharing;
        if (!identifyFile(oldFile, oldId))
            return Sharing::unknown;
    }
    return Sharing::unknown;
}

int closeAndReturn(FileHandle oldFile, const NewFile &made, int status)
{
    closeFile(oldFile);
    if (made.file != noFile)
        closeNewFile(made);
    return status;
}

// Stops before converting anything: a new file that the tool made is taken
// away again, so that a refused run changes nothing.
int stopBefore(FileHandle oldFile, const NewFile &made, int status)
{
    removeMadeFile(made);
    return closeAndReturn(oldFile, made, status);
}

// Stops where the memory ran out before converting: the file made is taken
// away before asking whether to say so, which may take memory too.
int stopOutOfMemory(FileHandle oldFile,
                    const FileIdentity &oldId,
                    const std::string &oldPath,
                    const NewFile &made)
{
    removeMadeFile(made);
    return closeAndReturn(oldFile, made, failOutOfMemory(oldPath, mayPrint(oldFile, oldId)));
}

// Finds the new file, and settles one that this run made: 0, or the status
// of a run that stops.
int findNewFile(FileHandle oldFile, FileIdentity &oldId, const std::string &newPath, NewFile &made)
{
    Opening opening = openForWriting(newPath, oldFile, oldId, made);
    if (opening == Opening::oldStorage)
        return refuseShared(Sharing::same, newPath, mayPrint(oldFile, oldId));
    if (opening == Opening::cannotTell)
        return refuseShared(Sharing::unknown, newPath, mayPrint(oldFile, oldId));
    if (opening != Opening::opened)
        return failWriting(newPath, mayPrint(oldFile, oldId));
    if (made.created && !settleNewFile(made.file, oldFile, oldId)) {
        removeMadeFile(made);
        closeNewFile(made);
        return failWriting(newPath, mayPrint(oldFile, oldId));
    }
    return 0;
}

// What judgeNewFile gives where the name leads to another file than the one
// judged once it is opened for writing: that one is judged anew.
constexpr int judgeAgain = -1;

// Judges the new file that findNewFile found, into newId, and opens one
// judged through a view for writing: 0, judgeAgain, or the status of a run
// that stops.
int judgeNewFile(FileHandle oldFile,
                 FileIdentity &oldId,
                 const std::string &newPath,
                 NewFile &made,
                 FileIdentity &newId)
{
    Sharing sharing = judgeSettled(oldFile, oldId, newPath, made, newId);
    if (sharing == Sharing::apart || sharing == Sharing::maybe) {
        Opening opening = openJudged(made, newId);
        if (opening != Opening::opened) {
            closeNewFile(made);
            return opening == Opening::again ? judgeAgain
                                             : failWriting(newPath, mayPrint(oldFile, oldId));
        }
        // Copied up by now, an overlay's file is judged as the one it is;
        // a FUSE program may hold the file it shows only once that is open,
        // and what it holds is judged too.
        if (sharing == Sharing::maybe || newId.views[0].mirrored)
            sharing = judgeSettled(oldFile, oldId, newPath, made, newId);
    }
    if (sharing == Sharing::apart)
        return 0;
    removeMadeFile(made);
    closeNewFile(made);
    return refuseShared(sharing, newPath, mayPrint(oldFile, oldId));
}

// Finds, judges and opens the new file for writing, into made and newId:
// 0, or the status of a run that stops.
int openNewFile(FileHandle oldFile,
                FileIdentity &oldId,
                const std::string &newPath,
                NewFile &made,
                FileIdentity &newId)
{
    for (int tries = 0; tries < 3; tries++) {
        int status = findNewFile(oldFile, oldId, newPath, made);
        if (status == 0)
            status = judgeNewFile(oldFile, oldId, newPath, made, newId);
        if (status != judgeAgain)
            return status;
    }
    return refuseShared(Sharing::unknown, newPath, mayPrint(oldFile, oldId));
}

int convert(const std::string &oldPath, const std::string &newPath)
{
    NewFile made{noFile, false, false, false, 0, noFile, {}};
    FileHandle oldFile = openForReading(oldPath);
    if (oldFile == noFile)
        return failReading(oldPath);
    FileIdentity oldId{};
    if (!identifyFile(oldFile, oldId) || oldId.kind == FileKind::directory)
        return closeAndReturn(oldFile, made, failReading(oldPath));
    FileIdentity newId{};
    int status = 0;
    try {
        status = openNewFile(oldFile, oldId, newPath, made, newId);
    } catch (const std::bad_alloc &) {
        // Following a chain down takes memory too; a file made by then
        // goes again.
        return stopOutOfMemory(oldFile, oldId, oldPath, made);
    }
    if (status != 0) {
        closeFile(oldFile);
        return status;
    }
    if (!startReading(oldFile, made))
        return stopBefore(oldFile, made, failReading(oldPath, mayPrint(oldFile, oldId)));

    // A FIFO or a device has nothing to empty, nor has a file just made.
    bool emptyFirst = newId.kind == FileKind::regular && !made.created;
    ConvertResult result = convertFile(oldFile, oldId, made, emptyFirst);
    // Nothing was written then, and the run changes nothing either.
    if (result == ConvertResult::firstReadFailed)
        return stopBefore(oldFile, made, failReading(oldPath, mayPrint(oldFile, oldId)));
    if (result == ConvertResult::claimFailed)
        return stopBefore(oldFile, made, failWriting(newPath, mayPrint(oldFile, oldId)));
    if (result == ConvertResult::outOfMemoryFirst)
        return stopOutOfMemory(oldFile, oldId, oldPath, made);
    bool closed = closeNewFile(made);
    // Asked before the old file is closed, which the question needs.
    bool speak = result != ConvertResult::ok && mayPrint(oldFile, oldId);
    closeFile(oldFile);
    if (result == ConvertResult::readFailed)
        return failReading(oldPath, speak);
    if (result == ConvertResult::outOfMemory)
        return failOutOfMemory(oldPath, speak);
    if (result != ConvertResult::ok || !closed)
        return exitWriteFailed;
    return 0;
}

// The C++ runtime sets memory aside for throwing exceptions when the process
// starts, and gets none under a tight enough limit: a bad_alloc would then
// abort. Room for the conversion's working memory now means there was room
// for that reserve then, so this test, which cannot throw, comes first.
bool hasWorkingMemory()
{
    // Not operator new: even its nothrow form throws inside. The volatile
    // keeps the compiler from dropping a block that is never used.
    void *volatile probe = std::malloc(workingMemory);
    bool allocated = probe != nullptr;
    std::free(probe);
    return allocated;
}

int run(const std::vector<std::string> &args)
{
    if (args.size() != 3) {
        printLine("\nUSAGE: upliftSet <old cnf_file> <new cnf_file>");
        return exitUsage;
    }
    return convert(args[1], args[2]);
}

} // namespace

int main(int argc, char *argv[])
{
    prepareProcess();
    // Running out of memory, wherever it happens, ends in a status of ours.
    // Out here nothing is known of the old file, and learning where standard
    // output goes takes memory that is not there: no message, since standard
    // output may be the old file (upliftSet old new >> old).
    if (!hasWorkingMemory())
        return exitOutOfMemory;
    try {
        return run(commandLine(argc, argv));
    } catch (const std::bad_alloc &) {
        return exitOutOfMemory;
    }
}
