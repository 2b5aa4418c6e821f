#include "support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using test::bits;

namespace {

void expect_same(float actual, float expected, const char *what) {
    EXPECT_EQ(bits(actual), bits(expected)) << what << ": " << actual << " instead of " << expected;
}

struct Pattern {
    float input[2] = {1.0f, 0.5f};
    float output[1] = {-1.0f};
    float target[1] = {0.9f};
};

} // namespace

TEST(Pass, WorkedExample) {
    Network *net = test::worked_example_network();
    Pattern p;
    SimulateNet(net, p.input, p.output, p.target, 0);
    expect_same(net->Layers[1]->Outputs[1], 0.537429869f, "hidden output 1");
    expect_same(net->Layers[1]->Outputs[2], 0.580542326f, "hidden output 2");
    expect_same(p.output[0], 0.488863796f, "output");
    expect_same(net->OutputLayer->Errors[1], 0.102733061f, "output error term");
    expect_same(GetError(net), 0.0845164806f, "Error");
}

TEST(Training, WorkedExample) {
    Network *net = test::worked_example_network();
    struct Call {
        short training;
        float hidden[2], output, error, output_term, hidden_terms[2];
    } calls[] = {
        {1, {0.537429869f, 0.580542326f}, 0.488863796f, 0.0845164806f, 0.102733061f, {-0.0127696684f, 0.007505049f}},
        {1, {0.535643697f, 0.58156997f}, 0.499599308f, 0.0801603496f, 0.1001001f, {-0.0121052619f, 0.00767089613f}},
        {0, {0.532340586f, 0.583543241f}, 0.519699037f, 0.072314404f, 0.0949276611f, {-0.0121052619f, 0.00767089613f}},
    };
    for (const Call &c : calls) {
        Pattern p;
        SimulateNet(net, p.input, p.output, p.target, c.training);
        expect_same(net->Layers[1]->Outputs[1], c.hidden[0], "hidden output 1");
        expect_same(net->Layers[1]->Outputs[2], c.hidden[1], "hidden output 2");
        expect_same(p.output[0], c.output, "output");
        expect_same(GetError(net), c.error, "Error");
        expect_same(net->OutputLayer->Errors[1], c.output_term, "output error term");
        expect_same(net->Layers[1]->Errors[1], c.hidden_terms[0], "hidden error term 1");
        expect_same(net->Layers[1]->Errors[2], c.hidden_terms[1], "hidden error term 2");
    }
    struct Weight {
        int l, j, k;
        float weight, delta;
    } weights[] = {
        {2, 1, 0, 0.123823225f, 0.025025025f},     {2, 1, 1, -0.460369885f, 0.0134044969f},
        {2, 1, 2, 0.342883229f, 0.014553803f},     {1, 1, 0, 0.0909080952f, -0.00302631548f},
        {1, 1, 1, 0.190908104f, -0.00302631548f},  {1, 1, 2, -0.304545969f, -0.00151315774f},
        {1, 2, 0, -0.194517374f, 0.00191772403f},  {1, 2, 1, 0.40548262f, 0.00191772403f},
        {1, 2, 2, 0.252741307f, 0.000958862016f},
    };
    for (const Weight &w : weights) {
        SCOPED_TRACE(testing::Message() << "layer " << w.l << " unit " << w.j << " input " << w.k);
        expect_same(net->Layers[w.l]->Weights[w.j][w.k], w.weight, "weight");
        expect_same(net->Layers[w.l]->WeightDeltas[w.j][w.k], w.delta, "delta");
    }
}

TEST(Training, FirstStepOfTheWorkedExample) {
    Network *net = test::worked_example_network();
    Pattern p;
    SimulateNet(net, p.input, p.output, p.target, 1);
    const float after[3][3][2] = {
        {{0.0968075842f, -0.00319241709f}, {0.196807593f, -0.00319241709f}, {-0.301596224f, -0.00159620855f}},
        {{-0.198123738f, 0.00187626225f}, {0.401876271f, 0.00187626225f}, {0.250938118f, 0.000938131125f}},
        {{0.0756832659f, 0.0256832652f}, {-0.486197054f, 0.013802954f}, {0.314910233f, 0.014910223f}},
    };
    for (int row = 0; row < 3; ++row)
        for (int k = 0; k < 3; ++k) {
            const Layer &layer = *net->Layers[row < 2 ? 1 : 2];
            const int j = row < 2 ? row + 1 : 1;
            expect_same(layer.Weights[j][k], after[row][k][0], "weight");
            expect_same(layer.WeightDeltas[j][k], after[row][k][1], "delta");
        }
}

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

