/*
 * Builds and releases networks as a record, an array of layers and separately allocated rows.
 * Construction runs from a checked shape through the record to its layers, and each step that
 * fails releases what it had built. That cleanup relies on zero-filled pointer arrays, so release
 * must accept null. Index 0 is reserved throughout for the constant unit, and real units count
 * from 1.
 */
#include "network/network.h"

#include "network/memory.h"

namespace plexa {
namespace {

// The bound is inclusive because the array has count + 1 slots. Slot 0 is never given a row, and
// neither is any slot of the first layer, so nulls are released here.
void release_rows(float **rows, int count) {
    if (!rows) return;
    for (int j = 0; j <= count; ++j) release(rows[j]);
    release(rows);
}

void release_layer(Layer *layer) {
    if (!layer) return;
    release(layer->Outputs);
    release(layer->Errors);
    release_rows(layer->Weights, layer->UnitCount);
    release_rows(layer->SpareWeights, layer->UnitCount);
    release_rows(layer->WeightDeltas, layer->UnitCount);
    release(layer);
}

void release_layers(Layer **layers, int layer_count) {
    if (!layers) return;
    for (int l = 0; l < layer_count; ++l) release_layer(layers[l]);
    release(layers);
}

// Allocates one layer in the fixed order: record, the five arrays, then the
// three rows of each unit. A partly built layer is left for release_layer,
// which relies on every pointer not yet allocated being null.
bool build_layer(Layer *&slot, int units, int inputs, bool has_weights) {
    Layer *layer = allocate_record<Layer>();
    if (!layer) return false;
    *layer = Layer{static_cast<int16_t>(units), nullptr, nullptr, nullptr, nullptr, nullptr};
    // Stored before the arrays are allocated, so that release_layers can reach a partly built
    // layer.
    slot = layer;

    const std::size_t cells = static_cast<std::size_t>(units) + 1;
    if (!(layer->Outputs = allocate_array<float>(cells))) return false;
    if (!(layer->Errors = allocate_array<float>(cells))) return false;
    if (!(layer->Weights = allocate_array<float *>(cells))) return false;
    if (!(layer->SpareWeights = allocate_array<float *>(cells))) return false;
    if (!(layer->WeightDeltas = allocate_array<float *>(cells))) return false;
    // The constant unit's output; Weights[j][0] is thus the bias of unit j.
    layer->Outputs[0] = 1.0f;

    if (!has_weights) return true;
    // One weight for each lower unit and one for the bias: a layer of 3 units above 2 inputs gets
    // rows 1 to 3 of 3 floats.
    const std::size_t row = static_cast<std::size_t>(inputs) + 1;
    for (int j = 1; j <= units; ++j) {
        if (!(layer->Weights[j] = allocate_array<float>(row))) return false;
        if (!(layer->SpareWeights[j] = allocate_array<float>(row))) return false;
        if (!(layer->WeightDeltas[j] = allocate_array<float>(row))) return false;
    }
    return true;
}

} // namespace

bool valid_shape(int layer_count, const int16_t *sizes) {
    // Must run before the builders, which use the count and sizes unchecked. A size of 0 is
    // accepted.
    if (layer_count < 1 || !sizes) return false;
    for (int l = 0; l < layer_count; ++l)
        if (sizes[l] < 0 || sizes[l] > max_units) return false;
    return true;
}

Layer **build_layers(int16_t layer_count, const int16_t *sizes) {
    Layer **layers = allocate_array<Layer *>(static_cast<std::size_t>(layer_count));
    if (!layers) return nullptr;
    for (int l = 0; l < layer_count; ++l) {
        if (!build_layer(layers[l], sizes[l], l > 0 ? sizes[l - 1] : 0, l > 0)) {
            // Passing the full count is fine after an early failure, as the slots not yet reached
            // are still null.
            release_layers(layers, layer_count);
            return nullptr;
        }
    }
    return layers;
}

Network *new_record(int16_t layer_count) {
    Network *net = allocate_record<Network>();
    if (!net) return nullptr;
    *net = Network{layer_count, nullptr, nullptr, nullptr, nullptr, 0.0f, 0.0f, 0.0f, 0.0f};
    net->LayerSizes = allocate_array<int16_t>(static_cast<std::size_t>(layer_count));
    if (!net->LayerSizes) {
        release(net);
        return nullptr;
    }
    return net;
}

bool attach_layers(Network &net) {
    Layer **layers = build_layers(net.LayerCount, net.LayerSizes);
    if (!layers) return false;
    // The record changes only once all layers exist. With a single layer, InputLayer and
    // OutputLayer are the same object.
    net.Layers = layers;
    net.InputLayer = layers[0];
    net.OutputLayer = layers[net.LayerCount - 1];
    return true;
}

void discard_network(Network *net) {
    if (!net) return;
    release_layers(net->Layers, net->LayerCount);
    release(net->LayerSizes);
    release(net);
}

} // namespace plexa
