#include "simulation/simulation.h"

#include "library/floating_point.h"
#include "simulation/exactness.h"
#include "simulation/kernel_choice.h"
#include "simulation/kernels.h"
#include "simulation/model.h"

#if PLEXA_HAS_AVX2_KERNEL
#include "simulation/avx2/kernel.h"
#endif
#if PLEXA_HAS_AVX512_KERNEL
#include "simulation/avx512/kernel.h"
#endif

namespace plexa {
namespace {

// The model's own code for the output units that the doubles leave to it,
// out of line: the x87 code would otherwise make the common path keep its
// values on the stack.
PLEXA_NO_INLINE float model_output_error_term(float gain, float o, float e) {
    const float term = model::error_term(gain, o, e);
    return model::redo_by_rule(term) ? model::nan_by_rule(term, gain, o, e) : term;
}

PLEXA_NO_INLINE float model_add_half_square(float error, float e) { return model::add_half_square(error, e); }

// The compiler may compute target - output as one float subtraction, which
// keeps the target's NaN where the rule may choose the output's.
PLEXA_NO_INLINE float nan_output_error(float e, float target, float o) { return model::nan_by_rule(e, target, o); }

// The output error terms and Error are computed in doubles (evaluated as
// doubles, which exp.cpp requires of every build) where that is sure to give
// the model's floats (E18), and by the model's own code elsewhere.
inline float output_error_term(float gain, float o, float e) {
    float term;
    if (exactness::error_term(gain, o, e, term)) return term;
    return model_output_error_term(gain, o, e);
}

// float(((e * e) * 0.5) + error): the double sum is the exact one rounded
// once, and its float the model's unless it lies exactly on a float midpoint
// or is a NaN (E19); below 2^-126 and from 2^127 up the midpoint test alone
// suffices.
inline float add_half_square(float error, float e) {
    const double d = double(e) * double(e) * 0.5 + double(error);
    if (!exactness::on_float_midpoint(d) && d == d) return float(d);
    return model_add_half_square(error, e);
}

// The first unit's float((e * e) * 0.5 + 0): e * e * 0.5 is exact in a
// double and +0 adds nothing to it, so its float is the model's, a NaN e's
// included (E50).
inline float first_half_square(float e) { return float(double(e) * double(e) * 0.5); }

inline float output_error(float target, float o) {
    const float e = model::output_error(target, o);
    return model::redo_by_rule(e) ? nan_output_error(e, target, o) : e;
}

#if PLEXA_HAS_AVX2_KERNEL
// Whether the kernel runs on a processor with AVX2: the AVX2 kernel, or the
// AVX-512 one, whose narrow layers are the AVX2 kernel's.
bool has_avx2(const Kernel &kernel) {
#if PLEXA_HAS_AVX512_KERNEL
    if (&kernel == &avx512::kernel) return true;
#endif
    return &kernel == &avx2::kernel;
}
#endif

// Whether the AVX2 code computed the output layer's error terms and Error:
// in evaluation, for two to eight output units. (One unit is quicker one
// at a time, and in training the vectors gained nothing.) Error sits
// unaligned in the packed record, so the sum comes back in a float of its
// own.
bool vector_output_error(Network &net, const float *target, const Kernel &kernel, bool training) {
#if PLEXA_HAS_AVX2_KERNEL
    Layer &out = *net.OutputLayer;
    float error;
    if (out.UnitCount > 1 && out.UnitCount <= avx2::narrow_units && !training && has_avx2(kernel) &&
        avx2::output_errors(out, target, net.Gain, error)) {
        net.Error = error;
        return true;
    }
#else
    (void)net, (void)target, (void)kernel, (void)training;
#endif
    return false;
}

// Reads the targets only after the outputs went to the host: the two may be
// the same array.
void compute_output_error(Network &net, const float *target) {
    Layer &out = *net.OutputLayer;
    float error = 0.0f;
    for (int i = 1; i <= out.UnitCount; ++i) {
        const float o = out.Outputs[i];
        const float e = output_error(target[i - 1], o);
        out.Errors[i] = output_error_term(net.Gain, o, e);
        error = i == 1 ? first_half_square(e) : add_half_square(error, e);
    }
    net.Error = error;
}

// The same for an output layer of one unit, inline and without the loop,
// from its output `o`.
inline void one_output_error(Network &net, float o, const float *target) {
    Layer &out = *net.OutputLayer;
    const float e = output_error(target[0], o);
    out.Errors[1] = output_error_term(net.Gain, o, e);
    net.Error = first_half_square(e);
}

// Copies the bits of N floats, all read before the first is written.
template <int N> inline void copy_few(float *to, const float *from) {
    uint32_t b[N];
    std::memcpy(b, from, sizeof b);
    std::memcpy(to, b, sizeof b);
}

// Copies the bits of `count` floats, not their values, so that every pattern
// (NaNs, -0.0) arrives unchanged; the two arrays may overlap. A few floats
// go through registers, which is quicker than a call to memmove.
void copy_floats(float *to, const float *from, int count) {
    switch (count) {
    case 1: return copy_few<1>(to, from);
    case 2: return copy_few<2>(to, from);
    case 3: return copy_few<3>(to, from);
    case 4: return copy_few<4>(to, from);
    default: std::memmove(to, from, sizeof(float) * size_t(count));
    }
}

} // namespace

void set_input(Network &net, const float *input) {
    Layer &in = *net.InputLayer;
    if (in.UnitCount > 0) copy_floats(in.Outputs + 1, input, in.UnitCount);
}

void get_output(const Network &net, float *output) {
    const Layer &out = *net.OutputLayer;
    if (out.UnitCount > 0) copy_floats(output, out.Outputs + 1, out.UnitCount);
}

// The training step after the output errors: back-propagation, then the
// adjustment of every layer.
template <int layer_count> inline void train_layers(Network &net, const Kernel &kernel) {
    Layer *const *const layers = net.Layers;
    const int last = (layer_count ? layer_count : net.LayerCount) - 1;
    const float gain = net.Gain;
    for (int l = last; l >= 2; --l) kernel.backpropagate(*layers[l], *layers[l - 1], gain);
    const float rate = net.LearningRate, momentum = net.Momentum;
    for (int l = 1; l <= last; ++l) kernel.adjust(*layers[l - 1], *layers[l], rate, momentum);
}

// One pattern through the network's layers, `layer_count` of them when it
// is not 0: for three layers, the usual count, the loops then unroll. The
// layers and parameters are read once: the compiler cannot know that the
// kernel calls leave them as they are, and would read them again after each.
template <int layer_count>
inline void run_pattern(Network &net, const Kernel &kernel, const float *input, float *output, const float *target,
                        bool training) {
    Layer *const *const layers = net.Layers;
    const int last = (layer_count ? layer_count : net.LayerCount) - 1;
    const float gain = net.Gain;
    set_input(net, input);
    for (int l = 0; l < last; ++l) kernel.propagate(*layers[l], *layers[l + 1], gain);
    get_output(net, output);
    if (net.OutputLayer->UnitCount == 1)
        one_output_error(net, net.OutputLayer->Outputs[1], target);
    else if (!vector_output_error(net, target, kernel, training))
        compute_output_error(net, target);
    if (training) train_layers<layer_count>(net, kernel);
}

namespace {

// The forward pass and the output error of three layers with a hidden layer
// of at most eight units and one output unit, by the AVX2 code in one call:
// the hidden outputs and the output reach the next step in registers,
// without a store and a reload on the pattern's chain (E56). Every output
// is stored as the layer-by-layer pass stores it, so training goes on from
// there. False where the AVX2 code does not take the network.
bool forward_by_avx2(Network &net, const Kernel &kernel, const float *input, float *output,
                              const float *target) {
#if PLEXA_HAS_AVX2_KERNEL
    Layer &hidden = *net.Layers[1], &out = *net.Layers[2];
    if (out.UnitCount != 1 || hidden.UnitCount < 1 || hidden.UnitCount > avx2::narrow_units || !has_avx2(kernel))
        return false;
    set_input(net, input);
    const float o = avx2::propagate_to_one_output(*net.Layers[0], hidden, out, net.Gain);
    copy_floats(output, &o, 1);
    one_output_error(net, o, target);
    return true;
#else
    (void)net, (void)kernel, (void)input, (void)output, (void)target;
    return false;
#endif
}

} // namespace

// The floating-point guard and the kernel's pointer are taken here, in the
// frame that runs the pattern: SimulateNet's frame of its own around the
// guard and the call to active_kernel() cost instructions on every pattern.
void simulate(Network &net, const float *input, float *output, const float *target, bool training) noexcept {
    FloatingPointScope scope;
    const Kernel &kernel =
        __builtin_expect(kernel_choice::current != nullptr, 1) ? *kernel_choice::current : kernel_choice::choose_first();
    if (net.LayerCount == 3) {
        if (forward_by_avx2(net, kernel, input, output, target)) {
            if (training) train_layers<3>(net, kernel);
            return;
        }
        return run_pattern<3>(net, kernel, input, output, target, training);
    }
    run_pattern<0>(net, kernel, input, output, target, training);
}

} // namespace plexa
