// The AVX2 and FMA kernel: the reference arithmetic, bit for bit, with many
// units at a time. Its three loops are forward.cpp, backprop.cpp and
// adjust.cpp, and output_errors.cpp takes the output units of small layers;
// kernel.cpp holds its table, which the kernel choice hands out
// where the processor has AVX2 and FMA. Every file of the kernel is compiled
// with -mavx2 -mfma.
//
// A running sum steps float(w * x + sum) as one float fma where the step
// tests (step_tests.h) show that this is the model's float, and a block with
// a step in doubt is summed again in double lanes; the logistic, the hidden
// error terms and the weight adjustment are computed in doubles and taken
// where an error bound shows that the model's extended value rounds to the
// same float. Whatever is left goes to the reference's own compiled
// functions (plexa::reference), whose machine code alone gives the
// reference's NaNs (E16). docs/exactness.md holds every claim (E1, E2, ...)
// that the code cites.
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

// The forward pass of the last two layers of a network, a hidden layer of 1
// to narrow_units units and an output layer of one unit, in one call: the
// hidden outputs reach the output unit in registers, and its output comes
// back as well as being stored (E56).
float propagate_to_one_output(const Layer &lower, Layer &hidden, Layer &out, float gain);

// The error terms of the units of an output layer of 1 to narrow_units units
// and Error into `error`; false, with nothing stored, where a value may
// differ from the model.
bool output_errors(Layer &out, const float *target, float gain, float &error);

extern const Kernel kernel;

} // namespace avx2
} // namespace plexa
