/*
 * Builds, loads, saves and copies networks of the plexa library and turns its bare results into
 * Failure messages. Layer sizes given as text pass through parse_layers, whose limits let
 * new_network narrow them to 16 bits. The loops over weights share one layout: layer 0 has none,
 * units count from 1, and a unit's row holds one float more than the layer before has units.
 * save_network writes, reads back and compares before the new network takes its place.
 */
#include "network_io.h"

#include "failure.h"
#include "files.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/statvfs.h>

namespace plexa_cli {
namespace {

// Shapes are compared first, so that the loops can index both networks by the sizes of a. Rows are
// compared byte for byte, so a NaN weight matches its own copy, which == would deny.
bool same_weights(const Network *a, const Network *b) {
    if (layer_sizes(a) != layer_sizes(b)) return false;
    for (int l = 1; l < a->LayerCount; ++l)
        for (int j = 1; j <= a->LayerSizes[l]; ++j)
            if (std::memcmp(a->Layers[l]->Weights[j], b->Layers[l]->Weights[j],
                            sizeof(float) * (std::size_t(a->LayerSizes[l - 1]) + 1)) != 0)
                return false;
    return true;
}

// The length of the file SaveNet writes: the counts, four reals, the weights.
std::uint64_t file_length(const Network *net) {
    // A 4-8-3 network takes 2 + 6 + 16 = 24 bytes, then 4 * 8 * 5 = 160 and 4 * 3 * 9 = 108 for
    // the weights, 292 in all.
    std::uint64_t length = 2 + 2 * std::uint64_t(net->LayerCount) + 16;
    for (int l = 1; l < net->LayerCount; ++l)
        length += 4 * std::uint64_t(net->LayerSizes[l]) * (std::uint64_t(net->LayerSizes[l - 1]) + 1);
    return length;
}

// SaveNet reports nothing, so a full file system is told by its free space.
bool room_for(const std::string &path, std::uint64_t length) {
    struct statvfs info;
    const std::string directory = std::filesystem::path(path).parent_path().string();
    // A failed query counts as room, so that the message in save_network then points to the
    // directory. A bare file name has no parent path and means the current directory.
    if (statvfs(directory.empty() ? "." : directory.c_str(), &info) != 0) return true;
    return std::uint64_t(info.f_bavail) * info.f_frsize >= length;
}

} // namespace

std::vector<int> layer_sizes(const Network *net) {
    return std::vector<int>(net->LayerSizes, net->LayerSizes + net->LayerCount);
}

std::size_t input_count(const Network *net) { return std::size_t(net->LayerSizes[0]); }

std::size_t output_count(const Network *net) { return std::size_t(net->LayerSizes[net->LayerCount - 1]); }

std::string shape_text(const std::vector<int> &sizes) {
    std::string text;
    for (int size : sizes) text += (text.empty() ? "" : "-") + std::to_string(size);
    return text;
}

std::vector<int> parse_layers(const std::string &text) {
    std::vector<int> sizes;
    std::size_t at = 0;
    // The test is <= so that an empty last field is still parsed: in "4," the second round starts
    // at 2, the length of the text, finds no digits and is rejected. An empty text fails the same
    // way.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        int size = 0;
        const auto [stop, error] = std::from_chars(text.data() + at, text.data() + end, size);
        if (error != std::errc() || stop != text.data() + end || size < 1 || size > max_units)
            throw Failure(fmt::format("--layers {}: expected unit counts from 1 to {} separated by commas, such as 4,8,3",
                                      text, max_units));
        sizes.push_back(size);
        at = end + 1;
    }
    // The upper limit is the largest layer count that the 16-bit argument in new_network can hold.
    if (sizes.size() < 2 || sizes.size() > 32767)
        throw Failure(fmt::format("--layers {}: a network needs an input and an output layer, such as 4,8,3", text));
    return sizes;
}

// For example, 40000 becomes 40000 - 65536 = -25536, and 65536 gives the same seed as 0.
std::int16_t library_seed(std::int64_t seed) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(seed & 0xFFFF)); }

Network *new_network(const std::vector<int> &sizes, float momentum, float rate, float gain, std::int64_t seed) {
    const std::vector<int16_t> counts(sizes.begin(), sizes.end());
    Network *net = GenerateNetwork(static_cast<int16_t>(counts.size()), counts.data(), momentum, rate, gain);
    if (!net) throw Failure(fmt::format("cannot build a {} network: out of memory", shape_text(sizes)));
    // The seed has to be set before the weights are drawn, or they would not depend on it.
    InitializeRandoms(library_seed(seed));
    RandomWeights(net);
    return net;
}

// A 4-8-3 network gives 8 * 5 + 3 * 9 = 67 floats. restore_weights walks the same order, so the
// two loops must change together.
std::vector<float> copy_weights(const Network *net) {
    std::vector<float> weights;
    for (int l = 1; l < net->LayerCount; ++l)
        for (int j = 1; j <= net->LayerSizes[l]; ++j) {
            const float *row = net->Layers[l]->Weights[j];
            weights.insert(weights.end(), row, row + net->LayerSizes[l - 1] + 1);
        }
    return weights;
}

// The network's sizes alone decide how much is read, so the vector must hold exactly one float per
// weight.
void restore_weights(Network *net, const std::vector<float> &weights) {
    const float *from = weights.data();
    for (int l = 1; l < net->LayerCount; ++l)
        for (int j = 1; j <= net->LayerSizes[l]; ++j) {
            const std::size_t count = std::size_t(net->LayerSizes[l - 1]) + 1;
            std::memcpy(net->Layers[l]->Weights[j], from, sizeof(float) * count);
            from += count;
        }
}

Network *load_network(const std::string &path) {
    std::error_code error;
    // Missing paths and directories are sorted out first, because a null from LoadNet does not say
    // what went wrong.
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) throw Failure(fmt::format("{}: no such network file", path));
    if (std::filesystem::is_directory(status)) throw Failure(fmt::format("{}: a directory, not a network file", path));
    Network *net = LoadNet(path.c_str());
    if (!net)
        throw Failure(fmt::format("{}: not a network file, or a damaged one (unreadable, cut short, or layer "
                                  "counts out of range)", path));
    if (net->LayerCount < 2) throw Failure(fmt::format("{}: a network of a single layer has nothing to train or run", path));
    return net;
}

void save_network(Network *net, const std::string &path, const std::optional<Scaling> &scaling) {
    // The scaling file is written first, so that a place it cannot go costs the network nothing.
    std::optional<OutputFile> scaling_file;
    if (scaling) scaling_file.emplace(scaling_path(path), "the scaling file").write(scaling_text(*scaling));
    OutputFile file(path, "the network");
    // SaveNet puts a file of its own in place of the new file, by name, and
    // reports nothing: what it wrote is read back before it replaces anything.
    SaveNet(net, file.name().c_str());
    const Network *written = LoadNet(file.name().c_str());
    if (!written || !same_weights(net, written))
        throw Failure(fmt::format("{}: cannot write the network ({})", path,
                                  room_for(file.name(), file_length(net)) ? "is the directory there and writable?"
                                                                          : "No space left on device"));
    // The network goes first: were the scaling file committed before it and this commit to fail,
    // the old network would be left beside ranges that are not its own.
    file.commit();
    // A scaling file left from an earlier network would not describe this one.
    if (scaling_file) scaling_file->commit();
    else std::remove(scaling_path(path).c_str());
}

} // namespace plexa_cli
