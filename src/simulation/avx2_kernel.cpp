// The kernel for processors with AVX2 and FMA: the reference arithmetic, bit
// for bit, with many units at a time.
//
// Running sums (the forward pass and back-propagation). A step is
// float(w * x + sum): the exact value rounded to 64 bits, then to a float.
// With float fma, eight units at a time, that is one rounding of the exact
// value, which is the same float whenever the exponents of w * x and sum show
// that the exact value fits in 64 bits or lies strictly between the midpoints
// on either side of sum (see step_bounds); steps that add a zero are exact.
// Both passes first test four steps at once with one quicker exponent test
// (see Input), and look at a four step by step only when it fails that. The
// few steps in between get a closer look (closer_look); units where one may
// differ are summed again (in the forward pass their block, in
// back-propagation their fours) in double lanes, four units at a time, where
// fma(w, x, sum) rounds once to 53 bits: rounding that to a float gives the
// model's float unless the double lands exactly on a float midpoint, or in
// the float subnormal range, after an inexact step.
// Units where that happens, and units whose sums end infinite or NaN, go to
// the reference code.
//
// The logistic, the hidden units' error terms and the weight adjustment are
// computed in doubles with an error bound; a result is taken when the model's
// extended result is sure to round to the same float, and the rest goes to
// the reference code.
//
// Everything left to the reference goes to its own compiled functions
// (plexa::reference): which NaN an x87 operation keeps depends on how its
// operands were loaded, so only that machine code gives the reference's NaNs.
// Weights move into vectors across units on the fly, in registers or stack
// buffers: no copy of the weights outlives a call, so a host may write them
// between calls.
#include "simulation/exp.h"
#include "simulation/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace plexa {
namespace {

const int block_vectors = 8;
const int block_units = 4 * block_vectors;
const int chunk_columns = 128;

using Transposed = float[chunk_columns][block_units];

// Lanes whose double may round to a float otherwise than the model's extended
// value: the bits below a float's significand are exactly a half, or the
// value is below the smallest normal float.
inline __m256i rounding_candidates(__m256d d) {
    const __m256i bits = _mm256_castpd_si256(d);
    const __m256i low = _mm256_and_si256(bits, _mm256_set1_epi64x(0x1FFFFFFF));
    const __m256i midpoint = _mm256_cmpeq_epi64(low, _mm256_set1_epi64x(0x10000000));
    const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m256i tiny = _mm256_cmpgt_epi64(_mm256_set1_epi64x(0x3810000000000000), magnitude);
    return _mm256_or_si256(midpoint, tiny);
}

// Lanes whose step p + s (p = w * x, exact) was not exact in the double d.
// Bits 0..3 of the result, one per lane.
__attribute__((noinline, cold)) unsigned inexact_candidates(__m256d p, __m256d s, __m256d d, __m256i candidates) {
    const __m256d pv = _mm256_sub_pd(d, s);
    const __m256d sv = _mm256_sub_pd(d, pv);
    const __m256d error = _mm256_add_pd(_mm256_sub_pd(p, pv), _mm256_sub_pd(s, sv));
    const __m256d inexact = _mm256_cmp_pd(error, _mm256_setzero_pd(), _CMP_NEQ_UQ);
    return unsigned(_mm256_movemask_pd(_mm256_and_pd(inexact, _mm256_castsi256_pd(candidates))));
}

// sum = float(w * x + sum) in each double lane; lanes that need the
// reference arithmetic are added to `redo` at bit `shift`.
inline void sum_step(__m256d &sum, __m256d w, __m256d x, unsigned &redo, int shift) {
    const __m256d d = _mm256_fmadd_pd(w, x, sum);
    const __m256i candidates = rounding_candidates(d);
    if (__builtin_expect(!_mm256_testz_si256(candidates, candidates), 0))
        redo |= inexact_candidates(_mm256_mul_pd(w, x), sum, d, candidates) << shift;
    sum = _mm256_cvtps_pd(_mm256_cvtpd_ps(d));
}

// Bits 0..3, one per lane holding an infinity or a NaN.
inline unsigned not_finite(__m256d sum) {
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), sum);
    return unsigned(_mm256_movemask_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(3.5e38), _CMP_NLT_UQ)));
}

// Stores the float sums of V vectors, and gives the lanes whose sums ended
// infinite or NaN.
template <int V> unsigned store_sums(const __m256d (&sums)[V], float *out) {
    unsigned redo = 0;
    for (int v = 0; v < V; ++v) {
        _mm_storeu_ps(out + 4 * v, _mm256_cvtpd_ps(sums[v]));
        redo |= not_finite(sums[v]) << (4 * v);
    }
    return redo;
}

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
void careful_net_inputs(const Layer &lower, const Layer &upper, int first, int rows, float *out, Transposed &t) {
    __m256d sums[V];
    for (int v = 0; v < V; ++v) sums[v] = _mm256_setzero_pd();
    unsigned redo = 0;
    const int columns = lower.UnitCount + 1;
    for (int c0 = 0; c0 < columns; c0 += chunk_columns) {
        const int count = std::min(chunk_columns, columns - c0);
        transpose(upper.Weights + first, rows, 4 * V, c0, count, t);
        for (int c = 0; c < count; ++c) {
            const __m256d x = _mm256_set1_pd(lower.Outputs[c0 + c]);
            for (int v = 0; v < V; ++v)
                sum_step(sums[v], _mm256_cvtps_pd(_mm_load_ps(&t[c][4 * v])), x, redo, 4 * v);
        }
    }
    redo |= store_sums(sums, out);
    for (; redo; redo &= redo - 1) {
        const int r = __builtin_ctz(redo);
        if (r < rows) out[r] = reference::net_input(lower, upper.Weights[first + r]);
    }
}

using NetInputs = void (*)(const Layer &, const Layer &, int, int, float *, Transposed &);
const NetInputs careful_net_inputs_of[block_vectors] = {
    careful_net_inputs<1>, careful_net_inputs<2>, careful_net_inputs<3>, careful_net_inputs<4>,
    careful_net_inputs<5>, careful_net_inputs<6>, careful_net_inputs<7>, careful_net_inputs<8>};

// Back-propagated sums of lower units first .. first + 4 V - 1 into out, in
// double lanes: the columns of every row of upper, which lie side by side.
template <int V> void careful_back_sums(const Layer &upper, int first, float *out) {
    __m256d sums[V];
    for (int v = 0; v < V; ++v) sums[v] = _mm256_setzero_pd();
    unsigned redo = 0;
    for (int j = 1; j <= upper.UnitCount; ++j) {
        const float *row = upper.Weights[j] + first;
        const __m256d x = _mm256_set1_pd(upper.Errors[j]);
        for (int v = 0; v < V; ++v)
            sum_step(sums[v], _mm256_cvtps_pd(_mm_loadu_ps(row + 4 * v)), x, redo, 4 * v);
    }
    redo |= store_sums(sums, out);
    for (; redo; redo &= redo - 1) {
        const int r = __builtin_ctz(redo);
        out[r] = reference::back_sum(upper, first + r);
    }
}

const int wide_vectors = 8;
const int wide_units = 8 * wide_vectors;
int exponent_field(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return int(bits >> 23 & 0xFF);
}

// With D = field(w) + field(x) - field(sum) - 127 (the exponent of w * x
// less that of sum, from the exponent fields, 0 for zeros and subnormals:
// their bits still lie within the range that those bounds assume), a float
// fma gives the model's step when
// - -16 <= D <= 38: the exact value fits in 64 bits, or
// - D <= -28: w * x is below a quarter unit in the last place of sum, so the
//   exact value lies strictly between the midpoints on either side of sum.
// The remaining steps need a closer look.
struct StepBounds {
    __m256i band_offset; // moves D = -27 .. -17 to the bottom of the signed range
    __m256i high;        // D = 38, as a difference of exponent fields
};

// A step whose value is +0 or -0 is exact whatever w and sum are (an infinite
// or NaN w makes the sum NaN, which goes to the reference at the end): it needs
// no look. Saturated units give such error terms often, and tiny sums would
// otherwise send every step of a zero row to a closer look.
inline void zero_step(__m256 &sum, __m256 w, __m256 x) { sum = _mm256_fmadd_ps(w, x, sum); }

