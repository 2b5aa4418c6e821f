// The wide rows of the weight adjustment, shared with kernels of wider
// vectors: adjust_rows does the work of each call (the chunks of columns,
// the outputs as doubles, the choice of the old-weight bound, the terms of
// each row) and hands every row of a chunk to a function of the kernel.
#pragma once

#include "simulation/avx2/vector.h"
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

// Adjusts columns c0 .. c0 + count - 1 of one row (all of them through the
// reference unless fast), from the lower layer's outputs as doubles given
// from c0.
using RowAdjuster = void (*)(const RowTerms &row, bool fast, const double *outputs, int c0, int count);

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
