/* The worked examples with their expected bits, once for every test program:
   the 2-2-1 network that runs a pattern and trains on it, and the network
   file of another 2-2-1 network. Plain C99 without extensions, so that the
   C and C++ tests on Linux and the C host under Wine all include it. Every
   value is the float nearest to the decimal written; nine significant digits
   identify each one. */
#ifndef PLEXA_TESTS_WORKED_EXAMPLE_H
#define PLEXA_TESTS_WORKED_EXAMPLE_H

#include <stdint.h>

/* ---- The pass and the training step ---- */

static const int16_t worked_sizes[3] = {2, 2, 1};
#define WORKED_MOMENTUM 0.9f
#define WORKED_RATE 0.25f
#define WORKED_GAIN 1.0f

/* The one pattern of the example. */
static const float worked_input[2] = {1.0f, 0.5f};
static const float worked_target[1] = {0.9f};

/* Every weight: where it sits (input 0 is the bias unit), its start, and the
   weight and delta after the first and the second training call. */
struct worked_weight {
    int layer, unit, input;
    float start, after_first, delta_first, after_second, delta_second;
};

static const struct worked_weight worked_weights[9] = {
    {1, 1, 0, 0.1f, 0.0968075842f, -0.00319241709f, 0.0909080952f, -0.00302631548f},
    {1, 1, 1, 0.2f, 0.196807593f, -0.00319241709f, 0.190908104f, -0.00302631548f},
    {1, 1, 2, -0.3f, -0.301596224f, -0.00159620855f, -0.304545969f, -0.00151315774f},
    {1, 2, 0, -0.2f, -0.198123738f, 0.00187626225f, -0.194517374f, 0.00191772403f},
    {1, 2, 1, 0.4f, 0.401876271f, 0.00187626225f, 0.40548262f, 0.00191772403f},
    {1, 2, 2, 0.25f, 0.250938118f, 0.000938131125f, 0.252741307f, 0.000958862016f},
    {2, 1, 0, 0.05f, 0.0756832659f, 0.0256832652f, 0.123823225f, 0.025025025f},
    {2, 1, 1, -0.5f, -0.486197054f, 0.013802954f, -0.460369885f, 0.0134044969f},
    {2, 1, 2, 0.3f, 0.314910233f, 0.014910223f, 0.342883229f, 0.014553803f},
};

/* Three calls on the pattern: two that train, the second with the flag -1,
   which counts as set, then one that only evaluates. A call that does not
   train leaves the hidden error terms of the call before it. */
struct worked_call {
    int16_t training;
    float hidden[2], output, error, output_term, hidden_terms[2];
};

static const struct worked_call worked_calls[3] = {
    {1, {0.537429869f, 0.580542326f}, 0.488863796f, 0.0845164806f, 0.102733061f, {-0.0127696684f, 0.007505049f}},
    {-1, {0.535643697f, 0.58156997f}, 0.499599308f, 0.0801603496f, 0.1001001f, {-0.0121052619f, 0.00767089613f}},
    {0, {0.532340586f, 0.583543241f}, 0.519699037f, 0.072314404f, 0.0949276611f, {-0.0121052619f, 0.00767089613f}},
};

/* ---- The network file ---- */

#define WORKED_FILE_ERROR 0.125f

/* The file's network has the sizes and parameters above and these weights,
   in the file's order (layer by layer, unit by unit, bias weight first),
   which is the order of worked_weights: weight i sits where its row says. */
static const float worked_file_weights[9] = {0.5f, -0.25f, 0.125f, -0.5f, 0.75f, 1.0f, 0.25f, -1.0f, 2.0f};

static const unsigned char worked_file_bytes[60] = {
    0x03, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00,                         /* count and sizes */
    0x66, 0x66, 0x66, 0x3F, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x80, 0x3F, /* momentum, rate, gain */
    0x00, 0x00, 0x00, 0x3E,                                                 /* error */
    0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0xBE, 0x00, 0x00, 0x00, 0x3E, /* layer 1, unit 1 */
    0x00, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x40, 0x3F, 0x00, 0x00, 0x80, 0x3F, /* layer 1, unit 2 */
    0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x40, /* layer 2, unit 1 */
};

#endif
