// The forward pass of the AVX2 kernel: the net inputs of a layer's units in
// float lanes, eight units to a vector and 64 units to a block, with the
// quick test of four steps and the closer look (step_tests.h); a block in
// which a step is in doubt is summed again by the double-lane redo, 32 units
// at a time. Layers of two to eight units take one vector without the
// block's machinery and a quick test of every step with no branch, and a
// layer of one unit steps its sum in one lane and tests the steps
// afterwards, one step per lane; their rare failures take the per-step
// test and the closer look. The outputs come from the logistic (logistic.h).
//
// Weights move into vectors across units on the fly, in registers or a stack
// buffer: no copy of the weights outlives a call, so a host may write them
// between calls.
#include "simulation/avx2/forward.h"
#include "simulation/avx2/kernel.h"
#include "simulation/avx2/logistic.h"
#include "simulation/avx2/step_tests.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace plexa {
namespace avx2 {
namespace {

// The double-lane redo takes up to 32 units, eight vectors of four doubles,
// and moves their weights into a stack buffer 128 columns at a time.
const int redo_vectors = 8;
const int redo_units = 4 * redo_vectors;
const int redo_columns = 128;

using Transposed = float[redo_columns][redo_units];

// Columns c0 .. c0 + count - 1 of `rows` rows from `first`, one column per
// line of t; lanes of missing rows get 0. Four rows move at a time.
void transpose(float *const *first, int rows, int lanes, int c0, int count, Transposed &t) {
    for (int g = 0; g < lanes; g += 4) {
        int c = 0;
        if (g + 4 <= rows) {
            const float *r0 = first[g] + c0, *r1 = first[g + 1] + c0, *r2 = first[g + 2] + c0,
                        *r3 = first[g + 3] + c0;
            for (; c + 4 <= count; c += 4) {
                __m128 a = _mm_loadu_ps(r0 + c), b = _mm_loadu_ps(r1 + c), e = _mm_loadu_ps(r2 + c),
                       f = _mm_loadu_ps(r3 + c);
                _MM_TRANSPOSE4_PS(a, b, e, f);
                _mm_store_ps(&t[c][g], a);
                _mm_store_ps(&t[c + 1][g], b);
                _mm_store_ps(&t[c + 2][g], e);
                _mm_store_ps(&t[c + 3][g], f);
            }
        }
        for (; c < count; ++c)
            for (int r = g; r < g + 4; ++r) t[c][r] = r < rows ? first[r][c0 + c] : 0.0f;
    }
}

// Net inputs of upper units first .. first + rows - 1 (rows <= 4 V) into
// out, in double lanes.
template <int V>
void redo_net_inputs(const Layer &lower, const Layer &upper, int first, int rows, float *out, Transposed &t) {
    Doubles sums[V];
    for (int v = 0; v < V; ++v) sums[v] = _mm256_setzero_pd();
    unsigned to_reference = 0;
    const int columns = lower.UnitCount + 1;
    for (int c0 = 0; c0 < columns; c0 += redo_columns) {
        const int count = std::min(redo_columns, columns - c0);
        transpose(upper.Weights + first, rows, 4 * V, c0, count, t);
        for (int c = 0; c < count; ++c) {
            const Doubles x = _mm256_set1_pd(lower.Outputs[c0 + c]);
            for (int v = 0; v < V; ++v)
                double_step(sums[v], _mm256_cvtps_pd(_mm_load_ps(&t[c][4 * v])), x, to_reference, 4 * v);
        }
    }
    to_reference |= store_double_sums(sums, out);
    for (; to_reference; to_reference &= to_reference - 1) {
        const int r = __builtin_ctz(to_reference);
        if (r < rows) out[r] = reference::net_input(lower, upper.Weights[first + r]);
    }
}

using RedoNetInputs = void (*)(const Layer &, const Layer &, int, int, float *, Transposed &);
const RedoNetInputs redo_net_inputs_of[redo_vectors] = {
    redo_net_inputs<1>, redo_net_inputs<2>, redo_net_inputs<3>, redo_net_inputs<4>,
    redo_net_inputs<5>, redo_net_inputs<6>, redo_net_inputs<7>, redo_net_inputs<8>};


// Inputs c0 .. c0 + count - 1 of the lower layer.
void prepare_inputs(const Layer &lower, int c0, int count, Input *inputs) {
    int c = 0;
    for (; c + 8 <= count; c += 8) eight_inputs(lower.Outputs + c0 + c, inputs + c);
    for (; c < count; ++c) inputs[c] = input_of(lower.Outputs[c0 + c]);
}

// Carries the sums of G groups of eight rows (from `rows`) over the fours
// of columns c0 .. c0 + end - 1 (end a multiple of four), keeping the sum
// of group g before four i in before[g][i] and setting bit i of failed[g]
// when that four fails the quick test. The loop has no branch on the data
// and no call, which keeps the sums in registers; the groups take each
// step in turn, so that their chains of fma advance together.
template <int G> void quick_fours(const float *const *rows, const Input *inputs, int c0, int end, Floats *sums,
                                  Floats (*before)[chunk_fours], uint64_t *failed) {
    Floats s[G];
    for (int g = 0; g < G; ++g) {
        s[g] = sums[g];
        failed[g] = 0;
    }
    for (int c = 0; c < end; c += 4) {
        Floats w[G][4];
        Lanes largest[G];
        for (int g = 0; g < G; ++g) {
            transpose_four(rows + 8 * g, c0 + c, w[g]);
            before[g][c / 4] = s[g];
            largest[g] = quick_value(w[g][0], s[g], inputs[c]);
            s[g] = _mm256_fmadd_ps(w[g][0], _mm256_set1_ps(inputs[c].x), s[g]);
        }
#pragma GCC unroll 3
        for (int k = 1; k < 4; ++k)
            for (int g = 0; g < G; ++g) {
                largest[g] = _mm256_max_epi32(largest[g], quick_value(w[g][k], s[g], inputs[c + k]));
                s[g] = _mm256_fmadd_ps(w[g][k], _mm256_set1_ps(inputs[c + k].x), s[g]);
            }
        for (int g = 0; g < G; ++g) failed[g] |= uint64_t(!quick_pass(largest[g])) << (c / 4);
    }
    for (int g = 0; g < G; ++g) sums[g] = s[g];
}

// The lanes where the step of eight sums over input `in` may differ from
// the model; the sum moves on.
inline Lanes step_doubt(Floats &sum, Floats w, const Input &in) {
    const Floats x = _mm256_set1_ps(in.x);
    const Floats r = _mm256_fmadd_ps(w, x, sum);
    const Lanes check = steps_to_check(w, sum, step_bounds(x));
    const Lanes doubt = adds_zero(in.x) ? _mm256_setzero_si256() : closer_look(w, x, sum, r, check);
    sum = r;
    return doubt;
}

// step_doubt for a step where no lane has D > 38; the lanes that have are
// added to `high`, and their doubt is not in the result. Without a branch:
// the checks of a step that adds a zero are computed and dropped.
inline Lanes low_step_doubt(Floats &sum, Floats w, const Input &in, Lanes &high) {
    const Floats x = _mm256_set1_ps(in.x);
    const Floats r = _mm256_fmadd_ps(w, x, sum);
    const Lanes counted = _mm256_castps_si256(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NEQ_UQ));
    const Checks checks = step_checks(w, sum, step_bounds(x));
    high = _mm256_or_si256(high, _mm256_and_si256(counted, checks.high));
    const Lanes band = _mm256_and_si256(counted, checks.band);
    const Lanes doubt = _mm256_and_si256(band, midway_lanes(w, x, sum, r, units_of(r)));
    sum = r;
    return doubt;
}

// Steps the sum of the eight rows from `rows` over the four columns c0 + c
// .. c0 + c + 3, or the one column c0 + c when `one`; true when one of the
// steps may differ from the model. Every step gets the closer look, which
// costs less than branches that guess wrong. The fours that fail the quick
// test nearly all have small steps (w * x 2^-17 to 2^-27 of the sum, mostly a
// small weight or input beside a large sum): they get the shorter look for
// D <= 38 first, and the whole one only if a lane has D > 38.
} // namespace

