// Steps where the double arithmetic of a fast path rounds once to a value
// from which its float differs from the model's: each case is one that a
// test of those paths exists to send to the model's own code.
#include "library/floating_point.h"
#include "network/network.h"
#include "plexa.h"
#include "simulation/exp.h"
#include "simulation/kernels.h"
#include "simulation/model.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using test::bits;
using test::from_bits;

// Error over two outputs of a one-layer network, whose outputs are its inputs:
// with inputs of 0, the outputs' errors e are the targets themselves.
struct ErrorCase {
    const char *what;
    float first, second; // targets, hence e of output 1 and 2
};

// Cases 1 and 2: e1^2/2 = error (its bits 2^-48 .. 2^-53 below e2^2/2's
// last place all zero), and e2^2/2 + error lies 2^-58 or so beside a float
// midpoint in [1, 2): one rounding to a double lands on the midpoint, whose
// tie goes to even, away from the model's side. Cases 3 and 4: two quiet
// NaNs, where the model keeps the larger payload whichever comes first.
const ErrorCase error_cases[] = {
    {"double lands on a midpoint, tie goes down", 0x1.000e02p-16f, 0x1.b5be96p+0f},
    {"double lands on a midpoint, tie goes up", 0x1.001df6p-16f, 0x1.7db64ep+0f},
    {"smaller NaN payload first", from_bits(0x7FC00001), from_bits(0x7FC12345)},
    {"larger NaN payload first", from_bits(0x7FC12345), from_bits(0x7FC00001)},
};

TEST(RoundingEdge, ErrorOfTwoOutputsIsTheModels) {
    for (const ErrorCase &c : error_cases) {
        Network *net = test::make_network({2});
        const float input[2] = {0.0f, 0.0f}, target[2] = {c.first, c.second};
        float output[2];
        SimulateNet(net, input, output, target, 0);
        const float e1 = plexa::model::output_error(c.first, 0.0f), e2 = plexa::model::output_error(c.second, 0.0f);
        const float expected = plexa::model::add_half_square(plexa::model::add_half_square(0.0f, e1), e2);
        EXPECT_EQ(bits(net->Error), bits(expected)) << c.what;
        plexa::discard_network(net);
    }
}

// The output error term of a one-layer network whose output (its input) and
// target are two quiet NaNs: the model keeps the larger payload, the
// doubles the one that comes first.
struct NanTermCase {
    const char *what;
    uint32_t output, target;
};

const NanTermCase nan_term_cases[] = {
    {"larger payload in the target", 0x7FC00001, 0x7FC12345},
    {"larger payload in the output", 0x7FC12345, 0x7FC00001},
};

TEST(RoundingEdge, OutputErrorTermOfNaNsIsTheModels) {
    for (const NanTermCase &c : nan_term_cases) {
        Network *net = test::make_network({1});
        const float input[1] = {from_bits(c.output)}, target[1] = {from_bits(c.target)};
        float output[1];
        SimulateNet(net, input, output, target, 0);
        const float e = plexa::model::output_error(target[0], input[0]);
        const float expected = plexa::model::error_term(net->Gain, input[0], e);
        EXPECT_EQ(bits(net->OutputLayer->Errors[1]), bits(expected)) << c.what;
        plexa::discard_network(net);
    }
}

// Back-propagation into a hidden unit whose sum is subnormal: with gain 4
// and outputs of 0.5 an error term is its sum, last bit included. The
// network is 1-9-9-1; the output's error term is 0.5 and the weights into it
// (-1 on the bias, 2 and w2 / 0.5) give error terms 1 and w2 to hidden units
// 1 and 2 of the upper hidden layer while keeping its net input tiny. The
// sum of lower hidden unit 1 is then s + w * w2 with s = k 2^-149, w = (1 +
// 2^-23) 2^-75 and w2 = (1 - 2^-23) 2^-75: w * w2 = 2^-150 (1 - 2^-46), and
// the exact value 2^-196 below the midpoint (k + 1/2) 2^-149. For k from
// 2^7 to 2^17 a double rounds it onto the midpoint, whose tie goes to even,
// while 64 bits keep it below: the double-lane redo's subnormal candidates
// (E12). From 2^17 on the model's 64 bits round it onto the midpoint too,
// and the model's float is the even k + 1, where the float fma's one
// rounding gives k: the closer look's test of a result below 2^-101 (E10,
// tiny_r) sends it on.
struct SubnormalSumCase {
    const char *what;
    int k;        // the weight s in units of 2^-149, signed
    int expected; // the model's error term, in the same units
};

