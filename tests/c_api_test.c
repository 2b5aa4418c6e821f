/* The public header from plain C: a host that builds, trains, saves and
   loads a network through the shared library alone. */
#include "plexa.h"
#include "worked_example.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

/* Compares bit patterns, so 0.0f and -0.0f differ and a NaN matches only the same NaN; a mismatch
   is counted and the test goes on. */
static void expect_bits(float actual, float expected, const char *what) {
    if (memcmp(&actual, &expected, sizeof actual) != 0) {
        printf("%s: %.9g instead of %.9g\n", what, actual, expected);
        ++failures;
    }
}

int main(void) {
    /* Must be the entry for layer 2, unit 1, input 0 (the bias), which the loaded network is
       checked against below. */
    const struct worked_weight *top_bias = &worked_weights[6];
    float output[1];
    char path[64];
    Network *net = GenerateNetwork(3, worked_sizes, WORKED_MOMENTUM, WORKED_RATE, WORKED_GAIN);
    Network *loaded;
    int i;

    for (i = 0; i < 9; ++i) {
        const struct worked_weight *w = &worked_weights[i];
        net->Layers[w->layer]->Weights[w->unit][w->input] = w->start;
    }
    SimulateNet(net, worked_input, output, worked_target, 1);
    expect_bits(output[0], worked_calls[0].output, "first output");
    /* Error is computed before the weights are adjusted, so the second Error reflects the first
       call's adjustment alone. */
    SimulateNet(net, worked_input, output, worked_target, 1);
    expect_bits(GetError(net), worked_calls[1].error, "second Error");

    /* The pointer size (4 or 8) keeps the files of 32-bit and 64-bit builds apart in a shared
       directory. */
    snprintf(path, sizeof path, "c-api-test-%d.net", (int)sizeof(void *));
    SaveNet(net, path);
    loaded = LoadNet(path);
    /* Removed before the check, so a failed load leaves no file behind, and LoadNet below finds
       the path missing. */
    remove(path);
    if (!loaded) {
        printf("the saved network did not load\n");
        return 1;
    }
    /* Training is off, so the weights stay as loaded for the check after it. */
    SimulateNet(loaded, worked_input, output, worked_target, 0);
    expect_bits(output[0], worked_calls[2].output, "output of the loaded network");
    expect_bits(loaded->Layers[2]->Weights[1][0], top_bias->after_second, "loaded weight");

    if (GenerateNetwork(0, worked_sizes, 0, 0, 1) != NULL || LoadNet(path) != NULL) {
        printf("a bad shape or a missing file gave a network\n");
        ++failures;
    }
    /* Only a NaN compares unequal to itself. */
    if (GetError(NULL) == GetError(NULL)) {
        printf("GetError of a null handle is not a NaN\n");
        ++failures;
    }
    return failures != 0;
}
