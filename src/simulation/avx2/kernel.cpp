// The AVX2 kernel's table.
#include "simulation/avx2/kernel.h"

namespace plexa {
namespace avx2 {

const Kernel kernel = {"avx2", propagate, backpropagate, adjust};

} // namespace avx2
} // namespace plexa
