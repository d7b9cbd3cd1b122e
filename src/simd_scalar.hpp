// The scanner's step for any other CPU, or any CPU with UPLIFT_PORTABLE: a
// byte at a time.
#pragma once

#include "simd_base.hpp"

#include <cstdint>

inline constexpr const char *scannerPath = "scalar";

inline bool isFolded(unsigned char byte, char c)
{
    return (byte | 0x20) == static_cast<unsigned char>(c);
}

// Reads p[0] to p[25].
inline ByteMasks classify16(const unsigned char *p)
{
    ByteMasks masks{0, 0, 0};
    for (std::uint32_t i = 0; i < 16; i++) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        masks.lineFeed |= p[i] == '\n' ? bit : 0;
        masks.semicolon |= p[i] == ';' ? bit : 0;
        const bool keyword =
            isFolded(p[i], 'c') && isFolded(p[i + 5], 'r') && isFolded(p[i + 10], 's');
        masks.keyword |= keyword ? bit : 0;
    }
    return masks;
}
