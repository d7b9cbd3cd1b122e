// The file loop: reads the old file in blocks as they arrive, hands them to
// the scanner, and writes the new text to the new file. Nothing here
// prints or exits; the result says what went wrong, and main decides.
#pragma once

#include "host.hpp"

enum class ConvertResult {
    ok,
    firstReadFailed, // nothing written
    readFailed,
    claimFailed, // nothing written
    writeFailed,
    oldFileMoved,
    outOfMemory,
    outOfMemoryFirst, // before the first read returned: nothing written
};

// Reads oldFile, which oldId describes, to its end, or to the 0x1A that
// ends it, and writes the converted lines to the new file, made, which is
// claimed once the first read has returned (emptied first with
// emptyFirst): a run interrupted while it waits for input, as from a FIFO,
// leaves no new file that it made, and an existing one as it was. Stops at
// the first read or write failure (a failure of the very first read, with
// nothing written, told apart), when a line is too long for the memory
// there is (or no memory is left before the first read has returned, told
// apart too), or when a regular old file moves as the new file is emptied or
// written, which only its own storage would make it do; the caller still
// has to close newFile and check that.
ConvertResult
convertFile(FileHandle oldFile, const FileIdentity &oldId, NewFile &made, bool emptyFirst);
