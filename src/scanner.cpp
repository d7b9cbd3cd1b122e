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
// How far classify16 reads past the 16 bytes it classifies.
constexpr std::size_t lookahead = 10;
// Copies store 32 bytes at a time, up to this far past the bytes that count.
constexpr std::size_t slack = 64;

// Bit i of word k stands for byte 64 k + i of a segment.
struct Bitmaps {
    std::uint64_t lineFeed[segmentWords];
    std::uint64_t semicolon[segmentWords];
    std::uint64_t keyword[segmentWords];
};

struct WordMasks {
    std::uint64_t lineFeed;
    std::uint64_t semicolon;
    std::uint64_t keyword;
};

// The line being walked, in positions of the chunk: what its bytes so far
// hold.
struct Line {
    std::size_t start;
    std::size_t semicolon; // the first one, or none
    bool keyword;          // a place where the keyword may start
    bool continued;        // it begins in partial
};

// Reads p[0] to p[64 + lookahead - 1].
WordMasks classify64(const unsigned char *p)
{
    WordMasks word{0, 0, 0};
    for (std::size_t i = 0; i < 4; i++) {
        ByteMasks masks = classify16(p + 16 * i);
        word.lineFeed |= std::uint64_t{masks.lineFeed} << (16 * i);
        word.semicolon |= std::uint64_t{masks.semicolon} << (16 * i);
        word.keyword |= std::uint64_t{masks.keyword} << (16 * i);
    }
    return word;
}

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
std::size_t
classifySegment(std::string_view chunk, std::size_t base, std::size_t end, Bitmaps &bits)
{
    // 0x1A is rare: one search of the segment costs less than a mask of
    // its own in every step.
    const void *mark = std::memchr(chunk.data() + base, endOfFile, end - base);
    if (mark != nullptr)
        end = static_cast<std::size_t>(static_cast<const char *>(mark) - chunk.data());
    const auto *p = reinterpret_cast<const unsigned char *>(chunk.data());
    for (std::size_t k = 0, at = base; at < end; k++, at += wordBits) {
        WordMasks word = at + wordBits + lookahead <= chunk.size()
                             ? classify64(p + at)
                             : classifyTail(p + at, chunk.size() - at);
        bits.lineFeed[k] = word.lineFeed;
        bits.semicolon[k] = word.semicolon;
        bits.keyword[k] = word.keyword;
    }
    // The bytes behind the end in its last word do not count.
    if (std::size_t tail = (end - base) % wordBits; tail != 0) {
        std::size_t k = (end - base) / wordBits;
        std::uint64_t before = (std::uint64_t{1} << tail) - 1;
        bits.lineFeed[k] &= before;
        bits.semicolon[k] &= before;
        bits.keyword[k] &= before;
    }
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

// Converts the lines that end in chunk[base, end) and carries the one left
// open to the next segment. Semicolons and keyword places are looked up
// only once the walk has passed the last one found, so a line costs its line
// feed and its own semicolon.
void walkSegment(std::string_view chunk,
                 std::size_t base,
                 std::size_t end,
                 const Bitmaps &bits,
                 Line &open,
                 std::string &partial,
                 ScanOutput &output)
{
    Line line = open;
    const std::size_t size = end - base;
    const std::size_t from = std::max(line.start, base) - base;
    // Every byte from the open line's start may come out with the host's
    // line end behind it.
    roomFor(output, (end - std::min(line.start, base)) * (1 + hostLineEnd.size()));
    std::size_t semicolon = base + firstSet(bits.semicolon, from, size);
    std::size_t keyword = base + firstSet(bits.keyword, from, size);
    const std::size_t words = (size + wordBits - 1) / wordBits;
    for (std::size_t k = 0; k < words; k++) {
        for (std::uint64_t lineFeeds = bits.lineFeed[k]; lineFeeds != 0;
             lineFeeds &= lineFeeds - 1) {
            std::size_t lineFeed = base + k * wordBits + lowestBit(lineFeeds);
            if (semicolon < lineFeed && line.semicolon == none)
                line.semicolon = semicolon;
            line.keyword = line.keyword || keyword < lineFeed;
            appendLine(chunk, line, lineFeed, partial, output);
            // The line begun in earlier blocks brought bytes the room was
            // not made for, or gave the room up.
            if (line.continued)
                roomFor(output, (end - lineFeed) * (1 + hostLineEnd.size()));
            line = Line{lineFeed + 1, none, false, false};
            if (semicolon < lineFeed)
                semicolon = base + firstSet(bits.semicolon, lineFeed + 1 - base, size);
            if (keyword < lineFeed)
                keyword = base + firstSet(bits.keyword, lineFeed + 1 - base, size);
        }
    }
    if (semicolon < end && line.semicolon == none)
        line.semicolon = semicolon;
    line.keyword = line.keyword || keyword < end;
    open = line;
}

} // namespace

bool scanChunk(std::string_view chunk, std::string &partial, ScanOutput &output)
{
    Line line{0, none, false, !partial.empty()};
    Bitmaps bits{};
    std::size_t end = chunk.size();
    for (std::size_t base = 0; base < end; base += segmentSize) {
        std::size_t segmentEnd = std::min(base + segmentSize, end);
        std::size_t stop = classifySegment(chunk, base, segmentEnd, bits);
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
