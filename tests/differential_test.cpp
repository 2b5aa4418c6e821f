// Every fast kernel against the reference arithmetic, bit for bit: outputs,
// error terms, weights, deltas and Error, over random shapes with odd sizes
// and the kinds of values that break naive fast paths.
//
// PLEXA_DIFFERENTIAL_WEIGHT_STEPS sets how many weight steps each loop of
// each kernel goes through (default 12 million); PLEXA_DIFFERENTIAL_SEED
// changes the data. A billion:
//   PLEXA_DIFFERENTIAL_WEIGHT_STEPS=1000000000 build/tests/differential_test
#include "library/floating_point.h"
#include "network/network.h"
#include "simulation/kernels.h"
#include "simulation/model.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using plexa::Kernel;
using test::bits;
using test::fast_kernels;
using test::from_bits;

long long environment_number(const char *name, long long fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::atoll(text) : fallback;
}

long long weight_step_budget() { return environment_number("PLEXA_DIFFERENTIAL_WEIGHT_STEPS", 12000000); }

// The kinds of values.
enum class Kind {
    uniform,         // anywhere in [-1, 1]
    dyadic,          // k / 2^m with short k: products and sums come out exact
    zero_or_one,     // the outputs of saturated units and binary inputs
    few_bits,        // one to four significant bits, exponents from -60 to 60
    double_rounding, // set up by fill_double_rounding, else uniform
    subnormal,
    signed_zero,
    largest, // near the largest float
    infinite,
    nan, // quiet or signalling, any payload
};
const int kind_count = 10;

class Values {
public:
    explicit Values(uint64_t seed) : rng_(seed) {}

    float draw(Kind kind) {
        switch (kind) {
        case Kind::uniform:
        case Kind::double_rounding: return real(-1.0, 1.0);
        case Kind::dyadic: return signed_value(float(integer(1, 15)) * std::ldexp(1.0f, -int(integer(0, 6))));
        case Kind::zero_or_one: return integer(0, 1) ? 1.0f : 0.0f;
        case Kind::few_bits:
            return signed_value(float(integer(1, 15)) * std::ldexp(1.0f, int(integer(0, 120)) - 60));
        case Kind::subnormal: return signed_value(from_bits(uint32_t(integer(1, 0x7FFFFF))));
        case Kind::signed_zero: return signed_value(0.0f);
        case Kind::largest: return signed_value(from_bits(0x7F7FFFFF - uint32_t(integer(0, 1 << 20))));
        case Kind::infinite: return signed_value(std::numeric_limits<float>::infinity());
        case Kind::nan: return from_bits(0x7F800001 | uint32_t(integer(0, 0x807FFFFE)));
        }
        return 0.0f;
    }

    // Mostly the main kind, with a share of every other kind mixed in.
    float draw(Kind main, double mixed) { return chance(mixed) ? draw(Kind(integer(0, kind_count - 1))) : draw(main); }

    Kind kind() { return Kind(integer(0, kind_count - 1)); }
    float sign() { return integer(0, 1) ? -1.0f : 1.0f; }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    uint64_t integer(uint64_t low, uint64_t high) { return std::uniform_int_distribution<uint64_t>(low, high)(rng_); }
    double real(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng_); }

    // A share of hostile values: none, rare, frequent or most.
    double mixed_share() {
        const double shares[] = {0.0, 1e-4, 1e-2, 0.3};
        return shares[integer(0, 3)];
    }

    // A parameter: usually ordinary, sometimes any kind.
    float parameter(float ordinary) { return chance(0.8) ? ordinary * float(real(0.25, 2.0)) : draw(kind()); }

private:
    float signed_value(float v) { return integer(0, 1) ? -v : v; }
    std::mt19937_64 rng_;
};

// A two-layer network whose arrays all hold values of chosen kinds.
struct Pair {
    Network *net;
    Layer &lower() const { return *net->Layers[0]; }
    Layer &upper() const { return *net->Layers[1]; }
};

Pair make_pair(int lower_units, int upper_units) {
    const int16_t sizes[2] = {int16_t(lower_units), int16_t(upper_units)};
    Network *net = GenerateNetwork(2, sizes, 0.9f, 0.25f, 1.0f);
    EXPECT_NE(net, nullptr);
    return {net};
}

void fill(float *values, int count, Values &values_source, Kind kind, double mixed) {
    for (int i = 0; i < count; ++i) values[i] = values_source.draw(kind, mixed);
}

// The edge cases of the sums of the forward pass and of back-propagation.
// Each is a sum of two steps, s times 1 and then w times x, in every sum of
// a layer: every sum gets its own s and w, and all share x. An edge is
// described once, by its values; place_sum_edge puts it in the rows or the
// columns of a layer.
struct SumEdge {
    float x;
    std::vector<std::pair<float, float>> steps; // s and w of each sum
};

