// The kernel choice as simulate reads it on every pattern: one pointer,
// without a call.
#pragma once

#include "simulation/kernels.h"

namespace plexa {
namespace kernel_choice {

// The kernel of active_kernel(), set as the library loads and by
// force_kernel; null only before the library's own statics ran.
extern const Kernel *current;

// active_kernel() for a pattern that runs before that (from another static
// constructor): chooses the kernel and sets `current`.
const Kernel &choose_first();

} // namespace kernel_choice
} // namespace plexa
