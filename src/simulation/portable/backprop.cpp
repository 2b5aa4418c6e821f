// Back-propagation in the portable kernel: the back-propagated sums of a
// lower layer's units eight at a time, the columns of every row of the upper
// layer side by side, each in double steps (sum_steps.h); then the hidden
// units' error terms in doubles with an error bound (E18).
#include "simulation/exactness.h"
#include "simulation/portable/kernel.h"
#include "simulation/portable/sum_steps.h"

namespace plexa {
namespace portable {
namespace {

// The back-propagated sum of lower unit i, every step tested; false when a
// step may differ from the model.
bool checked_back_sum(const Layer &upper, int i, float &sum) {
    double s = 0.0;
    bool doubt = false;
    for (int j = 1; j <= upper.UnitCount; ++j) doubt |= doubtful_step(s, upper.Weights[j][i], upper.Errors[j]);
    sum = float(s);
    return !doubt;
}

// Error terms of lower units first .. first + U - 1. The sums run side by
// side without a branch; if a step of one of them lands on a candidate, each
// is summed again with the exact test. A sum in doubt, or infinite or NaN
// (E30), and an error term that the bound does not settle (E18), go to the
// reference.
template <int U> void error_terms(const Layer &upper, Layer &lower, int first, float gain) {
    double sums[U];
    for (int u = 0; u < U; ++u) sums[u] = 0.0;
    bool candidate = false;
    for (int j = 1; j <= upper.UnitCount; ++j) {
        const float *row = upper.Weights[j] + first;
        const double x = upper.Errors[j];
        for (int u = 0; u < U; ++u) candidate |= step(sums[u], row[u], x);
    }
    for (int u = 0; u < U; ++u) {
        const int i = first + u;
        float sum = float(sums[u]);
        if ((candidate && !checked_back_sum(upper, i, sum)) || !exactness::finite(sum))
            sum = reference::back_sum(upper, i);
        const float output = lower.Outputs[i];
        float term;
        if (!exactness::error_term(gain, output, sum, term)) term = reference::hidden_error_term(gain, output, sum);
        lower.Errors[i] = term;
    }
}

using ErrorTerms = void (*)(const Layer &, Layer &, int, float);
const ErrorTerms error_terms_of[sums_side_by_side] = {error_terms<1>, error_terms<2>, error_terms<3>,
                                                      error_terms<4>, error_terms<5>, error_terms<6>,
                                                      error_terms<7>, error_terms<8>};

} // namespace

void backpropagate(const Layer &upper, Layer &lower, float gain) {
    for (int first = 1; first <= lower.UnitCount; first += sums_side_by_side) {
        const int units = lower.UnitCount + 1 - first;
        error_terms_of[(units < sums_side_by_side ? units : sums_side_by_side) - 1](upper, lower, first, gain);
    }
}

} // namespace portable
} // namespace plexa