// The bounds for steps over x, from x in every lane: with e = field(x) -
// 127, band_offset = 2^31 - (-27 - e) 2^23 and high = (38 - e) 2^23.
inline StepBounds step_bounds(__m256 x) {
    const __m256i field = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7F800000));
    return {_mm256_add_epi32(field, _mm256_set1_epi32(int(0x80000000u + (27u << 23) - (127u << 23)))),
            _mm256_sub_epi32(_mm256_set1_epi32(int((38u + 127u) << 23)), field)};
}

// The lanes of a step that need a closer look: those with -27 <= D <= -17
// (band) and those with D > 38 (high).
struct Checks {
    __m256i band, high;
};

inline Checks step_checks(__m256 w, __m256 sum, const StepBounds &bounds) {
    const __m256i field = _mm256_set1_epi32(0x7F800000);
    const __m256i gap = _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(w), field),
                                         _mm256_and_si256(_mm256_castps_si256(sum), field));
    const __m256i band_top = _mm256_set1_epi32(int(0x80000000u + (10u << 23) + 1));
    return {_mm256_cmpgt_epi32(band_top, _mm256_add_epi32(gap, bounds.band_offset)),
            _mm256_cmpgt_epi32(gap, bounds.high)};
}

inline __m256i steps_to_check(__m256 w, __m256 sum, const StepBounds &bounds) {
    const Checks checks = step_checks(w, sum, bounds);
    return _mm256_or_si256(checks.band, checks.high);
}

// The exponent field of a step's result r, and the bits of a half and of a
// quarter unit in its last place.
struct Units {
    __m256i r_field, half, quarter;
};

inline Units units_of(__m256 r) {
    const __m256i r_field = _mm256_and_si256(_mm256_castps_si256(r), _mm256_set1_epi32(0x7F800000));
    return {r_field, _mm256_sub_epi32(r_field, _mm256_set1_epi32(24 << 23)),
            _mm256_sub_epi32(r_field, _mm256_set1_epi32(25 << 23))};
}

// The lanes where the float fma result r may differ from the model, for
// steps with D <= 38: w * x is below 2^-15 sum, so sum - r is exact and
// fma(w, x, sum - r) is the remainder x - r rounded once; the model differs
// only when the exact value is within 2^-64 of a midpoint, and then that
// remainder rounds to a half or a quarter unit in the last place of r.
inline __m256i midway_lanes(__m256 w, __m256 x, __m256 sum, __m256 r, const Units &units) {
    const __m256 remainder = _mm256_fmadd_ps(w, x, _mm256_sub_ps(sum, r));
    const __m256i rest = _mm256_and_si256(_mm256_castps_si256(remainder), _mm256_set1_epi32(0x7FFFFFFF));
    const __m256i tiny_r = _mm256_cmpgt_epi32(_mm256_set1_epi32(26 << 23), units.r_field);
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi32(rest, units.half), _mm256_cmpeq_epi32(rest, units.quarter)), tiny_r);
}

// The lanes, among those to check, where the float fma result r may differ
// from the model: midway_lanes for D <= 38, and for D > 38 (w and x
// normal), where |sum| < 2^-37 |w * x|, so that w * x - r is exact in a
// float (for |r| >= 2^-91), the lanes where the model's 64-bit rounding may
// land on a midpoint: that remainder is then within |sum| + 2^-63 |r|, below
// 2^-34 |r|, of a half or a quarter unit of r.
inline __m256i lanes_in_doubt(__m256 w, __m256 x, __m256 sum, __m256 r, __m256i lanes) {
    const __m256i field = _mm256_set1_epi32(0x7F800000);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256i w_field = _mm256_and_si256(_mm256_castps_si256(w), field);
    const int x_field = exponent_field(_mm256_cvtss_f32(x));
    const __m256i high_gap =
        _mm256_cmpgt_epi32(_mm256_sub_epi32(w_field, _mm256_and_si256(_mm256_castps_si256(sum), field)),
                           _mm256_set1_epi32(int(uint32_t(38 - (x_field - 127)) << 23)));
    const Units units = units_of(r);
    const __m256i midway = midway_lanes(w, x, sum, r, units);

    const __m256 product_rest = _mm256_andnot_ps(sign, _mm256_fmsub_ps(w, x, r));
    const __m256 tolerance = _mm256_castsi256_ps(_mm256_sub_epi32(units.r_field, _mm256_set1_epi32(34 << 23)));
    auto within = [&](__m256i unit) {
        const __m256 distance = _mm256_andnot_ps(sign, _mm256_sub_ps(product_rest, _mm256_castsi256_ps(unit)));
        return _mm256_castps_si256(_mm256_cmp_ps(distance, tolerance, _CMP_LE_OQ));
    };
    const __m256i subnormal_factor = _mm256_or_si256(_mm256_cmpeq_epi32(w_field, _mm256_setzero_si256()),
                                                     _mm256_set1_epi32(x_field == 0 ? -1 : 0));
    const __m256i small_r = _mm256_cmpgt_epi32(_mm256_set1_epi32(36 << 23), units.r_field);
    const __m256i near_midpoint_high = _mm256_or_si256(_mm256_or_si256(within(units.half), within(units.quarter)),
                                                       _mm256_or_si256(subnormal_factor, small_r));

    const __m256i doubtful = _mm256_blendv_epi8(midway, near_midpoint_high, high_gap);
    return _mm256_and_si256(doubtful, lanes);
}

__attribute__((noinline, cold)) __m256i closer_look(__m256 w, __m256 x, __m256 sum, __m256 r, __m256i lanes) {
    return lanes_in_doubt(w, x, sum, r, lanes);
}

// One step of eight float sums; lanes that may differ from the model are
// added to doubt at bit `shift`.
inline void wide_step(__m256 &sum, __m256 w, __m256 x, const StepBounds &bounds, uint64_t &doubt, int shift) {
    const __m256i check = steps_to_check(w, sum, bounds);
    const __m256 r = _mm256_fmadd_ps(w, x, sum);
    if (__builtin_expect(!_mm256_testz_si256(check, check), 0)) {
        const __m256i lanes = closer_look(w, x, sum, r, check);
        doubt |= uint64_t(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(lanes)))) << shift;
    }
    sum = r;
}

// Bits 0..7, one per lane holding an infinity or a NaN.
inline unsigned wide_not_finite(__m256 sum) {
    const __m256i field = _mm256_set1_epi32(0x7F800000);
    const __m256i bits = _mm256_and_si256(_mm256_castps_si256(sum), field);
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(bits, field))));
}

// The forward pass tests its steps quickly, four inputs at a time, and
// looks at each step of a four again (steps_to_check, then the closer look)
// when the quick test fails for one of them; back-propagation does the same
// four rows at a time.
//
// The quick test passes a step when -16 <= D <= 38 (D as for StepBounds:
// the exact value fits in 64 bits), and when D = -17 and the significand of
// the sum is below 2 - 2^-15: w * x is below 2^(e - 15) for the sum's
// exponent e, so the exact value stays below 2^(e + 1), and the lowest bit
// of w * x lies at e - 63 or above, so the exact value fits in 64 bits
// again. Every step it passes is exact; the others go to steps_to_check.
//
// In bits, with top = the sum's bits less the sign and the last 8 bits of
// the significand (m, a multiple of 2^8, the significand bits left), v =
// field(w) + offset - top is 2^31 + (D + 17) 2^23 + 2^23 - 2^9 - m modulo
// 2^32, which as a signed number is at most quick_limit = -2^31 + 56 * 2^23
// - 2^9 exactly when the step passes (D + 17, with the t below added, runs
// from -365 to 406, short of the wraps at -512 and +512). So a four passes
// when the largest of its values is at most quick_limit.
//
// An input whose significand ends in t zero bits (counted up to 6; the
// significand of a subnormal is its bits below 2^23) makes every product
// w * x a multiple of 2^t units of the last place that the bounds assume for
// it, so the exact value keeps fitting in 64 bits t steps further down: the
// test of such an input is that of D + t, which passes -16 - t <= D <= 38 - t
// (and D = -17 - t on the same condition on the sum). Steps with
// 38 - t < D <= 38, which only a sum far below its products has, fail it and
// get the closer look, which tells them exact. Half of all inputs end in a
// zero bit and a quarter in two, and most steps that fail the test have
// D = -18 or -19.
//
// A step that adds a zero is exact (an infinite or NaN w makes the sum NaN,
// which goes to the reference at the end): its quick test is that of an
// input of 1, which fails no more often than any other, and the closer look
// passes it over.
struct Input {
    float x;
    int32_t offset;
};
static_assert(sizeof(Input) == 2 * sizeof(float), "eight_inputs stores Inputs as pairs of floats");

