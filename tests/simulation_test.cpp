/*
 * Runs SimulateNet and the small calls around it on networks of a few units and compares outputs,
 * error terms, Error, weights and deltas with known values, mostly bit for bit. Many tests start
 * from the worked example's network, pass a pattern through it and then read the network's own
 * records. Expected values depend on the order of calls, because a training call changes the
 * weights and leaves deltas that feed the next one through momentum.
 */
#include "support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using test::bits;

namespace {

// Compares bit patterns, so 0.0 and -0.0 count as different and a NaN matches one with the same
// bits, which == would refuse.
void expect_same(float actual, float expected, const char *what) {
    EXPECT_EQ(bits(actual), bits(expected)) << what << ": " << actual << " instead of " << expected;
}

// The output starts at -1, outside the 0 to 1 range of a logistic unit, so a buffer left unwritten
// fails the comparison.
struct Pattern {
    float input[2] = {worked_input[0], worked_input[1]};
    float output[1] = {-1.0f};
    float target[1] = {worked_target[0]};
};

} // namespace

// The pass alone first, as the first training call sees it before it trains:
// it gives that call's outputs and leaves every weight and hidden error term
// as it was. The calls after it are those of the worked example.
TEST(Training, WorkedExample) {
    Network *net = test::worked_example_network();
    worked_call pass_alone = worked_calls[0];
    pass_alone.training = 0;
    pass_alone.hidden_terms[0] = pass_alone.hidden_terms[1] = 0.0f;
    const worked_call calls[] = {pass_alone, worked_calls[0], worked_calls[1], worked_calls[2]};
    int trained = 0;
    for (const worked_call &c : calls) {
        SCOPED_TRACE(testing::Message() << "training flag " << c.training << " after " << trained << " trained");
        Pattern p;
        SimulateNet(net, p.input, p.output, p.target, c.training);
        // Counted before the checks, since it picks the expected column: 0 for the start, 1 and 2
        // after the first and second training call. An evaluation adds nothing and must find the
        // previous column again.
        trained += c.training != 0;
        expect_same(net->Layers[1]->Outputs[1], c.hidden[0], "hidden output 1");
        expect_same(net->Layers[1]->Outputs[2], c.hidden[1], "hidden output 2");
        expect_same(p.output[0], c.output, "output");
        expect_same(GetError(net), c.error, "Error");
        expect_same(net->OutputLayer->Errors[1], c.output_term, "output error term");
        expect_same(net->Layers[1]->Errors[1], c.hidden_terms[0], "hidden error term 1");
        expect_same(net->Layers[1]->Errors[2], c.hidden_terms[1], "hidden error term 2");
        for (const worked_weight &w : worked_weights) {
            SCOPED_TRACE(testing::Message() << "layer " << w.layer << " unit " << w.unit << " input " << w.input);
            const float weights[] = {w.start, w.after_first, w.after_second};
            const float deltas[] = {0.0f, w.delta_first, w.delta_second};
            expect_same(test::weight_at(net, w), weights[trained], "weight");
            expect_same(net->Layers[w.layer]->WeightDeltas[w.unit][w.input], deltas[trained], "delta");
        }
    }
}

// All units give 0.5, so the output term is (1 - 0.5) * 0.5 * 0.5 = 0.125. The bias weight gains
// 0.25 * 0.125 = 0.03125, the others half of that. The hidden terms are zero only if the top
// weights are read before their update.
TEST(Training, ZeroWeightsChangeOnlyTheTopLayer) {
    Network *net = test::make_network({2, 2, 1}, 0.7f, 0.25f, 1.0f);
    float in[2] = {0.3f, -2.0f}, out, target = 1.0f;
    SimulateNet(net, in, &out, &target, 1);
    EXPECT_EQ(out, 0.5f);
    EXPECT_EQ(net->OutputLayer->Errors[1], 0.125f);
    EXPECT_EQ(bits(net->Layers[1]->Errors[1]), 0u);
    EXPECT_EQ(net->Layers[2]->Weights[1][0], 0.03125f);
    EXPECT_EQ(net->Layers[2]->Weights[1][1], 0.015625f);
    EXPECT_EQ(net->Layers[2]->Weights[1][2], 0.015625f);
    for (int j = 1; j <= 2; ++j)
        for (int k = 0; k <= 2; ++k) EXPECT_EQ(bits(net->Layers[1]->Weights[j][k]), 0u);
}

