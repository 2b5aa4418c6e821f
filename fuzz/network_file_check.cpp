#include "network_file_check.h"

#include "network/network.h"
#include "plexa.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace plexa_check {
namespace {

using Bytes = std::vector<unsigned char>;

int16_t int16_at(const uint8_t *data, std::size_t offset) {
    return static_cast<int16_t>(static_cast<uint16_t>(data[offset] | data[offset + 1] << 8));
}

// The length that the counts at the start of the file call for, worked out
// from the file format alone, or 0 when the file is too short to hold its
// counts or they describe no network that can be built.
uint64_t described_length(const uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const int count = int16_at(data, 0);
    if (count < 1 || size < 2 + 2 * static_cast<std::size_t>(count)) return 0;
    uint64_t weights = 0;
    int below = 0;
    for (int l = 0; l < count; ++l) {
        const int units = int16_at(data, 2 + 2 * l);
        if (units < 0 || units > 32766) return 0;
        if (l > 0) weights += uint64_t(units) * (uint64_t(below) + 1);
        below = units;
    }
    return 18 + 2 * uint64_t(count) + 4 * weights;
}

bool write_bytes(const std::string &path, const uint8_t *data, std::size_t size) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

Bytes read_bytes(const std::string &path) {
    Bytes bytes;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        unsigned char block[1 << 16];
        std::size_t n;
        while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
        std::fclose(f);
    }
    return bytes;
}

// One training pattern, with an output buffer exactly as long as the output
// layer, so that a write past it shows under the address sanitizer.
std::string run_pattern(Network *net) {
    std::vector<float> input(net->InputLayer->UnitCount), target(net->OutputLayer->UnitCount);
    std::vector<float> output(target.size()), copy(target.size());
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 7) * 0.25f - 0.5f;
    for (std::size_t i = 0; i < target.size(); ++i) target[i] = (i % 2) ? 0.9f : 0.1f;
    SimulateNet(net, input.data(), output.data(), target.data(), 1);
    GetOutput(net, copy.data());
    if (!output.empty() && std::memcmp(output.data(), copy.data(), output.size() * sizeof(float)) != 0)
        return "the outputs handed back differ from the output layer's";
    return "";
}

std::string check_loaded(Network *net, const uint8_t *data, uint64_t length, const std::string &dir) {
    const std::string first = dir + "/first.net", second = dir + "/second.net", third = dir + "/third.net";
    SaveNet(net, first.c_str());
    if (read_bytes(first) != Bytes(data, data + length)) return "saving the loaded network changed its bytes";

    const std::string failure = run_pattern(net);
    if (!failure.empty()) return failure;

    SaveNet(net, second.c_str());
    Network *again = LoadNet(second.c_str());
    if (!again) return "the file saved after training did not load";
    SaveNet(again, third.c_str());
    plexa::discard_network(again);
    if (read_bytes(second) != read_bytes(third)) return "saving, loading and saving again changed the file";
    return "";
}

} // namespace

std::string check_network_file(const uint8_t *data, std::size_t size, const std::string &dir) {
    const std::string input = dir + "/input.net";
    if (!write_bytes(input, data, size)) return "the input could not be written to " + input;

    const uint64_t length = described_length(data, size);
    const bool complete = length > 0 && size >= length;
    Network *net = LoadNet(input.c_str());
    if (!net) return complete ? "a complete network file was refused" : "";
    // The networks are released here, though a host never can, so that a
    // long fuzzing run does not grow.
    const std::string failure = complete ? check_loaded(net, data, length, dir)
                                         : "a file that holds no complete network was loaded";
    plexa::discard_network(net);
    return failure;
}

} // namespace plexa_check
