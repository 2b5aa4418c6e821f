// The weight adjustment of the AVX2 kernel: every weight and delta of a
// layer in double lanes, eight at a time, from one rounding of the inner
// sum, taken where no double lies near a float midpoint and the weight is
// large beside its step (E20 to E27, E31, E36 to E38, E46, E52); the rest
// goes to the reference.
#include "simulation/avx2/adjust.h"
#include "simulation/avx2/error_terms.h"
#include "simulation/avx2/kernel.h"
#include "simulation/avx2/logistic.h"
#include "simulation/avx2/vector.h"
#include "simulation/exactness.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace plexa {
namespace avx2 {
namespace {

using exactness::fast_row;
using exactness::largest_step_of;
using exactness::OutputRange;


// Lanes (of the low halves of two vectors of doubles, packed side by side)
// whose double lies within 2^14 units in the last place of a float midpoint
// (E20): the 29 bits below a float's significand are within 2^14 of 2^28, as
// exactness::near_midpoint tells for one. Shifted
// to the top of the lane and moved by 2^17, those values are the lowest
// 2^18 of the signed range. (One constant fewer than a mask and a compare
// for equality keeps the adjustment's values in registers.)
inline Lanes near_midpoint(Doubles a, Doubles b) {
    const Lanes low = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(a), _mm256_castpd_ps(b), 0x88));
    const Lanes moved = _mm256_add_epi32(_mm256_slli_epi32(low, 3), _mm256_set1_epi32(1 << 17));
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(0x80000000u + (1u << 18))), moved);
}

// One adjusted weight and delta per lane in doubles: q = rate * term * output
// rounded to a double, then s = (q + momentum * delta) + weight with the
// inner sum rounded once (momentum * delta is exact in a double).
struct Adjusted {
    Doubles weight, delta;
};

inline Adjusted adjusted(Doubles rate_term, Doubles momentum, Doubles o, __m128 weights, __m128 deltas) {
    const Doubles q = _mm256_mul_pd(rate_term, o);
    const Doubles a = _mm256_fmadd_pd(momentum, _mm256_cvtps_pd(deltas), q);
    return {_mm256_add_pd(a, _mm256_cvtps_pd(weights)), q};
}

inline Adjusted adjusted(const RowTerms &row, Doubles o, __m128 weights, __m128 deltas) {
    return adjusted(row.rate_term, row.momentum_v, o, weights, deltas);
}

// Eight adjusted weights and deltas as floats, in halves of four (stored as
// they are: joining them would cost a shuffle each), the lanes where one of
// their doubles lies near a float midpoint, and with the bound per column
// (see small_old_weights) the magnitudes of their outputs.
struct Eight {
    __m128 weights[2], deltas[2];
    Lanes near_midpoints;
    Floats magnitudes;
};

// Eight weights and deltas adjusted from two halves of four: the lower
// layer's outputs as doubles, the weights and the deltas.
inline Eight eight_of(const RowTerms &row, const Doubles (&outputs)[2], const __m128 (&weights)[2],
                      const __m128 (&deltas)[2], Floats magnitudes) {
    const Adjusted a = adjusted(row, outputs[0], weights[0], deltas[0]);
    const Adjusted b = adjusted(row, outputs[1], weights[1], deltas[1]);
    return {{_mm256_cvtpd_ps(a.weight), _mm256_cvtpd_ps(b.weight)},
            {_mm256_cvtpd_ps(a.delta), _mm256_cvtpd_ps(b.delta)},
            _mm256_or_si256(near_midpoint(a.weight, a.delta), near_midpoint(b.weight, b.delta)),
            magnitudes};
}

// Eight weights and deltas adjusted, from the lower layer's outputs (as
// doubles, and their magnitudes as floats).
template <bool by_column>
inline Eight adjusted_eight(const RowTerms &row, const double *outputs, const float *magnitudes, const float *weights,
                            const float *deltas) {
    return eight_of(row, {_mm256_loadu_pd(outputs), _mm256_loadu_pd(outputs + 4)},
                    {_mm_loadu_ps(weights), _mm_loadu_ps(weights + 4)}, {_mm_loadu_ps(deltas), _mm_loadu_ps(deltas + 4)},
                    by_column ? _mm256_loadu_ps(magnitudes) : _mm256_setzero_ps());
}

// The values of an eight are the model's when no double lies near a float
// midpoint and the weight s is large beside its step, 2|q| + |m| <= 2^11 |s|
// and |s| >= 2^-115 with m = momentum * delta (E20); the delta needs the
// midpoint test alone, since fast_row keeps every q out of the float
// subnormals (E21).
//
// Two tests show that requirement, and both fail for NaN and for infinite
// deltas. The first (small_old_weights) needs only the old weight w, so it is
// known early and does not wait for s; the second (small_new_weights) decides
// the eights that fail it, where w is about as small as its step.

// |w| - step_momentum |delta| for eight weights and their deltas.
inline Floats old_weight_margin(Floats step_momentum, Floats weights, Floats deltas) {
    return _mm256_fnmadd_ps(step_momentum, magnitude(deltas), magnitude(weights));
}

// Lanes that fail |w| - (1 + 2^-7) |momentum| |delta| > least_old_weight, a
// float of (1 + 2^-7) R + 2^-113 where R >= |q| over the row (E22). An
// infinite least_old_weight (R too large) passes nothing.
//
// With the bound per column, R is each column's own bound of |q|: the margin
// less step_rate |output| (step_rate a float of (1 + 2^-7)(1 + 2^-20) |rate
// * term|) against a least_old_weight of 2^-113 (E23); an infinite step_rate
// passes nothing.
template <bool by_column>
inline Lanes small_old_weights(const RowTerms &row, Floats weights, Floats deltas, Floats magnitudes) {
    Floats margin = old_weight_margin(row.step_momentum, weights, deltas);
    if (by_column) margin = _mm256_fnmadd_ps(row.step_rate, magnitudes, margin);
    return _mm256_castps_si256(_mm256_cmp_ps(margin, row.least_old_weight, _CMP_NGT_UQ));
}

