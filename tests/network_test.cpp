/*
 * Checks how networks are built, refused and reallocated, and how the library acts on null handles
 * and shows its about box. Many tests take a zero-weighted network from test::make_network, change
 * it through the public functions or the raw records, and compare float bit patterns, so that the
 * sign of a zero and the payload of a NaN count. The allocation tests put a FailingAllocator
 * around a call: given -1 it only counts, given an index it makes that allocation fail.
 */
#include "failing_allocator.h"
#include "library/message_box.h"
#include "support.h"

#include <cmath>
#include <gtest/gtest.h>

using test::bits;

TEST(Construction, ShapesOfTheArrays) {
    Network *net = test::make_network({2, 3, 1}, 0.5f, 0.25f, 2.0f);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->LayerCount, 3);
    EXPECT_EQ(net->InputLayer, net->Layers[0]);
    EXPECT_EQ(net->OutputLayer, net->Layers[2]);
    EXPECT_EQ(net->Momentum, 0.5f);
    EXPECT_EQ(net->LearningRate, 0.25f);
    EXPECT_EQ(net->Gain, 2.0f);
    EXPECT_EQ(bits(net->Error), 0u);

    const int sizes[] = {2, 3, 1};
    for (int l = 0; l < 3; ++l) {
        const Layer &layer = *net->Layers[l];
        EXPECT_EQ(layer.UnitCount, sizes[l]);
        EXPECT_EQ(net->LayerSizes[l], sizes[l]);
        // Slot 0 of a layer is the bias, a constant 1, so the arrays hold UnitCount + 1 values and
        // the real units start at 1.
        EXPECT_EQ(layer.Outputs[0], 1.0f);
        for (int i = 1; i <= sizes[l]; ++i) EXPECT_EQ(bits(layer.Outputs[i]), 0u);
        for (int i = 0; i <= sizes[l]; ++i) EXPECT_EQ(bits(layer.Errors[i]), 0u);
        // Nothing feeds the bias, so row 0 is null in all three tables; the input layer's units
        // have no rows either, as no layer lies below them.
        EXPECT_EQ(layer.Weights[0], nullptr);
        EXPECT_EQ(layer.SpareWeights[0], nullptr);
        EXPECT_EQ(layer.WeightDeltas[0], nullptr);
        for (int j = 1; j <= sizes[l]; ++j) {
            if (l == 0) {
                EXPECT_EQ(layer.Weights[j], nullptr);
                continue;
            }
            // k starts at 0 for the bias weight: with two inputs below, unit 1 of layer 1 has
            // weights 0 to 2.
            for (float **rows : {layer.Weights, layer.SpareWeights, layer.WeightDeltas})
                for (int k = 0; k <= sizes[l - 1]; ++k) EXPECT_EQ(bits(rows[j][k]), 0u);
            EXPECT_NE(layer.Weights[j], layer.SpareWeights[j]);
        }
    }
}

TEST(Construction, OneLayerIsInputAndOutput) {
    Network *net = test::make_network({4});
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->InputLayer, net->OutputLayer);
    for (int j = 0; j <= 4; ++j) EXPECT_EQ(net->InputLayer->Weights[j], nullptr);
}

TEST(Construction, LayerOfZeroUnits) {
    Network *net = test::make_network({3, 0, 2});
    ASSERT_NE(net, nullptr);
    const Layer &empty = *net->Layers[1];
    EXPECT_EQ(empty.Outputs[0], 1.0f);
    EXPECT_EQ(empty.Weights[0], nullptr);
    // The layer above holds its bias weight alone.
    EXPECT_EQ(bits(net->Layers[2]->Weights[1][0]), 0u);
    EXPECT_EQ(bits(net->Layers[2]->Weights[2][0]), 0u);
}

TEST(Construction, RefusesShapesItCannotBuild) {
    // The count is kept apart from the vector so that it can be 0 or negative while the sizes
    // pointer stays valid. A unit count of 32767 would need 32768 slots with the bias, one more
    // than int16_t can hold.
    struct Case {
        const char *name;
        std::vector<int16_t> sizes;
        int16_t count;
    } cases[] = {
        {"no layers", {2}, 0},
        {"negative layer count", {2}, -1},
        {"negative unit count", {2, -1, 1}, 3},
        {"unit count 32767", {2, 32767}, 2},
        {"most negative unit count", {-32768}, 1},
    };
    for (const Case &c : cases) EXPECT_EQ(GenerateNetwork(c.count, c.sizes.data(), 0, 0, 1), nullptr) << c.name;
    EXPECT_EQ(GenerateNetwork(2, nullptr, 0, 0, 1), nullptr);
}

