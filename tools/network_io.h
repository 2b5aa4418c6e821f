// Networks through the library's public interface: loading with messages a
// person can act on, and saving that is checked and never half-done.
#pragma once

#include "scaling.h"

#include <plexa.h>

#include <optional>
#include <string>
#include <vector>

namespace plexa_cli {

// The most units a layer can hold.
const int max_units = 32766;

// The unit counts of every layer, input layer first.
std::vector<int> layer_sizes(const Network *net);

std::size_t input_count(const Network *net);
std::size_t output_count(const Network *net);

// "4-8-3"
std::string shape_text(const std::vector<int> &sizes);

// Parses "4,8,3" into layer sizes; throws Failure for anything else.
std::vector<int> parse_layers(const std::string &text);

// The library's generator takes a 16-bit seed: a seed of the tool stands for
// its low 16 bits, read as two's complement (so -32768..32767 for themselves).
std::int16_t library_seed(std::int64_t seed);

// Builds a network with random weights from the seed.
Network *new_network(const std::vector<int> &sizes, float momentum, float rate, float gain, std::int64_t seed);

// Every weight of a network, layer by layer in the order of the network
// file: what training changes, and all that tells two networks of one shape apart.
std::vector<float> copy_weights(const Network *net);

// Puts back weights that copy_weights took from a network of the same shape.
void restore_weights(Network *net, const std::vector<float> &weights);

// Loads a network file; throws Failure naming what is wrong with it.
Network *load_network(const std::string &path);

// Saves a network and, when given, its scaling file beside it. The network
// is written under a temporary name and read back before it replaces path.
void save_network(Network *net, const std::string &path, const std::optional<Scaling> &scaling);

} // namespace plexa_cli
