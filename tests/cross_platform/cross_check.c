/*
 * The cross-platform check's host: trains a fixed set of networks from fixed
 * seeds and fixed weights, and writes each network's file and the bits of its
 * outputs, so that a script can compare what every platform, compiler and
 * kernel writes, byte for byte; and loads the files another run wrote and
 * writes them again with their outputs, which must be the same bytes too.
 *
 * Usage:
 *   cross_check kernels                  the kernels it can use here, one a line
 *   cross_check [OPTIONS] write DIR      trains the set: DIR/NAME.net, DIR/NAME.out
 *   cross_check [OPTIONS] load FROM TO   each FROM/NAME.net loaded, saved again as
 *                                        TO/NAME.net, its outputs in TO/NAME.out
 * Options: --kernel NAME (one of those `kernels` lists; else the library's own
 * choice), --hostile-fp (x86: rounding towards +infinity, flush to zero and
 * denormals-are-zero in MXCSR, and 53-bit rounding towards +infinity on the
 * x87; AArch64: rounding towards +infinity, flush to zero and default NaNs in
 * FPCR; s390x: rounding towards +infinity and the inexact trap enabled in
 * FPC; set before the first call and checked to be unchanged after every
 * network). The directories must exist.
 *
 * NAME.out holds, for each evaluation pattern in turn, every output of the
 * output layer and then GetError, each as the 4 bytes of the float,
 * least significant first.
 *
 * Every value the host computes itself is exact in any rounding mode and
 * never subnormal (small integers, scaled by powers of two, or bit
 * patterns), so that a hostile state changes no input of the library.
 *
 * Exit status: 0 on success, 1 on bad usage, 2 if a network cannot be made
 * or loaded (the others still are), or at the first file that cannot be
 * written or call that changes the host's floating-point state.
 */
#include "plexa.h"

#include "../float_bits.h"
#include "kernels.h"

#include <stdio.h>
#include <string.h>

enum { max_units = 40, max_layers = 5 };

struct Case {
    const char *name;
    int16_t layer_count;
    int16_t sizes[max_layers];
    float momentum, rate, gain;
    int16_t seed; /* for RandomWeights, when `prepare` is null */
    /* Sets weights by hand in the fresh network, from `arg`. */
    void (*prepare)(Network *net, int arg);
    /* Pattern p: its input and its target. */
    void (*pattern)(const struct Case *c, int p, float *input, float *target);
    int arg, patterns, epochs; /* the patterns are trained `epochs` times, then evaluated */
};

/* ---- Values built from bits ---- */

/* (1 + fraction 2^-23) 2^e, negated when `negative`, for a normal e. */
static float binade(int negative, int e, uint32_t fraction) {
    return from_bits((negative ? 0x80000000u : 0u) | (uint32_t)(e + 127) << 23 | fraction);
}

/* A number from p and i that looks random: below 2^24. */
static uint32_t mixed(int p, int i, int arg) {
    uint32_t h = (uint32_t)p * 2654435761u ^ (uint32_t)i * 40503u ^ (uint32_t)arg * 97u;
    h ^= h >> 15;
    h *= 2246822519u;
    return (h ^ h >> 13) & 0xFFFFFF;
}

/* ---- Patterns ---- */

static int input_count(const struct Case *c) { return c->sizes[0]; }
static int output_count(const struct Case *c) { return c->sizes[c->layer_count - 1]; }

/* Inputs with full significands in [-1, 1); targets 0, 1/2 and 1. */
static void spread(const struct Case *c, int p, float *input, float *target) {
    int i;
    for (i = 0; i < input_count(c); ++i) input[i] = (float)((int32_t)mixed(p, i, c->arg) - 0x800000) * 0x1p-23f;
    for (i = 0; i < output_count(c); ++i) target[i] = (float)((p + i) % 3) * 0.5f;
}