const int input_chunk = 256;
const int32_t quick_limit = int32_t(0x80000000u + (56u << 23) - 512u);
const int most_trailing_zeros = 6;

inline bool exact_step(float x) { return x == 0.0f; }

inline Input input_of(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int t = std::min(most_trailing_zeros, __builtin_ctz(bits | 0x800000));
    const int above = exact_step(x) ? 0 : exponent_field(x) - 127 + t;
    return {x, int32_t(0x80000000u + (uint32_t(18 + above) << 23) - 512u)};
}

// input_of for eight inputs, stored as Inputs from `inputs`. The lowest set
// bit of the significand, converted to a float, gives t in its exponent.
inline void eight_inputs(const float *x, Input *inputs) {
    const __m256 values = _mm256_loadu_ps(x);
    const __m256i bits = _mm256_castps_si256(values);
    const __m256i significand = _mm256_or_si256(bits, _mm256_set1_epi32(0x800000));
    const __m256i lowest = _mm256_and_si256(significand, _mm256_sub_epi32(_mm256_setzero_si256(), significand));
    const __m256i lowest_field = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(lowest)), 23);
    const __m256i t = _mm256_min_epi32(_mm256_sub_epi32(lowest_field, _mm256_set1_epi32(127)),
                                       _mm256_set1_epi32(most_trailing_zeros));
    const __m256i field = _mm256_srli_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x7F800000)), 23);
    const __m256i zero = _mm256_castps_si256(_mm256_cmp_ps(values, _mm256_setzero_ps(), _CMP_EQ_OQ));
    const __m256i above = _mm256_andnot_si256(zero, _mm256_add_epi32(field, _mm256_sub_epi32(t, _mm256_set1_epi32(127))));
    const __m256i base = _mm256_set1_epi32(int(0x80000000u + (18u << 23) - 512u));
    const __m256 offsets = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(above, 23), base));
    const __m256 low = _mm256_unpacklo_ps(values, offsets), high = _mm256_unpackhi_ps(values, offsets);
    float *out = reinterpret_cast<float *>(inputs);
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

// Inputs c0 .. c0 + count - 1 of the lower layer.
void prepare_inputs(const Layer &lower, int c0, int count, Input *inputs) {
    int c = 0;
    for (; c + 8 <= count; c += 8) eight_inputs(lower.Outputs + c0 + c, inputs + c);
    for (; c < count; ++c) inputs[c] = input_of(lower.Outputs[c0 + c]);
}

// Four columns of eight rows from a[k], which holds four columns of row k
// in its low half and of row k + 4 in its high half: w[c] gets column c,
// lanes 0..3 from rows 0..3 and lanes 4..7 from rows 4..7, so that each
// 128-bit half transposes on its own.
inline void transpose_halves(const __m256 (&a)[4], __m256 (&w)[4]) {
    const __m256 b0 = _mm256_unpacklo_ps(a[0], a[1]), b1 = _mm256_unpackhi_ps(a[0], a[1]);
    const __m256 b2 = _mm256_unpacklo_ps(a[2], a[3]), b3 = _mm256_unpackhi_ps(a[2], a[3]);
    w[0] = _mm256_shuffle_ps(b0, b2, 0x44);
    w[1] = _mm256_shuffle_ps(b0, b2, 0xEE);
    w[2] = _mm256_shuffle_ps(b1, b3, 0x44);
    w[3] = _mm256_shuffle_ps(b1, b3, 0xEE);
}

// Columns c .. c + 3 of the eight rows from `rows`, one column per vector.
inline void transpose_four(const float *const *rows, int c, __m256 (&w)[4]) {
    __m256 a[4];
    for (int k = 0; k < 4; ++k)
        a[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[k] + c)), _mm_loadu_ps(rows[k + 4] + c), 1);
    transpose_halves(a, w);
}

inline __m256 column(const float *const *rows, int c) {
    return _mm256_setr_ps(rows[0][c], rows[1][c], rows[2][c], rows[3][c], rows[4][c], rows[5][c], rows[6][c],
                          rows[7][c]);
}

// The value of the quick test of a step, field(w) + offset - top.
inline __m256i quick_value(__m256 w, __m256 sum, const Input &in) {
    const __m256i field = _mm256_and_si256(_mm256_castps_si256(w), _mm256_set1_epi32(0x7F800000));
    const __m256i top = _mm256_and_si256(_mm256_castps_si256(sum), _mm256_set1_epi32(0x7FFFFF00));
    return _mm256_sub_epi32(_mm256_add_epi32(field, _mm256_set1_epi32(in.offset)), top);
}

// Whether every lane of the largest quick value of some steps is within
// quick_limit: the steps all pass. With the limit on the left the compare
// stays one instruction (with it on the right, GCC makes a minimum and an
// equality of it).
inline bool quick_pass(__m256i largest) {
    const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(quick_limit + 1), largest);
    return _mm256_movemask_ps(_mm256_castsi256_ps(inside)) == 0xFF;
}

const int chunk_fours = input_chunk / 4;

