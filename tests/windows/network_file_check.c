/*
 * Trains a fixed network from a fixed seed and saves it, or loads a saved
 * one, and prints the bits of its outputs and error for a fixed set of
 * patterns. Built for Linux and for Windows from this one source, so that a
 * script can check that both write the same bytes and read each other's
 * files to the same results.
 *
 * Usage: network_file_check save PATH | network_file_check load PATH
 * Exit status 0 on success, 1 on bad usage, 2 if the network cannot be made.
 */
#include "plexa.h"

#include <stdio.h>
#include <string.h>

enum { inputs = 4, outputs = 3, patterns = 8, epochs = 300 };

static uint32_t bits(float value) {
    uint32_t b;
    memcpy(&b, &value, 4);
    return b;
}

/* Pattern p: inputs spread over [-1, 1], targets in (0, 1). */
static void pattern(int p, float *input, float *target) {
    int i;
    for (i = 0; i < inputs; ++i) input[i] = (float)((p * 7 + i * 3) % 11) / 5.0f - 1.0f;
    for (i = 0; i < outputs; ++i) target[i] = (float)((p + i) % 4 + 1) / 5.0f;
}

static Network *trained_network(void) {
    static const int16_t sizes[] = {inputs, 7, 5, outputs};
    float input[inputs], target[outputs], output[outputs];
    Network *net = GenerateNetwork(4, sizes, 0.9f, 0.3f, 1.5f);
    int epoch, p;
    if (!net) return NULL;
    InitializeRandoms(1234);
    RandomWeights(net);
    for (epoch = 0; epoch < epochs; ++epoch) {
        if (epoch == epochs / 2) SetParam(net, 0.5f, 0.1f, 1.5f);
        for (p = 0; p < patterns; ++p) {
            pattern(p, input, target);
            SimulateNet(net, input, output, target, 1);
        }
    }
    return net;
}

/* One line per pattern: the output bits and the error bits, in hex. */
static void print_results(Network *net) {
    float input[inputs], target[outputs], output[outputs];
    int p, i;
    for (p = 0; p < patterns; ++p) {
        pattern(p, input, target);
        SimulateNet(net, input, output, target, 0);
        printf("pattern %d:", p);
        for (i = 0; i < outputs; ++i) printf(" %08lx", (unsigned long)bits(output[i]));
        printf(" error %08lx\n", (unsigned long)bits(GetError(net)));
    }
}

int main(int argc, char **argv) {
    Network *net;
    if (argc != 3 || (strcmp(argv[1], "save") != 0 && strcmp(argv[1], "load") != 0)) {
        fprintf(stderr, "usage: network_file_check save|load PATH\n");
        return 1;
    }
    if (strcmp(argv[1], "save") == 0) {
        net = trained_network();
        if (net) SaveNet(net, argv[2]);
    } else {
        net = LoadNet(argv[2]);
    }
    if (!net) {
        fprintf(stderr, "network_file_check: no network\n");
        return 2;
    }
    print_results(net);
    return 0;
}
