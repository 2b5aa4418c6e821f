/*
 * Formats an Evaluation, a training Curve and the settings of a run, as text for people and as
 * JSON or CSV for programs. Whether the data is scored as classes decides which part of an
 * Evaluation is told: the accuracy and confusion matrix, or the regression metrics. Precision,
 * recall and F1 are not stored but worked out from the confusion matrix when needed. Class names
 * and matrix rows are matched by index, so both must be in the same order. The print functions
 * write to standard output, and the others return their result.
 */
#include "report.h"

#include "network_io.h"

#include <fmt/format.h>

#include <algorithm>

namespace plexa_cli {
namespace {

// The extra 1 keeps a blank between right-aligned columns: with a least width of 9, a longest
// label of 10 bytes gives 11 and one of 6 gives 9.
std::size_t label_width(const std::vector<std::string> &classes, std::size_t least) {
    std::size_t width = least;
    for (const std::string &label : classes) width = std::max(width, label.size() + 1);
    return width;
}

nlohmann::json scores_json(const ClassScores &s) {
    return {{"precision", s.precision}, {"recall", s.recall}, {"f1", s.f1}, {"support", s.support}};
}

} // namespace

std::string percent(double fraction) { return fmt::format("{:.1f}%", 100 * fraction); }

// The text opens with a comma because it is meant to continue a line.
std::string figures_text(const Evaluation &evaluation, const DataSet &data, const std::string &label) {
    if (data.scored_as_classes())
        return fmt::format(", {} accuracy {} ({}/{})", label, percent(evaluation.accuracy()), evaluation.correct,
                           evaluation.total);
    const RegressionMetrics &r = evaluation.regression;
    return fmt::format(", {} MSE {:.6g}, RMSE {:.6g}, MAE {:.6g}, R² {:.6g}", label, r.mse(), r.rmse(), r.mae(), r.r2());
}

void print_confusion(const Evaluation &evaluation, const std::vector<std::string> &classes) {
    const std::size_t width = label_width(classes, 9);
    // The empty string, padded to the full width, fills the corner above the row labels.
    fmt::print("confusion matrix (rows: true class, columns: predicted class)\n{:>{}}", "", width);
    for (const std::string &label : classes) fmt::print("{:>{}}", label, width);
    fmt::print("\n");
    for (std::size_t i = 0; i < classes.size(); ++i) {
        fmt::print("{:>{}}", classes[i], width);
        for (std::size_t count : evaluation.confusion[i]) fmt::print("{:>{}}", count, width);
        fmt::print("\n");
    }
}

void print_class_scores(const Evaluation &evaluation, const std::vector<std::string> &classes) {
    const std::vector<ClassScores> scores = class_scores(evaluation.confusion);
    // The least width of 14 leaves room for "macro average", which is 13 characters long and not
    // among the classes that label_width looks at.
    const std::size_t width = label_width(classes, 14);
    const auto row = [&](const std::string &name, const ClassScores &s) {
        fmt::print("{:>{}} {:>9.3f} {:>9.3f} {:>9.3f} {:>9}\n", name, width, s.precision, s.recall, s.f1, s.support);
    };
    fmt::print("{:>{}} {:>9} {:>9} {:>9} {:>9}\n", "class", width, "precision", "recall", "f1", "support");
    for (std::size_t i = 0; i < classes.size(); ++i) row(classes[i], scores[i]);
    row("macro average", macro_average(scores));
}

nlohmann::json evaluation_json(const Evaluation &evaluation, const DataSet &data) {
    nlohmann::json result = {{"patterns", data.scored_as_classes() ? evaluation.total : evaluation.regression.rows()},
                             {"mean_error", evaluation.error}};
    if (!data.scored_as_classes()) {
        const RegressionMetrics &r = evaluation.regression;
        result.update({{"mse", r.mse()}, {"rmse", r.rmse()}, {"mae", r.mae()}, {"r2", r.r2()}});
        return result;
    }
    const std::vector<ClassScores> scores = class_scores(evaluation.confusion);
    nlohmann::json per_class = nlohmann::json::array();
    // The scores come in the order of the confusion matrix, so data.classes must hold a name for
    // each of its rows.
    for (std::size_t i = 0; i < scores.size(); ++i) {
        nlohmann::json entry = scores_json(scores[i]);
        entry["class"] = data.classes[i];
        per_class.push_back(entry);
    }
    result.update({{"accuracy", evaluation.accuracy()},
                   {"correct", evaluation.correct},
                   {"classes", data.classes},
                   {"confusion", evaluation.confusion},
                   {"per_class", per_class},
                   {"macro_average", scores_json(macro_average(scores))}});
    return result;
}

std::string epoch_log(const Curve &curve) {
    std::string text = "epoch,training_error,validation_error,validation_accuracy\n";
    // The training errors set the number of rows, and the other two curves may be shorter or
    // empty. Their commas are written all the same, so that columns stay in place: a first epoch
    // with error 0.5 and no validation gives "1,0.5,,".
    for (std::size_t i = 0; i < curve.training.size(); ++i) {
        text += fmt::format("{},{},", i + 1, curve.training[i]);
        if (i < curve.validation.size()) text += fmt::format("{}", curve.validation[i]);
        text += ",";
        if (i < curve.accuracy.size()) text += fmt::format("{}", curve.accuracy[i]);
        text += "\n";
    }
    return text;
}

nlohmann::json settings_json(const TrainingSettings &settings, const Network *net) {
    // The record is packed: its fields are copied before anything binds a reference to them.
    const float momentum = net->Momentum, rate = net->LearningRate, gain = net->Gain;
    // Shape, momentum, rate and gain are read from the network itself and the rest from the
    // settings. json_number keeps a rate of 0.1 from appearing as 0.10000000149.
    return {{"layers", layer_sizes(net)},
            {"momentum", json_number(momentum)},
            {"rate", json_number(rate)},
            {"gain", json_number(gain)},
            {"seed", settings.seed},
            {"epochs", settings.epochs},
            {"target_error", settings.target_error},
            {"shuffle", settings.shuffle},
            {"validation_split", settings.validation_split},
            {"keep_best", settings.keep_best},
            {"patience", settings.patience}};
}

} // namespace plexa_cli
