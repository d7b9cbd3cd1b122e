#include "scanner.hpp"

#include "convert.hpp"
#include "host.hpp"
#include "simd_words.hpp"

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
// A line whose line feed is at most 118 bytes on is stored with two copies
// of this many bytes, whatever it holds: one from its start, one from just
// after its comment marker.
constexpr std::size_t shortCopy = 128;
// How far stores go past the bytes that count: a short line's copies, or
// the 32-byte steps of a longer one.
constexpr std::size_t slack = 2 * shortCopy;
// Bitmaps are read 57 bits or more at a time from any byte (bitsFrom);
// windows this far apart leave no bit out.
constexpr std::size_t windowBits = 56;
// What distanceToSet gives when neither of its two windows holds a bit.
constexpr std::size_t beyondReach = windowBits + 63;
// Two empty words follow the last one classified, where the windows of a
// segment's last bytes read.
constexpr std::size_t bitmapBytes = (segmentWords + 2) * 8;

// Bit i of byte b stands for byte 8 b + i of a segment.
struct Bitmaps {
    unsigned char lineFeed[bitmapBytes];
    unsigned char semicolon[bitmapBytes];
    unsigned char keyword[bitmapBytes];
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
UPLIFT_INLINE std::size_t
classifySegment(std::string_view chunk, std::size_t base, std::size_t end, bool wide, Bitmaps &bits)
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
        storeWord(bits.lineFeed + 8 * k, word.lineFeed);
        storeWord(bits.semicolon + 8 * k, word.semicolon);
        storeWord(bits.keyword + 8 * k, word.keyword);
    }
    // The bytes behind the end in its last word do not count.
    if (std::size_t tail = (end - base) % wordBits; tail != 0) {
        std::uint64_t before = (std::uint64_t{1} << tail) - 1;
        unsigned char *last = bits.lineFeed + 8 * (words - 1);
        storeWord(last, loadWord(last) & before);
        last = bits.semicolon + 8 * (words - 1);
        storeWord(last, loadWord(last) & before);
        last = bits.keyword + 8 * (words - 1);
        storeWord(last, loadWord(last) & before);
    }
    std::memset(bits.lineFeed + 8 * words, 0, 16);
    std::memset(bits.semicolon + 8 * words, 0, 16);
    std::memset(bits.keyword + 8 * words, 0, 16);
    return end;
}

// The first set bit in [from, to) of a segment's bitmap, or to.
UPLIFT_INLINE std::size_t firstSet(const unsigned char *bitmap, std::size_t from, std::size_t to)
{
    if (from >= to)
        return to;
    std::size_t k = from / wordBits;
    std::uint64_t word = loadWord(bitmap + 8 * k) & (~std::uint64_t{0} << (from % wordBits));
    while (word == 0) {
        k++;
        if (k * wordBits >= to)
            return to;
        word = loadWord(bitmap + 8 * k);
    }
    return std::min(k * wordBits + lowestBit(word), to);
}

// Bits from on of a segment's bitmap: 57 at least, from anywhere in the
// segment, and zeros above them.
UPLIFT_INLINE std::uint64_t bitsFrom(const unsigned char *bitmap, std::size_t from)
{
    return loadWord(bitmap + from / 8) >> (from % 8);
}

