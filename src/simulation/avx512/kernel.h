// The AVX-512 kernel: the AVX2 kernel with the adjustment of wide rows in
// vectors of sixteen floats and eight doubles, which halves the
// instructions per weight of the step that takes most of a training
// pattern on large layers. The forward pass, back-propagation and the
// adjustment of short rows are the AVX2 kernel's own functions. Its files
// are compiled with -mavx512f -mavx512dq -mavx512vl -mavx2 -mfma, and use
// none of the AVX2 kernel's inline functions, whose copies would otherwise
// be shared with that kernel's files.
#pragma once

#include "simulation/kernels.h"

namespace plexa {
namespace avx512 {

void adjust(const Layer &lower, Layer &upper, float rate, float momentum);

extern const Kernel kernel;

} // namespace avx512
} // namespace plexa
