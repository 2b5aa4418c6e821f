// The tests that tell when a result computed in doubles is the model's
// float, in their scalar form: the portable kernel uses them as they stand,
// and the AVX2 kernel computes the same tests on vectors with the constants
// from here (its vector forms name the function they follow). Each test
// cites its claim in docs/exactness.md.
//
// Every operation here is one IEEE double or float operation (H2). Each
// file that includes this one gets its own copy of every function (an
// unnamed namespace): the AVX2 kernel's files are compiled with -mavx2
// -mfma, and a copy shared between files could carry their instructions
// into the portable kernel, which runs on processors without them.
#pragma once

#include "plexa.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace plexa {
namespace exactness {

// The smallest nonzero and the largest magnitude among a layer's outputs;
// the smallest is negative if one of them is infinite or NaN (E25). (A type
// without code, so it may be shared between files.)
struct OutputRange {
    double smallest, largest;
};

namespace {

inline uint32_t float_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

inline uint64_t double_bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

inline bool finite(float f) { return (float_bits(f) & 0x7F800000) != 0x7F800000; }

// A double holding a value of the float range: its 29 bits below a float's
// significand, their pattern at a float midpoint of the normal range, and
// the magnitude bits of 2^-126, the smallest normal float.
const uint64_t below_float_significand = 0x1FFFFFFF;
const uint64_t float_midpoint_pattern = 0x10000000;
const uint64_t smallest_normal_float = 0x3810000000000000;

// Whether a double lies exactly on a float midpoint of the normal range.
inline bool on_float_midpoint(double d) {
    return (double_bits(d) & below_float_significand) == float_midpoint_pattern;
}

// A step float(w * x + sum) taken in doubles, d = double(w) * double(x) +
// double(sum) (the product exact, H3, so d is the exact value rounded once,
// as a double fma gives it), may round to another float than the model's
// only where d lies on a float midpoint or below 2^-126 (E12).
inline bool double_rounding_candidate(double d) {
    return on_float_midpoint(d) || (double_bits(d) & ~(uint64_t(1) << 63)) < smallest_normal_float;
}

// Whether d = p + s, rounded once, lost bits of the exact sum: TwoSum's error
// is nonzero (or NaN) (E13).
inline bool inexact_sum(double p, double s, double d) {
    const double pv = d - s;
    const double sv = d - pv;
    const double error = (p - pv) + (s - sv);
    return !(error == 0.0);
}

// Whether every value within relative `bound` of v rounds to one float,
// which goes to `out`: the float of v (1 + bound), which is then v's too.
inline bool round_within(double v, double bound, float &out) {
    const float low = float(v * (1 - bound)), high = float(v * (1 + bound));
    out = high;
    return float_bits(low) == float_bits(high);
}

// The logistic's quotient 1 / (e^x + 1) in doubles is taken where both ends
// of this bound round to one float (E17, E29).
const double logistic_bound = 0x1p-46;

// An error term in doubles, float(((gain * o) * (1 - o)) * factor), lies
// within 2^-51.4 of the model's extended value, and is taken where both ends
// of this bound round to one finite float (E18).
const double error_term_bound = 0x1p-50;

inline bool error_term(float gain, float o, float factor, float &term) {
    const double d = double(gain) * double(o) * (1.0 - double(o)) * double(factor);
    return round_within(d, error_term_bound, term) && finite(term);
}

// Whether a double lies within 2^14 units in the last place of a float
// midpoint (E20).
inline bool near_midpoint(double v) {
    return ((uint32_t(double_bits(v)) + (1u << 14)) & 0x1FFF8000u) == 0x10000000u;
}

// The OutputRange of a layer's outputs.
inline OutputRange output_range(const Layer &lower) {
    OutputRange range{1e300, 0.0};
    for (int k = 0; k <= lower.UnitCount; ++k) {
        const double o = lower.Outputs[k] < 0 ? -double(lower.Outputs[k]) : double(lower.Outputs[k]);
        if (!(o <= 3.5e38)) return {-1.0, 0.0};
        if (o != 0.0 && o < range.smallest) range.smallest = o;
        if (o > range.largest) range.largest = o;
    }
    return range;
}

// Whether a row with this |rate * term| may be adjusted in doubles (E25):
// every nonzero rate * term * output a normal float or an infinity, and
// every output finite unless rate * term is zero.
inline bool fast_row(double rate_term_magnitude, double smallest) {
    return rate_term_magnitude == 0 || rate_term_magnitude * smallest >= 0x1p-125;
}

// Whether the momentum leaves 2^-11 |momentum| and (1 + 2^-7) |momentum|
// normal floats, as the weight tests need (E25).
inline bool momentum_normal(float momentum) { return momentum == 0 || std::fabs(momentum) >= 0x1p-100f; }

// R, a bound of |q| over a row, from |rate * term| and the largest |output|.
inline double largest_step_of(double rate_term_magnitude, double largest) {
    return rate_term_magnitude * largest * (1 + 0x1p-20);
}

// What the adjustment of one weight needs from its row: rate * term (exact),
// the momentum, 2^-11 |momentum| and the new-weight test's least weight,
// 2^-11 of a bound of 2 |q| over the row, widened, plus 2^-114 (E24).
struct RowAdjustment {
    double rate_term;
    float momentum, momentum_share, least_weight;
};

inline float least_weight_of(double largest_step) { return float(0x1p-11 * 2 * largest_step + 0x1p-114); }

inline RowAdjustment row_adjustment(double rate_term, float momentum, const OutputRange &range) {
    return {rate_term, momentum, 0x1p-11f * std::fabs(momentum),
            least_weight_of(largest_step_of(std::fabs(rate_term), range.largest))};
}

// Two operations of the adjustment, as fma where the processor has one and
// in doubles elsewhere; each form is one rounding of the same exact value,
// or a margin that E24 bounds either way (E26).
#if defined(__FMA__) || defined(__ARM_FEATURE_FMA) || defined(__s390x__)
// momentum * delta + q, rounded once.
inline double momentum_sum(float momentum, float delta, double q) { return std::fma(double(momentum), double(delta), q); }
// |new_weight| - share |delta|, rounded once to a float.
inline float weight_margin(float new_weight, float share, float delta) {
    return std::fma(-share, std::fabs(delta), std::fabs(new_weight));
}
#else
// The product of two floats is exact in a double: the sum is rounded once.
inline double momentum_sum(float momentum, float delta, double q) { return double(momentum) * double(delta) + q; }
// Rounded once to a double, which E24's argument takes as it takes a float.
inline double weight_margin(float new_weight, float share, float delta) {
    return std::fabs(double(new_weight)) - double(share) * std::fabs(double(delta));
}
#endif

// One weight and delta adjusted in doubles: q = rate * term * output, s = (q
// + momentum * delta) + weight with the inner sum rounded once, taken when
// the new-weight test passes and neither double lies near a float midpoint
// (E24, E26); false, leaving both unchanged, when one may not be the model's.
inline bool adjusted_one(const RowAdjustment &row, double output, float &weight, float &delta) {
    const double q = row.rate_term * output;
    const double s = momentum_sum(row.momentum, delta, q) + double(weight);
    const float new_weight = float(s);
    const auto margin = weight_margin(new_weight, row.momentum_share, delta);
    if (!(margin >= row.least_weight) || near_midpoint(s) || near_midpoint(q)) return false;
    weight = new_weight;
    delta = float(q);
    return true;
}

} // namespace
} // namespace exactness
} // namespace plexa
