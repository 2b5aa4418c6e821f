// How results are told: lines and tables for people, JSON for programs.
#pragma once

#include "training.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace plexa_cli {

std::string percent(double fraction);

// ", LABEL accuracy 95.6% (43/45)" for classes; ", MSE ..., RMSE ..., MAE
// ..., R² ..." (in the targets' units) for numeric targets.
std::string figures_text(const Evaluation &evaluation, const DataSet &data, const std::string &label);

void print_confusion(const Evaluation &evaluation, const std::vector<std::string> &classes);

// Precision, recall and F1 per class and their macro average, as a table.
void print_class_scores(const Evaluation &evaluation, const std::vector<std::string> &classes);

// The figures of an evaluation: patterns, mean error, and the accuracy,
// confusion matrix and class scores, or the regression metrics.
nlohmann::json evaluation_json(const Evaluation &evaluation, const DataSet &data);

// One CSV row per epoch: training error, validation error and accuracy
// (fields left empty where there is no validation, or no classes).
std::string epoch_log(const Curve &curve);

// What a run was asked to do: the network's shape and parameters and the settings.
nlohmann::json settings_json(const TrainingSettings &settings, const Network *net);

} // namespace plexa_cli
