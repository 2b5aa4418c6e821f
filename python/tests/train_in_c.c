/* The C side of the same-bits test: builds a network, seeds and randomizes
   it, trains it in row order and saves it, as a plain C host would. It
   prints the seconds the training loop took, which the benchmark of
   Network.train compares with.
   Usage: train_in_c OUT SEED EPOCHS DATA SIZE...; DATA holds one pattern per
   line, its inputs and then its targets, separated by blanks. */
#define _POSIX_C_SOURCE 199309L
#include <plexa.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: train_in_c OUT SEED EPOCHS DATA SIZE SIZE...\n");
        return 2;
    }
    const int16_t layer_count = (int16_t)(argc - 5);
    int16_t sizes[64];
    if (layer_count > 64) return 2;
    for (int l = 0; l < layer_count; ++l) sizes[l] = (int16_t)atoi(argv[5 + l]);
    const int width = sizes[0] + sizes[layer_count - 1];

    FILE *data = fopen(argv[4], "r");
    if (!data) return 1;
    float *values = NULL;
    size_t count = 0, capacity = 0;
    float value;
    while (fscanf(data, "%f", &value) == 1) {
        if (count == capacity) {
            capacity = capacity ? 2 * capacity : 1024;
            values = realloc(values, capacity * sizeof *values);
            if (!values) return 1;
        }
        values[count++] = value;
    }
    fclose(data);
    const size_t rows = count / (size_t)width;

    Network *net = GenerateNetwork(layer_count, sizes, 0.9f, 0.1f, 1.0f);
    if (!net) return 1;
    InitializeRandoms((int16_t)atoi(argv[2]));
    RandomWeights(net);
    float *output = malloc(sizeof(float) * (size_t)sizes[layer_count - 1]);
    const int epochs = atoi(argv[3]);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int epoch = 0; epoch < epochs; ++epoch)
        for (size_t row = 0; row < rows; ++row)
            SimulateNet(net, values + row * (size_t)width, output, values + row * (size_t)width + sizes[0], 1);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%.9f\n", (double)(end.tv_sec - start.tv_sec) + 1e-9 * (double)(end.tv_nsec - start.tv_nsec));
    SaveNet(net, argv[1]);
    free(output);
    free(values);
    return 0;
}
