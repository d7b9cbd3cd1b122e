// The tool's fast path through the conversion: a block of the old file is
// classified 16 or 32 bytes at a time into bit masks, and the lines are
// copied between the line feeds and semicolons those masks locate. Lines
// that may hold the keyword, and lines begun in an earlier block, go to
// convertLine. The output is convertChunk's, byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The new text is bytes[0, used). The bytes behind it are room that the
// scanner stores into ahead of what counts, made once and kept from chunk
// to chunk, so that it is never filled for nothing.
struct ScanOutput {
    std::string bytes;
    std::size_t used = 0;
    std::string scratch; // a keyword line on its way through the rules
};

// Does what convertChunk does, appending to out.
bool scanChunk(std::string_view chunk, std::string &partial, ScanOutput &out);

// The same with convertChunk's own arguments.
bool scanChunk(std::string_view chunk, std::string &partial, std::string &out);

// The path of the scanner this CPU runs: avx2, sse2, neon or scalar.
const char *scannerPathHere();
