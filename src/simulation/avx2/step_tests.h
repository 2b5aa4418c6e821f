// The step tests of the running sums, shared by the forward pass and
// back-propagation: whether a step float(w * x + sum), taken as one float
// fma in eight float lanes or as one double fma in four double lanes, gives
// the model's float. A step or unit that "may differ from the model" is in
// doubt; a unit in doubt is summed again (the double-lane redo) or left to
// the reference.
//
// Float lanes: D = field(w) + field(x) - field(sum) - 127, the exponent of
// w * x less that of sum, read from the exponent fields (0 for zeros and
// subnormals). A float fma step is the model's for -16 <= D <= 38 (E2) and
// for D <= -28 (E3). The quick test (Input, quick_value, quick_pass) passes
// four steps at a time (E6 to E8); the steps of a four it fails get the
// per-step test (step_checks, E9), and the steps that fails get the closer
// look (E10, E11). Double lanes: one double fma step and a midpoint test
// (E12, E13).
#pragma once

#include "simulation/avx2/vector.h"
#include "simulation/exactness.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace plexa {
namespace avx2 {

// A step whose product is +0 or -0: exact whatever w and sum are (E4).
inline bool adds_zero(float x) { return x == 0.0f; }

// The step of a zero input, without a test (E4): an infinite or NaN w makes
// the sum NaN, which goes to the reference at the end (E14). Saturated units give such
// error terms often, and tiny sums would otherwise send every step of a zero
// row to the closer look.
inline void zero_step(Floats &sum, Floats w, Floats x) { sum = _mm256_fmadd_ps(w, x, sum); }

// The bounds of the per-step test (E9) for steps over x: with e =
// field(x) - 127, band_offset = 2^31 - (-27 - e) 2^23 moves D = -27 .. -17
// to the bottom of the signed range, and high = (38 - e) 2^23 is D = 38 as
// a difference of exponent fields.
struct StepBounds {
    Lanes band_offset, high;
};

inline StepBounds step_bounds(Floats x) {
    const Lanes field = exponent_field(x);
    return {_mm256_add_epi32(field, _mm256_set1_epi32(int(0x80000000u + (27u << 23) - (127u << 23)))),
            _mm256_sub_epi32(_mm256_set1_epi32(int((38u + 127u) << 23)), field)};
}

// The lanes that neither E2 nor E3 clears (E9): -27 <= D <= -17 (band) and
// D > 38 (high).
struct Checks {
    Lanes band, high;
};

inline Checks step_checks(Floats w, Floats sum, const StepBounds &bounds) {
    const Lanes gap = _mm256_sub_epi32(exponent_field(w), exponent_field(sum));
    const Lanes band_top = _mm256_set1_epi32(int(0x80000000u + (10u << 23) + 1));
    return {_mm256_cmpgt_epi32(band_top, _mm256_add_epi32(gap, bounds.band_offset)),
            _mm256_cmpgt_epi32(gap, bounds.high)};
}

inline Lanes steps_to_check(Floats w, Floats sum, const StepBounds &bounds) {
    const Checks checks = step_checks(w, sum, bounds);
    return _mm256_or_si256(checks.band, checks.high);
}

// The exponent field of a step's result r, and the bits of half a unit in
// its last place. When r differs from the model, it is the odd neighbour of
// the midpoint, so never a power of two, and the midpoint lies half a unit
// of r away (E1): no quarter unit needs a test.
struct Units {
    Lanes r_field, half;
};

inline Units units_of(Floats r) {
    const Lanes r_field = exponent_field(r);
    return {r_field, _mm256_sub_epi32(r_field, _mm256_set1_epi32(24 << 23))};
}

// The closer look for D <= 38 (E10): the lanes where the float fma result r
// may differ from the model.
inline Lanes midway_lanes(Floats w, Floats x, Floats sum, Floats r, const Units &units) {
    const Floats remainder = _mm256_fmadd_ps(w, x, _mm256_sub_ps(sum, r));
    const Lanes rest = _mm256_castps_si256(magnitude(remainder));
    const Lanes tiny_r = _mm256_cmpgt_epi32(_mm256_set1_epi32(26 << 23), units.r_field);
    return _mm256_or_si256(_mm256_cmpeq_epi32(rest, units.half), tiny_r);
}

// The closer look (E10 for D <= 38, E11 for D > 38): the lanes, among
// `lanes`, where the float fma result r may differ from the model.
inline Lanes closer_look(Floats w, Floats x, Floats sum, Floats r, Lanes lanes) {
    const Lanes w_field = exponent_field(w);
    const int x_field = exponent_field(_mm256_cvtss_f32(x));
    const Lanes high_gap = _mm256_cmpgt_epi32(_mm256_sub_epi32(w_field, exponent_field(sum)),
                                              _mm256_set1_epi32(int(uint32_t(38 - (x_field - 127)) << 23)));
    const Units units = units_of(r);
    const Lanes midway = midway_lanes(w, x, sum, r, units);

    const Floats product_rest = magnitude(_mm256_fmsub_ps(w, x, r));
    const Floats tolerance = _mm256_castsi256_ps(_mm256_sub_epi32(units.r_field, _mm256_set1_epi32(34 << 23)));
    auto within = [&](Lanes unit) {
        const Floats distance = magnitude(_mm256_sub_ps(product_rest, _mm256_castsi256_ps(unit)));
        return _mm256_castps_si256(_mm256_cmp_ps(distance, tolerance, _CMP_LE_OQ));
    };
    const Lanes near_midpoint_high = within(units.half);

    const Lanes doubt = _mm256_blendv_epi8(midway, near_midpoint_high, high_gap);
    return _mm256_and_si256(doubt, lanes);
}

// The closer look out of line, for the loops that seldom need it.
__attribute__((noinline, cold)) inline Lanes rare_closer_look(Floats w, Floats x, Floats sum, Floats r, Lanes lanes) {
    return closer_look(w, x, sum, r, lanes);
}

// One step of eight float sums, each checked; lanes that may differ from the
// model are added to doubt at bit `shift`.
inline void checked_step(Floats &sum, Floats w, Floats x, const StepBounds &bounds, uint64_t &doubt, int shift) {
    const Lanes check = steps_to_check(w, sum, bounds);
    const Floats r = _mm256_fmadd_ps(w, x, sum);
    if (__builtin_expect(any(check), 0)) doubt |= uint64_t(lane_bits(rare_closer_look(w, x, sum, r, check))) << shift;
    sum = r;
}

// The quick test of four steps (E6, E7). An Input is an input x with the offset
// that its quick test adds to field(w): the test value of a step is then
// field(w) + offset - top, top the sum's bits less the sign and the last 8
// bits of the significand, and a four passes when the largest value of its
// steps is at most quick_limit.
struct Input {
    float x;
    int32_t offset;
};
static_assert(sizeof(Input) == 2 * sizeof(float), "eight_inputs stores Inputs as pairs of floats");

const int32_t quick_limit = int32_t(0x80000000u + (56u << 23) - 512u);
// The trailing zero bits of an input's significand that widen its test (E8).
const int most_trailing_zeros = 6;

inline Input input_of(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int t = std::min(most_trailing_zeros, __builtin_ctz(bits | 0x800000));
    const int above = adds_zero(x) ? 0 : exponent_field(x) - 127 + t;
    return {x, int32_t(0x80000000u + (uint32_t(18 + above) << 23) - 512u)};
}

// input_of for eight inputs, stored as Inputs from `inputs`. The lowest set
// bit of the significand, converted to a float, gives t in its exponent.
inline void eight_inputs(const float *x, Input *inputs) {
    const Floats values = _mm256_loadu_ps(x);
    const Lanes bits = _mm256_castps_si256(values);
    const Lanes significand = _mm256_or_si256(bits, _mm256_set1_epi32(0x800000));
    const Lanes lowest = _mm256_and_si256(significand, _mm256_sub_epi32(_mm256_setzero_si256(), significand));
    const Lanes lowest_field = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(lowest)), 23);
    const Lanes t = _mm256_min_epi32(_mm256_sub_epi32(lowest_field, _mm256_set1_epi32(127)),
                                     _mm256_set1_epi32(most_trailing_zeros));
    const Lanes field = _mm256_srli_epi32(exponent_field(values), 23);
    const Lanes zero = _mm256_castps_si256(_mm256_cmp_ps(values, _mm256_setzero_ps(), _CMP_EQ_OQ));
    const Lanes above = _mm256_andnot_si256(zero, _mm256_add_epi32(field, _mm256_sub_epi32(t, _mm256_set1_epi32(127))));
    const Lanes base = _mm256_set1_epi32(int(0x80000000u + (18u << 23) - 512u));
    const Floats offsets = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(above, 23), base));
    const Floats low = _mm256_unpacklo_ps(values, offsets), high = _mm256_unpackhi_ps(values, offsets);
    float *out = reinterpret_cast<float *>(inputs);
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

