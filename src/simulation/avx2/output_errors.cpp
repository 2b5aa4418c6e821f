// The output units' error terms and Error in the AVX2 kernel, for output
// layers of at most eight units: every unit at once in two vectors of four
// doubles, with no x87 operation and no branch per unit, where the scalar
// code takes each unit through an x87 subtraction, its own double chain and
// two tests. In a small network's evaluation this work follows the last
// logistic and ends the pattern.
#include "simulation/avx2/error_terms.h"
#include "simulation/avx2/kernel.h"
#include "simulation/avx2/logistic.h"
#include "simulation/avx2/vector.h"
#include "simulation/exactness.h"

namespace plexa {
namespace avx2 {
namespace {

// Four units: the errors float(target - o), each from one float
// subtraction (E49), the error terms float(((gain * o) * (1 - o)) * e) as
// error_terms_four computes them (E18), and e * e * 0.5, exact, for Error.
struct FourErrors {
    __m128 terms;
    Doubles half_squares;
    unsigned refused; // bits 0..3: terms left to the model, among them every NaN error
};

inline FourErrors four_errors(float gain, __m128 outputs, __m128 targets) {
    const Doubles o = _mm256_cvtps_pd(outputs);
    const Doubles e = _mm256_cvtps_pd(_mm_sub_ps(targets, outputs));
    const FourTerms terms = error_terms_four(gain, o, e);
    return {terms.value, _mm256_mul_pd(_mm256_mul_pd(e, e), _mm256_set1_pd(0.5)), terms.refused};
}

// Units first .. first + 3 of the output layer, of which `count` exist.
inline FourErrors four_errors_from(float gain, const Layer &out, const float *target, int first, int count) {
    return four_errors(gain, load_first(out.Outputs + first, count), load_first(target + first - 1, count));
}

} // namespace

// The lanes past the last unit hold an output and a target of zero: an
// error and a term of zero, never stored. Nothing is stored unless every
// value is the model's, so that the caller can start again from the same
// outputs and targets (which may be the same array).
bool output_errors(Layer &out, const float *target, float gain, float &error) {
    const int units = out.UnitCount;
    const FourErrors low = four_errors_from(gain, out, target, 1, units);
    const FourErrors high = units > 4 ? four_errors_from(gain, out, target, 5, units - 4) : low;
    alignas(32) double half_squares[narrow_units];
    _mm256_store_pd(half_squares, low.half_squares);
    _mm256_store_pd(half_squares + 4, high.half_squares);
    // float(((e * e) * 0.5) + error) one unit after the other (E19). The
    // sums are kept only when every term was accepted, and then every error
    // is finite (E49): no sum is a NaN, and the midpoint test alone remains.
    // The first is float(e * e * 0.5), the exact value rounded once (E50).
    float sum = float(half_squares[0]);
    bool on_midpoint = false;
    for (int i = 1; i < units; ++i) {
        const double d = half_squares[i] + double(sum);
        on_midpoint |= exactness::on_float_midpoint(d);
        sum = float(d);
    }
    if (((low.refused | high.refused << 4) & ((1u << units) - 1)) != 0 || on_midpoint) return false;
    store_first(out.Errors + 1, low.terms, units);
    if (units > 4) store_first(out.Errors + 5, high.terms, units - 4);
    error = sum;
    return true;
}

} // namespace avx2
} // namespace plexa
