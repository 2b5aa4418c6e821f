// The wide rows of the weight adjustment, shared with kernels of wider
// vectors: adjust_rows does the work of each call (the chunks of columns,
// the outputs as doubles, the choice of the old-weight bound, the terms of
// each row) and hands every row of a chunk to a function of the kernel.
#pragma once

#include "simulation/avx2/vector.h"
#include "simulation/exactness.h"
#include "simulation/kernels.h"

namespace plexa {
namespace avx2 {

// What the adjustment of one row needs.
struct RowTerms {
    const Layer &lower;
    Layer &upper;
    int j;
    float rate, momentum;
    Doubles rate_term, momentum_v;
    Floats momentum_share;   // 2^-11 |momentum|
    Floats least_weight;     // 2^-11 (2 |rate * term| largest |output|), and more, see small_new_weights
    Floats step_momentum;    // (1 + 2^-7) |momentum|, rounded
    Floats least_old_weight; // (1 + 2^-7) |rate * term| largest |output| and more, or 2^-113, see small_old_weights
    Floats step_rate;        // (1 + 2^-7) |rate * term|, and a little more, see small_old_weights
    const float *magnitudes; // |output| of the columns from c0
};

namespace {

// One weight and delta adjusted with the values of the vector loops and the
// tests of small_new_weights and near_midpoint, in scalars (E26). A copy
// for each file that includes this header, compiled with its own flags.
inline bool adjusted_one(const RowTerms &row, double output, float &weight, float &delta) {
    const exactness::RowAdjustment one{_mm256_cvtsd_f64(row.rate_term), row.momentum,
                                       _mm256_cvtss_f32(row.momentum_share), _mm256_cvtss_f32(row.least_weight)};
    return exactness::adjusted_one(one, output, weight, delta);
}

} // namespace

// Adjusts columns c0 .. c0 + count - 1 of one row that the vectors may take
// (fast_row and momentum_normal hold), from the lower layer's outputs as
// doubles given from c0.
using RowAdjuster = void (*)(const RowTerms &row, const double *outputs, int c0, int count);

// How a kernel adjusts wide rows: a function for each old-weight bound (per
// row, per column), and the fewest columns it takes in one part.
struct WideRows {
    RowAdjuster by_row, by_column;
    int least_part;
};

// Every row of a layer of at least rows.least_part columns.
void adjust_rows(const Layer &lower, Layer &upper, float rate, float momentum, const WideRows &rows);

} // namespace avx2
} // namespace plexa
