// Back-propagation in the AVX2 kernel: the back-propagated sums of a lower
// layer's units in float lanes, the columns of every row of the upper layer
// side by side, eight units to a vector and 64 to a block, with the quick
// test four rows at a time (step_tests.h); the fours of units in which a step
// is in doubt are summed again by the double-lane redo. Then the hidden
// units' error terms in doubles with an error bound (E18).
#include "simulation/avx2/error_terms.h"
#include "simulation/avx2/kernel.h"
#include "simulation/avx2/logistic.h"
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

// The units of `refused` (bit r for unit first + r) from the reference, with
// their back-propagated sums from `sums`: out of line, for the loops that
// seldom need it.
__attribute__((noinline, cold)) void refused_error_terms(float gain, Layer &lower, int first, const float *sums,
                                                         unsigned refused) {
    for (; refused; refused &= refused - 1) {
        const int r = __builtin_ctz(refused);
        lower.Errors[first + r] = reference::hidden_error_term(gain, lower.Outputs[first + r], sums[r]);
    }
}

// The error terms of lower units first .. first + count - 1 (count <= 4)
// from their sums in `sums` (E18), stored; the lanes past count are
// dropped. Gives the units left to the reference (bit r for unit first + r).
inline unsigned error_terms_into(float gain, Layer &lower, int first, int count, __m128 sums) {
    const FourTerms terms =
        error_terms_four(gain, _mm256_cvtps_pd(load_first(lower.Outputs + first, count)), _mm256_cvtps_pd(sums));
    store_first(lower.Errors + first, terms.value, count);
    return terms.refused & ((1u << count) - 1);
}

// Error terms of lower units first .. first + units - 1 from their sums.
void hidden_error_terms(float gain, Layer &lower, int first, int units, const float *sums) {
    for (int r = 0; r < units; r += 4) {
        const int count = std::min(4, units - r);
        const unsigned refused = count == 4 ? error_terms_into(gain, lower, first + r, 4, _mm_loadu_ps(sums + r))
                                            : error_terms_into(gain, lower, first + r, count, load_first(sums + r, count));
        if (__builtin_expect(refused != 0, 0)) refused_error_terms(gain, lower, first + r, sums + r, refused);
    }
}

// Back-propagated sums of a lower layer of at most eight units, one unit
// per lane in one register, the lanes past the units zeros: the same float
// fma steps as block_back_sums, one row at a time (for so few rows its
// quick test and buffers cost more). With `look`, a step that the per-step
// test (E9) picks out gets the closer look (E10, E11), which adds the lanes
// that may differ from the model to `doubt`; without it, the lanes of such
// steps are only gathered in `checked`, and the loop has no branch on the
// sums.
template <bool look> inline Floats narrow_back_sums(const Layer &upper, Lanes lanes, Lanes &checked, uint64_t &doubt) {
    const Floats first_error = _mm256_set1_ps(upper.Errors[1]);
    // The first step adds w * x to +0, exactly (E5).
    Floats sum = _mm256_fmadd_ps(_mm256_maskload_ps(upper.Weights[1] + 1, lanes), first_error, _mm256_setzero_ps());
    for (int j = 2; j <= upper.UnitCount; ++j) {
        const Floats w = _mm256_maskload_ps(upper.Weights[j] + 1, lanes);
        const Floats x = _mm256_set1_ps(upper.Errors[j]);
        if (adds_zero(upper.Errors[j]))
            zero_step(sum, w, x);
        else if (look)
            checked_step(sum, w, x, step_bounds(x), doubt, 0);
        else {
            checked = _mm256_or_si256(checked, steps_to_check(w, sum, step_bounds(x)));
            sum = _mm256_fmadd_ps(w, x, sum);
        }
    }
    return sum;
}

