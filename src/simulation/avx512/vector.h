// The vectors of the AVX-512 kernel: sixteen float lanes, eight double
// lanes, and the halves of eight floats that the AVX2 kernel's vectors hold.
#pragma once

// GCC 12's AVX-512 intrinsics pass an undefined vector as the source of
// their unmasked lanes, which GCC then reports as uninitialized (GCC 13 no
// longer does). Only the kernel's own files include this header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <immintrin.h>

namespace plexa {
namespace avx512 {

using Floats = __m512;
using Doubles = __m512d;

inline Floats joined(__m256 low, __m256 high) { return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1); }
inline __m256 low_half(Floats v) { return _mm512_castps512_ps256(v); }
inline __m256 high_half(Floats v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }

} // namespace avx512
} // namespace plexa
