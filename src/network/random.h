// The library's own generator: the same weights for the same seed everywhere.
#pragma once

#include "plexa.h"

#include <cstdint>

namespace plexa {

void seed_randoms(int16_t seed);

// One step of the generator: an integer from 0 to 32767.
int next_random();

// The value in [low, high] that a raw output gives: low + r * K * (high - low)
// in double precision, K the double nearest 1/32767.
double random_in_range(int raw, float low, float high);

// The generator's state, for tests.
uint32_t random_state();

// Overwrites every weight of the network from the generator.
void randomize_weights(Network &net);

} // namespace plexa
