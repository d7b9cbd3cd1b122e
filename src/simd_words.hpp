// The scanner's word-sized steps, written once over the step that simd.hpp
// chose for this architecture.
#pragma once

#include "simd.hpp"
#include "simd_base.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Copies 32 bytes, in one move when wide. Compilers tuned for any x86-64
// copy in 16-byte moves even where AVX2 has 32.
UPLIFT_INLINE void copy32(char *to, const char *from, [[maybe_unused]] bool wide)
{
#ifdef UPLIFT_AVX2_STEP
    if (wide) {
        copy32Avx2(to, from);
        return;
    }
#endif
    std::memcpy(to, from, 32);
}

// Bit i of each word tells about byte p[i] of the 64 classified at p.
struct WordMasks {
    std::uint64_t lineFeed;
    std::uint64_t semicolon;
    std::uint64_t keyword;
};

// Reads p[0] to p[73].
inline WordMasks classify64(const unsigned char *p)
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

// Fills bytes 8 k to 8 k + 7 of each bitmap for the 64 bytes at p + 64 k,
// k < words, with the 32-byte step when wide. Reads 10 bytes past them.
inline void classifyWords(const unsigned char *p,
                          std::size_t words,
                          [[maybe_unused]] bool wide,
                          unsigned char *lineFeed,
                          unsigned char *semicolon,
                          unsigned char *keyword)
{
#ifdef UPLIFT_AVX2_STEP
    if (wide) {
        classifyWordsAvx2(p, words, lineFeed, semicolon, keyword);
        return;
    }
#endif
    for (std::size_t k = 0; k < words; k++, p += 64) {
        const WordMasks word = classify64(p);
        storeWord(lineFeed + 8 * k, word.lineFeed);
        storeWord(semicolon + 8 * k, word.semicolon);
        storeWord(keyword + 8 * k, word.keyword);
    }
}

// Where the lowest set bit of a word other than zero is.
#if defined(__GNUC__) && !defined(UPLIFT_PORTABLE)
inline unsigned lowestBit(std::uint64_t word)
{
    return static_cast<unsigned>(__builtin_ctzll(word));
}
#else
// A de Bruijn sequence: multiplying by the lowest bit alone puts a
// different pattern in the top six bits for each of the 64 places.
inline constexpr std::uint64_t deBruijn = 0x03f79d71b4cb0a89u;

constexpr std::array<unsigned char, 64> deBruijnPlaces()
{
    std::array<unsigned char, 64> places{};
    for (unsigned char i = 0; i < 64; i++)
        places[((std::uint64_t{1} << i) * deBruijn) >> 58] = i;
    return places;
}

inline unsigned lowestBit(std::uint64_t word)
{
    constexpr std::array<unsigned char, 64> places = deBruijnPlaces();
    return places[((word & (~word + 1)) * deBruijn) >> 58];
}
#endif