// Sums whose second step lands within 2^-64 of a float midpoint, above or
// below it: sum = s (odd last bit), then s + h (1 - 2^-46) with h half a unit
// in the last place of s, from w = h (1 + 2^-23) and x = 1 - 2^-23. Each sum
// gets its s from a random binade.
SumEdge double_rounding_edge(Values &v, int sums) {
    SumEdge edge{1.0f - 0x1p-23f, {}};
    for (int i = 0; i < sums; ++i) {
        const int exponent = int(v.integer(0, 40)) - 20;
        const float s = std::ldexp(1.0f + float(2 * v.integer(0, (1 << 22) - 1) + 1) * 0x1p-23f, exponent);
        const float w = std::ldexp(1.0f, exponent - 24) * (1.0f + 0x1p-23f);
        edge.steps.push_back({v.sign() * s, v.sign() * w});
    }
    return edge;
}

// Sums whose second step carries into the next binade with w * x 2^-16 of
// the sum: sum s = (2 - 2^-23) 2^e, then w * x = 2^(e - 16) - 2^(e - 63) =
// (2351 * 4513) (13264529) 2^(e - 63), from w = 10610063 2^(e - 39) and x =
// 13264529 2^-24 (the exponents of w and x add up to e - 17). The exact
// value lies 2^(e - 63) below a float midpoint above 2^(e + 1), one bit more
// than 64 bits hold: the model's rounding ties to the midpoint and then to
// even, one rounding goes below. e is small, so that the logistic shows the
// last bit of a net input that is this sum alone.
SumEdge carrying_edge(Values &v, int sums) {
    SumEdge edge{std::ldexp(13264529.0f, -24), {}};
    for (int i = 0; i < sums; ++i) {
        const int exponent = int(v.integer(0, 6)) - 2;
        const float sign = v.sign();
        edge.steps.push_back(
            {sign * std::ldexp(2.0f - 0x1p-23f, exponent), sign * std::ldexp(10610063.0f, exponent - 39)});
    }
    return edge;
}

// Steps just below the ones that an input ending in t zero bits (t = 0 to
// 3) lets through the quick test, D = -18 - t: w * x = (2^40 m + sign) 2^(e -
// 64) beside a sum s = S 2^(e - 23), from x = X 2^-24 and w = W 2^(e - 40 -
// t), with W X = (2^40 m + sign) 2^t. The exact value lies 2^(e - 64) from
// the float midpoint s + m 2^(e - 24), one bit more than 64 bits hold: the
// model's rounding ties to the midpoint and then to even, which the last bit
// of S puts on the far side, where one rounding does not go. One of the four
// steps serves every sum of a layer; each sum has its binade e from -2 to 4
// (small, so that the logistic shows the sum's last bit) and either sign.
struct EdgeStep {
    int t, sign, m;
    float w_significand, x_significand;
};
const EdgeStep edge_steps[] = {{0, -1, 81, 9437183, 9437185}, {1, 1, 43, 10633051, 8892838},
                               {2, -1, 23, 10169687, 9946724}, {3, 1, 15, 14643533, 9010216}};

SumEdge quick_test_edge(Values &v, int sums) {
    const EdgeStep &step = edge_steps[v.integer(0, 3)];
    SumEdge edge{std::ldexp(step.x_significand, -24), {}};
    for (int i = 0; i < sums; ++i) {
        const int exponent = int(v.integer(0, 6)) - 2;
        const int significand = 2 * int(v.integer(1 << 22, (1 << 23) - (1 << 9))) + (step.m - step.sign) / 2 % 2;
        const float sign = v.sign();
        edge.steps.push_back({sign * std::ldexp(float(significand), exponent - 23),
                              sign * std::ldexp(step.w_significand, exponent - 40 - step.t)});
    }
    return edge;
}

// A tiny term of 2^-40 to 2^-100 times the next, then a product lying
// exactly on a float midpoint: (1 + 2^-12)^2 2^e = (1 + 2^-11 + 2^-24) 2^e.
// Below 2^-64 the model's 64-bit rounding lands on the midpoint and the tie
// goes to even; one rounding follows the tiny term's sign instead. s is the
// tiny term, w = (1 + 2^-12) 2^e and x = 1 + 2^-12, each of either sign.
SumEdge midpoint_product_edge(Values &v, int sums) {
    SumEdge edge{1.0f + 0x1p-12f, {}};
    for (int i = 0; i < sums; ++i) {
        const int exponent = int(v.integer(0, 40)) - 20;
        const float tiny =
            std::ldexp(1.0f + float(v.integer(0, (1 << 23) - 1)) * 0x1p-23f, exponent - int(v.integer(40, 100)));
        const float factor = std::ldexp(1.0f + 0x1p-12f, exponent);
        edge.steps.push_back({v.sign() * tiny, v.sign() * factor});
    }
    return edge;
}

