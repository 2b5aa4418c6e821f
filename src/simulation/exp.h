// The double-precision exponential of the logistic units.
#pragma once

namespace plexa {

// The constants of exp_double; the tests take its edges from them.
namespace exp_constants {
constexpr double ln2_high = 6.93147180369123816490e-01;
constexpr double ln2_low = 1.90821492927058770002e-10;
constexpr double inv_ln2 = 1.44269504088896338700e+00;
constexpr double half_ln2 = 0.5 * 6.93147180559945286227e-01;
constexpr double p1 = 1.66666666666666019037e-01;
constexpr double p2 = -2.77777777770155933842e-03;
constexpr double p3 = 6.61375632143793436117e-05;
constexpr double p4 = -1.65339022054652515390e-06;
constexpr double p5 = 4.13813679705723846039e-08;
constexpr double overflow_above = 7.09782712893383973096e+02;
constexpr double underflow_below = -7.45133219101941108420e+02;
} // namespace exp_constants

// e^x from IEEE basic operations alone, so that it gives the same bits on
// every machine and compiler: error below one unit in the last place.
// Above 709.78 it gives +infinity, below -745.13 it gives +0.0.
double exp_double(double x);

} // namespace plexa