// Lanes that fail |float(s)| - 2^-11 |momentum| |delta| >= least_weight,
// where least_weight is 2^-11 of a bound of 2|q| over the row, widened by
// 2^-20, plus 2^-114 (E24).
inline Lanes small_new_weights(const RowTerms &row, const Eight &e, Floats deltas) {
    const Floats margin = _mm256_fnmadd_ps(row.momentum_share, magnitude(deltas),
                                           magnitude(_mm256_set_m128(e.weights[1], e.weights[0])));
    return _mm256_castps_si256(_mm256_cmp_ps(margin, row.least_weight, _CMP_NGE_UQ));
}

// Whether every value of e, adjusted from the old weights and deltas, is the
// model's.
template <bool by_column>
inline bool model_eight(const RowTerms &row, const Eight &e, Floats weights, Floats deltas) {
    const Lanes old_test = small_old_weights<by_column>(row, weights, deltas, e.magnitudes);
    if (__builtin_expect(none(_mm256_or_si256(e.near_midpoints, old_test)), 1)) return true;
    return none(_mm256_or_si256(e.near_midpoints, small_new_weights(row, e, deltas)));
}

inline void store_eight(const Eight &e, float *weights, float *deltas) {
    _mm_storeu_ps(weights, e.weights[0]);
    _mm_storeu_ps(weights + 4, e.weights[1]);
    _mm_storeu_ps(deltas, e.deltas[0]);
    _mm_storeu_ps(deltas + 4, e.deltas[1]);
}