/* Inputs up to the largest float, which saturate the units; targets 0 and 1. */
static void large(const struct Case *c, int p, float *input, float *target) {
    static const float values[] = {0x1.fffffep127f, -1e30f, 65504.0f, -7.5e20f, 1e10f, -0x1.fffffep127f, 3e38f};
    const int n = sizeof values / sizeof values[0];
    int i;
    for (i = 0; i < input_count(c); ++i) input[i] = values[(p * 3 + i) % n];
    for (i = 0; i < output_count(c); ++i) target[i] = (float)((p + i) % 2);
}

/* Each input a value of the table, in an order that p and `stride` shift. */
static void inputs_from(const struct Case *c, int p, int stride, const uint32_t *values, int n, float *input) {
    int i;
    for (i = 0; i < input_count(c); ++i) input[i] = from_bits(values[(p * stride + i) % n]);
}

/* Subnormal inputs, both zeros and the least normal; targets in (0, 1). */
static void tiny(const struct Case *c, int p, float *input, float *target) {
    static const uint32_t values[] = {0x00000001, 0x80000001, 0x007FFFFF, 0x00400000, 0x80000000,
                                      0x00000000, 0x00800000, 0x80123456, 0x0000ABCD};
    int i;
    inputs_from(c, p, 5, values, sizeof values / sizeof values[0], input);
    for (i = 0; i < output_count(c); ++i) target[i] = (float)((p + i) % 4 + 1) * 0.125f;
}

/* Infinities, quiet NaNs with payloads and signalling NaNs (one with the
   largest payload, which wins where two NaNs meet) among ordinary inputs,
   and a NaN target in every third pattern. */
static void non_finite(const struct Case *c, int p, float *input, float *target) {
    static const uint32_t values[] = {0x7F800000, 0x3F000000, 0xFF800000, 0x7FC12345, 0x00000000,
                                      0xFFC00001, 0x7F800001, 0xBE800000, 0x7FA54321};
    int i;
    inputs_from(c, p, 3, values, sizeof values / sizeof values[0], input);
    for (i = 0; i < output_count(c); ++i) target[i] = p % 3 == 2 && i == 0 ? from_bits(0x7FC00042) : (float)(i % 2);
}

/* Random weights and a quiet NaN gain, which meets the NaN net inputs in
   the logistic's exponent. */
static void nan_gain(Network *net, int seed) {
    InitializeRandoms((int16_t)seed);
    RandomWeights(net);
    SetParam(net, net->Momentum, net->LearningRate, from_bits(0x7FC54321));
}

/* ---- Steps on the rounding edges of the fast paths ---- */

/* One step of a sum, on its edge: the sum s, then w times the input x. */
struct SumStep {
    float s, w;
};

/* The steps of the differential test's edge cases, for unit j of a layer fed
   by one input (docs/exactness.md names the claims). Double rounding: s with
   an odd last bit, then s + h (1 - 2^-46) with h half its last place. */
static struct SumStep double_rounding_step(int j, int t) {
    const int e = j % 5 - 3;
    struct SumStep step;
    (void)t;
    step.s = binade(j % 2, e, 2 * (mixed(j, 1, 0) >> 2) + 1);
    step.w = binade(j % 3 == 0, e - 24, 1);
    return step;
}

/* Carrying into the next binade: s = (2 - 2^-23) 2^e, w x = 2^(e-16) - 2^(e-63). */
static struct SumStep carrying_step(int j, int t) {
    const int e = j % 5 - 2;
    struct SumStep step;
    (void)t;
    step.s = binade(j % 2, e, 0x7FFFFF);
    step.w = binade(j % 2, e - 16, 10610063 - 0x800000);
    return step;
}

/* Just outside the quick test for an input with t trailing zero bits. */
static const struct {
    int sign, m;
    uint32_t w, x;
} quick_edges[] = {{-1, 81, 9437183, 9437185}, {1, 43, 10633051, 8892838}, {-1, 23, 10169687, 9946724},
                   {1, 15, 14643533, 9010216}};