// Weights whose adjustment lands within 2^-64 of a float midpoint: rate 1,
// the term of row j is h (1 + 2^-23) for weights of the binade where h is
// half a unit in the last place, outputs 1 - 2^-23, no momentum term.
void fill_double_rounding_adjustment(Pair &p, Values &v, float &rate, float &momentum) {
    Layer &lower = p.lower(), &upper = p.upper();
    rate = 1.0f;
    momentum = 0.0f;
    for (int k = 1; k <= lower.UnitCount; ++k) lower.Outputs[k] = 1.0f - 0x1p-23f;
    for (int j = 1; j <= upper.UnitCount; ++j) {
        const int exponent = int(v.integer(0, 40)) - 20;
        upper.Errors[j] = (v.integer(0, 1) ? -1.0f : 1.0f) * std::ldexp(1.0f, exponent - 24) * (1.0f + 0x1p-23f);
        for (int k = 0; k <= lower.UnitCount; ++k) {
            const float w = std::ldexp(1.0f + float(2 * v.integer(0, (1 << 22) - 1) + 1) * 0x1p-23f, exponent);
            upper.Weights[j][k] = v.integer(0, 1) ? w : -w;
        }
    }
}

// Deltas whose learning-rate term lies between 2^-64 and 2^-54 of a float
// midpoint: rate 8817239 * 2^-23 and term 15961705 * 2^-24 (times a power of
// two) against outputs 1 + 2^-23 give exactly 81 * 2^-70 below the midpoint
// 1 + 83 * 2^-24 (times that power). The model rounds that to 64 bits below
// the midpoint and then down to 1 + 41 * 2^-23; a double lands on the
// midpoint, whose tie goes up to the even 1 + 42 * 2^-23.
void fill_double_rounding_deltas(Pair &p, Values &v, float &rate, float &momentum) {
    Layer &lower = p.lower(), &upper = p.upper();
    rate = 8817239 * 0x1p-23f;
    momentum = 0.0f;
    for (int k = 1; k <= lower.UnitCount; ++k) lower.Outputs[k] = 1.0f + 0x1p-23f;
    for (int j = 1; j <= upper.UnitCount; ++j)
        upper.Errors[j] = (v.integer(0, 1) ? -1.0f : 1.0f) * std::ldexp(15961705 * 0x1p-24f, int(v.integer(0, 40)) - 20);
}

// Weights that all but cancel their adjustment: w = -float(step (1 + e))
// with step = rate * term * output + momentum * delta and e from +-2^-8 to
// +-2^-30 or 0, so that the adjusted weight is a small remainder, 2^-8 to
// 2^-30 of the terms that made it, and every rounding before it counts.
void fill_cancelling_adjustment(Pair &p, Values &v, float rate, float momentum) {
    Layer &lower = p.lower(), &upper = p.upper();
    for (int j = 1; j <= upper.UnitCount; ++j)
        for (int k = 0; k <= lower.UnitCount; ++k) {
            const double step = double(rate) * double(upper.Errors[j]) * double(lower.Outputs[k]) +
                                double(momentum) * double(upper.WeightDeltas[j][k]);
            const double e = v.chance(0.2) ? 0.0 : (v.integer(0, 1) ? -1 : 1) * std::ldexp(v.real(1, 2), -int(v.integer(8, 30)));
            upper.Weights[j][k] = -float(step * (1 + e));
        }
}

// Fills every array of the pair: weights, deltas, outputs and error terms each
// of one main kind with a share of the others.
void fill_pair(Pair &p, Values &v) {
    Layer &lower = p.lower(), &upper = p.upper();
    const double mixed = v.mixed_share();
    const Kind outputs = v.chance(0.5) ? Kind::uniform : v.kind();
    fill(lower.Outputs + 1, lower.UnitCount, v, outputs, mixed);
    if (v.chance(0.05)) lower.Outputs[0] = v.draw(v.kind());
    const Kind errors = v.chance(0.5) ? Kind::uniform : v.kind();
    fill(upper.Errors + 1, upper.UnitCount, v, errors, mixed);
    fill(lower.Errors + 1, lower.UnitCount, v, errors, mixed);
    const Kind weights = v.chance(0.5) ? Kind::uniform : v.kind();
    const Kind deltas = v.chance(0.5) ? Kind::uniform : v.kind();
    for (int j = 1; j <= upper.UnitCount; ++j) {
        fill(upper.Weights[j], lower.UnitCount + 1, v, weights, mixed);
        fill(upper.WeightDeltas[j], lower.UnitCount + 1, v, deltas, mixed);
    }
}

// Weights far smaller than their steps, as from fresh weights in the first
// patterns, in a layer large enough for the adjustment to sample: the
// old-weight test with the bound per row fails for most eights. Half of
// these cases then get weights that cancel their steps.
Pair small_weights_pair(Values &v) {
    Pair p = make_pair(int(v.integer(255, 600)), int(v.integer(130, 250)));
    fill_pair(p, v);
    Layer &lower = p.lower(), &upper = p.upper();
    for (int j = 1; j <= upper.UnitCount; ++j) {
        upper.Errors[j] = float(v.real(-1.0, 1.0));
        for (int i = 0; i <= lower.UnitCount; ++i)
            upper.Weights[j][i] = std::ldexp(float(v.real(-1.0, 1.0)), -int(v.integer(2, 12)));
    }
    return p;
}