// Carries the sums of G groups of eight rows (from `rows`) over the fours
// of columns c0 .. c0 + end - 1 (end a multiple of four), keeping the sum
// of group g before four i in before[g][i] and setting bit i of failed[g]
// when that four fails the quick test. The loop has no branch on the data
// and no call, which keeps the sums in registers; the groups take each
// step in turn, so that their chains of fma advance together.
template <int G> void quick_fours(const float *const *rows, const Input *inputs, int c0, int end, __m256 *sums,
                                  __m256 (*before)[chunk_fours], uint64_t *failed) {
    __m256 s[G];
    for (int g = 0; g < G; ++g) {
        s[g] = sums[g];
        failed[g] = 0;
    }
    for (int c = 0; c < end; c += 4) {
        __m256 w[G][4];
        __m256i largest[G];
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
inline __m256i step_doubt(__m256 &sum, __m256 w, const Input &in) {
    const __m256 x = _mm256_set1_ps(in.x);
    const __m256 r = _mm256_fmadd_ps(w, x, sum);
    const __m256i check = steps_to_check(w, sum, step_bounds(x));
    const __m256i doubt = exact_step(in.x) ? _mm256_setzero_si256() : lanes_in_doubt(w, x, sum, r, check);
    sum = r;
    return doubt;
}

// step_doubt for a step where no lane has D > 38; the lanes that have are
// added to `high`, and their doubt is not in the result. Without a branch:
// the checks of a step that adds a zero are computed and dropped.
inline __m256i low_step_doubt(__m256 &sum, __m256 w, const Input &in, __m256i &high) {
    const __m256 x = _mm256_set1_ps(in.x);
    const __m256 r = _mm256_fmadd_ps(w, x, sum);
    const __m256i counted = _mm256_castps_si256(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NEQ_UQ));
    const Checks checks = step_checks(w, sum, step_bounds(x));
    high = _mm256_or_si256(high, _mm256_and_si256(counted, checks.high));
    const __m256i band = _mm256_and_si256(counted, checks.band);
    const __m256i doubt = _mm256_and_si256(band, midway_lanes(w, x, sum, r, units_of(r)));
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
__attribute__((noinline)) bool steps_in_doubt(const float *const *rows, const Input *inputs, int c0, int c, bool one,
                                              __m256 &sum) {
    if (one) {
        const __m256i doubt = step_doubt(sum, column(rows, c0 + c), inputs[c]);
        return !_mm256_testz_si256(doubt, doubt);
    }
    __m256 w[4];
    transpose_four(rows, c0 + c, w);
    const __m256 start = sum;
    __m256i doubt = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) doubt = _mm256_or_si256(doubt, low_step_doubt(sum, w[k], inputs[c + k], high));
    if (__builtin_expect(!_mm256_testz_si256(high, high), 0)) {
        sum = start;
        doubt = _mm256_setzero_si256();
        for (int k = 0; k < 4; ++k) doubt = _mm256_or_si256(doubt, step_doubt(sum, w[k], inputs[c + k]));
    }
    return !_mm256_testz_si256(doubt, doubt);
}

// The sums of G groups of eight rows carried over inputs c0 .. c0 + count -
// 1; false when a step may differ from the model.
template <int G> bool group_sums(const float *const *rows, const Input *inputs, int c0, int count, __m256 *sums) {
    const int whole = count / 4 * 4;
    __m256 before[G][chunk_fours];
    uint64_t failed[G];
    quick_fours<G>(rows, inputs, c0, whole, sums, before, failed);
    for (int g = 0; g < G; ++g)
        for (uint64_t f = failed[g]; f; f &= f - 1) {
            const int i = __builtin_ctzll(f);
            if (steps_in_doubt(rows + 8 * g, inputs, c0, 4 * i, false, before[g][i])) return false;
        }
    for (int c = whole; c < count; ++c)
        for (int g = 0; g < G; ++g) {
            const __m256 w = column(rows + 8 * g, c0 + c);
            const __m256i outside = _mm256_cmpgt_epi32(quick_value(w, sums[g], inputs[c]), _mm256_set1_epi32(quick_limit));
            if (_mm256_testz_si256(outside, outside))
                sums[g] = _mm256_fmadd_ps(w, _mm256_set1_ps(inputs[c].x), sums[g]);
            else if (steps_in_doubt(rows + 8 * g, inputs, c0, c, true, sums[g]))
                return false;
        }
    return true;
}

// Net inputs of upper units first .. first + rows - 1 (rows <= 64) into out
// with float fma, eight units to a vector; false if a step may differ from
// the model. The rows move into the vectors four columns at a time, in
// registers; lanes past the last row repeat it, and are dropped.
bool wide_net_inputs(const Layer &lower, const Layer &upper, int first, int rows, float *out) {
    const int groups = (rows + 7) / 8;
    const float *row[wide_units];
    for (int r = 0; r < 8 * groups; ++r) row[r] = upper.Weights[first + std::min(r, rows - 1)];
    // The first step adds w * x to +0, exactly (which turns -0 into +0).
    __m256 sums[wide_vectors];
    const __m256 bias = _mm256_set1_ps(lower.Outputs[0]);
    for (int g = 0; g < groups; ++g) sums[g] = _mm256_fmadd_ps(column(row + 8 * g, 0), bias, _mm256_setzero_ps());
    Input inputs[input_chunk];
    const int columns = lower.UnitCount + 1;
    for (int c0 = 1; c0 < columns; c0 += input_chunk) {
        const int count = std::min(input_chunk, columns - c0);
        prepare_inputs(lower, c0, count, inputs);
        int g = 0;
        for (; g + 2 <= groups; g += 2)
            if (!group_sums<2>(row + 8 * g, inputs, c0, count, sums + g)) return false;
        if (g < groups && !group_sums<1>(row + 8 * g, inputs, c0, count, sums + g)) return false;
    }
    uint64_t redo = 0;
    for (int g = 0; g < groups; ++g) {
        _mm256_storeu_ps(out + 8 * g, sums[g]);
        redo |= uint64_t(wide_not_finite(sums[g])) << (8 * g);
    }
    for (; redo; redo &= redo - 1) {
        const int r = __builtin_ctzll(redo);
        if (r < rows) out[r] = reference::net_input(lower, upper.Weights[first + r]);
    }
    return true;
}

// Net inputs of up to 64 units in double lanes, 32 at a time.
void careful_block_net_inputs(const Layer &lower, const Layer &upper, int first, int rows, float *out) {
    alignas(32) Transposed t;
    for (int done = 0; done < rows; done += block_units) {
        const int part = std::min(block_units, rows - done);
        careful_net_inputs_of[(part + 3) / 4 - 1](lower, upper, first + done, part, out + done, t);
    }
}

// e^x + 1 in four lanes for |x| <= 708, with e^x within 2^-50.1 of it
// (relative) before the one rounding of the sum: not exp_double's bits, but
// a short chain of operations with a known error, for the logistic's bound.
//
// x = k ln2/8 + r with k = 8 m + j the integer nearest to `scaled` (8 x / ln2
// within 2^-50 of it), so |r| < 0.04333; e^x = 2^m 2^(j/8) e^r, with e^r
// from its Taylor polynomial of degree 7. The polynomial's remainder is
// below 2^-51.4 of e^r, its evaluation (three roundings of values near 1)
// adds at most 2^-51.3, r's own error (ln2/8 as a sum of two doubles, three
// roundings) is below 2^-56 and 2^(j/8) is within 2^-53; 2^m is exact. k
// comes twice from `scaled`, both times rounded to the nearest integer, ties
// to even: as a double through the rounding instruction, and in the low bits
// of scaled + 1.5 * 2^52, which give j and m without a conversion.
inline __m256d exp_plus_one_four(__m256d x, __m256d scaled) {
    const __m256d kd = _mm256_round_pd(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d r = _mm256_sub_pd(_mm256_fnmadd_pd(kd, _mm256_set1_pd(0x1.62e42fefa39efp-4), x),
                                    _mm256_mul_pd(kd, _mm256_set1_pd(0x1.abc9e3b39803fp-59)));
    // ((1 + r) + r^2 (1/2 + r/6)) + r^4 ((1/24 + r/120) + r^2 (1/720 + r/5040))
    const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2);
    auto linear = [r](double c0, double c1) { return _mm256_fmadd_pd(r, _mm256_set1_pd(c1), _mm256_set1_pd(c0)); };
    const __m256d low = _mm256_fmadd_pd(r2, linear(1.0 / 2, 1.0 / 6), _mm256_add_pd(_mm256_set1_pd(1.0), r));
    const __m256d high = _mm256_fmadd_pd(r2, linear(1.0 / 720, 1.0 / 5040), linear(1.0 / 24, 1.0 / 120));
    const __m256d e_r = _mm256_fmadd_pd(r4, high, low);

    // The low bits of k, whatever k is: lanes with |x| > 708 are the caller's to drop.
    const __m256i k = _mm256_castpd_si256(_mm256_add_pd(scaled, _mm256_set1_pd(0x1.8p52)));
    const __m256i j = _mm256_and_si256(k, _mm256_set1_epi64x(7));
    // The two halves of each double of 2^(j/8): floats 2j and 2j + 1 of a row of four.
    const __m256i halves = _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(j, 1), _mm256_slli_epi64(j, 33)),
                                            _mm256_set1_epi64x(int64_t(1) << 32));
    auto entries = [halves](double a, double b, double c, double d) {
        return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_setr_pd(a, b, c, d)), halves));
    };
    // 2^(j/8), each the double nearest to it.
    const __m256d entry = _mm256_blendv_pd(
        entries(0x1.0000000000000p+0, 0x1.172b83c7d517bp+0, 0x1.306fe0a31b715p+0, 0x1.4bfdad5362a27p+0),
        entries(0x1.6a09e667f3bcdp+0, 0x1.8ace5422aa0dbp+0, 0x1.ae89f995ad3adp+0, 0x1.d5818dcfba487p+0),
        _mm256_castsi256_pd(_mm256_slli_epi64(j, 61)));
    // The low 52 bits of k's double are 2^51 + k: shifted down by three they
    // give 2^48 + m, and shifted up into the exponent field the 2^48 and the
    // exponent bits above it fall off the top.
    const __m256i power = _mm256_slli_epi64(_mm256_add_epi64(_mm256_srli_epi64(k, 3), _mm256_set1_epi64x(1023)), 52);
    return _mm256_fmadd_pd(_mm256_mul_pd(entry, _mm256_castsi256_pd(power)), e_r, _mm256_set1_pd(1.0));
}