static struct SumStep quick_test_step(int j, int t) {
    const int e = j % 5 - 2, negative = j % 2;
    const uint32_t significand = 2 * ((1u << 22) + mixed(j, 2, t) % ((1u << 22) - (1u << 9))) +
                                 (uint32_t)((quick_edges[t].m - quick_edges[t].sign) / 2 % 2);
    struct SumStep step;
    step.s = binade(negative, e, significand - 0x800000);
    step.w = binade(negative, e - 17 - t, quick_edges[t].w - 0x800000);
    return step;
}

/* A tiny sum, then a product exactly on a float midpoint. */
static struct SumStep midpoint_product_step(int j, int t) {
    const int e = j % 5 - 3;
    struct SumStep step;
    (void)t;
    step.s = binade(j % 2, e - 40 - (int)(mixed(j, 3, 0) % 61), mixed(j, 4, 0) >> 1);
    step.w = binade(j % 3 == 1, e, 1u << 11);
    return step;
}

/* A step just below a power of two: sum 1, one rounding gives 1 - 2^-24, the
   model 1 (the sum's sign turned, so that a gain of 20 shows its last bit). */
static const float below_power_w = -8392705 * 0x1p-48f, below_power_x = 16769026 * 0x1p-24f;

static struct SumStep below_power_step(int j, int t) {
    struct SumStep step;
    (void)j;
    (void)t;
    step.s = -1.0f;
    step.w = -below_power_w;
    return step;
}

/* Forward-pass edges: every unit sums its bias weight s, then the steps of
   the inputs before the last, which are 0 (and exact whatever their
   weights), and then w times the last input, x. */
static const struct {
    struct SumStep (*step)(int j, int t);
    int t;
    float x;
} forward_edges[] = {
    {double_rounding_step, 0, 1.0f - 0x1p-23f},
    {carrying_step, 0, 13264529 * 0x1p-24f},
    {quick_test_step, 0, 9437185 * 0x1p-24f},
    {quick_test_step, 1, 8892838 * 0x1p-24f},
    {quick_test_step, 2, 9946724 * 0x1p-24f},
    {quick_test_step, 3, 9010216 * 0x1p-24f},
    {midpoint_product_step, 0, 1.0f + 0x1p-12f},
    {below_power_step, 0, 16769026 * 0x1p-24f},
};

static void forward_edge_weights(Network *net, int edge) {
    const int last = net->Layers[0]->UnitCount;
    int j, k;
    for (j = 1; j <= net->Layers[1]->UnitCount; ++j) {
        const struct SumStep step = forward_edges[edge].step(j, forward_edges[edge].t);
        net->Layers[1]->Weights[j][0] = step.s;
        for (k = 1; k < last; ++k) net->Layers[1]->Weights[j][k] = binade(k % 2, k - 4, mixed(j, k, 6) >> 1);
        net->Layers[1]->Weights[j][last] = step.w;
    }
}

static void forward_edge_input(const struct Case *c, int p, float *input, float *target) {
    int i;
    for (i = 0; i + 1 < input_count(c); ++i) input[i] = 0.0f;
    input[input_count(c) - 1] = forward_edges[c->arg].x;
    for (i = 0; i < output_count(c); ++i) target[i] = (float)((p + i) % 2);
}

/* Back-propagation just below a power of two: in a 1-h-n network of gain 4
   with zero hidden weights the output units' error terms are 1, 0, ..., 0
   and x (outputs of 1/2 against targets 1.5, 0.5, ..., 0.5 and x + 0.5), and
   hidden unit 1's sum 1 * 1 + x * w. */
static void below_power_back_weights(Network *net, int arg) {
    float **w = net->Layers[2]->Weights;
    const int n = net->Layers[2]->UnitCount;
    (void)arg;
    w[1][0] = -0.5f;
    w[1][1] = 1.0f;
    w[n][0] = -0.5f * below_power_w;
    w[n][1] = below_power_w;
}

static void below_power_back_pattern(const struct Case *c, int p, float *input, float *target) {
    int i;
    (void)p;
    input[0] = 0.0f;
    for (i = 0; i < output_count(c); ++i) target[i] = 0.5f;
    target[0] = 1.5f;
    target[output_count(c) - 1] = below_power_x + 0.5f;
}

