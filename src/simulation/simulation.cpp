#include "simulation/simulation.h"

#include "simulation/kernels.h"
#include "simulation/model.h"

#include <cstring>

namespace plexa {
namespace {

void simulation_pass(Network &net, const Kernel &kernel) {
    for (int l = 0; l + 1 < net.LayerCount; ++l) kernel.propagate(*net.Layers[l], *net.Layers[l + 1], net.Gain);
}

// Reads the targets only after the outputs went to the host: the two may be
// the same array.
void compute_output_error(Network &net, const float *target) {
    Layer &out = *net.OutputLayer;
    float error = 0.0f;
    for (int i = 1; i <= out.UnitCount; ++i) {
        const float o = out.Outputs[i];
        const float e = model::output_error(target[i - 1], o);
        out.Errors[i] = model::error_term(net.Gain, o, e);
        error = model::add_half_square(error, e);
    }
    net.Error = error;
}

void backpropagate_network(Network &net, const Kernel &kernel) {
    for (int l = net.LayerCount - 1; l >= 2; --l) kernel.backpropagate(*net.Layers[l], *net.Layers[l - 1], net.Gain);
}

void adjust_weights(Network &net, const Kernel &kernel) {
    for (int l = 1; l < net.LayerCount; ++l)
        kernel.adjust(*net.Layers[l - 1], *net.Layers[l], net.LearningRate, net.Momentum);
}

} // namespace

// Copies bits, not values, so that every pattern (NaNs, -0.0) arrives unchanged.
void set_input(Network &net, const float *input) {
    Layer &in = *net.InputLayer;
    if (in.UnitCount > 0) std::memmove(in.Outputs + 1, input, sizeof(float) * in.UnitCount);
}

void get_output(const Network &net, float *output) {
    const Layer &out = *net.OutputLayer;
    if (out.UnitCount > 0) std::memmove(output, out.Outputs + 1, sizeof(float) * out.UnitCount);
}

void simulate(Network &net, const float *input, float *output, const float *target, bool training) {
    const Kernel &kernel = active_kernel();
    set_input(net, input);
    simulation_pass(net, kernel);
    get_output(net, output);
    compute_output_error(net, target);
    if (!training) return;
    backpropagate_network(net, kernel);
    adjust_weights(net, kernel);
}

} // namespace plexa
