// The numeric model: the exact arithmetic of every formula, and the
// definition that every faster path must reproduce bit for bit.
//
// Operands are floats and enter exactly; each operation inside a formula runs
// in extended precision (a 64-bit significand: the x87 type, or Extended with
// the same bits) with rounding to nearest even; the result is rounded to a
// float only where it is stored, which is where each function below returns.
// The bracketing is the order of the operations and decides the rounding.
#pragma once

#include "simulation/exp.h"
#include "simulation/extended.h"

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>

namespace plexa {
namespace model {

// The x87 type where long double is it, else the library's own in integer
// arithmetic, which gives the same bits (PLEXA_PORTABLE_MODEL forces it, so
// that it can be tested against the x87 on x86). Other long doubles (IEEE
// quad on aarch64 Linux, double under MSVC and on Apple's arm64) would give
// other results.
#if !defined(PLEXA_PORTABLE_MODEL) && FLT_RADIX == 2 && LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384 && \
    LDBL_MIN_EXP == -16381
using extended = long double;
#else
using extended = Extended;
#endif

// Each formula takes the extended type as a parameter, so that the tests can
// compute it with both types on x86.

// One step of a weighted sum: float((weight * value) + sum).
template <typename E = extended>
inline float sum_step(float sum, float weight, float value) {
    return static_cast<float>(E(weight) * E(value) + E(sum));
}

// The exponent of the logistic, (-gain) * net: a double, where the product
// of two floats is exact. A NaN is decided before the product (docs/nan.md):
// which operand's NaN a product gives depends on the order the compiler puts
// them in, and AArch64's fnmul computes -(gain * net), flipping net's NaN.
// An infinity times zero gives the x87's default NaN, which is negative, as
// x86 and AArch64 give it here; s390x's own is positive.
inline double logistic_exponent(float gain, float net) {
    if (gain != gain) return -static_cast<double>(gain);
    if (net != net) return net;
    const double x = -static_cast<double>(gain) * static_cast<double>(net);
    return x == x ? x : -std::numeric_limits<double>::quiet_NaN();
}

// The logistic unit: float(1 / (exp(-gain * net) + 1)).
template <typename E = extended>
inline float logistic(float gain, float net) {
    const double x = logistic_exponent(gain, net);
    return static_cast<float>(E(1.0) / (E(exp_double(x)) + E(1.0)));
}

// An output unit's error: float(target - output).
template <typename E = extended>
inline float output_error(float target, float output) {
    return static_cast<float>(E(target) - E(output));
}

// An error term: float(((gain * output) * (1 - output)) * factor), the slope
// of the logistic at the output times the unit's error or back-propagated sum.
template <typename E = extended>
inline float error_term(float gain, float output, float factor) {
    return static_cast<float>(E(gain) * E(output) * (E(1.0) - E(output)) * E(factor));
}

// One step of Error: float(((e * e) * 0.5) + error).
template <typename E = extended>
inline float add_half_square(float error, float e) {
    return static_cast<float>(E(e) * E(e) * E(0.5) + E(error));
}

// The learning-rate term stored as a weight's delta: float((rate * term) * output).
template <typename E = extended>
inline float learning_term(float rate, float term, float output) {
    return static_cast<float>(E(rate) * E(term) * E(output));
}

// An operand loaded into an x87 register before its operation, so that a
// signalling NaN is quiet by then: read straight from memory by fadd, it
// would lose to any quiet NaN (docs/nan.md).
template <typename E>
inline E in_register(float value) {
    return E(value);
}

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
template <>
inline long double in_register<long double>(float value) {
    long double x = value;
    __asm__("" : "+t"(x));
    return x;
}
#endif

// The adjusted weight:
// float((((rate * term) * output) + (momentum * delta)) + weight).
template <typename E = extended>
inline float adjusted_weight(float rate, float term, float output, float momentum, float delta,
                             float weight) {
    return static_cast<float>(E(rate) * E(term) * E(output) + E(momentum) * E(delta) + in_register<E>(weight));
}

// ---- Which NaN (docs/nan.md)

// The NaN of a formula with NaN operands: the rule keeps the larger of two
// (by payload, then the positive one), and the default NaN of an invalid
// operation is the least of all, so whatever the order of the operations the
// result is the largest NaN operand made quiet (the logistic, whose exponent
// negates gain, aside). nan_rank orders the NaNs so, and is 0 for a number.
inline uint32_t nan_rank(float value) {
    uint32_t b;
    std::memcpy(&b, &value, sizeof b);
    const uint32_t magnitude = b & 0x7FFFFFFF;
    return magnitude > 0x7F800000 ? ((magnitude | 0x00400000) << 1) | (~b >> 31) : 0;
}

inline float nan_of_rank(uint32_t rank) {
    const uint32_t b = (rank >> 1) | (rank & 1 ? 0 : 0x80000000);
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

inline uint32_t larger_rank(uint32_t a, uint32_t b) { return a > b ? a : b; }

// Whether the x87 computes the formulas. It may give another NaN than the
// rule where two NaNs meet (a signalling NaN read from memory loses to any
// quiet one; a compiler may use float arithmetic where the numbers are the
// same); a result that is not a NaN met none.
constexpr bool x87_model = !std::is_same<extended, Extended>::value;

// Whether an x87 result is a NaN to decide by the rule.
inline bool redo_by_rule(float result) { return x87_model && result != result; }

// The rule's NaN for a NaN result of the floats given.
template <typename... Floats>
inline float nan_by_rule(float result, Floats... operands) {
    uint32_t rank = 0;
    for (float x : {operands...}) rank = larger_rank(rank, nan_rank(x));
    return rank ? nan_of_rank(rank) : result;
}

} // namespace model
} // namespace plexa
