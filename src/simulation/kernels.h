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

// The AVX2 and FMA kernel; null where the build or the processor lacks it.
const Kernel *avx2_kernel();

// The kernel that SimulateNet uses: the forced one if any, else the fastest
// that the processor runs, chosen once.
const Kernel &active_kernel();

// Makes active_kernel() give `kernel`; null goes back to the processor's
// choice. For tests and benchmarks that compare the kernels.
void force_kernel(const Kernel *kernel);

} // namespace plexa
