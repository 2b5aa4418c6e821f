// An oracle that owes nothing to the library's arithmetic: with momentum 0, a
// training step moves every weight by -LearningRate * dE/dw, where E is half
// the sum of the squared output errors. dE/dw comes from central differences
// of E, computed in double precision by the forward pass written here.
#include "support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Layer l, row j, column k (0 the bias weight), in double precision.
using Weights = std::vector<std::vector<std::vector<double>>>;

struct Case {
    std::vector<int16_t> sizes;
    float rate, gain;
    int16_t seed;
    std::vector<float> input, target;
};

Weights weights_of(const Network *net) {
    Weights w(size_t(net->LayerCount));
    for (int l = 1; l < net->LayerCount; ++l) {
        w[l].resize(size_t(net->LayerSizes[l]) + 1);
        for (int j = 1; j <= net->LayerSizes[l]; ++j) {
            const float *row = net->Layers[l]->Weights[j];
            w[l][j].assign(row, row + net->LayerSizes[l - 1] + 1);
        }
    }
    return w;
}

// E for these weights: the logistic of the gain times each net input, layer
// by layer, then half the sum of the squared output errors.
double error_of(const Case &c, const Weights &w) {
    std::vector<double> below(c.input.begin(), c.input.end());
    for (size_t l = 1; l < c.sizes.size(); ++l) {
        std::vector<double> above(size_t(c.sizes[l]));
        for (size_t j = 1; j <= above.size(); ++j) {
            double net = w[l][j][0];
            for (size_t k = 1; k <= below.size(); ++k) net += w[l][j][k] * below[k - 1];
            above[j - 1] = 1.0 / (1.0 + std::exp(-double(c.gain) * net));
        }
        below = above;
    }
    double error = 0.0;
    for (size_t i = 0; i < below.size(); ++i) error += 0.5 * (c.target[i] - below[i]) * (c.target[i] - below[i]);
    return error;
}

double slope(const Case &c, Weights w, int l, int j, int k) {
    const double h = 1e-5, at = w[l][j][k];
    w[l][j][k] = at + h;
    const double above = error_of(c, w);
    w[l][j][k] = at - h;
    return (above - error_of(c, w)) / (2 * h);
}

// The library's step differs from -rate * dE/dw only by float rounding; the
// central difference's own error (h^2 times the third derivative, and double
// rounding over h) stays below 1e-9. The new weight is rounded to a float:
// half a unit in its last place, at most 2^-24 for these weights below 1 in
// size. The outputs, error terms and running sums that make the step are
// rounded to floats too: a few dozen roundings of 2^-24 of the step (2^-16
// leaves room), and, where a hidden unit's sum of weights times error terms
// cancels, 2^-24 of its terms, which with weights and error terms below 1/2
// stays below another 2^-24. Measured, the largest difference is an eighth of
// the tolerance and the smallest step 185 times it: a wrong gain, a lost bias
// weight or error terms taken from the changed weights all show.
double tolerance(double step) { return 0x1p-23 + 0x1p-16 * std::fabs(step); }

} // namespace

TEST(Gradient, TrainingStepFollowsCentralDifferencesOfTheError) {
    const Case cases[] = {
        {{2, 3, 1}, 0.5f, 1.0f, 11, {0.8f, -0.3f}, {0.9f}},
        {{4, 5, 3, 2}, 0.5f, 1.5f, 12, {0.25f, -0.7f, 0.9f, 0.4f}, {0.1f, 0.8f}},
        // No weight leads into the empty layer; the bias weights above it
        // are all that layer 2 holds.
        {{2, 0, 3, 1}, 0.5f, 0.75f, 13, {0.6f, -0.9f}, {0.2f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sizes.size() << " layers, first hidden of " << c.sizes[1] << " units");
        Network *net = GenerateNetwork(int16_t(c.sizes.size()), c.sizes.data(), 0.0f, c.rate, c.gain);
        InitializeRandoms(c.seed);
        RandomWeights(net);
        const Weights before = weights_of(net);
        std::vector<float> output(c.target.size());
        SimulateNet(net, c.input.data(), output.data(), c.target.data(), 1);
        const Weights after = weights_of(net);
        for (int l = 1; l < net->LayerCount; ++l)
            for (int j = 1; j <= c.sizes[l]; ++j)
                for (int k = 0; k <= c.sizes[l - 1]; ++k) {
                    SCOPED_TRACE(testing::Message() << "layer " << l << " unit " << j << " input " << k);
                    const double step = -double(c.rate) * slope(c, before, l, j, k);
                    EXPECT_NEAR(after[l][j][k] - before[l][j][k], step, tolerance(step));
                    EXPECT_NEAR(net->Layers[l]->WeightDeltas[j][k], step, tolerance(step));
                    EXPECT_GT(std::fabs(step), 100 * tolerance(step));
                }
        EXPECT_LT(error_of(c, after), error_of(c, before));
    }
}
