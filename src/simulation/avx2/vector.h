// The vector operations of the AVX2 kernel, each under the name of what it
// means: the kernel's other files use these in place of raw bit masks and
// constants. A Floats holds eight float lanes, a Doubles four double lanes,
// a Lanes a mask of eight 32-bit lanes (all ones or all zeros each).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace plexa {
namespace avx2 {

using Floats = __m256;
using Doubles = __m256d;
using Lanes = __m256i;

// The exponent field of a float, in place (bits 23..30) or as a number.
const int32_t float_exponent_bits = 0x7F800000;

inline Lanes exponent_field(Floats v) {
    return _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(float_exponent_bits));
}

inline int exponent_field(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return int(bits >> 23 & 0xFF);
}

inline Floats magnitude(Floats v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
inline Doubles magnitude(Doubles v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

// Two floats read as one double, for an 8-byte load: a float's address need
// not be a double's, and the bytes may be a float array's.
typedef double FloatPair __attribute__((aligned(4), may_alias));

// A copy for each file that includes this, compiled with that file's flags:
// the AVX-512 kernel's rows store the same way.
namespace {

// Stores lanes 0 .. count - 1 (count <= 4) of v as plain stores, which
// later loads of single lanes can take from the store buffer (a masked
// store would make them wait).
inline void store_first(float *out, __m128 v, int count) {
    if (count >= 4) return _mm_storeu_ps(out, v);
    if (count & 2) {
        _mm_storel_pi(reinterpret_cast<__m64 *>(out), v);
        v = _mm_movehl_ps(v, v);
        out += 2;
    }
    if (count & 1) _mm_store_ss(out, v);
}

} // namespace

// One bit per lane, lane 0 in bit 0.
inline unsigned lane_bits(Lanes lanes) { return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(lanes))); }
inline unsigned lane_bits(Floats mask) { return unsigned(_mm256_movemask_ps(mask)); }
inline unsigned lane_bits(Doubles mask) { return unsigned(_mm256_movemask_pd(mask)); }

inline bool none(Lanes lanes) { return _mm256_testz_si256(lanes, lanes); }
inline bool any(Lanes lanes) { return !none(lanes); }

// Bits 0..7, one per lane holding an infinity or a NaN.
inline unsigned not_finite_lanes(Floats v) {
    const Lanes all_ones = _mm256_set1_epi32(float_exponent_bits);
    return lane_bits(_mm256_cmpeq_epi32(exponent_field(v), all_ones));
}

// Bits 0..3, one per double lane holding a float sum that is an infinity or
// a NaN as a float (the double lanes hold float values).
inline unsigned not_finite_lanes(Doubles v) {
    return lane_bits(_mm256_cmp_pd(magnitude(v), _mm256_set1_pd(3.5e38), _CMP_NLT_UQ));
}

// Bits 0..3, one per lane of a mask of four 32-bit lanes.
inline unsigned lane_bits(__m128i lanes) { return unsigned(_mm_movemask_ps(_mm_castsi128_ps(lanes))); }

// The lanes of four floats that hold an infinity or a NaN.
inline __m128i not_finite_mask(__m128 v) {
    const __m128i all_ones = _mm_set1_epi32(float_exponent_bits);
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(v), all_ones), all_ones);
}

// Four doubles rounded to floats at both ends of a relative bound: in the
// lanes where the two floats are the same, every value within the bound
// rounds to that float (exactness::round_within in four lanes).
struct RoundedFour {
    __m128 value; // the float of the end above 1
    __m128i same;
};

inline RoundedFour round_within(Doubles v, double bound) {
    const __m128 low = _mm256_cvtpd_ps(_mm256_mul_pd(v, _mm256_set1_pd(1.0 - bound)));
    const __m128 high = _mm256_cvtpd_ps(_mm256_mul_pd(v, _mm256_set1_pd(1.0 + bound)));
    return {high, _mm_cmpeq_epi32(_mm_castps_si128(low), _mm_castps_si128(high))};
}

// The first `count` of eight lanes (all of them from 8 on).
inline Lanes first_lanes(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Four columns of eight rows from a[k], which holds four columns of row k
// in its low half and of row k + 4 in its high half: w[c] gets column c,
// lanes 0..3 from rows 0..3 and lanes 4..7 from rows 4..7, so that each
// 128-bit half transposes on its own.
inline void transpose_halves(const Floats (&a)[4], Floats (&w)[4]) {
    const Floats b0 = _mm256_unpacklo_ps(a[0], a[1]), b1 = _mm256_unpackhi_ps(a[0], a[1]);
    const Floats b2 = _mm256_unpacklo_ps(a[2], a[3]), b3 = _mm256_unpackhi_ps(a[2], a[3]);
    w[0] = _mm256_shuffle_ps(b0, b2, 0x44);
    w[1] = _mm256_shuffle_ps(b0, b2, 0xEE);
    w[2] = _mm256_shuffle_ps(b1, b3, 0x44);
    w[3] = _mm256_shuffle_ps(b1, b3, 0xEE);
}

// Columns c .. c + 3 of the eight rows from `rows`, one column per vector.
inline void transpose_four(const float *const *rows, int c, Floats (&w)[4]) {
    Floats a[4];
    for (int k = 0; k < 4; ++k)
        a[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[k] + c)), _mm_loadu_ps(rows[k + 4] + c),
                                    1);
    transpose_halves(a, w);
}

// Column c of the eight rows from `rows`.
inline Floats column(const float *const *rows, int c) {
    return _mm256_setr_ps(rows[0][c], rows[1][c], rows[2][c], rows[3][c], rows[4][c], rows[5][c], rows[6][c],
                          rows[7][c]);
}

} // namespace avx2
} // namespace plexa
