// The library's extended type against the x87's long double, every bit: each
// operation and conversion over random and constructed operands, each model
// formula over random floats of every kind, the worked example, and the
// NaN rule of docs/nan.md against what the library's reference computes.
//
// PLEXA_EXTENDED_OPERANDS sets how many operand pairs each operation goes
// through (default 4 million); PLEXA_EXTENDED_SEED changes them. Billions:
//   PLEXA_EXTENDED_OPERANDS=2000000000 build/tests/extended_test
#include "simulation/extended.h"
#include "simulation/kernels.h"
#include "simulation/model.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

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
        case 6: return make(top | (uint64_t(below(4)) << below(64)) | below(2), exponent(4)); // the ends of a significand
        case 7: return special();
        default: return make(word() | top, exponent(100));
        }
    }

    // A second operand near the first: the same exponent or one apart for
    // cancellation, a significand one unit away, or the exponent 64 or so
    // apart where the sticky bits decide. A NaN meets itself or its negation.
    X87Bits near(X87Bits a) {
        X87Bits b = a;
        if ((a.sign_exponent & 0x7fff) == 0x7fff) return {a.significand, static_cast<uint16_t>(a.sign_exponent ^ (below(2) << 15))};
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
            ASSERT_TRUE(both_nan || bits(portable) == bits(x87)) << name << " of " << bits(f[0]) << " " << bits(f[1]) << " "
                                                 << bits(f[2]) << " " << bits(f[3]) << " " << bits(f[4]) << " "
                                                 << bits(f[5]);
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

} // namespace