/* A subnormal back-propagated sum in a 1-9-9-1 network of gain 4: s + w w2
   with s = k 2^-149, landing 2^-196 below a subnormal midpoint, where a
   double or the model's own 64 bits tie to even (tests/rounding_edge_test.cpp). */
static void subnormal_back_sum_weights(Network *net, int k) {
    const uint32_t sign = k < 0 ? 0x80000000u : 0u, magnitude = (uint32_t)(k < 0 ? -k : k);
    net->Layers[2]->Weights[1][1] = from_bits(sign | magnitude);
    net->Layers[2]->Weights[2][1] = binade(k < 0, -75, 1);
    net->Layers[3]->Weights[1][0] = -1.0f;
    net->Layers[3]->Weights[1][1] = 2.0f;
    net->Layers[3]->Weights[1][2] = binade(0, -75, 0x7FFFFE); /* (1 - 2^-23) 2^-74 */
}

static void zero_input_target_one(const struct Case *c, int p, float *input, float *target) {
    (void)c;
    (void)p;
    input[0] = 0.0f;
    target[0] = 1.0f;
}

/* Weight adjustments beside a float midpoint, in a two-layer network whose
   output units have net inputs of exactly 0: the bias weight b is cancelled
   by -b on input 1 (which is 1), and the other inputs come in pairs x, 1,
   each pair's second weight minus the float of the first weight times x.
   Outputs of 1/2 give error terms of gain/4 times the targets less 1/2,
   which are chosen powers of two. Every weight of a row lies in one binade,
   so that the fast paths take the row. The exact results lie between 2^-64
   and 2^-53 of a midpoint, where a double lands on it and the model's 64
   bits do not. Kind 0: rate 1, x = 1 - 2^-17 and terms (1 + 2^-17) h, where
   h is half the last place of unit j's weights, whose last bit is odd: the
   new weight is w + h (1 - 2^-34). Kind 1: rate 8817239 2^-23, x = 1 + 2^-23
   and terms 15961705 2^-24 2^-m: the delta lies 81 2^-70 2^-m below a
   midpoint (the differential test's delta edge); the network file holds no
   deltas, so a second step brings it into the weights. */
static int adjust_edge_power(int j) { return 2 + j * 5 % 20; }

/* Kind 0: W 2^a with an odd W in (2^23 + 2^8, 2^23 + 2^22) and a = -19 - m.
   Kind 1: 2^(1 - m), twice the step, so that the delta's last bit shows in
   the weight that the next step's momentum term gives. */
static float adjust_edge_weight(int kind, int j, int k) {
    const int e = (kind == 0 ? 4 : 1) - adjust_edge_power(j);
    return binade((j + k) % 2, e, kind == 0 ? 2 * (mixed(j, k, 5) >> 3 | 0x80) + 1 : 0);
}

/* The float of w times x: (W - round(W 2^-17)) 2^a (W is odd: no tie), or
   2^a (1 + 2^-23). */
static float adjust_edge_product(int kind, float w) {
    const uint32_t b = bits(w), significand = 0x800000 | (b & 0x7FFFFF);
    return from_bits(kind == 0 ? b - ((significand + (1u << 16)) >> 17) : b + 1);
}

static void adjust_edge_weights(Network *net, int kind) {
    float **w = net->Layers[1]->Weights;
    int j, k;
    for (j = 1; j <= net->Layers[1]->UnitCount; ++j) {
        w[j][0] = adjust_edge_weight(kind, j, 0);
        w[j][1] = from_bits(bits(w[j][0]) ^ 0x80000000u);
        for (k = 2; k + 1 <= net->Layers[0]->UnitCount; k += 2) {
            w[j][k] = adjust_edge_weight(kind, j, k);
            w[j][k + 1] = from_bits(bits(adjust_edge_product(kind, w[j][k])) ^ 0x80000000u);
        }
    }
}

