// One pattern through a network, and the training step that follows it.
#pragma once

#include "plexa.h"

namespace plexa {

void set_input(Network &net, const float *input);
void get_output(const Network &net, float *output);

// The whole of SimulateNet: input, forward pass, outputs, output error and,
// when training, back-propagation and the weight adjustment, in the model's
// floating-point state.
void simulate(Network &net, const float *input, float *output, const float *target, bool training) noexcept;

} // namespace plexa