// How far the first set bit of a segment's bitmap is from from, when one of
// the two windows from there holds it (any up to 112 bits on does), or
// beyondReach.
UPLIFT_INLINE std::size_t distanceToSet(const unsigned char *bitmap, std::size_t from)
{
    const std::uint64_t top = std::uint64_t{1} << 63;
    const std::uint64_t near = bitsFrom(bitmap, from);
    const std::size_t inNear = lowestBit(near | top);
    const std::size_t inFar = windowBits + lowestBit(bitsFrom(bitmap, from + windowBits) | top);
    // Chosen by a mask: compilers make a branch of a choice, and which
    // window holds the bit goes at random.
    const std::size_t useFar = std::size_t{0} - (near == 0);
    return inNear ^ ((inNear ^ inFar) & useFar);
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

// Copies n bytes in steps of 32 where the chunk has 32 more to read from.
UPLIFT_INLINE char *
copySpan(char *to, const char *from, std::size_t n, const char *chunkEnd, bool wide)
{
    if (static_cast<std::size_t>(chunkEnd - from) < n + 32) {
        std::memcpy(to, from, n);
        return to + n;
    }
    std::size_t i = 0;
    do {
        copy32(to + i, from + i, wide);
        i += 32;
    } while (i < n);
    return to + n;
}

// The comment rule on chunk[start, end), a line without the keyword, stored
// at to; returns the end of what it stored.
UPLIFT_INLINE char *storePlainLine(std::string_view chunk,
                                   std::size_t start,
                                   std::size_t semicolon,
                                   std::size_t end,
                                   char *to,
                                   bool wide)
{
    const char *chunkEnd = chunk.data() + chunk.size();
    if (semicolon < end) {
        to = copySpan(to, chunk.data() + start, semicolon - start, chunkEnd, wide);
        to[0] = '/';
        to[1] = '/';
        to = copySpan(to + 2, chunk.data() + semicolon + 1, end - semicolon - 1, chunkEnd, wide);
    } else {
        to = copySpan(to, chunk.data() + start, end - start, chunkEnd, wide);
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
UPLIFT_INLINE void appendLine(std::string_view chunk,
                              const Line &line,
                              std::size_t lineFeed,
                              std::string &partial,
                              ScanOutput &output,
                              bool wide)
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
    to = storePlainLine(chunk, line.start, line.semicolon, end, to, wide);
    output.used = static_cast<std::size_t>(to - output.bytes.data());
}

// A plain line whose line feed is length bytes on, the first semicolon
// semicolon bytes on (if before its end), stored at to with two copies of
// shortCopy bytes, one from its start and one from just after its comment
// marker: what it holds chooses values, not branches. Returns the end of
// what it stored.
UPLIFT_INLINE char *
storeShortLine(const char *line, std::size_t length, std::size_t semicolon, char *to, bool wide)
{
    // Only a CR directly before the line feed belongs to the line end; an
    // empty line looks at its own line feed.
    const std::size_t n = length - (line[length - (length != 0)] == '\r');
    const bool comment = semicolon < n;
    const std::size_t marker = comment ? semicolon : n;
    for (std::size_t i = 0; i < shortCopy; i += 32)
        copy32(to + i, line + i, wide);
    for (std::size_t i = 0; i < shortCopy; i += 32)
        copy32(to + marker + 2 + i, line + marker + 1 + i, wide);
    // "//", or the ';' that a line without a comment gets and a byte the
    // line end overwrites. Arithmetic, since compilers make a branch of a
    // choice between two stores, and comments come at random.
    to[marker] = static_cast<char>(';' - (';' - '/') * comment);
    to[marker + 1] = '/';
    std::memcpy(to + n + 1, hostLineEnd.data(), hostLineEnd.size());
    return to + n + 1 + hostLineEnd.size();
}

UPLIFT_INLINE void copy64(char *to, const char *from, bool wide)
{
    copy32(to, from, wide);
    copy32(to + 32, from + 32, wide);
}

// A plain line from at whose line feed lies beyond the two windows, stored
// in one pass of steps of a window each, that copy the window and look in
// it for the line feed and, until one is found, the first semicolon.
// After that one, the copies go one byte further on. Returns the place
// after the line feed, or at when the line reaches limit or holds a place
// where the keyword may start: then nothing counts of what it stored.
UPLIFT_INLINE std::size_t storeLongLine(const char *p,
                                        std::size_t at,
                                        std::size_t base,
                                        std::size_t limit,
                                        std::size_t keyword,
                                        const Bitmaps &bits,
                                        char *&to,
                                        bool wide)
{
    constexpr std::uint64_t window = (std::uint64_t{1} << windowBits) - 1;
    // 1 once the first semicolon has become "//".
    std::size_t shift = 0;
    for (std::size_t x = at; x < limit; x += windowBits) {
        const std::uint64_t lineFeeds = bitsFrom(bits.lineFeed, x - base) & window;
        const std::uint64_t beforeLineFeed = (lineFeeds & (0 - lineFeeds)) - 1;
        const std::uint64_t semicolons =
            bitsFrom(bits.semicolon, x - base) & window & beforeLineFeed & (shift - 1);
        copy64(to + (x - at + shift), p + x, wide);
        if (semicolons != 0) {
            const std::size_t marker = x - at + lowestBit(semicolons);
            to[marker] = '/';
            to[marker + 1] = '/';
            copy64(to + marker + 2, p + at + marker + 1, wide);
            shift = 1;
        }
        if (lineFeeds != 0) {
            const std::size_t lineFeed = x + lowestBit(lineFeeds);
            if (keyword < lineFeed)
                return at;
            // Only a CR directly before the line feed belongs to the line end.
            const std::size_t n = lineFeed - at - (p[lineFeed - 1] == '\r');
            // The ';' of a line without a comment, or a byte the line end
            // overwrites.
            to[n + shift] = ';';
            std::memcpy(to + n + 1, hostLineEnd.data(), hostLineEnd.size());
            to += n + 1 + hostLineEnd.size();
            return lineFeed + 1;
        }
    }
    return at;
}

// Stores the plain lines from at on as long as each ends in the segment,
// holds no place where the keyword may start and lies far enough inside
// the chunk for the copies that read past it. Returns the start of the
// first line it leaves to the general walk.
UPLIFT_INLINE std::size_t storePlainLines(std::string_view chunk,
                                          std::size_t at,
                                          std::size_t base,
                                          std::size_t end,
                                          std::size_t keyword,
                                          const Bitmaps &bits,
                                          ScanOutput &output,
                                          bool wide)
{
    const char *p = chunk.data();
    // The copies read up to 2 shortCopy bytes from a line's start, or from
    // a long line's last window.
    const std::size_t last = std::min(end, chunk.size() - std::min(chunk.size(), 2 * shortCopy));
    const std::size_t longLimit = std::min(last, keyword);
    char *to = output.bytes.data() + output.used;
    while (at < last) {
        const std::size_t length = distanceToSet(bits.lineFeed, at - base);
        if (length < beyondReach) {
            if (keyword < at + length)
                break;
            to = storeShortLine(p + at, length, distanceToSet(bits.semicolon, at - base), to, wide);
            at += length + 1;
            continue;
        }
        const std::size_t next = storeLongLine(p, at, base, longLimit, keyword, bits, to, wide);
        if (next == at)
            break;
        at = next;
    }
    output.used = static_cast<std::size_t>(to - output.bytes.data());
    return at;
}

// Converts the lines that end in chunk[base, end) and carries the one left
// open to the next segment. Places where the keyword may start are looked
// up again only once the walk has passed the last one found.
UPLIFT_INLINE void walkSegment(std::string_view chunk,
                               std::size_t base,
                               std::size_t end,
                               const Bitmaps &bits,
                               Line &open,
                               std::string &partial,
                               ScanOutput &output,
                               bool wide)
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
        appendLine(chunk, open, lineFeed, partial, output, wide);
        // The line begun in earlier blocks brought bytes the room was not
        // made for, or gave the room up.
        if (open.continued)
            roomFor(output, (end - lineFeed) * (1 + hostLineEnd.size()));
        at = lineFeed + 1;
    }
    std::size_t keyword = base + firstSet(bits.keyword, at - base, size);
    for (;;) {
        at = storePlainLines(chunk, at, base, end, keyword, bits, output, wide);
        const std::size_t lineFeed = base + firstSet(bits.lineFeed, at - base, size);
        const std::size_t semicolon = base + firstSet(bits.semicolon, at - base, lineFeed - base);
        const Line line{at, semicolon < lineFeed ? semicolon : none, keyword < lineFeed, false};
        if (lineFeed == end) {
            open = line;
            return;
        }
        appendLine(chunk, line, lineFeed, partial, output, wide);
        at = lineFeed + 1;
        if (keyword < lineFeed)
            keyword = base + firstSet(bits.keyword, at - base, size);
    }
}

