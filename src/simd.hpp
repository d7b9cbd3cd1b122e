// Chooses the one step of the scanner that differs by architecture: 16 bytes
// in, bit masks out, and on x86-64 a 32-byte step where the CPU has AVX2.
// Everything around it is shared code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Bit i of each mask tells about byte p[i] of the 16 or 32 classified at p.
struct ByteMasks {
    std::uint32_t lineFeed;
    std::uint32_t semicolon;
    // p[i], p[i + 5] and p[i + 10] are a c, an r and an s, in either case:
    // where the keyword may start.
    std::uint32_t keyword;
};

// Compiled into each caller, so that a caller built for AVX2 runs it with
// AVX2 too.
#ifdef __GNUC__
#define UPLIFT_INLINE inline __attribute__((always_inline))
#else
#define UPLIFT_INLINE inline
#endif

// A word as 8 bytes, its lowest first, whatever the host's byte order:
// compilers make one store or load of each.
inline void storeWord(unsigned char *to, std::uint64_t word)
{
    to[0] = static_cast<unsigned char>(word);
    to[1] = static_cast<unsigned char>(word >> 8);
    to[2] = static_cast<unsigned char>(word >> 16);
    to[3] = static_cast<unsigned char>(word >> 24);
    to[4] = static_cast<unsigned char>(word >> 32);
    to[5] = static_cast<unsigned char>(word >> 40);
    to[6] = static_cast<unsigned char>(word >> 48);
    to[7] = static_cast<unsigned char>(word >> 56);
}

inline std::uint64_t loadWord(const unsigned char *from)
{
    return std::uint64_t{from[0]} | std::uint64_t{from[1]} << 8 | std::uint64_t{from[2]} << 16 |
           std::uint64_t{from[3]} << 24 | std::uint64_t{from[4]} << 32 |
           std::uint64_t{from[5]} << 40 | std::uint64_t{from[6]} << 48 |
           std::uint64_t{from[7]} << 56;
}

#if !defined(UPLIFT_PORTABLE) &&                                                                   \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#include "simd_sse2.hpp"
#elif !defined(UPLIFT_PORTABLE) && (defined(__aarch64__) || defined(_M_ARM64))
#include "simd_neon.hpp"
#else
#include "simd_scalar.hpp"
#endif

// Where the CPU has it, the 32-byte step runs in place of the 16-byte one.
#if !defined(UPLIFT_PORTABLE) && !defined(UPLIFT_NO_AVX2) && defined(__GNUC__) &&                  \
    defined(__x86_64__)
#include "simd_avx2.hpp"
#else
#define UPLIFT_AVX2
inline bool cpuHasAvx2()
{
    return false;
}
#endif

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
