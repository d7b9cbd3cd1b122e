// What every step of the scanner shares: the masks it returns, and the
// word loads and stores that turn them into bitmaps.
#pragma once

#include <cstdint>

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