// Does what scanChunk does, with the 32-byte step when wide.
UPLIFT_INLINE bool
scanWith(bool wide, std::string_view chunk, std::string &partial, ScanOutput &output)
{
    Line line{0, none, false, !partial.empty()};
    Bitmaps bits{};
    std::size_t end = chunk.size();
    for (std::size_t base = 0; base < end; base += segmentSize) {
        std::size_t segmentEnd = std::min(base + segmentSize, end);
        std::size_t stop = classifySegment(chunk, base, segmentEnd, wide, bits);
        walkSegment(chunk, base, stop, bits, line, partial, output, wide);
        if (stop < segmentEnd)
            end = stop;
    }
    if (line.continued)
        partial.append(chunk.substr(0, end));
    else
        partial.append(chunk.substr(line.start, end - line.start));
    return end == chunk.size();
}

bool scanPlain(std::string_view chunk, std::string &partial, ScanOutput &output)
{
    return scanWith(false, chunk, partial, output);
}

// The whole scanner built for AVX2, its copies too.
UPLIFT_AVX2 bool scanWide(std::string_view chunk, std::string &partial, ScanOutput &output)
{
    return scanWith(true, chunk, partial, output);
}

} // namespace

bool scanChunk(std::string_view chunk, std::string &partial, ScanOutput &output)
{
    return cpuHasAvx2() ? scanWide(chunk, partial, output) : scanPlain(chunk, partial, output);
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