static void adjust_edge_pattern(const struct Case *c, int p, float *input, float *target) {
    const float x = c->arg == 0 ? 1.0f - 0x1p-17f : 1.0f + 0x1p-23f;
    int i;
    (void)p;
    for (i = 0; i < input_count(c); ++i) input[i] = i % 2 ? x : 1.0f;
    for (i = 0; i < output_count(c); ++i) target[i] = 0.5f + binade(i % 2, -adjust_edge_power(i + 1), 0);
}

/* Error over the two outputs of a one-layer network, whose outputs are its
   zero inputs: the errors are the targets. The first two pairs put the sum
   of half squares 2^-58 or so beside a float midpoint, where a double ties to
   even; the last two are quiet NaNs, where the larger payload wins. */
static const uint32_t error_targets[][2] = {
    {0x37800701, 0x3FDADF4B}, {0x37800EFB, 0x3FBEDB27}, {0x7FC00001, 0x7FC12345}, {0x7FC12345, 0x7FC00001}};

static void error_pair(const struct Case *c, int p, float *input, float *target) {
    const int pair = c->arg + p;
    input[0] = input[1] = 0.0f;
    target[0] = from_bits(error_targets[pair][0]);
    target[1] = from_bits(error_targets[pair][1]);
}

/* ---- The set ---- */

