// The twelve exported functions. Each accepts a null network handle and then
// does nothing, so that a failed LoadNet or GenerateNetwork cannot crash the
// host later.
#include "plexa.h"

#include "file/network_file.h"
#include "library/floating_point.h"
#include "library/message_box.h"
#include "network/network.h"
#include "network/random.h"
#include "simulation/simulation.h"

#include <limits>

using namespace plexa;

extern "C" {

// Checks the counts before anything is allocated, then fills a new record and gives it layers; a
// null return means that one of these steps failed.
PLEXA_API Network *PLEXA_CALL GenerateNetwork(int16_t LayerCount, const int16_t *LayerSizes, float Momentum,
                                              float LearningRate, float Gain) {
    if (!valid_shape(LayerCount, LayerSizes)) return nullptr;
    Network *net = new_record(LayerCount);
    if (!net) return nullptr;
    // The sizes must be in the record before attach_layers, which is handed nothing else. The
    // caller's array is copied, not kept.
    for (int l = 0; l < LayerCount; ++l) net->LayerSizes[l] = LayerSizes[l];
    net->Momentum = Momentum;
    net->LearningRate = LearningRate;
    net->Gain = Gain;
    net->Error = 0.0f;
    if (attach_layers(*net)) return net;
    discard_network(net);
    return nullptr;
}

PLEXA_API void PLEXA_CALL AllocateNetwork(Network *Net) {
    // The null test comes first because the shape is read through Net.
    if (!Net || !valid_shape(Net->LayerCount, Net->LayerSizes)) return;
    attach_layers(*Net);
}

PLEXA_API void PLEXA_CALL InitializeRandoms(int16_t Seed) { seed_randoms(Seed); }

PLEXA_API void PLEXA_CALL RandomWeights(Network *Net) {
    if (!Net) return;
    // Lives until the function returns, so it covers the whole of randomize_weights.
    FloatingPointScope scope;
    randomize_weights(*Net);
}

PLEXA_API void PLEXA_CALL SetInput(Network *Net, const float *Input) {
    if (Net) set_input(*Net, Input);
}

PLEXA_API void PLEXA_CALL GetOutput(Network *Net, float *Output) {
    if (Net) get_output(*Net, Output);
}

PLEXA_API float PLEXA_CALL GetError(Network *Net) {
    // NaN compares false with every number, so a host's test such as error < 0.01 never takes a
    // null handle for a trained network.
    return Net ? Net->Error : std::numeric_limits<float>::quiet_NaN();
}

PLEXA_API void PLEXA_CALL SetParam(Network *Net, float Momentum, float LearningRate, float Gain) {
    if (!Net) return;
    Net->Momentum = Momentum;
    Net->LearningRate = LearningRate;
    Net->Gain = Gain;
}

PLEXA_API void PLEXA_CALL SaveNet(Network *Net, const char *Path) {
    // The result of save_network is dropped, so the host is not told of a failure. A record whose
    // counts no longer fit its layers is refused: with LayerCount raised from 3 to 4, layer 2 is
    // still OutputLayer but no longer the last, and nothing is written.
    if (Net && Path) save_network(*Net, Path);
}

PLEXA_API Network *PLEXA_CALL LoadNet(const char *Path) { return Path ? load_network(Path) : nullptr; }

PLEXA_API void PLEXA_CALL SimulateNet(Network *Net, const float *Input, float *Output, const float *Target,
                                      int16_t Training) {
    // Any non-zero Training, -1 included, asks for the training step.
    if (Net) simulate(*Net, Input, Output, Target, Training != 0);
}

PLEXA_API void PLEXA_CALL Informations(void) {
    show_message_box(nullptr,
                     "Plexa.dll\nNeural network implementation library\nWritten by Tervalo\n\nSee readme.txt for info\n",
                     "Plexa.dll v1.0b", 0x40);
}

} // extern "C"