// exactness::output_range eight outputs at a time, as floats: their
// minimum and maximum are exact, and so is each one's conversion to a
// double, so the range is the same, but for an infinite smallest where no
// output is nonzero, which fast_row takes as it takes 1e300 (E39). The
// lanes past the last column are zeros, which count for neither.
OutputRange output_range(const Layer &lower) {
    const int columns = lower.UnitCount + 1;
    const Floats none_yet = _mm256_set1_ps(HUGE_VALF);
    Floats smallest = none_yet, largest = _mm256_setzero_ps(), outside = _mm256_setzero_ps();
    for (int k = 0; k < columns; k += 8) {
        const Floats eight = columns - k >= 8 ? _mm256_loadu_ps(lower.Outputs + k)
                                              : _mm256_maskload_ps(lower.Outputs + k, first_lanes(columns - k));
        const Floats o = magnitude(eight);
        outside = _mm256_or_ps(outside, _mm256_cmp_ps(o, _mm256_set1_ps(FLT_MAX), _CMP_NLE_UQ));
        smallest = _mm256_min_ps(smallest, _mm256_blendv_ps(o, none_yet, _mm256_cmp_ps(o, _mm256_setzero_ps(), _CMP_EQ_OQ)));
        largest = _mm256_max_ps(largest, o);
    }
    if (lane_bits(outside) != 0) return {-1.0, 0.0};
    auto reduce = [](Floats v, auto pick) {
        const __m128 four = pick(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 two = pick(four, _mm_movehl_ps(four, four));
        return double(_mm_cvtss_f32(pick(two, _mm_movehdup_ps(two))));
    };
    return {reduce(smallest, [](__m128 a, __m128 b) { return _mm_min_ps(a, b); }),
            reduce(largest, [](__m128 a, __m128 b) { return _mm_max_ps(a, b); })};
}

// Columns per pass over the rows; a last part shorter than the kernel's
// least part joins the one before it.
const int adjust_chunk = 512;

// The parts of a row that adjust_row leaves to the reference, unwritten:
// bit g of `eights` for the eight at column 8 g, bit i of `past` for column
// whole + i past the last whole eight.
struct Refused {
    uint64_t eights;
    unsigned past;
};

// Columns c0 .. c0 + count - 1 (at most 519) of row j. One or two columns
// past the last group of eight go one at a time. A row that ends with more
// ends with eight columns that overlap that group: they are computed first,
// from the values as they were, and stored last, where the overlapping
// columns get again the values they already hold (E27), and only where that
// group was stored. What fails a test is left to the caller (E41).
template <bool by_column> Refused adjust_row(const RowTerms &row, const double *outputs, int c0, int count) {
    float *weights = row.upper.Weights[row.j] + c0;
    float *deltas = row.upper.WeightDeltas[row.j] + c0;
    Refused refused{0, 0};
    auto store_or_refuse = [&](const Eight &e, int k) {
        if (model_eight<by_column>(row, e, _mm256_loadu_ps(weights + k), _mm256_loadu_ps(deltas + k)))
            store_eight(e, weights + k, deltas + k);
        else
            refused.eights |= uint64_t(1) << (k / 8);
    };
    const int whole = count / 8 * 8;
    const bool overlap = count - whole > 2;
    auto eight_at = [&](int k) {
        return adjusted_eight<by_column>(row, outputs + k, row.magnitudes + k, weights + k, deltas + k);
    };
    const Eight last = overlap ? eight_at(count - 8) : Eight{};
    const bool last_taken = overlap && model_eight<by_column>(row, last, _mm256_loadu_ps(weights + count - 8),
                                                              _mm256_loadu_ps(deltas + count - 8));
    // The next row's weights and deltas are fetched into the cache while this
    // row is adjusted: each row is an allocation of its own, and fetching
    // them a row ahead trains 256-512-256 about 5 % faster.
    const int next = row.j < row.upper.UnitCount ? row.j + 1 : row.j;
    const float *next_weights = row.upper.Weights[next] + c0, *next_deltas = row.upper.WeightDeltas[next] + c0;
    // Two eights a step, one after the other: computing both before testing
    // either ran out of registers (GCC 12 spilled 11 values a step to the
    // stack).
    int k = 0;
    for (; k + 16 <= whole; k += 16) {
        _mm_prefetch(reinterpret_cast<const char *>(next_weights + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(next_deltas + k), _MM_HINT_T0);
        store_or_refuse(eight_at(k), k);
        store_or_refuse(eight_at(k + 8), k + 8);
    }
    if (k < whole) {
        store_or_refuse(eight_at(k), k);
        k += 8;
    }
    if (!overlap) {
        for (; k < count; ++k)
            if (!adjusted_one(row, outputs[k], weights[k], deltas[k])) refused.past |= 1u << (k - whole);
    } else if (last_taken && !(refused.eights >> (whole / 8 - 1) & 1)) {
        store_eight(last, weights + count - 8, deltas + count - 8);
    } else {
        refused.past = (1u << (count - whole)) - 1;
    }
    return refused;
}

// The parts of columns c0 .. c0 + count - 1 of row j that adjust_row
// refused, each to the reference.
PLEXA_NO_INLINE void refer_parts(const Layer &lower, Layer &upper, int j, float rate, float momentum, int c0,
                                 int count, Refused refused) {
    for (; refused.eights; refused.eights &= refused.eights - 1) {
        const int from = c0 + 8 * __builtin_ctzll(refused.eights);
        reference::adjust_block(lower, upper, j, j, from, from + 8, rate, momentum);
    }
    for (; refused.past; refused.past &= refused.past - 1) {
        const int at = c0 + count / 8 * 8 + __builtin_ctz(refused.past);
        reference::adjust_block(lower, upper, j, j, at, at + 1, rate, momentum);
    }
}

// Columns per row and rows that the choice of the bound samples, the
// smallest share of a layer's eights that the sample may be, and the share
// of failures that decides it: each failure costs a branch that guesses
// wrong, about 40 cycles, where the bound per column costs about one cycle an
// eight and does not remove every failure.
const int sampled_columns = 32;
const int sampled_rows = 32;
const int eights_per_sampled = 32;
const int eights_per_failure = 25;

// Whether the old-weight test takes the bound per column in this call.
//
// With the bound per row, it bounds each step by R, the row's largest.
// Where many weights are small beside R (from fresh weights, in the first
// patterns, or where a few outputs are much larger than the rest), the
// bound per column fails far less; where few are, its extra instruction is
// paid for nothing. So the first columns of some rows spread over the layer
// are tested with the bound per row, as they stand before the call, and the
// bound per column is taken when more than one eight in eights_per_failure
// fails. Layers too small for a sample that costs little keep the bound per
// row.
bool bound_per_column(const Layer &lower, const Layer &upper, float rate, const OutputRange &range,
                      Floats step_momentum) {
    const long layer_eights = long(upper.UnitCount) * ((lower.UnitCount + 1) / 8);
    if (layer_eights < long(eights_per_sampled) * sampled_rows * sampled_columns / 8) return false;
    const int eights = std::min(sampled_columns, lower.UnitCount + 1) / 8;
    const int step = std::max(1, upper.UnitCount / sampled_rows);
    int sampled = 0, failed = 0;
    for (int j = 1; j <= upper.UnitCount; j += step) {
        const double magnitude = std::fabs(double(rate) * double(upper.Errors[j]));
        if (!fast_row(magnitude, range.smallest)) continue;
        const Floats least = _mm256_set1_ps(least_old_weight_of(largest_step_of(magnitude, range.largest)));
        for (int k = 0; k < 8 * eights; k += 8) {
            const Floats margin = old_weight_margin(step_momentum, _mm256_loadu_ps(upper.Weights[j] + k),
                                                    _mm256_loadu_ps(upper.WeightDeltas[j] + k));
            failed += lane_bits(_mm256_cmp_ps(margin, least, _CMP_NGT_UQ)) != 0;
            ++sampled;
        }
    }
    return failed * eights_per_failure > sampled;
}

inline CallTerms call_terms(const OutputRange &range, float momentum) {
    const float momentum_magnitude = std::fabs(momentum);
    return {range, exactness::momentum_normal(momentum),
            _mm256_set1_ps(0x1p-11f * momentum_magnitude), _mm256_set1_ps(float((1 + 0x1p-7) * momentum_magnitude))};
}

inline CallTerms call_terms(const Layer &lower, float momentum) { return call_terms(output_range(lower), momentum); }

// What adjust_row needs for row j, and whether the vectors may take it.
template <bool by_column>
inline RowTerms row_terms(const Layer &lower, Layer &upper, int j, float rate, float momentum, const CallTerms &call,
                          const float *magnitudes, bool &fast) {
    const RowBounds bounds = row_bounds<by_column>(upper, j, rate, call);
    fast = bounds.fast;
    return {lower, upper, j, rate, momentum,
            _mm256_set1_pd(bounds.rate_term), _mm256_set1_pd(momentum),
            call.momentum_share, _mm256_set1_ps(bounds.least_weight),
            call.step_momentum, _mm256_set1_ps(bounds.least_old_weight),
            _mm256_set1_ps(bounds.step_rate), magnitudes};
}

// Every row over columns c0 .. c0 + count - 1, whose outputs (as doubles) and
// their magnitudes are given from c0.
template <bool by_column>
PLEXA_NO_INLINE void adjust_columns(const Layer &lower, Layer &upper, float rate, float momentum,
                                    const CallTerms &call, const double *outputs, const float *magnitudes, int c0,
                                    int count) {
    for (int j = 1; j <= upper.UnitCount; ++j) {
        bool fast;
        const RowTerms row = row_terms<by_column>(lower, upper, j, rate, momentum, call, magnitudes, fast);
        if (!fast) {
            reference::adjust_block(lower, upper, j, j, c0, c0 + count, rate, momentum);
            continue;
        }
        const Refused refused = adjust_row<by_column>(row, outputs, c0, count);
        if (refused.eights | refused.past) refer_parts(lower, upper, j, rate, momentum, c0, count, refused);
    }
}

const WideRows eights = {adjust_columns<false>, adjust_columns<true>, 8};

// Layers of at most this many columns take each row in eights and halves of
// eights whose outputs are loaded once per call (E36).
const int short_columns = 16;

// GCC leaves some of the short rows' functions out of line in the larger
// instances, which then pass their vectors through memory.
#define PLEXA_SHORT inline __attribute__((always_inline))

// exactness::output_range of a short layer's outputs, from the bits of their
// magnitudes in eights of float lanes, zeros past the last column (E37).
template <int eights> PLEXA_SHORT OutputRange short_range(const Floats (&outputs)[eights]) {
    const Lanes magnitude_bits = _mm256_set1_epi32(0x7FFFFFFF), largest_finite = _mm256_set1_epi32(0x7F7FFFFF);
    Lanes smallest = _mm256_set1_epi32(-1), largest = _mm256_setzero_si256(), outside = _mm256_setzero_si256();
    for (const Floats &o : outputs) {
        const Lanes bits = _mm256_and_si256(_mm256_castps_si256(o), magnitude_bits);
        outside = _mm256_or_si256(outside, _mm256_cmpgt_epi32(bits, largest_finite));
        // Less one, a zero is the largest unsigned number and counts for no smallest.
        smallest = _mm256_min_epu32(smallest, _mm256_sub_epi32(bits, _mm256_set1_epi32(1)));
        largest = _mm256_max_epi32(largest, bits);
    }
    if (any(outside)) return {-1.0, 0.0};
    __m128i least = _mm_min_epu32(_mm256_castsi256_si128(smallest), _mm256_extracti128_si256(smallest, 1));
    __m128i most = _mm_max_epi32(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1));
    least = _mm_min_epu32(least, _mm_shuffle_epi32(least, 0x4E));
    most = _mm_max_epi32(most, _mm_shuffle_epi32(most, 0x4E));
    least = _mm_min_epu32(least, _mm_shuffle_epi32(least, 0xB1));
    most = _mm_max_epi32(most, _mm_shuffle_epi32(most, 0xB1));
    const uint32_t least_bits = uint32_t(_mm_cvtsi128_si32(least)) + 1;
    float smallest_output, largest_output;
    std::memcpy(&smallest_output, &least_bits, sizeof smallest_output);
    largest_output = _mm_cvtss_f32(_mm_castsi128_ps(most));
    return {least_bits == 0 ? 1e300 : double(smallest_output), double(largest_output)};
}

// What every short row of a call shares.
struct ShortLayer {
    CallTerms call;
    Doubles momentum;
};

// The terms of up to four rows, computed side by side (E38): rate * term,
// the bound of E22 for their old weights, and whether the vectors may take
// each row, lane by lane the operations of fast_row, largest_step_of and
// least_old_weight_of. Lanes past the last row hold a zero term.
struct FourRows {
    double rate_terms[4];
    float least_old_weights[4];
    unsigned fast; // bit r for row r
};

// The same terms in registers, lane r for row r.
struct FourRowTerms {
    Doubles rate_terms;
    __m128 least_old_weights;
    unsigned fast;
};

PLEXA_SHORT FourRowTerms four_row_terms(const float *errors, int count, float rate, const OutputRange &range) {
    const Doubles rate_term = _mm256_mul_pd(_mm256_set1_pd(rate), _mm256_cvtps_pd(load_first(errors, count)));
    const Doubles size = magnitude(rate_term);
    const Doubles fast = _mm256_or_pd(
        _mm256_cmp_pd(size, _mm256_setzero_pd(), _CMP_EQ_OQ),
        _mm256_cmp_pd(_mm256_mul_pd(size, _mm256_set1_pd(range.smallest)), _mm256_set1_pd(0x1p-125), _CMP_GE_OQ));
    const Doubles step = _mm256_mul_pd(_mm256_mul_pd(size, _mm256_set1_pd(range.largest)), _mm256_set1_pd(1 + 0x1p-20));
    const __m128 least =
        _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(1 + 0x1p-7), step), _mm256_set1_pd(0x1p-113)));
    return {rate_term, least, lane_bits(fast)};
}

