/*
 * Turns predictions into quality figures in two ways. For numeric targets, add folds one row at a
 * time into running sums per output, and mse, rmse, mae and r2 divide those sums only when asked.
 * For classes, class_scores reads a finished confusion matrix and macro_average condenses its
 * result into one entry.
 */
#include "metrics.h"

#include <cmath>

namespace plexa_cli {

RegressionMetrics::RegressionMetrics(std::size_t outputs) : outputs_(outputs) {}

void RegressionMetrics::add(const float *predicted, const float *target) {
    // Counted first, because the update of the mean below divides by it.
    ++rows_;
    for (std::size_t k = 0; k < outputs_.size(); ++k) {
        Output &o = outputs_[k];
        const double error = double(predicted[k]) - double(target[k]);
        o.squared += error * error;
        o.absolute += std::fabs(error);
        // Welford's update keeps the deviation exact where the targets are large and close together.
        const double step = double(target[k]) - o.mean;
        o.mean += step / double(rows_);
        // One factor uses the mean before this target, the other the mean after it. Targets 1 and
        // 3 give means 1 and 2 and a deviation of 0 + 2 * (3 - 2) = 2.
        o.deviation += step * (double(target[k]) - o.mean);
    }
}

double RegressionMetrics::mse() const {
    double sum = 0;
    for (const Output &o : outputs_) sum += o.squared;
    return rows_ ? sum / double(rows_ * outputs_.size()) : 0.0;
}

double RegressionMetrics::rmse() const { return std::sqrt(mse()); }

double RegressionMetrics::mae() const {
    double sum = 0;
    for (const Output &o : outputs_) sum += o.absolute;
    return rows_ ? sum / double(rows_ * outputs_.size()) : 0.0;
}

double RegressionMetrics::r2() const {
    double sum = 0;
    for (const Output &o : outputs_) sum += o.deviation > 0 ? 1 - o.squared / o.deviation : o.squared == 0 ? 1 : 0;
    return outputs_.empty() ? 0.0 : sum / double(outputs_.size());
}

std::vector<ClassScores> class_scores(const Confusion &confusion) {
    std::vector<ClassScores> scores(confusion.size());
    for (std::size_t c = 0; c < confusion.size(); ++c) {
        std::size_t predicted = 0;
        // Column c adds up to the predictions of the class and row c to its true members, so the
        // matrix must be square. With rows {3,1} and {2,4}, class 0 has precision 3/5, recall 3/4
        // and F1 2/3.
        for (const auto &row : confusion) predicted += row[c];
        for (std::size_t count : confusion[c]) scores[c].support += count;
        const double right = double(confusion[c][c]);
        ClassScores &s = scores[c];
        s.precision = predicted ? right / double(predicted) : 0;
        s.recall = s.support ? right / double(s.support) : 0;
        s.f1 = s.precision + s.recall > 0 ? 2 * s.precision * s.recall / (s.precision + s.recall) : 0;
    }
    return scores;
}

ClassScores macro_average(const std::vector<ClassScores> &scores) {
    ClassScores mean;
    for (const ClassScores &s : scores) {
        mean.precision += s.precision;
        mean.recall += s.recall;
        mean.f1 += s.f1;
        mean.support += s.support;
    }
    // An empty list gives zeros instead of a division by zero.
    if (scores.empty()) return mean;
    const double n = double(scores.size());
    mean.precision /= n;
    mean.recall /= n;
    mean.f1 /= n;
    return mean;
}

} // namespace plexa_cli
