// Helpers shared by the library's tests.
#pragma once

#include "plexa.h"
#include "simulation/kernels.h"
#include "worked_example.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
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

// The fast kernels that this build and processor run: the AVX-512 and AVX2
// kernels where the processor has them, and the portable kernel everywhere.
inline std::vector<const plexa::Kernel *> fast_kernels() {
    std::vector<const plexa::Kernel *> kernels;
    if (plexa::avx512_kernel()) kernels.push_back(plexa::avx512_kernel());
    if (plexa::avx2_kernel()) kernels.push_back(plexa::avx2_kernel());
    kernels.push_back(plexa::portable_kernel());
    return kernels;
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

inline float &weight_at(Network *net, const worked_weight &w) {
    return net->Layers[w.layer]->Weights[w.unit][w.input];
}

// The 2-2-1 network of the worked examples of the pass and the training step.
inline Network *worked_example_network() {
    Network *net = GenerateNetwork(3, worked_sizes, WORKED_MOMENTUM, WORKED_RATE, WORKED_GAIN);
    for (const worked_weight &w : worked_weights) weight_at(net, w) = w.start;
    return net;
}

// The network of the file's worked example.
inline Network *file_example_network() {
    Network *net = GenerateNetwork(3, worked_sizes, WORKED_MOMENTUM, WORKED_RATE, WORKED_GAIN);
    net->Error = WORKED_FILE_ERROR;
    for (int i = 0; i < 9; ++i) weight_at(net, worked_weights[i]) = worked_file_weights[i];
    return net;
}

inline std::vector<unsigned char> file_example_bytes() {
    return std::vector<unsigned char>(worked_file_bytes, worked_file_bytes + sizeof worked_file_bytes);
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

// Every name in a directory, sorted, so that a leftover file shows.
std::vector<std::string> listing(const std::string &dir);

// Each test gets a fresh directory, removed with all it holds afterwards,
// even when the test took away its own write permission.
class TemporaryDirectory : public testing::Test {
protected:
    std::string dir = temporary_directory();
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::vector<std::string> files() const { return listing(dir); }
    void TearDown() override;
};

} // namespace test