// The outputs of four units, float(1 / (exp(x) + 1)) with x = -gain * net.
// exp_double is within 2^-52 of e^x and exp_plus_one_four's e^x within
// 2^-50.1, so the two lie within 2^-49.7 of each other; after the sum and the
// quotient (a rounding each here, and two of 2^-64 in the model) the double
// quotient lies within 2^-49.4 of the model's extended one. A result is
// taken when both ends of a 2^-46 bound round to the same float: the model's
// lies between them. Bits 0..3 of `redo` get the lanes left to the
// reference, among them every lane with |x| > 708 or NaN.
inline __m128 outputs_four(float gain, __m128 nets, unsigned &redo) {
    const __m256d net = _mm256_cvtps_pd(nets);
    const __m256d x = _mm256_mul_pd(_mm256_set1_pd(-double(gain)), net);
    const __m256d scaled = _mm256_mul_pd(_mm256_set1_pd(-double(gain) * 0x1.71547652b82fep+3), net);
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    const __m256d outside = _mm256_cmp_pd(magnitude, _mm256_set1_pd(708.0), _CMP_NLE_UQ);
    const __m256d q = _mm256_div_pd(_mm256_set1_pd(1.0), exp_plus_one_four(x, scaled));
    const __m128 low = _mm256_cvtpd_ps(_mm256_mul_pd(q, _mm256_set1_pd(1.0 - 0x1p-46)));
    const __m128 high = _mm256_cvtpd_ps(_mm256_mul_pd(q, _mm256_set1_pd(1.0 + 0x1p-46)));
    const __m128 same = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(low), _mm_castps_si128(high)));
    redo = unsigned(_mm_movemask_ps(same) ^ 0xF) | unsigned(_mm256_movemask_pd(outside));
    return _mm256_cvtpd_ps(q);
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
void unit_outputs(float gain, float *nets, int count, float *outputs) {
    for (int r = count; r % 4; ++r) nets[r] = 0.0f;
    for (int r = 0; r < count; r += 4) {
        alignas(16) float four[4];
        unsigned redo;
        _mm_store_ps(four, outputs_four(gain, _mm_loadu_ps(nets + r), redo));
        for (redo &= (1u << std::min(4, count - r)) - 1; redo; redo &= redo - 1) {
            const int lane = __builtin_ctz(redo);
            four[lane] = reference::unit_output(gain, nets[r + lane]);
        }
        store_first(outputs + r, _mm_load_ps(four), count - r);
    }
}

const int narrow_units = 8;

// Columns c0 .. c0 + 3 of one row, zeros past its last column.
inline __m128 four_columns(const float *row, int c0, int columns) {
    if (c0 + 4 <= columns) return _mm_loadu_ps(row + c0);
    const __m128i lanes = _mm_cmpgt_epi32(_mm_set1_epi32(columns - c0), _mm_setr_epi32(0, 1, 2, 3));
    return _mm_maskload_ps(row + c0, lanes);
}

// Net inputs of the units of an upper layer of at most eight, one unit per
// lane. The same float fma steps and checks as wide_net_inputs, with each
// four columns of the rows transposed in registers: for so few rows the
// block buffer costs more than the sums. A unit whose sum may differ from
// the model, or ends infinite or NaN, goes to the reference.
__m256 narrow_net_inputs(const Layer &lower, const Layer &upper) {
    const int units = upper.UnitCount, columns = lower.UnitCount + 1;
    __m256 sum = _mm256_setzero_ps();
    uint64_t doubt = 0;
    for (int c0 = 0; c0 < columns; c0 += 4) {
        __m128 rows[narrow_units];
        for (int r = 0; r < narrow_units; ++r)
            rows[r] = r < units ? four_columns(upper.Weights[1 + r], c0, columns) : _mm_setzero_ps();
        __m256 a[4], w[4];
        for (int k = 0; k < 4; ++k) a[k] = _mm256_set_m128(rows[k + 4], rows[k]);
        transpose_halves(a, w);
        const int count = std::min(4, columns - c0);
        for (int c = 0; c < count; ++c) {
            const float input = lower.Outputs[c0 + c];
            const __m256 x = _mm256_set1_ps(input);
            if (c0 + c == 0)
                // The first step adds w * x to +0, exactly (which turns -0 into +0).
                sum = _mm256_fmadd_ps(w[c], x, _mm256_setzero_ps());
            else if (input == 0.0f)
                zero_step(sum, w[c], x);
            else
                wide_step(sum, w[c], x, step_bounds(x), doubt, 0);
        }
    }
    const unsigned redo = (unsigned(doubt) | wide_not_finite(sum)) & ((1u << units) - 1);
    if (__builtin_expect(redo == 0, 1)) return sum;
    float sums[narrow_units];
    _mm256_storeu_ps(sums, sum);
    for (unsigned lanes = redo; lanes; lanes &= lanes - 1) {
        const int r = __builtin_ctz(lanes);
        sums[r] = reference::net_input(lower, upper.Weights[1 + r]);
    }
    return _mm256_loadu_ps(sums);
}

// The outputs of `units` (at most eight) units from their net inputs, one
// per lane.
void narrow_outputs(float gain, __m256 nets, int units, float *outputs) {
    unsigned low_redo, high_redo = 0;
    const __m128 low = outputs_four(gain, _mm256_castps256_ps128(nets), low_redo);
    const __m128 high = units > 4 ? outputs_four(gain, _mm256_extractf128_ps(nets, 1), high_redo) : low;
    __m256 eight = _mm256_set_m128(high, low);
    unsigned redo = (low_redo | high_redo << 4) & ((1u << units) - 1);
    if (__builtin_expect(redo != 0, 0)) {
        float net[narrow_units], out[narrow_units];
        _mm256_storeu_ps(net, nets);
        _mm256_storeu_ps(out, eight);
        for (; redo; redo &= redo - 1) {
            const int r = __builtin_ctz(redo);
            out[r] = reference::unit_output(gain, net[r]);
        }
        eight = _mm256_loadu_ps(out);
    }
    store_first(outputs, _mm256_castps256_ps128(eight), units);
    if (units > 4) store_first(outputs + 4, _mm256_extractf128_ps(eight, 1), units - 4);
}

void propagate(const Layer &lower, Layer &upper, float gain) {
    if (upper.UnitCount <= narrow_units)
        return narrow_outputs(gain, narrow_net_inputs(lower, upper), upper.UnitCount, upper.Outputs + 1);
    float sums[wide_units];
    for (int first = 1; first <= upper.UnitCount; first += wide_units) {
        const int rows = std::min(wide_units, upper.UnitCount + 1 - first);
        if (!wide_net_inputs(lower, upper, first, rows, sums))
            careful_block_net_inputs(lower, upper, first, rows, sums);
        unit_outputs(gain, sums, rows, upper.Outputs + first);
    }
}

// Mask of the first `lanes` of eight lanes (all of them from 8 on).
inline __m256i first_lanes(int lanes) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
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
// step may differ from the model, whose sums in out are to be redone. The
// last vector reads only the columns that the rows have. The rows go four at
// a time with the forward pass's quick test (the lanes past the columns take
// no part in it); a four that fails it is stepped again from the sums before
// it, one row at a time with steps_to_check and closer_look.
template <int V, bool partial> uint64_t wide_back_sums(const Layer &upper, int first, int units, float *out) {
    const __m256i last = first_lanes(units - 8 * (V - 1));
    auto load = [last](const float *row, int v) {
        return partial && v == V - 1 ? _mm256_maskload_ps(row + 8 * v, last) : _mm256_loadu_ps(row + 8 * v);
    };
    __m256 sums[V];
    uint64_t doubt = 0;
    {
        const __m256 x = _mm256_set1_ps(upper.Errors[1]);
        for (int v = 0; v < V; ++v)
            sums[v] = _mm256_fmadd_ps(load(upper.Weights[1] + first, v), x, _mm256_setzero_ps());
    }
    auto careful_row = [&](int j) {
        const float *row = upper.Weights[j] + first;
        const float error = upper.Errors[j];
        const __m256 x = _mm256_set1_ps(error);
        if (exact_step(error)) {
            for (int v = 0; v < V; ++v) zero_step(sums[v], load(row, v), x);
            return;
        }
        const StepBounds bounds = step_bounds(x);
        for (int v = 0; v < V; ++v) wide_step(sums[v], load(row, v), x, bounds, doubt, 8 * v);
    };
    int j = 2;
    for (; j + 3 <= upper.UnitCount; j += 4) {
        __m256 before[V];
        for (int v = 0; v < V; ++v) before[v] = sums[v];
        __m256i largest = _mm256_set1_epi32(INT32_MIN);
        for (int k = 0; k < 4; ++k) {
            const float *row = upper.Weights[j + k] + first;
            if (j + k + rows_ahead <= upper.UnitCount) fetch_part<V>(upper.Weights[j + k + rows_ahead] + first);
            const Input in = input_of(upper.Errors[j + k]);
            const __m256 x = _mm256_set1_ps(in.x);
            for (int v = 0; v < V; ++v) {
                const __m256 w = load(row, v);
                __m256i value = quick_value(w, sums[v], in);
                if (partial && v == V - 1) value = _mm256_blendv_epi8(_mm256_set1_epi32(INT32_MIN), value, last);
                largest = _mm256_max_epi32(largest, value);
                sums[v] = _mm256_fmadd_ps(w, x, sums[v]);
            }
        }
        if (quick_pass(largest)) continue;
        for (int v = 0; v < V; ++v) sums[v] = before[v];
        for (int k = 0; k < 4; ++k) careful_row(j + k);
    }
    for (; j <= upper.UnitCount; ++j) careful_row(j);
    uint64_t redo = 0;
    for (int v = 0; v < V; ++v) {
        _mm256_storeu_ps(out + 8 * v, sums[v]);
        redo |= uint64_t(wide_not_finite(sums[v])) << (8 * v);
    }
    for (redo &= ~doubt; redo; redo &= redo - 1) {
        const int r = __builtin_ctzll(redo);
        if (r < units) out[r] = reference::back_sum(upper, first + r);
    }
    return units < 64 ? doubt & ((uint64_t(1) << units) - 1) : doubt;
}

