/*
 * Generates a repeatable sequence from one shared state and scales it into initial weights, so the
 * seed and the order of draws together fix every weight.
 */
#include "network/random.h"

namespace plexa {
namespace {

uint32_t state = 1;

} // namespace

double random_in_range(int raw, float low, float high) {
    const double k = 1.0 / 32767.0;
    return raw * k * (static_cast<double>(high) - static_cast<double>(low)) + static_cast<double>(low);
}

void seed_randoms(int16_t seed) { state = static_cast<uint32_t>(static_cast<int32_t>(seed)); }

int next_random() {
    // Unsigned arithmetic wraps modulo 2^32. From state 1 the next state is 22695478, and its bits
    // 16 to 30 give 346.
    state = state * 22695477u + 1u;
    return static_cast<int>((state >> 16) & 0x7FFFu);
}

uint32_t random_state() { return state; }

void randomize_weights(Network &net) {
    for (int l = 1; l < net.LayerCount; ++l) {
        const Layer &lower = *net.Layers[l - 1];
        const Layer &upper = *net.Layers[l];
        for (int j = 1; j <= upper.UnitCount; ++j)
            for (int k = 0; k <= lower.UnitCount; ++k)
                upper.Weights[j][k] = static_cast<float>(random_in_range(next_random(), -0.5f, 0.5f));
    }
}

} // namespace plexa