const SubnormalSumCase subnormal_sum_cases[] = {
    {"odd k, a double's tie goes away from the model", 1025, 1025},
    {"negative sum", -1025, -1025},
    {"largest k where 64 bits hold the sum", (1 << 17) - 1, (1 << 17) - 1},
    {"the model's own tie goes to even", (1 << 17) + 1, (1 << 17) + 2},
    {"the same below zero", -(1 << 17) - 1, -(1 << 17) - 2},
};

Network *subnormal_sum_network(const SubnormalSumCase &c) {
    Network *net = test::make_network({1, 9, 9, 1}, 0.9f, 0.25f, 4.0f);
    const float s = std::ldexp(float(c.k), -149), w = std::ldexp(1.0f + 0x1p-23f, -75);
    net->Layers[2]->Weights[1][1] = s;
    net->Layers[2]->Weights[2][1] = c.k < 0 ? -w : w;
    test::set_row(net, 3, 1, {-1.0f, 2.0f, std::ldexp(1.0f - 0x1p-23f, -74)});
    return net;
}

// One pattern through a network with the given kernel, trained or not.
void simulate_with(Network *net, const plexa::Kernel *kernel, const float *input, const float *target, int train) {
    float output[16];
    plexa::force_kernel(kernel);
    SimulateNet(net, input, output, target, train);
    plexa::force_kernel(nullptr);
}

void train_once(Network *net, const plexa::Kernel *kernel) {
    const float input[1] = {0.0f}, target[1] = {1.0f};
    simulate_with(net, kernel, input, target, 1);
}

// Every output, error term, weight and delta of two networks of one shape.
void expect_same_values(const Network *a, const Network *b, const char *what) {
    for (int l = 0; l < a->LayerCount; ++l) {
        const Layer &x = *a->Layers[l], &y = *b->Layers[l];
        for (int i = 0; i <= x.UnitCount; ++i) {
            EXPECT_EQ(bits(x.Outputs[i]), bits(y.Outputs[i])) << what << ": layer " << l << " output " << i;
            EXPECT_EQ(bits(x.Errors[i]), bits(y.Errors[i])) << what << ": layer " << l << " error " << i;
            if (l == 0 || i == 0) continue;
            for (int k = 0; k <= a->Layers[l - 1]->UnitCount; ++k) {
                EXPECT_EQ(bits(x.Weights[i][k]), bits(y.Weights[i][k])) << what << ": layer " << l << " weight " << i;
                EXPECT_EQ(bits(x.WeightDeltas[i][k]), bits(y.WeightDeltas[i][k]))
                    << what << ": layer " << l << " delta " << i;
            }
        }
    }
}

TEST(RoundingEdge, SubnormalBackPropagatedSumIsTheModels) {
    for (const plexa::Kernel *kernel : test::fast_kernels())
        for (const SubnormalSumCase &c : subnormal_sum_cases) {
            Network *fast = subnormal_sum_network(c), *reference = subnormal_sum_network(c);
            train_once(fast, kernel);
            train_once(reference, &plexa::reference_kernel);
            const float expected = std::ldexp(float(c.expected), -149);
            EXPECT_EQ(bits(reference->Layers[1]->Errors[1]), bits(expected)) << c.what;
            expect_same_values(fast, reference, (std::string(kernel->name) + ", " + c.what).c_str());
            plexa::discard_network(fast);
            plexa::discard_network(reference);
        }
}

// A step just below a power of two (E10): sum 1, w = -8392705 2^-48 and x =
// 16769026 2^-24 (D = -26). The 64-bit sum lands on the midpoint 1 - 2^-25,
// whose tie goes to 1; one rounding gives 1 - 2^-24, and the remainder the
// closer look sees is half a unit of that r. Both the forward pass (a 1-9
// network, with the sum's sign turned so that a gain of 20 shows the net
// input's last bit in the output) and back-propagation (into the first of
// nine hidden units of a 1-9-2 network) take the step in eight-unit blocks
// and one unit beside them.
const float below_power_w = -8392705 * 0x1p-48f, below_power_x = 16769026 * 0x1p-24f;