// Odd sizes mostly, small and large, past every block and chunk boundary.
int draw_size(Values &v, int largest) {
    if (v.chance(0.02)) return 0;
    if (v.chance(0.3)) return int(v.integer(1, 9));
    if (v.chance(0.1)) return int(v.integer(largest / 2, largest));
    return int(v.integer(1, 200));
}

void copy_layer(const Layer &from, Layer &to, int below) {
    const size_t cells = size_t(from.UnitCount) + 1;
    std::memcpy(to.Outputs, from.Outputs, cells * sizeof(float));
    std::memcpy(to.Errors, from.Errors, cells * sizeof(float));
    if (below < 0) return;
    for (int j = 1; j <= from.UnitCount; ++j) {
        std::memcpy(to.Weights[j], from.Weights[j], (size_t(below) + 1) * sizeof(float));
        std::memcpy(to.WeightDeltas[j], from.WeightDeltas[j], (size_t(below) + 1) * sizeof(float));
    }
}

void copy_pair(const Pair &from, Pair &to) {
    copy_layer(from.lower(), to.lower(), -1);
    copy_layer(from.upper(), to.upper(), from.lower().UnitCount);
}

// The first difference between two arrays of floats, as text; empty if none.
std::string first_difference(const char *what, int row, const float *expected, const float *actual, int count) {
    for (int i = 0; i < count; ++i) {
        if (bits(expected[i]) == bits(actual[i])) continue;
        char text[160];
        std::snprintf(text, sizeof text, "%s row %d element %d: reference %08x (%.9g), fast %08x (%.9g)", what, row, i,
                      bits(expected[i]), double(expected[i]), bits(actual[i]), double(actual[i]));
        return text;
    }
    return "";
}

std::string pair_difference(const Pair &expected, const Pair &actual) {
    const int n = expected.lower().UnitCount, m = expected.upper().UnitCount;
    std::string d = first_difference("upper Outputs", 0, expected.upper().Outputs, actual.upper().Outputs, m + 1);
    if (d.empty()) d = first_difference("lower Errors", 0, expected.lower().Errors, actual.lower().Errors, n + 1);
    for (int j = 1; j <= m && d.empty(); ++j) {
        d = first_difference("Weights", j, expected.upper().Weights[j], actual.upper().Weights[j], n + 1);
        if (d.empty())
            d = first_difference("WeightDeltas", j, expected.upper().WeightDeltas[j], actual.upper().WeightDeltas[j],
                                 n + 1);
    }
    return d;
}

enum class Loop { propagate, backpropagate, adjust };

long long weight_steps(Loop loop, const Pair &p) {
    const long long n = p.lower().UnitCount, m = p.upper().UnitCount;
    return loop == Loop::backpropagate ? m * n : m * (n + 1);
}

// Runs one loop of a kernel under the library's floating-point state.
void run(Loop loop, const Kernel &kernel, Pair &p, float gain, float rate, float momentum) {
    plexa::FloatingPointScope scope;
    switch (loop) {
    case Loop::propagate: kernel.propagate(p.lower(), p.upper(), gain); break;
    case Loop::backpropagate: kernel.backpropagate(p.upper(), p.lower(), gain); break;
    case Loop::adjust: kernel.adjust(p.lower(), p.upper(), rate, momentum); break;
    }
}

// Where an edge sits in its sums: at step k after s.
enum class Placement {
    // k is the first step after s; every other value stays as drawn.
    first,
    // k drawn anywhere, so that it falls past the first four steps, a chunk
    // or the last whole four: the factors between s and k are 0, so that every sum still holds s
    // when k comes, and those after it keep their values. In half the cases
    // only some sums get the edge, so that a step in doubt in one lane sits
    // beside steps that pass in the others.
    anywhere,
    // k anywhere, every other factor 0, so that the sum is the edge alone;
    // in back-propagation lower outputs of 1/2 let the error terms show the
    // sum's last bit.
    alone,
};

// An edge in one place, in share of 80 of its loop's cases.
struct SumCase {
    SumEdge (*draw)(Values &v, int sums);
    Placement placement;
    int share;
};

// Each row names the claims of docs/exactness.md whose edge it sits on.
const SumCase sum_cases[] = {
    {midpoint_product_edge, Placement::first, 4},  // E11, E12, E13
    {double_rounding_edge, Placement::first, 1},   // E1, E10, E12
    {double_rounding_edge, Placement::anywhere, 1}, // E6, E10 beside steps that pass
    {carrying_edge, Placement::alone, 2},          // E2, E7 (D = -17)
    {quick_test_edge, Placement::alone, 1},        // E6, E8 (D = -18 - t)
};

