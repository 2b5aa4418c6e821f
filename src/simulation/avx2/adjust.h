// The wide rows of the weight adjustment, shared with kernels of wider
// vectors: adjust_rows does the work of each call (the chunks of columns,
// the outputs as doubles, the choice of the old-weight bound) and hands each
// chunk to a function of the kernel, which adjusts every row of it with the
// bounds of row_bounds.
#pragma once

#include "simulation/avx2/vector.h"
#include "simulation/exactness.h"
#include "simulation/kernels.h"

#include <cmath>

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

// What every row of a call shares.
struct CallTerms {
    exactness::OutputRange range;
    bool momentum_normal; // 2^-11 |momentum| is a normal float too (E25)
    Floats momentum_share, step_momentum;
};

// A copy of each function here for each file that includes this header,
// compiled with its own flags.
namespace {

// One weight and delta adjusted with the values of the vector loops and the
// tests of small_new_weights and near_midpoint, in scalars (E26).
inline bool adjusted_one(const RowTerms &row, double output, float &weight, float &delta) {
    const exactness::RowAdjustment one{_mm256_cvtsd_f64(row.rate_term), row.momentum,
                                       _mm256_cvtss_f32(row.momentum_share), _mm256_cvtss_f32(row.least_weight)};
    return exactness::adjusted_one(one, output, weight, delta);
}

// least_old_weight with the bound per row.
inline float least_old_weight_of(double largest_step) { return float((1 + 0x1p-7) * largest_step + 0x1p-113); }

// The scalar terms of a row's adjustment (RowTerms holds them in vectors),
// and whether the vectors may take the row.
struct RowBounds {
    double rate_term;
    float least_weight, least_old_weight, step_rate;
    bool fast;
};

template <bool by_column> inline RowBounds row_bounds(const Layer &upper, int j, float rate, const CallTerms &call) {
    const double rate_term = double(rate) * double(upper.Errors[j]);
    const double magnitude = std::fabs(rate_term);
    const double largest_step = exactness::largest_step_of(magnitude, call.range.largest);
    return {rate_term, exactness::least_weight_of(largest_step),
            by_column ? 0x1p-113f : least_old_weight_of(largest_step),
            float((1 + 0x1p-7) * (1 + 0x1p-20) * magnitude),
            exactness::fast_row(magnitude, call.range.smallest) && call.momentum_normal};
}

} // namespace

// Adjusts columns c0 .. c0 + count - 1 of every row, from the lower layer's
// outputs as doubles and their magnitudes (with the bound per column), both
// given from c0.
using ColumnAdjuster = void (*)(const Layer &lower, Layer &upper, float rate, float momentum, const CallTerms &call,
                                const double *outputs, const float *magnitudes, int c0, int count);

// How a kernel adjusts wide rows: a function for each old-weight bound (per
// row, per column), and the fewest columns it takes in one part.
struct WideRows {
    ColumnAdjuster by_row, by_column;
    int least_part;
};

// Every row of a layer of at least rows.least_part columns.
void adjust_rows(const Layer &lower, Layer &upper, float rate, float momentum, const WideRows &rows);

} // namespace avx2
} // namespace plexa
