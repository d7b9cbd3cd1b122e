// Realistic old-format configuration texts of a chosen size, the same bytes
// on every run and host. generateOld: comment blocks, section headers,
// settings with and without comments, lines of 80 to 400 bytes, blank lines
// and about one shared-constraint line in 50, in both cases.
// generateShortLines: what real configuration files mostly hold, lines of
// about 40 bytes, 45% of them comments, 30% ended by CR LF, and 2.5%
// shared-constraint lines.
#pragma once

#include <cstdint>
#include <string>

namespace bench
{

// A fixed-seed xorshift: std::uniform_int_distribution may differ between
// standard libraries, and the text must not.
struct Random {
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    std::uint32_t below(std::uint32_t n)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state % n);
    }
};

inline void appendWords(std::string &text, Random &random, std::size_t length)
{
    static const char *const words[] = {"value",
                                        "path",
                                        "limit",
                                        "cache",
                                        "timeout",
                                        "user",
                                        "max",
                                        "size",
                                        "on",
                                        "off",
                                        "session",
                                        "log"};
    std::size_t end = text.size() + length;
    while (text.size() < end) {
        text += words[random.below(12)];
        text += random.below(4) == 0 ? '_' : ' ';
    }
    text.resize(end);
}

inline std::string generateOld(std::size_t bytes, bool crlf)
{
    Random random;
    std::string text;
    text.reserve(bytes + 512);
    const char *lineEnd = crlf ? "\r\n" : "\n";
    std::uint32_t n = 0;
    while (text.size() < bytes) {
        n++;
        std::uint32_t kind = random.below(50);
        if (kind == 0) {
            text += random.below(2) ? "constraints shared=GROUP_" : "CONSTRAINTS SHARED=Group";
            text += std::to_string(n % 97);
            if (random.below(2))
                text += " ; shared by the night jobs";
        } else if (kind < 8) {
            for (std::uint32_t i = random.below(5); i > 0; i--) {
                text += "; ";
                appendWords(text, random, 60 + random.below(60));
                text += lineEnd;
            }
            text += ";";
        } else if (kind < 10) {
            text += "[section_" + std::to_string(n) + "]";
        } else if (kind < 13) {
            // a blank line
        } else {
            text += "setting_" + std::to_string(n) + " = ";
            appendWords(text, random, 60 + random.below(300));
            if (random.below(3) == 0) {
                text += " ; ";
                appendWords(text, random, 10 + random.below(30));
            }
        }
        text += lineEnd;
    }
    return text;
}

inline void appendKeywordLine(std::string &text, Random &random, std::uint32_t n)
{
    switch (random.below(4)) {
    case 0:
        text += "CONSTRAINTS SHARED=Group";
        break;
    case 1:
        text += "constraints none";
        return;
    default:
        text += "constraints shared=GROUP_";
        break;
    }
    text += std::to_string(n % 97);
    if (random.below(2))
        text += " ; night jobs";
}

inline std::string generateShortLines(std::size_t bytes)
{
    Random random;
    std::string text;
    text.reserve(bytes + 512);
    std::uint32_t n = 0;
    while (text.size() < bytes) {
        n++;
        std::uint32_t kind = random.below(1000);
        if (kind < 25) {
            appendKeywordLine(text, random, n);
        } else if (kind < 475) {
            text += random.below(3) == 0 ? ";; " : "; ";
            appendWords(text, random, 20 + random.below(50));
        } else if (kind < 555) {
            text += "[section_" + std::to_string(n % 1000) + "]";
        } else if (kind < 605) {
            // a blank line
        } else {
            text += "key_" + std::to_string(n % 1000) + " = ";
            appendWords(text, random, 8 + random.below(34));
            if (random.below(4) == 0) {
                text += " ; ";
                appendWords(text, random, 5 + random.below(20));
            }
        }
        text += random.below(10) < 3 ? "\r\n" : "\n";
    }
    return text;
}

} // namespace bench