// Places an edge in the rows of the forward pass, whose sums start with the
// bias weight s and take x from the output of lower unit k (from 1), or in
// the columns of back-propagation, whose sums start with s against the error
// term 1 of upper unit 1 and take x from the error term of upper unit k
// (from 2).
void place_sum_edge(const SumCase &c, Loop loop, Pair &p, Values &v) {
    Layer &lower = p.lower(), &upper = p.upper();
    const bool rows = loop == Loop::propagate;
    float *factors = rows ? lower.Outputs : upper.Errors;
    const int first = rows ? 1 : 2, last = rows ? lower.UnitCount : upper.UnitCount;
    if (last < first) return;
    const int sums = rows ? upper.UnitCount : lower.UnitCount;
    const SumEdge edge = c.draw(v, sums);
    const int k = c.placement == Placement::first ? first : int(v.integer(uint64_t(first), uint64_t(last)));
    const int zeros_up_to = c.placement == Placement::alone ? last : c.placement == Placement::anywhere ? k - 1 : 0;
    for (int i = first; i <= zeros_up_to; ++i) factors[i] = 0.0f;
    if (!rows) factors[1] = 1.0f;
    factors[k] = edge.x;
    const bool some_sums = c.placement == Placement::anywhere && v.chance(0.5);
    for (int i = 1; i <= sums; ++i) {
        if (some_sums && v.chance(0.5)) continue;
        const auto [s, w] = edge.steps[size_t(i - 1)];
        (rows ? upper.Weights[i][0] : upper.Weights[1][i]) = s;
        (rows ? upper.Weights[i][k] : upper.Weights[k][i]) = w;
        if (!rows && c.placement == Placement::alone) lower.Outputs[i] = 0.5f;
    }
}

// An edge of the adjustment, in share of 80 of its loop's cases.
struct AdjustmentCase {
    void (*fill)(Pair &p, Values &v, float &rate, float &momentum);
    int share;
};

// Each row names the claims of docs/exactness.md whose edge it sits on.
const AdjustmentCase adjustment_cases[] = {
    {[](Pair &p, Values &v, float &rate, float &momentum) { fill_cancelling_adjustment(p, v, rate, momentum); },
     4},                                  // E22, E23, E24
    {fill_double_rounding_adjustment, 2}, // E20
    {fill_double_rounding_deltas, 2},     // E21
};

// The case that one draw gives, each by its share of 80, or none.
template <class Case, size_t count> const Case *edge_case(Values &v, const Case (&cases)[count]) {
    int r = int(v.integer(0, 79));
    for (const Case &c : cases)
        if ((r -= c.share) < 0) return &c;
    return nullptr;
}

// Layers of any size, or only small ones (up to 9 units; for the
// adjustment, lower layers of up to 15, rows of 1 to 16 columns), or tiny
// ones (1 to 4 rows of 1 to 4 columns), whose own paths through the kernels
// would otherwise get few of the weight steps.
enum class Sizes { any, small, tiny };

// Random cases until the budget of weight steps is spent; stops at the first
// difference and describes the case.
void compare_loop(Loop loop, Sizes sizes = Sizes::any) {
    const auto kernels = fast_kernels();
    const bool small = sizes == Sizes::small, tiny = sizes == Sizes::tiny;
    const uint64_t seed = uint64_t(environment_number("PLEXA_DIFFERENTIAL_SEED", 1)) * 6 + uint64_t(loop) +
                          (small ? 3 : 0) + (tiny ? uint64_t(1) << 32 : 0);
    const long long budget = small || tiny ? weight_step_budget() / 16 : weight_step_budget();
    for (const Kernel *kernel : kernels) {
        Values v(seed);
        long long steps = 0;
        for (long long index = 0; steps < budget; ++index) {
            const bool small_weights = loop == Loop::adjust && sizes == Sizes::any && v.chance(0.05);
            Pair expected = tiny            ? make_pair(int(v.integer(0, 3)), int(v.integer(1, 4)))
                            : small         ? make_pair(int(v.integer(0, loop == Loop::adjust ? 15 : 9)), int(v.integer(0, 9)))
                            : small_weights ? small_weights_pair(v)
                                            : make_pair(draw_size(v, 1100), draw_size(v, 300));
            Pair actual = make_pair(expected.lower().UnitCount, expected.upper().UnitCount);
            if (!small_weights) fill_pair(expected, v);
            float gain = v.parameter(1.0f), rate = v.parameter(0.25f), momentum = v.parameter(0.9f);
            if (small_weights && v.chance(0.5)) fill_cancelling_adjustment(expected, v, rate, momentum);
            if (loop == Loop::adjust) {
                if (const AdjustmentCase *c = edge_case(v, adjustment_cases)) c->fill(expected, v, rate, momentum);
            } else if (const SumCase *c = edge_case(v, sum_cases)) {
                place_sum_edge(*c, loop, expected, v);
            }
            copy_pair(expected, actual);
            run(loop, plexa::reference_kernel, expected, gain, rate, momentum);
            run(loop, *kernel, actual, gain, rate, momentum);
            const std::string difference = pair_difference(expected, actual);
            ASSERT_TRUE(difference.empty()) << kernel->name << ", case " << index << " (" << expected.lower().UnitCount
                                            << " to " << expected.upper().UnitCount << " units, gain "
                                            << gain << ", rate " << rate << ", momentum " << momentum
                                            << "): " << difference;
            steps += weight_steps(loop, expected) + 1;
            plexa::discard_network(expected.net);
            plexa::discard_network(actual.net);
        }
        std::printf("%s: %lld weight steps bit-identical\n", kernel->name, steps);
    }
}

