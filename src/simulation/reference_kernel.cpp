#include "simulation/exp.h"
#include "simulation/kernels.h"
#include "simulation/model.h"

#include <cstdint>
#include <cstring>

// Every value that the reference stores comes from one of the functions of
// plexa::reference, compiled once and never inlined, which the fast kernels
// call for whatever they leave to the reference (E28). They give the NaNs of
// docs/nan.md: where the x87 may choose another, they compute with Extended
// (E29).
namespace plexa {
namespace {

template <typename E>
float row_sum(const Layer &lower, const float *weights) {
    float sum = 0.0f;
    for (int j = 0; j <= lower.UnitCount; ++j) sum = model::sum_step<E>(sum, weights[j], lower.Outputs[j]);
    return sum;
}

template <typename E>
float column_sum(const Layer &upper, int i) {
    float sum = 0.0f;
    for (int j = 1; j <= upper.UnitCount; ++j) sum = model::sum_step<E>(sum, upper.Weights[j][i], upper.Errors[j]);
    return sum;
}

template <typename E>
void adjust_row(const float *outputs, float *weights, float *deltas, float term, int from, int to, float rate,
                float momentum) {
    for (int k = from; k < to; ++k) {
        const float output = outputs[k];
        weights[k] = model::adjusted_weight<E>(rate, term, output, momentum, deltas[k], weights[k]);
        deltas[k] = model::learning_term<E>(rate, term, output);
    }
}

uint32_t magnitude_bits(float value) {
    uint32_t b;
    std::memcpy(&b, &value, sizeof b);
    return b & 0x7FFFFFFF;
}

bool is_finite(float value) { return magnitude_bits(value) < 0x7F800000; }

bool is_signalling(float value) { return magnitude_bits(value) - 0x7F800001u < 0x003FFFFFu; }

bool any_signalling(const float *values, int from, int to) {
    for (int k = from; k < to; ++k)
        if (is_signalling(values[k])) return true;
    return false;
}

// Where two NaNs meet, the x87 keeps the one with the larger significand, as
// the rule does, unless one is a signalling NaN read from memory, which loses
// whatever the payloads. The library's arithmetic makes quiet NaNs only, so a
// signalling one is an operand that the host or a network file gave.
//
// A sum that is not a NaN met no NaN, and one whose operands are all quiet
// met only quiet NaNs: the x87's sum is the rule's; the others are summed
// again with Extended, out of line (inlined, it would crowd the x87 loops).
PLEXA_NO_INLINE float net_input_by_rule(const Layer &lower, const float *weights, float sum) {
    const int n = lower.UnitCount + 1;
    if (!any_signalling(weights, 0, n) && !any_signalling(lower.Outputs, 0, n)) return sum;
    return row_sum<Extended>(lower, weights);
}

PLEXA_NO_INLINE float back_sum_by_rule(const Layer &upper, int i, float sum) {
    for (int j = 1; j <= upper.UnitCount; ++j)
        if (is_signalling(upper.Weights[j][i]) || is_signalling(upper.Errors[j])) return column_sum<Extended>(upper, i);
    return sum;
}

PLEXA_NO_INLINE float hidden_error_term_by_rule(float gain, float output, float sum) {
    return model::error_term<Extended>(gain, output, sum);
}

bool all_finite(const float *values, int from, int to) {
    for (int k = from; k < to; ++k)
        if (!is_finite(values[k])) return false;
    return true;
}

template <typename E>
void adjust_rows(const Layer &lower, Layer &upper, int first, int last, int from, int to, float rate,
                 float momentum) {
    for (int j = first; j <= last; ++j)
        adjust_row<E>(lower.Outputs, upper.Weights[j], upper.WeightDeltas[j], upper.Errors[j], from, to, rate,
                      momentum);
}

// In a row of weights, rate * term meets each output, momentum each delta,
// and their sum the old weight, which model::adjusted_weight loads into a
// register first (quiet, if a NaN). So with rate, term and momentum finite
// the x87 follows the rule. Beside a NaN or infinite one, a signalling output
// or delta may meet another NaN; a row with a signalling operand then goes
// to Extended.
PLEXA_NO_INLINE void adjust_special_rows(const Layer &lower, Layer &upper, int first, int last, int from, int to,
                                         float rate, float momentum) {
    const bool signalling = is_signalling(rate) || is_signalling(momentum) || any_signalling(lower.Outputs, from, to);
    for (int j = first; j <= last; ++j) {
        if (signalling || is_signalling(upper.Errors[j]) || any_signalling(upper.WeightDeltas[j], from, to))
            adjust_rows<Extended>(lower, upper, j, j, from, to, rate, momentum);
        else
            adjust_rows<model::extended>(lower, upper, j, j, from, to, rate, momentum);
    }
}

} // namespace

namespace reference {

PLEXA_NO_INLINE float net_input(const Layer &lower, const float *weights) {
    const float sum = row_sum<model::extended>(lower, weights);
    return model::redo_by_rule(sum) ? net_input_by_rule(lower, weights, sum) : sum;
}

PLEXA_NO_INLINE float unit_output(float gain, float net) { return model::logistic(gain, net); }

PLEXA_NO_INLINE float back_sum(const Layer &upper, int i) {
    const float sum = column_sum<model::extended>(upper, i);
    return model::redo_by_rule(sum) ? back_sum_by_rule(upper, i, sum) : sum;
}

PLEXA_NO_INLINE float hidden_error_term(float gain, float output, float sum) {
    const float term = model::error_term(gain, output, sum);
    return model::redo_by_rule(term) ? hidden_error_term_by_rule(gain, output, sum) : term;
}

// A whole layer in one call: small layers spend as much on calls as on
// the arithmetic.
PLEXA_NO_INLINE void adjust_block(const Layer &lower, Layer &upper, int first, int last, int from, int to,
                                  float rate, float momentum) {
    if (model::x87_model && !(is_finite(rate) && is_finite(momentum) && all_finite(upper.Errors, first, last + 1)))
        return adjust_special_rows(lower, upper, first, last, from, to, rate, momentum);
    adjust_rows<model::extended>(lower, upper, first, last, from, to, rate, momentum);
}

} // namespace reference

namespace {

void propagate(const Layer &lower, Layer &upper, float gain) {
    for (int i = 1; i <= upper.UnitCount; ++i)
        upper.Outputs[i] = reference::unit_output(gain, reference::net_input(lower, upper.Weights[i]));
}

void backpropagate(const Layer &upper, Layer &lower, float gain) {
    for (int i = 1; i <= lower.UnitCount; ++i)
        lower.Errors[i] = reference::hidden_error_term(gain, lower.Outputs[i], reference::back_sum(upper, i));
}

void adjust(const Layer &lower, Layer &upper, float rate, float momentum) {
    reference::adjust_block(lower, upper, 1, upper.UnitCount, 0, lower.UnitCount + 1, rate, momentum);
}

} // namespace

const Kernel reference_kernel = {"reference", propagate, backpropagate, adjust};

} // namespace plexa
