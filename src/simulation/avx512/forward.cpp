// The block sums of the AVX-512 kernel's forward pass: the quick test of
// four steps (E6 to E8) over sixteen rows a vector, its float fma steps and
// test values lane by lane those of the AVX2 kernel; a four that fails it
// in any lane gets the AVX2 kernel's per-step test and closer look for each
// half of eight rows (E35). The rest of the pass is the AVX2 kernel's
// (avx2/forward.h).
#include "simulation/avx512/vector.h"
#include "simulation/avx512/kernel.h"
#include "simulation/avx2/forward.h"

#include <cstdint>

namespace plexa {
namespace avx512 {
namespace {

using avx2::chunk_fours;
using avx2::Input;

// Rows r .. r + 15 of `rows`, columns c .. c + 3, one column per vector:
// each 128-bit lane of a[k] holds four columns of row k + 4 L, and a 4 x 4
// transposition within the lanes leaves column c + k in w[k], row i in lane i.
inline void transpose_four(const float *const *rows, int c, Floats (&w)[4]) {
    Floats a[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = _mm512_castps128_ps512(_mm_loadu_ps(rows[k] + c));
        a[k] = _mm512_insertf32x4(a[k], _mm_loadu_ps(rows[k + 4] + c), 1);
        a[k] = _mm512_insertf32x4(a[k], _mm_loadu_ps(rows[k + 8] + c), 2);
        a[k] = _mm512_insertf32x4(a[k], _mm_loadu_ps(rows[k + 12] + c), 3);
    }
    const Floats b0 = _mm512_unpacklo_ps(a[0], a[1]), b1 = _mm512_unpackhi_ps(a[0], a[1]);
    const Floats b2 = _mm512_unpacklo_ps(a[2], a[3]), b3 = _mm512_unpackhi_ps(a[2], a[3]);
    w[0] = _mm512_shuffle_ps(b0, b2, 0x44);
    w[1] = _mm512_shuffle_ps(b0, b2, 0xEE);
    w[2] = _mm512_shuffle_ps(b1, b3, 0x44);
    w[3] = _mm512_shuffle_ps(b1, b3, 0xEE);
}

// The quick test value of a step (avx2's quick_value, E6): field(w) +
// offset - top, top the sum's bits less the sign and the last 8 bits.
inline __m512i quick_value(Floats w, Floats sum, const Input &in) {
    const __m512i field = _mm512_and_si512(_mm512_castps_si512(w), _mm512_set1_epi32(0x7F800000));
    const __m512i top = _mm512_and_si512(_mm512_castps_si512(sum), _mm512_set1_epi32(0x7FFFFF00));
    return _mm512_sub_epi32(_mm512_add_epi32(field, _mm512_set1_epi32(in.offset)), top);
}

// avx2's quick_fours over G groups of sixteen rows: the sums carried over
// the fours of columns c0 .. c0 + end - 1, the sum of group g before four i
// in before[g][i], bit i of failed[g] set when that four fails the quick
// test in some lane.
template <int G> void quick_fours(const float *const *rows, const Input *inputs, int c0, int end, Floats *s,
                                  Floats (*before)[chunk_fours], uint64_t *failed) {
    for (int g = 0; g < G; ++g) failed[g] = 0;
    for (int c = 0; c < end; c += 4) {
        Floats w[G][4];
        __m512i largest[G];
        for (int g = 0; g < G; ++g) {
            transpose_four(rows + 16 * g, c0 + c, w[g]);
            before[g][c / 4] = s[g];
            largest[g] = quick_value(w[g][0], s[g], inputs[c]);
            s[g] = _mm512_fmadd_ps(w[g][0], _mm512_set1_ps(inputs[c].x), s[g]);
        }
#pragma GCC unroll 3
        for (int k = 1; k < 4; ++k)
            for (int g = 0; g < G; ++g) {
                largest[g] = _mm512_max_epi32(largest[g], quick_value(w[g][k], s[g], inputs[c + k]));
                s[g] = _mm512_fmadd_ps(w[g][k], _mm512_set1_ps(inputs[c + k].x), s[g]);
            }
        for (int g = 0; g < G; ++g)
            failed[g] |= uint64_t(_mm512_cmpgt_epi32_mask(largest[g], _mm512_set1_epi32(avx2::quick_limit)) != 0)
                         << (c / 4);
    }
}

// The sums of G groups of sixteen rows (2 G AVX2 vectors in sums) carried
// over inputs c0 .. c0 + count - 1; false when a step may differ from the
// model.
template <int G> bool group_sums(const float *const *rows, const Input *inputs, int c0, int count, __m256 *sums) {
    Floats s[G];
    for (int g = 0; g < G; ++g) s[g] = joined(sums[2 * g], sums[2 * g + 1]);
    Floats before[G][chunk_fours];
    uint64_t failed[G];
    quick_fours<G>(rows, inputs, c0, count / 4 * 4, s, before, failed);
    for (int g = 0; g < G; ++g) {
        sums[2 * g] = low_half(s[g]);
        sums[2 * g + 1] = high_half(s[g]);
    }
    for (int g = 0; g < G; ++g)
        for (uint64_t f = failed[g]; f; f &= f - 1) {
            const int i = __builtin_ctzll(f);
            __m256 halves[2] = {low_half(before[g][i]), high_half(before[g][i])};
            for (int h = 0; h < 2; ++h)
                if (avx2::steps_in_doubt(rows + 16 * g + 8 * h, inputs, c0, 4 * i, false, halves[h])) return false;
        }
    return avx2::tail_sums(rows, inputs, c0, count, 2 * G, sums);
}

// Four groups of eight rows at a time, then two; a last group of eight
// takes the AVX2 kernel's sums.
bool chunk_sums(const float *const *rows, const Input *inputs, int c0, int count, int groups, __m256 *sums) {
    int g = 0;
    for (; g + 4 <= groups; g += 4)
        if (!group_sums<2>(rows + 8 * g, inputs, c0, count, sums + g)) return false;
    if (g + 2 <= groups) {
        if (!group_sums<1>(rows + 8 * g, inputs, c0, count, sums + g)) return false;
        g += 2;
    }
    return g == groups || avx2::chunk_sums(rows + 8 * g, inputs, c0, count, groups - g, sums + g);
}

} // namespace

void propagate(const Layer &lower, Layer &upper, float gain) { avx2::propagate_with(lower, upper, gain, chunk_sums); }

} // namespace avx512
} // namespace plexa