// A stored delta holds the learning-rate share without the momentum share. At rate 0 the second
// call moves the weight by momentum times the old delta and stores 0, so the third call has
// nothing left to add.
TEST(Training, LearningRateZeroAppliesMomentumThenZeroesTheDeltas) {
    Network *net = test::worked_example_network();
    Pattern p;
    SimulateNet(net, p.input, p.output, p.target, 1);
    const float weight = net->Layers[2]->Weights[1][0], delta = net->Layers[2]->WeightDeltas[1][0];
    SetParam(net, WORKED_MOMENTUM, 0.0f, WORKED_GAIN);
    SimulateNet(net, p.input, p.output, p.target, 1);
    // Rounded to float once, at the end; rounding the product first could change the last bit.
    const float moved = static_cast<float>((long double)WORKED_MOMENTUM * delta + weight);
    expect_same(net->Layers[2]->Weights[1][0], moved, "weight after momentum alone");
    expect_same(net->Layers[2]->WeightDeltas[1][0], 0.0f, "delta");
    SimulateNet(net, p.input, p.output, p.target, 1);
    expect_same(net->Layers[2]->Weights[1][0], moved, "weight after a second step");
}

// The pass writes its output before it reads the target, so a shared buffer makes the two equal. A
// target read first would still be the 0.25 set here. With zero error terms, the weights move by
// momentum alone.
TEST(Training, OutputBufferAsTargetMakesEveryErrorZero) {
    Network *net = test::worked_example_network();
    Pattern p;
    SimulateNet(net, p.input, p.output, p.target, 1);
    const float weight = net->Layers[1]->Weights[1][1], delta = net->Layers[1]->WeightDeltas[1][1];
    float shared[1] = {0.25f};
    SimulateNet(net, p.input, shared, shared, 1);
    EXPECT_EQ(bits(GetError(net)), 0u);
    EXPECT_EQ(bits(net->OutputLayer->Errors[1]), 0u);
    EXPECT_EQ(bits(net->Layers[1]->Errors[1]), 0u);
    expect_same(net->Layers[1]->Weights[1][1], static_cast<float>((long double)WORKED_MOMENTUM * delta + weight), "weight");
    EXPECT_EQ(bits(net->Layers[1]->WeightDeltas[1][1]), 0u);
}

TEST(Training, AnyNonZeroFlagTrains) {
    const worked_weight &top_bias = worked_weights[6];
    // 256 and -32768 have a zero low byte, so a flag cut to eight bits would not train. Each flag
    // gets a new network because after_first holds only for a first training call.
    for (short flag : {1, -1, 256, -32768}) {
        Network *net = test::worked_example_network();
        Pattern p;
        SimulateNet(net, p.input, p.output, p.target, flag);
        expect_same(test::weight_at(net, top_bias), top_bias.after_first, "trained weight");
    }
}

// Small shapes and parameters whose outcome is known without the arithmetic.
TEST(Pass, EdgeCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows follow output = 1 / (1 + exp(-gain * sum)), term = gain * (target - output) *
    // output * (1 - output) and Error = half the squared difference. At sum 20, exp(-20) is about
    // 2e-9, too small to move a float off 1, so the term is (0 - 1) * 1 * 0 = -0.0.
    struct Case {
        const char *name;
        std::vector<int16_t> sizes;
        float gain, weight, input, target;
        float output, output_term, error;
    } cases[] = {
        {"fresh network outputs one half", {3, 2, 1}, 1.0f, 0.0f, 5.0f, 1.0f, 0.5f, 0.125f, 0.125f},
        {"gain zero outputs one half", {2, 1}, 0.0f, 3.0f, 7.0f, 1.0f, 0.5f, 0.0f, 0.125f},
        {"saturated at one", {1, 1}, 1.0f, 20.0f, 1.0f, 0.0f, 1.0f, -0.0f, 0.5f},
        {"saturated at zero", {1, 1}, 1.0f, -400.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.5f},
        {"subnormal output is kept", {1, 1}, 1.0f, -100.0f, 1.0f, 0.0f, 3.78350585e-44f, -0.0f, 0.0f},
        {"exp overflows", {1, 1}, 1.0f, -400.0f, 2.0f, 0.5f, 0.0f, 0.0f, 0.125f},
        {"exp underflows", {1, 1}, 1.0f, 400.0f, 2.0f, 0.5f, 1.0f, -0.0f, 0.125f},
        {"hidden layer of zero units", {2, 0, 1}, 1.0f, 0.0f, 1.0f, 0.5f, 0.5f, 0.0f, 0.0f},
        {"NaN input", {1, 1}, 1.0f, 1.0f, nan, 0.5f, nan, nan, nan},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Network *net = GenerateNetwork(static_cast<int16_t>(c.sizes.size()), c.sizes.data(), 0.9f, 0.25f, c.gain);
        // Bias weights stay 0, so the gain-zero row sums to 3 * 7 + 3 * 7 = 42, which gain 0 still
        // turns into 0.5.
        for (int l = 1; l < net->LayerCount; ++l)
            for (int j = 1; j <= net->LayerSizes[l]; ++j)
                for (int k = 0; k <= net->LayerSizes[l - 1]; ++k)
                    net->Layers[l]->Weights[j][k] = k == 0 ? 0.0f : c.weight;
        std::vector<float> input(c.sizes[0], c.input);
        float output = -1.0f, target = c.target;
        SimulateNet(net, input.data(), &output, &target, 0);
        // Tested by kind, since the sign and payload of a computed NaN are not fixed.
        if (std::isnan(c.output)) {
            EXPECT_TRUE(std::isnan(output));
            EXPECT_TRUE(std::isnan(GetError(net)));
            continue;
        }
        expect_same(output, c.output, "output");
        expect_same(net->OutputLayer->Errors[1], c.output_term, "output error term");
        expect_same(GetError(net), c.error, "Error");
    }
}

