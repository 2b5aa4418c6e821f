// The library's extended type against the x87's long double, every bit: each
// operation and conversion over random and constructed operands, each model
// formula over random floats of every kind, the worked example, and the
// NaN rule of docs/nan.md against what the library's reference computes.
//
// PLEXA_EXTENDED_OPERANDS sets how many operand pairs each operation goes
// through (default 4 million, a few seconds); PLEXA_EXTENDED_SEED changes
// them. Four billion pairs, about 20 minutes on one core:
//   PLEXA_EXTENDED_OPERANDS=1000000000 build/tests/extended_test
#include "simulation/extended.h"
#include "simulation/kernels.h"
#include "simulation/model.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using plexa::Extended;
using plexa::X87Bits;
using test::bits;
using test::from_bits;

constexpr bool long_double_is_x87 = LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384 && LDBL_MIN_EXP == -16381;

#define REQUIRE_X87() \
    if (!long_double_is_x87) GTEST_SKIP() << "long double is not the x87 type here"

long long environment_number(const char *name, long long fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::atoll(text) : fallback;
}

long long operand_budget() { return environment_number("PLEXA_EXTENDED_OPERANDS", 4000000); }

X87Bits x87_bits(long double value) {
    X87Bits b;
    std::memcpy(&b.significand, &value, 8);
    std::memcpy(&b.sign_exponent, reinterpret_cast<const char *>(&value) + 8, 2);
    return b;
}

long double long_double(X87Bits b) {
    long double value = 0;
    std::memcpy(&value, &b.significand, 8);
    std::memcpy(reinterpret_cast<char *>(&value) + 8, &b.sign_exponent, 2);
    return value;
}

bool same(X87Bits a, X87Bits b) { return a.significand == b.significand && a.sign_exponent == b.sign_exponent; }

std::string describe(X87Bits b) {
    char text[40];
    std::snprintf(text, sizeof text, "%04x:%016llx", b.sign_exponent, static_cast<unsigned long long>(b.significand));
    return text;
}

// Operands for the operations, as x87 encodings: each kind tries one way in
// which a rounding or a special case goes wrong.
class Operands {
public:
    explicit Operands(uint64_t seed) : random_(seed) {}

    uint64_t word() { return random_(); }
    int below(int n) { return static_cast<int>(random_() % uint64_t(n)); }

    X87Bits any() {
        switch (below(10)) {
        case 0: return make(word() | top, exponent(8000));       // anywhere
        case 1: return make(top | (word() >> below(64)), 0);     // short significands: exact results and ties
        case 2: return make(top | (~uint64_t(0) >> below(64) << below(64)), exponent(70)); // runs of ones: carries
        case 3: return make(word() | top, exponent(16382));      // to the ends of the x87 range
        case 4: return x87_bits(static_cast<long double>(a_float())); // what the model starts from
        case 5: return x87_bits(static_cast<long double>(a_float()) * a_float()); // a product of two floats
        case 6: return make(top | (uint64_t(below(4)) << below(64)) | below(2), exponent(4)); // lone low bits
        case 7: return special();
        default: return make(word() | top, exponent(100));
        }
    }

    // A second operand near the first: the same exponent or one apart for
    // cancellation, a significand one unit away, or the exponent 64 or so
    // apart where the sticky bits decide. A NaN meets itself or its negation.
    X87Bits near(X87Bits a) {
        X87Bits b = a;
        if ((a.sign_exponent & 0x7fff) == 0x7fff)
            return {a.significand, static_cast<uint16_t>(a.sign_exponent ^ (below(2) << 15))};
        switch (below(4)) {
        case 0: b.significand = (a.significand + uint64_t(below(5)) - 2) | top; break;
        case 1: b.sign_exponent ^= 0x8000; break;
        case 2: b.sign_exponent = static_cast<uint16_t>(b.sign_exponent + below(3) - 1); break;
        default: b.sign_exponent = static_cast<uint16_t>(b.sign_exponent + below(140) - 70);
        }
        if (below(2)) b.sign_exponent ^= 0x8000;
        b.significand ^= uint64_t(below(2)) << below(64);
        b.significand |= top;
        if ((b.sign_exponent & 0x7fff) == 0 || (b.sign_exponent & 0x7fff) == 0x7fff) return a;
        return b;
    }

