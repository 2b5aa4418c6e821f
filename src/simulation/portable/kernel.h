// The portable kernel: the reference arithmetic, bit for bit, in plain C++
// doubles, for every processor (x86 without AVX2, aarch64, anything else).
// Its three loops are forward.cpp, backprop.cpp and adjust.cpp; kernel.cpp
// holds its table.
//
// A running sum steps float(w * x + sum) as one double step, the product
// exact and the sum rounded once, and a unit with a step that may round to
// another float than the model's is left to the reference; the logistic,
// the error terms and the weight adjustment are computed in doubles and
// taken where an error bound shows that the model's extended value rounds
// to the same float. The tests are the scalar forms of simulation/
// exactness.h. No step needs an fma: the sums and the logistic have none,
// and the adjustment takes std::fma only where the build targets one (as on
// aarch64 and s390x), its double form elsewhere (E26), so that x86 without
// FMA does not call the C library's fma. Whatever is left goes to the
// reference's own compiled functions (plexa::reference), which alone give
// the reference's NaNs (E28). docs/exactness.md holds every claim (E1, E2,
// ...) that the code cites.
#pragma once

#include "simulation/kernels.h"

namespace plexa {
namespace portable {

void propagate(const Layer &lower, Layer &upper, float gain);
void backpropagate(const Layer &upper, Layer &lower, float gain);
void adjust(const Layer &lower, Layer &upper, float rate, float momentum);

extern const Kernel kernel;

} // namespace portable
} // namespace plexa