// The single layer is input and output layer at once. 0x7FA00001 has its quiet bit clear; a copy
// through an x87 float load would turn it into 0x7FE00001.
TEST(Pass, OneLayerPassesTheInputThrough) {
    Network *net = test::make_network({3}, 0, 0, 2.0f);
    const float in[3] = {-0.0f, test::from_bits(0x7FA00001u), 0.5f};
    float out[3], target[3] = {0.0f, 0.0f, 1.0f};
    SimulateNet(net, in, out, target, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(out[i]), bits(in[i])) << i;
    // Signalling NaN and -0.0 arrive unchanged; the errors are computed on them.
    EXPECT_EQ(bits(net->InputLayer->Outputs[2]), 0x7FA00001u);
    EXPECT_TRUE(std::isnan(GetError(net)));
    // Gain 2 enters the term: 2 * (1 - 0.5) * 0.5 * 0.5 = 0.25.
    expect_same(net->OutputLayer->Errors[3], 0.25f, "error term of 0.5 against 1");
}

TEST(Pass, OutputLayerOfZeroUnits) {
    Network *net = test::make_network({2, 0});
    float in[2] = {1, 2}, out = 7.0f;
    // Planted so that the zero read below must come from the pass. With no output units, neither
    // the output buffer nor the null target is touched.
    net->Error = 3.0f;
    SimulateNet(net, in, &out, nullptr, 1);
    EXPECT_EQ(out, 7.0f);
    EXPECT_EQ(bits(GetError(net)), 0u);
}

TEST(Pass, GetOutputBeforeAnyPatternAndSetInputAlone) {
    Network *net = test::worked_example_network();
    float out = -1.0f;
    GetOutput(net, &out);
    EXPECT_EQ(bits(out), 0u);
    Pattern p;
    SimulateNet(net, p.input, p.output, p.target, 0);
    const float other[2] = {-3.0f, 4.0f};
    // Replaces the input layer's outputs without running a pass, so GetOutput still gives the
    // earlier result.
    SetInput(net, other);
    EXPECT_EQ(net->InputLayer->Outputs[1], -3.0f);
    GetOutput(net, &out);
    expect_same(out, worked_calls[0].output, "output of the last pass");
}

TEST(Pass, EvaluationRepeatsExactly) {
    Network *net = test::worked_example_network();
    Pattern first, second;
    SimulateNet(net, first.input, first.output, first.target, 0);
    SimulateNet(net, second.input, second.output, second.target, 0);
    EXPECT_EQ(bits(first.output[0]), bits(second.output[0]));
    for (const worked_weight &w : worked_weights) expect_same(test::weight_at(net, w), w.start, "weight");
}

// An input that overlaps the input layer's own outputs arrives as it was
// before the copy, for layers copied through registers and through memmove.
TEST(Pass, InputOverlappingTheInputLayerArrivesUnchanged) {
    for (int16_t units : {3, 6}) {
        Network *net = test::make_network({units});
        float *outputs = net->InputLayer->Outputs;
        // With 3 units the layer holds 10, 11, 12, 13 and its first three values move up one
        // place, giving 10, 10, 11, 12. A plain forward copy would spread the 10 to every unit.
        for (int i = 0; i <= units; ++i) outputs[i] = float(10 + i);
        SetInput(net, outputs);
        for (int i = 1; i <= units; ++i) EXPECT_EQ(outputs[i], float(9 + i)) << units << " units, unit " << i;
    }
}
