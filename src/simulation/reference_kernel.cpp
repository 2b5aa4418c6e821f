#include "simulation/kernels.h"
#include "simulation/model.h"

namespace plexa {
namespace {

void propagate(const Layer &lower, Layer &upper, float gain) {
    for (int i = 1; i <= upper.UnitCount; ++i) {
        const float *weights = upper.Weights[i];
        float sum = 0.0f;
        for (int j = 0; j <= lower.UnitCount; ++j) sum = model::sum_step(sum, weights[j], lower.Outputs[j]);
        upper.Outputs[i] = model::logistic(gain, sum);
    }
}

void backpropagate(const Layer &upper, Layer &lower, float gain) {
    for (int i = 1; i <= lower.UnitCount; ++i) {
        float sum = 0.0f;
        for (int j = 1; j <= upper.UnitCount; ++j) sum = model::sum_step(sum, upper.Weights[j][i], upper.Errors[j]);
        lower.Errors[i] = model::error_term(gain, lower.Outputs[i], sum);
    }
}

void adjust(const Layer &lower, Layer &upper, float rate, float momentum) {
    for (int j = 1; j <= upper.UnitCount; ++j) {
        float *weights = upper.Weights[j];
        float *deltas = upper.WeightDeltas[j];
        const float term = upper.Errors[j];
        for (int k = 0; k <= lower.UnitCount; ++k) {
            const float output = lower.Outputs[k];
            weights[k] = model::adjusted_weight(rate, term, output, momentum, deltas[k], weights[k]);
            deltas[k] = model::learning_term(rate, term, output);
        }
    }
}

} // namespace

const Kernel reference_kernel = {"reference", propagate, backpropagate, adjust};

namespace {

const Kernel *forced_kernel = nullptr;

const Kernel &fastest_kernel() {
    const Kernel *avx2 = avx2_kernel();
    return avx2 ? *avx2 : reference_kernel;
}

} // namespace

const Kernel &active_kernel() {
    static const Kernel &chosen = fastest_kernel();
    return forced_kernel ? *forced_kernel : chosen;
}

void force_kernel(const Kernel *kernel) { forced_kernel = kernel; }

#if !PLEXA_HAS_AVX2_KERNEL
const Kernel *avx2_kernel() { return nullptr; }
#endif

} // namespace plexa
