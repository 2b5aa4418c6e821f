#include "simulation/exp.h"

#include <cstdint>
#include <cstring>
#include <limits>

// x = k ln2 + r with |r| <= ln2/2, ln2 split so that k * ln2_high is exact;
// e^r = 1 + 2r / (2 - R(r)) with R a minimax polynomial in r^2 whose error
// is below 2^-59. The result is within one unit in the last place.
namespace plexa {
namespace {

const double ln2_high = 6.93147180369123816490e-01;
const double ln2_low = 1.90821492927058770002e-10;
const double inv_ln2 = 1.44269504088896338700e+00;
const double p1 = 1.66666666666666019037e-01;
const double p2 = -2.77777777770155933842e-03;
const double p3 = 6.61375632143793436117e-05;
const double p4 = -1.65339022054652515390e-06;
const double p5 = 4.13813679705723846039e-08;
const double overflow_above = 7.09782712893383973096e+02;
const double underflow_below = -7.45133219101941108420e+02;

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
    if (magnitude > 0.5 * 6.93147180559945286227e-01) {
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
