// Data sets: CSV files with a header row, and the FANN training-data text
// format, read into rows of inputs and targets.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace plexa_cli {

// Which columns of a CSV file are inputs and which are targets.
struct Columns {
    std::vector<std::string> inputs;  // by name; empty: every column that is not a target
    std::string class_column;         // a class column, one-hot encoded; empty: the last column
    std::vector<std::string> targets; // numeric target columns, in place of a class column
    std::vector<std::string> classes; // class labels known beforehand (from a trained network)
    bool needs_targets = true;        // false when only inputs are read (plexa run)
};

// Patterns in memory: inputs and targets row by row.
struct DataSet {
    std::string source;
    std::vector<std::string> input_names;
    std::vector<std::string> target_names; // one per output unit
    std::string class_column;              // set when the targets are one-hot classes
    std::vector<std::string> classes;      // labels, one per output unit, when class_column is set
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    std::vector<float> x;   // rows() * inputs
    std::vector<float> y;   // rows() * outputs
    std::vector<int> label; // class index per row, when class_column is set

    std::size_t rows() const { return inputs ? x.size() / inputs : label.size(); }
    float *input(std::size_t row) { return x.data() + row * inputs; }
    const float *input(std::size_t row) const { return x.data() + row * inputs; }
    const float *target(std::size_t row) const { return y.data() + row * outputs; }
    bool has_classes() const { return !class_column.empty(); }
};

// Reads a data set from a file ("-" is standard input); the format is told by
// the first line. Throws Failure naming file, line and column on bad input.
DataSet read_data(const std::string &path, const Columns &columns);

// Reads a data set held in memory; source names it in messages.
DataSet parse_data(std::string_view text, const std::string &source, const Columns &columns);

// Puts row numbers in a random order (Fisher-Yates), with a generator whose
// sequence the standard fixes, so that a seed gives the same order everywhere.
void shuffle_rows(std::vector<std::size_t> &rows, std::mt19937 &generator);

// Splits off the given fraction of the rows, chosen at random from the seed (the
// same share of each class), as a second data set; returns {rest, split-off part}.
std::pair<DataSet, DataSet> split_data(const DataSet &data, double fraction, unsigned seed);

} // namespace plexa_cli
