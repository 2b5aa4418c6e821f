// The network file: a headerless little-endian image of the layer count, the
// layer sizes, Momentum, LearningRate, Gain, Error and every weight.
#pragma once

#include "plexa.h"

#include <cstdint>

namespace plexa {

// The length in bytes of the file of a network of this shape.
uint64_t network_file_length(int layer_count, const int16_t *sizes);

// Writes the file; on failure returns false and the file at path is unchanged.
bool save_network(const Network &net, const char *path);

// Reads a complete network file into a new network, or returns null with
// nothing left allocated.
Network *load_network(const char *path);

} // namespace plexa
