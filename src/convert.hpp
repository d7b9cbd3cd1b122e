// Conversion of configuration text from the old format to the new one.
//
// The rules, line at a time, on bytes in memory: the readable reference of
// the conversion, which the scanner follows byte for byte and hands the lines
// it does not copy itself. Nothing here reads or writes a file, prints or
// exits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Position of the first lower-case form in text; only when it does not occur
// at all, the position of the first upper-case form.
std::optional<std::size_t>
findEither(std::string_view text, std::string_view lower, std::string_view upper);

// True when the first '/' of text starts a "//" and lies before pos.
bool isInComment(std::string_view text, std::size_t pos);

// ASCII letters and digits only, whatever the locale.
bool isIdentChar(unsigned char c);

// The byte that ends an old file: nothing from there on belongs to it.
inline constexpr char endOfFile = '\x1a';

// A line that ended with a line feed, without the CR of a CR LF before it:
// only a CR directly before the line feed belongs to the line end.
std::string_view withoutCarriageReturn(std::string_view line);

// Converts one old line, given without its line end, and appends the new line
// with the host's line end to out. A shared-constraint line that the rules
// reject appends nothing.
void convertLine(std::string_view line, std::string &out);

// Converts the lines of chunk, one block of the old file, appending them to
// out. A line that runs past the end of chunk is kept in partial until a
// later call completes it. Returns false when chunk holds the 0x1A byte that
// ends the old file: nothing from there on belongs to it.
bool convertChunk(std::string_view chunk, std::string &partial, std::string &out);

// Converts what is left in partial, the last line of an old file that does
// not end with a line feed.
void finishConversion(std::string &partial, std::string &out);

// The whole conversion of an old file held in memory.
std::string convertText(std::string_view old);
