// The logistic of the AVX2 kernel's forward pass: float(1 / (exp(x) + 1))
// with x = -gain * net, four units at a time in double lanes, from a vector
// exponential with a known error bound (E15). A result is taken where the
// bound shows that the model's extended value rounds to the same float
// (E17); the other units go to the reference.
#pragma once

#include "simulation/avx2/error_terms.h"
#include "simulation/avx2/kernel.h"
#include "simulation/avx2/vector.h"
#include "simulation/exactness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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
    const Doubles r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(0x1.62e42fefa39efp-4), x);
    const Doubles low_part = _mm256_fnmadd_pd(kd, _mm256_set1_pd(0x1.abc9e3b39803fp-59), _mm256_set1_pd(1.0));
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
    const Doubles scale = _mm256_mul_pd(entry, _mm256_mul_pd(_mm256_castsi256_pd(power), low_part));
    return _mm256_fmadd_pd(scale, e_r, _mm256_set1_pd(1.0));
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
    // float(q) lies between the ends: where they agree it is their float,
    // one rounding after q where the ends take two.
    return _mm256_cvtpd_ps(q);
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

// The outputs of lanes `lanes` (bits 0..7) of eight units from the reference,
// the others from `outputs`, stored for the first `units`. Out of line, and
// with halves of 128 bits: a call with a 256-bit argument, or these buffers
// in its frame, had the fast path realign its frame on every call.
__attribute__((noinline, cold)) inline void outputs_with_reference(float gain, __m128 low_nets, __m128 high_nets,
                                                                   __m128 low, __m128 high, unsigned lanes,
                                                                   int units, float *out) {
    float net[narrow_units], value[narrow_units];
    _mm_storeu_ps(net, low_nets);
    _mm_storeu_ps(net + 4, high_nets);
    _mm_storeu_ps(value, low);
    _mm_storeu_ps(value + 4, high);
    for (; lanes; lanes &= lanes - 1) {
        const int r = __builtin_ctz(lanes);
        value[r] = reference::unit_output(gain, net[r]);
    }
    std::copy(value, value + units, out);
}

// 2^(j/8) for j = 0 .. 7, each the double nearest to it: the entries of
// exp_plus_one_four.
const double two_to_eighths[8] = {0x1.0000000000000p+0, 0x1.172b83c7d517bp+0, 0x1.306fe0a31b715p+0,
                                  0x1.4bfdad5362a27p+0, 0x1.6a09e667f3bcdp+0, 0x1.8ace5422aa0dbp+0,
                                  0x1.ae89f995ad3adp+0, 0x1.d5818dcfba487p+0};

// outputs_four for one unit in scalar doubles: the same operations on the
// same values in the same order, so the same double quotient and the same
// test (E44); false where the unit goes to the reference. Its constants
// are memory operands and its table a load, where the four lanes broadcast
// every constant and permute the table.
inline bool output_one(float gain, float net, float &output) {
    const double minus_gain = -double(gain), n = double(net);
    const double x = minus_gain * n;
    const double scaled = (minus_gain * 0x1.71547652b82fep+3) * n;
    const double kd = _mm_cvtsd_f64(
        _mm_round_sd(_mm_setzero_pd(), _mm_set_sd(scaled), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    const double r = std::fma(-kd, 0x1.62e42fefa39efp-4, x);
    const double low_part = std::fma(-kd, 0x1.abc9e3b39803fp-59, 1.0);
    const double r2 = r * r, r4 = r2 * r2;
    auto linear = [r](double c0, double c1) { return std::fma(r, c1, c0); };
    const double low = std::fma(r2, linear(1.0 / 2, 1.0 / 6), 1.0 + r);
    const double high = std::fma(r2, linear(1.0 / 720, 1.0 / 5040), linear(1.0 / 24, 1.0 / 120));
    const double e_r = std::fma(r4, high, low);
    uint64_t k;
    const double shifted = scaled + 0x1.8p52;
    std::memcpy(&k, &shifted, sizeof k);
    const uint64_t power_bits = ((k >> 3) + 1023) << 52;
    double power;
    std::memcpy(&power, &power_bits, sizeof power);
    const double q = 1.0 / std::fma(two_to_eighths[k & 7] * (power * low_part), e_r, 1.0);
    // float(q) lies between the ends: where they agree it is their float,
    // one rounding after q where the ends take two.
    output = float(q);
    float end;
    return std::fabs(x) <= 708.0 && exactness::round_within(q, exactness::logistic_bound, end);
}

// The first `units` (at most eight) floats from p, one per lane, read the
// way store_first wrote them; the lanes past them are zeros.
template <int units> inline Floats first_floats(const float *p) {
    const __m128 low = load_first(p, std::min(units, 4));
    return units > 4 ? _mm256_set_m128(load_first(p + 4, units - 4), low) : _mm256_castps128_ps256(low);
}

// The outputs of `units` (at most eight) units from their net inputs, one
// per lane.
template <int units> inline void narrow_outputs(float gain, Floats nets, float *outputs) {
    if (units == 1) {
        float output;
        if (__builtin_expect(output_one(gain, _mm256_cvtss_f32(nets), output), 1)) {
            *outputs = output;
            return;
        }
        const __m128 net = _mm256_castps256_ps128(nets);
        return outputs_with_reference(gain, net, net, net, net, 1, 1, outputs);
    }
    unsigned low_to_reference, high_to_reference = 0;
    const __m128 low = outputs_four(gain, _mm256_castps256_ps128(nets), low_to_reference);
    const __m128 high = units > 4 ? outputs_four(gain, _mm256_extractf128_ps(nets, 1), high_to_reference) : low;
    const unsigned to_reference = (low_to_reference | high_to_reference << 4) & ((1u << units) - 1);
    if (__builtin_expect(to_reference != 0, 0))
        return outputs_with_reference(gain, _mm256_castps256_ps128(nets), _mm256_extractf128_ps(nets, 1), low, high,
                                      to_reference, units, outputs);
    store_first(outputs, low, std::min(units, 4));
    if (units > 4) store_first(outputs + 4, high, units - 4);
}

// narrow_outputs where no unit goes to the reference: the outputs stored,
// and in `kept` one per lane (those past the units undefined), so that a
// layer above can take them from registers. False, with nothing stored,
// where a unit goes to the reference.
template <int units> inline bool fast_narrow_outputs(float gain, Floats nets, float *outputs, Floats &kept) {
    if (units == 1) {
        float output;
        if (!output_one(gain, _mm256_cvtss_f32(nets), output)) return false;
        *outputs = output;
        kept = _mm256_castps128_ps256(_mm_set_ss(output));
        return true;
    }
    unsigned low_to_reference, high_to_reference = 0;
    const __m128 low = outputs_four(gain, _mm256_castps256_ps128(nets), low_to_reference);
    const __m128 high = units > 4 ? outputs_four(gain, _mm256_extractf128_ps(nets, 1), high_to_reference) : low;
    if (((low_to_reference | high_to_reference << 4) & ((1u << units) - 1)) != 0) return false;
    store_first(outputs, low, std::min(units, 4));
    if (units > 4) store_first(outputs + 4, high, units - 4);
    kept = _mm256_set_m128(high, low);
    return true;
}

} // namespace avx2
} // namespace plexa
