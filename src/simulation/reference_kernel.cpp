#include "simulation/exp.h"
#include "simulation/kernels.h"
#include "simulation/model.h"

#include <cstdint>
#include <cstring>

// Every value that the reference stores comes from one of the functions of
// plexa::reference, compiled once and never inlined, which the fast kernels
// call for whatever they leave to the reference (E28). They give the NaNs of
// docs/nan.md, decided by the rule where the x87 may choose another (E32).
namespace plexa {
namespace {

float row_sum(const Layer &lower, const float *weights) {
    float sum = 0.0f;
    for (int j = 0; j <= lower.UnitCount; ++j) sum = model::sum_step(sum, weights[j], lower.Outputs[j]);
    return sum;
}

float column_sum(const Layer &upper, int i) {
    float sum = 0.0f;
    for (int j = 1; j <= upper.UnitCount; ++j) sum = model::sum_step(sum, upper.Weights[j][i], upper.Errors[j]);
    return sum;
}

uint32_t magnitude_bits(float value) {
    uint32_t b;
    std::memcpy(&b, &value, sizeof b);
    return b & 0x7FFFFFFF;
}

bool is_finite(float value) { return magnitude_bits(value) < 0x7F800000; }

bool all_finite(const float *values, int from, int to) {
    for (int k = from; k < to; ++k)
        if (!is_finite(values[k])) return false;
    return true;
}

// A sum that ends in a NaN: the largest NaN operand, or, with none, the
// default NaN that the x87 gave.
PLEXA_NO_INLINE float row_nan(const Layer &lower, const float *weights, float sum) {
    using model::larger_rank;
    using model::nan_rank;
    uint32_t rank = 0;
    for (int j = 0; j <= lower.UnitCount; ++j)
        rank = larger_rank(rank, larger_rank(nan_rank(weights[j]), nan_rank(lower.Outputs[j])));
    return rank ? model::nan_of_rank(rank) : sum;
}

PLEXA_NO_INLINE float column_nan(const Layer &upper, int i, float sum) {
    using model::larger_rank;
    using model::nan_rank;
    uint32_t rank = 0;
    for (int j = 1; j <= upper.UnitCount; ++j)
        rank = larger_rank(rank, larger_rank(nan_rank(upper.Weights[j][i]), nan_rank(upper.Errors[j])));
    return rank ? model::nan_of_rank(rank) : sum;
}

PLEXA_NO_INLINE float hidden_error_term_nan(float gain, float output, float sum, float term) {
    return model::nan_by_rule(term, gain, output, sum);
}

void adjust_rows(const Layer &lower, Layer &upper, int first, int last, int from, int to, float rate, float momentum) {
    for (int j = first; j <= last; ++j) {
        float *weights = upper.Weights[j];
        float *deltas = upper.WeightDeltas[j];
        const float term = upper.Errors[j];
        for (int k = from; k < to; ++k) {
            const float output = lower.Outputs[k];
            weights[k] = model::adjusted_weight(rate, term, output, momentum, deltas[k], weights[k]);
            deltas[k] = model::learning_term(rate, term, output);
        }
    }
}

// Rows beside a NaN or infinite rate, term or momentum, weight by weight: a
// formula with a NaN operand gives the largest one, and the x87 computes the
// others (whose only NaN can be the default one). A NaN rate or term is an
// operand of every formula of its row; without one, a delta has at most one
// NaN operand, the output.
void adjust_nan_row(const float *outputs, float *weights, float *deltas, int from, int to, uint32_t row_rank,
                    uint32_t momentum_rank) {
    using model::larger_rank;
    using model::nan_rank;
    for (int k = from; k < to; ++k) {
        const uint32_t of_delta = larger_rank(row_rank, nan_rank(outputs[k]));
        const uint32_t of_weight =
            larger_rank(larger_rank(of_delta, momentum_rank), larger_rank(nan_rank(deltas[k]), nan_rank(weights[k])));
        weights[k] = model::nan_of_rank(of_weight);
        deltas[k] = model::nan_of_rank(of_delta);
    }
}

void adjust_special_row(const float *outputs, float *weights, float *deltas, float term, int from, int to,
                        float rate, float momentum) {
    using model::larger_rank;
    using model::nan_rank;
    const uint32_t momentum_rank = nan_rank(momentum);
    for (int k = from; k < to; ++k) {
        const float output = outputs[k];
        const uint32_t of_weight = larger_rank(larger_rank(nan_rank(output), momentum_rank),
                                               larger_rank(nan_rank(deltas[k]), nan_rank(weights[k])));
        weights[k] = of_weight ? model::nan_of_rank(of_weight)
                               : model::adjusted_weight(rate, term, output, momentum, deltas[k], weights[k]);
        deltas[k] = model::learning_term(rate, term, output);
    }
}

PLEXA_NO_INLINE void adjust_special_rows(const Layer &lower, Layer &upper, int first, int last, int from, int to,
                                         float rate, float momentum) {
    for (int j = first; j <= last; ++j) {
        const float term = upper.Errors[j];
        const uint32_t row_rank = model::larger_rank(model::nan_rank(rate), model::nan_rank(term));
        if (row_rank)
            adjust_nan_row(lower.Outputs, upper.Weights[j], upper.WeightDeltas[j], from, to, row_rank,
                           model::nan_rank(momentum));
        else
            adjust_special_row(lower.Outputs, upper.Weights[j], upper.WeightDeltas[j], term, from, to, rate, momentum);
    }
}

// A running sum that a fast kernel found infinite: the fast sum is the
// model's up to its first infinity, and every later step left it that
// infinity (else it would be a NaN), so the model's steps leave it too (E14).
float row_sum_to_infinity(const Layer &lower, const float *weights) {
    float sum = 0.0f;
    for (int j = 0; j <= lower.UnitCount && is_finite(sum); ++j)
        sum = model::sum_step(sum, weights[j], lower.Outputs[j]);
    return sum;
}

float column_sum_to_infinity(const Layer &upper, int i) {
    float sum = 0.0f;
    for (int j = 1; j <= upper.UnitCount && is_finite(sum); ++j)
        sum = model::sum_step(sum, upper.Weights[j][i], upper.Errors[j]);
    return sum;
}

} // namespace

namespace reference {

PLEXA_NO_INLINE float net_input(const Layer &lower, const float *weights) {
    const float sum = row_sum(lower, weights);
    return model::redo_by_rule(sum) ? row_nan(lower, weights, sum) : sum;
}

PLEXA_NO_INLINE float unit_output(float gain, float net) { return model::logistic(gain, net); }

PLEXA_NO_INLINE float back_sum(const Layer &upper, int i) {
    const float sum = column_sum(upper, i);
    return model::redo_by_rule(sum) ? column_nan(upper, i, sum) : sum;
}

// A fast sum that is NaN may have met a NaN operand, and then the sum is the
// largest one with no x87 pass; an infinite one met none.
PLEXA_NO_INLINE float non_finite_net_input(const Layer &lower, const float *weights, float fast_sum) {
    if (fast_sum == fast_sum) return row_sum_to_infinity(lower, weights);
    const float nan = row_nan(lower, weights, 0.0f);
    return nan != nan ? nan : net_input(lower, weights);
}

PLEXA_NO_INLINE float non_finite_back_sum(const Layer &upper, int i, float fast_sum) {
    if (fast_sum == fast_sum) return column_sum_to_infinity(upper, i);
    const float nan = column_nan(upper, i, 0.0f);
    return nan != nan ? nan : back_sum(upper, i);
}

PLEXA_NO_INLINE float hidden_error_term(float gain, float output, float sum) {
    const float term = model::error_term(gain, output, sum);
    return model::redo_by_rule(term) ? hidden_error_term_nan(gain, output, sum, term) : term;
}

// A whole layer in one call: small layers spend as much on calls as on
// the arithmetic. With rate, term and momentum finite, rate * term meets
// each output and momentum each delta as numbers, and their sum meets the
// old weight, which model::adjusted_weight loads into a register first: no
// signalling NaN read from memory meets a second NaN.
PLEXA_NO_INLINE void adjust_block(const Layer &lower, Layer &upper, int first, int last, int from, int to,
                                  float rate, float momentum) {
    if (model::x87_model && !(is_finite(rate) && is_finite(momentum) && all_finite(upper.Errors, first, last + 1)))
        return adjust_special_rows(lower, upper, first, last, from, to, rate, momentum);
    adjust_rows(lower, upper, first, last, from, to, rate, momentum);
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