    float a_float() {
        switch (below(8)) {
        case 0: return from_bits(static_cast<uint32_t>(word()) & 0x807fffff); // subnormal or zero
        case 1: return from_bits(static_cast<uint32_t>(word()) | 0x7f800000); // NaN or infinity
        case 2: return from_bits((static_cast<uint32_t>(word()) & 0x80ffffff) | 0x7e000000); // near the largest
        case 3: return from_bits(static_cast<uint32_t>(word()) & 0x80000000); // a zero
        case 4: return from_bits((static_cast<uint32_t>(word()) & 0x80ffffff) | 0x3f000000); // near 1
        default: return from_bits(static_cast<uint32_t>(word()));
        }
    }

    double a_double() {
        uint64_t b = word();
        if (below(4) == 0) b &= 0x800fffffffffffff;
        if (below(4) == 0) b |= 0x7ff0000000000000;
        double d;
        std::memcpy(&d, &b, 8);
        return d;
    }

private:
    static constexpr uint64_t top = uint64_t(1) << 63;

    int exponent(int range) { return below(2 * range + 1) - range; }

    X87Bits make(uint64_t significand, int exponent) {
        const uint16_t sign = below(2) ? 0x8000 : 0;
        return {significand, static_cast<uint16_t>(sign | (exponent + 16383))};
    }

    X87Bits special() {
        const uint16_t sign = below(2) ? 0x8000 : 0;
        switch (below(4)) {
        case 0: return {0, sign};                                         // a signed zero
        case 1: return {top, static_cast<uint16_t>(sign | 0x7fff)};       // an infinity
        case 2: return {top | (word() >> 1), static_cast<uint16_t>(sign | 0x7fff)}; // quiet or signalling
        default: return {top | (uint64_t(1) << 62) | (word() >> 40), static_cast<uint16_t>(sign | 0x7fff)};
        }
    }

    std::mt19937_64 random_;
};

uint64_t seed() { return static_cast<uint64_t>(environment_number("PLEXA_EXTENDED_SEED", 16)); }

// Outside the x87's normal range the x87 gives subnormals, zeros or
// infinities where Extended keeps the exact exponent (and to_x87 gives the
// exponent field 0): only the range both share is compared.
bool outside_x87_range(X87Bits portable) {
    return (portable.sign_exponent & 0x7fff) == 0 && portable.significand != 0;
}

struct Operation {
    const char *name;
    long double (*x87)(long double, long double);
    Extended (*portable)(Extended, Extended);
};

const Operation operations[] = {
    {"*", [](long double a, long double b) { return a * b; }, [](Extended a, Extended b) { return a * b; }},
    {"/", [](long double a, long double b) { return a / b; }, [](Extended a, Extended b) { return a / b; }},
    {"+", [](long double a, long double b) { return a + b; }, [](Extended a, Extended b) { return a + b; }},
    {"-", [](long double a, long double b) { return a - b; }, [](Extended a, Extended b) { return a - b; }},
};

TEST(ExtendedOperations, MatchTheX87) {
    REQUIRE_X87();
    Operands operands(seed());
    const long long budget = operand_budget();
    for (const Operation &op : operations) {
        SCOPED_TRACE(op.name);
        long long compared = 0;
        for (long long i = 0; i < budget; ++i) {
            const X87Bits a = operands.any();
            const X87Bits b = operands.below(3) == 0 ? operands.near(a) : operands.any();
            const X87Bits expected = x87_bits(op.x87(long_double(a), long_double(b)));
            const X87Bits actual = op.portable(Extended::from_x87(a), Extended::from_x87(b)).to_x87();
            if (outside_x87_range(actual)) continue;
            ++compared;
            if (!same(actual, expected)) {
                ADD_FAILURE() << describe(a) << " " << op.name << " " << describe(b) << " gives "
                              << describe(actual) << " instead of " << describe(expected);
                return;
            }
        }
        EXPECT_GT(compared, budget / 2);
    }
}