PLEXA_SHORT FourRows four_rows(const float *errors, int count, float rate, const OutputRange &range) {
    const FourRowTerms terms = four_row_terms(errors, count, rate, range);
    FourRows four;
    _mm256_storeu_pd(four.rate_terms, terms.rate_terms);
    _mm_storeu_ps(four.least_old_weights, terms.least_old_weights);
    four.fast = terms.fast;
    return four;
}

// One short row: its weights and deltas, its rate * term and its bound of
// E22.
struct ShortRow {
    float *weights, *deltas;
    Doubles rate_term;
    float least_old_weight;
};

// A float for each half of eight lanes.
inline Floats halves(float low, float high) { return _mm256_set_m128(_mm_set1_ps(high), _mm_set1_ps(low)); }

// Eight weights and deltas from two halves of four columns, which may be of
// two rows, each half with its row's rate * term (E36).
PLEXA_SHORT Eight short_eight(const ShortLayer &layer, Doubles rate_low, Doubles rate_high,
                              const Doubles (&outputs)[2], Floats weights, Floats deltas) {
    const Adjusted low =
        adjusted(rate_low, layer.momentum, outputs[0], _mm256_castps256_ps128(weights), _mm256_castps256_ps128(deltas));
    const Adjusted high = adjusted(rate_high, layer.momentum, outputs[1], _mm256_extractf128_ps(weights, 1),
                                   _mm256_extractf128_ps(deltas, 1));
    return {{_mm256_cvtpd_ps(low.weight), _mm256_cvtpd_ps(high.weight)},
            {_mm256_cvtpd_ps(low.delta), _mm256_cvtpd_ps(high.delta)},
            _mm256_or_si256(near_midpoint(low.weight, low.delta), near_midpoint(high.weight, high.delta)),
            _mm256_setzero_ps()};
}

