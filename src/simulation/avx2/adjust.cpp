// The weight adjustment of the AVX2 kernel: every weight and delta of a
// layer in double lanes, eight at a time, from one rounding of the inner
// sum, taken where no double lies near a float midpoint and the weight is
// large beside its step (E20 to E27, E31); the rest goes to the reference.
#include "simulation/avx2/adjust.h"
#include "simulation/avx2/kernel.h"
#include "simulation/avx2/logistic.h"
#include "simulation/avx2/vector.h"
#include "simulation/exactness.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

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

inline Adjusted adjusted(const RowTerms &row, Doubles o, __m128 weights, __m128 deltas) {
    const Doubles q = _mm256_mul_pd(row.rate_term, o);
    const Doubles a = _mm256_fmadd_pd(row.momentum_v, _mm256_cvtps_pd(deltas), q);
    return {_mm256_add_pd(a, _mm256_cvtps_pd(weights)), q};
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

inline CallTerms call_terms(const Layer &lower, float momentum) {
    const float momentum_magnitude = std::fabs(momentum);
    return {output_range(lower), exactness::momentum_normal(momentum),
            _mm256_set1_ps(0x1p-11f * momentum_magnitude), _mm256_set1_ps(float((1 + 0x1p-7) * momentum_magnitude))};
}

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

// Layers of at most this many columns take each row in one or two eights
// whose outputs are loaded once per call.
const int short_columns = 16;

// The first `count` (1 to 8) of eight floats from `from`, and `past` in the
// lanes after them; nothing after them is read.
inline Floats load_first(const float *from, int count, Lanes present, Floats past) {
    if (count == 8) return _mm256_loadu_ps(from);
    return _mm256_or_ps(_mm256_maskload_ps(from, present), past);
}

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

// Every row of a layer of at most 8 * eights columns (E31). The last eight
// holds `last` columns; its other lanes hold an output and a delta of zero
// and the largest float as the weight, large beside any step, so that they
// seldom fail a test; they are never stored.
template <int eights> PLEXA_NO_INLINE void adjust_short_rows(const Layer &lower, Layer &upper, float rate, float momentum) {
    const int last = lower.UnitCount + 1 - 8 * (eights - 1);
    const Lanes present = first_lanes(last);
    const Floats zeros = _mm256_setzero_ps();
    const Floats padding = _mm256_andnot_ps(_mm256_castsi256_ps(present), _mm256_set1_ps(FLT_MAX));
    Doubles outputs[eights][2];
    for (int g = 0; g < eights; ++g) {
        const Floats o = load_first(lower.Outputs + 8 * g, g + 1 < eights ? 8 : last, present, zeros);
        outputs[g][0] = _mm256_cvtps_pd(_mm256_castps256_ps128(o));
        outputs[g][1] = _mm256_cvtps_pd(_mm256_extractf128_ps(o, 1));
    }
    const CallTerms call = call_terms(lower, momentum);
    for (int j = 1; j <= upper.UnitCount; ++j) {
        bool fast;
        const RowTerms row = row_terms<false>(lower, upper, j, rate, momentum, call, nullptr, fast);
        for (int g = 0; g < eights; ++g) {
            const int count = g + 1 < eights ? 8 : last;
            float *weights = upper.Weights[j] + 8 * g, *deltas = upper.WeightDeltas[j] + 8 * g;
            const Floats w = load_first(weights, count, present, padding), d = load_first(deltas, count, present, zeros);
            const Eight e = eight_of(row, outputs[g], {_mm256_castps256_ps128(w), _mm256_extractf128_ps(w, 1)},
                                     {_mm256_castps256_ps128(d), _mm256_extractf128_ps(d, 1)}, zeros);
            if (fast && model_eight<false>(row, e, w, d))
                store_first_of(e, count, weights, deltas);
            else
                reference::adjust_block(lower, upper, j, j, 8 * g, 8 * g + count, rate, momentum);
        }
    }
}

using AdjustShortRows = void (*)(const Layer &, Layer &, float, float);
const AdjustShortRows adjust_short_rows_of[short_columns / 8] = {adjust_short_rows<1>, adjust_short_rows<2>};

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

// Rows shorter than a vector are quicker with the reference's x87 code,
// which this call reaches without setting up the vectors' work; rows of up to
// sixteen columns skip the chunks, the copies and the bound per column of
// adjust_rows.
void adjust(const Layer &lower, Layer &upper, float rate, float momentum) {
    const int columns = lower.UnitCount + 1;
    if (columns < 8) return reference_kernel.adjust(lower, upper, rate, momentum);
    if (columns <= short_columns) return adjust_short_rows_of[(columns - 1) / 8](lower, upper, rate, momentum);
    adjust_rows(lower, upper, rate, momentum, eights);
}

} // namespace avx2
} // namespace plexa