TEST(ExtendedConversions, MatchTheX87) {
    REQUIRE_X87();
    Operands operands(seed() + 1);
    for (long long i = 0; i < operand_budget(); ++i) {
        const float f = operands.a_float();
        ASSERT_TRUE(same(Extended(f).to_x87(), x87_bits(static_cast<long double>(f)))) << "from float " << bits(f);
        const double d = operands.a_double();
        ASSERT_TRUE(same(Extended(d).to_x87(), x87_bits(static_cast<long double>(d)))) << "from double " << d;
        // Rounding to float across its whole range, subnormals, overflow and
        // underflow included, from significands of every length.
        X87Bits x = operands.any();
        if ((x.sign_exponent & 0x7fff) != 0x7fff && (x.sign_exponent & 0x7fff) != 0 && operands.below(2))
            x.sign_exponent = static_cast<uint16_t>((x.sign_exponent & 0x8000) | (16383 + operands.below(300) - 160));
        const float expected = static_cast<float>(long_double(x));
        ASSERT_EQ(bits(static_cast<float>(Extended::from_x87(x))), bits(expected)) << "to float " << describe(x);
    }
}

// The plain forms that compilers without a 128-bit product or a count of
// leading zeros use, against the compiler's own.
TEST(ExtendedArithmetic, PlainFormsMatchTheCompilers) {
    namespace detail = plexa::extended_detail;
    Operands operands(seed() + 3);
    for (long long i = 0; i < operand_budget(); ++i) {
        const uint64_t a = operands.word() >> operands.below(64), b = operands.word() | (i & 1 ? ~uint64_t(0) : 0);
        const detail::Wide plain = detail::multiply_by_halves(a, b), own = detail::multiply(a, b);
        ASSERT_TRUE(plain.high == own.high && plain.low == own.low) << a << " * " << b;
        if (a) ASSERT_EQ(detail::leading_zeros_by_halving(a), detail::leading_zeros(a)) << a;
    }
}

// Each formula's float from random floats of every kind, with both types.
TEST(ExtendedFormulas, MatchTheX87) {
    REQUIRE_X87();
    namespace model = plexa::model;
    Operands operands(seed() + 2);
    for (long long i = 0; i < operand_budget() / 4; ++i) {
        float f[6];
        for (float &x : f) x = operands.a_float();
        // Which NaN comes out is the NaN table's business, below.
        const auto check = [&](const char *name, float x87, float portable) {
            const bool both_nan = x87 != x87 && portable != portable;
            ASSERT_TRUE(both_nan || bits(portable) == bits(x87))
                << name << " of " << bits(f[0]) << " " << bits(f[1]) << " " << bits(f[2]) << " " << bits(f[3]) << " "
                << bits(f[4]) << " " << bits(f[5]);
        };
        check("sum_step", model::sum_step<long double>(f[0], f[1], f[2]), model::sum_step<Extended>(f[0], f[1], f[2]));
        check("logistic", model::logistic<long double>(f[0], f[1]), model::logistic<Extended>(f[0], f[1]));
        check("output_error", model::output_error<long double>(f[0], f[1]), model::output_error<Extended>(f[0], f[1]));
        check("error_term", model::error_term<long double>(f[0], f[1], f[2]),
              model::error_term<Extended>(f[0], f[1], f[2]));
        check("add_half_square", model::add_half_square<long double>(f[0], f[1]),
              model::add_half_square<Extended>(f[0], f[1]));
        check("learning_term", model::learning_term<long double>(f[0], f[1], f[2]),
              model::learning_term<Extended>(f[0], f[1], f[2]));
        check("adjusted_weight", model::adjusted_weight<long double>(f[0], f[1], f[2], f[3], f[4], f[5]),
              model::adjusted_weight<Extended>(f[0], f[1], f[2], f[3], f[4], f[5]));
    }
}

// The worked example (the 2-2-1 network of tests/support.h on input
// {1, 0.5} and target 0.9) composed from the formulas with the type E: two
// training calls, then one that only evaluates and leaves the hidden error
// terms of the call before it.
template <typename E>
class WorkedExample {
public:
    struct Call {
        float hidden[2], output, error, output_term, hidden_terms[2];
    };