// The sums again with the closer look; the units where a step may differ
// from the model, or whose sums end infinite or NaN, go to the reference.
inline Floats looked_back_sums(const Layer &upper, int units) {
    Lanes checked = _mm256_setzero_si256();
    uint64_t doubt = 0;
    const Floats sum = narrow_back_sums<true>(upper, first_lanes(units), checked, doubt);
    const unsigned to_reference = (unsigned(doubt) | not_finite_lanes(sum)) & ((1u << units) - 1);
    alignas(32) float out[narrow_units];
    _mm256_store_ps(out, sum);
    for (unsigned lanes_left = to_reference; lanes_left; lanes_left &= lanes_left - 1) {
        const int r = __builtin_ctz(lanes_left);
        out[r] = reference::back_sum(upper, 1 + r);
    }
    return _mm256_load_ps(out);
}

// The refused error terms of a narrow layer, with its sums taken again (the
// same steps give the same sums).
__attribute__((noinline, cold)) void refused_narrow_error_terms(const Layer &upper, Layer &lower, float gain,
                                                                unsigned refused) {
    alignas(32) float sums[narrow_units];
    _mm256_store_ps(sums, looked_back_sums(upper, lower.UnitCount));
    refused_error_terms(gain, lower, 1, sums, refused);
}

// The error terms of a lower layer of at most eight units from its sums.
inline void narrow_error_terms(const Layer &upper, Layer &lower, float gain, Floats sums) {
    const int units = lower.UnitCount;
    unsigned refused = error_terms_into(gain, lower, 1, std::min(4, units), _mm256_castps256_ps128(sums));
    if (units > 4) refused |= error_terms_into(gain, lower, 5, units - 4, _mm256_extractf128_ps(sums, 1)) << 4;
    if (__builtin_expect(refused != 0, 0)) refused_narrow_error_terms(upper, lower, gain, refused);
}

__attribute__((noinline, cold)) void looked_narrow_backpropagate(const Layer &upper, Layer &lower, float gain) {
    narrow_error_terms(upper, lower, gain, looked_back_sums(upper, lower.UnitCount));
}

// Back-propagation into a lower layer of at most eight units from an upper
// one of one to eight: the sums stay in a register on their way to the
// error terms, and whatever is rarely needed is out of line, where no
// vector has to survive a call. The sums are taken again with the closer
// look only where the per-step test picks out a step. A sum that ends
// infinite or NaN needs no test of its own: its error term is refused, and
// the refused terms take their sums again by looked_back_sums, which sends
// it to the reference (E45).
PLEXA_NO_INLINE void narrow_backpropagate(const Layer &upper, Layer &lower, float gain) {
    const int units = lower.UnitCount;
    Lanes checked = _mm256_setzero_si256();
    uint64_t doubt = 0;
    const Floats sums = narrow_back_sums<false>(upper, first_lanes(units), checked, doubt);
    if (__builtin_expect((lane_bits(checked) & ((1u << units) - 1)) != 0, 0))
        return looked_narrow_backpropagate(upper, lower, gain);
    narrow_error_terms(upper, lower, gain, sums);
}

PLEXA_NO_INLINE void block_backpropagate(const Layer &upper, Layer &lower, float gain) {
    float sums[block_units];
    const int n = lower.UnitCount;
    for (int first = 1; first <= n; first += block_units) {
        const int units = std::min(block_units, n + 1 - first);
        if (upper.UnitCount == 0)
            for (int r = 0; r < units; ++r) sums[r] = reference::back_sum(upper, first + r);
        else if (const uint64_t doubt = block_back_sums_of[units % 8 != 0][(units + 7) / 8 - 1](upper, first, units, sums))
            redo_back_sums_of_fours(upper, first, units, doubt, sums);
        hidden_error_terms(gain, lower, first, units, sums);
    }
}

} // namespace

// The two paths in functions of their own, as in the forward pass: the
// narrow one then needs no frame for the block path's buffer.
void backpropagate(const Layer &upper, Layer &lower, float gain) {
    if (lower.UnitCount <= narrow_units && upper.UnitCount > 0 && upper.UnitCount <= narrow_units)
        return narrow_backpropagate(upper, lower, gain);
    block_backpropagate(upper, lower, gain);
}

} // namespace avx2
} // namespace plexa