__attribute__((noinline)) bool steps_in_doubt(const float *const *rows, const Input *inputs, int c0, int c, bool one,
                                              Floats &sum) {
    if (one) {
        const Lanes doubt = step_doubt(sum, column(rows, c0 + c), inputs[c]);
        return any(doubt);
    }
    Floats w[4];
    transpose_four(rows, c0 + c, w);
    const Floats start = sum;
    Lanes doubt = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) doubt = _mm256_or_si256(doubt, low_step_doubt(sum, w[k], inputs[c + k], high));
    if (__builtin_expect(any(high), 0)) {
        sum = start;
        doubt = _mm256_setzero_si256();
        for (int k = 0; k < 4; ++k) doubt = _mm256_or_si256(doubt, step_doubt(sum, w[k], inputs[c + k]));
    }
    return any(doubt);
}

bool tail_sums(const float *const *rows, const Input *inputs, int c0, int count, int groups, Floats *sums) {
    for (int c = count / 4 * 4; c < count; ++c)
        for (int g = 0; g < groups; ++g) {
            const Floats w = column(rows + 8 * g, c0 + c);
            const Lanes outside = _mm256_cmpgt_epi32(quick_value(w, sums[g], inputs[c]), _mm256_set1_epi32(quick_limit));
            if (none(outside))
                sums[g] = _mm256_fmadd_ps(w, _mm256_set1_ps(inputs[c].x), sums[g]);
            else if (steps_in_doubt(rows + 8 * g, inputs, c0, c, true, sums[g]))
                return false;
        }
    return true;
}

