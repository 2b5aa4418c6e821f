// The weight adjustment of the AVX-512 kernel: the AVX2 kernel's per-lane
// arithmetic and tests (E20 to E27), sixteen weights at a time, in two
// halves of eight double lanes (E34), rows of 17 to 31 columns whole (E40),
// and what fails a test left to the reference after its row (E41).
// adjust_rows (avx2/adjust.h) does the work of each call and hands each
// chunk here. Rows of up to 16 columns take one sixteen each (E47, E48,
// E51).
// A layer of four rows of three columns takes one sixteen whole (E53, E54).
#include "simulation/avx512/vector.h"
#include "simulation/avx512/kernel.h"
#include "simulation/avx2/adjust.h"
#include "simulation/avx2/kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace plexa {
namespace avx512 {
namespace {

using Lanes = __mmask16;
using avx2::CallTerms;

// The terms of a row (avx2::row_bounds, and the call's) in every lane of
// vectors of sixteen floats or eight doubles.
struct Terms {
    Doubles rate_term, momentum;
    Floats momentum_share, least_weight, step_momentum, least_old_weight, step_rate;
};

inline Terms terms_of(const avx2::RowBounds &row, float momentum, const CallTerms &call) {
    return {_mm512_set1_pd(row.rate_term),
            _mm512_set1_pd(momentum),
            _mm512_set1_ps(_mm256_cvtss_f32(call.momentum_share)),
            _mm512_set1_ps(row.least_weight),
            _mm512_set1_ps(_mm256_cvtss_f32(call.step_momentum)),
            _mm512_set1_ps(row.least_old_weight),
            _mm512_set1_ps(row.step_rate)};
}

inline Floats magnitude(Floats v) { return _mm512_abs_ps(v); }

// Eight floats from `from`, as doubles.
inline Doubles doubles_of(const float *from) { return _mm512_cvtps_pd(_mm256_loadu_ps(from)); }

// Lanes whose double lies within 2^14 units in the last place of a float
// midpoint (E20), as avx2's near_midpoint tells them: the low 32 bits of
// every double of a and b, shifted to the top of the lane and moved by
// 2^17, are the lowest 2^18 of the signed range.
// Lanes 0 to 7 are a's, 8 to 15 b's; only the lanes of `among` are tested.
inline Lanes near_midpoint(Doubles a, Doubles b, Lanes among = 0xFFFF) {
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i low = _mm512_permutex2var_epi32(_mm512_castpd_si512(a), evens, _mm512_castpd_si512(b));
    const __m512i moved = _mm512_add_epi32(_mm512_slli_epi32(low, 3), _mm512_set1_epi32(1 << 17));
    return _mm512_mask_cmplt_epi32_mask(among, moved, _mm512_set1_epi32(int(0x80000000u + (1u << 18))));
}

// Sixteen adjusted weights and deltas as floats, and
// the lanes where one of their doubles lies near a float midpoint: per lane
// q = rate * term * output, s = (q + momentum * delta) + weight with the
// inner sum rounded once, as avx2's adjusted.
struct Sixteen {
    Floats weights, deltas;
    Lanes near_midpoints;
};


inline Sixteen adjusted_sixteen(const Terms &t, const double *outputs, const float *weights, const float *deltas) {
    Doubles s[2], q[2];
    for (int h = 0; h < 2; ++h) {
        q[h] = _mm512_mul_pd(t.rate_term, _mm512_loadu_pd(outputs + 8 * h));
        const Doubles a = _mm512_fmadd_pd(t.momentum, doubles_of(deltas + 8 * h), q[h]);
        s[h] = _mm512_add_pd(a, doubles_of(weights + 8 * h));
    }
    return {joined(_mm512_cvtpd_ps(s[0]), _mm512_cvtpd_ps(s[1])), joined(_mm512_cvtpd_ps(q[0]), _mm512_cvtpd_ps(q[1])),
            Lanes(near_midpoint(s[0], q[0]) | near_midpoint(s[1], q[1]))};
}

// The old-weight test of avx2's small_old_weights (E22, and E23 with the
// bound per column): lanes that fail it.
template <bool by_column>
inline Lanes small_old_weights(const Terms &t, Floats weights, Floats deltas, const float *magnitudes) {
    Floats margin = _mm512_fnmadd_ps(t.step_momentum, magnitude(deltas), magnitude(weights));
    if (by_column) margin = _mm512_fnmadd_ps(t.step_rate, _mm512_loadu_ps(magnitudes), margin);
    return _mm512_cmp_ps_mask(margin, t.least_old_weight, _CMP_NGT_UQ);
}

// The new-weight test of avx2's small_new_weights (E24): lanes that fail it.
inline Lanes small_new_weights(const Terms &t, const Sixteen &e, Floats deltas) {
    const Floats margin = _mm512_fnmadd_ps(t.momentum_share, magnitude(deltas), magnitude(e.weights));
    return _mm512_cmp_ps_mask(margin, t.least_weight, _CMP_NGE_UQ);
}

// Whether every value of e, adjusted from the old weights and deltas, is the
// model's (avx2's model_eight).
template <bool by_column>
inline bool model_sixteen(const Terms &t, const Sixteen &e, Floats weights, Floats deltas, const float *magnitudes) {
    const Lanes old_test = small_old_weights<by_column>(t, weights, deltas, magnitudes);
    if (__builtin_expect((e.near_midpoints | old_test) == 0, 1)) return true;
    return (e.near_midpoints | small_new_weights(t, e, deltas)) == 0;
}

inline void store_sixteen(const Sixteen &e, float *weights, float *deltas) {
    _mm512_storeu_ps(weights, e.weights);
    _mm512_storeu_ps(deltas, e.deltas);
}

// Columns c0 .. c0 + count - 1 (at least sixteen, at most 527) of row j,
// as avx2's adjust_row with sixteens: one or two columns past the last
// sixteen go one at a time; more, and the row ends with a sixteen that
// overlaps the one before, computed first from the values as they were and
// stored last (E27), and only when that one was stored too. What fails a
// test is left to the caller, unwritten (E41): bit g for the sixteen at
// column 16 g, bit 32 + i for column whole + i.
template <bool by_column>
inline uint64_t adjust_row(const Terms &t, const exactness::RowAdjustment &one, const double *outputs,
                           const float *magnitudes, float *weights, float *deltas, const float *next_weights,
                           const float *next_deltas, int count, bool fetch_ahead) {
    auto model = [&](const Sixteen &e, int k) {
        return model_sixteen<by_column>(t, e, _mm512_loadu_ps(weights + k), _mm512_loadu_ps(deltas + k),
                                        magnitudes + k);
    };
    const int whole = count / 16 * 16;
    const bool overlap = count - whole > 2;
    const Sixteen last = overlap ? adjusted_sixteen(t, outputs + count - 16, weights + count - 16, deltas + count - 16)
                                 : Sixteen{};
    const bool last_taken = overlap && model(last, count - 16);
    uint64_t refused = 0;
    for (int k = 0; k < whole; k += 16) {
        if (fetch_ahead) {
            _mm_prefetch(reinterpret_cast<const char *>(next_weights + k), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char *>(next_deltas + k), _MM_HINT_T0);
        }
        const Sixteen e = adjusted_sixteen(t, outputs + k, weights + k, deltas + k);
        if (model(e, k))
            store_sixteen(e, weights + k, deltas + k);
        else
            refused |= uint64_t(1) << (k / 16);
    }
    const uint64_t past = ((uint64_t(1) << (count - whole)) - 1) << 32;
    if (!overlap) {
        for (int k = whole; k < count; ++k)
            if (!exactness::adjusted_one(one, outputs[k], weights[k], deltas[k])) refused |= uint64_t(1) << (32 + k - whole);
    } else if (last_taken && !(refused >> (whole / 16 - 1) & 1)) {
        store_sixteen(last, weights + count - 16, deltas + count - 16);
    } else {
        refused |= past;
    }
    return refused;
}

// The parts of columns c0 .. c0 + count - 1 of row j that adjust_row
// refused (its bits), each to the reference.
PLEXA_NO_INLINE void refer_parts(const Layer &lower, Layer &upper, int j, float rate, float momentum, int c0,
                                 int count, uint64_t refused) {
    const int whole = c0 + count / 16 * 16;
    for (; refused; refused &= refused - 1) {
        const int bit = __builtin_ctzll(refused);
        const int from = bit < 32 ? c0 + 16 * bit : whole + bit - 32, to = bit < 32 ? from + 16 : from + 1;
        reference::adjust_block(lower, upper, j, j, from, to, rate, momentum);
    }
}

// Whether the adjustment of `count` columns of every row fetches each next
// row into the cache while it adjusts one, as avx2's adjust_row does: where
// the weights and deltas fit in the first-level cache (32 KiB of its 48)
// the fetches are instructions for nothing (64-32-10 trains 2 % faster
// without them).
inline bool fetch_rows_ahead(const Layer &upper, int count) {
    return long(upper.UnitCount) * count * 2 * long(sizeof(float)) > 32768;
}

// Every row over columns c0 .. c0 + count - 1, as avx2's adjust_columns; a
// row that fast_row or momentum_normal refuses goes whole to the reference
// (E25).
template <bool by_column>
PLEXA_NO_INLINE void adjust_columns(const Layer &lower, Layer &upper, float rate, float momentum,
                                    const CallTerms &call, const double *outputs, const float *magnitudes, int c0,
                                    int count) {
    const float momentum_share = _mm256_cvtss_f32(call.momentum_share);
    const bool fetch_ahead = fetch_rows_ahead(upper, count);
    for (int j = 1; j <= upper.UnitCount; ++j) {
        const avx2::RowBounds row = avx2::row_bounds<by_column>(upper, j, rate, call);
        if (!row.fast) {
            reference::adjust_block(lower, upper, j, j, c0, c0 + count, rate, momentum);
            continue;
        }
        const exactness::RowAdjustment one{row.rate_term, momentum, momentum_share, row.least_weight};
        const int next = j < upper.UnitCount ? j + 1 : j;
        const uint64_t refused =
            adjust_row<by_column>(terms_of(row, momentum, call), one, outputs, magnitudes, upper.Weights[j] + c0,
                                  upper.WeightDeltas[j] + c0, upper.Weights[next] + c0, upper.WeightDeltas[next] + c0,
                                  count, fetch_ahead);
        if (refused) refer_parts(lower, upper, j, rate, momentum, c0, count, refused);
    }
}

const avx2::WideRows sixteens = {adjust_columns<false>, adjust_columns<true>, 16};

// A row of `count` columns, 17 to 31, whole (E40): its first sixteen and
// its last columns (one or two as in adjusted_one, three to fifteen in a
// sixteen that overlaps the first, as in adjust_row), computed and tested
// from the old values; all of them stored when every one is the model's,
// else nothing and false.
template <bool by_column>
inline bool adjusted_whole(const Terms &t, const exactness::RowAdjustment &one, const double *outputs,
                           const float *magnitudes, float *weights, float *deltas, int count) {
    const Sixteen e = adjusted_sixteen(t, outputs, weights, deltas);
    bool taken = model_sixteen<by_column>(t, e, _mm512_loadu_ps(weights), _mm512_loadu_ps(deltas), magnitudes);
    const int tail = count - 16;
    if (tail > 2) {
        const Sixteen last = adjusted_sixteen(t, outputs + tail, weights + tail, deltas + tail);
        const bool last_taken = model_sixteen<by_column>(t, last, _mm512_loadu_ps(weights + tail),
                                                         _mm512_loadu_ps(deltas + tail), magnitudes + tail);
        if (!taken || !last_taken) return false;
        store_sixteen(e, weights, deltas);
        store_sixteen(last, weights + tail, deltas + tail);
        return true;
    }
    float w[2], d[2];
    for (int i = 0; i < tail; ++i) {
        w[i] = weights[16 + i];
        d[i] = deltas[16 + i];
        taken &= exactness::adjusted_one(one, outputs[16 + i], w[i], d[i]);
    }
    if (!taken) return false;
    store_sixteen(e, weights, deltas);
    for (int i = 0; i < tail; ++i) {
        weights[16 + i] = w[i];
        deltas[16 + i] = d[i];
    }
    return true;
}

// Every row of 17 to 31 columns whole, as adjusted_whole. The rows that
// fast_row or momentum_normal refuse (E25), or that adjusted_whole leaves,
// go whole to the reference after their block of 64 rows, so that no call
// sits in the loop over the rows (whose vectors GCC would otherwise keep on
// the stack).
template <bool by_column>
PLEXA_NO_INLINE void adjust_whole_rows(const Layer &lower, Layer &upper, float rate, float momentum,
                                       const CallTerms &call, const double *outputs, const float *magnitudes, int c0,
                                       int count) {
    const float momentum_share = _mm256_cvtss_f32(call.momentum_share);
    for (int first = 1; first <= upper.UnitCount; first += 64) {
        const int end = std::min(upper.UnitCount + 1, first + 64);
        uint64_t refused = 0;
        for (int j = first; j < end; ++j) {
            const avx2::RowBounds row = avx2::row_bounds<by_column>(upper, j, rate, call);
            const exactness::RowAdjustment one{row.rate_term, momentum, momentum_share, row.least_weight};
            if (!row.fast || !adjusted_whole<by_column>(terms_of(row, momentum, call), one, outputs, magnitudes,
                                                        upper.Weights[j] + c0, upper.WeightDeltas[j] + c0, count))
                refused |= uint64_t(1) << (j - first);
        }
        for (; refused; refused &= refused - 1) {
            const int j = first + __builtin_ctzll(refused);
            reference::adjust_block(lower, upper, j, j, c0, c0 + count, rate, momentum);
        }
    }
}

// Layers of 17 to 31 columns take their rows whole: on rows of 33 the
// same code, two sixteens held for the store, was slower than adjust_row.
const int whole_columns = 32;
const avx2::WideRows whole_rows = {adjust_whole_rows<false>, adjust_whole_rows<true>, 16};

// Layers of up to sixteen columns take each row in one sixteen, its lanes
// past the row's end masked off (E47), with the outputs as doubles and
// their range once per call (E48) and the terms of eight rows side by side
// (E51).

// exactness::output_range of up to sixteen outputs, zeros past the last
// column, from the bits of their magnitudes, as avx2's short_range (E48).
inline exactness::OutputRange short_range(Floats outputs) {
    const __m512i bits = _mm512_and_si512(_mm512_castps_si512(outputs), _mm512_set1_epi32(0x7FFFFFFF));
    if (_mm512_cmpgt_epi32_mask(bits, _mm512_set1_epi32(0x7F7FFFFF))) return {-1.0, 0.0};
    // Less one, a zero is the largest unsigned number and counts for no smallest.
    const uint32_t least = uint32_t(_mm512_reduce_min_epu32(_mm512_sub_epi32(bits, _mm512_set1_epi32(1)))) + 1;
    const uint32_t most = uint32_t(_mm512_reduce_max_epi32(bits));
    float smallest, largest;
    std::memcpy(&smallest, &least, sizeof smallest);
    std::memcpy(&largest, &most, sizeof largest);
    return {least == 0 ? 1e300 : double(smallest), double(largest)};
}

// What every short row of a call shares.
struct ShortLayer {
    Doubles rate_outputs[2]; // rate * output, columns 0 to 7 and 8 to 15, zeros past the last
    Doubles momentum;
    Floats momentum_share, step_momentum;
    exactness::OutputRange range;
};

// The first `count` (1 to 4) of four floats, read as avx2's store_first
// writes them (a four whole, else a pair and a single), so that values just
// stored come from the store buffer; zeros after them.
inline __m128 first_floats(const float *from, int count) {
    if (count >= 4) return _mm_loadu_ps(from);
    const __m128 pair = count & 2 ? _mm_castpd_ps(_mm_set_sd(*reinterpret_cast<const avx2::FloatPair *>(from)))
                                  : _mm_setzero_ps();
    if (!(count & 1)) return pair;
    const __m128 last = _mm_load_ss(from + (count & 2));
    return count & 2 ? _mm_movelh_ps(pair, last) : last;
}

// The terms of up to eight rows side by side (E51): the bound of E22 for
// their old weights, and whether the vectors may take each row.
struct EightRows {
    float least_old_weights[8];
    unsigned fast; // bit r for row r
};

inline EightRows eight_rows(const float *errors, int count, float rate, const exactness::OutputRange &range) {
    const __m256 terms = count > 4 ? _mm256_set_m128(first_floats(errors + 4, count - 4), _mm_loadu_ps(errors))
                                   : _mm256_zextps128_ps256(first_floats(errors, count));
    const Doubles size = _mm512_abs_pd(_mm512_mul_pd(_mm512_set1_pd(rate), _mm512_cvtps_pd(terms)));
    const unsigned fast =
        _mm512_cmp_pd_mask(size, _mm512_setzero_pd(), _CMP_EQ_OQ) |
        _mm512_cmp_pd_mask(_mm512_mul_pd(size, _mm512_set1_pd(range.smallest)), _mm512_set1_pd(0x1p-125), _CMP_GE_OQ);
    const Doubles step = _mm512_mul_pd(_mm512_mul_pd(size, _mm512_set1_pd(range.largest)), _mm512_set1_pd(1 + 0x1p-20));
    EightRows eight;
    _mm256_storeu_ps(eight.least_old_weights, _mm512_cvtpd_ps(_mm512_add_pd(
                                                  _mm512_mul_pd(_mm512_set1_pd(1 + 0x1p-7), step), _mm512_set1_pd(0x1p-113))));
    eight.fast = fast & ((1u << count) - 1);
    return eight;
}

// One short row of `columns` columns (E47), from its old weights and deltas
// and its error term; stored when every column passes the tests, else left
// as it was and false.
template <int columns>
inline bool adjusted_short_row(const ShortLayer &layer, float rate, const float *term, float least_old_weight,
                               float *weights, float *deltas) {
    const int halves = columns > 8 ? 2 : 1;
    const Lanes lanes = Lanes((1u << columns) - 1);
    const Doubles term_v = _mm512_cvtps_pd(_mm256_set1_ps(*term));
    const Floats w = _mm512_maskz_loadu_ps(lanes, weights), d = _mm512_maskz_loadu_ps(lanes, deltas);
    Doubles s[2], q[2];
    for (int h = 0; h < halves; ++h) {
        q[h] = _mm512_mul_pd(layer.rate_outputs[h], term_v);
        const Doubles a = _mm512_fmadd_pd(layer.momentum, _mm512_cvtps_pd(h ? high_half(d) : low_half(d)), q[h]);
        s[h] = _mm512_add_pd(a, _mm512_cvtps_pd(h ? high_half(w) : low_half(w)));
    }
    Lanes near_midpoints = 0;
    for (int h = 0; h < halves; ++h) {
        const unsigned half = lanes >> 8 * h & 0xFF; // s in the low eight lanes, q in the high eight
        near_midpoints |= near_midpoint(s[h], q[h], Lanes(half | half << 8));
    }
    const __m256 new_weights[2] = {_mm512_cvtpd_ps(s[0]), halves == 2 ? _mm512_cvtpd_ps(s[1]) : _mm256_setzero_ps()};
    const __m256 new_deltas[2] = {_mm512_cvtpd_ps(q[0]), halves == 2 ? _mm512_cvtpd_ps(q[1]) : _mm256_setzero_ps()};
    const Floats old_margin = _mm512_fnmadd_ps(layer.step_momentum, magnitude(d), magnitude(w));
    const Lanes small_old = _mm512_mask_cmp_ps_mask(lanes, old_margin, _mm512_set1_ps(least_old_weight), _CMP_NGT_UQ);
    if (__builtin_expect(!_kortestz_mask16_u8(near_midpoints, small_old), 0)) {
        if (near_midpoints) return false;
        const double size = std::fabs(double(rate) * double(*term));
        const float least_weight = exactness::least_weight_of(exactness::largest_step_of(size, layer.range.largest));
        const Floats margin = _mm512_fnmadd_ps(layer.momentum_share, magnitude(d),
                                               magnitude(joined(new_weights[0], new_weights[1])));
        if (_mm512_mask_cmp_ps_mask(lanes, margin, _mm512_set1_ps(least_weight), _CMP_NGE_UQ)) return false;
    }
    auto store = [](float *to, const __m256 (&v)[2]) {
        for (int c = 0; c < columns; c += 4) {
            const __m256 half = v[c / 8];
            avx2::store_first(to + c, c % 8 ? _mm256_extractf128_ps(half, 1) : _mm256_castps256_ps128(half), columns - c);
        }
    };
    store(weights, new_weights);
    store(deltas, new_deltas);
    return true;
}

// Rows first + r for each bit r of `rows`, whole to the reference.
__attribute__((noinline, cold)) void refer_rows(const Layer &lower, Layer &upper, int first, unsigned rows,
                                                float rate, float momentum) {
    for (; rows; rows &= rows - 1) {
        const int j = first + __builtin_ctz(rows);
        reference::adjust_block(lower, upper, j, j, 0, lower.UnitCount + 1, rate, momentum);
    }
}

// Every row of a layer of `columns` columns. The rows that fast_row refuses
// (E25), or that a test fails, go whole to the reference after their group
// of eight rows; with a momentum that momentum_normal refuses, the whole
// layer does.
template <int columns>
PLEXA_NO_INLINE void adjust_short_rows(const Layer &lower, Layer &upper, float rate, float momentum) {
    if (!exactness::momentum_normal(momentum))
        return reference::adjust_block(lower, upper, 1, upper.UnitCount, 0, columns, rate, momentum);
    const Floats outputs = _mm512_maskz_loadu_ps(Lanes((1u << columns) - 1), lower.Outputs);
    const float momentum_magnitude = std::fabs(momentum);
    const Doubles rate_v = _mm512_set1_pd(rate);
    const ShortLayer layer{{_mm512_mul_pd(rate_v, _mm512_cvtps_pd(low_half(outputs))),
                            _mm512_mul_pd(rate_v, _mm512_cvtps_pd(high_half(outputs)))},
                           _mm512_set1_pd(momentum),
                           _mm512_set1_ps(0x1p-11f * momentum_magnitude),
                           _mm512_set1_ps(float((1 + 0x1p-7) * momentum_magnitude)),
                           short_range(outputs)};
    float *const *weights = upper.Weights, *const *deltas = upper.WeightDeltas;
    const float *errors = upper.Errors;
    const int rows = upper.UnitCount;
    for (int j = 1; j <= rows; j += 8) {
        const int count = std::min(8, rows + 1 - j);
        const EightRows eight = eight_rows(errors + j, count, rate, layer.range);
        unsigned refused = 0;
        for (int r = 0; r < count; ++r)
            if (!(eight.fast >> r & 1) ||
                !adjusted_short_row<columns>(layer, rate, errors + j + r, eight.least_old_weights[r], weights[j + r],
                                             deltas[j + r]))
                refused |= 1u << r;
        if (__builtin_expect(refused != 0, 0)) refer_rows(lower, upper, j, refused, rate, momentum);
    }
}

using AdjustShortRows = void (*)(const Layer &, Layer &, float, float);
const AdjustShortRows adjust_short_rows_of[16] = {
    adjust_short_rows<1>,  adjust_short_rows<2>,  adjust_short_rows<3>,  adjust_short_rows<4>,
    adjust_short_rows<5>,  adjust_short_rows<6>,  adjust_short_rows<7>,  adjust_short_rows<8>,
    adjust_short_rows<9>,  adjust_short_rows<10>, adjust_short_rows<11>, adjust_short_rows<12>,
    adjust_short_rows<13>, adjust_short_rows<14>, adjust_short_rows<15>, adjust_short_rows<16>};

// A layer of at most four rows of at most four columns whole in one
// sixteen (E53): row r in lanes 4 r to 4 r + 3, zeros past its columns and
// past the last row, each lane's row term placed by a permute of the rows'
// vector (E54).
template <int columns, int rows> constexpr Lanes tiny_lanes() {
    unsigned lanes = 0;
    for (int r = 0; r < rows; ++r) lanes |= ((1u << columns) - 1) << (4 * r);
    return Lanes(lanes);
}

// Rows 2 h and 2 h + 1 of a tiny layer, each as its stores wrote it.
template <int columns, int rows> inline __m256 tiny_pair(float *const *row, int h) {
    if (2 * h >= rows) return _mm256_setzero_ps();
    const __m256 low = _mm256_zextps128_ps256(first_floats(row[2 * h], columns));
    return 2 * h + 1 < rows ? _mm256_insertf128_ps(low, first_floats(row[2 * h + 1], columns), 1) : low;
}

// Rows 2 h and 2 h + 1 as plain stores of exactly their columns.
template <int columns, int rows> inline void store_tiny_pair(float *const *row, int h, __m256 v) {
    if (2 * h < rows) avx2::store_first(row[2 * h], _mm256_castps256_ps128(v), columns);
    if (2 * h + 1 < rows) avx2::store_first(row[2 * h + 1], _mm256_extractf128_ps(v, 1), columns);
}

// A tiny layer of `rows` rows of `columns` columns (E53, E54): stored
// whole when every lane passes the tests, else left to avx2::adjust before
// anything is stored.
template <int columns, int rows>
PLEXA_NO_INLINE void adjust_tiny_layer(const Layer &lower, Layer &upper, float rate, float momentum) {
    const int halves = rows > 2 ? 2 : 1;
    const Lanes lanes = tiny_lanes<columns, rows>();
    const __m128 outputs = first_floats(lower.Outputs, columns);
    const EightRows eight = eight_rows(upper.Errors + 1, rows, rate, short_range(_mm512_zextps128_ps512(outputs)));
    if (!exactness::momentum_normal(momentum) || eight.fast != (1u << rows) - 1)
        return avx2::adjust(lower, upper, rate, momentum);
    const Doubles rate_terms = _mm512_mul_pd(
        _mm512_set1_pd(rate), _mm512_cvtps_pd(_mm256_zextps128_ps256(first_floats(upper.Errors + 1, rows))));
    const Doubles output_lanes = _mm512_cvtps_pd(_mm256_set_m128(outputs, outputs));
    const Doubles momentum_v = _mm512_set1_pd(momentum);
    __m256 w[2] = {}, d[2] = {};
    Doubles s[2], q[2];
    Lanes near_midpoints = 0;
    for (int h = 0; h < halves; ++h) {
        const int a = 2 * h, b = 2 * h + 1; // the rows of the half's two fours
        const __m512i row_of_lane = _mm512_setr_epi64(a, a, a, a, b, b, b, b);
        w[h] = tiny_pair<columns, rows>(upper.Weights + 1, h);
        d[h] = tiny_pair<columns, rows>(upper.WeightDeltas + 1, h);
        q[h] = _mm512_mul_pd(_mm512_permutexvar_pd(row_of_lane, rate_terms), output_lanes);
        s[h] = _mm512_add_pd(_mm512_fmadd_pd(momentum_v, _mm512_cvtps_pd(d[h]), q[h]), _mm512_cvtps_pd(w[h]));
        const unsigned half = lanes >> 8 * h & 0xFF; // s in the low eight lanes, q in the high eight
        near_midpoints |= near_midpoint(s[h], q[h], Lanes(half * 0x101));
    }
    const __m512i row_of_lane = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    const Floats least_old =
        _mm512_permutexvar_ps(row_of_lane, _mm512_zextps256_ps512(_mm256_loadu_ps(eight.least_old_weights)));
    const Floats old_margin = _mm512_fnmadd_ps(_mm512_set1_ps(float((1 + 0x1p-7) * std::fabs(momentum))),
                                               magnitude(joined(d[0], d[1])), magnitude(joined(w[0], w[1])));
    const Lanes small_old = _mm512_mask_cmp_ps_mask(lanes, old_margin, least_old, _CMP_NGT_UQ);
    if (!_kortestz_mask16_u8(near_midpoints, small_old)) return avx2::adjust(lower, upper, rate, momentum);
    for (int h = 0; h < halves; ++h) {
        store_tiny_pair<columns, rows>(upper.Weights + 1, h, _mm512_cvtpd_ps(s[h]));
        store_tiny_pair<columns, rows>(upper.WeightDeltas + 1, h, _mm512_cvtpd_ps(q[h]));
    }
}

// Rows shorter than this take the AVX2 kernel's paths.
const int wide_columns = 17;

} // namespace

void adjust(const Layer &lower, Layer &upper, float rate, float momentum) {
    const int columns = lower.UnitCount + 1;
    if (columns < 8 && columns * upper.UnitCount < 16) {
        if (columns == 3 && upper.UnitCount == 4) return adjust_tiny_layer<3, 4>(lower, upper, rate, momentum);
        return avx2::adjust(lower, upper, rate, momentum);
    }
    if (columns < wide_columns) return adjust_short_rows_of[columns - 1](lower, upper, rate, momentum);
    avx2::adjust_rows(lower, upper, rate, momentum, columns < whole_columns ? whole_rows : sixteens);
}

} // namespace avx512
} // namespace plexa
