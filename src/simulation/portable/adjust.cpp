// The weight adjustment of the portable kernel: every weight and delta in
// doubles, one at a time, taken where neither double lies near a float
// midpoint and the new weight is large beside its step (E24 to E26); the
// rest goes to the reference, a weight at a time, or a row at a time where
// the row tests refuse it (E25).
#include "simulation/exactness.h"
#include "simulation/portable/kernel.h"

#include <cmath>

namespace plexa {
namespace portable {

void adjust(const Layer &lower, Layer &upper, float rate, float momentum) {
    const int columns = lower.UnitCount + 1;
    const exactness::OutputRange range = exactness::output_range(lower);
    const bool momentum_normal = exactness::momentum_normal(momentum);
    for (int j = 1; j <= upper.UnitCount; ++j) {
        const double rate_term = double(rate) * double(upper.Errors[j]);
        if (!momentum_normal || !exactness::fast_row(std::fabs(rate_term), range.smallest)) {
            reference::adjust_block(lower, upper, j, j, 0, columns, rate, momentum);
            continue;
        }
        const exactness::RowAdjustment row = exactness::row_adjustment(rate_term, momentum, range);
        const float *outputs = lower.Outputs;
        float *weights = upper.Weights[j], *deltas = upper.WeightDeltas[j];
        for (int k = 0; k < columns; ++k)
            if (!exactness::adjusted_one(row, outputs[k], weights[k], deltas[k]))
                reference::adjust_block(lower, upper, j, j, k, k + 1, rate, momentum);
    }
}

} // namespace portable
} // namespace plexa
