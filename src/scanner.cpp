#include "scanner.hpp"

#include "convert.hpp"
#include "host.hpp"
#include "simd.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace
{

constexpr std::size_t none = std::string_view::npos;
constexpr std::size_t wordBits = 64;
// Classified at once, so that the walk over its lines finds them still in
// the first-level cache.
constexpr std::size_t segmentSize = 4096;
constexpr std::size_t segmentWords = segmentSize / wordBits;
// How far the steps read past the bytes they classify.
constexpr std::size_t lookahead = 10;
// A line shorter than a word is stored with two copies of a word each,
// whatever its length: the second starts up to a word past the first.
constexpr std::size_t shortCopy = wordBits;
// How far stores go past the bytes that count: the short lines' copies,
// and the 32-byte steps of the longer ones.
constexpr std::size_t slack = 2 * shortCopy + 2;

// Bit i of word k stands for byte 64 k + i of a segment. The word after the
// last one classified is empty, so that 64 bits from any byte of the
// segment on can be read.
struct Bitmaps {
    std::uint64_t lineFeed[segmentWords + 1];
    std::uint64_t semicolon[segmentWords + 1];
    std::uint64_t keyword[segmentWords + 1];
};

// The line left open at the end of a segment, in positions of the chunk:
// what its bytes so far hold.
struct Line {
    std::size_t start;
    std::size_t semicolon; // the first one, or none
    bool keyword;          // a place where the keyword may start
    bool continued;        // it begins in partial
};

// The last bytes of the chunk are classified from a copy padded with bytes
// that are none of those looked for, so no read leaves the chunk.
WordMasks classifyTail(const unsigned char *p, std::size_t n)
{
    unsigned char padded[wordBits + 16] = {};
    std::memcpy(padded, p, n);
    return classify64(padded);
}

// Fills bits for chunk[base, end). Returns end, or the place of a 0x1A
// before it, which ends the old file.
std::size_t classifySegment(
    std::string_view chunk, std::size_t base, std::size_t end, bool wide, Bitmaps &bits)
{
    // 0x1A is rare: one search of the segment costs less than a mask of
    // its own in every step.
    const void *mark = std::memchr(chunk.data() + base, endOfFile, end - base);
    if (mark != nullptr)
        end = static_cast<std::size_t>(static_cast<const char *>(mark) - chunk.data());
    const auto *p = reinterpret_cast<const unsigned char *>(chunk.data()) + base;
    const std::size_t words = (end - base + wordBits - 1) / wordBits;
    // The words whose lookahead stays in the chunk, in one run of the step.
    const std::size_t room = chunk.size() - base;
    const std::size_t whole = room < lookahead ? 0 : std::min(words, (room - lookahead) / wordBits);
    classifyWords(p, whole, wide, bits.lineFeed, bits.semicolon, bits.keyword);
    for (std::size_t k = whole; k < words; k++) {
        WordMasks word = classifyTail(p + k * wordBits, room - k * wordBits);
        bits.lineFeed[k] = word.lineFeed;
        bits.semicolon[k] = word.semicolon;
        bits.keyword[k] = word.keyword;
    }
    // The bytes behind the end in its last word do not count.
    if (std::size_t tail = (end - base) % wordBits; tail != 0) {
        std::uint64_t before = (std::uint64_t{1} << tail) - 1;
        bits.lineFeed[words - 1] &= before;
        bits.semicolon[words - 1] &= before;
        bits.keyword[words - 1] &= before;
    }
    bits.lineFeed[words] = 0;
    bits.semicolon[words] = 0;
    bits.keyword[words] = 0;
    return end;
}

// The first set bit in [from, to) of a segment's bitmap, or to.
std::size_t firstSet(const std::uint64_t *bitmap, std::size_t from, std::size_t to)
{
    if (from >= to)
        return to;
    std::size_t k = from / wordBits;
    std::uint64_t word = bitmap[k] & (~std::uint64_t{0} << (from % wordBits));
    while (word == 0) {
        k++;
        if (k * wordBits >= to)
            return to;
        word = bitmap[k];
    }
    return std::min(k * wordBits + lowestBit(word), to);
}

// Bits [from, from + 64) of a segment's bitmap, from anywhere in the
// segment.
std::uint64_t bitsFrom(const std::uint64_t *bitmap, std::size_t from)
{
    const std::size_t k = from / wordBits;
    const std::size_t shift = from % wordBits;
    return bitmap[k] >> shift | bitmap[k + 1] << 1 << (wordBits - 1 - shift);
}

// Room for n bytes and the slack behind the text. Growing a string fills
// the new bytes, so it grows a segment's worth at a time, and only when
// the room kept from earlier chunks is not enough.
char *roomFor(ScanOutput &output, std::size_t n)
{
    if (output.bytes.size() - output.used < n + slack)
        output.bytes.resize(output.used + n + slack + segmentSize);
    return output.bytes.data() + output.used;
}

// Copies n bytes in steps of 32 where the chunk has 32 more to read from:
// most spans of a short line take one step, and no test of their length.
char *copySpan(char *to, const char *from, std::size_t n, const char *chunkEnd)
{
    if (static_cast<std::size_t>(chunkEnd - from) < n + 32) {
        std::memcpy(to, from, n);
        return to + n;
    }
    std::size_t i = 0;
    do {
        std::memcpy(to + i, from + i, 16);
        std::memcpy(to + i + 16, from + i + 16, 16);
        i += 32;
    } while (i < n);
    return to + n;
}

// The comment rule on chunk[start, end), a line without the keyword, stored
// at to; returns the end of what it stored.
char *storePlainLine(
    std::string_view chunk, std::size_t start, std::size_t semicolon, std::size_t end, char *to)
{
    const char *chunkEnd = chunk.data() + chunk.size();
    if (semicolon < end) {
        to = copySpan(to, chunk.data() + start, semicolon - start, chunkEnd);
        to[0] = '/';
        to[1] = '/';
        to = copySpan(to + 2, chunk.data() + semicolon + 1, end - semicolon - 1, chunkEnd);
    } else {
        to = copySpan(to, chunk.data() + start, end - start, chunkEnd);
        *to++ = ';';
    }
    std::memcpy(to, hostLineEnd.data(), hostLineEnd.size());
    return to + hostLineEnd.size();
}

// A line goes through the rules, then joins the wide-store buffer.
void appendThroughRules(std::string_view line, ScanOutput &output)
{
    output.scratch.clear();
    convertLine(line, output.scratch);
    char *to = roomFor(output, output.scratch.size());
    output.scratch.copy(to, output.scratch.size());
    output.used += output.scratch.size();
}

// The line begun in earlier blocks goes through the rules. A long one is
// converted straight into the text, with room for all the rest of the chunk
// can give: growing it later would copy the long line again and for a
// moment hold it twice. That gives up the room kept behind the text, which
// a short line, the usual case, keeps.
void appendContinuedLine(std::string_view chunk,
                         std::size_t lineFeed,
                         std::string &partial,
                         ScanOutput &output)
{
    partial.append(chunk.substr(0, lineFeed));
    std::string_view line = withoutCarriageReturn(partial);
    if (line.size() <= segmentSize) {
        appendThroughRules(line, output);
        partial.clear();
        return;
    }
    const std::size_t rest = (chunk.size() - lineFeed) * (1 + hostLineEnd.size());
    output.bytes.resize(output.used);
    output.bytes.reserve(output.used + line.size() + 2 + hostLineEnd.size() + rest + slack +
                         segmentSize);
    convertLine(line, output.bytes);
    output.used = output.bytes.size();
    partial.clear();
}

// Converts the line that ends with the line feed at lineFeed.
void appendLine(std::string_view chunk,
                const Line &line,
                std::size_t lineFeed,
                std::string &partial,
                ScanOutput &output)
{
    if (line.continued) {
        appendContinuedLine(chunk, lineFeed, partial, output);
        return;
    }
    // Only a CR directly before the line feed belongs to the line end.
    std::size_t end = lineFeed;
    if (end > line.start && chunk[end - 1] == '\r')
        end--;
    if (line.keyword) {
        appendThroughRules(chunk.substr(line.start, end - line.start), output);
        return;
    }
    // A plain line of n bytes with its line feed gives at most n bytes and
    // the host's line end, within the room the segment made.
    char *to = output.bytes.data() + output.used;
    to = storePlainLine(chunk, line.start, line.semicolon, end, to);
    output.used = static_cast<std::size_t>(to - output.bytes.data());
}

// Stores the lines from at on as long as each is shorter than a word, holds
// no place where the keyword may start, ends in the segment and lies far
// enough inside the chunk to be read a word past its first semicolon. Two
// copies of a word, one before and one after the comment marker, store any
// such line, so what it holds chooses values, not branches. Returns the
// start of the first line it leaves to the general walk.
std::size_t storeShortLines(std::string_view chunk,
                            std::size_t at,
                            std::size_t base,
                            std::size_t end,
                            std::size_t keyword,
                            const Bitmaps &bits,
                            ScanOutput &output)
{
    const char *p = chunk.data();
    const std::size_t last = std::min(end, chunk.size() - std::min(chunk.size(), 2 * shortCopy));
    char *to = output.bytes.data() + output.used;
    while (at < last) {
        const std::uint64_t lineFeeds = bitsFrom(bits.lineFeed, at - base);
        const std::size_t length = lowestBit(lineFeeds | std::uint64_t{1} << (wordBits - 1));
        const std::size_t lineFeed = at + length;
        if (lineFeeds == 0 || keyword < lineFeed)
            break;
        // Only a CR directly before the line feed belongs to the line end;
        // an empty line looks at its own line feed.
        const std::size_t n = length - (p[lineFeed - (length != 0)] == '\r');
        const std::size_t semicolon =
            lowestBit(bitsFrom(bits.semicolon, at - base) | std::uint64_t{1} << (wordBits - 1));
        const bool comment = semicolon < n;
        const std::size_t marker = comment ? semicolon : n;
        std::memcpy(to, p + at, shortCopy);
        std::memcpy(to + marker + 2, p + at + marker + 1, shortCopy);
        // "//", or the ';' that a line without a comment gets and a byte the
        // line end overwrites. Arithmetic, since compilers make a branch of
        // a choice between two stores, and comments come at random.
        to[marker] = static_cast<char>(';' - (';' - '/') * comment);
        to[marker + 1] = '/';
        std::memcpy(to + n + 1, hostLineEnd.data(), hostLineEnd.size());
        to += n + 1 + hostLineEnd.size();
        at = lineFeed + 1;
    }
    output.used = static_cast<std::size_t>(to - output.bytes.data());
    return at;
}

// Converts the lines that end in chunk[base, end) and carries the one left
// open to the next segment. Places where the keyword may start are looked
// up again only once the walk has passed the last one found.
void walkSegment(std::string_view chunk,
                 std::size_t base,
                 std::size_t end,
                 const Bitmaps &bits,
                 Line &open,
                 std::string &partial,
                 ScanOutput &output)
{
    const std::size_t size = end - base;
    // Every byte from the open line's start may come out with the host's
    // line end behind it.
    roomFor(output, (end - std::min(open.start, base)) * (1 + hostLineEnd.size()));
    std::size_t at = open.start;
    if (open.continued || open.start < base) {
        const std::size_t lineFeed = base + firstSet(bits.lineFeed, 0, size);
        const std::size_t semicolon = base + firstSet(bits.semicolon, 0, lineFeed - base);
        if (semicolon < lineFeed && open.semicolon == none)
            open.semicolon = semicolon;
        open.keyword = open.keyword || firstSet(bits.keyword, 0, lineFeed - base) < lineFeed - base;
        if (lineFeed == end)
            return;
        appendLine(chunk, open, lineFeed, partial, output);
        // The line begun in earlier blocks brought bytes the room was not
        // made for, or gave the room up.
        if (open.continued)
            roomFor(output, (end - lineFeed) * (1 + hostLineEnd.size()));
        at = lineFeed + 1;
    }
    std::size_t keyword = base + firstSet(bits.keyword, at - base, size);
    for (;;) {
        at = storeShortLines(chunk, at, base, end, keyword, bits, output);
        const std::size_t lineFeed = base + firstSet(bits.lineFeed, at - base, size);
        const std::size_t semicolon = base + firstSet(bits.semicolon, at - base, lineFeed - base);
        const Line line{at, semicolon < lineFeed ? semicolon : none, keyword < lineFeed, false};
        if (lineFeed == end) {
            open = line;
            return;
        }
        appendLine(chunk, line, lineFeed, partial, output);
        at = lineFeed + 1;
        if (keyword < lineFeed)
            keyword = base + firstSet(bits.keyword, at - base, size);
    }
}

} // namespace

bool scanChunk(std::string_view chunk, std::string &partial, ScanOutput &output)
{
    const bool wide = cpuHasAvx2();
    Line line{0, none, false, !partial.empty()};
    Bitmaps bits{};
    std::size_t end = chunk.size();
    for (std::size_t base = 0; base < end; base += segmentSize) {
        std::size_t segmentEnd = std::min(base + segmentSize, end);
        std::size_t stop = classifySegment(chunk, base, segmentEnd, wide, bits);
        walkSegment(chunk, base, stop, bits, line, partial, output);
        if (stop < segmentEnd)
            end = stop;
    }
    if (line.continued)
        partial.append(chunk.substr(0, end));
    else
        partial.append(chunk.substr(line.start, end - line.start));
    return end == chunk.size();
}

bool scanChunk(std::string_view chunk, std::string &partial, std::string &out)
{
    ScanOutput output;
    output.used = out.size();
    output.bytes = std::move(out);
    bool more = scanChunk(chunk, partial, output);
    out = std::move(output.bytes);
    out.resize(output.used);
    return more;
}

const char *scannerPathHere()
{
    return cpuHasAvx2() ? "avx2" : scannerPath;
}
