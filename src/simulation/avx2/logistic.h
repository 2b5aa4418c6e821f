// The logistic of the AVX2 kernel's forward pass: float(1 / (exp(x) + 1))
// with x = -gain * net, four units at a time in double lanes, from a vector
// exponential with a known error bound (E15). A result is taken where the
// bound shows that the model's extended value rounds to the same float
// (E17); the other units go to the reference.
#pragma once

#include "simulation/avx2/vector.h"
#include "simulation/avx2/kernel.h"
#include "simulation/exactness.h"

#include <algorithm>
#include <cstdint>

namespace plexa {
namespace avx2 {

// e^x + 1 in four lanes for |x| <= 708, with e^x within 2^-50.1 of it
// (relative) before the one rounding of the sum (E15): not exp_double's
// bits, but a short chain of operations with a known error, for the
// logistic's bound.
//
// x = k ln2/8 + r with k = 8 m + j the integer nearest to `scaled` (8 x / ln2
// within 2^-50 of it), so |r| < 0.04333; e^x = 2^m 2^(j/8) e^r, with e^r
// from its Taylor polynomial of degree 7. k comes twice from `scaled`, both
// times rounded to the nearest integer, ties to even: as a double through
// the rounding instruction, and in the low bits of scaled + 1.5 * 2^52, which
// give j and m without a conversion.
inline Doubles exp_plus_one_four(Doubles x, Doubles scaled) {
    const Doubles kd = _mm256_round_pd(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const Doubles r = _mm256_sub_pd(_mm256_fnmadd_pd(kd, _mm256_set1_pd(0x1.62e42fefa39efp-4), x),
                                    _mm256_mul_pd(kd, _mm256_set1_pd(0x1.abc9e3b39803fp-59)));
    // ((1 + r) + r^2 (1/2 + r/6)) + r^4 ((1/24 + r/120) + r^2 (1/720 + r/5040))
    const Doubles r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2);
    auto linear = [r](double c0, double c1) { return _mm256_fmadd_pd(r, _mm256_set1_pd(c1), _mm256_set1_pd(c0)); };
    const Doubles low = _mm256_fmadd_pd(r2, linear(1.0 / 2, 1.0 / 6), _mm256_add_pd(_mm256_set1_pd(1.0), r));
    const Doubles high = _mm256_fmadd_pd(r2, linear(1.0 / 720, 1.0 / 5040), linear(1.0 / 24, 1.0 / 120));
    const Doubles e_r = _mm256_fmadd_pd(r4, high, low);

    // The low bits of k, whatever k is: lanes with |x| > 708 are the caller's to drop.
    const Lanes k = _mm256_castpd_si256(_mm256_add_pd(scaled, _mm256_set1_pd(0x1.8p52)));
    const Lanes j = _mm256_and_si256(k, _mm256_set1_epi64x(7));
    // The two halves of each double of 2^(j/8): floats 2j and 2j + 1 of a row of four.
    const Lanes halves = _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(j, 1), _mm256_slli_epi64(j, 33)),
                                            _mm256_set1_epi64x(int64_t(1) << 32));
    auto entries = [halves](double a, double b, double c, double d) {
        return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_setr_pd(a, b, c, d)), halves));
    };
    // 2^(j/8), each the double nearest to it.
    const Doubles entry = _mm256_blendv_pd(
        entries(0x1.0000000000000p+0, 0x1.172b83c7d517bp+0, 0x1.306fe0a31b715p+0, 0x1.4bfdad5362a27p+0),
        entries(0x1.6a09e667f3bcdp+0, 0x1.8ace5422aa0dbp+0, 0x1.ae89f995ad3adp+0, 0x1.d5818dcfba487p+0),
        _mm256_castsi256_pd(_mm256_slli_epi64(j, 61)));
    // The low 52 bits of k's double are 2^51 + k: shifted down by three they
    // give 2^48 + m, and shifted up into the exponent field the 2^48 and the
    // exponent bits above it fall off the top.
    const Lanes power = _mm256_slli_epi64(_mm256_add_epi64(_mm256_srli_epi64(k, 3), _mm256_set1_epi64x(1023)), 52);
    return _mm256_fmadd_pd(_mm256_mul_pd(entry, _mm256_castsi256_pd(power)), e_r, _mm256_set1_pd(1.0));
}

// The outputs of four units, float(1 / (exp(x) + 1)) with x = -gain * net:
// the double quotient lies within 2^-49.4 of the model's extended one (E16,
// E17), and a result is taken when both ends of a 2^-46 bound round to the
// same float. Bits 0..3 of `to_reference` get the lanes left to the
// reference, among them every lane with |x| > 708 or NaN.
inline __m128 outputs_four(float gain, __m128 nets, unsigned &to_reference) {
    const Doubles net = _mm256_cvtps_pd(nets);
    const Doubles x = _mm256_mul_pd(_mm256_set1_pd(-double(gain)), net);
    const Doubles scaled = _mm256_mul_pd(_mm256_set1_pd(-double(gain) * 0x1.71547652b82fep+3), net);
    const Doubles outside = _mm256_cmp_pd(magnitude(x), _mm256_set1_pd(708.0), _CMP_NLE_UQ);
    const Doubles q = _mm256_div_pd(_mm256_set1_pd(1.0), exp_plus_one_four(x, scaled));
    const RoundedFour outputs = round_within(q, exactness::logistic_bound);
    to_reference = (lane_bits(outputs.same) ^ 0xF) | lane_bits(outside);
    return outputs.value;
}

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

// Outputs of `count` units from their net inputs; nets has room for a
// multiple of four, the lanes past count are computed and dropped.
inline void unit_outputs(float gain, float *nets, int count, float *outputs) {
    for (int r = count; r % 4; ++r) nets[r] = 0.0f;
    for (int r = 0; r < count; r += 4) {
        alignas(16) float four[4];
        unsigned to_reference;
        _mm_store_ps(four, outputs_four(gain, _mm_loadu_ps(nets + r), to_reference));
        for (to_reference &= (1u << std::min(4, count - r)) - 1; to_reference; to_reference &= to_reference - 1) {
            const int lane = __builtin_ctz(to_reference);
            four[lane] = reference::unit_output(gain, nets[r + lane]);
        }
        store_first(outputs + r, _mm_load_ps(four), count - r);
    }
}

// The outputs of `units` (at most eight) units from their net inputs, one
// per lane.
inline void narrow_outputs(float gain, Floats nets, int units, float *outputs) {
    unsigned low_to_reference, high_to_reference = 0;
    const __m128 low = outputs_four(gain, _mm256_castps256_ps128(nets), low_to_reference);
    const __m128 high = units > 4 ? outputs_four(gain, _mm256_extractf128_ps(nets, 1), high_to_reference) : low;
    Floats eight = _mm256_set_m128(high, low);
    unsigned to_reference = (low_to_reference | high_to_reference << 4) & ((1u << units) - 1);
    if (__builtin_expect(to_reference != 0, 0)) {
        float net[narrow_units], out[narrow_units];
        _mm256_storeu_ps(net, nets);
        _mm256_storeu_ps(out, eight);
        for (; to_reference; to_reference &= to_reference - 1) {
            const int r = __builtin_ctz(to_reference);
            out[r] = reference::unit_output(gain, net[r]);
        }
        eight = _mm256_loadu_ps(out);
    }
    store_first(outputs, _mm256_castps256_ps128(eight), units);
    if (units > 4) store_first(outputs + 4, _mm256_extractf128_ps(eight, 1), units - 4);
}

} // namespace avx2
} // namespace plexa
