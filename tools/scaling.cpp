/*
 * Fits, applies, stores and checks the linear mapping between the units of a data set and the
 * range the network works in. fit_scaling finds the ranges, scale and scale_inputs bring values
 * into them, and unscale_outputs takes numeric outputs back. scaling_text writes what load_scaling
 * reads through scaling_from_json, so the two must agree on every key. A Scaling describes either
 * classes or numeric targets, and an empty class_column stands for the latter. Names and ranges
 * lie in parallel lists.
 */
#include "scaling.h"

#include "failure.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <sstream>

namespace plexa_cli {
namespace {

using nlohmann::json;

// The range of column k of the given rows of a row-major table of the given width.
Range column_range(const std::vector<float> &values, std::size_t width, std::size_t k, const Rows &rows) {
    // The rows must not be empty, since the first one starts the range. With a width of 3, column
    // 1 of row 2 is at 2 * 3 + 1 = 7.
    const float first = values[rows.front() * width + k];
    Range range{first, first};
    for (std::size_t row : rows) {
        range.low = std::min(range.low, values[row * width + k]);
        range.high = std::max(range.high, values[row * width + k]);
    }
    return range;
}

// low..high onto 0..1; a constant column goes to the middle.
float unit_position(const Range &range, float value) {
    // The negated test also catches a NaN bound, and it keeps a zero width out of the division
    // below.
    if (!(range.high > range.low)) return 0.5f;
    // Values outside the range are not clamped: on 10..20, 15 gives 0.5 and 25 gives 1.5. In
    // double, the difference of two far-apart floats cannot overflow.
    return static_cast<float>((double(value) - range.low) / (double(range.high) - range.low));
}

json columns_json(const std::vector<std::string> &names, const std::vector<Range> &ranges) {
    json list = json::array();
    for (std::size_t i = 0; i < names.size(); ++i)
        list.push_back({{"name", names[i]}, {"low", json_number(ranges[i].low)}, {"high", json_number(ranges[i].high)}});
    return list;
}

// A missing key or a wrong type throws a json exception, which load_scaling turns into a Failure.
// Both lists grow together, so bad_range_in can find a name by the index of its range.
void read_columns(const json &list, std::vector<std::string> &names, std::vector<Range> &ranges) {
    for (const json &column : list) {
        names.push_back(column.at("name").get<std::string>());
        ranges.push_back({column.at("low").get<float>(), column.at("high").get<float>()});
    }
}

// Why a list of names cannot be told apart, or empty.
std::string duplicate_in(const std::vector<std::string> &names, const char *what) {
    // A copy is sorted to bring equal names side by side, as the order of the original ties names
    // to their ranges or units.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    return twice == sorted.end() ? "" : fmt::format("{} '{}' appears twice", what, *twice);
}

// Why a list of ranges cannot scale anything, or empty. A range of one value
// (low equal to high) is a constant column, which goes to the middle.
std::string bad_range_in(const std::vector<std::string> &names, const std::vector<Range> &ranges) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const Range &range = ranges[i];
        // Tested before the order of the bounds, because a comparison with NaN is false and would
        // let it pass.
        if (!std::isfinite(range.low) || !std::isfinite(range.high))
            return fmt::format("the range of '{}' is not finite", names[i]);
        if (range.low > range.high) return fmt::format("the range of '{}' has low above high", names[i]);
    }
    return "";
}

// Why a scaling file's contents do not hold together, or empty.
std::string inconsistency(const Scaling &scaling) {
    if (scaling.inputs.empty()) return "no inputs";
    if (!scaling.class_column.empty() && scaling.classes.size() < 2) return "a class column with fewer than two classes";
    // The first reason in this order is the one reported, and lists left empty pass.
    for (const std::string &reason :
         {duplicate_in(scaling.input_names, "the input"), duplicate_in(scaling.classes, "the class"),
          duplicate_in(scaling.target_names, "the target"), bad_range_in(scaling.input_names, scaling.inputs),
          bad_range_in(scaling.target_names, scaling.targets)})
        if (!reason.empty()) return reason;
    return "";
}

Scaling scaling_from_json(const json &document) {
    // Thrown as a json exception so that the one handler in load_scaling covers it too.
    if (document.at("format") != "plexa-scaling" || document.at("version") != 1)
        throw json::other_error::create(501, "not a plexa-scaling file of version 1", &document);
    Scaling scaling;
    read_columns(document.at("inputs"), scaling.input_names, scaling.inputs);
    const json &outputs = document.at("outputs");
    // The presence of class_column alone picks the branch. The lists of the other kind stay empty,
    // which scale and unscale_outputs take as no numeric targets to convert.
    if (outputs.contains("class_column")) {
        scaling.class_column = outputs.at("class_column").get<std::string>();
        scaling.classes = outputs.at("classes").get<std::vector<std::string>>();
    } else {
        read_columns(outputs.at("targets"), scaling.target_names, scaling.targets);
    }
    return scaling;
}