    Call run(bool training) {
        namespace model = plexa::model;
        const float input[3] = {1.0f, 1.0f, 0.5f};
        const float hidden[3] = {1.0f, output_of(weights[0], input), output_of(weights[1], input)};
        const float output = output_of(weights[2], hidden);
        const float e = model::output_error<E>(target, output);
        const float output_term = model::error_term<E>(gain, output, e);
        if (training) {
            for (int h = 0; h < 2; ++h)
                hidden_terms[h] = model::error_term<E>(
                    gain, hidden[h + 1], model::sum_step<E>(0.0f, weights[2][h + 1], output_term));
            const float row_terms[3] = {hidden_terms[0], hidden_terms[1], output_term};
            for (int row = 0; row < 3; ++row)
                for (int k = 0; k < 3; ++k) {
                    const float lower = row < 2 ? input[k] : hidden[k];
                    float &w = weights[row][k], &d = deltas[row][k];
                    w = model::adjusted_weight<E>(rate, row_terms[row], lower, momentum, d, w);
                    d = model::learning_term<E>(rate, row_terms[row], lower);
                }
        }
        return {{hidden[1], hidden[2]}, output, model::add_half_square<E>(0.0f, e), output_term,
                {hidden_terms[0], hidden_terms[1]}};
    }

    // Rows: hidden units 1 and 2, then the output unit; bias weight first.
    float weights[3][3] = {{0.1f, 0.2f, -0.3f}, {-0.2f, 0.4f, 0.25f}, {0.05f, -0.5f, 0.3f}};
    float deltas[3][3] = {};

private:
    float output_of(const float *row, const float *lower) const {
        float sum = 0.0f;
        for (int k = 0; k < 3; ++k) sum = plexa::model::sum_step<E>(sum, row[k], lower[k]);
        return plexa::model::logistic<E>(gain, sum);
    }

    const float momentum = 0.9f, rate = 0.25f, gain = 1.0f, target = 0.9f;
    float hidden_terms[2] = {};
};

template <typename E>
void expect_the_worked_example() {
    using Call = typename WorkedExample<E>::Call;
    const Call calls[3] = {
        {{0.537429869f, 0.580542326f}, 0.488863796f, 0.0845164806f, 0.102733061f, {-0.0127696684f, 0.007505049f}},
        {{0.535643697f, 0.58156997f}, 0.499599308f, 0.0801603496f, 0.1001001f, {-0.0121052619f, 0.00767089613f}},
        {{0.532340586f, 0.583543241f}, 0.519699037f, 0.072314404f, 0.0949276611f, {-0.0121052619f, 0.00767089613f}},
    };
    // After the second training call.
    const float weights[3][3] = {{0.0909080952f, 0.190908104f, -0.304545969f},
                                 {-0.194517374f, 0.40548262f, 0.252741307f},
                                 {0.123823225f, -0.460369885f, 0.342883229f}};
    const float deltas[3][3] = {{-0.00302631548f, -0.00302631548f, -0.00151315774f},
                                {0.00191772403f, 0.00191772403f, 0.000958862016f},
                                {0.025025025f, 0.0134044969f, 0.014553803f}};
    WorkedExample<E> example;
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(testing::Message() << "call " << c + 1);
        const Call actual = example.run(c < 2), &expected = calls[c];
        for (int h = 0; h < 2; ++h) {
            EXPECT_EQ(bits(actual.hidden[h]), bits(expected.hidden[h])) << "hidden output " << h + 1;
            EXPECT_EQ(bits(actual.hidden_terms[h]), bits(expected.hidden_terms[h])) << "hidden term " << h + 1;
        }
        EXPECT_EQ(bits(actual.output), bits(expected.output)) << "output";
        EXPECT_EQ(bits(actual.error), bits(expected.error)) << "Error";
        EXPECT_EQ(bits(actual.output_term), bits(expected.output_term)) << "output term";
    }
    for (int row = 0; row < 3; ++row)
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(bits(example.weights[row][k]), bits(weights[row][k])) << "weight " << row << " " << k;
            EXPECT_EQ(bits(example.deltas[row][k]), bits(deltas[row][k])) << "delta " << row << " " << k;
        }
}

