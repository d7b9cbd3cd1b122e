// upliftSet OLD NEW: converts the configuration file OLD into NEW.
//
// Every failure ends in its own exit status:
//   0    the new file is complete
//   1    wrong number of arguments
//   66   the old file cannot be opened or read
//   71   the memory ran out
//   73   the new file cannot be opened, or is the old file's storage
//   255  a write to the new file, or its close, failed
//
// The old file is never written to: the new file is made only in a folder
// that cannot lie in the old file's storage, and emptied only once the two
// open files are known to be different storage, and the first read of the
// old one has returned. A run that stops before converting leaves no new
// file that it made, and prints nothing where standard output is the old
// file's storage.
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

int failOutOfMemory(std::string_view path, bool speak = true)
{
    if (speak)
        printLine("Out of memory converting: ", path);
    return exitOutOfMemory;
}

int refuseSame(const std::string &path, bool speak)
{
    if (speak)
        printLine("Old and new file are the same: ", path);
    return exitCantCreate;
}

// Whether a message may go to standard output: not when that is, or may
// be, the old file's storage, or cannot be told. Asked only when there is
// a message, so that a run that succeeds pays nothing for it.
bool mayPrint(const FileIdentity &old)
{
    FileIdentity out{};
    return identifyFile(standardOutput(), out) && storageShared(old, out) == Sharing::apart;
}

// Whether the new file is the old file's storage. Where a layered file
// system leaves that open, the bytes decide: an empty old file has none to
// lose, and other bytes are other storage.
bool isOldStorage(FileHandle oldFile,
                  const FileIdentity &oldId,
                  const std::string &newPath,
                  FileHandle newFile,
                  const FileIdentity &newId)
{
    Sharing sharing = storageShared(oldId, newId);
    if (sharing != Sharing::maybe)
        return sharing == Sharing::same;
    return oldId.views[0].size != 0 && !contentsDiffer(oldFile, newPath, newFile);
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

int convert(const std::string &oldPath, const std::string &newPath)
{
    NewFile made{noFile, false, noFile, {}};
    FileHandle oldFile = openForReading(oldPath);
    if (oldFile == noFile)
        return failReading(oldPath);
    FileIdentity oldId{};
    if (!identifyFile(oldFile, oldId) || oldId.kind == FileKind::directory)
        return closeAndReturn(oldFile, made, failReading(oldPath));

    Opening opening = openForWriting(newPath, oldId, made);
    if (opening == Opening::oldStorage)
        return closeAndReturn(oldFile, made, refuseSame(newPath, mayPrint(oldId)));
    if (opening == Opening::failed)
        return closeAndReturn(oldFile, made, failWriting(newPath, mayPrint(oldId)));
    FileIdentity newId{};
    if ((made.created && !settleNewFile(made.file, oldId)) || !identifyFile(made.file, newId))
        return stopBefore(oldFile, made, failWriting(newPath, mayPrint(oldId)));
    newId.fresh = made.created;
    if (isOldStorage(oldFile, oldId, newPath, made.file, newId))
        return stopBefore(oldFile, made, refuseSame(newPath, mayPrint(oldId)));
    if (!startReading(oldFile, made))
        return stopBefore(oldFile, made, failReading(oldPath, mayPrint(oldId)));

    // A FIFO or a device has nothing to empty, nor has a file just made.
    bool emptyFirst = newId.kind == FileKind::regular && !made.created;
    ConvertResult result = convertFile(oldFile, made.file, emptyFirst);
    // Nothing was written then, and the run changes nothing either.
    if (result == ConvertResult::firstReadFailed)
        return stopBefore(oldFile, made, failReading(oldPath, mayPrint(oldId)));
    closeFile(oldFile);
    bool closed = closeNewFile(made);
    if (result == ConvertResult::readFailed)
        return failReading(oldPath, mayPrint(oldId));
    if (result == ConvertResult::emptyFailed)
        return failWriting(newPath, mayPrint(oldId));
    if (result == ConvertResult::outOfMemory)
        return failOutOfMemory(oldPath, mayPrint(oldId));
    if (result == ConvertResult::writeFailed || !closed)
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
    if (!hasWorkingMemory())
        return failOutOfMemory(argc > 1 ? argv[1] : "");
    try {
        return run(commandLine(argc, argv));
    } catch (const std::bad_alloc &) {
        return failOutOfMemory(argc > 1 ? argv[1] : "");
    }
}
