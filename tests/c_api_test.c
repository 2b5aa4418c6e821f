/* The public header from plain C: a host that builds, trains, saves and
   loads a network through the shared library alone. */
#include "plexa.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect_bits(float actual, float expected, const char *what) {
    if (memcmp(&actual, &expected, sizeof actual) != 0) {
        printf("%s: %.9g instead of %.9g\n", what, actual, expected);
        ++failures;
    }
}

int main(void) {
    const int16_t sizes[3] = {2, 2, 1};
    const float rows[3][3] = {{0.1f, 0.2f, -0.3f}, {-0.2f, 0.4f, 0.25f}, {0.05f, -0.5f, 0.3f}};
    float input[2] = {1.0f, 0.5f}, output[1], target[1] = {0.9f};
    char path[64];
    Network *net = GenerateNetwork(3, sizes, 0.9f, 0.25f, 1.0f);
    Network *loaded;
    int k;

    for (k = 0; k < 3; ++k) {
        net->Layers[1]->Weights[1][k] = rows[0][k];
        net->Layers[1]->Weights[2][k] = rows[1][k];
        net->Layers[2]->Weights[1][k] = rows[2][k];
    }
    SimulateNet(net, input, output, target, 1);
    expect_bits(output[0], 0.488863796f, "first output");
    SimulateNet(net, input, output, target, 1);
    expect_bits(GetError(net), 0.0801603496f, "second Error");

    snprintf(path, sizeof path, "c-api-test-%d.net", (int)sizeof(void *));
    SaveNet(net, path);
    loaded = LoadNet(path);
    remove(path);
    if (!loaded) {
        printf("the saved network did not load\n");
        return 1;
    }
    SimulateNet(loaded, input, output, target, 0);
    expect_bits(output[0], 0.519699037f, "output of the loaded network");
    expect_bits(loaded->Layers[2]->Weights[1][0], 0.123823225f, "loaded weight");

    if (GenerateNetwork(0, sizes, 0, 0, 1) != NULL || LoadNet(path) != NULL) {
        printf("a bad shape or a missing file gave a network\n");
        ++failures;
    }
    if (GetError(NULL) == GetError(NULL)) {
        printf("GetError of a null handle is not a NaN\n");
        ++failures;
    }
    return failures != 0;
}