TEST(Training, LearningRateZeroAppliesMomentumThenZeroesTheDeltas) {
    Network *net = test::worked_example_network();
    Pattern p;
    SimulateNet(net, p.input, p.output, p.target, 1);
    const float weight = net->Layers[2]->Weights[1][0], delta = net->Layers[2]->WeightDeltas[1][0];
    SetParam(net, 0.9f, 0.0f, 1.0f);
    SimulateNet(net, p.input, p.output, p.target, 1);
    const float moved = static_cast<float>((long double)0.9f * delta + weight);
    expect_same(net->Layers[2]->Weights[1][0], moved, "weight after momentum alone");
    expect_same(net->Layers[2]->WeightDeltas[1][0], 0.0f, "delta");
    SimulateNet(net, p.input, p.output, p.target, 1);
    expect_same(net->Layers[2]->Weights[1][0], moved, "weight after a second step");
}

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
    expect_same(net->Layers[1]->Weights[1][1], static_cast<float>((long double)0.9f * delta + weight), "weight");
    EXPECT_EQ(bits(net->Layers[1]->WeightDeltas[1][1]), 0u);
}

TEST(Training, AnyNonZeroFlagTrains) {
    for (short flag : {1, -1, 256, -32768}) {
        Network *net = test::worked_example_network();
        Pattern p;
        SimulateNet(net, p.input, p.output, p.target, flag);
        expect_same(net->Layers[2]->Weights[1][0], 0.0756832659f, "trained weight");
    }
    Network *net = test::worked_example_network();
    Pattern p;
    SimulateNet(net, p.input, p.output, p.target, 0);
    expect_same(net->Layers[2]->Weights[1][0], 0.05f, "untouched weight");
    EXPECT_EQ(bits(net->Layers[2]->WeightDeltas[1][0]), 0u);
}

// Small shapes and parameters whose outcome is known without the arithmetic.
TEST(Pass, EdgeCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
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
        {"exp overflows", {1, 1}, 1.0f, -400.0f, 2.0f, 0.5f, 0.0f, 0.0f, 0.125f},
        {"exp underflows", {1, 1}, 1.0f, 400.0f, 2.0f, 0.5f, 1.0f, -0.0f, 0.125f},
        {"hidden layer of zero units", {2, 0, 1}, 1.0f, 0.0f, 1.0f, 0.5f, 0.5f, 0.0f, 0.0f},
        {"NaN input", {1, 1}, 1.0f, 1.0f, nan, 0.5f, nan, nan, nan},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Network *net = GenerateNetwork(static_cast<int16_t>(c.sizes.size()), c.sizes.data(), 0.9f, 0.25f, c.gain);
        for (int l = 1; l < net->LayerCount; ++l)
            for (int j = 1; j <= net->LayerSizes[l]; ++j)
                for (int k = 0; k <= net->LayerSizes[l - 1]; ++k)
                    net->Layers[l]->Weights[j][k] = k == 0 ? 0.0f : c.weight;
        std::vector<float> input(c.sizes[0], c.input);
        float output = -1.0f, target = c.target;
        SimulateNet(net, input.data(), &output, &target, 0);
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

TEST(Pass, SubnormalOutputIsKept) {
    Network *net = test::make_network({1, 1});
    net->Layers[1]->Weights[1][1] = -100.0f;
    float in = 1.0f, out, target = 0.0f;
    SimulateNet(net, &in, &out, &target, 0);
    expect_same(out, 3.78350585e-44f, "subnormal output");
}

TEST(Pass, OneLayerPassesTheInputThrough) {
    Network *net = test::make_network({3}, 0, 0, 2.0f);
    const float in[3] = {-0.0f, test::from_bits(0x7FA00001u), 0.5f};
    float out[3], target[3] = {0.0f, 0.0f, 1.0f};
    SimulateNet(net, in, out, target, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(out[i]), bits(in[i])) << i;
    // Signalling NaN and -0.0 arrive unchanged; the errors are computed on them.
    EXPECT_EQ(bits(net->InputLayer->Outputs[2]), 0x7FA00001u);
    EXPECT_TRUE(std::isnan(GetError(net)));
    expect_same(net->OutputLayer->Errors[3], 0.25f, "error term of 0.5 against 1");
}

TEST(Pass, OutputLayerOfZeroUnits) {
    Network *net = test::make_network({2, 0});
    float in[2] = {1, 2}, out = 7.0f;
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
    SetInput(net, other);
    EXPECT_EQ(net->InputLayer->Outputs[1], -3.0f);
    GetOutput(net, &out);
    expect_same(out, 0.488863796f, "output of the last pass");
}

TEST(Pass, EvaluationRepeatsExactly) {
    Network *net = test::worked_example_network();
    Pattern first, second;
    SimulateNet(net, first.input, first.output, first.target, 0);
    SimulateNet(net, second.input, second.output, second.target, 0);
    EXPECT_EQ(bits(first.output[0]), bits(second.output[0]));
    expect_same(net->Layers[2]->Weights[1][0], 0.05f, "weight");
}

// An input that overlaps the input layer's own outputs arrives as it was
// before the copy, for layers copied through registers and through memmove.
TEST(Pass, InputOverlappingTheInputLayerArrivesUnchanged) {
    for (int16_t units : {3, 6}) {
        Network *net = test::make_network({units});
        float *outputs = net->InputLayer->Outputs;
        for (int i = 0; i <= units; ++i) outputs[i] = float(10 + i);
        SetInput(net, outputs);
        for (int i = 1; i <= units; ++i) EXPECT_EQ(outputs[i], float(9 + i)) << units << " units, unit " << i;
    }
}
