/*
 * Checks the conversion from the old text format to the new one at rising scale: the search
 * helpers, single lines, then whole texts cut into blocks. Case rows pair old bytes with the exact
 * new bytes, and the parameterized tests run them through both the convert functions and the
 * scanner, so the two must agree. When text is fed in blocks, the caller owns partial, which
 * carries an unfinished line between calls, and out, which grows. Feeding stops once a call
 * returns false, and finishConversion then writes the line still held in partial.
 */
#include "convert.hpp"
#include "scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

using namespace std::string_literals;

namespace
{

// Index 0 is a valid match, so a failed search needs a value of its own; an empty optional equals
// no number.
constexpr std::optional<std::size_t> none = std::nullopt;

// Prints a case so that a failing row names itself.
struct Case {
    std::string old;
    std::string expected;
    friend std::ostream &operator<<(std::ostream &os, const Case &c)
    {
        // PrintToString quotes the text and escapes unprintable bytes, so a NUL, CR or 0x1A in a
        // row stays visible in the test's output.
        return os << testing::PrintToString(c.old) << " -> " << testing::PrintToString(c.expected);
    }
};

// The underscore is refused here, yet the rows below keep GROUP_1 whole, so code that reads a name
// has to accept it separately.
TEST(IsIdentChar, LettersAndDigitsOnly)
{
    for (char c : std::string("azAZ09gM5"))
        EXPECT_TRUE(isIdentChar(static_cast<unsigned char>(c))) << c;
    // The neighbours of each range, the underscore, and bytes above ASCII.
    for (char c : "_-/:@[`{ \x7f\x80\xc3\xe9\xff"s + '\0')
        EXPECT_FALSE(isIdentChar(static_cast<unsigned char>(c))) << static_cast<int>(c);
}

// A lower-case match beats an upper-case one even when it stands later: "AB ab" gives 3, not 0.
// Mixed case matches neither, a match may begin inside a word, and a NUL byte does not end the
// search.
TEST(FindEither, LowerCaseWinsWheneverItOccurs)
{
    EXPECT_EQ(none, findEither("", "ab", "AB"));
    EXPECT_EQ(none, findEither("aB Ab", "ab", "AB"));
    EXPECT_EQ(0u, findEither("ab", "ab", "AB"));
    EXPECT_EQ(1u, findEither("xAB", "ab", "AB"));
    EXPECT_EQ(3u, findEither("AB ab", "ab", "AB"));
    EXPECT_EQ(2u, findEither("myab", "ab", "AB"));
    EXPECT_EQ(4u, findEither("a\0b ab"s, "ab", "AB"));
}

// A position is in a comment when the first '/' lies before it and a second follows at once. In "a
// // b" the slash at 2 is not yet inside, but 5 is. In "a/b // c" the lone slash at 1 decides, so
// even 7 counts as outside.
TEST(IsInComment, OnlyTheFirstSlashCounts)
{
    EXPECT_FALSE(isInComment("", 0));
    EXPECT_FALSE(isInComment("no slash", 5));
    EXPECT_TRUE(isInComment("a // b", 5));
    EXPECT_FALSE(isInComment("a // b", 2));
    EXPECT_FALSE(isInComment("a // b", 1));
    EXPECT_FALSE(isInComment("a/b // c", 7));
    EXPECT_FALSE(isInComment("a/", 2));
    EXPECT_TRUE(isInComment("//", 1));
    // The view ends at its first '/': what lies behind it is not its text.
    EXPECT_FALSE(isInComment(std::string_view("a//", 2), 2));
    EXPECT_FALSE(isInComment(std::string_view("a//", 2), 5));
}

// The old text through the scanner, in blocks of the tool's size: a line
// longer than a block is carried from one to the next.
std::string scanText(std::string_view old)
{
    constexpr std::size_t blockSize = std::size_t{256} * 1024;
    std::string partial;
    std::string out;
    // The step runs even after scanChunk has returned false, and remove_prefix may not go past the
    // end, hence the min for a short last block.
    for (bool more = true; more && !old.empty(); old.remove_prefix(std::min(blockSize, old.size())))
        more = scanChunk(old.substr(0, blockSize), partial, out);
    // A last line without a line feed is still in partial and would be lost without this call.
    finishConversion(partial, out);
    return out;
}

class ConvertLine : public testing::TestWithParam<Case>
{
};

TEST_P(ConvertLine, GivesTheNewLine)
{
    // The text already in out shows that convertLine appends, and that a line left out takes
    // nothing before it away.
    std::string out = "kept|";
    convertLine(GetParam().old, out);
    EXPECT_EQ("kept|" + GetParam().expected, out);
}

// The scanner gives every line of a file the same rules.
TEST_P(ConvertLine, GivesTheNewLineThroughTheScanner)
{
    const std::string &old = GetParam().old;
    // 0x1A ends an old file, so a line that holds one is no line of a file.
    if (old.find('\x1a') != std::string::npos) {
        // The marker comes before the row's text, so none of that text may reach the output,
        // whatever it holds.
        EXPECT_EQ("a;\n", scanText("a\r\n\x1a" + old));
        return;
    }
    // The neighbours show that the line neither swallows nor leaks into the next one. The final
    // "b" has no line end and still becomes "b;".
    EXPECT_EQ("a;\n" + GetParam().expected + "b;\n", scanText("a\r\n" + old + "\r\nb"));
    EXPECT_EQ(GetParam().expected, scanText(old + "\n"));
}

// The first semicolon becomes "//" and later ones stay, so "a;b;c" gives "a//b;c"; quotes give no
// protection. A line without a semicolon gets one at its end. Rows holding a NUL need the s
// suffix, since a plain literal would be cut at that byte.
INSTANTIATE_TEST_SUITE_P(CommentRule,
                         ConvertLine,
                         testing::Values(Case{"plain line", "plain line;\n"},
                                         Case{"", ";\n"},
                                         Case{"[general]", "[general];\n"},
                                         Case{"timeout = 30 ; seconds",
                                              "timeout = 30 // seconds\n"},
                                         Case{"; whole-line comment", "// whole-line comment\n"},
                                         Case{"abc;", "abc//\n"},
                                         Case{";", "//\n"},
                                         Case{";;", "//;\n"},
                                         Case{"a;b;c", "a//b;c\n"},
                                         Case{"x = 1 ;", "x = 1 //\n"},
                                         Case{"name = 'a;b'", "name = 'a//b'\n"},
                                         Case{"a\rb", "a\rb;\n"},
                                         Case{"\0x;y"s, "\0x//y\n"s},
                                         Case{"\xff\x80;\x1a", "\xff\x80//\x1a\n"}));

// A name or comment of 1 MiB and more: larger than any buffer the rules
// have met before the declaration is built behind the line it replaces.
std::string mebibyteAnd(std::size_t extra, char c)
{
    return std::string((std::size_t{1} << 20) + extra, c);
}

// A keyword line becomes a shared declaration or vanishes. "shared=" counts from the keyword's
// start on, so "shared=Q constraints" is dropped, while "constraintshared=K" works because the two
// overlap in one 's'. Lower case is chosen before comments are considered: in "constraints
// SHARED=X ; shared=Y" the lower-case match lies in the comment, so the line goes. The name stops
// at the first byte that cannot belong to it and may be empty. What follows the first semicolon is
// kept behind ";//".
INSTANTIATE_TEST_SUITE_P(
    SharedConstraints,
    ConvertLine,
    testing::Values(
        Case{"constraints shared=GROUP_1", "shared GROUP_1;\n"},
        Case{"CONSTRAINTS SHARED=Grp2 ; note", "shared Grp2;// note\n"},
        Case{"constraints shared=GROUP_1 ; limits", "shared GROUP_1;// limits\n"},
        Case{"constraints shared=X ; c1 ; c2", "shared X;// c1 ; c2\n"},
        Case{"Constraints shared=ABC", "Constraints shared=ABC;\n"},
        Case{"constraints none", ""},
        Case{"shared=Q constraints", ""},
        Case{"; constraints shared=OLD", ""},
        Case{"constraints ; shared=X", ""},
        Case{"constraints // shared=P", ""},
        Case{"a/b constraints // shared=P", ""},
        Case{"constraints shared=", "shared ;\n"},
        Case{"constraints shared=a-b", "shared a;\n"},
        Case{"constraints shared=9lives", "shared 9lives;\n"},
        Case{"foo constraints x shared=_id9 rest", "shared _id9;\n"},
        Case{"constraints shared=ABC SHARED=DEF", "shared ABC;\n"},
        Case{"constraints SHARED=ABC shared=DEF", "shared DEF;\n"},
        Case{"CONSTRAINTS shared=x constraints", ""},
        Case{"myconstraints shared=Q1", "shared Q1;\n"},
        Case{"constraintsshared=K", "shared K;\n"},
        Case{"constraints x/y shared=P", "shared P;\n"},
        Case{"constraints shared=P // x", "shared P;\n"},
        Case{"a/b ; constraints shared=Z", "shared Z;// constraints shared=Z\n"},
        Case{"timeout = 5 ; constraints apply", ""},
        Case{"constraintshared=K", "shared K;\n"},
        Case{"constraints SHARED=X ; shared=Y", ""},
        Case{"constraints shared=X // y ; z", "shared X;// z\n"},
        Case{"constraints shared=X;", "shared X;//\n"},
        Case{"constraints", ""},
        Case{"CONSTRAINTS", ""},
        Case{"xconstraint", "xconstraint;\n"},
        Case{"cOnStRaInTs shared=A", "cOnStRaInTs shared=A;\n"},
        Case{"constraints shared=\xc3\xa9t", "shared ;\n"},
        Case{"constraints shared=a\0b"s, "shared a;\n"},
        Case{"constraints shared=" + mebibyteAnd(1, 'n') + " ; " + mebibyteAnd(0, 'c'),
             "shared " + mebibyteAnd(1, 'n') + ";// " + mebibyteAnd(0, 'c') + "\n"},
        Case{"constraints shared=" + std::string(200, 'n') + " ; " + std::string(200, 'c'),
             "shared " + std::string(200, 'n') + ";// " + std::string(200, 'c') + "\n"}));

// Old-file bytes in, new-file bytes out, over the line ends and the end
// marker of the old format.
class ConvertText : public testing::TestWithParam<Case>
{
};

TEST_P(ConvertText, GivesTheNewFile)
{
    EXPECT_EQ(GetParam().expected, convertText(GetParam().old));
    EXPECT_EQ(GetParam().expected, scanText(GetParam().old));
}

// One CR directly before a line feed belongs to the line end, so "a\r\r\n" keeps its first CR, and
// a CR before 0x1A or the end of the text stays too. A final line feed starts no further line, and
// a marker with nothing before it gives no output.
INSTANTIATE_TEST_SUITE_P(Files,
                         ConvertText,
                         testing::Values(Case{"", ""},
                                         Case{"\n", ";\n"},
                                         Case{"a\nb;c\n", "a;\nb//c\n"},
                                         Case{"a\r\nb;c\r\n", "a;\nb//c\n"},
                                         Case{"a\r\r\n", "a\r;\n"},
                                         Case{"a\rb\n", "a\rb;\n"},
                                         Case{"abc", "abc;\n"},
                                         Case{"x;y", "x//y\n"},
                                         Case{"a\r", "a\r;\n"},
                                         Case{"a\n\x1a tail\n", "a;\n"},
                                         Case{"ab\x1a;\n", "ab;\n"},
                                         Case{"\x1a", ""},
                                         Case{"a\r\x1a\n", "a\r;\n"},
                                         Case{"\0\n"s, "\0;\n"s},
                                         Case{"constraints x\nkeep\n", "keep;\n"},
                                         Case{"a\n\n", "a;\n;\n"}));

// Every split of a small file into two blocks gives the output of the whole.
TEST(ConvertChunk, BlockBoundariesDoNotChangeTheOutput)
{
    // The literal is split after \x1a because a hex escape takes in every hex digit that follows,
    // and the 'a' of "after" is one.
    const std::string old = "a;b\r\nconstraints shared=X ; n\r\n\r\nlong line\rx\r\nz\x1a"
                            "after";
    const std::string expected = "a//b\nshared X;// n\n;\nlong line\rx;\nz;\n";
    // Both ends are included, so either block may be empty. A cut at 4 parts the first CR from its
    // line feed, so the CR has to wait in partial until the next block tells whether it is part of
    // a line end.
    for (std::size_t cut = 0; cut <= old.size(); cut++) {
        std::string partial;
        std::string out;
        // Once the first block has held the marker, the second must not be fed, or "after" would
        // be converted as well.
        if (convertChunk(std::string_view(old).substr(0, cut), partial, out))
            convertChunk(std::string_view(old).substr(cut), partial, out);
        finishConversion(partial, out);
        EXPECT_EQ(expected, out) << "cut at " << cut;
    }
}

// Takes a line that holds the keyword but no usable "shared=", and expects no trace of it, not
// even an empty line, whether it is alone, between two lines, or last without a line feed.
void expectLeftOut(const std::string &line)
{
    SCOPED_TRACE(line);
    std::string out;
    convertLine(line, out);
    EXPECT_EQ("", out);
    EXPECT_EQ("a;\nb;\n", convertText("a\n" + line + "\nb\n"));
    EXPECT_EQ("a;\nb;\n", scanText("a\n" + line + "\nb\n"));
    EXPECT_EQ("a;\n", scanText("a\n" + line));
}

// The keyword alone leaves its line out wherever it stands in a line longer
// than the vector steps that look for it, its last bytes included.
TEST(KeywordPlace, AnyPlaceOfALongLine)
{
    // The keyword starts at byte 18 of 29, so after one full 16-byte step only 13 bytes remain,
    // too few for another.
    expectLeftOut("0123456789abcdefg constraints");
    // 11 is the keyword's own length and leaves one place for it; 27 is 16 + 11, so its start
    // takes every place of a 16-byte step and the first of the next.
    constexpr std::size_t lengths[] = {11, 12, 27, 100};
    for (std::size_t length : lengths) {
        for (std::size_t at = 0; at + 11 <= length; at++) {
            std::string line(length, '.');
            // Odd places get the lower-case spelling and even ones the upper-case, so both are
            // tried across the line.
            line.replace(at, 11, at % 2 ? "constraints" : "CONSTRAINTS");
            expectLeftOut(line);
        }
    }
}

TEST(ConvertChunk, ALineSpreadOverManyBlocksStaysWhole)
{
    std::string partial;
    std::string out;
    for (int i = 0; i < 1000; i++)
        EXPECT_TRUE(convertChunk("x;", partial, out));
    // Nothing may be written before the line end arrives, since a keyword further on could still
    // change or drop the whole line.
    EXPECT_EQ("", out);
    convertChunk("\r", partial, out);
    convertChunk("\n", partial, out);
    // Only the first of the 1000 semicolons turns into "//"; the other 999 pairs follow unchanged,
    // and the CR that came in a block of its own is gone.
    std::string expected = "x//";
    for (int i = 1; i < 1000; i++)
        expected += "x;";
    EXPECT_EQ(expected + "\n", out);
    // A finished line must leave partial empty, or its text would be put in front of the next
    // line.
    EXPECT_EQ("", partial);
}

} // namespace
