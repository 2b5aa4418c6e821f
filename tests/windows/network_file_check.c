/*
 * Trains a few fixed networks from fixed seeds and saves them, or loads saved
 * ones, and prints the bits of their outputs and errors for fixed patterns.
 * Built for Linux and for Windows from this one source, so that a script can
 * check that both write the same bytes and read each other's files to the
 * same results.
 *
 * Usage: network_file_check save|load PREFIX
 * The files are PREFIX-0.net, PREFIX-1.net, ... Exit status 0 on success,
 * 1 on bad usage, 2 if a network cannot be made or loaded.
 */
#include "plexa.h"

#include <stdio.h>
#include <string.h>

enum { max_units = 9, patterns = 8 };

/* Each case: a shape, its parameters, and how far its inputs reach. */
static const struct Case {
    int16_t layer_count;
    int16_t sizes[4];
    float momentum, rate, gain, input_scale;
    int16_t seed;
    int epochs;
} cases[] = {
    {4, {4, 7, 5, 3}, 0.9f, 0.3f, 1.5f, 1.0f, 1234, 300},
    /* Saturating units: outputs of exactly 0 and 1, subnormals, exp near its limits. */
    {3, {6, 9, 2}, 0.5f, 0.7f, 8.0f, 20.0f, -7, 100},
    {3, {3, 0, 2}, 0.2f, 0.5f, 1.0f, 1.0f, 0, 50},
};
enum { case_count = sizeof cases / sizeof cases[0] };

static uint32_t bits(float value) {
    uint32_t b;
    memcpy(&b, &value, 4);
    return b;
}

/* Pattern p: inputs spread over [-scale, scale], targets in (0, 1). */
static void pattern(const struct Case *c, int p, float *input, float *target) {
    const int inputs = c->sizes[0], outputs = c->sizes[c->layer_count - 1];
    int i;
    for (i = 0; i < inputs; ++i) input[i] = ((float)((p * 7 + i * 3) % 11) / 5.0f - 1.0f) * c->input_scale;
    for (i = 0; i < outputs; ++i) target[i] = (float)((p + i) % 4 + 1) / 5.0f;
}

static Network *trained_network(const struct Case *c) {
    float input[max_units], target[max_units], output[max_units];
    Network *net = GenerateNetwork(c->layer_count, c->sizes, c->momentum, c->rate, c->gain);
    int epoch, p;
    if (!net) return NULL;
    InitializeRandoms(c->seed);
    RandomWeights(net);
    for (epoch = 0; epoch < c->epochs; ++epoch) {
        if (epoch == c->epochs / 2) SetParam(net, c->momentum / 2, c->rate / 3, c->gain);
        for (p = 0; p < patterns; ++p) {
            pattern(c, p, input, target);
            SimulateNet(net, input, output, target, 1);
        }
    }
    return net;
}

/* One line per pattern: the output bits and the error bits, in hex. */
static void print_results(const struct Case *c, int number, Network *net) {
    float input[max_units], target[max_units], output[max_units];
    int p, i;
    for (p = 0; p < patterns; ++p) {
        pattern(c, p, input, target);
        SimulateNet(net, input, output, target, 0);
        printf("network %d pattern %d:", number, p);
        for (i = 0; i < c->sizes[c->layer_count - 1]; ++i) printf(" %08lx", (unsigned long)bits(output[i]));
        printf(" error %08lx\n", (unsigned long)bits(GetError(net)));
    }
}

int main(int argc, char **argv) {
    int saving, n;
    if (argc != 3 || (strcmp(argv[1], "save") != 0 && strcmp(argv[1], "load") != 0)) {
        fprintf(stderr, "usage: network_file_check save|load PREFIX\n");
        return 1;
    }
    saving = strcmp(argv[1], "save") == 0;
    for (n = 0; n < case_count; ++n) {
        char path[1024];
        Network *net;
        snprintf(path, sizeof path, "%s-%d.net", argv[2], n);
        net = saving ? trained_network(&cases[n]) : LoadNet(path);
        if (net && saving) SaveNet(net, path);
        if (!net) {
            fprintf(stderr, "network_file_check: no network %d\n", n);
            return 2;
        }
        print_results(&cases[n], n, net);
    }
    return 0;
}