TEST(RoundingEdge, NetInputBelowAPowerOfTwoIsTheModels) {
    ASSERT_EQ(plexa::model::sum_step(1.0f, below_power_w, below_power_x), 1.0f);
    ASSERT_EQ(std::fma(below_power_w, below_power_x, 1.0f), 1.0f - 0x1p-24f);
    auto network = [] {
        Network *net = test::make_network({1, 9}, 0.9f, 0.25f, 20.0f);
        for (int j = 1; j <= 9; ++j) test::set_row(net, 1, j, {-1.0f, -below_power_w});
        return net;
    };
    const float expected = plexa::model::logistic(20.0f, -1.0f);
    ASSERT_NE(bits(expected), bits(plexa::model::logistic(20.0f, -1.0f + 0x1p-24f)));
    for (const plexa::Kernel *kernel : test::fast_kernels()) {
        Network *fast = network(), *reference = network();
        const float input[1] = {below_power_x}, target[9] = {};
        simulate_with(fast, kernel, input, target, 0);
        simulate_with(reference, &plexa::reference_kernel, input, target, 0);
        EXPECT_EQ(bits(reference->OutputLayer->Outputs[1]), bits(expected));
        expect_same_values(fast, reference, kernel->name);
        plexa::discard_network(fast);
        plexa::discard_network(reference);
    }
}

// Outputs just beside one half, from nets of few bits near 0, where the
// quotient 1 / (e^x + 1) in doubles lies on a float midpoint, or a unit of a
// double beside one, and the model's extended quotient lies on the other side
// of it (E17, E29). Each is the bias weight of nine units (a block of eight
// and one beside it), whose input is 0.
struct LogisticCase {
    const char *what;
    float gain, net;
};

const LogisticCase logistic_cases[] = {
    {"the double on a midpoint, its tie going up", 4.0f, 0x1.38p-20f},
    {"the double on a midpoint, its tie going down", 1.0f, -0x1.7p-20f},
    {"the double a unit above a midpoint, the model below it", 1.0f, -0x1.3ap-17f},
};

TEST(RoundingEdge, LogisticBesideAMidpointIsTheModels) {
    for (const LogisticCase &c : logistic_cases) {
        const float expected = plexa::model::logistic(c.gain, c.net);
        const double quotient = 1.0 / (plexa::exp_double(-double(c.gain) * double(c.net)) + 1.0);
        ASSERT_NE(bits(expected), bits(float(quotient))) << c.what;
        // One unit (a scalar logistic), four (one vector) and nine (the block path).
        for (const plexa::Kernel *kernel : test::fast_kernels())
            for (const int16_t units : {1, 4, 9}) {
                Network *net = test::make_network({1, units}, 0.9f, 0.25f, c.gain);
                for (int j = 1; j <= units; ++j) test::set_row(net, 1, j, {c.net, 1.0f});
                const float input[1] = {0.0f}, target[9] = {};
                simulate_with(net, kernel, input, target, 0);
                for (int j = 1; j <= units; ++j)
                    EXPECT_EQ(bits(net->OutputLayer->Outputs[j]), bits(expected))
                        << kernel->name << ", " << units << " units, " << c.what;
                plexa::discard_network(net);
            }
    }
}

// The net input in [0, 1] whose output at `gain` is `output`, by bisection
// over the floats (the logistic rises with the net input); NaN if none is.
float net_for_output(float gain, float output) {
    uint32_t low = 0, high = bits(1.0f);
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (plexa::model::logistic(gain, from_bits(middle)) < output) low = middle + 1;
        else high = middle;
    }
    return plexa::model::logistic(gain, from_bits(low)) == output ? from_bits(low) : NAN;
}

