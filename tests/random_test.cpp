/*
 * Pins the random generator to known numbers and checks how RandomWeights spends them. The
 * generator's state is shared by all callers: InitializeRandoms sets it, next_random and
 * RandomWeights advance it, and random_state reads it, so a test that expects given values must
 * seed first. random_in_range turns a raw output into a weight.
 */
#include "network/random.h"
#include "support.h"

#include <gtest/gtest.h>

using test::bits;

TEST(Random, StartsAtOneAndStepsAsTheLinearCongruence) {
    InitializeRandoms(1);
    const int outputs[] = {346, 130, 10982, 1090, 11656};
    // An output is bits 16 to 30 of the new state: 2156045615 / 65536 is 32898, and dropping the
    // top bit leaves 130.
    const uint32_t states[] = {22695478u, 2156045615u, 2867233980u, 71484141u, 2911408402u};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(plexa::next_random(), outputs[i]);
        EXPECT_EQ(plexa::random_state(), states[i]);
    }
}

TEST(Random, SeedsAreSignExtended) {
    InitializeRandoms(0);
    EXPECT_EQ(plexa::next_random(), 0);
    // Seed 0 steps to state 1, whose output is 0; from there the sequence is that of seed 1.
    EXPECT_EQ(plexa::next_random(), 346);
    EXPECT_EQ(plexa::next_random(), 130);

    InitializeRandoms(-1);
    EXPECT_EQ(plexa::random_state(), 4294967295u);
    EXPECT_EQ(plexa::next_random(), 32421);
}

TEST(Random, WeightsOfTheSmallNetwork) {
    Network *net = test::make_network({2, 2, 1});
    InitializeRandoms(1);
    RandomWeights(net);
    const float expected[3][3] = {{-0.4894406f, -0.4960326f, -0.16484573f},
                                  {-0.46673483f, -0.14427625f, -0.28279978f},
                                  {0.036973175f, -0.30422378f, 0.20033875f}};
    for (int row = 0; row < 3; ++row)
        for (int k = 0; k < 3; ++k) {
            // Weights are drawn layer by layer and unit by unit, bias first: the first output
            // gives 346 / 32767 - 0.5 = -0.48944 for unit 1 of layer 1.
            const int l = row < 2 ? 1 : 2, j = row < 2 ? row + 1 : 1;
            EXPECT_EQ(bits(net->Layers[l]->Weights[j][k]), bits(expected[row][k])) << "l" << l << " j" << j << " k" << k;
        }
    // Nine steps taken; a second call continues with the tenth output, 31126.
    const uint32_t state = plexa::random_state();
    RandomWeights(net);
    const float tenth = static_cast<float>(plexa::random_in_range(31126, -0.5f, 0.5f));
    EXPECT_EQ(bits(net->Layers[1]->Weights[1][0]), bits(tenth));
    InitializeRandoms(1);
    RandomWeights(net);
    EXPECT_EQ(plexa::random_state(), state);
}

TEST(Random, RangeIsClosedAndNeverZero) {
    struct Case {
        int raw;
        float weight;
    } cases[] = {{0, -0.5f}, {32767, 0.5f}, {16383, -0.000015259255f}, {16384, 0.000015259255f}};
    for (const Case &c : cases)
        EXPECT_EQ(bits(static_cast<float>(plexa::random_in_range(c.raw, -0.5f, 0.5f))), bits(c.weight)) << c.raw;
    // 32767 is odd, so no raw value lands on the middle of the range; 16383 and 16384 fall just
    // either side of zero.
    for (int raw = 0; raw <= 32767; ++raw) {
        const float w = static_cast<float>(plexa::random_in_range(raw, -0.5f, 0.5f));
        ASSERT_NE(w, 0.0f) << raw;
        ASSERT_EQ(bits(w), bits(static_cast<float>(-0.5 + raw / 32767.0))) << raw;
    }
}

TEST(Random, StepsTakenPerShape) {
    struct Case {
        std::vector<int16_t> sizes;
        uint32_t steps;
    } cases[] = {
        {{5}, 0},          // one layer: no weights
        {{3, 0, 4}, 4},    // a layer of 0 units takes none, the one above one per unit
        {{2, 3, 1}, 9 + 4},
    };
    for (const Case &c : cases) {
        Network *net = GenerateNetwork(static_cast<int16_t>(c.sizes.size()), c.sizes.data(), 0, 0, 1);
        InitializeRandoms(1);
        RandomWeights(net);
        const uint32_t after = plexa::random_state();
        InitializeRandoms(1);
        // Replays the expected number of steps from the same seed and compares states; {2, 3, 1}
        // needs 3 * 3 + 1 * 4 = 13.
        for (uint32_t i = 0; i < c.steps; ++i) plexa::next_random();
        EXPECT_EQ(after, plexa::random_state()) << c.steps;
    }
}

TEST(Random, LeavesDeltasAsTrainingLeftThem) {
    Network *net = test::make_network({1, 1});
    float in = 1.0f, out, target = 0.0f;
    SimulateNet(net, &in, &out, &target, 1);
    const uint32_t delta = bits(net->Layers[1]->WeightDeltas[1][0]);
    // A delta of 0 would let the last check pass even if RandomWeights cleared the deltas.
    ASSERT_NE(delta, 0u);
    RandomWeights(net);
    EXPECT_EQ(bits(net->Layers[1]->WeightDeltas[1][0]), delta);
}