static const struct Case cases[] = {
    /* Trained from random weights. */
    {"shape-4-7-5-3", 4, {4, 7, 5, 3}, 0.9f, 0.25f, 1.5f, 1234, NULL, spread, 0, 8, 150},
    {"wide-20-35-17-4", 4, {20, 35, 17, 4}, 0.5f, 0.125f, 1.0f, 99, NULL, spread, 1, 6, 20},
    {"five-layers-6-9-8-5-2", 5, {6, 9, 8, 5, 2}, 0.75f, 0.5f, 1.0f, -3, NULL, spread, 2, 8, 60},
    {"one-layer-5", 1, {5}, 0.9f, 0.25f, 1.0f, 5, NULL, spread, 3, 4, 2},
    {"empty-input-0-4-2", 3, {0, 4, 2}, 0.9f, 0.5f, 1.0f, 17, NULL, spread, 4, 3, 20},
    {"empty-hidden-3-0-2", 3, {3, 0, 2}, 0.25f, 0.5f, 1.0f, 0, NULL, spread, 5, 4, 30},
    {"empty-output-3-4-0", 3, {3, 4, 0}, 0.9f, 0.5f, 1.0f, 8, NULL, spread, 6, 3, 5},
    {"large-inputs-6-9-2", 3, {6, 9, 2}, 0.5f, 0.75f, 8.0f, -7, NULL, large, 0, 7, 30},
    {"subnormal-inputs-8-5-3", 3, {8, 5, 3}, 0.9f, 0.25f, 2.0f, 321, NULL, tiny, 0, 9, 40},
    {"non-finite-4-3-2", 3, {4, 3, 2}, 0.9f, 0.25f, 1.0f, 77, NULL, non_finite, 0, 9, 3},
    {"non-finite-9-17-9", 3, {9, 17, 9}, 0.9f, 0.25f, 1.0f, 79, NULL, non_finite, 0, 9, 3},
    {"nan-gain-4-3-2", 3, {4, 3, 2}, 0.9f, 0.25f, 1.0f, 0, nan_gain, non_finite, 78, 9, 2},
    /* Sums on the rounding edges of the fast paths, set up by hand. */
    {"double-rounding-1-17", 2, {1, 17}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 0, 1, 1},
    {"carrying-1-17", 2, {1, 17}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 1, 1, 1},
    {"quick-test-t0-1-17", 2, {1, 17}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 2, 1, 1},
    {"quick-test-t1-1-17", 2, {1, 17}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 3, 1, 1},
    {"quick-test-t2-1-17", 2, {1, 17}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 4, 1, 1},
    {"quick-test-t3-1-17", 2, {1, 17}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 5, 1, 1},
    {"midpoint-product-1-17", 2, {1, 17}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 6, 1, 1},
    {"net-below-power-of-two-1-9", 2, {1, 9}, 0.0f, 0.0f, 20.0f, 0, forward_edge_weights, forward_edge_input, 7,
     1, 1},
    /* The same in layers narrower than a block of eight. */
    {"double-rounding-1-5", 2, {1, 5}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 0, 1, 1},
    {"carrying-1-5", 2, {1, 5}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 1, 1, 1},
    {"quick-test-t0-1-5", 2, {1, 5}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 2, 1, 1},
    {"midpoint-product-1-5", 2, {1, 5}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 6, 1, 1},
    {"net-below-power-of-two-1-3", 2, {1, 3}, 0.0f, 0.0f, 20.0f, 0, forward_edge_weights, forward_edge_input, 7,
     1, 1},
    {"back-sum-below-power-of-two-1-3-2", 3, {1, 3, 2}, 0.9f, 0.25f, 4.0f, 0, below_power_back_weights,
     below_power_back_pattern, 0, 1, 1},
    /* Gains and rates of these: 4 (1 + 2^-17) 2^-20 and 1; 15961705 2^-22 and 8817239 2^-23. */
    {"adjust-weight-midpoint-13-9", 2, {13, 9}, 0.5f, 1.0f, 0x1.00008p-18f, 0, adjust_edge_weights,
     adjust_edge_pattern, 0, 1, 1},
    {"adjust-weight-midpoint-9-4", 2, {9, 4}, 0.5f, 1.0f, 0x1.00008p-18f, 0, adjust_edge_weights,
     adjust_edge_pattern, 0, 1, 1},
    {"adjust-delta-midpoint-13-9", 2, {13, 9}, 0.9f, 8817239 * 0x1p-23f, 15961705 * 0x1p-22f, 0,
     adjust_edge_weights, adjust_edge_pattern, 1, 1, 2},
    {"adjust-delta-midpoint-9-4", 2, {9, 4}, 0.9f, 8817239 * 0x1p-23f, 15961705 * 0x1p-22f, 0, adjust_edge_weights,
     adjust_edge_pattern, 1, 1, 2},
    /* The same after zero inputs, in whole fours of steps. */
    {"double-rounding-7-17", 2, {7, 17}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 0, 1, 1},
    {"carrying-7-17", 2, {7, 17}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 1, 1, 1},
    {"quick-test-t1-7-17", 2, {7, 17}, 0.0f, 0.0f, 1.0f, 0, forward_edge_weights, forward_edge_input, 3, 1, 1},
    {"back-sum-below-power-of-two-1-9-6", 3, {1, 9, 6}, 0.9f, 0.25f, 4.0f, 0, below_power_back_weights,
     below_power_back_pattern, 0, 1, 1},
    {"back-sum-below-power-of-two-1-9-2", 3, {1, 9, 2}, 0.9f, 0.25f, 4.0f, 0, below_power_back_weights,
     below_power_back_pattern, 0, 1, 1},
    {"subnormal-back-sum-1025", 4, {1, 9, 9, 1}, 0.9f, 1.0f, 4.0f, 0, subnormal_back_sum_weights,
     zero_input_target_one, 1025, 1, 1},
    {"subnormal-back-sum-minus-1025", 4, {1, 9, 9, 1}, 0.9f, 1.0f, 4.0f, 0, subnormal_back_sum_weights,
     zero_input_target_one, -1025, 1, 1},
    {"subnormal-back-sum-2^17-1", 4, {1, 9, 9, 1}, 0.9f, 1.0f, 4.0f, 0, subnormal_back_sum_weights,
     zero_input_target_one, (1 << 17) - 1, 1, 1},
    {"subnormal-back-sum-2^17+1", 4, {1, 9, 9, 1}, 0.9f, 1.0f, 4.0f, 0, subnormal_back_sum_weights,
     zero_input_target_one, (1 << 17) + 1, 1, 1},
    {"subnormal-back-sum-minus-2^17-1", 4, {1, 9, 9, 1}, 0.9f, 1.0f, 4.0f, 0, subnormal_back_sum_weights,
     zero_input_target_one, -(1 << 17) - 1, 1, 1},
    {"error-midpoints-2", 1, {2}, 0.9f, 0.25f, 1.0f, 0, NULL, error_pair, 0, 2, 1},
    {"error-nan-payloads-2", 1, {2}, 0.9f, 0.25f, 1.0f, 0, NULL, error_pair, 2, 2, 1},
};
enum { case_count = sizeof cases / sizeof cases[0] };

