#include "simulation/exp.h"

#include <cstdint>
#include <cstring>
#include <limits>

// Every operation must be one IEEE double operation: x87 arithmetic with its
// wider intermediates would give other bits.
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "exp.cpp needs double arithmetic evaluated in double (SSE2), not in x87 extended precision"
#endif

// x = k ln2 + r with |r| <= ln2/2, ln2 split so that k * ln2_high is exact;
// e^r = 1 + 2r / (2 - R(r)) with R a minimax polynomial in r^2 whose error
// is below 2^-59 (the constants of exp.h, E16). The result is within one
// unit in the last place of e^x, one of the two doubles on either side of
// it: a bound measured, not proved (E16; tests/exp_test.cpp). Subnormal
// results are scaled in two steps and rounded twice, within one unit of the
// subnormal spacing.
namespace plexa {
namespace {

using namespace exp_constants;

double power_of_two(int k) {
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

} // namespace

double exp_double(double x) {
    if (x != x) return x + x;
    if (x > overflow_above) return std::numeric_limits<double>::infinity();
    if (x < underflow_below) return 0.0;

    const double magnitude = x < 0 ? -x : x;
    if (magnitude < 0x1p-28) return 1.0 + x;

    int k = 0;
    double high = x, low = 0.0;
    if (magnitude > half_ln2) {
        k = static_cast<int>(inv_ln2 * x + (x < 0 ? -0.5 : 0.5));
        high = x - k * ln2_high;
        low = k * ln2_low;
    }
    const double r = high - low;
    const double t = r * r;
    const double c = r - t * (p1 + t * (p2 + t * (p3 + t * (p4 + t * p5))));
    if (k == 0) return 1.0 - ((r * c) / (c - 2.0) - r);

    const double y = 1.0 - ((low - (r * c) / (2.0 - c)) - high);
    // 2^k alone may not be representable at the ends of the range.
    if (k > 1023) return y * 2.0 * power_of_two(k - 1);
    if (k < -1021) return y * power_of_two(k + 1000) * power_of_two(-1000);
    return y * power_of_two(k);
}

} // namespace plexa
