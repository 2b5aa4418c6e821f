// The records' layout is part of the interface: hosts read the fields at
// these offsets, with 32-bit pointers on 32-bit platforms.
#include "plexa.h"

#include <cstddef>
#include <cstdint>

#if UINTPTR_MAX == 0xFFFFFFFFu
// The fields are packed: the 2-byte count is followed at once by five 4-byte pointers, 2 + 5 * 4 =
// 22. Natural alignment would move Outputs to offset 4.
static_assert(offsetof(Layer, Outputs) == 2 && offsetof(Layer, Errors) == 6 && offsetof(Layer, Weights) == 10 &&
                  offsetof(Layer, SpareWeights) == 14 && offsetof(Layer, WeightDeltas) == 18 && sizeof(Layer) == 22,
              "Layer layout with 32-bit pointers");
// Four pointers follow the count, which puts Momentum at 2 + 4 * 4 = 18; four floats then end the
// record at 34.
static_assert(offsetof(Network, LayerSizes) == 2 && offsetof(Network, Layers) == 6 &&
                  offsetof(Network, InputLayer) == 10 && offsetof(Network, OutputLayer) == 14 &&
                  offsetof(Network, Momentum) == 18 && offsetof(Network, LearningRate) == 22 &&
                  offsetof(Network, Gain) == 26 && offsetof(Network, Error) == 30 && sizeof(Network) == 34,
              "Network layout with 32-bit pointers");
#else
// The same order with 8-byte pointers: 2 + 5 * 8 = 42.
static_assert(offsetof(Layer, Outputs) == 2 && offsetof(Layer, Errors) == 10 && offsetof(Layer, Weights) == 18 &&
                  offsetof(Layer, SpareWeights) == 26 && offsetof(Layer, WeightDeltas) == 34 && sizeof(Layer) == 42,
              "Layer layout with 64-bit pointers");
// Momentum moves to 2 + 4 * 8 = 34, and the four floats end at 50.
static_assert(offsetof(Network, LayerSizes) == 2 && offsetof(Network, Layers) == 10 &&
                  offsetof(Network, InputLayer) == 18 && offsetof(Network, OutputLayer) == 26 &&
                  offsetof(Network, Momentum) == 34 && offsetof(Network, LearningRate) == 38 &&
                  offsetof(Network, Gain) == 42 && offsetof(Network, Error) == 46 && sizeof(Network) == 50,
              "Network layout with 64-bit pointers");
#endif
// Holds for either pointer width, so it stands outside the conditional.
static_assert(offsetof(Layer, UnitCount) == 0 && offsetof(Network, LayerCount) == 0, "counts come first");