TEST(ExtendedFormulas, WorkedExample) {
    expect_the_worked_example<Extended>();
    if (long_double_is_x87) expect_the_worked_example<long double>();
}

// ---- The NaN rule (docs/nan.md) ----

// The formulas as the library computes them, each from up to six floats.
enum class Formula {
    net_input,         // sum_step(sum_step(0, x0, x1), x2, x3), the weight first
    back_sum,          // the same through the back-propagated sum
    unit_output,       // logistic(x0, x1)
    hidden_error_term, // error_term(x0, x1, x2)
    adjusted_weight,   // adjusted_weight(x0 .. x5): rate, term, output, momentum, delta, weight
    learning_term,     // learning_term(x0, x1, x2) as adjust stores it
    output_error_term, // error_term(x0, x2, output_error(x1, x2)): gain, target, output
    error,             // add_half_square(0, output_error(x0, x1)): target, output
};

// The library's reference kernel, or the pass for the output unit's terms.
float library(Formula formula, const float *x) {
    Layer lower{}, upper{};
    float outputs[2] = {x[1], x[3]}, errors[3] = {0, x[1], x[3]}, row1[2] = {x[0], x[2]}, row2[2] = {0, x[2]};
    float weight = x[5], delta = x[4], term[2] = {0, x[1]}, output = x[2];
    float *weight_rows[2] = {nullptr, &weight}, *delta_rows[2] = {nullptr, &delta};
    switch (formula) {
    case Formula::net_input:
        lower.UnitCount = 1;
        lower.Outputs = outputs;
        return plexa::reference::net_input(lower, row1);
    case Formula::back_sum: {
        float first[2] = {0, x[0]};
        float *rows[3] = {nullptr, first, row2};
        upper.UnitCount = 2;
        upper.Errors = errors;
        upper.Weights = rows;
        return plexa::reference::back_sum(upper, 1);
    }
    case Formula::unit_output: return plexa::reference::unit_output(x[0], x[1]);
    case Formula::hidden_error_term: return plexa::reference::hidden_error_term(x[0], x[1], x[2]);
    case Formula::adjusted_weight:
    case Formula::learning_term:
        lower.Outputs = &output;
        upper.UnitCount = 1;
        upper.Errors = term;
        upper.Weights = weight_rows;
        upper.WeightDeltas = delta_rows;
        plexa::reference::adjust_block(lower, upper, 1, 1, 0, 1, x[0], x[3]);
        return formula == Formula::adjusted_weight ? weight : delta;
    case Formula::output_error_term:
    case Formula::error: {
        const bool term_wanted = formula == Formula::output_error_term;
        Network *net = test::make_network({1}, 0.0f, 0.0f, term_wanted ? x[0] : 1.0f);
        const float in = term_wanted ? x[2] : x[1], target = term_wanted ? x[1] : x[0];
        float out;
        SimulateNet(net, &in, &out, &target, 0);
        return term_wanted ? net->OutputLayer->Errors[1] : GetError(net);
    }
    }
    return 0;
}

// The same composed from model.h with the type E.
template <typename E>
float composed(Formula formula, const float *x) {
    namespace model = plexa::model;
    switch (formula) {
    case Formula::net_input:
    case Formula::back_sum: return model::sum_step<E>(model::sum_step<E>(0.0f, x[0], x[1]), x[2], x[3]);
    case Formula::unit_output: return model::logistic<E>(x[0], x[1]);
    case Formula::hidden_error_term: return model::error_term<E>(x[0], x[1], x[2]);
    case Formula::adjusted_weight: return model::adjusted_weight<E>(x[0], x[1], x[2], x[3], x[4], x[5]);
    case Formula::learning_term: return model::learning_term<E>(x[0], x[1], x[2]);
    case Formula::output_error_term: return model::error_term<E>(x[0], x[2], model::output_error<E>(x[1], x[2]));
    case Formula::error: return model::add_half_square<E>(0.0f, model::output_error<E>(x[0], x[1]));
    }
    return 0;
}

