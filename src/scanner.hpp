// The tool's fast path through the conversion: a block of the old file is
// classified 16 bytes at a time into bit masks, and the lines are copied
// between the line feeds and semicolons those masks locate. Lines that may
// hold the keyword, and lines begun in an earlier block, go to convertLine.
// The output is convertChunk's, byte for byte.
#pragma once

#include <string>
#include <string_view>

// Does what convertChunk does, with the same arguments and result.
bool scanChunk(std::string_view chunk, std::string &partial, std::string &out);