// Evaluation of 1-h-1 networks, which the AVX2 code takes from the hidden
// sums to Error in one pass (E56), at the edges where that pass must leave a
// layer to the model's code: the step below a power of two in the hidden
// sums (the input below_power_x) and in the output unit's sum (hidden unit 1's
// output below_power_x, from its bias weight), and net inputs beyond the
// logistic's 708 in either layer, or infinite for an infinite gain. Gain
// 20, so that the net input's last bit shows in the output; and the
// logistic beside a midpoint (logistic_cases) in either layer. With an
// input of 0, a hidden unit's net input is its bias weight.
struct NarrowEvaluationCase {
    const char *what;
    float gain, input, hidden_bias, hidden_weight, output_bias, output_weight;
};

TEST(RoundingEdge, EvaluationOfOneOutputOverANarrowLayerIsTheModels) {
    const float below_power_bias = net_for_output(20.0f, below_power_x);
    ASSERT_EQ(plexa::model::logistic(20.0f, below_power_bias), below_power_x);
    const LogisticCase &up = logistic_cases[0], &down = logistic_cases[1], &beside = logistic_cases[2];
    const NarrowEvaluationCase cases[] = {
        {"hidden sum below a power of two", 20.0f, below_power_x, -1.0f, -below_power_w, 1.0f, 1.0f},
        {"output sum below a power of two", 20.0f, 0.0f, below_power_bias, below_power_bias, -1.0f, -below_power_w},
        {"hidden net input beyond 708", 20.0f, 0.0f, 40.0f, 40.0f, 1.0f, 1.0f},
        {"hidden net input beyond -708", 20.0f, 0.0f, -40.0f, -40.0f, 1.0f, 1.0f},
        {"hidden net inputs times an infinite gain", INFINITY, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f},
        {"output net input beyond 708", 20.0f, 0.0f, 0.25f, 0.25f, 40.0f, 1.0f},
        {"output net input beyond -708", 20.0f, 0.0f, 0.25f, 0.25f, -40.0f, 1.0f},
        {"hidden logistic on a midpoint", up.gain, 0.0f, up.net, up.net, 1.0f, 1.0f},
        {"hidden logistic on a midpoint, its tie going down", down.gain, 0.0f, down.net, down.net, 1.0f, 1.0f},
        {"hidden logistic beside a midpoint", beside.gain, 0.0f, beside.net, beside.net, 1.0f, 1.0f},
        {"output logistic on a midpoint", up.gain, 0.0f, 0.25f, 0.25f, up.net, 0.0f},
        {"output logistic on a midpoint, its tie going down", down.gain, 0.0f, 0.25f, 0.25f, down.net, 0.0f},
        {"output logistic beside a midpoint", beside.gain, 0.0f, 0.25f, 0.25f, beside.net, 0.0f},
    };
    for (const NarrowEvaluationCase &c : cases)
        for (const int16_t hidden : {1, 4, 5, 8})
            for (const plexa::Kernel *kernel : test::fast_kernels()) {
                auto network = [&] {
                    Network *net = test::make_network({1, hidden, 1}, 0.9f, 0.25f, c.gain);
                    // Every hidden row nonzero, so that the narrow sums' quick test
                    // takes the layer (a zero weight's step it leaves to the closer
                    // look).
                    for (int j = 2; j <= hidden; ++j) test::set_row(net, 1, j, {0.25f, 0.25f});
                    test::set_row(net, 1, 1, {c.hidden_bias, c.hidden_weight});
                    test::set_row(net, 2, 1, {c.output_bias, c.output_weight});
                    return net;
                };
                Network *fast = network(), *reference = network();
                const float input[1] = {c.input}, target[1] = {0.5f};
                simulate_with(fast, kernel, input, target, 0);
                simulate_with(reference, &plexa::reference_kernel, input, target, 0);
                const std::string what = std::string(kernel->name) + ", " + std::to_string(hidden) + " hidden, " + c.what;
                expect_same_values(fast, reference, what.c_str());
                EXPECT_EQ(bits(fast->Error), bits(reference->Error)) << what;
                plexa::discard_network(fast);
                plexa::discard_network(reference);
            }
}

