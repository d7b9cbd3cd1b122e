// The scanner's step on aarch64: NEON has no movemask, so each lane keeps
// its own bit and the lanes are summed per half.
#pragma once

#include "simd_base.hpp"

#include <arm_neon.h>

#include <cstdint>

inline constexpr const char *scannerPath = "neon";

inline std::uint32_t maskOf(uint8x16_t lanes)
{
    static constexpr std::uint8_t weights[16] = {
        1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vandq_u8(lanes, vld1q_u8(weights));
    return static_cast<std::uint32_t>(vaddv_u8(vget_low_u8(bits))) |
           static_cast<std::uint32_t>(vaddv_u8(vget_high_u8(bits))) << 8;
}

// Reads p[0] to p[25].
inline ByteMasks classify16(const unsigned char *p)
{
    const uint8x16_t bytes = vld1q_u8(p);
    const uint8x16_t fold = vdupq_n_u8(0x20);
    const uint8x16_t keyword =
        vandq_u8(vandq_u8(vceqq_u8(vorrq_u8(bytes, fold), vdupq_n_u8('c')),
                          vceqq_u8(vorrq_u8(vld1q_u8(p + 5), fold), vdupq_n_u8('r'))),
                 vceqq_u8(vorrq_u8(vld1q_u8(p + 10), fold), vdupq_n_u8('s')));
    return {maskOf(vceqq_u8(bytes, vdupq_n_u8('\n'))),
            maskOf(vceqq_u8(bytes, vdupq_n_u8(';'))),
            maskOf(keyword)};
}
