// The scanner's 32-byte step on x86-64 CPUs that have AVX2, chosen when the
// process runs: the rest of the tool is built for any x86-64, so only these
// functions carry the target. Compilers that take a target per function
// (g++, clang, MinGW) build it.
#pragma once

#include "simd_base.hpp"

#include <immintrin.h>
// glibc 2.36 declares this header's functions with C's _Bool, which g++
// takes in C++ and clang does not: clang builds keep the compiler's check.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif

#include <cstddef>
#include <cstdint>

#define UPLIFT_AVX2 __attribute__((target("avx2")))
#define UPLIFT_AVX2_STEP

// The CPU has AVX2, and the system keeps its registers. glibc (2.33 and
// later) has asked the CPU before main and says so; the compiler's own
// check would ask again, with a dozen cpuid instructions at every start,
// each a trip to the hypervisor on a virtual machine.
inline bool cpuHasAvx2()
{
#ifdef CPU_FEATURE_ACTIVE
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    return __builtin_cpu_supports("avx2");
#endif
}

UPLIFT_AVX2 inline __m256i load32(const unsigned char *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

UPLIFT_AVX2 inline std::uint32_t maskOf32(__m256i lanes)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(lanes));
}

// Bit i of each mask tells about byte p[i] of the 32 at p. Reads p[0] to
// p[41].
UPLIFT_AVX2 inline ByteMasks classify32(const unsigned char *p)
{
    const __m256i bytes = load32(p);
    const __m256i fold = _mm256_set1_epi8(0x20);
    const __m256i c = _mm256_cmpeq_epi8(_mm256_or_si256(bytes, fold), _mm256_set1_epi8('c'));
    const __m256i r =
        _mm256_cmpeq_epi8(_mm256_or_si256(load32(p + 5), fold), _mm256_set1_epi8('r'));
    const __m256i s =
        _mm256_cmpeq_epi8(_mm256_or_si256(load32(p + 10), fold), _mm256_set1_epi8('s'));
    return {maskOf32(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'))),
            maskOf32(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(';'))),
            maskOf32(_mm256_and_si256(_mm256_and_si256(c, r), s))};
}

UPLIFT_AVX2 inline void copy32Avx2(char *to, const char *from)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from)));
}

// Fills bytes 8 k to 8 k + 7 of each bitmap for the 64 bytes at p + 64 k,
// k < words. Reads 10 bytes past them.
UPLIFT_AVX2 inline void classifyWordsAvx2(const unsigned char *p,
                                          std::size_t words,
                                          unsigned char *lineFeed,
                                          unsigned char *semicolon,
                                          unsigned char *keyword)
{
    for (std::size_t k = 0; k < words; k++, p += 64) {
        const ByteMasks low = classify32(p);
        const ByteMasks high = classify32(p + 32);
        storeWord(lineFeed + 8 * k, low.lineFeed | std::uint64_t{high.lineFeed} << 32);
        storeWord(semicolon + 8 * k, low.semicolon | std::uint64_t{high.semicolon} << 32);
        storeWord(keyword + 8 * k, low.keyword | std::uint64_t{high.keyword} << 32);
    }
}
