// The scanner against the line-at-a-time reference: for crafted old files
// around the scanner's 16-, 32- and 64-byte steps, its 4 KiB segments and the
// blocks it is fed in, the two give the same bytes.
#include "convert.hpp"
#include "scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>

namespace
{

std::string scanInBlocks(std::string_view text, std::size_t blockSize)
{
    std::string partial;
    std::string out;
    bool more = true;
    while (more && !text.empty()) {
        std::size_t n = std::min(blockSize, text.size());
        more = scanChunk(text.substr(0, n), partial, out);
        text.remove_prefix(n);
    }
    finishConversion(partial, out);
    return out;
}

void expectSameInEveryBlockSize(const std::string &text)
{
    const std::string expected = convertText(text);
    constexpr std::size_t blockSizes[] = {
        1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 4095, 4096, 4097, 5000, 1 << 20};
    for (std::size_t blockSize : blockSizes) {
        SCOPED_TRACE("blocks of " + std::to_string(blockSize));
        EXPECT_EQ(expected, scanInBlocks(text, blockSize));
    }
}

// An old file whose piece starts at byte at: short lines before it where
// there is room, plain bytes up to its place, and plain lines after it.
std::string placed(std::string_view piece, std::size_t at)
{
    std::string text = at >= 32 ? "k = v ; c\r\n[s]\n" : "";
    text.append(at - text.size(), 'x');
    text += piece;
    text += "tail ; end\nlast";
    return text;
}

class PieceAtBoundaries : public testing::TestWithParam<std::string>
{
};

// Each piece with its first byte on every place from a little before to a
// little after each boundary of the scanner's steps and segments.
TEST_P(PieceAtBoundaries, ScannerMatchesReference)
{
    constexpr std::size_t boundaries[] = {16, 32, 64, 128, 4096, 8192};
    for (std::size_t boundary : boundaries) {
        for (std::size_t at = boundary - 12; at <= boundary + 3; at++) {
            SCOPED_TRACE("piece at " + std::to_string(at));
            expectSameInEveryBlockSize(placed(GetParam(), at));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces,
                         PieceAtBoundaries,
                         testing::Values("\r\n",
                                         "\n\n",
                                         ";\n",
                                         "a;b;c\r\n",
                                         "\r\r\n",
                                         "\x1a",
                                         "\r\x1a\n",
                                         "constraints shared=P ; c\n",
                                         "CONSTRAINTS SHARED=Q\r\n",
                                         "constraints none\n",
                                         "a/b constraints // shared=P\n",
                                         "xconstraint\n",
                                         "crxxxsxxxxs\n",
                                         // The keyword first in its line.
                                         "\nconstraints none\n",
                                         // Bytes that are ';' and '\n' with 0x20 set,
                                         // the form the keyword letters are compared in.
                                         "\x1b*\n"));

struct Input {
    std::string name;
    std::string text;
    friend std::ostream &operator<<(std::ostream &os, const Input &input)
    {
        return os << input.name;
    }
};

class WholeFile : public testing::TestWithParam<Input>
{
};

TEST_P(WholeFile, ScannerMatchesReference)
{
    expectSameInEveryBlockSize(GetParam().text);
}

// Longer than several segments, with a semicolon near its end.
std::string longLine()
{
    std::string line(3 * 4096 + 100, 'L');
    line[line.size() - 20] = ';';
    return line;
}

// A plain line, longer than the room that the short line before it made,
// between two short ones.
std::string plainLongLine()
{
    return "a;b\n" + std::string(13000, 'M') + "\nc\n";
}

// A long line with semicolons in each of its segments.
std::string semicolonInEverySegment()
{
    std::string line = longLine();
    for (std::size_t at = 100; at < line.size(); at += 4096)
        line[at] = ';';
    return line;
}

// A line of each length up to 300 bytes, across the scanner's ways of
// storing a plain line: with its semicolon first, a third of the way in,
// two far apart, or none, and every third one ended by CR LF.
std::string lineOfEachLength()
{
    std::string text;
    for (std::size_t n = 0; n <= 300; n++) {
        std::string line;
        for (std::size_t i = 0; i < n; i++)
            line += static_cast<char>('a' + i % 26);
        if (n % 4 == 0 && n > 0)
            line[0] = ';';
        if (n % 4 == 1)
            line[n / 3] = ';';
        if (n % 4 == 2 && n > 20) {
            line[10] = ';';
            line[n - 10] = ';';
        }
        text += line + (n % 3 == 0 ? "\r\n" : "\n");
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    WholeFile,
    testing::Values(Input{"empty", ""},
                    Input{"only line feeds", std::string(200, '\n')},
                    Input{"only CR LF", std::string(100, '\r') + std::string(100, '\n')},
                    Input{"only semicolons", std::string(200, ';')},
                    Input{"a long line", "a\n" + longLine() + "\r\nb;\n"},
                    Input{"a 13,000-byte line between short ones", plainLongLine()},
                    Input{"a long keyword line", "a\n" + longLine() + " constraints shared=Z\nb\n"},
                    Input{"a long line with the keyword first",
                          "a\nconstraints shared=Z " + longLine() + "\nb\n"},
                    Input{"semicolons in each segment of a line",
                          "a\n" + semicolonInEverySegment() + "\nb\n"},
                    Input{"a long last line", "a\n" + longLine()},
                    Input{"a line of each length", lineOfEachLength()}));

} // namespace
