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
// The old file is never written to: the new file is emptied only once the
// two open files are known to be different storage.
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

int failReading(const std::string &path)
{
    printLine("Unable to read from file: ", path);
    return exitNoInput;
}

int failWriting(const std::string &path)
{
    printLine("Unable to open file for writing : ", path);
    return exitCantCreate;
}

int failOutOfMemory(std::string_view path)
{
    printLine("Out of memory converting: ", path);
    return exitOutOfMemory;
}

int closeAndReturn(FileHandle oldFile, FileHandle newFile, int status)
{
    closeFile(oldFile);
    if (newFile != noFile)
        closeFile(newFile);
    return status;
}

int convert(const std::string &oldPath, const std::string &newPath)
{
    FileHandle oldFile = openForReading(oldPath);
    if (oldFile == noFile)
        return failReading(oldPath);
    FileIdentity oldId{};
    if (!identifyFile(oldFile, oldId) || oldId.kind == FileKind::directory)
        return closeAndReturn(oldFile, noFile, failReading(oldPath));

    bool created = false;
    FileHandle newFile = openForWriting(newPath, oldId, created);
    if (newFile == noFile)
        return closeAndReturn(oldFile, noFile, failWriting(newPath));
    if (created && !settleNewFile(newFile, oldId))
        return closeAndReturn(oldFile, newFile, failWriting(newPath));
    FileIdentity newId{};
    if (!identifyFile(newFile, newId))
        return closeAndReturn(oldFile, newFile, failWriting(newPath));
    if (sameStorage(oldId, newId)) {
        printLine("Old and new file are the same: ", newPath);
        return closeAndReturn(oldFile, newFile, exitCantCreate);
    }
    // A FIFO or a device has nothing to empty.
    if (newId.kind == FileKind::regular && !emptyFile(newFile))
        return closeAndReturn(oldFile, newFile, failWriting(newPath));
    if (!startReading(oldFile))
        return closeAndReturn(oldFile, newFile, failReading(oldPath));

    ConvertResult result = convertFile(oldFile, newFile);
    closeFile(oldFile);
    bool closed = closeFile(newFile);
    if (result == ConvertResult::readFailed)
        return failReading(oldPath);
    if (result == ConvertResult::outOfMemory)
        return failOutOfMemory(oldPath);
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