// The output units' error terms are their targets less 0.5 (outputs of 0.5
// from net inputs of 0, gain 4): 1 and x. Hidden unit 1's sum is then
// 1 * 1 + x * w, and its error term that sum.
Network *below_power_back_network() {
    Network *net = test::make_network({1, 9, 2}, 0.9f, 0.25f, 4.0f);
    test::set_row(net, 2, 1, {-0.5f, 1.0f});
    test::set_row(net, 2, 2, {-0.5f * below_power_w, below_power_w});
    return net;
}

TEST(RoundingEdge, BackPropagatedSumBelowAPowerOfTwoIsTheModels) {
    for (const plexa::Kernel *kernel : test::fast_kernels()) {
        Network *fast = below_power_back_network(), *reference = below_power_back_network();
        const float input[1] = {0.0f}, target[2] = {1.5f, below_power_x + 0.5f};
        simulate_with(fast, kernel, input, target, 1);
        simulate_with(reference, &plexa::reference_kernel, input, target, 1);
        EXPECT_EQ(reference->OutputLayer->Errors[2], below_power_x);
        EXPECT_EQ(bits(reference->Layers[1]->Errors[1]), bits(1.0f));
        expect_same_values(fast, reference, kernel->name);
        plexa::discard_network(fast);
        plexa::discard_network(reference);
    }
}

// The rows of weights of a 2-1, a 2-4, a 7-1, a 12-1 and a 39-1 layer pair
// (the outputs and the bias's 1; the tiny layers' paths, the short rows' and
// the wide rows') adjusted by every fast kernel, each value compared with
// the model's. Cases 1 to 4 are ones that E25's tests of the row and the call
// send to the reference. Cases 1 and 2: |rate * term| * 1 below 2^-125, and q = rate *
// term * output on the subnormal midpoint (k + 1/2) 2^-149 in a double,
// whose tie goes to even, while 64 bits keep it on the side of the exact
// value; the midpoint test sees only the normal position (E21, E25 step 3).
// Case 3: a momentum of 2^-149, below 2^-100, where 2^-11 |momentum| is 0
// and (1 + 2^-7) |momentum| no larger than it: the new-weight test would
// take s = (q + m) + w with m = momentum * delta = 1.5 2^-22 cancelling w,
// where the double a = q + m has dropped the bits 3 2^-83 of q = 2^-60 (1 +
// 3 2^-23 + 2^-45) that the model keeps (E24, E25 step 4). Case 4: the same
// momentum and delta, where (1 + 2^-7) |momentum| rounds to |momentum|
// itself and the old-weight test would take a weight that cancels m to
// within 2^-45, while a drops bits of q that the model keeps (E22 step 2).
// Case 5, which only the midpoint test refuses: q = 2^-24 (1 - 2^-38) on a
// weight of 1 + 2^-23 puts s = q + w 2^-62 below the midpoint 1 + 3 2^-24;
// a double rounds s onto it and its tie up to 1 + 2^-22, the model's 64
// bits keep it below (E20).
struct AdjustCase {
    const char *what;
    float rate, term, output, momentum, delta, weight;
};

const AdjustCase adjust_cases[] = {
    {"subnormal delta, the double's tie goes down", 0x1.e64974p-2f, 0x1.02af36p-126f, 0x1.2b6b2p+0f, 0.9f, 0.0f,
     1.0f},
    {"subnormal delta, the double's tie goes up", 0x1.7d985ap-2f, 0x1.8518dcp-126f, 0x1.617ba2p+0f, 0.9f, 0.0f,
     1.0f},
    {"momentum 2^-149, whose share in the new-weight test is 0", 1.0f + 0x1p-23f, (1.0f + 0x1p-22f) * 0x1p-60f, 1.0f,
     0x1p-149f, 1.5f * 0x1p127f, -1.5f * 0x1p-22f},
    {"momentum 2^-149, whose old-weight bound is no larger than it", 0x1.a09a6ap+0f, 0x1.382d54p-46f, 1.0f,
     0x1p-149f, 1.5f * 0x1p127f, -0x1.800002p-22f},
    {"a weight 2^-62 below a float midpoint", 1.0f - 0x1p-19f, (1.0f + 0x1p-19f) * 0x1p-24f, 1.0f, 0.9f, 0.0f,
     1.0f + 0x1p-23f},
};

