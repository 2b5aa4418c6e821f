// The numeric model: the exact arithmetic of every formula, and the
// definition that every faster path must reproduce bit for bit.
//
// Operands are floats and enter exactly; each operation inside a formula runs
// in extended precision (the x87 type with a 64-bit significand on x86) with
// rounding to nearest even; the result is rounded to a float only where it is
// stored, which is where each function below returns. The bracketing is the
// order of the operations and decides the rounding.
#pragma once

#include "simulation/exp.h"

#include <limits>

namespace plexa {
namespace model {

using extended = long double;

// The bits of every formula rest on this: a build whose long double is
// another type (IEEE quad on aarch64 Linux, double under MSVC and on Apple's
// arm64) would compute other results, so it stops here.
static_assert(std::numeric_limits<extended>::radix == 2 && std::numeric_limits<extended>::digits == 64 &&
                  std::numeric_limits<extended>::max_exponent == 16384 &&
                  std::numeric_limits<extended>::min_exponent == -16381,
              "the numeric model needs long double to be the x87 extended type (64-bit significand); "
              "this compiler's long double is another type");

// One step of a weighted sum: float((weight * value) + sum).
inline float sum_step(float sum, float weight, float value) {
    return static_cast<float>(extended(weight) * extended(value) + extended(sum));
}

// The logistic unit: float(1 / (exp(-gain * net) + 1)). The exponent is a
// double, where the product of two floats is exact.
inline float logistic(float gain, float net) {
    const double x = -static_cast<double>(gain) * static_cast<double>(net);
    return static_cast<float>(extended(1.0) / (extended(exp_double(x)) + extended(1.0)));
}

// An output unit's error: float(target - output).
inline float output_error(float target, float output) {
    return static_cast<float>(extended(target) - extended(output));
}

// An error term: float(((gain * output) * (1 - output)) * factor), the slope
// of the logistic at the output times the unit's error or back-propagated sum.
inline float error_term(float gain, float output, float factor) {
    return static_cast<float>(extended(gain) * extended(output) * (extended(1.0) - extended(output)) *
                              extended(factor));
}

// One step of Error: float(((e * e) * 0.5) + error).
inline float add_half_square(float error, float e) {
    return static_cast<float>(extended(e) * extended(e) * extended(0.5) + extended(error));
}

// The learning-rate term stored as a weight's delta: float((rate * term) * output).
inline float learning_term(float rate, float term, float output) {
    return static_cast<float>(extended(rate) * extended(term) * extended(output));
}

// The adjusted weight:
// float((((rate * term) * output) + (momentum * delta)) + weight).
inline float adjusted_weight(float rate, float term, float output, float momentum, float delta,
                             float weight) {
    return static_cast<float>(extended(rate) * extended(term) * extended(output) +
                              extended(momentum) * extended(delta) + extended(weight));
}

} // namespace model
} // namespace plexa