using WideBackSums = uint64_t (*)(const Layer &, int, int, float *);
const WideBackSums wide_back_sums_of[2][wide_vectors] = {
    {wide_back_sums<1, false>, wide_back_sums<2, false>, wide_back_sums<3, false>, wide_back_sums<4, false>,
     wide_back_sums<5, false>, wide_back_sums<6, false>, wide_back_sums<7, false>, wide_back_sums<8, false>},
    {wide_back_sums<1, true>, wide_back_sums<2, true>, wide_back_sums<3, true>, wide_back_sums<4, true>,
     wide_back_sums<5, true>, wide_back_sums<6, true>, wide_back_sums<7, true>, wide_back_sums<8, true>}};

// Back-propagated sums, in double lanes, of the fours of units among the
// first `units` that hold a unit of `doubt` (bit r for unit first + r); a
// last four cut short by `units` goes to the reference.
void careful_back_sums_of_fours(const Layer &upper, int first, int units, uint64_t doubt, float *out) {
    for (int four = 0; four < units; four += 4) {
        if (!(doubt >> four & 0xF)) continue;
        if (four + 4 <= units)
            careful_back_sums<1>(upper, first + four, out + four);
        else
            for (int r = four; r < units; ++r) out[r] = reference::back_sum(upper, first + r);
    }
}

// The error terms of four hidden units, float(((gain * o) * (1 - o)) * sum),
// in doubles: gain * o is exact there, and the double's three other
// roundings with the model's own keep the two within 2^-51.4 of each other. A
// result is taken when both ends of a 2^-50 bound round to the same finite
// float. Bits 0..3 of the result give the lanes left to the reference.
inline unsigned error_terms_four(float gain, const float *outputs, const float *sums, float *terms) {
    const __m256d o = _mm256_cvtps_pd(_mm_loadu_ps(outputs));
    const __m256d slope =
        _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(double(gain)), o), _mm256_sub_pd(_mm256_set1_pd(1.0), o));
    const __m256d e = _mm256_mul_pd(slope, _mm256_cvtps_pd(_mm_loadu_ps(sums)));
    const __m128i low = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_mul_pd(e, _mm256_set1_pd(1.0 - 0x1p-50))));
    const __m128 high = _mm256_cvtpd_ps(_mm256_mul_pd(e, _mm256_set1_pd(1.0 + 0x1p-50)));
    const __m128i field = _mm_set1_epi32(0x7F800000);
    const __m128i not_finite = _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(high), field), field);
    const __m128i taken = _mm_andnot_si128(not_finite, _mm_cmpeq_epi32(low, _mm_castps_si128(high)));
    _mm_storeu_ps(terms, high);
    return unsigned(_mm_movemask_ps(_mm_castsi128_ps(taken))) ^ 0xF;
}

// Error terms of lower units first .. first + units - 1 from their sums.
void hidden_error_terms(float gain, Layer &lower, int first, int units, const float *sums) {
    int r = 0;
    for (; r + 4 <= units; r += 4) {
        float *terms = lower.Errors + first + r;
        const float *outputs = lower.Outputs + first + r;
        for (unsigned redo = error_terms_four(gain, outputs, sums + r, terms); redo; redo &= redo - 1) {
            const int lane = __builtin_ctz(redo);
            terms[lane] = reference::hidden_error_term(gain, outputs[lane], sums[r + lane]);
        }
    }
    for (; r < units; ++r)
        lower.Errors[first + r] = reference::hidden_error_term(gain, lower.Outputs[first + r], sums[r]);
}

// Back-propagated sums of a lower layer of at most eight units, one unit
// per lane in one register: every row is stepped as wide_back_sums steps a
// row that it looks at closely, which for so few rows costs less than its
// quick test and its buffers. The units where a step may differ from the
// model, or whose sums end infinite or NaN, go to the reference.
void narrow_back_sums(const Layer &upper, int units, float *out) {
    const __m256i lanes = first_lanes(units);
    const __m256 x = _mm256_set1_ps(upper.Errors[1]);
    __m256 sum = _mm256_fmadd_ps(_mm256_maskload_ps(upper.Weights[1] + 1, lanes), x, _mm256_setzero_ps());
    uint64_t doubt = 0;
    for (int j = 2; j <= upper.UnitCount; ++j) {
        const __m256 w = _mm256_maskload_ps(upper.Weights[j] + 1, lanes);
        const __m256 x = _mm256_set1_ps(upper.Errors[j]);
        if (exact_step(upper.Errors[j]))
            zero_step(sum, w, x);
        else
            wide_step(sum, w, x, step_bounds(x), doubt, 0);
    }
    _mm256_storeu_ps(out, sum);
    for (unsigned redo = (unsigned(doubt) | wide_not_finite(sum)) & ((1u << units) - 1); redo; redo &= redo - 1) {
        const int r = __builtin_ctz(redo);
        out[r] = reference::back_sum(upper, 1 + r);
    }
}

void backpropagate(const Layer &upper, Layer &lower, float gain) {
    float sums[wide_units];
    const int n = lower.UnitCount;
    if (n <= narrow_units && upper.UnitCount > 0 && upper.UnitCount <= narrow_units) {
        narrow_back_sums(upper, n, sums);
        return hidden_error_terms(gain, lower, 1, n, sums);
    }
    for (int first = 1; first <= n; first += wide_units) {
        const int units = std::min(wide_units, n + 1 - first);
        if (upper.UnitCount == 0)
            for (int r = 0; r < units; ++r) sums[r] = reference::back_sum(upper, first + r);
        else if (const uint64_t doubt = wide_back_sums_of[units % 8 != 0][(units + 7) / 8 - 1](upper, first, units, sums))
            careful_back_sums_of_fours(upper, first, units, doubt, sums);
        hidden_error_terms(gain, lower, first, units, sums);
    }
}

// What the adjustment of one row needs.
struct RowTerms {
    const Layer &lower;
    Layer &upper;
    int j;
    float rate, momentum;
    __m256d rate_term, momentum_v;
    __m256 momentum_share;   // 2^-11 |momentum|
    __m256 least_weight;     // 2^-11 (2 |rate * term| largest |output|), and more, see small_new_weights
    __m256 step_momentum;    // (1 + 2^-7) |momentum|, rounded
    __m256 least_old_weight; // (1 + 2^-7) |rate * term| largest |output| and more, or 2^-113, see small_old_weights
    __m256 step_rate;        // (1 + 2^-7) |rate * term|, and a little more, see small_old_weights
    const float *magnitudes; // |output| of the columns from c0
};

// Lanes (of the low halves of two vectors of doubles, packed side by side)
// whose double lies within 2^14 units in the last place of a float midpoint:
// the 29 bits below a float's significand are within 2^14 of 2^28. Shifted
// to the top of the lane and moved by 2^17, those values are the lowest
// 2^18 of the signed range. (One constant fewer than a mask and a compare
// for equality keeps the adjustment's values in registers.)
inline __m256i near_midpoint(__m256d a, __m256d b) {
    const __m256i low = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(a), _mm256_castpd_ps(b), 0x88));
    const __m256i moved = _mm256_add_epi32(_mm256_slli_epi32(low, 3), _mm256_set1_epi32(1 << 17));
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(0x80000000u + (1u << 18))), moved);
}