// The test value of a step, field(w) + offset - top.
inline Lanes quick_value(Floats w, Floats sum, const Input &in) {
    const Lanes top = _mm256_and_si256(_mm256_castps_si256(sum), _mm256_set1_epi32(0x7FFFFF00));
    return _mm256_sub_epi32(_mm256_add_epi32(exponent_field(w), _mm256_set1_epi32(in.offset)), top);
}

// Whether the largest test values of some steps are all within quick_limit:
// the steps all pass. With the limit on the left the compare stays one
// instruction (with it on the right, GCC makes a minimum and an equality of
// it).
inline bool quick_pass(Lanes largest) {
    return lane_bits(_mm256_cmpgt_epi32(_mm256_set1_epi32(quick_limit + 1), largest)) == 0xFF;
}

// The double-lane redo: sum = float(w * x + sum) in each double lane, from
// one double fma. The lanes whose double may round to a float otherwise
// than the model's extended value: exactness::double_rounding_candidate in
// four lanes (E12).
inline Lanes double_rounding_candidates(Doubles d) {
    using namespace exactness;
    const Lanes bits = _mm256_castpd_si256(d);
    const Lanes low = _mm256_and_si256(bits, _mm256_set1_epi64x(below_float_significand));
    const Lanes midpoint = _mm256_cmpeq_epi64(low, _mm256_set1_epi64x(float_midpoint_pattern));
    const Lanes tiny = _mm256_cmpgt_epi64(_mm256_set1_epi64x(smallest_normal_float), _mm256_castpd_si256(magnitude(d)));
    return _mm256_or_si256(midpoint, tiny);
}

