// The forward pass of the portable kernel: the net inputs of a layer's units
// eight at a time, each in double steps (sum_steps.h), and their outputs from
// the model's own exponential with one quotient in doubles.
#include "simulation/exp.h"
#include "simulation/exactness.h"
#include "simulation/portable/kernel.h"
#include "simulation/portable/sum_steps.h"

namespace plexa {
namespace portable {
namespace {

// The net input of the unit whose row this is, every step tested; false when
// a step may differ from the model.
bool checked_net_input(const Layer &lower, const float *row, float &net) {
    double sum = 0.0;
    bool doubt = false;
    for (int c = 0; c <= lower.UnitCount; ++c) doubt |= doubtful_step(sum, row[c], lower.Outputs[c]);
    net = float(sum);
    return !doubt;
}

// The unit's output, float(1 / (e^x + 1)) with x = -gain * net: e^x is the
// model's own double, so the double quotient lies within 2^-51.9 of the
// model's extended one, and it is taken when both ends of the logistic's
// bound round to the same float (E29). NaNs go to the reference.
float unit_output(float gain, float net) {
    const double x = -double(gain) * double(net);
    const double q = 1.0 / (exp_double(x) + 1.0);
    float output;
    if (q == q && exactness::round_within(q, exactness::logistic_bound, output)) return output;
    return reference::unit_output(gain, net);
}

// Outputs first .. first + R - 1 of upper. The sums run side by side without
// a branch; if a step of one of them lands on a candidate, each is summed
// again with the exact test. A unit in doubt, or whose sum ends infinite or
// NaN, goes to the reference (E30).
template <int R> void unit_outputs(const Layer &lower, Layer &upper, int first, float gain) {
    float *const *rows = upper.Weights + first;
    double sums[R];
    for (int r = 0; r < R; ++r) sums[r] = 0.0;
    bool candidate = false;
    for (int c = 0; c <= lower.UnitCount; ++c) {
        const double x = lower.Outputs[c];
        for (int r = 0; r < R; ++r) candidate |= step(sums[r], rows[r][c], x);
    }
    for (int r = 0; r < R; ++r) {
        float net = float(sums[r]);
        if ((candidate && !checked_net_input(lower, rows[r], net)) || !exactness::finite(net))
            net = reference::net_input(lower, rows[r]);
        upper.Outputs[first + r] = unit_output(gain, net);
    }
}

using UnitOutputs = void (*)(const Layer &, Layer &, int, float);
const UnitOutputs unit_outputs_of[sums_side_by_side] = {unit_outputs<1>, unit_outputs<2>, unit_outputs<3>,
                                                        unit_outputs<4>, unit_outputs<5>, unit_outputs<6>,
                                                        unit_outputs<7>, unit_outputs<8>};

} // namespace

void propagate(const Layer &lower, Layer &upper, float gain) {
    for (int first = 1; first <= upper.UnitCount; first += sums_side_by_side) {
        const int units = upper.UnitCount + 1 - first;
        unit_outputs_of[(units < sums_side_by_side ? units : sums_side_by_side) - 1](lower, upper, first, gain);
    }
}

} // namespace portable
} // namespace plexa
