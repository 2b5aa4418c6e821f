// The AVX-512 kernel: the AVX2 kernel with the block sums of the forward
// pass and the adjustment of wide rows in vectors of sixteen floats and
// eight doubles, which halves the instructions per weight of the loops that
// take most of a pattern on large layers (E34, E35), and short rows each in
// one sixteen (E47). Back-propagation, the logistic, the redo in doubles,
// narrow layers and the adjustment of tiny layers are the AVX2 kernel's own
// functions. Its files are compiled with -mavx512f -mavx512dq
// -mavx512vl -mavx2 -mfma, and call none of the AVX2 kernel's inline
// functions, whose copies would otherwise be shared with that kernel's
// files and could carry AVX-512 instructions into them.
#pragma once

#include "simulation/kernels.h"

namespace plexa {
namespace avx512 {

void propagate(const Layer &lower, Layer &upper, float gain);
void adjust(const Layer &lower, Layer &upper, float rate, float momentum);

extern const Kernel kernel;

} // namespace avx512
} // namespace plexa