TEST(Construction, CopiesTheCallersSizes) {
    int16_t sizes[] = {2, 2};
    Network *net = GenerateNetwork(2, sizes, 0, 0, 1);
    sizes[1] = 7;
    EXPECT_EQ(net->LayerSizes[1], 2);
    EXPECT_NE(net->LayerSizes, sizes);
}

TEST(Construction, TwoNetworksShareNothing) {
    Network *a = test::make_network({2, 2, 1});
    Network *b = test::make_network({2, 2, 1});
    ASSERT_NE(a, b);
    SetParam(a, 0.1f, 0.2f, 0.3f);
    a->Layers[1]->Weights[1][1] = 1.0f;
    EXPECT_EQ(b->Momentum, 0.9f);
    EXPECT_EQ(bits(b->Layers[1]->Weights[1][1]), 0u);
}

TEST(Construction, ParametersAreStoredBitForBit) {
    Network *net = test::make_network({1, 1}, -0.0f, -3.0f, 0.0f);
    EXPECT_EQ(bits(net->Momentum), 0x80000000u);
    EXPECT_EQ(net->LearningRate, -3.0f);
    // A NaN compares unequal even to itself, so its payload 0x1234 has to be checked through the
    // bits.
    const float quiet_nan = test::from_bits(0x7FC01234u);
    SetParam(net, quiet_nan, -1.0f, 1e-45f);
    EXPECT_EQ(bits(net->Momentum), 0x7FC01234u);
    EXPECT_EQ(net->LearningRate, -1.0f);
    EXPECT_EQ(net->Gain, 1e-45f);
}

TEST(Construction, SetParamBetweenPatternsChangesOnlyTheParameters) {
    Network *net = test::worked_example_network();
    float out;
    SimulateNet(net, worked_input, &out, worked_target, 1);
    const float weight = net->Layers[2]->Weights[1][1], delta = net->Layers[2]->WeightDeltas[1][1];
    const float error = GetError(net);
    SetParam(net, 0.1f, 0.2f, 0.3f);
    EXPECT_EQ(bits(net->Layers[2]->Weights[1][1]), bits(weight));
    EXPECT_EQ(bits(net->Layers[2]->WeightDeltas[1][1]), bits(delta));
    EXPECT_EQ(bits(GetError(net)), bits(error));
    // Read a second time to show that GetError does not reset the error it returns.
    EXPECT_EQ(bits(GetError(net)), bits(error));
}

TEST(Construction, AllocateNetworkBuildsFreshLayersAndKeepsTheParameters) {
    Network *net = test::worked_example_network();
    float out;
    SimulateNet(net, worked_input, &out, worked_target, 1);
    // Saved before the call because AllocateNetwork replaces net->Layers without freeing the old
    // array, so pointers a host still holds stay readable.
    Layer **old_layers = net->Layers;
    Layer *old_hidden = net->Layers[1];
    const float error = net->Error;
    AllocateNetwork(net);
    EXPECT_NE(net->Layers, old_layers);
    EXPECT_EQ(net->InputLayer, net->Layers[0]);
    EXPECT_EQ(net->OutputLayer, net->Layers[2]);
    EXPECT_EQ(bits(net->Layers[1]->Weights[1][0]), 0u);
    EXPECT_EQ(bits(net->Layers[2]->WeightDeltas[1][0]), 0u);
    EXPECT_EQ(bits(net->Error), bits(error));
    EXPECT_EQ(net->Momentum, WORKED_MOMENTUM);
    // The old layers stay allocated, with their values.
    EXPECT_EQ(bits(old_hidden->Weights[1][0]), bits(worked_weights[0].after_first));
}

TEST(Construction, AllocateNetworkOnARecordTheHostFilled) {
    int16_t sizes[] = {3, 1};
    Network record{};
    record.LayerCount = 2;
    record.LayerSizes = sizes;
    record.Gain = 1.0f;
    AllocateNetwork(&record);
    ASSERT_NE(record.Layers, nullptr);
    EXPECT_EQ(record.OutputLayer->UnitCount, 1);
    float in[3] = {1, 1, 1}, out, target = 1;
    SimulateNet(&record, in, &out, &target, 0);
    // With all weights 0 the net input is 0, and the logistic function gives 1 / (1 + e^0) = 0.5
    // whatever the inputs.
    EXPECT_EQ(out, 0.5f);

    Network invalid{};
    invalid.LayerCount = 0;
    invalid.LayerSizes = sizes;
    AllocateNetwork(&invalid);
    EXPECT_EQ(invalid.Layers, nullptr);
}

