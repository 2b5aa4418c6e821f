// The AVX-512 kernel's table.
#include "simulation/avx512/kernel.h"
#include "simulation/avx2/kernel.h"

namespace plexa {
namespace avx512 {

const Kernel kernel = {"avx512", propagate, avx2::backpropagate, adjust};

} // namespace avx512
} // namespace plexa