// The new-weight test of each half with its row's bound (E24).
PLEXA_SHORT Lanes short_new_weights(const ShortLayer &layer, const Eight &e, Floats deltas, const ShortRow &low,
                                    const ShortRow &high) {
    auto least_weight = [&](const ShortRow &row) {
        const double size = std::fabs(_mm256_cvtsd_f64(row.rate_term));
        return exactness::least_weight_of(largest_step_of(size, layer.call.range.largest));
    };
    const Floats margin = _mm256_fnmadd_ps(layer.call.momentum_share, magnitude(deltas),
                                           magnitude(_mm256_set_m128(e.weights[1], e.weights[0])));
    return _mm256_castps_si256(_mm256_cmp_ps(margin, halves(least_weight(low), least_weight(high)), _CMP_NGE_UQ));
}

// model_eight<false> with each half's least old weight (E22) and row.
PLEXA_SHORT bool short_model(const ShortLayer &layer, const Eight &e, Floats weights, Floats deltas, Floats least_old,
                             const ShortRow &low, const ShortRow &high) {
    const Floats margin = old_weight_margin(layer.call.step_momentum, weights, deltas);
    const Lanes small_old = _mm256_castps_si256(_mm256_cmp_ps(margin, least_old, _CMP_NGT_UQ));
    if (__builtin_expect(none(_mm256_or_si256(e.near_midpoints, small_old)), 1)) return true;
    return none(_mm256_or_si256(e.near_midpoints, short_new_weights(layer, e, deltas, low, high)));
}

// The first `count` (0 to 4) of four floats from `from`, and the largest
// float in the lanes after them, large beside any step, so that they seldom
// fail a test; nothing after them is read.
inline __m128 first_weights(const float *from, int count) {
    auto lane = [count](int k) { return k < count ? 0.0f : FLT_MAX; };
    const __m128 padding = _mm_setr_ps(lane(0), lane(1), lane(2), lane(3));
    if (count == 0) return padding;
    return count == 4 ? _mm_loadu_ps(from) : _mm_or_ps(load_first(from, count), padding);
}

inline __m128 first_deltas(const float *from, int count) { return count ? load_first(from, count) : _mm_setzero_ps(); }

// The first `count` (1 to 8) weights and deltas of e, as plain stores.
inline void store_first_of(const Eight &e, int count, float *weights, float *deltas) {
    if (count == 8) return store_eight(e, weights, deltas);
    store_first(weights, e.weights[0], count);
    store_first(deltas, e.deltas[0], count);
    if (count > 4) {
        store_first(weights + 4, e.weights[1], count - 4);
        store_first(deltas + 4, e.deltas[1], count - 4);
    }
}