// Quiet NaNs A and B, B's payload the larger, B negative; sA and sB their
// signalling forms (A and B once quiet); C is B's payload positive.
constexpr uint32_t A = 0x7fc12345, B = 0xffc54321, sA = 0x7f812345, sB = 0xff854321, C = 0x7fc54321;
constexpr uint32_t default_nan = 0xffc00000, inf = 0x7f800000, minus_inf = 0xff800000;
constexpr uint32_t one = 0x3f800000, zero = 0, half = 0x3f000000;

struct NanCase {
    Formula formula;
    uint32_t x[6];
    uint32_t rule;
};

const NanCase nan_cases[] = {
    {Formula::net_input, {sA, one, zero, zero}, A},
    {Formula::net_input, {one, sA, zero, zero}, A},
    {Formula::net_input, {sA, B, zero, zero}, B},
    {Formula::net_input, {A, sB, zero, zero}, B},
    {Formula::net_input, {sB, A, zero, zero}, B},
    {Formula::net_input, {B, sA, zero, zero}, B},
    {Formula::net_input, {B, C, zero, zero}, C},
    {Formula::net_input, {A, one, sB, one}, B},
    {Formula::net_input, {B, one, A, one}, B},
    {Formula::net_input, {zero, inf, zero, zero}, default_nan},
    {Formula::net_input, {inf, one, minus_inf, one}, default_nan},
    {Formula::net_input, {zero, inf, A, one}, A},
    {Formula::back_sum, {sA, one, zero, zero}, A},
    {Formula::back_sum, {sB, A, zero, zero}, B},
    {Formula::back_sum, {A, sB, zero, zero}, B},
    {Formula::back_sum, {B, one, A, one}, B},
    {Formula::back_sum, {A, one, B, one}, B},
    {Formula::back_sum, {inf, zero, zero, zero}, default_nan},
    // The exponent's argument (-gain) * net: gain's NaN, negated, wins; a
    // NaN net beside a number gain keeps its sign.
    {Formula::unit_output, {sA, one}, A ^ 0x80000000},
    {Formula::unit_output, {one, sB}, B},
    {Formula::unit_output, {A, B}, A ^ 0x80000000},
    {Formula::unit_output, {B, sA}, B ^ 0x80000000},
    {Formula::unit_output, {inf, zero}, default_nan},
    {Formula::hidden_error_term, {sA, half, one}, A},
    {Formula::hidden_error_term, {one, sA, one}, A},
    {Formula::hidden_error_term, {one, half, sA}, A},
    {Formula::hidden_error_term, {B, A, one}, B},
    {Formula::hidden_error_term, {A, sB, one}, B},
    {Formula::hidden_error_term, {A, half, sB}, B},
    {Formula::hidden_error_term, {one, A, B}, B},
    {Formula::hidden_error_term, {one, B, C}, C},
    {Formula::hidden_error_term, {inf, zero, one}, default_nan},
    {Formula::hidden_error_term, {one, inf, zero}, default_nan},
    {Formula::adjusted_weight, {sA, one, one, zero, zero, zero}, A},
    {Formula::adjusted_weight, {one, one, one, zero, zero, sA}, A},
    {Formula::adjusted_weight, {sB, A, one, zero, zero, zero}, B},
    {Formula::adjusted_weight, {B, sA, one, zero, zero, zero}, B},
    {Formula::adjusted_weight, {A, sB, one, zero, zero, zero}, B},
    {Formula::adjusted_weight, {A, one, sB, zero, zero, zero}, B},
    {Formula::adjusted_weight, {one, one, one, A, sB, zero}, B},
    {Formula::adjusted_weight, {A, one, one, zero, zero, sB}, B},
    // A NaN delta meets the signalling weight.
    {Formula::adjusted_weight, {one, one, one, one, A, sB}, B},
    {Formula::adjusted_weight, {one, one, one, zero, inf, sA}, A},
    {Formula::adjusted_weight, {A, one, one, B, one, zero}, B},
    {Formula::adjusted_weight, {B, one, A, zero, zero, zero}, B},
    {Formula::adjusted_weight, {B, one, one, C, one, zero}, C},
    {Formula::adjusted_weight, {zero, inf, one, zero, zero, zero}, default_nan},
    {Formula::adjusted_weight, {one, one, one, inf, zero, zero}, default_nan},
    {Formula::adjusted_weight, {inf, one, one, one, minus_inf, zero}, default_nan},
    {Formula::learning_term, {sA, one, one}, A},
    {Formula::learning_term, {A, sB, one}, B},
    {Formula::learning_term, {A, one, sB}, B},
    {Formula::learning_term, {B, A, one}, B},
    {Formula::learning_term, {zero, one, inf}, default_nan},
    {Formula::output_error_term, {sA, one, half}, A},
    {Formula::output_error_term, {one, sA, half}, A},
    {Formula::output_error_term, {one, half, sB}, B},
    {Formula::output_error_term, {A, B, half}, B},
    {Formula::output_error_term, {B, A, half}, B},
    {Formula::output_error_term, {one, A, sB}, B},
    {Formula::output_error_term, {one, B, C}, C},
    {Formula::output_error_term, {sB, half, A}, B},
    {Formula::output_error_term, {sA, B, half}, B},
    {Formula::output_error_term, {one, inf, inf}, default_nan},
    {Formula::error, {sA, half}, A},
    {Formula::error, {half, sB}, B},
    {Formula::error, {A, sB}, B},
    {Formula::error, {sB, A}, B},
    {Formula::error, {B, C}, C},
    {Formula::error, {inf, inf}, default_nan},
};

