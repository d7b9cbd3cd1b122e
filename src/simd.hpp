// Chooses the one step of the scanner that differs by architecture: 16 bytes
// in, bit masks out, and on x86-64 a 32-byte step where the CPU has AVX2.
// Everything around it is shared code, in simd_words.hpp.
#pragma once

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
