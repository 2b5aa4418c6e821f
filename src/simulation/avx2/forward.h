// The block path of the forward pass, shared with kernels of wider vectors:
// propagate_with runs the AVX2 kernel's pass and hands each chunk of a
// block's inputs to a function that carries the sums of its rows.
#pragma once

#include "simulation/avx2/step_tests.h"
#include "simulation/kernels.h"

namespace plexa {
namespace avx2 {

// The block's inputs are prepared for the quick test 256 at a time.
const int input_chunk = 256;
const int chunk_fours = input_chunk / 4;

// Carries the sums of `groups` groups of eight rows (from `rows`, one
// vector per group) over inputs c0 .. c0 + count - 1 of a chunk, prepared
// in `inputs`; false when a step may differ from the model.
using ChunkSums = bool (*)(const float *const *rows, const Input *inputs, int c0, int count, int groups,
                           Floats *sums);

// The AVX2 kernel's ChunkSums: two groups at a time, each four of columns
// through the quick test.
bool chunk_sums(const float *const *rows, const Input *inputs, int c0, int count, int groups, Floats *sums);

// Whether a step of the eight rows from `rows` over the four columns c0 + c
// .. c0 + c + 3 (or the one column c0 + c when `one`), starting from `sum`,
// may differ from the model: the per-step test and the closer look.
bool steps_in_doubt(const float *const *rows, const Input *inputs, int c0, int c, bool one, Floats &sum);

// Carries the sums over the columns past the last whole four of a chunk.
bool tail_sums(const float *const *rows, const Input *inputs, int c0, int count, int groups, Floats *sums);

// The AVX2 kernel's forward pass with the block sums of `sums_of`.
void propagate_with(const Layer &lower, Layer &upper, float gain, ChunkSums sums_of);

} // namespace avx2
} // namespace plexa
