/* A program built against Plexa from outside, through the installed package
   or with Plexa's sources added to its project: a fresh network outputs 0.5
   with all weights 0.0, and a missing file gives a null handle. */
#include <plexa.h>

#include <stdio.h>

int main(void) {
    const int16_t sizes[3] = {2, 2, 1};
    Network *net = GenerateNetwork(3, sizes, 0.9f, 0.25f, 1.0f);
    const float input[2] = {1.0f, 0.5f};
    const float target[1] = {1.0f};
    float output[1] = {0.0f};
    SimulateNet(net, input, output, target, 0);
    if (!net || output[0] != 0.5f || GetError(net) != 0.125f) {
        fprintf(stderr, "consumer: unexpected output %g, error %g\n", output[0], GetError(net));
        return 1;
    }
    if (LoadNet("no-such-file.net") != NULL) {
        fprintf(stderr, "consumer: a missing file gave a network\n");
        return 1;
    }
    printf("consumer: library %s works\n", PLEXA_VERSION_STRING);
    return 0;
}