TEST(Differential, PropagateMatchesTheReference) { compare_loop(Loop::propagate); }
TEST(Differential, BackpropagateMatchesTheReference) { compare_loop(Loop::backpropagate); }
TEST(Differential, AdjustMatchesTheReference) { compare_loop(Loop::adjust); }
TEST(Differential, PropagateOfSmallLayersMatchesTheReference) { compare_loop(Loop::propagate, Sizes::small); }
TEST(Differential, BackpropagateOfSmallLayersMatchesTheReference) { compare_loop(Loop::backpropagate, Sizes::small); }
TEST(Differential, AdjustOfSmallLayersMatchesTheReference) { compare_loop(Loop::adjust, Sizes::small); }
TEST(Differential, AdjustOfTinyLayersMatchesTheReference) { compare_loop(Loop::adjust, Sizes::tiny); }

// The double-rounding case by hand: sum 1 + 2^-23, then w * x = 2^-24 -
// 2^-70. The exact value lies just below the midpoint 1 + 3 * 2^-24, which it
// rounds to in 64 bits; that tie goes to the even 1 + 2^-22. A float fma (one
// rounding) gives 1 + 2^-23 instead, and so does a double fma unless it spots
// the midpoint (E1, E10, E12).
TEST(Differential, SumStepRoundsTwiceLikeTheModel) {
    for (const Kernel *kernel : fast_kernels()) {
        // The logistic of the net input hides its last bit; the back-propagated
        // sum shows it: errors 1 and 1 - 2^-23 against the same two columns.
        Pair q = make_pair(1, 2);
        q.upper().Errors[1] = 1.0f;
        q.upper().Errors[2] = 1.0f - 0x1p-23f;
        q.upper().Weights[1][1] = 1.0f + 0x1p-23f;
        q.upper().Weights[2][1] = 0x1p-24f * (1.0f + 0x1p-23f);
        q.lower().Outputs[1] = 0.5f;
        Pair r = make_pair(1, 2);
        copy_pair(q, r);
        run(Loop::backpropagate, plexa::reference_kernel, q, 1.0f, 0, 0);
        run(Loop::backpropagate, *kernel, r, 1.0f, 0, 0);
        // error term = (1 * 0.5) * 0.5 * sum = sum / 4, exact
        EXPECT_EQ(bits(q.lower().Errors[1]), bits((1.0f + 0x1p-22f) / 4));
        EXPECT_EQ(bits(r.lower().Errors[1]), bits(q.lower().Errors[1])) << kernel->name;
        plexa::discard_network(q.net);
        plexa::discard_network(r.net);
    }
}

// Two quiet NaNs that meet in back-propagated sums, one in each row of the
// upper layer: the model keeps the larger payload whichever row comes
// first, a float fma the one its order of operands picks (E14, E28, E45).
// Four lower units take the narrow path, twelve a block.
struct NanColumnCase {
    const char *what;
    uint32_t first_row, second_row;
};

const NanColumnCase nan_column_cases[] = {
    {"larger payload in the second row", 0x7FC00001, 0x7FC12345},
    {"larger payload in the first row", 0x7FC12345, 0x7FC00001},
};

TEST(Differential, NaNsMeetingInABackPropagatedSumAreTheModels) {
    for (const Kernel *kernel : fast_kernels())
        for (const int units : {4, 12})
            for (const NanColumnCase &c : nan_column_cases) {
                Pair q = make_pair(units, 2);
                q.upper().Errors[1] = 0.5f;
                q.upper().Errors[2] = 0.25f;
                for (int i = 1; i <= units; ++i) {
                    q.upper().Weights[1][i] = from_bits(c.first_row);
                    q.upper().Weights[2][i] = from_bits(c.second_row);
                    q.lower().Outputs[i] = 0.5f;
                }
                Pair r = make_pair(units, 2);
                copy_pair(q, r);
                run(Loop::backpropagate, plexa::reference_kernel, q, 1.0f, 0, 0);
                run(Loop::backpropagate, *kernel, r, 1.0f, 0, 0);
                EXPECT_EQ(bits(q.lower().Errors[1]), std::max(c.first_row, c.second_row)) << c.what;
                EXPECT_EQ(pair_difference(q, r), "") << kernel->name << ", " << units << " units, " << c.what;
                plexa::discard_network(q.net);
                plexa::discard_network(r.net);
            }
}

