// Writes valid network files of several shapes into a directory, as the
// fuzzer's starting corpus.
#include "plexa.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

Network *trained(std::vector<int16_t> sizes, int16_t seed) {
    Network *net = GenerateNetwork(static_cast<int16_t>(sizes.size()), sizes.data(), 0.9f, 0.25f, 1.0f);
    InitializeRandoms(seed);
    RandomWeights(net);
    std::vector<float> input(sizes.front(), 0.5f), output(sizes.back()), target(sizes.back(), 0.9f);
    SimulateNet(net, input.data(), output.data(), target.data(), 1);
    return net;
}

// A network whose weights hold the awkward bit patterns: NaNs, infinities,
// subnormals and the largest float.
Network *awkward() {
    Network *net = trained({2, 2, 1}, 5);
    const float values[] = {__builtin_nanf("0x123"), __builtin_inff(), -__builtin_inff(), 1e-45f, 3.4e38f, -0.0f};
    int n = 0;
    for (int j = 1; j <= 2; ++j)
        for (int k = 0; k <= 2; ++k) net->Layers[1]->Weights[j][k] = values[n++ % 6];
    net->Error = __builtin_nanf("");
    return net;
}

} // namespace

// Usage: make_seeds DIRECTORY
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const struct {
        const char *name;
        Network *net;
    } seeds[] = {
        {"one-layer.net", trained({3}, 1)},
        {"zero-unit-layer.net", trained({3, 0, 2}, 2)},
        {"two-two-one.net", trained({2, 2, 1}, 3)},
        {"wide.net", trained({24, 48, 3}, 4)},
        {"deep.net", trained({1, 3, 1, 3, 1, 2}, 6)},
        {"awkward-values.net", awkward()},
    };
    for (const auto &seed : seeds) {
        if (!seed.net) {
            std::fprintf(stderr, "could not build %s\n", seed.name);
            return 1;
        }
        SaveNet(seed.net, (dir + "/" + seed.name).c_str());
    }
    return 0;
}
