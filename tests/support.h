// Helpers shared by the library's tests.
#pragma once

#include "plexa.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace test {

inline uint32_t bits(float value) {
    uint32_t b;
    std::memcpy(&b, &value, 4);
    return b;
}

inline float from_bits(uint32_t b) {
    float value;
    std::memcpy(&value, &b, 4);
    return value;
}

inline Network *make_network(std::initializer_list<int16_t> sizes, float momentum = 0.9f, float rate = 0.25f,
                             float gain = 1.0f) {
    std::vector<int16_t> s(sizes);
    return GenerateNetwork(static_cast<int16_t>(s.size()), s.data(), momentum, rate, gain);
}

// Row j of layer l from bias weight on.
inline void set_row(Network *net, int l, int j, std::initializer_list<float> weights) {
    int k = 0;
    for (float w : weights) net->Layers[l]->Weights[j][k++] = w;
}

// The 2-2-1 network of the worked examples of the pass and the training step.
inline Network *worked_example_network() {
    Network *net = make_network({2, 2, 1}, 0.9f, 0.25f, 1.0f);
    set_row(net, 1, 1, {0.1f, 0.2f, -0.3f});
    set_row(net, 1, 2, {-0.2f, 0.4f, 0.25f});
    set_row(net, 2, 1, {0.05f, -0.5f, 0.3f});
    return net;
}

inline std::vector<unsigned char> read_file(const std::string &path) {
    std::vector<unsigned char> bytes;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
    }
    return bytes;
}

inline void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A fresh empty directory for one test's files.
std::string temporary_directory();

} // namespace test