// Layer pairs whose rows take the tiny layers' paths (3 columns, one row
// and four), the short rows' (at 13 columns with the last column apart) and
// the wide rows'.
struct AdjustShape {
    int16_t units, rows;
};

const AdjustShape adjust_shapes[] = {{2, 1}, {2, 4}, {7, 1}, {12, 1}, {39, 1}};

Network *adjust_network(const AdjustCase &c, AdjustShape shape) {
    Network *net = test::make_network({shape.units, shape.rows});
    for (int k = 1; k <= shape.units; ++k) net->Layers[0]->Outputs[k] = c.output;
    for (int j = 1; j <= shape.rows; ++j) {
        net->Layers[1]->Errors[j] = c.term;
        for (int k = 0; k <= shape.units; ++k) {
            net->Layers[1]->Weights[j][k] = c.weight;
            net->Layers[1]->WeightDeltas[j][k] = c.delta;
        }
    }
    return net;
}

TEST(RoundingEdge, AdjustmentsTheRowTestsRefuseAreTheModels) {
    namespace model = plexa::model;
    for (const plexa::Kernel *fast : test::fast_kernels())
        for (const AdjustCase &c : adjust_cases)
            for (const AdjustShape shape : adjust_shapes) {
                Network *net = adjust_network(c, shape);
                {
                    plexa::FloatingPointScope scope;
                    fast->adjust(*net->Layers[0], *net->Layers[1], c.rate, c.momentum);
                }
                for (int j = 1; j <= shape.rows; ++j)
                    for (int k = 0; k <= shape.units; ++k) {
                        const float o = net->Layers[0]->Outputs[k];
                        const std::string where = std::string(fast->name) + ", " + c.what + ", " +
                                                  std::to_string(shape.units) + " units, row " + std::to_string(j);
                        EXPECT_EQ(bits(net->Layers[1]->Weights[j][k]),
                                  bits(model::adjusted_weight(c.rate, c.term, o, c.momentum, c.delta, c.weight)))
                            << where << ": weight " << k;
                        EXPECT_EQ(bits(net->Layers[1]->WeightDeltas[j][k]),
                                  bits(model::learning_term(c.rate, c.term, o)))
                            << where << ": delta " << k;
                    }
                plexa::discard_network(net);
            }
}

// Rows of 17 to 37 columns, where the fast kernels take sixteens, eights,
// an overlapping last vector and one or two columns alone: one weight of a
// row, at `column`, cancels its step, w = -float(q) with a delta of 0.
// With rate 1 + 2^-20, term 1 - 2^-20 and output 1 + 2^-23 the step is
// 1 + 2^-23 - 2^-40 - 2^-63: 64 bits keep it, 53 drop the 2^-63, so the
// model's new weight is -(2^-40 + 2^-63) and the doubles' -2^-40. Its
// vector or column must go to the reference while the rest of the row is
// the vectors', each part from the old values.
struct CancellingCase {
    const char *what;
    int16_t lower_units;
    int column;
};

const CancellingCase cancelling_cases[] = {
    {"17 columns, in the first sixteen", 16, 3},
    {"17 columns, the last one alone", 16, 16},
    {"21 columns, in the first sixteen only", 20, 2},
    {"21 columns, in the overlapping last sixteen only", 20, 20},
    {"33 columns, in the second sixteen", 32, 20},
    {"33 columns, the last one alone", 32, 32},
    {"37 columns, in the second sixteen but not the last", 36, 17},
    {"37 columns, in the last sixteen only", 36, 35},
};

// A network of `lower_units` inputs and two rows whose outputs, terms,
// weights and deltas are uniform.
Network *uniform_network(int16_t lower_units, float output, float term, float weight, float delta) {
    Network *net = test::make_network({lower_units, 2});
    Layer &lower = *net->Layers[0], &upper = *net->Layers[1];
    for (int k = 1; k <= lower_units; ++k) lower.Outputs[k] = output;
    for (int j = 1; j <= 2; ++j) {
        upper.Errors[j] = term;
        for (int k = 0; k <= lower_units; ++k) {
            upper.Weights[j][k] = weight;
            upper.WeightDeltas[j][k] = delta;
        }
    }
    return net;
}

