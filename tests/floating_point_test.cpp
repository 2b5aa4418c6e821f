// The host's floating-point state must change no result, cause no trap, and
// come back to the host as it was.
#include "support.h"

#include <gtest/gtest.h>

#if defined(__i386__) || defined(__x86_64__)

namespace {

// Both default words mask every exception and round to nearest; the cases below change single
// fields of them.
const uint16_t x87_default = 0x037F;
const uint32_t mxcsr_default = 0x1F80;

struct HostState {
    uint16_t x87;
    uint32_t mxcsr;
};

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

// x87 exception flags that are set and unmasked: the next x87 instruction
// of the host would trap on them.
uint16_t pending_x87_traps() {
    // The fn forms store without first checking for pending exceptions, so the look itself cannot
    // trap. With overflow flagged (0x08), a control word of 0x0376 gives 0x08, while 0x037F, which
    // masks it, gives 0.
    uint16_t status, control;
    __asm__ volatile("fnstsw %0\n\tfnstcw %1" : "=m"(status), "=m"(control));
    return status & ~control & 0x3F;
}

// The values reach the edges where the host's state would matter: 1e-40 and 1e-41 are denormal
// floats, which flushing turns into zero, and 3e38 times 3e38 is past the largest float, about
// 3.4e38.
struct Workload {
    Network *trained = test::make_network({5, 7, 3}, 0.9f, 0.3f, 1.2f);
    Network *overflowing = test::make_network({1, 1}, 0.9f, 1.0f, 1.0f);
    float inputs[4][5] = {{1, 0, 0.5f, -0.25f, 3}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {1e-40f, -1e-39f, 0, 1, -1}, {7, -7, 2, 0.001f, 1}};
    float targets[3] = {0.1f, 0.9f, 0.5f};
    float big = 3e38f, half = 0.5f;
    float outputs[4][3];
    float overflow_output;

    Workload() {
        test::set_row(overflowing, 1, 1, {3e38f, 3e38f});
        test::set_row(trained, 2, 1, {-100.0f, 1e-41f, 0.0f});
    }

    // Every call that computes, with nothing else between them.
    void run() {
        // Seeding here makes each run draw the same weights. RandomWeights overwrites the row that
        // the constructor set, so it is set again below.
        InitializeRandoms(11);
        RandomWeights(trained);
        test::set_row(trained, 2, 1, {-100.0f, 1e-41f});
        for (int p = 0; p < 4; ++p) SimulateNet(trained, inputs[p], outputs[p], targets, p != 3);
        SimulateNet(overflowing, &big, &overflow_output, &half, 1);
    }

    // Gives bits rather than floats, so that a NaN equals itself and a changed sign of zero shows.
    std::vector<uint32_t> results() const {
        std::vector<uint32_t> all;
        for (const Network *net : {trained, overflowing}) {
            for (int l = 1; l < net->LayerCount; ++l)
                for (int j = 1; j <= net->LayerSizes[l]; ++j)
                    for (int k = 0; k <= net->LayerSizes[l - 1]; ++k) {
                        all.push_back(test::bits(net->Layers[l]->Weights[j][k]));
                        all.push_back(test::bits(net->Layers[l]->WeightDeltas[j][k]));
                    }
            all.push_back(test::bits(net->Error));
        }
        for (const auto &row : outputs)
            for (float o : row) all.push_back(test::bits(o));
        all.push_back(test::bits(overflow_output));
        return all;
    }
};

} // namespace

TEST(HostFloatingPointState, ChangesNoResultAndIsRestored) {
    Workload baseline;
    baseline.run();
    const std::vector<uint32_t> expected = baseline.results();

    struct Case {
        const char *name;
        HostState state;
    } cases[] = {
        {"flush to zero and denormals are zero", {x87_default, mxcsr_default | 0x8040}},
        {"round toward zero", {x87_default | 0x0C00, mxcsr_default | 0x6000}},
        {"round up", {x87_default | 0x0800, mxcsr_default | 0x4000}},
        {"round down", {x87_default | 0x0400, mxcsr_default | 0x2000}},
        {"overflow and invalid unmasked", {x87_default & ~0x09, mxcsr_default & ~0x0480}},
        {"every exception unmasked", {x87_default & ~0x3F, mxcsr_default & ~0x1F80}},
        {"x87 at 53-bit precision", {0x027F, mxcsr_default}},
        {"x87 at 24-bit precision, rounding toward zero, FTZ", {0x0C7F & ~0x09, mxcsr_default | 0xE040}},
    };
    for (const Case &c : cases) {
        Workload w;
        load_state(c.state);
        w.run();
        // The state is read straight after the run, and the defaults are put back before the first
        // EXPECT, so that the test framework does not run with exceptions unmasked or another
        // rounding.
        const HostState after = read_state();
        const uint16_t pending = pending_x87_traps();
        load_state({x87_default, mxcsr_default});
        EXPECT_EQ(after.x87, c.state.x87) << c.name;
        // The low six bits are sticky flags that record past exceptions, which arithmetic may set,
        // so the comparison leaves them out.
        EXPECT_EQ(after.mxcsr & ~0x3Fu, c.state.mxcsr) << c.name;
        EXPECT_EQ(pending, 0) << c.name;
        EXPECT_EQ(w.results(), expected) << c.name;
    }
}

#endif
