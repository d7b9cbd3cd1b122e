// The scanner's step on x86-64 (and x86 with SSE2): a compare and a movemask
// for each byte looked for, and three for the keyword.
#pragma once

#include "simd_base.hpp"

#include <emmintrin.h>

#include <cstdint>

inline constexpr const char *scannerPath = "sse2";

inline std::uint32_t maskOf(__m128i bytes, char c)
{
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}

// Reads p[0] to p[25].
inline ByteMasks classify16(const unsigned char *p)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i fold = _mm_set1_epi8(0x20);
    const __m128i c = _mm_or_si128(bytes, fold);
    const __m128i r = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 5)), fold);
    const __m128i s =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 10)), fold);
    const __m128i keyword = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('c')), _mm_cmpeq_epi8(r, _mm_set1_epi8('r'))),
        _mm_cmpeq_epi8(s, _mm_set1_epi8('s')));
    return {maskOf(bytes, '\n'),
            maskOf(bytes, ';'),
            static_cast<std::uint32_t>(_mm_movemask_epi8(keyword))};
}
