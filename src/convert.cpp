#include "convert.hpp"

#include "host.hpp"

namespace
{

constexpr std::size_t keywordSize = 11;
constexpr std::size_t windowGroup = 16;

// Whether the window of keywordSize bytes at p has a c, an r and an s where
// the keyword has them, in either case.
unsigned char looksLikeKeyword(const unsigned char *p)
{
    return static_cast<unsigned char>(((p[0] | 0x20) == 'c') & ((p[5] | 0x20) == 'r') &
                                      ((p[10] | 0x20) == 's'));
}

// Whether any of the n windows from p on looks like the keyword. Without an
// early exit compilers turn the loop into vector code; its scalar tail is
// left for counts that are not a multiple of the vector width.
bool anyLooksLikeKeyword(const unsigned char *p, std::size_t n)
{
    unsigned char hits = 0;
    for (std::size_t i = 0; i < n; i++)
        hits |= looksLikeKeyword(p + i);
    return hits != 0;
}

// False only when line holds neither "constraints" nor "CONSTRAINTS"; the
// exact search then runs only on the rare lines that pass.
bool mayHoldKeyword(std::string_view line)
{
    if (line.size() < keywordSize)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(line.data());
    std::size_t windows = line.size() - keywordSize + 1;
    if (windows <= windowGroup)
        return anyLooksLikeKeyword(p, windows);
    // Whole groups, then one last group that overlaps them rather than a
    // scalar tail.
    std::size_t whole = windows - windows % windowGroup;
    return anyLooksLikeKeyword(p, whole) ||
           anyLooksLikeKeyword(p + windows - windowGroup, windowGroup);
}

bool hasKeyword(std::string_view line)
{
    return mayHoldKeyword(line) && findEither(line, "constraints", "CONSTRAINTS");
}

// Appends line with its first ';' turned into "//", or with a ';' in place of
// its line end when it has none. Returns where the "//" starts in the new
// line: the same place as the ';' in the old one.
std::optional<std::size_t> appendCommentRule(std::string_view line, std::string &out)
{
    std::size_t semicolon = line.find(';');
    if (semicolon == std::string_view::npos) {
        out.append(line);
        out.push_back(';');
        return std::nullopt;
    }
    out.append(line.substr(0, semicolon));
    // push_back is inlined where append is a call; a line's few marker
    // bytes are worth it.
    out.push_back('/');
    out.push_back('/');
    out.append(line.substr(semicolon + 1));
    return semicolon;
}

std::size_t identLength(std::string_view text)
{
    std::size_t n = 0;
    while (n < text.size() && (isIdentChar(static_cast<unsigned char>(text[n])) || text[n] == '_'))
        n++;
    return n;
}

// Where the name and the comment of a shared-constraint declaration lie in
// the converted line: places, since the line may move before they are read.
struct Declaration {
    std::size_t name;
    std::size_t nameSize;
    std::size_t tail; // the comment runs to the line's end; none starts there
};

std::optional<Declaration> findDeclaration(std::string_view line,
                                           std::optional<std::size_t> comment)
{
    std::optional<std::size_t> keyword = findEither(line, "constraints", "CONSTRAINTS");
    if (!keyword || isInComment(line, *keyword))
        return std::nullopt;
    // The assignment counts only after the keyword, and "commented" is judged
    // from the keyword on.
    std::string_view rest = line.substr(*keyword);
    std::optional<std::size_t> assign = findEither(rest, "shared=", "SHARED=");
    if (!assign || isInComment(rest, *assign))
        return std::nullopt;
    std::size_t name = *keyword + *assign + 7;
    return Declaration{name, identLength(line.substr(name)), comment.value_or(line.size())};
}

// Replaces the converted keyword line at out[start..] by its declaration;
// false when the rules leave the line out. The declaration is built behind
// the line from the line's own bytes, then moved down.
bool rewriteKeywordLine(std::string &out, std::size_t start, std::optional<std::size_t> comment)
{
    std::size_t built = out.size();
    std::optional<Declaration> decl =
        findDeclaration(std::string_view(out.data() + start, built - start), comment);
    if (!decl)
        return false;
    std::size_t tailSize = built - start - decl->tail;
    out.reserve(built + 8 + decl->nameSize + tailSize + hostLineEnd.size());
    out.append("shared ");
    out.append(out, start + decl->name, decl->nameSize);
    out.push_back(';');
    out.append(out, start + decl->tail, tailSize);
    out.erase(start, built - start);
    return true;
}

} // namespace

std::optional<std::size_t>
findEither(std::string_view text, std::string_view lower, std::string_view upper)
{
    std::size_t pos = text.find(lower);
    if (pos == std::string_view::npos)
        pos = text.find(upper);
    if (pos == std::string_view::npos)
        return std::nullopt;
    return pos;
}

bool isInComment(std::string_view text, std::size_t pos)
{
    std::size_t slash = text.find('/');
    return slash != std::string_view::npos && slash < pos && slash + 1 < text.size() &&
           text[slash + 1] == '/';
}

bool isIdentChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view withoutCarriageReturn(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

void convertLine(std::string_view line, std::string &out)
{
    std::size_t start = out.size();
    // One allocation at most: growing in steps would copy a long line again
    // and hold both copies at once.
    out.reserve(start + line.size() + 2 + hostLineEnd.size());
    std::optional<std::size_t> comment = appendCommentRule(line, out);
    // The comment rule neither makes nor breaks a keyword, so most lines
    // skip the rewriting after one search of the old line.
    if (hasKeyword(line) && !rewriteKeywordLine(out, start, comment)) {
        out.resize(start);
        return;
    }
    for (char c : hostLineEnd)
        out.push_back(c);
}

bool convertChunk(std::string_view chunk, std::string &partial, std::string &out)
{
    std::size_t end = chunk.find(endOfFile);
    chunk = chunk.substr(0, end);
    for (;;) {
        std::size_t lineFeed = chunk.find('\n');
        if (lineFeed == std::string_view::npos)
            break;
        std::string_view line = chunk.substr(0, lineFeed);
        chunk.remove_prefix(lineFeed + 1);
        if (!partial.empty()) {
            partial.append(line);
            line = partial;
        }
        convertLine(withoutCarriageReturn(line), out);
        partial.clear();
    }
    partial.append(chunk);
    return end == std::string_view::npos;
}

void finishConversion(std::string &partial, std::string &out)
{
    if (!partial.empty())
        convertLine(partial, out);
    partial.clear();
}

std::string convertText(std::string_view old)
{
    std::string partial;
    std::string out;
    convertChunk(old, partial, out);
    finishConversion(partial, out);
    return out;
}
