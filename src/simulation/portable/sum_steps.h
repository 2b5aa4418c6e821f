// The step of the portable kernel's running sums, shared by the forward pass
// and back-propagation: float(w * x + sum) with the sum held as a float in a
// double. The product of two floats is exact in a double (H3), so the double
// sum is the exact value rounded once, the value of a double fma, and its
// float is the model's unless it lies on a float midpoint or below 2^-126
// (a candidate, E12) after an inexact step (E13); E30 puts the steps
// together into sums.
#pragma once

#include "simulation/exactness.h"

namespace plexa {
namespace portable {

// One step; true when it lands on a candidate.
inline bool step(double &sum, float w, double x) {
    const double d = double(w) * x + sum;
    sum = double(float(d));
    return exactness::double_rounding_candidate(d);
}

// One step; true when it may differ from the model: a candidate after an
// inexact step.
inline bool doubtful_step(double &sum, float w, double x) {
    const double p = double(w) * x;
    const double d = p + sum;
    const bool doubt = exactness::double_rounding_candidate(d) && exactness::inexact_sum(p, sum, d);
    sum = double(float(d));
    return doubt;
}

// The units of a layer go through the loops this many at a time: as many
// sums side by side as keep the processor's adders busy while each waits
// for its conversions.
const int sums_side_by_side = 8;

} // namespace portable
} // namespace plexa