// The short rows of a layer of `columns` columns: eights of whole columns,
// then the columns past them, in one eight of their own when there are six
// or seven, else in one half of an eight whose other half holds the same
// columns of the next row; with five, the first four so and the last one of
// four rows in one half, a lane per row. The lanes past a row's end hold the
// largest float as the weight, a delta and an output of zero, and are never
// stored.
template <int columns> class ShortRows {
    static const int whole = columns / 8, tail = columns % 8, first_tail = tail < 4 ? tail : 4;
    static const bool halved = tail <= 4, split = tail == 5;

    const Layer &lower;
    Layer &upper;
    float rate, momentum;
    ShortLayer layer;
    Doubles outputs[whole + (tail > 0)][2];

    void refer(int first, int last, int from, int to) {
        reference::adjust_block(lower, upper, first, last, from, to, rate, momentum);
    }

    // Eight g of row j, of which `count` columns exist (5 to 8).
    PLEXA_SHORT void eight(const ShortRow &row, int j, int g, int count) {
        float *weights = row.weights + 8 * g, *deltas = row.deltas + 8 * g;
        const Floats w = count == 8 ? _mm256_loadu_ps(weights)
                                    : _mm256_set_m128(first_weights(weights + 4, count - 4), _mm_loadu_ps(weights));
        const Floats d = count == 8 ? _mm256_loadu_ps(deltas)
                                    : _mm256_set_m128(first_deltas(deltas + 4, count - 4), _mm_loadu_ps(deltas));
        const Eight e = short_eight(layer, row.rate_term, row.rate_term, outputs[g], w, d);
        if (!short_model(layer, e, w, d, _mm256_set1_ps(row.least_old_weight), row, row))
            return refer(j, j, 8 * g, 8 * g + count);
        store_first_of(e, count, weights, deltas);
    }

    // The `first_tail` columns (1 to 4) past the whole eights of row j, and
    // of row j + 1 when `two`.
    template <bool two> PLEXA_SHORT void tail_halves(const ShortRow &a, const ShortRow &b, int j) {
        const int c = 8 * whole, n = first_tail;
        const Floats w = _mm256_set_m128(first_weights(b.weights + c, two ? n : 0), first_weights(a.weights + c, n));
        const Floats d = _mm256_set_m128(first_deltas(b.deltas + c, two ? n : 0), first_deltas(a.deltas + c, n));
        const Eight e = short_eight(layer, a.rate_term, b.rate_term,
                                    {outputs[whole][0], two ? outputs[whole][0] : _mm256_setzero_pd()}, w, d);
        if (!short_model(layer, e, w, d, halves(a.least_old_weight, b.least_old_weight), a, b))
            return refer(j, j + two, c, c + n);
        store_first(a.weights + c, e.weights[0], n);
        store_first(a.deltas + c, e.deltas[0], n);
        if (!two) return;
        store_first(b.weights + c, e.weights[1], n);
        store_first(b.deltas + c, e.deltas[1], n);
    }

    // The last column of the `count` rows (1 to 4) from row j, which are
    // the rows of four, in the low half of an eight, one lane per row with
    // its row's rate * term and bound (E46). A row that the vectors may not
    // take sends the column of all of them to the reference, as does a lane
    // that fails the old-weight test.
    template <int count> PLEXA_SHORT void last_column(const FourRows &four, int j) {
        const int c = columns - 1;
        const unsigned rows = (1u << count) - 1;
        if ((four.fast & rows) != rows) return refer(j, j + count - 1, c, columns);
        float *weights[4], *deltas[4];
        for (int r = 0; r < count; ++r) weights[r] = upper.Weights[j + r] + c, deltas[r] = upper.WeightDeltas[j + r] + c;
        auto column_of = [&](float *const (&of)[4], float padding) {
            auto lane = [&](int r) { return r < count ? *of[r] : padding; };
            return _mm_setr_ps(lane(0), lane(1), lane(2), lane(3));
        };
        const Floats w = _mm256_set_m128(_mm_set1_ps(FLT_MAX), column_of(weights, FLT_MAX));
        const Floats d = _mm256_set_m128(_mm_setzero_ps(), column_of(deltas, 0.0f));
        const Eight e = short_eight(layer, _mm256_loadu_pd(four.rate_terms), _mm256_setzero_pd(),
                                    {_mm256_set1_pd(lower.Outputs[c]), _mm256_setzero_pd()}, w, d);
        const Floats least_old = _mm256_set_m128(_mm_setzero_ps(), _mm_loadu_ps(four.least_old_weights));
        const Lanes small_old = _mm256_castps_si256(
            _mm256_cmp_ps(old_weight_margin(layer.call.step_momentum, w, d), least_old, _CMP_NGT_UQ));
        if (!none(_mm256_or_si256(e.near_midpoints, small_old))) return refer(j, j + count - 1, c, columns);
        auto put = [&](float *const (&of)[4], __m128 v) {
            *of[0] = _mm_cvtss_f32(v);
            if (count > 1) *of[1] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
            if (count > 2) *of[2] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 2));
            if (count > 3) *of[3] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 3));
        };
        put(weights, e.weights[0]);
        put(deltas, e.deltas[0]);
    }

    PLEXA_SHORT ShortRow row_of(const FourRows &four, int r, int j) {
        return {upper.Weights[j], upper.WeightDeltas[j], _mm256_broadcast_sd(&four.rate_terms[r]),
                four.least_old_weights[r]};
    }

    // Rows j and, when `two`, j + 1, which are rows r and r + 1 of four.
    template <bool two> PLEXA_SHORT void rows(const FourRows &four, int r, int j) {
        const unsigned both = two ? 3 : 1;
        if ((four.fast >> r & both) != both) return refer(j, j + two, 0, columns - split);
        const ShortRow a = row_of(four, r, j), b = two ? row_of(four, r + 1, j + 1) : a;
        for (int g = 0; g < whole; ++g) {
            eight(a, j, g, 8);
            if (two) eight(b, j + 1, g, 8);
        }
        if constexpr (tail > 0 && (halved || split)) {
            tail_halves<two>(a, b, j);
        } else if constexpr (tail > 0) {
            eight(a, j, whole, tail);
            if (two) eight(b, j + 1, whole, tail);
        }
    }

    void last_columns(const FourRows &four, int j, int count) {
        if (count == 1) last_column<1>(four, j);
        if (count == 2) last_column<2>(four, j);
        if (count == 3) last_column<3>(four, j);
    }

  public:
    ShortRows(const Layer &lower, Layer &upper, float rate, float momentum)
        : lower(lower), upper(upper), rate(rate), momentum(momentum) {
        Floats eights[whole + (tail > 0)];
        for (int g = 0; g < whole; ++g) eights[g] = _mm256_loadu_ps(lower.Outputs + 8 * g);
        if (tail > 0)
            eights[whole] = _mm256_set_m128(first_deltas(lower.Outputs + 8 * whole + 4, tail - first_tail),
                                            first_deltas(lower.Outputs + 8 * whole, first_tail));
        for (int g = 0; g < whole + (tail > 0); ++g) {
            outputs[g][0] = _mm256_cvtps_pd(_mm256_castps256_ps128(eights[g]));
            outputs[g][1] = _mm256_cvtps_pd(_mm256_extractf128_ps(eights[g], 1));
        }
        layer = {call_terms(short_range(eights), momentum), _mm256_set1_pd(momentum)};
    }

    void adjust() {
        if (!layer.call.momentum_normal) return refer(1, upper.UnitCount, 0, columns);
        for (int j = 1; j <= upper.UnitCount; j += 4) {
            const int count = std::min(4, upper.UnitCount + 1 - j);
            const FourRows four = four_rows(upper.Errors + j, count, rate, layer.call.range);
            if (count == 1) rows<false>(four, 0, j);
            if (count >= 2) rows<true>(four, 0, j);
            if (count == 3) rows<false>(four, 2, j + 2);
            if (count == 4) rows<true>(four, 2, j + 2);
            if (split && count == 4) last_column<4>(four, j);
            if (split && count < 4) last_columns(four, j, count);
        }
    }
};

