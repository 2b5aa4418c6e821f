// Construction of networks and their layers.
#pragma once

#include "plexa.h"

namespace plexa {

// Unit indices are 16-bit signed and run up to and including the unit count.
constexpr int max_units = 32766;

// True when GenerateNetwork would accept this shape.
bool valid_shape(int layer_count, const int16_t *sizes);

// Builds a complete set of zero-filled layers for a valid shape. Returns the
// Layers array, or null with everything it allocated released.
Layer **build_layers(int16_t layer_count, const int16_t *sizes);

// A network record with a zero-filled LayerSizes of layer_count elements and
// no layers yet, or null with nothing left allocated.
Network *new_record(int16_t layer_count);

// Builds the layers of a record whose LayerCount and LayerSizes are set and
// valid. Returns false, leaving the record as it was, when memory runs out.
bool attach_layers(Network &net);

// Releases a network that never reached the host, however far it was built.
void discard_network(Network *net);

} // namespace plexa