TEST(NanRule, EveryFormulaFollowsItWithThePortableType) {
    for (const NanCase &c : nan_cases) {
        float x[6];
        for (int i = 0; i < 6; ++i) x[i] = from_bits(c.x[i]);
        EXPECT_EQ(bits(composed<Extended>(c.formula, x)), c.rule) << "case " << (&c - nan_cases);
    }
}

// The claim the reference's NaNs rest on: whatever the bracketing, a formula
// with NaN operands gives the largest of them by model::nan_rank (the
// logistic, which negates gain, aside). Random floats of every kind, a NaN
// in one to all of the operands, against Extended.
TEST(NanRule, AFormulaWithNanOperandsGivesTheLargest) {
    namespace model = plexa::model;
    const Formula formulas[] = {Formula::net_input,     Formula::hidden_error_term, Formula::adjusted_weight,
                                Formula::learning_term, Formula::output_error_term, Formula::error};
    const int operand_count[] = {4, 3, 6, 3, 3, 2};
    Operands operands(seed() + 4);
    for (long long i = 0; i < operand_budget() / 8; ++i) {
        const int f = operands.below(6);
        float x[6] = {};
        uint32_t largest = 0;
        for (int k = 0; k < operand_count[f]; ++k) {
            x[k] = operands.below(3) == 0 ? from_bits(uint32_t(operands.word()) | 0x7f800001) : operands.a_float();
            largest = std::max(largest, model::nan_rank(x[k]));
        }
        if (largest == 0) continue;
        ASSERT_EQ(bits(composed<Extended>(formulas[f], x)), bits(model::nan_of_rank(largest)))
            << "formula " << f << " of " << bits(x[0]) << " " << bits(x[1]) << " " << bits(x[2]) << " " << bits(x[3])
            << " " << bits(x[4]) << " " << bits(x[5]);
    }
}

// The library as built, with either type: a signalling float that the x87
// reads straight from memory would lose to any quiet NaN, and a compiler may
// narrow output_error to one float subtraction, where the target's NaN wins.
TEST(NanRule, TheLibrarysReferenceFollowsIt) {
    for (const NanCase &c : nan_cases) {
        float x[6];
        for (int i = 0; i < 6; ++i) x[i] = from_bits(c.x[i]);
        EXPECT_EQ(bits(library(c.formula, x)), c.rule) << "case " << (&c - nan_cases) << std::hex;
    }
}

} // namespace