namespace {

// The sums of G groups of eight rows carried over inputs c0 .. c0 + count -
// 1; false when a step may differ from the model.
template <int G> bool group_sums(const float *const *rows, const Input *inputs, int c0, int count, Floats *sums) {
    const int whole = count / 4 * 4;
    Floats before[G][chunk_fours];
    uint64_t failed[G];
    quick_fours<G>(rows, inputs, c0, whole, sums, before, failed);
    for (int g = 0; g < G; ++g)
        for (uint64_t f = failed[g]; f; f &= f - 1) {
            const int i = __builtin_ctzll(f);
            if (steps_in_doubt(rows + 8 * g, inputs, c0, 4 * i, false, before[g][i])) return false;
        }
    return tail_sums(rows, inputs, c0, count, G, sums);
}

} // namespace

bool chunk_sums(const float *const *rows, const Input *inputs, int c0, int count, int groups, Floats *sums) {
    int g = 0;
    for (; g + 2 <= groups; g += 2)
        if (!group_sums<2>(rows + 8 * g, inputs, c0, count, sums + g)) return false;
    return g == groups || group_sums<1>(rows + 8 * g, inputs, c0, count, sums + g);
}

namespace {

// Net inputs of upper units first .. first + rows - 1 (rows <= 64) into out
// with float fma, eight units to a vector; false if a step may differ from
// the model. The rows move into the vectors four columns at a time, in
// registers; lanes past the last row repeat it, and are dropped.
bool block_net_inputs(const Layer &lower, const Layer &upper, int first, int rows, float *out, ChunkSums sums_of) {
    const int groups = (rows + 7) / 8;
    const float *row[block_units];
    for (int r = 0; r < 8 * groups; ++r) row[r] = upper.Weights[first + std::min(r, rows - 1)];
    // The first step adds w * x to +0, exactly (E5).
    Floats sums[block_vectors];
    const Floats bias = _mm256_set1_ps(lower.Outputs[0]);
    for (int g = 0; g < groups; ++g) sums[g] = _mm256_fmadd_ps(column(row + 8 * g, 0), bias, _mm256_setzero_ps());
    Input inputs[input_chunk];
    const int columns = lower.UnitCount + 1;
    for (int c0 = 1; c0 < columns; c0 += input_chunk) {
        const int count = std::min(input_chunk, columns - c0);
        prepare_inputs(lower, c0, count, inputs);
        if (!sums_of(row, inputs, c0, count, groups, sums)) return false;
    }
    uint64_t to_reference = 0;
    for (int g = 0; g < groups; ++g) {
        _mm256_storeu_ps(out + 8 * g, sums[g]);
        to_reference |= uint64_t(not_finite_lanes(sums[g])) << (8 * g);
    }
    for (; to_reference; to_reference &= to_reference - 1) {
        const int r = __builtin_ctzll(to_reference);
        if (r < rows) out[r] = reference::non_finite_net_input(lower, upper.Weights[first + r], out[r]);
    }
    return true;
}

// Net inputs of up to 64 units in double lanes, 32 at a time.
void redo_block_net_inputs(const Layer &lower, const Layer &upper, int first, int rows, float *out) {
    alignas(32) Transposed t;
    for (int done = 0; done < rows; done += redo_units) {
        const int part = std::min(redo_units, rows - done);
        redo_net_inputs_of[(part + 3) / 4 - 1](lower, upper, first + done, part, out + done, t);
    }
}

// Columns c0 .. c0 + 3 of one row, zeros past its last column.
inline __m128 four_columns(const float *row, int c0, int columns) {
    if (c0 + 4 <= columns) return _mm_loadu_ps(row + c0);
    const __m128i lanes = _mm_cmpgt_epi32(_mm_set1_epi32(columns - c0), _mm_setr_epi32(0, 1, 2, 3));
    return _mm_maskload_ps(row + c0, lanes);
}

// The sums of the units of an upper layer of at most eight, one unit per
// lane: the same float fma steps as block_net_inputs, with each four columns
// of the rows transposed in registers. With `look`, a step that the per-step
// test (E9) picks out gets the closer look (E10, E11), which adds the lanes
// that may differ from the model to `doubt`; without it, the lanes of such
// steps are only gathered in `checked`, and the loop has no branch on the
// sums. The rows that the layer lacks are zeros, loaded by no instruction.
template <int units, bool look>
inline Floats narrow_sums(const Layer &lower, const Layer &upper, Lanes &checked, uint64_t &doubt) {
    const int columns = lower.UnitCount + 1;
    Floats sum = _mm256_setzero_ps();
    for (int c0 = 0; c0 < columns; c0 += 4) {
        __m128 rows[narrow_units];
        for (int r = 0; r < narrow_units; ++r)
            rows[r] = r < units ? four_columns(upper.Weights[1 + r], c0, columns) : _mm_setzero_ps();
        Floats a[4], w[4];
        for (int k = 0; k < 4; ++k) a[k] = _mm256_set_m128(rows[k + 4], rows[k]);
        transpose_halves(a, w);
        const int count = std::min(4, columns - c0);
        for (int c = 0; c < count; ++c) {
            const float input = lower.Outputs[c0 + c];
            const Floats x = _mm256_set1_ps(input);
            if (c0 + c == 0)
                // The first step adds w * x to +0, exactly (E5).
                sum = _mm256_fmadd_ps(w[c], x, _mm256_setzero_ps());
            else if (input == 0.0f)
                zero_step(sum, w[c], x);
            else if (look)
                checked_step(sum, w[c], x, step_bounds(x), doubt, 0);
            else {
                checked = _mm256_or_si256(checked, steps_to_check(w[c], sum, step_bounds(x)));
                sum = _mm256_fmadd_ps(w[c], x, sum);
            }
        }
    }
    return sum;
}

// Net inputs of the units of an upper layer of at most eight, for the layers
// whose fast sums (below) may differ from the model or end infinite or NaN.
// The sums are taken again with the per-step test, without a branch on
// them, and a third time with the closer look only if a unit has a step that
// the test picks out. A unit whose sum may differ from the model, or ends
// infinite or NaN, goes to the reference.
template <int units> Floats checked_narrow_net_inputs(const Layer &lower, const Layer &upper) {
    Lanes checked = _mm256_setzero_si256();
    uint64_t doubt = 0;
    Floats sum = narrow_sums<units, false>(lower, upper, checked, doubt);
    // The lanes past the units hold zeros, whose steps the test may pick out.
    if ((lane_bits(checked) & ((1u << units) - 1)) != 0) sum = narrow_sums<units, true>(lower, upper, checked, doubt);
    const unsigned to_reference = (unsigned(doubt) | not_finite_lanes(sum)) & ((1u << units) - 1);
    if (to_reference == 0) return sum;
    float sums[narrow_units];
    _mm256_storeu_ps(sums, sum);
    for (unsigned lanes = to_reference; lanes; lanes &= lanes - 1) {
        const int r = __builtin_ctz(lanes);
        sums[r] = reference::net_input(lower, upper.Weights[1 + r]);
    }
    return _mm256_loadu_ps(sums);
}

// Step `lane` of a group of eight steps of the sum in lane 0: the weight,
// the input and the sum before the step go to that lane of w, x and before.
// Each value is a scalar load or the sum itself: a vector load of weights
// or outputs stored one by one just before would wait for the stores.
template <int lane>
inline void lane_step(const float *wl, const float *xl, __m128 &sum, __m128 (&w)[2], __m128 (&x)[2],
                      __m128 (&before)[2]) {
    const __m128 ws = _mm_load_ss(wl + lane), xs = _mm_load_ss(xl + lane);
    const int half = lane / 4, place = (lane % 4) << 4;
    w[half] = _mm_insert_ps(w[half], ws, place);
    x[half] = _mm_insert_ps(x[half], xs, place);
    before[half] = _mm_insert_ps(before[half], sum, place);
    sum = _mm_fmadd_ss(ws, xs, sum);
}

// An address `lanes` floats before p, which may lie before p's array: only
// lanes from there on are read.
inline const float *lanes_before(const float *p, int lanes) {
    return reinterpret_cast<const float *>(reinterpret_cast<std::uintptr_t>(p) - std::uintptr_t(lanes) * sizeof(float));
}

// The steps of one unit's sum that the per-step test (E9) picks out, one
// step per lane with its weight, input and the sum before it, among the
// steps of nonzero inputs (E4).
inline Lanes unit_steps_to_check(Floats weights, Floats inputs, Floats sums) {
    const Lanes zero = _mm256_castps_si256(_mm256_cmp_ps(inputs, _mm256_setzero_ps(), _CMP_EQ_OQ));
    return _mm256_andnot_si256(zero, steps_to_check(weights, sums, step_bounds(inputs)));
}

// The sum of a layer's one unit, in lane 0: its steps one after another as
// float fma in one lane, tested afterwards eight steps at a time with one
// step per lane (E42): a lane gets the weight, the input and the sum before
// its step, the per-step test (E9) takes them as it takes eight units, and
// the lanes it picks out among the steps of nonzero inputs (E4) go to
// `checked`. The first step, from +0, is exact (E5) and not tested. The
// last `count` lanes take a group's steps, so that each lane's code is
// fixed: the switch enters at the first of them; the lanes before it hold
// zero inputs.
inline __m128 one_unit_sum(const float *w, const float *x, int columns, Lanes &checked) {
    __m128 sum = _mm_fmadd_ss(_mm_load_ss(w), _mm_load_ss(x), _mm_setzero_ps());
    for (int c = 1; c < columns; c += 8) {
        const int count = std::min(8, columns - c);
        const float *wl = lanes_before(w + c, 8 - count), *xl = lanes_before(x + c, 8 - count);
        __m128 ws[2] = {_mm_setzero_ps(), _mm_setzero_ps()}, xs[2] = {ws[0], ws[0]}, before[2] = {ws[0], ws[0]};
        switch (count) {
        case 8: lane_step<0>(wl, xl, sum, ws, xs, before); // fall through
        case 7: lane_step<1>(wl, xl, sum, ws, xs, before); // fall through
        case 6: lane_step<2>(wl, xl, sum, ws, xs, before); // fall through
        case 5: lane_step<3>(wl, xl, sum, ws, xs, before); // fall through
        case 4: lane_step<4>(wl, xl, sum, ws, xs, before); // fall through
        case 3: lane_step<5>(wl, xl, sum, ws, xs, before); // fall through
        case 2: lane_step<6>(wl, xl, sum, ws, xs, before); // fall through
        default: lane_step<7>(wl, xl, sum, ws, xs, before);
        }
        const Floats weights = _mm256_set_m128(ws[1], ws[0]), inputs = _mm256_set_m128(xs[1], xs[0]);
        checked = _mm256_or_si256(checked, unit_steps_to_check(weights, inputs, _mm256_set_m128(before[1], before[0])));
    }
    return sum;
}

// Lane `lane` of eight floats, in lane 0.
template <int lane> inline __m128 lane_of(Floats v) {
    const __m128 half = lane < 4 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1);
    switch (lane % 4) {
    case 0: return half;
    case 1: return _mm_movehdup_ps(half);
    case 2: return _mm_movehl_ps(half, half);
    default: return _mm_shuffle_ps(half, half, 3);
    }
}

