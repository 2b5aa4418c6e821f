// The floating-point state that the numeric model needs, set for the length
// of a computing call whatever the host has set: round to nearest, subnormals
// kept (no flush-to-zero, no denormals-are-zero), every exception masked, and
// x87 arithmetic at its full 64-bit significand; on AArch64 also NaNs
// propagated with their payloads and IEEE NaN handling (FPCR.DN and AH
// clear); on s390x every IEEE trap disabled in FPC (it has no flush to zero).
#pragma once

#include <cstdint>

namespace plexa {

class FloatingPointScope {
public:
    // Most hosts already run in the model's state: then the control words are
    // only read and compared, with one branch for all of them, which costs a
    // few cycles where loading them costs tens.
    FloatingPointScope() {
        bool changed = false;
#if defined(__i386__) || defined(__x86_64__)
        __asm__ volatile("fnstcw %0" : "=m"(host_x87_) : : "memory");
        changed |= x87_changed();
#endif
#if defined(__SSE__) || defined(__x86_64__)
        __asm__ volatile("stmxcsr %0" : "=m"(host_mxcsr_) : : "memory");
        changed |= mxcsr_changed();
#endif
#if defined(__aarch64__)
        __asm__ volatile("mrs %0, fpcr" : "=r"(host_fpcr_) : : "memory");
        changed |= host_fpcr_ != model_fpcr;
#endif
#if defined(__s390x__)
        __asm__ volatile("efpc %0" : "=d"(host_fpc_) : : "memory");
        changed |= (host_fpc_ & ~fpc_flags) != model_fpc;
#endif
        changed_ = changed;
        if (changed) enter_model();
    }

    ~FloatingPointScope() {
        if (changed_) leave_model();
    }

    FloatingPointScope(const FloatingPointScope &) = delete;
    FloatingPointScope &operator=(const FloatingPointScope &) = delete;

private:
    // The words that differ from the model's are loaded with it.
    void enter_model() {
#if defined(__i386__) || defined(__x86_64__)
        if (x87_changed()) __asm__ volatile("fldcw %0" : : "m"(model_x87) : "memory");
#endif
#if defined(__SSE__) || defined(__x86_64__)
        if (mxcsr_changed()) __asm__ volatile("ldmxcsr %0" : : "m"(model_mxcsr) : "memory");
#endif
#if defined(__aarch64__)
        __asm__ volatile("msr fpcr, %0" : : "r"(model_fpcr) : "memory");
#endif
#if defined(__s390x__)
        __asm__ volatile("sfpc %0" : : "d"(model_fpc) : "memory");
#endif
    }

    // The host gets its own control words back. Where the host unmasks an
    // exception, the flags the call raised are dropped: an x87 flag left
    // pending under an unmasked exception would trap at the host's next
    // floating-point instruction. Under the model's own state, where every
    // exception is masked, the flags stay as the call left them. AArch64
    // keeps its flags apart, in FPSR, and traps on none later: they stay.
    // s390x keeps them in FPC, as SSE does in MXCSR, and traps at the
    // instruction that raises, never later.
    void leave_model() {
#if defined(__i386__) || defined(__x86_64__)
        if (x87_changed()) __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(host_x87_) : "memory");
#endif
#if defined(__SSE__) || defined(__x86_64__)
        if (mxcsr_changed()) __asm__ volatile("ldmxcsr %0" : : "m"(host_mxcsr_) : "memory");
#endif
#if defined(__aarch64__)
        __asm__ volatile("msr fpcr, %0" : : "r"(host_fpcr_) : "memory");
#endif
#if defined(__s390x__)
        __asm__ volatile("sfpc %0" : : "d"(host_fpc_) : "memory");
#endif
    }

    bool changed_;
#if defined(__i386__) || defined(__x86_64__)
    static constexpr uint16_t model_x87 = 0x037F;     // all masked, 64-bit precision, nearest
    uint16_t host_x87_;
    bool x87_changed() const { return host_x87_ != model_x87; }
#endif
#if defined(__SSE__) || defined(__x86_64__)
    static constexpr uint32_t model_mxcsr = 0x1F80;   // all masked, nearest, no FTZ or DAZ
    static constexpr uint32_t mxcsr_flags = 0x3F;     // the sticky exception flags
    uint32_t host_mxcsr_;
    bool mxcsr_changed() const { return (host_mxcsr_ & ~mxcsr_flags) != model_mxcsr; }
#endif
#if defined(__aarch64__)
    // Round to nearest; no flush to zero (FZ, FZ16, and FIZ where FEAT_AFP
    // has it); NaNs propagated, not the default NaN (DN); IEEE NaN handling
    // (AH) and scalar results that zero the rest of their vector (NEP); no
    // trap enabled. Linux starts every process in it.
    static constexpr uint64_t model_fpcr = 0;
    uint64_t host_fpcr_;
#endif
#if defined(__s390x__)
    // Binary rounding to nearest and no IEEE trap enabled (the mask byte);
    // decimal rounding, which no operation here uses, to nearest even too.
    // Linux starts every process in it.
    static constexpr uint32_t model_fpc = 0;
    static constexpr uint32_t fpc_flags = 0x00FFFF00; // the sticky flags and the data-exception code
    uint32_t host_fpc_;
#endif
};

} // namespace plexa