// One adjusted weight and delta per lane in doubles: q = rate * term * output
// rounded to a double, then s = (q + momentum * delta) + weight with the
// inner sum rounded once (momentum * delta is exact in a double).
struct Adjusted {
    __m256d weight, delta;
};

inline Adjusted adjusted(const RowTerms &row, __m256d o, __m128 weights, __m128 deltas) {
    const __m256d q = _mm256_mul_pd(row.rate_term, o);
    const __m256d a = _mm256_fmadd_pd(row.momentum_v, _mm256_cvtps_pd(deltas), q);
    return {_mm256_add_pd(a, _mm256_cvtps_pd(weights)), q};
}

// Eight adjusted weights and deltas as floats, in halves of four (stored as
// they are: joining them would cost a shuffle each), the lanes where one of
// their doubles lies near a float midpoint, and with the bound per column
// (see small_old_weights) the magnitudes of their outputs.
struct Eight {
    __m128 weights[2], deltas[2];
    __m256i near_midpoints;
    __m256 magnitudes;
};

// Eight weights and deltas adjusted, from the lower layer's outputs (as
// doubles, and their magnitudes as floats).
template <bool by_column>
inline Eight adjusted_eight(const RowTerms &row, const double *outputs, const float *magnitudes, const float *weights,
                            const float *deltas) {
    const Adjusted a = adjusted(row, _mm256_loadu_pd(outputs), _mm_loadu_ps(weights), _mm_loadu_ps(deltas));
    const Adjusted b = adjusted(row, _mm256_loadu_pd(outputs + 4), _mm_loadu_ps(weights + 4), _mm_loadu_ps(deltas + 4));
    return {{_mm256_cvtpd_ps(a.weight), _mm256_cvtpd_ps(b.weight)},
            {_mm256_cvtpd_ps(a.delta), _mm256_cvtpd_ps(b.delta)},
            _mm256_or_si256(near_midpoint(a.weight, a.delta), near_midpoint(b.weight, b.delta)),
            by_column ? _mm256_loadu_ps(magnitudes) : _mm256_setzero_ps()};
}

// Whether every lane of a mask is clear.
inline bool none(__m256i lanes) { return _mm256_movemask_ps(_mm256_castsi256_ps(lanes)) == 0; }

// The values of an eight are the model's when no double lies near a float
// midpoint and the weight s is large beside its step:
//
// The model's extended value differs from s by less than 2^-52.9 (2|q| + |m|
// + |s|), m = momentum * delta. Requiring 2|q| + |m| <= 2^11 |s| bounds that
// by 2^11.1 units in the last place of s, below the 2^14 of near_midpoint;
// requiring |s| >= 2^-115 keeps s clear of the float subnormals. The delta,
// float(q), is within two units of the model's and needs the midpoint test
// alone: the caller has made sure that no q lies in the float subnormal range.
//
// Two tests show that requirement, and both fail for NaN and for infinite
// deltas. The first (small_old_weights) needs only the old weight w, so it is
// known early and does not wait for s; the second (small_new_weights) decides
// the eights that fail it, where w is about as small as its step.

// |w| - step_momentum |delta| for eight weights and their deltas.
inline __m256 old_weight_margin(__m256 step_momentum, const float *weights, const float *deltas) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    return _mm256_fnmadd_ps(step_momentum, _mm256_andnot_ps(sign, _mm256_loadu_ps(deltas)),
                            _mm256_andnot_ps(sign, _mm256_loadu_ps(weights)));
}

// Lanes that fail |w| - (1 + 2^-7) |momentum| |delta| > least_old_weight, a
// float of (1 + 2^-7) R + 2^-113 where R >= |q| over the row. Both factors
// stay above (1 + 2^-8)-fold when rounded to floats, and the comparison is
// strict (the fma's rounding is monotonic), so a lane that passes has
// |w| > (1 + 2^-8)(|q| + |m|) + 2^-114, hence |s| >= 2^-9 (|q| + |m|) + 2^-115
// and 2^11 |s| >= 4 (|q| + |m|). An infinite least_old_weight (R too large)
// passes nothing.
//
// With the bound per column, R is each column's own bound of |q|: the margin
// less step_rate |output| (step_rate a float of (1 + 2^-7)(1 + 2^-20) |rate
// * term|) against a least_old_weight of 2^-113. The first fma's rounding
// moves its margin by at most 2^-24 of it, which the factors cover as well,
// so a lane that passes has the same bound; an infinite step_rate passes
// nothing.
template <bool by_column>
inline __m256i small_old_weights(const RowTerms &row, const float *weights, const float *deltas, __m256 magnitudes) {
    __m256 margin = old_weight_margin(row.step_momentum, weights, deltas);
    if (by_column) margin = _mm256_fnmadd_ps(row.step_rate, magnitudes, margin);
    return _mm256_castps_si256(_mm256_cmp_ps(margin, row.least_old_weight, _CMP_NGT_UQ));
}

// Lanes that fail |float(s)| - 2^-11 |momentum| |delta| >= least_weight,
// where least_weight is 2^-11 of a bound of 2|q| over the row, widened by
// 2^-20 for the roundings (float(s) is within 2^-24 of s), plus 2^-114.
inline __m256i small_new_weights(const RowTerms &row, const Eight &e, const float *deltas) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 margin = _mm256_fnmadd_ps(row.momentum_share, _mm256_andnot_ps(sign, _mm256_loadu_ps(deltas)),
                                           _mm256_andnot_ps(sign, _mm256_set_m128(e.weights[1], e.weights[0])));
    return _mm256_castps_si256(_mm256_cmp_ps(margin, row.least_weight, _CMP_NGE_UQ));
}

// Whether every value of e, adjusted from the old weights and deltas, is the
// model's.
template <bool by_column>
inline bool model_eight(const RowTerms &row, const Eight &e, const float *weights, const float *deltas) {
    const __m256i old_test = small_old_weights<by_column>(row, weights, deltas, e.magnitudes);
    if (__builtin_expect(none(_mm256_or_si256(e.near_midpoints, old_test)), 1)) return true;
    return none(_mm256_or_si256(e.near_midpoints, small_new_weights(row, e, deltas)));
}

inline void store_eight(const Eight &e, float *weights, float *deltas) {
    _mm_storeu_ps(weights, e.weights[0]);
    _mm_storeu_ps(weights + 4, e.weights[1]);
    _mm_storeu_ps(deltas, e.deltas[0]);
    _mm_storeu_ps(deltas + 4, e.deltas[1]);
}

// The smallest nonzero and the largest magnitude among the outputs; the
// smallest is negative if one of them is infinite or NaN.
struct OutputRange {
    double smallest, largest;
};

OutputRange output_range(const Layer &lower) {
    OutputRange range{1e300, 0.0};
    for (int k = 0; k <= lower.UnitCount; ++k) {
        const double o = lower.Outputs[k] < 0 ? -double(lower.Outputs[k]) : double(lower.Outputs[k]);
        if (!(o <= 3.5e38)) return {-1.0, 0.0};
        if (o != 0.0 && o < range.smallest) range.smallest = o;
        if (o > range.largest) range.largest = o;
    }
    return range;
}

// Columns per pass over the rows; a last part shorter than eight joins the
// one before it.
const int adjust_chunk = 512;

// Whether a double lies within 2^14 units in the last place of a float
// midpoint, as near_midpoint tells for eight.
inline bool near_midpoint(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return ((uint32_t(bits) + (1u << 14)) & 0x1FFF8000u) == 0x10000000u;
}

// One weight and delta adjusted with the operations of adjusted_eight and the
// tests of small_new_weights and near_midpoint in one lane; false when one of
// them may not be the model's.
inline bool adjusted_one(const RowTerms &row, double output, float &weight, float &delta) {
    const double q = _mm256_cvtsd_f64(row.rate_term) * output;
    const double s = std::fma(double(row.momentum), double(delta), q) + double(weight);
    const float new_weight = float(s);
    const float margin = std::fma(-_mm256_cvtss_f32(row.momentum_share), std::fabs(delta), std::fabs(new_weight));
    if (!(margin >= _mm256_cvtss_f32(row.least_weight)) || near_midpoint(s) || near_midpoint(q)) return false;
    weight = new_weight;
    delta = float(q);
    return true;
}

