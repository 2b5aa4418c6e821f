// The figures people read off a model: for numeric targets the errors in
// the targets' own units, for classes precision, recall and F1 per class.
#pragma once

#include <cstddef>
#include <vector>

namespace plexa_cli {

// Errors of numeric predictions, gathered a row at a time in constant memory.
class RegressionMetrics {
  public:
    explicit RegressionMetrics(std::size_t outputs = 0);

    void add(const float *predicted, const float *target);

    std::size_t rows() const { return rows_; }
    double mse() const;  // over every output of every row
    double rmse() const;
    double mae() const;
    // The mean over the outputs of 1 - (squared error / squared deviation
    // from the output's mean); a constant output scores 1 when predicted
    // exactly and 0 otherwise.
    double r2() const;

  private:
    struct Output {
        double squared = 0, absolute = 0;
        double mean = 0, deviation = 0; // of the targets (Welford), deviation summed squared
    };
    std::vector<Output> outputs_;
    std::size_t rows_ = 0;
};

// [true class][predicted class]
using Confusion = std::vector<std::vector<std::size_t>>;

struct ClassScores {
    double precision = 0, recall = 0, f1 = 0; // 0 where nothing was predicted or there is nothing to find
    std::size_t support = 0;                  // rows of the class
};

// One per class, from the confusion matrix.
std::vector<ClassScores> class_scores(const Confusion &confusion);

// The unweighted mean of each figure over the classes; support is the total.
ClassScores macro_average(const std::vector<ClassScores> &scores);

} // namespace plexa_cli