// A tiny sum decides the rounding of a product on a float midpoint only when
// it is above 2^-64 of it: sum t, then w * x = 1 + 2^-11 + 2^-24, between
// 1 + 2^-11 (even) and 1 + 2^-11 + 2^-23. The cases sit on E11's edge.
TEST(Differential, TinySumBeforeAMidpointProductRoundsLikeTheModel) {
    struct Case {
        float tiny, sum;
    };
    const float even = 1.0f + 0x1p-11f, odd = 1.0f + 0x1p-11f + 0x1p-23f;
    const Case cases[] = {{0x1p-70f, even}, {-0x1p-70f, even}, {0x1p-50f, odd}, {-0x1p-50f, even}, {0x1p-63f, odd}};
    for (const Kernel *kernel : fast_kernels()) {
        for (const Case &c : cases) {
            Pair q = make_pair(1, 2);
            q.upper().Errors[1] = 1.0f;
            q.upper().Errors[2] = 1.0f + 0x1p-12f;
            q.upper().Weights[1][1] = c.tiny;
            q.upper().Weights[2][1] = 1.0f + 0x1p-12f;
            q.lower().Outputs[1] = 0.5f;
            Pair r = make_pair(1, 2);
            copy_pair(q, r);
            run(Loop::backpropagate, plexa::reference_kernel, q, 1.0f, 0, 0);
            run(Loop::backpropagate, *kernel, r, 1.0f, 0, 0);
            // error term = (1 * 0.5) * 0.5 * sum = sum / 4, exact
            EXPECT_EQ(bits(q.lower().Errors[1]), bits(c.sum / 4)) << c.tiny;
            EXPECT_EQ(bits(r.lower().Errors[1]), bits(q.lower().Errors[1])) << kernel->name << ", " << c.tiny;
            plexa::discard_network(q.net);
            plexa::discard_network(r.net);
        }
    }
}

// The logistic over the whole range of its exponent -gain * net, where the
// random sums above rarely go: nets from the bias weights alone (no lower
// units), spread evenly over exponents up to +-760, densely near 0 and
// around the ends of the exponential's range, for layers both narrow and
// wide, on the edges of E15 to E17. One unit for every four weight steps of
// the budget.
TEST(Differential, LogisticMatchesTheReferenceAcrossItsRange) {
    Values v(uint64_t(environment_number("PLEXA_DIFFERENTIAL_SEED", 1)));
    const int widths[] = {1, 3, 8, 9, 64, 301};
    for (const Kernel *kernel : fast_kernels()) {
        long long units = 0;
        for (int round = 0; units < weight_step_budget() / 4; ++round) {
            const int width = widths[round % 6];
            const float gain = round % 4 == 0 ? 1.0f : float(v.real(0.05, 8.0));
            Pair expected = make_pair(0, width), actual = make_pair(0, width);
            for (int j = 1; j <= width; ++j) {
                const double ends[] = {760.0, 30.0, 1.0, 708.5};
                const double end = ends[v.integer(0, 3)];
                const double x = end == 708.5 ? (v.integer(0, 1) ? -1 : 1) * v.real(700.0, 712.0) : v.real(-end, end);
                expected.upper().Weights[j][0] = float(-x / gain);
            }
            copy_pair(expected, actual);
            run(Loop::propagate, plexa::reference_kernel, expected, gain, 0, 0);
            run(Loop::propagate, *kernel, actual, gain, 0, 0);
            const std::string difference = pair_difference(expected, actual);
            ASSERT_TRUE(difference.empty()) << kernel->name << ", gain " << gain << ": " << difference;
            units += width;
            plexa::discard_network(expected.net);
            plexa::discard_network(actual.net);
        }
        std::printf("%s: %lld logistic units bit-identical\n", kernel->name, units);
    }
}

// The same float, or NaN for NaN: a NaN comes from the model's own code on
// either side, compiled apart.
bool same_or_both_nan(float expected, float actual) {
    return bits(expected) == bits(actual) || (std::isnan(expected) && std::isnan(actual));
}

// A target beside the output: a few units in the last place away, or the
// output itself, or a value of any kind.
float target_for(float output, Values &v, Kind kind, double mixed) {
    if (v.chance(0.5) || !std::isfinite(output)) return v.draw(kind, mixed);
    return from_bits(bits(output) + uint32_t(int(v.integer(0, 8)) - 4));
}

