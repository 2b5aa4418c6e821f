// The scaling file saved beside a network (NET.scale.json): how the columns
// of a data set map to the network's input and output units, and the ranges
// that bring inputs (and numeric targets) to the range the units work in.
#pragma once

#include "data.h"

#include <optional>
#include <string>
#include <vector>

namespace plexa_cli {

// A column's range in the data the network was trained on.
struct Range {
    float low = 0;
    float high = 0;
};

struct Scaling {
    std::vector<std::string> input_names;
    std::vector<Range> inputs;         // each mapped to -1..1
    std::string class_column;          // set: outputs are one-hot classes
    std::vector<std::string> classes;  // one per output unit, with class_column
    std::vector<std::string> target_names;
    std::vector<Range> targets;        // numeric targets, each mapped to 0..1

    // The columns to read a data set with so that it matches the network.
    Columns columns(bool needs_targets) const;
};

// The ranges of every input and numeric target column over the given rows.
Scaling fit_scaling(const DataSet &data, const Rows &rows);

// Scales a data set's inputs, and its numeric targets, in place.
void scale(const Scaling &scaling, DataSet &data);

// Scales one row of inputs in place.
void scale_inputs(const Scaling &scaling, float *inputs);

// Turns outputs of the network back into the units of the target columns.
void unscale_outputs(const Scaling &scaling, std::vector<float> &outputs);

// A float as the JSON number of its shortest decimal form (0.9, not
// 0.899999976), which reads back as the same float.
double json_number(float value);

// The scaling file's path for a network file's path.
std::string scaling_path(const std::string &network_path);

// Reads the scaling file beside a network; nothing if there is none.
std::optional<Scaling> load_scaling(const std::string &network_path);

// The scaling file's contents.
std::string scaling_text(const Scaling &scaling);

} // namespace plexa_cli