// Columns c0 .. c0 + count - 1 of row j. One or two columns past the last
// group of eight go one at a time. A row that ends with more ends with eight
// columns that overlap that group: they are computed first, from the values
// as they were, and stored last, where the overlapping columns get again the
// values they already hold (every value taken from the vectors is the
// model's, as is every value of the reference).
template <bool by_column> void adjust_row(const RowTerms &row, bool fast, const double *outputs, int c0, int count) {
    float *weights = row.upper.Weights[row.j] + c0;
    float *deltas = row.upper.WeightDeltas[row.j] + c0;
    auto by_reference = [&](int from, int to) {
        reference::adjust_block(row.lower, row.upper, row.j, row.j, c0 + from, c0 + to, row.rate, row.momentum);
    };
    if (!fast) return by_reference(0, count);
    auto store_or_redo = [&](const Eight &e, int k) {
        if (model_eight<by_column>(row, e, weights + k, deltas + k))
            store_eight(e, weights + k, deltas + k);
        else
            by_reference(k, k + 8);
    };
    const int whole = count / 8 * 8;
    const bool overlap = count - whole > 2;
    auto eight_at = [&](int k) {
        return adjusted_eight<by_column>(row, outputs + k, row.magnitudes + k, weights + k, deltas + k);
    };
    const Eight last = overlap ? eight_at(count - 8) : Eight{};
    const bool last_taken = overlap && model_eight<by_column>(row, last, weights + count - 8, deltas + count - 8);
    // The next row's weights and deltas are fetched into the cache while this
    // row is adjusted: each row is an allocation of its own, and fetching
    // them a row ahead trains 256-512-256 about 5 % faster.
    const int next = row.j < row.upper.UnitCount ? row.j + 1 : row.j;
    const float *next_weights = row.upper.Weights[next] + c0, *next_deltas = row.upper.WeightDeltas[next] + c0;
    // Two eights at a time, both computed before either is tested, so that
    // the second's arithmetic overlaps the first's tests.
    int k = 0;
    for (; k + 16 <= whole; k += 16) {
        _mm_prefetch(reinterpret_cast<const char *>(next_weights + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(next_deltas + k), _MM_HINT_T0);
        const Eight e = eight_at(k), f = eight_at(k + 8);
        store_or_redo(e, k);
        store_or_redo(f, k + 8);
    }
    if (k < whole) {
        store_or_redo(eight_at(k), k);
        k += 8;
    }
    if (!overlap) {
        for (; k < count; ++k)
            if (!adjusted_one(row, outputs[k], weights[k], deltas[k])) by_reference(k, k + 1);
    } else if (last_taken) {
        store_eight(last, weights + count - 8, deltas + count - 8);
    } else {
        by_reference(whole, count);
    }
}

// Whether the vectors may take a row with this |rate * term|: every nonzero
// rate * term * output a normal float and every output finite (smallest, the
// smallest nonzero |output|, is negative otherwise).
inline bool fast_row(double rate_term_magnitude, double smallest) {
    return smallest >= 0 && rate_term_magnitude <= 1e300 &&
           (rate_term_magnitude == 0 || rate_term_magnitude * smallest >= 0x1p-125);
}

// R, a bound of |q| over a row, from |rate * term| and the largest |output|.
inline double largest_step_of(double rate_term_magnitude, double largest) {
    return rate_term_magnitude * largest * (1 + 0x1p-20);
}

// least_old_weight with the bound per row.
inline float least_old_weight_of(double largest_step) { return float((1 + 0x1p-7) * largest_step + 0x1p-113); }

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
                      __m256 step_momentum) {
    const long layer_eights = long(upper.UnitCount) * ((lower.UnitCount + 1) / 8);
    if (layer_eights < long(eights_per_sampled) * sampled_rows * sampled_columns / 8) return false;
    const int eights = std::min(sampled_columns, lower.UnitCount + 1) / 8;
    const int step = std::max(1, upper.UnitCount / sampled_rows);
    int sampled = 0, failed = 0;
    for (int j = 1; j <= upper.UnitCount; j += step) {
        const double magnitude = std::fabs(double(rate) * double(upper.Errors[j]));
        if (!fast_row(magnitude, range.smallest)) continue;
        const __m256 least = _mm256_set1_ps(least_old_weight_of(largest_step_of(magnitude, range.largest)));
        for (int k = 0; k < 8 * eights; k += 8) {
            const __m256 margin = old_weight_margin(step_momentum, upper.Weights[j] + k, upper.WeightDeltas[j] + k);
            failed += _mm256_movemask_ps(_mm256_cmp_ps(margin, least, _CMP_NGT_UQ)) != 0;
            ++sampled;
        }
    }
    return failed * eights_per_failure > sampled;
}

// What every row of a call shares.
struct CallTerms {
    OutputRange range;
    bool momentum_normal; // 2^-11 |momentum| is a normal float too
    __m256 momentum_share, step_momentum;
};

// Every row over columns c0 .. c0 + count - 1, whose outputs (as doubles) and
// their magnitudes are given from c0.
template <bool by_column>
PLEXA_NO_INLINE void adjust_columns(const Layer &lower, Layer &upper, float rate, float momentum,
                                    const CallTerms &call, const double *outputs, const float *magnitudes, int c0,
                                    int count) {
    for (int j = 1; j <= upper.UnitCount; ++j) {
        const double rate_term = double(rate) * double(upper.Errors[j]);
        const double magnitude = std::fabs(rate_term);
        const bool fast = fast_row(magnitude, call.range.smallest) && call.momentum_normal;
        const double largest_step = largest_step_of(magnitude, call.range.largest);
        const float least_weight = float(0x1p-11 * 2 * largest_step + 0x1p-114);
        const float least_old_weight = by_column ? 0x1p-113f : least_old_weight_of(largest_step);
        const RowTerms row{lower, upper, j, rate, momentum,
                           _mm256_set1_pd(rate_term), _mm256_set1_pd(momentum),
                           call.momentum_share, _mm256_set1_ps(least_weight),
                           call.step_momentum, _mm256_set1_ps(least_old_weight),
                           _mm256_set1_ps(float((1 + 0x1p-7) * (1 + 0x1p-20) * magnitude)), magnitudes};
        adjust_row<by_column>(row, fast, outputs, c0, count);
    }
}

// Every row through the vectors; rows of at least eight columns.
void adjust_rows(const Layer &lower, Layer &upper, float rate, float momentum) {
    const int columns = lower.UnitCount + 1;
    const float momentum_magnitude = std::fabs(momentum);
    const CallTerms call{output_range(lower), momentum == 0 || momentum_magnitude >= 0x1p-100f,
                         _mm256_set1_ps(0x1p-11f * momentum_magnitude),
                         _mm256_set1_ps(float((1 + 0x1p-7) * momentum_magnitude))};
    const bool by_column = bound_per_column(lower, upper, rate, call.range, call.step_momentum);
    alignas(32) double outputs[adjust_chunk + 8];
    alignas(32) float magnitudes[adjust_chunk + 8];
    for (int c0 = 0; c0 < columns;) {
        int count = std::min(adjust_chunk, columns - c0);
        if (columns - c0 - count < 8) count = columns - c0;
        for (int k = 0; k < count; ++k) outputs[k] = lower.Outputs[c0 + k];
        if (by_column)
            for (int k = 0; k < count; ++k) magnitudes[k] = std::fabs(lower.Outputs[c0 + k]);
        if (by_column)
            adjust_columns<true>(lower, upper, rate, momentum, call, outputs, magnitudes, c0, count);
        else
            adjust_columns<false>(lower, upper, rate, momentum, call, outputs, magnitudes, c0, count);
        c0 += count;
    }
}

// Rows shorter than a vector are quicker with the reference, which this
// call reaches without setting up the vectors' work.
void adjust(const Layer &lower, Layer &upper, float rate, float momentum) {
    if (lower.UnitCount + 1 < 8) return reference_kernel.adjust(lower, upper, rate, momentum);
    adjust_rows(lower, upper, rate, momentum);
}

const Kernel kernel = {"avx2", propagate, backpropagate, adjust};

} // namespace

const Kernel *avx2_kernel() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &kernel : nullptr;
}

} // namespace plexa