// Among the candidates, the lanes whose step p + s (p = w * x, exact) was not
// exact in the double d, as bits 0..3: exactness::inexact_sum in four lanes
// (E13).
__attribute__((noinline, cold)) inline unsigned inexact_lanes(Doubles p, Doubles s, Doubles d, Lanes candidates) {
    const Doubles pv = _mm256_sub_pd(d, s);
    const Doubles sv = _mm256_sub_pd(d, pv);
    const Doubles error = _mm256_add_pd(_mm256_sub_pd(p, pv), _mm256_sub_pd(s, sv));
    const Doubles inexact = _mm256_cmp_pd(error, _mm256_setzero_pd(), _CMP_NEQ_UQ);
    return lane_bits(_mm256_and_pd(inexact, _mm256_castsi256_pd(candidates)));
}

// One step of four double-lane sums; lanes that may differ from the model
// are added to doubt at bit `shift`.
inline void double_step(Doubles &sum, Doubles w, Doubles x, unsigned &doubt, int shift) {
    const Doubles d = _mm256_fmadd_pd(w, x, sum);
    const Lanes candidates = double_rounding_candidates(d);
    if (__builtin_expect(any(candidates), 0)) doubt |= inexact_lanes(_mm256_mul_pd(w, x), sum, d, candidates) << shift;
    sum = _mm256_cvtps_pd(_mm256_cvtpd_ps(d));
}

// Stores the float sums of V double vectors, and gives the lanes whose sums
// ended infinite or NaN (E14).
template <int V> unsigned store_double_sums(const Doubles (&sums)[V], float *out) {
    unsigned not_finite = 0;
    for (int v = 0; v < V; ++v) {
        _mm_storeu_ps(out + 4 * v, _mm256_cvtpd_ps(sums[v]));
        not_finite |= not_finite_lanes(sums[v]) << (4 * v);
    }
    return not_finite;
}

} // namespace avx2
} // namespace plexa