// Adjusts the network's rows with `fast` and expects the model's weight and
// delta of every one, from the values before.
void expect_the_models(const plexa::Kernel &fast, Network *net, float rate, float momentum, const std::string &what) {
    namespace model = plexa::model;
    const Layer &lower = *net->Layers[0];
    Layer &upper = *net->Layers[1];
    const int columns = lower.UnitCount + 1;
    std::vector<float> weights, deltas;
    for (int j = 1; j <= upper.UnitCount; ++j) {
        weights.insert(weights.end(), upper.Weights[j], upper.Weights[j] + columns);
        deltas.insert(deltas.end(), upper.WeightDeltas[j], upper.WeightDeltas[j] + columns);
    }
    {
        plexa::FloatingPointScope scope;
        fast.adjust(lower, upper, rate, momentum);
    }
    for (int j = 1; j <= upper.UnitCount; ++j)
        for (int k = 0; k < columns; ++k) {
            const size_t at = size_t(j - 1) * columns + k;
            const float o = lower.Outputs[k], t = upper.Errors[j];
            EXPECT_EQ(bits(upper.Weights[j][k]), bits(model::adjusted_weight(rate, t, o, momentum, deltas[at], weights[at])))
                << fast.name << ", " << what << ": row " << j << ", weight " << k;
            EXPECT_EQ(bits(upper.WeightDeltas[j][k]), bits(model::learning_term(rate, t, o)))
                << fast.name << ", " << what << ": row " << j << ", delta " << k;
        }
}

// An infinite output sends every row whose term is not zero to the
// reference (E25 step 1). Beside it, a step of about 2^153 (rate * term *
// output, 72 bits) that momentum * delta cancels to about 2^128: the double
// q drops bits that 64 bits keep, and s = (q + m) + w rounds to an infinite
// float where the model's weight is the largest finite one. Only the range
// keeps that lane from the new-weight test, whose bound the infinite output
// makes infinite, and which |float(s)| = inf would pass. The bias output is
// set to the others' value, so that every finite lane is that case.
TEST(RoundingEdge, AnInfiniteOutputSendsTheRowsToTheReference) {
    const float rate = 0x1.b5801cp+76f, term = 0x1.c74f12p+77f, output = 0x1.be156ep+0f, momentum = 0x1p+33f;
    for (const plexa::Kernel *fast : test::fast_kernels())
        for (const int16_t lower_units : {7, 12, 39}) {
            Network *net = uniform_network(lower_units, output, term, -0x1.907ecep+119f, -0x1.52f846p+122f);
            net->Layers[0]->Outputs[0] = output;
            net->Layers[0]->Outputs[1] = INFINITY;
            expect_the_models(*fast, net, rate, momentum, std::to_string(lower_units + 1) + " columns");
            plexa::discard_network(net);
        }
}

TEST(RoundingEdge, CancellingWeightsOfWideRowsAreTheModels) {
    const float rate = 1.0f + 0x1p-20f, momentum = 0.9f, term = 1.0f - 0x1p-20f, output = 1.0f + 0x1p-23f;
    for (const plexa::Kernel *fast : test::fast_kernels())
        for (const CancellingCase &c : cancelling_cases) {
            Network *net = uniform_network(c.lower_units, output, term, 0.5f, 0x1p-8f);
            net->Layers[1]->Errors[2] = 2 * term;
            net->Layers[1]->Weights[1][c.column] = -float(double(rate) * double(term) * double(output));
            net->Layers[1]->WeightDeltas[1][c.column] = 0.0f;
            expect_the_models(*fast, net, rate, momentum, c.what);
            plexa::discard_network(net);
        }
}

// The rows that the row tests refuse (adjust_cases), in layers whose rows
// take the wide paths.
TEST(RoundingEdge, WideRowsTheRowTestsRefuseAreTheModels) {
    for (const plexa::Kernel *fast : test::fast_kernels())
        for (const int16_t lower_units : {16, 20, 32})
            for (const AdjustCase &c : adjust_cases) {
                Network *net = uniform_network(lower_units, c.output, c.term, c.weight, c.delta);
                expect_the_models(*fast, net, c.rate, c.momentum, std::to_string(lower_units + 1) + " columns, " + c.what);
                plexa::discard_network(net);
            }
}

} // namespace
