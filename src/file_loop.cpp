// The file loop: the old file read in blocks, converted, and written to
// the new file, which is claimed once the first read has returned.
#include "file_loop.hpp"

#include "convert.hpp"
#include "scanner.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace
{

constexpr std::size_t blockSize = std::size_t{256} * 1024;
// The first read asks for this much, and each next one for twice as much,
// up to a whole block. A page of memory touched for the first time costs
// more than a read (about 3 us against 1 to 2 on the virtual machine this
// was measured on), and a small file, the usual one, read whole would touch
// a page of the block and one of the output for every 4 KiB of it; read so,
// it reuses a few. A big file soon goes in whole blocks.
constexpr std::size_t firstRead = std::size_t{16} * 1024;

// As convertFile, with first left true until the first read has returned.
ConvertResult convertBlocks(
    FileHandle oldFile, const FileIdentity &oldId, NewFile &made, bool emptyFirst, bool &first)
{
    FileHandle newFile = made.file;
    // Not a vector: filling the block with zeros first costs a small file
    // more than converting it.
    std::unique_ptr<char[]> block(new char[blockSize]);
    std::string partial;
    ScanOutput out;
    // A block of empty lines comes out twice as long.
    out.bytes.reserve(2 * blockSize);
    // Nothing after a 0x1A belongs to the old file, so the loop does not
    // wait for more of it.
    bool more = true;
    std::size_t ask = firstRead;
    while (more) {
        std::ptrdiff_t n = readSome(oldFile, block.get(), ask);
        ask = std::min(2 * ask, blockSize);
        if (n < 0)
            return first ? ConvertResult::firstReadFailed : ConvertResult::readFailed;
        if (first && !claimNewFile(made, emptyFirst))
            return ConvertResult::claimFailed;
        first = false;
        // Whatever the checks before missed, the tool never feeds on its own
        // output.
        if (emptyFirst && !holdsStill(oldFile, oldId))
            return ConvertResult::oldFileMoved;
        emptyFirst = false;
        if (n == 0)
            break;
        auto got = static_cast<std::size_t>(n);
        more = scanChunk(std::string_view(block.get(), got), partial, out);
        // What arrived goes on at once, whether the next read comes soon, as
        // from a file, or only when a pipe or a terminal has more.
        if (!writeAll(newFile, std::string_view(out.bytes.data(), out.used)))
            return ConvertResult::writeFailed;
        if (out.used != 0 && !holdsStill(oldFile, oldId))
            return ConvertResult::oldFileMoved;
        out.used = 0;
    }
    // Every block's lines are written; only a last line without a line feed
    // is left.
    out.bytes.clear();
    finishConversion(partial, out.bytes);
    if (!writeAll(newFile, out.bytes))
        return ConvertResult::writeFailed;
    if (!out.bytes.empty() && !holdsStill(oldFile, oldId))
        return ConvertResult::oldFileMoved;
    return ConvertResult::ok;
}

} // namespace

ConvertResult
convertFile(FileHandle oldFile, const FileIdentity &oldId, NewFile &made, bool emptyFirst)
{
    // Memory grows with the longest line, and running out of it is the one
    // failure that arrives as an exception.
    bool first = true;
    try {
        return convertBlocks(oldFile, oldId, made, emptyFirst, first);
    } catch (const std::bad_alloc &) {
        return first ? ConvertResult::outOfMemoryFirst : ConvertResult::outOfMemory;
    }
}