/* ---- The host's floating-point state ---- */

#if defined(__i386__) || defined(__x86_64__)
#define HOSTILE_STATE 1
static const uint16_t hostile_x87 = 0x0A7F;   /* all masked, 53-bit precision, towards +infinity */
static const uint32_t hostile_mxcsr = 0xDFC0; /* all masked, towards +infinity, flush to zero, DAZ */

static void set_hostile_state(void) {
    __asm__ volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(hostile_x87), "m"(hostile_mxcsr) : "memory");
}

static int hostile_state_kept(void) {
    uint16_t x87;
    uint32_t mxcsr;
    __asm__ volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(x87), "=m"(mxcsr) : : "memory");
    return x87 == hostile_x87 && (mxcsr & ~0x3Fu) == hostile_mxcsr;
}
#elif defined(__aarch64__)
#define HOSTILE_STATE 1
static const uint64_t hostile_fpcr = 0x03400000; /* default NaN, flush to zero, towards +infinity */

static void set_hostile_state(void) { __asm__ volatile("msr fpcr, %0" : : "r"(hostile_fpcr) : "memory"); }

static int hostile_state_kept(void) {
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr) : : "memory");
    return fpcr == hostile_fpcr;
}
#elif defined(__s390x__)
#define HOSTILE_STATE 1
static const uint32_t hostile_fpc = 0x08000002; /* the inexact trap enabled, towards +infinity */

static void set_hostile_state(void) { __asm__ volatile("sfpc %0" : : "d"(hostile_fpc) : "memory"); }

/* Less the flags and the data-exception code. */
static int hostile_state_kept(void) {
    uint32_t fpc;
    __asm__ volatile("efpc %0" : "=d"(fpc) : : "memory");
    return (fpc & ~0x00FFFF00u) == hostile_fpc;
}
#else
#define HOSTILE_STATE 0
static void set_hostile_state(void) {}
static int hostile_state_kept(void) { return 0; }
#endif

static int hostile;

/* ---- Training, evaluating and the files ---- */

static Network *trained_network(const struct Case *c) {
    float input[max_units], target[max_units], output[max_units];
    Network *net = GenerateNetwork(c->layer_count, c->sizes, c->momentum, c->rate, c->gain);
    int epoch, p;
    if (!net) return NULL;
    if (c->prepare) {
        c->prepare(net, c->arg);
    } else {
        InitializeRandoms(c->seed);
        RandomWeights(net);
    }
    for (epoch = 0; epoch < c->epochs; ++epoch) {
        if (epoch == c->epochs / 2 && epoch > 0) SetParam(net, c->momentum * 0.5f, c->rate * 0.5f, c->gain);
        for (p = 0; p < c->patterns; ++p) {
            c->pattern(c, p, input, target);
            SimulateNet(net, input, output, target, 1);
        }
    }
    return net;
}

static void put_float(FILE *f, float value) {
    const uint32_t b = bits(value);
    int byte;
    for (byte = 0; byte < 4; ++byte) putc((int)(b >> 8 * byte & 0xFF), f);
}

/* Evaluates every pattern of the case, each output and the error in turn. */
static int write_outputs(const struct Case *c, Network *net, const char *path) {
    float input[max_units], target[max_units], output[max_units];
    FILE *f = fopen(path, "wb");
    int p, i, ok;
    if (!f) return 0;
    for (p = 0; p < c->patterns; ++p) {
        c->pattern(c, p, input, target);
        SimulateNet(net, input, output, target, 0);
        for (i = 0; i < output_count(c); ++i) put_float(f, output[i]);
        put_float(f, GetError(net));
    }
    ok = !ferror(f);
    return fclose(f) == 0 && ok;
}

