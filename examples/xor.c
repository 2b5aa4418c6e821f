/* A host program: trains a 2-3-1 network on XOR, saves it, loads it back and
   checks that the loaded network gives the same answers.
   Usage: xor [NETWORK-FILE]   (default xor.net) */
#include <plexa.h>

#include <stdio.h>

static const float inputs[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
static const float targets[4] = {0, 1, 1, 0};

/* Trains one epoch and returns the largest pattern error in it. */
static float train_epoch(Network *net) {
    float worst = 0;
    float output;
    for (int p = 0; p < 4; ++p) {
        SimulateNet(net, inputs[p], &output, &targets[p], 1);
        if (GetError(net) > worst) worst = GetError(net);
    }
    return worst;
}

/* Counts the patterns the network gets right (output on the right side of 0.5). */
static int correct_patterns(Network *net) {
    int correct = 0;
    float output;
    for (int p = 0; p < 4; ++p) {
        SimulateNet(net, inputs[p], &output, &targets[p], 0);
        printf("  %g xor %g -> %.4f\n", inputs[p][0], inputs[p][1], output);
        if ((output > 0.5f) == (targets[p] > 0.5f)) ++correct;
    }
    return correct;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "xor.net";
    const int16_t sizes[3] = {2, 3, 1};
    Network *net = GenerateNetwork(3, sizes, 0.9f, 0.5f, 1.0f);
    if (!net) {
        fprintf(stderr, "xor: cannot build the network\n");
        return 1;
    }
    InitializeRandoms(1);
    RandomWeights(net);

    int epoch = 0;
    float worst = 1;
    while (epoch < 20000 && worst > 0.005f) {
        worst = train_epoch(net);
        ++epoch;
    }
    printf("trained for %d epochs, largest pattern error %.6f\n", epoch, worst);
    const int trained = correct_patterns(net);

    SaveNet(net, path);
    Network *loaded = LoadNet(path);
    if (!loaded) {
        fprintf(stderr, "xor: cannot read back %s\n", path);
        return 1;
    }
    printf("saved to %s and loaded back:\n", path);
    const int reloaded = correct_patterns(loaded);
    if (trained != 4 || reloaded != 4) {
        fprintf(stderr, "xor: the network did not learn XOR\n");
        return 1;
    }
    return 0;
}