// SimulateNet's output error terms and Error against the model, on networks
// of one layer, whose outputs are the inputs as given: every kind of value
// reaches them (E18, E19). One unit for every eight weight steps of the
// budget.
TEST(Differential, OutputErrorMatchesTheModel) {
    Values v(uint64_t(environment_number("PLEXA_DIFFERENTIAL_SEED", 1)) * 5);
    long long units = 0;
    while (units < weight_step_budget() / 8) {
        const int16_t size = int16_t(draw_size(v, 300));
        const float gain = v.parameter(1.0f);
        Network *net = GenerateNetwork(1, &size, 0.9f, 0.25f, gain);
        const size_t count = size_t(size);
        std::vector<float> input(count), target(count), output(count);
        const double mixed = v.mixed_share();
        const Kind outputs = v.chance(0.5) ? Kind::uniform : v.kind(), targets = v.chance(0.5) ? outputs : v.kind();
        fill(input.data(), size, v, outputs, mixed);
        for (int i = 0; i < size; ++i) target[size_t(i)] = target_for(input[size_t(i)], v, targets, mixed);
        SimulateNet(net, input.data(), output.data(), target.data(), 0);
        plexa::FloatingPointScope scope;
        float error = 0.0f;
        for (int i = 1; i <= size; ++i) {
            const float o = input[size_t(i - 1)], e = plexa::model::output_error(target[size_t(i - 1)], o);
            const float term = plexa::model::error_term(gain, o, e), actual = net->OutputLayer->Errors[i];
            ASSERT_TRUE(same_or_both_nan(term, actual))
                << "unit " << i << " of " << size << ", gain " << gain << ", output " << o << ", target "
                << target[size_t(i - 1)] << ": model " << std::hex << bits(term) << ", fast " << bits(actual);
            error = plexa::model::add_half_square(error, e);
        }
        ASSERT_TRUE(same_or_both_nan(error, net->Error))
            << size << " units: model " << std::hex << bits(error) << ", fast " << bits(net->Error);
        units += size + 1;
        plexa::discard_network(net);
    }
    std::printf("%lld output units bit-identical\n", units);
}

// A whole network trained with one kernel and then the other.
struct Trained {
    std::vector<unsigned char> file;
    std::vector<uint32_t> state;
};

std::vector<unsigned char> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Trained train(const Kernel *kernel, const std::vector<int16_t> &sizes, uint64_t seed, const std::string &path) {
    Network *net = GenerateNetwork(int16_t(sizes.size()), sizes.data(), 0.9f, 0.25f, 1.0f);
    InitializeRandoms(int16_t(seed));
    RandomWeights(net);
    Values v(seed);
    std::vector<float> input(size_t(sizes.front())), target(size_t(sizes.back())), output(target.size());
    Trained t;
    plexa::force_kernel(kernel);
    for (int pattern = 0; pattern < 60; ++pattern) {
        for (float &x : input) x = v.chance(0.2) ? v.draw(Kind::zero_or_one) : float(v.real(0, 1));
        for (float &x : target) x = float(v.real(0.05, 0.95));
        SimulateNet(net, input.data(), output.data(), target.data(), pattern % 7 != 6);
        for (float x : output) t.state.push_back(bits(x));
        t.state.push_back(bits(GetError(net)));
    }
    plexa::force_kernel(nullptr);
    for (int l = 1; l < net->LayerCount; ++l)
        for (int j = 1; j <= net->Layers[l]->UnitCount; ++j)
            for (int k = 0; k <= net->Layers[l - 1]->UnitCount; ++k) {
                t.state.push_back(bits(net->Layers[l]->WeightDeltas[j][k]));
                t.state.push_back(bits(net->Layers[l]->Errors[j]));
            }
    SaveNet(net, path.c_str());
    t.file = file_bytes(path);
    std::remove(path.c_str());
    return t;
}

TEST(Differential, TrainedNetworksGiveByteIdenticalFiles) {
    const std::vector<std::vector<int16_t>> shapes = {
        {2, 4, 1}, {16, 32, 8}, {64, 32, 10}, {67, 131, 9}, {5, 71, 3, 33}, {300, 1, 7}, {9, 0, 5}, {33}};
    const std::string path = testing::TempDir() + "plexa_differential.net";
    for (const Kernel *kernel : fast_kernels()) {
        for (size_t s = 0; s < shapes.size(); ++s) {
            const Trained expected = train(&plexa::reference_kernel, shapes[s], s + 1, path);
            const Trained actual = train(kernel, shapes[s], s + 1, path);
            EXPECT_FALSE(expected.file.empty());
            EXPECT_EQ(expected.file, actual.file) << kernel->name << ", shape " << s;
            EXPECT_EQ(expected.state, actual.state) << kernel->name << ", shape " << s;
        }
    }
}

// The automatic choice is a kernel that the processor runs, and forcing works.
TEST(Differential, ForcedKernelIsTheActiveOne) {
    plexa::force_kernel(&plexa::reference_kernel);
    EXPECT_EQ(&plexa::active_kernel(), &plexa::reference_kernel);
    plexa::force_kernel(nullptr);
    EXPECT_EQ(&plexa::active_kernel(), fast_kernels().front());
}

} // namespace