// lane_step for the input in lane `lane` of `inputs`, which the layer below
// left in a register.
template <int lane> inline void register_step(const float *w, Floats inputs, __m128 &sum, __m128 (&before)[2]) {
    const int half = lane / 4, place = (lane % 4) << 4;
    before[half] = _mm_insert_ps(before[half], sum, place);
    sum = _mm_fmadd_ss(_mm_load_ss(w + lane), lane_of<lane>(inputs), sum);
}

template <int... lane>
inline void register_steps(const float *w, Floats inputs, __m128 &sum, __m128 (&before)[2],
                           std::integer_sequence<int, lane...>) {
    (register_step<lane>(w, inputs, sum, before), ...);
}

// one_unit_sum over a layer below of `count` units (at most eight) whose
// outputs are in lanes 0 .. count - 1 of `inputs`, the bias from memory:
// the same steps in the same order, the same test of each step in a lane of
// its own (E42), the inputs straight from the registers that the layer below
// computed them in (E56).
template <int count> inline __m128 one_unit_sum_over(const float *w, float bias, Floats inputs, Lanes &checked) {
    __m128 sum = _mm_fmadd_ss(_mm_load_ss(w), _mm_set_ss(bias), _mm_setzero_ps());
    __m128 before[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
    register_steps(w + 1, inputs, sum, before, std::make_integer_sequence<int, count>());
    const Lanes steps = unit_steps_to_check(first_floats<count>(w + 1), inputs, _mm256_set_m128(before[1], before[0]));
    checked = _mm256_and_si256(first_lanes(count), steps);
    return sum;
}

// The quick test's offsets (E6) of four inputs, as input_of gives them with
// no trailing zero counted (t = 0, E8): 2^31 + (18 + e(x)) 2^23 - 2^9, and
// for a zero input that of 1 (above = 0).
inline __m128i quick_offsets(__m128 x) {
    const __m128i field = _mm_and_si128(_mm_castps_si128(x), _mm_set1_epi32(float_exponent_bits));
    const __m128i zero = _mm_castps_si128(_mm_cmpeq_ps(x, _mm_setzero_ps()));
    const __m128i above = _mm_or_si128(field, _mm_and_si128(zero, _mm_set1_epi32(127 << 23)));
    return _mm_add_epi32(above, _mm_set1_epi32(int(0x80000000u + (18u << 23) - (127u << 23) - 512u)));
}

// Columns c0 .. c0 + 3 of the rows of `units` units, one column per vector,
// lane r from row r, each row's four read whole or, when `tail` (1 to 3),
// only its first `tail` columns, the last of the row. A row is read as the
// adjustment stores it, a four in one load and a tail as an 8-byte pair and
// a 4-byte single (store_first), so that loads of weights that the last
// pattern's adjustment just stored take them from the store buffer; a
// masked load waits until the stores have left it. Lanes past the units
// are left undefined: their sums are dropped.
template <int units, int tail> inline void narrow_columns(float *const *rows, int c0, Floats (&w)[4]) {
    auto load = [&](int r) {
        if (r >= units) return _mm_setzero_ps();
        const float *from = rows[r] + c0;
        if (tail == 0) return _mm_loadu_ps(from);
        if (tail == 1) return _mm_load_ss(from);
        const __m128 pair = _mm_castpd_ps(_mm_set_sd(*reinterpret_cast<const FloatPair *>(from)));
        if (tail == 2) return pair;
        return _mm_blend_ps(pair, _mm_broadcast_ss(from + 2), 0x4);
    };
    if (units == 2) {
        const __m128 low = _mm_unpacklo_ps(load(0), load(1)), high = _mm_unpackhi_ps(load(0), load(1));
        w[0] = _mm256_castps128_ps256(low);
        w[1] = _mm256_castps128_ps256(_mm_movehl_ps(low, low));
        w[2] = _mm256_castps128_ps256(high);
        w[3] = _mm256_castps128_ps256(_mm_movehl_ps(high, high));
        return;
    }
    Floats a[4];
    for (int k = 0; k < 4; ++k)
        a[k] = k + 4 < units ? _mm256_set_m128(load(k + 4), load(k)) : _mm256_castps128_ps256(load(k));
    transpose_halves(a, w);
}

// The `count` columns (1 to 3) of a layer of fewer than four, one column
// per vector, lane r from row r, each weight by a load of its own, for the
// layers of fewer than 16 weights. Such a load takes its weight from the
// store buffer however the adjustment stored the row (one by one in the
// reference, as a pair and a single in adjust_tiny_rows), and the first
// column waits for no other. Lanes past the units get 0.
template <int units, int count> inline void single_columns(float *const *rows, Floats (&w)[4]) {
    for (int c = 0; c < count; ++c) {
        auto at = [&](int r) { return r < units ? _mm_load_ss(rows[r] + c) : _mm_setzero_ps(); };
        auto four = [&](int r) {
            return _mm_movelh_ps(_mm_unpacklo_ps(at(r), at(r + 1)), _mm_unpacklo_ps(at(r + 2), at(r + 3)));
        };
        w[c] = units > 4 ? _mm256_set_m128(four(4), four(0)) : _mm256_castps128_ps256(four(0));
    }
}

// Steps the sums over columns c0 .. c0 + 3, or the `tail` (1 to 3) columns
// from c0 that end the rows, the bias step first when `first`, keeping in
// `largest` the largest quick test value of every later step (E43); with
// `by_weight`, the rows are the whole of a layer of few weights.
template <int units, bool first, int tail, bool by_weight = false>
inline void quick_narrow_columns(float *const *rows, const float *x, int columns, int c0, Floats &sum, Lanes &largest) {
    const int count = tail ? tail : 4;
    Floats w[4];
    if (by_weight)
        single_columns<units, count>(rows, w);
    else
        narrow_columns<units, tail>(rows, c0, w);
    // Below 16 columns the inputs one by one: a vector load of outputs that
    // the layer below just stored (at Outputs + 1), or of the inputs just
    // copied in, would wait for the stores. From 16 columns on (outputs of
    // the block path) the scalar loads timed slower in training.
    __m128 four;
    if (columns < 16) {
        four = _mm_load_ss(x + c0);
        if (count > 1) four = _mm_insert_ps(four, _mm_load_ss(x + c0 + 1), 0x10);
        if (count > 2) four = _mm_insert_ps(four, _mm_load_ss(x + c0 + 2), 0x20);
        if (count > 3) four = _mm_insert_ps(four, _mm_load_ss(x + c0 + 3), 0x30);
    } else {
        four = tail ? _mm_maskload_ps(x + c0, _mm_setr_epi32(-1, tail > 1 ? -1 : 0, tail > 2 ? -1 : 0, 0))
                    : _mm_loadu_ps(x + c0);
    }
    alignas(16) int32_t offsets[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(offsets), quick_offsets(four));
#pragma GCC unroll 4
    for (int k = 0; k < count; ++k) {
        const Floats input = _mm256_set1_ps(x[c0 + k]);
        if (first && k == 0) {
            // The first step adds w * x to +0, exactly (E5).
            sum = _mm256_fmadd_ps(w[0], input, _mm256_setzero_ps());
            continue;
        }
        const Lanes top = _mm256_and_si256(_mm256_castps_si256(sum), _mm256_set1_epi32(0x7FFFFF00));
        const Lanes value = _mm256_sub_epi32(_mm256_add_epi32(exponent_field(w[k]), _mm256_set1_epi32(offsets[k])), top);
        largest = _mm256_max_epi32(largest, value);
        sum = _mm256_fmadd_ps(w[k], input, sum);
    }
}

// Steps the sums over the `count` columns (1 to 3) from c0 that end the
// rows, the bias step first when `first`: each count has its own copy, so
// that its loads take the form of its stores, with no mask.
template <int units, bool first, bool by_weight = false>
inline void narrow_tail(float *const *rows, const float *x, int columns, int c0, int count, Floats &sum,
                        Lanes &largest) {
    switch (count) {
    case 1: return quick_narrow_columns<units, first, 1, by_weight>(rows, x, columns, c0, sum, largest);
    case 2: return quick_narrow_columns<units, first, 2, by_weight>(rows, x, columns, c0, sum, largest);
    default: return quick_narrow_columns<units, first, 3, by_weight>(rows, x, columns, c0, sum, largest);
    }
}

// The sums of the units of an upper layer of two to eight, one unit per
// lane, with the quick test of every step but the first in `largest` and no
// branch on the sums.
template <int units> inline Floats quick_narrow_sums(const Layer &lower, const Layer &upper, Lanes &largest) {
    float *const *rows = upper.Weights + 1;
    const float *x = lower.Outputs;
    const int columns = lower.UnitCount + 1;
    Floats sum = _mm256_setzero_ps();
    largest = _mm256_set1_epi32(INT32_MIN);
    if (columns < 4) {
        if (columns * units < 16)
            narrow_tail<units, true, true>(rows, x, columns, 0, columns, sum, largest);
        else
            narrow_tail<units, true>(rows, x, columns, 0, columns, sum, largest);
        return sum;
    }
    quick_narrow_columns<units, true, 0>(rows, x, columns, 0, sum, largest);
    int c0 = 4;
    for (; c0 + 4 <= columns; c0 += 4) quick_narrow_columns<units, false, 0>(rows, x, columns, c0, sum, largest);
    if (c0 < columns) narrow_tail<units, false>(rows, x, columns, c0, columns - c0, sum, largest);
    return sum;
}

// Net inputs of the units of an upper layer of at most eight, one unit per
// lane, into `nets`, with no branch on the data; false where a unit's test
// fails or its sum ends infinite or NaN, which is rare.
template <int units> inline bool fast_narrow_net_inputs(const Layer &lower, const Layer &upper, Floats &nets) {
    if (units == 1) {
        Lanes checked = _mm256_setzero_si256();
        const __m128 sum = one_unit_sum(upper.Weights[1], lower.Outputs, lower.UnitCount + 1, checked);
        nets = _mm256_castps128_ps256(sum);
        return none(checked) && exactness::finite(_mm_cvtss_f32(sum));
    }
    Lanes largest;
    nets = quick_narrow_sums<units>(lower, upper, largest);
    const unsigned failed = lane_bits(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(quick_limit))) | not_finite_lanes(nets);
    return (failed & ((1u << units) - 1)) == 0;
}

