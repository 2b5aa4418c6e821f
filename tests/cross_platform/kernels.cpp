// The kernels that cross_check runs, forced through the library's internal
// kernel choice. A new kernel is one more entry in `candidates`.
#include "kernels.h"

#include "simulation/kernels.h"

#include <cstring>

namespace {

const plexa::Kernel *reference() { return &plexa::reference_kernel; }

// Each gives its kernel, or null where the build or the processor lacks it.
const plexa::Kernel *(*const candidates[])() = {
    reference,
    plexa::portable_kernel,
    plexa::avx2_kernel,
    plexa::avx512_kernel,
};

const plexa::Kernel *available(int i) {
    int seen = 0;
    for (auto candidate : candidates)
        if (const plexa::Kernel *kernel = candidate())
            if (seen++ == i) return kernel;
    return nullptr;
}

} // namespace

extern "C" const char *cross_check_kernel(int i) {
    const plexa::Kernel *kernel = i >= 0 ? available(i) : nullptr;
    return kernel ? kernel->name : nullptr;
}

extern "C" int cross_check_use_kernel(const char *name) {
    for (int i = 0; const plexa::Kernel *kernel = available(i); ++i)
        if (std::strcmp(kernel->name, name) == 0) {
            plexa::force_kernel(kernel);
            return 1;
        }
    return 0;
}
