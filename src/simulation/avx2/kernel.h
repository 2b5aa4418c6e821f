// The AVX2 and FMA kernel: its three loops (forward.cpp, backprop.cpp,
// adjust.cpp) and its table (kernel.cpp). Every file of the kernel is
// compiled with -mavx2 -mfma and reached only through the table, which the
// kernel choice hands out where the processor has both.
#pragma once

#include "simulation/kernels.h"

namespace plexa {
namespace avx2 {

// Layers of at most this many units take one vector of floats, without the
// machinery of the 64-unit blocks.
const int narrow_units = 8;

// The forward pass and back-propagation take the units of a layer in blocks
// of eight vectors of floats.
const int block_vectors = 8;
const int block_units = 8 * block_vectors;

void propagate(const Layer &lower, Layer &upper, float gain);
void backpropagate(const Layer &upper, Layer &lower, float gain);
void adjust(const Layer &lower, Layer &upper, float rate, float momentum);

extern const Kernel kernel;

} // namespace avx2
} // namespace plexa