// The forward pass of an upper layer of `units` units, at most eight, whose
// fast sums failed. Out of line, so that the fast path keeps no value across
// a call: with one, its frame was realigned on every call.
template <int units> __attribute__((noinline, cold)) void checked_narrow_propagate(const Layer &lower, Layer &upper,
                                                                                   float gain) {
    narrow_outputs<units>(gain, checked_narrow_net_inputs<units>(lower, upper), upper.Outputs + 1);
}

// The forward pass of an upper layer of `units` units, at most eight.
template <int units> PLEXA_NO_INLINE void narrow_propagate(const Layer &lower, Layer &upper, float gain) {
    Floats nets;
    if (__builtin_expect(!fast_narrow_net_inputs<units>(lower, upper, nets), 0))
        return checked_narrow_propagate<units>(lower, upper, gain);
    narrow_outputs<units>(gain, nets, upper.Outputs + 1);
}

// The output of a layer of one unit again through its own forward pass,
// from the outputs below as stored.
__attribute__((noinline, cold)) float one_output_again(const Layer &lower, Layer &upper, float gain) {
    narrow_propagate<1>(lower, upper, gain);
    return upper.Outputs[1];
}

// narrow_one_output where the hidden layer's fast sums or logistic failed:
// both layers through their own forward passes, which store the same
// outputs.
template <int units>
__attribute__((noinline, cold)) float checked_one_output(const Layer &lower, Layer &hidden, Layer &out, float gain) {
    checked_narrow_propagate<units>(lower, hidden, gain);
    return one_output_again(hidden, out, gain);
}

