// The library's own exponential: within one unit in the last place of the
// true value (checked against long double; the measured bound of E16 in
// docs/exactness.md), and the same bits on every build.
#include "simulation/exp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using plexa::exp_double;

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// |got - e^x| in units in the last place of the double nearest e^x.
double error_in_units(double x, double got) {
    const long double exact = std::exp(static_cast<long double>(x));
    const double nearest = static_cast<double>(exact);
    double unit = std::nextafter(nearest, std::numeric_limits<double>::infinity()) - nearest;
    if (nearest == 0) unit = std::numeric_limits<double>::denorm_min();
    return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / unit);
}

// Arguments spread over the whole range, over the logistic's working range
// and near zero, and at the ends of every branch.
std::vector<double> arguments(int per_range) {
    std::mt19937_64 rng(7);
    std::vector<double> xs;
    const double ranges[][2] = {{-745.13, 709.78}, {-110.0, 110.0}, {-1.0, 1.0}, {-1e-6, 1e-6}};
    for (const auto &r : ranges) {
        std::uniform_real_distribution<double> d(r[0], r[1]);
        for (int i = 0; i < per_range; ++i) xs.push_back(d(rng));
    }
    const double edges[] = {0x1p-28, plexa::exp_constants::half_ln2, 708.0, 708.39, 709.78, 745.13};
    for (double edge : edges)
        for (double sign : {1.0, -1.0})
            for (int step = -3; step <= 3; ++step) {
                double x = sign * edge;
                for (int s = 0; s < std::abs(step); ++s) x = std::nextafter(x, step < 0 ? -1e9 : 1e9);
                xs.push_back(x);
            }
    return xs;
}

TEST(ExpDouble, WithinOneUnitInTheLastPlace) {
    if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "no extended long double here";
    double worst = 0, worst_x = 0;
    for (double x : arguments(400000)) {
        const double y = exp_double(x);
        if (x > plexa::exp_constants::overflow_above || x < plexa::exp_constants::underflow_below) continue;
        const double error = error_in_units(x, y);
        if (error > worst) worst = error, worst_x = x;
    }
    EXPECT_LT(worst, 1.0) << "at x = " << worst_x;
    std::printf("largest error %.3f units in the last place, at x = %.17g\n", worst, worst_x);
}

TEST(ExpDouble, EndsOfTheRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double x, expected;
    } cases[] = {
        {0.0, 1.0},     {-0.0, 1.0},      {1e-300, 1.0},    {-1e-300, 1.0},  {709.79, inf},
        {1000.0, inf},  {inf, inf},       {-745.2, 0.0},    {-1000.0, 0.0},  {-inf, 0.0},
    };
    for (const auto &c : cases) EXPECT_EQ(bits(exp_double(c.x)), bits(c.expected)) << c.x;
    EXPECT_TRUE(std::isnan(exp_double(std::numeric_limits<double>::quiet_NaN())));
    // The largest finite value; the last subnormal step before zero is the
    // first case of SameBitsOnEveryBuild.
    EXPECT_TRUE(std::isfinite(exp_double(709.78)));
}

// Values this build gives; every other build (with or without FMA, 32 or 64
// bits, any operating system) must give them too, since the function uses
// IEEE double operations alone.
TEST(ExpDouble, SameBitsOnEveryBuild) {
    const struct {
        double x;
        uint64_t expected;
    } cases[] = {
        {-745, 0x0000000000000001ull},
        {-708.5, 0x000e6cf6d08897acull},
        {-103.97, 0x369008843e713351ull},
        {-87.340000000000003, 0x380fe3be522c7e05ull},
        {-17.329999999999998, 0x3e5ff53091562cebull},
        {-1, 0x3fd78b56362cef38ull},
        {-0.34657359027997264, 0x3fe6a09e667f3bccull},
        {-1.0000000000000001e-09, 0x3fefffffff768fa1ull},
        {0.25, 0x3ff48b5e3c3e8186ull},
        {0.5, 0x3ffa61298e1e069cull},
        {1, 0x4005bf0a8b14576aull},
        {2.5, 0x40285d6fd931e0bbull},
        {17.329999999999998, 0x418005698b65eea9ull},
        {88, 0x47df1056dc7bf22dull},
        {709.70000000000005, 0x7fed75ae7a50ee14ull},
    };
    for (const auto &c : cases) EXPECT_EQ(bits(exp_double(c.x)), c.expected) << c.x;
}

} // namespace
