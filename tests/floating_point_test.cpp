// The host's floating-point state must change no result, cause no trap, and
// come back to the host as it was.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#if defined(__i386__) || defined(__x86_64__) || defined(__aarch64__) || defined(__s390x__)

namespace {

#if defined(__i386__) || defined(__x86_64__)

// Both default words mask every exception and round to nearest; the cases below change single
// fields of them.
const uint16_t x87_default = 0x037F;
const uint32_t mxcsr_default = 0x1F80;

struct HostState {
    uint16_t x87;
    uint32_t mxcsr;
};

const HostState model_state = {x87_default, mxcsr_default};

HostState read_state() {
    HostState s{};
    __asm__ volatile("fnstcw %0" : "=m"(s.x87));
#if defined(__SSE__)
    __asm__ volatile("stmxcsr %0" : "=m"(s.mxcsr));
#endif
    return s;
}

void load_state(HostState s) {
    // fnclex comes first: a flag left set would trap at the next x87 instruction once fldcw
    // unmasks it.
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(s.x87) : "memory");
#if defined(__SSE__)
    __asm__ volatile("ldmxcsr %0" : : "m"(s.mxcsr) : "memory");
#endif
}

// The state as loaded, whatever exception flags were raised since.
bool same_control(HostState a, HostState b) { return a.x87 == b.x87 && (a.mxcsr & ~0x3Fu) == (b.mxcsr & ~0x3Fu); }

// x87 exception flags that are set and unmasked: the next x87 instruction
// of the host would trap on them.
uint16_t pending_traps() {
    uint16_t status, control;
    __asm__ volatile("fnstsw %0\n\tfnstcw %1" : "=m"(status), "=m"(control));
    return status & ~control & 0x3F;
}

#elif defined(__aarch64__)

// FPCR: the rounding mode (RMode), flush to zero for single and double (FZ)
// and for half precision (FZ16), the default NaN (DN), the trap enables;
// with FEAT_AFP also flush inputs to zero (FIZ) and alternate handling (AH).
const uint64_t round_up = 1u << 22, round_down = 2u << 22, round_toward_zero = 3u << 22;
const uint64_t flush_to_zero = 1u << 24, flush_half_to_zero = 1u << 19, default_nan = 1u << 25;
const uint64_t every_trap = 0x9F00;
const uint64_t flush_inputs_to_zero = 1u << 0, alternate_handling = 1u << 1;

struct HostState {
    uint64_t fpcr;
};

const HostState model_state = {0};

HostState read_state() {
    HostState s{};
    __asm__ volatile("mrs %0, fpcr" : "=r"(s.fpcr));
    return s;
}

void load_state(HostState s) { __asm__ volatile("msr fpcr, %0" : : "r"(s.fpcr) : "memory"); }

// The flags are in FPSR.
bool same_control(HostState a, HostState b) { return a.fpcr == b.fpcr; }

// AArch64 traps at the instruction that raises, or never: nothing is left
// pending for the host.
uint16_t pending_traps() { return 0; }

#else

// FPC: the IEEE trap enables (invalid, divide by zero, overflow, underflow,
// inexact) in the top byte, their flags and the data-exception code below,
// and the binary rounding mode in the lowest bits.
const uint32_t toward_zero = 1, up = 2, down = 3, shorter_precision = 7;
const uint32_t every_trap = 0xF8000000, invalid_and_overflow_traps = 0xA0000000, underflow_trap = 0x10000000,
               inexact_trap = 0x08000000;

struct HostState {
    uint32_t fpc;
};

const HostState model_state = {0};

HostState read_state() {
    HostState s{};
    __asm__ volatile("efpc %0" : "=d"(s.fpc));
    return s;
}

void load_state(HostState s) { __asm__ volatile("sfpc %0" : : "d"(s.fpc) : "memory"); }

bool same_control(HostState a, HostState b) { return (a.fpc & ~0x00FFFF00u) == (b.fpc & ~0x00FFFF00u); }

// s390x traps at the instruction that raises, or never.
uint16_t pending_traps() { return 0; }