// Whether a path names nothing at all, not even a dangling link.
bool names_nothing(const std::string &path) {
    // lstat does not follow links, so a dangling link counts as something and ends in an error in
    // load_scaling instead of a network run unscaled.
    struct stat info;
    return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

} // namespace

// fmt writes the fewest digits that identify the float, and stod reads them as a double.
double json_number(float value) { return std::stod(fmt::format("{}", value)); }

Columns Scaling::columns(bool needs_targets) const {
    Columns columns;
    columns.inputs = input_names;
    columns.class_column = class_column;
    columns.classes = classes;
    columns.targets = needs_targets ? target_names : std::vector<std::string>{};
    columns.needs_targets = needs_targets;
    return columns;
}

// Only the given rows, at least one, set the ranges, so values in other rows may later scale to
// outside them.
Scaling fit_scaling(const DataSet &data, const Rows &rows) {
    Scaling scaling;
    scaling.input_names = data.input_names;
    for (std::size_t k = 0; k < data.inputs; ++k) scaling.inputs.push_back(column_range(data.x, data.inputs, k, rows));
    if (data.has_classes()) {
        scaling.class_column = data.class_column;
        scaling.classes = data.classes;
    } else {
        scaling.target_names = data.target_names;
        for (std::size_t k = 0; k < data.outputs; ++k) scaling.targets.push_back(column_range(data.y, data.outputs, k, rows));
    }
    return scaling;
}

void scale(const Scaling &scaling, DataSet &data) {
    // The remainder is the column, as rows lie one after another. On 10..20 an input of 15 goes to
    // 0 and one of 20 to 1, while a constant column goes to 0. Values are overwritten, so a second
    // call would scale them twice.
    for (std::size_t at = 0; at < data.x.size(); ++at)
        data.x[at] = 2.0f * unit_position(scaling.inputs[at % data.inputs], data.x[at]) - 1.0f;
    if (data.has_classes() || scaling.targets.empty()) return;
    for (std::size_t at = 0; at < data.y.size(); ++at)
        data.y[at] = unit_position(scaling.targets[at % data.outputs], data.y[at]);
}

// The formula has to match the one in scale, or a network would run on inputs unlike those it was
// trained on. The array must hold one value per input range.
void scale_inputs(const Scaling &scaling, float *inputs) {
    for (std::size_t k = 0; k < scaling.inputs.size(); ++k)
        inputs[k] = 2.0f * unit_position(scaling.inputs[k], inputs[k]) - 1.0f;
}

void unscale_outputs(const Scaling &scaling, std::vector<float> &outputs) {
    // With classes there are no target ranges, so the sizes differ and the outputs stay as they
    // are.
    if (scaling.targets.size() != outputs.size()) return;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const Range &range = scaling.targets[k];
        // This inverts unit_position: on 10..20 an output of 0.25 gives 12.5. A constant column
        // has zero width and gives its one value for any finite output.
        outputs[k] = static_cast<float>(range.low + double(outputs[k]) * (double(range.high) - range.low));
    }
}

std::string scaling_path(const std::string &network_path) { return network_path + ".scale.json"; }

std::optional<Scaling> load_scaling(const std::string &network_path) {
    const std::string path = scaling_path(network_path);
    if (names_nothing(path)) return std::nullopt;
    // Anything else there is meant as the scaling file: using the data unscaled would give wrong outputs.
    struct stat info;
    // stat follows links, so a link to a regular file is accepted and a dangling one fails here.
    if (stat(path.c_str(), &info) != 0)
        throw Failure(fmt::format("{}: cannot read the scaling file ({})", path, std::strerror(errno)));
    // Tested before opening, since opening a FIFO would wait for a writer.
    if (!S_ISREG(info.st_mode)) throw Failure(fmt::format("{}: cannot read the scaling file (not a regular file)", path));
    std::ifstream file(path, std::ios::binary);
    if (!file) throw Failure(fmt::format("{}: cannot read the scaling file ({})", path, std::strerror(errno)));
    Scaling scaling;
    try {
        scaling = scaling_from_json(json::parse(file));
    } catch (const json::exception &error) {
        throw Failure(fmt::format("{}: not a valid scaling file ({})", path, error.what()));
    }
    const std::string reason = inconsistency(scaling);
    if (!reason.empty()) throw Failure(fmt::format("{}: not a valid scaling file ({})", path, reason));
    return scaling;
}

std::string scaling_text(const Scaling &scaling) {
    json outputs;
    // Just one of the two keys is written, and scaling_from_json tells the kind of output by it.
    if (!scaling.class_column.empty())
        outputs = {{"class_column", scaling.class_column}, {"classes", scaling.classes}};
    else
        outputs = {{"targets", columns_json(scaling.target_names, scaling.targets)}};
    const json document = {{"format", "plexa-scaling"},
                           {"version", 1},
                           {"inputs", columns_json(scaling.input_names, scaling.inputs)},
                           {"outputs", outputs}};
    return document.dump(2) + "\n";
}

} // namespace plexa_cli
