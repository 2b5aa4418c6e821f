// The error terms of four units in double lanes, as back-propagation and the
// output units compute them (E18), and the partial loads of the last units
// of a layer that go with logistic.h's store_first.
#pragma once

#include "simulation/avx2/vector.h"
#include "simulation/exactness.h"

namespace plexa {
namespace avx2 {

// The first `count` of four floats, zeros after them, read the way
// store_first writes them: loads of floats that were just stored then take
// them from the store buffer, which a wider or masked load cannot. Nothing
// past the first `count` is read.
inline __m128 load_first(const float *from, int count) {
    if (count >= 4) return _mm_loadu_ps(from);
    const __m128 pair = count & 2 ? _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(from)) : _mm_setzero_ps();
    if (!(count & 1)) return pair;
    const __m128 last = _mm_load_ss(from + (count & 2));
    return count & 2 ? _mm_movelh_ps(pair, last) : last;
}

// The error terms of four units, float(((gain * o) * (1 - o)) * factor), in
// doubles, within 2^-51.4 of the model's extended value: a term is taken
// when both ends of a 2^-50 bound round to the same finite float
// (exactness::error_term in four lanes, E18). Bits 0..3 of `refused` give
// the lanes left to the model, among them every lane whose factor or output
// is infinite or NaN.
struct FourTerms {
    __m128 value;
    unsigned refused;
};

inline FourTerms error_terms_four(float gain, Doubles o, Doubles factor) {
    const Doubles slope =
        _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(double(gain)), o), _mm256_sub_pd(_mm256_set1_pd(1.0), o));
    const RoundedFour rounded = round_within(_mm256_mul_pd(slope, factor), exactness::error_term_bound);
    return {rounded.value, lane_bits(_mm_andnot_si128(not_finite_mask(rounded.value), rounded.same)) ^ 0xF};
}

} // namespace avx2
} // namespace plexa