// A failed allocation anywhere gives a null handle and leaves nothing behind.
TEST(Construction, AllocationFailureAtEveryAllocation) {
    const std::vector<int16_t> shapes[] = {{2, 2, 1}, {3}, {1, 0, 2}};
    for (const auto &sizes : shapes) {
        long total;
        {
            test::FailingAllocator counting(-1);
            Network *net = GenerateNetwork(static_cast<int16_t>(sizes.size()), sizes.data(), 0, 0, 1);
            ASSERT_NE(net, nullptr);
            total = counting.allocations();
        }
        // n is the zero-based allocation to fail: 0 stops the build at once, while total - 1 fails
        // at the last step, when there is the most to release.
        for (long n = 0; n < total; ++n) {
            test::FailingAllocator failing(n);
            EXPECT_EQ(GenerateNetwork(static_cast<int16_t>(sizes.size()), sizes.data(), 0, 0, 1), nullptr) << n;
            EXPECT_EQ(failing.live_blocks(), 0u) << "allocation " << n << " of " << total;
        }
    }
}

TEST(Construction, AllocateNetworkFailureLeavesTheRecordAsItWas) {
    Network *net = test::make_network({2, 2, 1});
    Layer **layers = net->Layers;
    // Three allocations succeed and the fourth fails, so the call has partial work to undo while
    // the record keeps its old layers.
    test::FailingAllocator failing(3);
    AllocateNetwork(net);
    EXPECT_EQ(net->Layers, layers);
    EXPECT_EQ(net->OutputLayer, layers[2]);
    EXPECT_EQ(failing.live_blocks(), 0u);
}

TEST(Construction, AllocationCountOfTheSmallNetwork) {
    // Record, sizes, Layers, then per layer a record and five arrays, and three
    // rows per unit above the input layer.
    test::FailingAllocator counting(-1);
    test::make_network({2, 3, 1});
    // 3 + 18 + 12 = 33: the last term is three rows for each of the 3 hidden units and the 1
    // output unit.
    EXPECT_EQ(counting.allocations(), 3 + 3 * 6 + 3 * (3 + 1));
}

TEST(NullHandle, EveryFunctionDoesNothing) {
    float values[4] = {1, 2, 3, 4};
    AllocateNetwork(nullptr);
    RandomWeights(nullptr);
    SetInput(nullptr, values);
    GetOutput(nullptr, values);
    SetParam(nullptr, 1, 2, 3);
    SaveNet(nullptr, "never-written.net");
    SimulateNet(nullptr, values, values, values, 1);
    // values is passed as the output buffer too, so a changed first entry would betray a write by
    // GetOutput or SimulateNet.
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_TRUE(std::isnan(GetError(nullptr)));
    // Bit 22, the top bit of the fraction, is set in a quiet NaN and clear in a signalling one.
    EXPECT_EQ(bits(GetError(nullptr)) & 0x00400000u, 0x00400000u) << "a quiet NaN";
    EXPECT_EQ(LoadNet(nullptr), nullptr);
    EXPECT_EQ(test::read_file("never-written.net").size(), 0u);
}

namespace {

// Holds the arguments of the last recorded call; text and caption are copied into strings, so the
// test need not rely on the caller's buffers afterwards.
struct Box {
    void *owner;
    std::string text, caption;
    unsigned style;
    int calls;
} box;

// The right side is built from the old box before the assignment, so calls counts up while the
// other fields are replaced.
void record_box(void *owner, const char *text, const char *caption, unsigned style) {
    box = {owner, text, caption, style, box.calls + 1};
}

} // namespace

TEST(About, ShowsTheBoxWithNoOwner) {
    plexa::set_message_box(record_box);
    // Sets calls back to 0, so the expected 1 means exactly one box.
    box = {};
    Informations();
    plexa::set_message_box(nullptr);
    EXPECT_EQ(box.calls, 1);
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.text, "Plexa.dll\nNeural network implementation library\nWritten by Tervalo\n\nSee readme.txt for info\n");
    EXPECT_EQ(box.caption, "Plexa.dll v1.0b");
    EXPECT_EQ(box.style, 0x40u);
}