/* A loaded network has the case's shape, so that its patterns fit. */
static int has_shape(const Network *net, const struct Case *c) {
    int l;
    if (net->LayerCount != c->layer_count) return 0;
    for (l = 0; l < c->layer_count; ++l)
        if (net->LayerSizes[l] != c->sizes[l]) return 0;
    return 1;
}

static int file_exists(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f) fclose(f);
    return f != NULL;
}

static int path_of(char *path, size_t size, const char *dir, const char *name, const char *extension) {
    const int n = snprintf(path, size, "%s/%s.%s", dir, name, extension);
    return n > 0 && (size_t)n < size;
}

/* One network: trained (from == null) or loaded from FROM, saved and
   evaluated into TO. Returns 1 on success, 0 for a network that cannot be
   made or loaded, -1 when TO cannot be written or the host's state is lost. */
static int check_case(const struct Case *c, const char *from, const char *to) {
    char net_path[1024], out_path[1024], from_path[1024];
    Network *net;
    if (!path_of(net_path, sizeof net_path, to, c->name, "net") ||
        !path_of(out_path, sizeof out_path, to, c->name, "out") ||
        (from && !path_of(from_path, sizeof from_path, from, c->name, "net"))) {
        fprintf(stderr, "cross_check: path too long for %s\n", c->name);
        return -1;
    }
    net = from ? LoadNet(from_path) : trained_network(c);
    if (!net) {
        fprintf(stderr, "cross_check: %s: %s\n", c->name, from ? "cannot load it" : "cannot make it");
        return 0;
    }
    if (!has_shape(net, c)) {
        fprintf(stderr, "cross_check: %s: the file holds another shape\n", c->name);
        return 0;
    }
    remove(net_path);
    SaveNet(net, net_path);
    if (!file_exists(net_path) || !write_outputs(c, net, out_path)) {
        fprintf(stderr, "cross_check: %s: cannot write %s\n", c->name, to);
        return -1;
    }
    if (hostile && !hostile_state_kept()) {
        fprintf(stderr, "cross_check: %s: the library changed the host's floating-point state\n", c->name);
        return -1;
    }
    return 1;
}

static int usage(void) {
    fprintf(stderr, "usage: cross_check kernels\n"
                    "       cross_check [--kernel NAME] [--hostile-fp] write DIR\n"
                    "       cross_check [--kernel NAME] [--hostile-fp] load FROM TO\n");
    return 1;
}

int main(int argc, char **argv) {
    const char *kernel = NULL, *from = NULL, *to;
    int a = 1, n, result = 1;
    for (; a < argc && strncmp(argv[a], "--", 2) == 0; ++a) {
        if (strcmp(argv[a], "--hostile-fp") == 0)
            hostile = 1;
        else if (strcmp(argv[a], "--kernel") == 0 && a + 1 < argc)
            kernel = argv[++a];
        else
            return usage();
    }
    if (argc - a == 1 && strcmp(argv[a], "kernels") == 0) {
        for (n = 0; cross_check_kernel(n); ++n) printf("%s\n", cross_check_kernel(n));
        return 0;
    }
    if (argc - a == 2 && strcmp(argv[a], "write") == 0)
        to = argv[a + 1];
    else if (argc - a == 3 && strcmp(argv[a], "load") == 0)
        from = argv[a + 1], to = argv[a + 2];
    else
        return usage();
    if (kernel && !cross_check_use_kernel(kernel)) {
        fprintf(stderr, "cross_check: no kernel %s here\n", kernel);
        return 2;
    }
    if (hostile && !HOSTILE_STATE) {
        fprintf(stderr, "cross_check: no hostile floating-point state for this processor\n");
        return 2;
    }
    if (hostile) set_hostile_state();
    for (n = 0; n < case_count && result >= 0; ++n) {
        const int outcome = check_case(&cases[n], from, to);
        if (outcome < 1) result = outcome;
    }
    return result == 1 ? 0 : 2;
}
