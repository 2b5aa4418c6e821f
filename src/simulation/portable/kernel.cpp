// The portable kernel's table.
#include "simulation/portable/kernel.h"

namespace plexa {
namespace portable {

const Kernel kernel = {"portable", propagate, backpropagate, adjust};

} // namespace portable
} // namespace plexa