#endif

struct Case {
    const char *name;
    HostState state;
};

const Case cases[] = {
#if defined(__i386__) || defined(__x86_64__)
    {"flush to zero and denormals are zero", {x87_default, mxcsr_default | 0x8040}},
    {"round toward zero", {x87_default | 0x0C00, mxcsr_default | 0x6000}},
    {"round up", {x87_default | 0x0800, mxcsr_default | 0x4000}},
    {"round down", {x87_default | 0x0400, mxcsr_default | 0x2000}},
    {"overflow and invalid unmasked", {x87_default & ~0x09, mxcsr_default & ~0x0480}},
    {"every exception unmasked", {x87_default & ~0x3F, mxcsr_default & ~0x1F80}},
    {"x87 at 53-bit precision", {0x027F, mxcsr_default}},
    {"x87 at 24-bit precision, rounding toward zero, FTZ", {0x0C7F & ~0x09, mxcsr_default | 0xE040}},
#elif defined(__aarch64__)
    {"round up", {round_up}},
    {"round down", {round_down}},
    {"round toward zero", {round_toward_zero}},
    {"flush to zero", {flush_to_zero}},
    {"default NaN", {default_nan}},
    {"half precision flushed to zero", {flush_half_to_zero}},
    {"every trap enabled", {every_trap}},
    {"round up, flush to zero and default NaN", {round_up | flush_to_zero | default_nan}},
    {"alternate handling", {alternate_handling}},
    {"alternate handling with flush to zero", {alternate_handling | flush_to_zero}},
    {"inputs flushed to zero", {flush_inputs_to_zero}},
#else
    {"round toward zero", {toward_zero}},
    {"round up", {up}},
    {"round down", {down}},
    {"round to prepare for shorter precision", {shorter_precision}},
    {"invalid and overflow traps enabled", {invalid_and_overflow_traps}},
    {"underflow trap enabled", {underflow_trap}},
    {"inexact trap enabled", {inexact_trap}},
    {"every trap enabled, rounding up", {every_trap | up}},
#endif
};

// Nine networks and every call that computes on them, with nothing else
// between the calls: wide and narrow layers, a hidden layer of no units,
// subnormal inputs, weights, error terms and errors, saturated units, a sum
// that overflows, and NaNs with payloads in an input and in the gain.
struct Workload {
    Network *trained = test::make_network({5, 7, 3}, 0.9f, 0.3f, 1.2f);
    Network *overflowing = test::make_network({1, 1}, 0.9f, 1.0f, 1.0f);
    Network *saturating = test::make_network({6, 9, 2}, 0.5f, 0.7f, 8.0f);
    Network *single = test::make_network({1}, 0.9f, 0.25f, 1024.0f);
    std::vector<Network *> shaped = {test::make_network({2, 4, 1}), test::make_network({16, 32, 8}),
                                     test::make_network({67, 31, 9}), test::make_network({5, 71, 3, 33}),
                                     test::make_network({9, 0, 5})};
    float inputs[4][5] = {{1, 0, 0.5f, -0.25f, 3}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {1e-40f, -1e-39f, 0, 1, -1}, {7, -7, 2, 0.001f, 1}};
    float targets[3] = {0.1f, 0.9f, 0.5f};
    float big = 3e38f, half = 0.5f, tiny = 0x1p-70f, zero = 0.0f;
    float outputs[4][3];
    float overflow_output, tiny_output;
    std::vector<uint32_t> shaped_outputs;

    Workload() {
        test::set_row(overflowing, 1, 1, {3e38f, 3e38f});
        test::set_row(trained, 2, 1, {-100.0f, 1e-41f, 0.0f});
    }

    // Pattern p: inputs over [-scale, scale], targets in (0, 1), each exact,
    // so that the host's state, which is in force here, changes none.
    static void pattern(int p, float scale, std::vector<float> &input, std::vector<float> &target) {
        for (size_t i = 0; i < input.size(); ++i) input[i] = float(int(p * 7 + i * 3) % 9 - 4) * 0.25f * scale;
        for (size_t i = 0; i < target.size(); ++i) target[i] = float(int(p + i) % 7 + 1) * 0.125f;
    }

