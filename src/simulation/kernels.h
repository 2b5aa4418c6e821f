// The three loops over weights, where nearly all the time of a pattern goes.
// Every kernel computes exactly what the reference kernel computes.
#pragma once

#include "plexa.h"

namespace plexa {

struct Kernel {
    const char *name;
    // Outputs 1..m of upper from the outputs of lower (bias included).
    void (*propagate)(const Layer &lower, Layer &upper, float gain);
    // Error terms 1..n of lower from the error terms of upper.
    void (*backpropagate)(const Layer &upper, Layer &lower, float gain);
    // Every weight and delta of upper, from lower's outputs and upper's error terms.
    void (*adjust)(const Layer &lower, Layer &upper, float rate, float momentum);
};

// The model written the straightforward way.
extern const Kernel reference_kernel;

#if defined(__GNUC__)
#define PLEXA_NO_INLINE __attribute__((noinline))
#else
#define PLEXA_NO_INLINE __declspec(noinline)
#endif

// The pieces of the reference kernel, for the fast kernels to hand it the
// units and weights that they leave to it.
namespace reference {
// The net input of the unit whose row of weights this is.
float net_input(const Layer &lower, const float *weights);
// The unit's output from its net input.
float unit_output(float gain, float net);
// The back-propagated sum of lower unit i.
float back_sum(const Layer &upper, int i);
// The same for a sum that a fast kernel, exact up to there, found infinite
// or NaN (its `fast_sum`): quicker where an operand is a NaN.
float non_finite_net_input(const Layer &lower, const float *weights, float fast_sum);
float non_finite_back_sum(const Layer &upper, int i, float fast_sum);
// A hidden unit's error term from its output and back-propagated sum.
float hidden_error_term(float gain, float output, float sum);
// Adjusts weights and deltas from..to-1 of rows first..last of upper.
void adjust_block(const Layer &lower, Layer &upper, int first, int last, int from, int to, float rate,
                  float momentum);
} // namespace reference

// The AVX2 and FMA kernel; null where the build or the processor lacks it.
const Kernel *avx2_kernel();

// The AVX2 kernel with its block sums and the adjustment of wide rows in
// AVX-512; null where the build or the processor lacks it.
const Kernel *avx512_kernel();

// The kernel in plain doubles that every build and processor has.
const Kernel *portable_kernel();

// The kernel that SimulateNet uses: the forced one if any, else the AVX-512
// kernel, else the AVX2 kernel where the processor runs it and the portable
// kernel elsewhere, chosen once.
const Kernel &active_kernel();

// Makes active_kernel() give `kernel`; null goes back to the processor's
// choice. For tests and benchmarks that compare the kernels.
void force_kernel(const Kernel *kernel);

} // namespace plexa
