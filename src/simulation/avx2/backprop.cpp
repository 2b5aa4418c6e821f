// Back-propagation in the AVX2 kernel: the back-propagated sums of a lower
// layer's units in float lanes, the columns of every row of the upper layer
// side by side, eight units to a vector and 64 to a block, with the quick
// test four rows at a time (step_tests.h); the fours of units in which a step
// is in doubt are summed again by the double-lane redo. Then the hidden
// units' error terms in doubles with an error bound (E18).
#include "simulation/avx2/kernel.h"
#include "simulation/avx2/step_tests.h"
#include "simulation/exactness.h"

#include <algorithm>
#include <cstdint>

namespace plexa {
namespace avx2 {
namespace {

// Back-propagated sums of lower units first .. first + 4 V - 1 into out, in
// double lanes: the columns of every row of upper, which lie side by side.
template <int V> void redo_back_sums(const Layer &upper, int first, float *out) {
    Doubles sums[V];
    for (int v = 0; v < V; ++v) sums[v] = _mm256_setzero_pd();
    unsigned to_reference = 0;
    for (int j = 1; j <= upper.UnitCount; ++j) {
        const float *row = upper.Weights[j] + first;
        const Doubles x = _mm256_set1_pd(upper.Errors[j]);
        for (int v = 0; v < V; ++v)
            double_step(sums[v], _mm256_cvtps_pd(_mm_loadu_ps(row + 4 * v)), x, to_reference, 4 * v);
    }
    to_reference |= store_double_sums(sums, out);
    for (; to_reference; to_reference &= to_reference - 1) {
        const int r = __builtin_ctz(to_reference);
        out[r] = reference::back_sum(upper, first + r);
    }
}

// Rows fetched ahead by back-propagation: its rows lie far apart, so the
// processor's own prefetching does not find them in time.
const int rows_ahead = 8;

// Fetches into the cache each 64-byte line that V vectors from `part` touch,
// whatever their alignment.
template <int V> inline void fetch_part(const float *part) {
    const char *bytes = reinterpret_cast<const char *>(part);
    for (int b = 0; b < 32 * V; b += 64) _mm_prefetch(bytes + b, _MM_HINT_T0);
    _mm_prefetch(bytes + 32 * V - 1, _MM_HINT_T0);
}

// Back-propagated sums of lower units first .. first + units - 1 (units <= 8 V)
// into out with float fma; gives the units (bit r for unit first + r) where a
// step may differ from the model, whose sums in out are to be summed again. The
// last vector reads only the columns that the rows have. The rows go four at
// a time with the forward pass's quick test (the lanes past the columns take
// no part in it); a four that fails it is stepped again from the sums before
// it, one row at a time with the per-step test and the closer look (E9 to
// E11).
template <int V, bool partial> uint64_t block_back_sums(const Layer &upper, int first, int units, float *out) {
    const Lanes last = first_lanes(units - 8 * (V - 1));
    auto load = [last](const float *row, int v) {
        return partial && v == V - 1 ? _mm256_maskload_ps(row + 8 * v, last) : _mm256_loadu_ps(row + 8 * v);
    };
    Floats sums[V];
    uint64_t doubt = 0;
    {
        // The first step adds w * x to +0, exactly (E5).
        const Floats x = _mm256_set1_ps(upper.Errors[1]);
        for (int v = 0; v < V; ++v)
            sums[v] = _mm256_fmadd_ps(load(upper.Weights[1] + first, v), x, _mm256_setzero_ps());
    }
    auto checked_row = [&](int j) {
        const float *row = upper.Weights[j] + first;
        const float error = upper.Errors[j];
        const Floats x = _mm256_set1_ps(error);
        if (adds_zero(error)) {
            for (int v = 0; v < V; ++v) zero_step(sums[v], load(row, v), x);
            return;
        }
        const StepBounds bounds = step_bounds(x);
        for (int v = 0; v < V; ++v) checked_step(sums[v], load(row, v), x, bounds, doubt, 8 * v);
    };
    int j = 2;
    for (; j + 3 <= upper.UnitCount; j += 4) {
        Floats before[V];
        for (int v = 0; v < V; ++v) before[v] = sums[v];
        Lanes largest = _mm256_set1_epi32(INT32_MIN);
        for (int k = 0; k < 4; ++k) {
            const float *row = upper.Weights[j + k] + first;
            if (j + k + rows_ahead <= upper.UnitCount) fetch_part<V>(upper.Weights[j + k + rows_ahead] + first);
            const Input in = input_of(upper.Errors[j + k]);
            const Floats x = _mm256_set1_ps(in.x);
            for (int v = 0; v < V; ++v) {
                const Floats w = load(row, v);
                Lanes value = quick_value(w, sums[v], in);
                if (partial && v == V - 1) value = _mm256_blendv_epi8(_mm256_set1_epi32(INT32_MIN), value, last);
                largest = _mm256_max_epi32(largest, value);
                sums[v] = _mm256_fmadd_ps(w, x, sums[v]);
            }
        }
        if (quick_pass(largest)) continue;
        for (int v = 0; v < V; ++v) sums[v] = before[v];
        for (int k = 0; k < 4; ++k) checked_row(j + k);
    }
    for (; j <= upper.UnitCount; ++j) checked_row(j);
    uint64_t to_reference = 0;
    for (int v = 0; v < V; ++v) {
        _mm256_storeu_ps(out + 8 * v, sums[v]);
        to_reference |= uint64_t(not_finite_lanes(sums[v])) << (8 * v);
    }
    for (to_reference &= ~doubt; to_reference; to_reference &= to_reference - 1) {
        const int r = __builtin_ctzll(to_reference);
        if (r < units) out[r] = reference::non_finite_back_sum(upper, first + r, out[r]);
    }
    return units < 64 ? doubt & ((uint64_t(1) << units) - 1) : doubt;
}

using BlockBackSums = uint64_t (*)(const Layer &, int, int, float *);
const BlockBackSums block_back_sums_of[2][block_vectors] = {
    {block_back_sums<1, false>, block_back_sums<2, false>, block_back_sums<3, false>, block_back_sums<4, false>,
     block_back_sums<5, false>, block_back_sums<6, false>, block_back_sums<7, false>, block_back_sums<8, false>},
    {block_back_sums<1, true>, block_back_sums<2, true>, block_back_sums<3, true>, block_back_sums<4, true>,
     block_back_sums<5, true>, block_back_sums<6, true>, block_back_sums<7, true>, block_back_sums<8, true>}};

// Back-propagated sums, in double lanes, of the fours of units among the
// first `units` that hold a unit of `doubt` (bit r for unit first + r); a
// last four cut short by `units` goes to the reference.
void redo_back_sums_of_fours(const Layer &upper, int first, int units, uint64_t doubt, float *out) {
    for (int four = 0; four < units; four += 4) {
        if (!(doubt >> four & 0xF)) continue;
        if (four + 4 <= units)
            redo_back_sums<1>(upper, first + four, out + four);
        else
            for (int r = four; r < units; ++r) out[r] = reference::back_sum(upper, first + r);
    }
}

// The error terms of four hidden units, float(((gain * o) * (1 - o)) * sum),
// in doubles, within 2^-51.4 of the model's extended value: a result is taken
// when both ends of a 2^-50 bound round to the same finite float
// (exactness::error_term in four lanes, E18). Bits 0..3 of the result give
// the lanes left to the reference.
inline unsigned error_terms_four(float gain, const float *outputs, const float *sums, float *terms) {
    const Doubles o = _mm256_cvtps_pd(_mm_loadu_ps(outputs));
    const Doubles slope =
        _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(double(gain)), o), _mm256_sub_pd(_mm256_set1_pd(1.0), o));
    const Doubles e = _mm256_mul_pd(slope, _mm256_cvtps_pd(_mm_loadu_ps(sums)));
    const RoundedFour rounded = round_within(e, exactness::error_term_bound);
    _mm_storeu_ps(terms, rounded.value);
    return lane_bits(_mm_andnot_si128(not_finite_mask(rounded.value), rounded.same)) ^ 0xF;
}

// Error terms of lower units first .. first + units - 1 from their sums.
void hidden_error_terms(float gain, Layer &lower, int first, int units, const float *sums) {
    int r = 0;
    for (; r + 4 <= units; r += 4) {
        float *terms = lower.Errors + first + r;
        const float *outputs = lower.Outputs + first + r;
        for (unsigned to_reference = error_terms_four(gain, outputs, sums + r, terms); to_reference; to_reference &= to_reference - 1) {
            const int lane = __builtin_ctz(to_reference);
            terms[lane] = reference::hidden_error_term(gain, outputs[lane], sums[r + lane]);
        }
    }
    for (; r < units; ++r)
        lower.Errors[first + r] = reference::hidden_error_term(gain, lower.Outputs[first + r], sums[r]);
}

// Back-propagated sums of a lower layer of at most eight units, one unit
// per lane in one register: every row is stepped as block_back_sums steps a
// row that it looks at closely, which for so few rows costs less than its
// quick test and its buffers. The units where a step may differ from the
// model, or whose sums end infinite or NaN, go to the reference.
void narrow_back_sums(const Layer &upper, int units, float *out) {
    const Lanes lanes = first_lanes(units);
    const Floats first_error = _mm256_set1_ps(upper.Errors[1]);
    // The first step adds w * x to +0, exactly (E5).
    Floats sum = _mm256_fmadd_ps(_mm256_maskload_ps(upper.Weights[1] + 1, lanes), first_error, _mm256_setzero_ps());
    uint64_t doubt = 0;
    for (int j = 2; j <= upper.UnitCount; ++j) {
        const Floats w = _mm256_maskload_ps(upper.Weights[j] + 1, lanes);
        const Floats x = _mm256_set1_ps(upper.Errors[j]);
        if (adds_zero(upper.Errors[j]))
            zero_step(sum, w, x);
        else
            checked_step(sum, w, x, step_bounds(x), doubt, 0);
    }
    _mm256_storeu_ps(out, sum);
    const unsigned to_reference = (unsigned(doubt) | not_finite_lanes(sum)) & ((1u << units) - 1);
    for (unsigned lanes_left = to_reference; lanes_left; lanes_left &= lanes_left - 1) {
        const int r = __builtin_ctz(lanes_left);
        out[r] = reference::back_sum(upper, 1 + r);
    }
}

} // namespace

void backpropagate(const Layer &upper, Layer &lower, float gain) {
    float sums[block_units];
    const int n = lower.UnitCount;
    if (n <= narrow_units && upper.UnitCount > 0 && upper.UnitCount <= narrow_units) {
        narrow_back_sums(upper, n, sums);
        return hidden_error_terms(gain, lower, 1, n, sums);
    }
    for (int first = 1; first <= n; first += block_units) {
        const int units = std::min(block_units, n + 1 - first);
        if (upper.UnitCount == 0)
            for (int r = 0; r < units; ++r) sums[r] = reference::back_sum(upper, first + r);
        else if (const uint64_t doubt = block_back_sums_of[units % 8 != 0][(units + 7) / 8 - 1](upper, first, units, sums))
            redo_back_sums_of_fours(upper, first, units, doubt, sums);
        hidden_error_terms(gain, lower, first, units, sums);
    }
}

} // namespace avx2
} // namespace plexa