template <int columns>
PLEXA_NO_INLINE void adjust_short_rows(const Layer &lower, Layer &upper, float rate, float momentum) {
    ShortRows<columns>(lower, upper, rate, momentum).adjust();
}

// The columns of the `rows` rows (1 to 4) of a tiny layer, one vector per
// column with a lane per row, zeros in the lanes past the last row.
template <int rows> struct TinyColumns {
    static const __m64 *pair_at(const float *p) { return reinterpret_cast<const __m64 *>(p); }

    // Columns c and c + 1: the pairs of two rows in each vector, then split.
    static void load_pair(float *const *row, int c, __m128 &first, __m128 &second) {
        const __m128 zero = _mm_setzero_ps();
        const __m128 a = rows > 1 ? _mm_loadh_pi(_mm_loadl_pi(zero, pair_at(row[0] + c)), pair_at(row[1] + c))
                                  : _mm_loadl_pi(zero, pair_at(row[0] + c));
        const __m128 b = rows > 3   ? _mm_loadh_pi(_mm_loadl_pi(zero, pair_at(row[2] + c)), pair_at(row[3] + c))
                         : rows > 2 ? _mm_loadl_pi(zero, pair_at(row[2] + c))
                                    : zero;
        first = _mm_shuffle_ps(a, b, 0x88);
        second = _mm_shuffle_ps(a, b, 0xDD);
    }

    static __m128 load_one(float *const *row, int c) {
        __m128 v = _mm_load_ss(row[0] + c);
        if (rows > 1) v = _mm_insert_ps(v, _mm_load_ss(row[1] + c), 0x10);
        if (rows > 2) v = _mm_insert_ps(v, _mm_load_ss(row[2] + c), 0x20);
        if (rows > 3) v = _mm_insert_ps(v, _mm_load_ss(row[3] + c), 0x30);
        return v;
    }

    template <int columns> static void load(float *const *row, __m128 (&column)[4]) {
        for (int c = 0; c + 1 < columns; c += 2) load_pair(row, c, column[c], column[c + 1]);
        if (columns % 2) column[columns - 1] = load_one(row, columns - 1);
    }

    // Each row's columns as store_first writes them: four as one store, else
    // a pair, then a single.
    static void store_pair(__m128 first, __m128 second, float *const *row, int c) {
        const __m128 low = _mm_unpacklo_ps(first, second), high = _mm_unpackhi_ps(first, second);
        _mm_storel_pi(reinterpret_cast<__m64 *>(row[0] + c), low);
        if (rows > 1) _mm_storeh_pi(reinterpret_cast<__m64 *>(row[1] + c), low);
        if (rows > 2) _mm_storel_pi(reinterpret_cast<__m64 *>(row[2] + c), high);
        if (rows > 3) _mm_storeh_pi(reinterpret_cast<__m64 *>(row[3] + c), high);
    }

    static void store_one(__m128 v, float *const *row, int c) {
        _mm_store_ss(row[0] + c, v);
        if (rows > 1) _mm_store_ss(row[1] + c, _mm_shuffle_ps(v, v, 1));
        if (rows > 2) _mm_store_ss(row[2] + c, _mm_shuffle_ps(v, v, 2));
        if (rows > 3) _mm_store_ss(row[3] + c, _mm_shuffle_ps(v, v, 3));
    }

    template <int columns> static void store(__m128 (&column)[4], float *const *row) {
        if (columns == 4) {
            _MM_TRANSPOSE4_PS(column[0], column[1], column[2], column[3]);
            for (int r = 0; r < rows; ++r) _mm_storeu_ps(row[r], column[r]);
            return;
        }
        if (columns >= 2) store_pair(column[0], column[1], row, 0);
        if (columns % 2) store_one(column[columns - 1], row, columns - 1);
    }
};

