#include "simulation/exp.h"
#include "simulation/kernels.h"
#include "simulation/model.h"

// Every value that the reference stores comes from one of the functions of
// plexa::reference, compiled once and never inlined, which the fast kernels
// call for whatever they leave to the reference. Which NaN an x87 operation
// keeps depends on how the compiler loads its operands (an SNaN in memory
// loses to a QNaN in a register, two QNaNs go by significand), so one copy of
// the machine code is what makes the fast kernels' NaNs the reference's
// (E28).
namespace plexa {
namespace reference {

PLEXA_NO_INLINE float net_input(const Layer &lower, const float *weights) {
    float sum = 0.0f;
    for (int j = 0; j <= lower.UnitCount; ++j) sum = model::sum_step(sum, weights[j], lower.Outputs[j]);
    return sum;
}

PLEXA_NO_INLINE float unit_output(float gain, float net) { return model::logistic(gain, net); }

PLEXA_NO_INLINE float back_sum(const Layer &upper, int i) {
    float sum = 0.0f;
    for (int j = 1; j <= upper.UnitCount; ++j) sum = model::sum_step(sum, upper.Weights[j][i], upper.Errors[j]);
    return sum;
}

PLEXA_NO_INLINE float hidden_error_term(float gain, float output, float sum) {
    return model::error_term(gain, output, sum);
}

// A whole layer in one call: small layers spend as much on calls as on
// the arithmetic.
PLEXA_NO_INLINE void adjust_block(const Layer &lower, Layer &upper, int first, int last, int from, int to,
                                  float rate, float momentum) {
    for (int j = first; j <= last; ++j) {
        float *weights = upper.Weights[j];
        float *deltas = upper.WeightDeltas[j];
        const float term = upper.Errors[j];
        for (int k = from; k < to; ++k) {
            const float output = lower.Outputs[k];
            weights[k] = model::adjusted_weight(rate, term, output, momentum, deltas[k], weights[k]);
            deltas[k] = model::learning_term(rate, term, output);
        }
    }
}

} // namespace reference

namespace {

void propagate(const Layer &lower, Layer &upper, float gain) {
    for (int i = 1; i <= upper.UnitCount; ++i)
        upper.Outputs[i] = reference::unit_output(gain, reference::net_input(lower, upper.Weights[i]));
}

void backpropagate(const Layer &upper, Layer &lower, float gain) {
    for (int i = 1; i <= lower.UnitCount; ++i)
        lower.Errors[i] = reference::hidden_error_term(gain, lower.Outputs[i], reference::back_sum(upper, i));
}

void adjust(const Layer &lower, Layer &upper, float rate, float momentum) {
    reference::adjust_block(lower, upper, 1, upper.UnitCount, 0, lower.UnitCount + 1, rate, momentum);
}

} // namespace

const Kernel reference_kernel = {"reference", propagate, backpropagate, adjust};

} // namespace plexa