// The forward pass of a narrow hidden layer of `units` units and of an
// output layer of one unit above it, whose output comes back: the hidden
// outputs reach the output unit's sum in the registers where the logistic
// left them (E56). The output unit's sum is not tested for an infinity or a
// NaN: output_one refuses every such net input (E44), and the output is
// then taken again from the start. Every way out of the fast path is a tail
// call: with a call that returned here, the function realigned its frame
// and saved six registers on every pattern.
template <int units>
__attribute__((flatten)) float narrow_one_output(const Layer &lower, Layer &hidden, Layer &out, float gain) {
    Floats nets, outputs;
    if (__builtin_expect(!fast_narrow_net_inputs<units>(lower, hidden, nets) ||
                             !fast_narrow_outputs<units>(gain, nets, hidden.Outputs + 1, outputs),
                         0))
        return checked_one_output<units>(lower, hidden, out, gain);
    Lanes checked;
    const __m128 sum = one_unit_sum_over<units>(out.Weights[1], hidden.Outputs[0], outputs, checked);
    float output;
    if (__builtin_expect(any(checked) || !output_one(gain, _mm_cvtss_f32(sum), output), 0))
        return one_output_again(hidden, out, gain);
    out.Outputs[1] = output;
    return output;
}

using NarrowOneOutput = float (*)(const Layer &, Layer &, Layer &, float);
const NarrowOneOutput narrow_one_output_of[narrow_units] = {
    narrow_one_output<1>, narrow_one_output<2>, narrow_one_output<3>, narrow_one_output<4>,
    narrow_one_output<5>, narrow_one_output<6>, narrow_one_output<7>, narrow_one_output<8>};