// A layer of at most four rows of at most four columns, whole in registers
// with a lane per row (E52): the rows' terms as four_row_terms computes them,
// two columns of every row in each eight, and each row stored as
// store_first writes it, in the pieces that the next forward pass loads and
// takes from the store buffer. A row that the vectors may not take, or a
// lane that fails a test, sends the layer to ShortRows before anything is
// stored.
template <int columns, int rows>
PLEXA_NO_INLINE void adjust_tiny_rows(const Layer &lower, Layer &upper, float rate, float momentum) {
    using Columns = TinyColumns<rows>;
    const __m128 outputs = load_first(lower.Outputs, columns);
    const ShortLayer layer = {call_terms(short_range<1>({_mm256_set_m128(_mm_setzero_ps(), outputs)}), momentum),
                              _mm256_set1_pd(momentum)};
    const FourRowTerms terms = four_row_terms(upper.Errors + 1, rows, rate, layer.call.range);
    const unsigned all = (1u << rows) - 1;
    if (!layer.call.momentum_normal || (terms.fast & all) != all)
        return adjust_short_rows<columns>(lower, upper, rate, momentum);
    __m128 weights[4], deltas[4];
    Columns::template load<columns>(upper.Weights + 1, weights);
    Columns::template load<columns>(upper.WeightDeltas + 1, deltas);
    Doubles output[4];
    for (int c = 0; c < columns; ++c) output[c] = _mm256_set1_pd(lower.Outputs[c]);
    const __m128i taken = _mm_cmpgt_epi32(_mm_set1_epi32(rows), _mm_setr_epi32(0, 1, 2, 3)); // the rows' lanes
    const Floats least_old = _mm256_set_m128(terms.least_old_weights, terms.least_old_weights);
    // The lanes among `lanes` (those of the rows, in each half that holds a
    // column) that fail the old-weight test.
    auto small_old = [&](Floats w, Floats d, Lanes lanes) {
        const Floats margin = old_weight_margin(layer.call.step_momentum, w, d);
        return _mm256_and_si256(lanes, _mm256_castps_si256(_mm256_cmp_ps(margin, least_old, _CMP_NGT_UQ)));
    };
    Lanes failed = _mm256_setzero_si256();
    for (int c = 0; c < columns; c += 2) {
        // An odd last column takes the low half, with zeros in the high one.
        const bool two = c + 1 < columns;
        const __m128 zero = _mm_setzero_ps();
        const Floats w = _mm256_set_m128(two ? weights[c + 1] : zero, weights[c]);
        const Floats d = _mm256_set_m128(two ? deltas[c + 1] : zero, deltas[c]);
        const Doubles high = two ? output[c + 1] : _mm256_setzero_pd();
        const Eight e = short_eight(layer, terms.rate_terms, terms.rate_terms, {output[c], high}, w, d);
        failed = _mm256_or_si256(failed, e.near_midpoints);
        failed = _mm256_or_si256(failed, small_old(w, d, _mm256_set_m128i(two ? taken : _mm_setzero_si128(), taken)));
        weights[c] = e.weights[0], deltas[c] = e.deltas[0];
        if (two) weights[c + 1] = e.weights[1], deltas[c + 1] = e.deltas[1];
    }
    if (!none(failed)) return adjust_short_rows<columns>(lower, upper, rate, momentum);
    Columns::template store<columns>(weights, upper.Weights + 1);
    Columns::template store<columns>(deltas, upper.WeightDeltas + 1);
}

using AdjustTinyRows = void (*)(const Layer &, Layer &, float, float);
const AdjustTinyRows adjust_tiny_rows_of[4][4] = {
    {adjust_tiny_rows<1, 1>, adjust_tiny_rows<1, 2>, adjust_tiny_rows<1, 3>, adjust_tiny_rows<1, 4>},
    {adjust_tiny_rows<2, 1>, adjust_tiny_rows<2, 2>, adjust_tiny_rows<2, 3>, adjust_tiny_rows<2, 4>},
    {adjust_tiny_rows<3, 1>, adjust_tiny_rows<3, 2>, adjust_tiny_rows<3, 3>, adjust_tiny_rows<3, 4>},
    {adjust_tiny_rows<4, 1>, adjust_tiny_rows<4, 2>, adjust_tiny_rows<4, 3>, adjust_tiny_rows<4, 4>}};

using AdjustShortRows = void (*)(const Layer &, Layer &, float, float);
const AdjustShortRows adjust_short_rows_of[short_columns] = {
    adjust_short_rows<1>,  adjust_short_rows<2>,  adjust_short_rows<3>,  adjust_short_rows<4>,
    adjust_short_rows<5>,  adjust_short_rows<6>,  adjust_short_rows<7>,  adjust_short_rows<8>,
    adjust_short_rows<9>,  adjust_short_rows<10>, adjust_short_rows<11>, adjust_short_rows<12>,
    adjust_short_rows<13>, adjust_short_rows<14>, adjust_short_rows<15>, adjust_short_rows<16>};

} // namespace

void adjust_rows(const Layer &lower, Layer &upper, float rate, float momentum, const WideRows &rows) {
    const int columns = lower.UnitCount + 1;
    const CallTerms call = call_terms(lower, momentum);
    const bool by_column = bound_per_column(lower, upper, rate, call.range, call.step_momentum);
    alignas(64) double outputs[adjust_chunk + 16];
    alignas(64) float magnitudes[adjust_chunk + 16];
    for (int c0 = 0; c0 < columns;) {
        int count = std::min(adjust_chunk, columns - c0);
        if (columns - c0 - count < rows.least_part) count = columns - c0;
        for (int k = 0; k < count; ++k) outputs[k] = lower.Outputs[c0 + k];
        if (by_column)
            for (int k = 0; k < count; ++k) magnitudes[k] = std::fabs(lower.Outputs[c0 + k]);
        (by_column ? rows.by_column : rows.by_row)(lower, upper, rate, momentum, call, outputs, magnitudes, c0, count);
        c0 += count;
    }
}

// A layer of at most four rows and four columns takes adjust_tiny_rows; the
// other layers of under eight columns and sixteen weights stay with the x87
// loop, which costs less there than the eights' set-up. Rows of up to sixteen
// columns skip the chunks, the copies and the bound per column of
// adjust_rows.
void adjust(const Layer &lower, Layer &upper, float rate, float momentum) {
    const int columns = lower.UnitCount + 1;
    if (columns <= 4 && upper.UnitCount >= 1 && upper.UnitCount <= 4)
        return adjust_tiny_rows_of[columns - 1][upper.UnitCount - 1](lower, upper, rate, momentum);
    if (columns < 8 && columns * upper.UnitCount < 16) return reference_kernel.adjust(lower, upper, rate, momentum);
    if (columns <= short_columns) return adjust_short_rows_of[columns - 1](lower, upper, rate, momentum);
    adjust_rows(lower, upper, rate, momentum, eights);
}

} // namespace avx2
} // namespace plexa
