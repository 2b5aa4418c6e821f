// Which kernel SimulateNet uses: the fastest that the build has and the
// processor runs, chosen once, unless a test or benchmark forces one.
#include "simulation/kernel_choice.h"
#include "simulation/kernels.h"
#include "simulation/portable/kernel.h"

#if PLEXA_HAS_AVX2_KERNEL
#include "simulation/avx2/kernel.h"
#endif

#if PLEXA_HAS_AVX512_KERNEL
#include "simulation/avx512/kernel.h"
#endif

namespace plexa {

const Kernel *avx2_kernel() {
#if PLEXA_HAS_AVX2_KERNEL
    // The choice is made while the library loads, perhaps before libgcc
    // has read the processor's features for itself.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &avx2::kernel;
#endif
    return nullptr;
}

const Kernel *avx512_kernel() {
#if PLEXA_HAS_AVX512_KERNEL
    if (avx2_kernel() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl"))
        return &avx512::kernel;
#endif
    return nullptr;
}

const Kernel *portable_kernel() { return &portable::kernel; }

namespace {

const Kernel &fastest_kernel() {
    if (const Kernel *avx512 = avx512_kernel()) return *avx512;
    const Kernel *avx2 = avx2_kernel();
    return avx2 ? *avx2 : portable::kernel;
}

const Kernel *chosen_kernel() {
    static const Kernel &chosen = fastest_kernel();
    return &chosen;
}

} // namespace

// Set as the library loads, so that a pattern reads one pointer and no guard
// of a function's static; a pattern that runs before that (from another
// static constructor) sets it itself.
const Kernel *kernel_choice::current = nullptr;

namespace {
[[maybe_unused]] const bool chosen_at_load =
    (kernel_choice::current = kernel_choice::current ? kernel_choice::current : chosen_kernel(), true);
} // namespace

const Kernel &kernel_choice::choose_first() { return *(current = chosen_kernel()); }

const Kernel &active_kernel() {
    if (__builtin_expect(!kernel_choice::current, 0)) return kernel_choice::choose_first();
    return *kernel_choice::current;
}

void force_kernel(const Kernel *kernel) { kernel_choice::current = kernel ? kernel : chosen_kernel(); }

} // namespace plexa