    void train(Network *net, int16_t seed, float scale, int patterns) {
        std::vector<float> input(size_t(net->LayerSizes[0])), target(size_t(net->LayerSizes[net->LayerCount - 1])),
            output(target.size());
        InitializeRandoms(seed);
        RandomWeights(net);
        for (int p = 0; p < patterns; ++p) {
            pattern(p, scale, input, target);
            SimulateNet(net, input.data(), output.data(), target.data(), p % 5 != 4);
            for (float o : output) shaped_outputs.push_back(test::bits(o));
        }
    }

    void run() {
        InitializeRandoms(11);
        RandomWeights(trained);
        test::set_row(trained, 2, 1, {-100.0f, 1e-41f});
        for (int p = 0; p < 4; ++p) SimulateNet(trained, inputs[p], outputs[p], targets, p != 3);
        SimulateNet(overflowing, &big, &overflow_output, &half, 1);
        // An error term of -2^-130 and an Error of 2^-141, both subnormal.
        SimulateNet(single, &tiny, &tiny_output, &zero, 1);
        for (size_t s = 0; s < shaped.size(); ++s) train(shaped[s], int16_t(s + 1), 1.0f, 20);
        // Outputs of exactly 0 and 1, subnormal deltas; then a NaN with a
        // payload in an input, and a signalling one in the gain.
        train(saturating, -7, 20.0f, 20);
        const float nan_input[6] = {0.5f, test::from_bits(0x7fc12345), 1, -1, 0, 2};
        float nan_output[2];
        SimulateNet(saturating, nan_input, nan_output, targets, 1);
        SetParam(saturating, 0.5f, 0.7f, test::from_bits(0xff812345));
        SimulateNet(saturating, inputs[0], nan_output, targets, 1);
        for (float o : nan_output) shaped_outputs.push_back(test::bits(o));
    }

    std::vector<uint32_t> results() const {
        std::vector<Network *> networks = {trained, overflowing, saturating, single};
        networks.insert(networks.end(), shaped.begin(), shaped.end());
        std::vector<uint32_t> all = shaped_outputs;
        for (const Network *net : networks) {
            for (int l = 1; l < net->LayerCount; ++l)
                for (int j = 1; j <= net->LayerSizes[l]; ++j) {
                    all.push_back(test::bits(net->Layers[l]->Errors[j]));
                    for (int k = 0; k <= net->LayerSizes[l - 1]; ++k) {
                        all.push_back(test::bits(net->Layers[l]->Weights[j][k]));
                        all.push_back(test::bits(net->Layers[l]->WeightDeltas[j][k]));
                    }
                }
            all.push_back(test::bits(net->Error));
        }
        for (const auto &row : outputs)
            for (float o : row) all.push_back(test::bits(o));
        all.push_back(test::bits(overflow_output));
        return all;
    }
};

// A state that the processor does not hold (it reads back otherwise, as
// FPCR.AH and FIZ do without FEAT_AFP, or most processors' trap enables)
// tests nothing new.
bool held(HostState s) {
    load_state(s);
    const bool kept = same_control(read_state(), s);
    load_state(model_state);
    return kept;
}

} // namespace

TEST(HostFloatingPointState, ChangesNoResultAndIsRestored) {
    Workload baseline;
    baseline.run();
    const std::vector<uint32_t> expected = baseline.results();

    for (const Case &c : cases) {
        if (!held(c.state)) {
            std::printf("left out, not held by this processor: %s\n", c.name);
            continue;
        }
        Workload w;
        load_state(c.state);
        w.run();
        const HostState after = read_state();
        const uint16_t pending = pending_traps();
        load_state(model_state);
        EXPECT_TRUE(same_control(after, c.state)) << c.name;
        EXPECT_EQ(pending, 0) << c.name;
        EXPECT_EQ(w.results(), expected) << c.name;
    }
}

#endif