using NarrowPropagate = void (*)(const Layer &, Layer &, float);
const NarrowPropagate narrow_propagate_of[narrow_units] = {
    narrow_propagate<1>, narrow_propagate<2>, narrow_propagate<3>, narrow_propagate<4>,
    narrow_propagate<5>, narrow_propagate<6>, narrow_propagate<7>, narrow_propagate<8>};

PLEXA_NO_INLINE void block_propagate(const Layer &lower, Layer &upper, float gain, ChunkSums sums_of) {
    float sums[block_units];
    for (int first = 1; first <= upper.UnitCount; first += block_units) {
        const int rows = std::min(block_units, upper.UnitCount + 1 - first);
        if (!block_net_inputs(lower, upper, first, rows, sums, sums_of))
            redo_block_net_inputs(lower, upper, first, rows, sums);
        unit_outputs(gain, sums, rows, upper.Outputs + first);
    }
}

} // namespace

// The two paths in functions of their own: with the block path's buffer
// and registers in the same frame, the narrow path's logistic spilled its
// vectors to the stack and the frame was realigned on every call.
void propagate_with(const Layer &lower, Layer &upper, float gain, ChunkSums sums_of) {
    if (upper.UnitCount <= narrow_units) {
        if (upper.UnitCount > 0) narrow_propagate_of[upper.UnitCount - 1](lower, upper, gain);
        return;
    }
    block_propagate(lower, upper, gain, sums_of);
}

void propagate(const Layer &lower, Layer &upper, float gain) { propagate_with(lower, upper, gain, chunk_sums); }

float propagate_to_one_output(const Layer &lower, Layer &hidden, Layer &out, float gain) {
    return narrow_one_output_of[hidden.UnitCount - 1](lower, hidden, out, gain);
}

} // namespace avx2
} // namespace plexa
