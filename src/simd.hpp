// Chooses the one step of the scanner that differs by architecture: 16 bytes
// in, bit masks out. Everything around it is shared code.
#pragma once

#include <array>
#include <cstdint>

// Bit i of each mask tells about byte p[i] of the 16 classified at p.
struct ByteMasks {
    std::uint32_t lineFeed;
    std::uint32_t semicolon;
    // p[i], p[i + 5] and p[i + 10] are a c, an r and an s, in either case:
    // where the keyword may start.
    std::uint32_t keyword;
};

#if !defined(UPLIFT_PORTABLE) &&                                                                   \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#include "simd_sse2.hpp"
#elif !defined(UPLIFT_PORTABLE) && (defined(__aarch64__) || defined(_M_ARM64))
#include "simd_neon.hpp"
#else
#include "simd_scalar.hpp"
#endif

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
