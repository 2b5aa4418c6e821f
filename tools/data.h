// Data sets: CSV files with a header row, and the FANN training-data text
// format, read into rows of inputs and targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The most bytes of a line, and of a data set held in memory (train, test):
// beyond them a file is not a data set this tool can use, such as /dev/zero.
const std::size_t max_line_bytes = std::size_t(16) << 20;
const std::uint64_t max_data_bytes = std::uint64_t(4) << 30;

// Patterns in memory: inputs row by row, and numeric targets or class labels.
struct DataSet {
    std::string source;
    std::vector<std::string> input_names;
    std::vector<std::string> target_names; // one per output unit
    std::string class_column;              // set when the targets are one-hot classes
    std::vector<std::string> classes;      // labels, one per output unit, when scored as classes
    bool one_hot = false;                  // numeric targets, one of them high per row: scored as classes
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    std::vector<float> x;   // rows() * inputs
    std::vector<float> y;   // rows() * outputs, for numeric targets
    std::vector<std::int16_t> label; // class index per row, when scored as classes (at most 32766 classes)

    std::size_t rows() const { return inputs ? x.size() / inputs : label.size(); }
    float *input(std::size_t row) { return x.data() + row * inputs; }
    const float *input(std::size_t row) const { return x.data() + row * inputs; }
    // The targets of a row; a class is spelled out one-hot in the buffer given.
    const float *target(std::size_t row, std::vector<float> &one_hot) const;
    bool has_classes() const { return !class_column.empty(); }
    // A class column, or numeric targets that spell a class one-hot (trained as they stand).
    bool scored_as_classes() const { return has_classes() || one_hot; }
};

// Row numbers of a data set: the part trained on, the part held out. A data
// set in memory is at most 4 GiB of text, so fewer than 2^31 rows.
using Rows = std::vector<std::uint32_t>;

// Every row of a data set, in order.
Rows all_rows(const DataSet &data);

// One row of a data set as it is read.
struct Pattern {
    std::vector<float> inputs;
    std::vector<float> targets; // numeric targets
    int label = -1;             // class index, with classes
};

// Reads a data set a row at a time, in constant memory; the format is told
// by the first line. Throws Failure naming file, line and column on bad input.
class DataReader {
  public:
    // path "-" is standard input; a data set of more than limit bytes is refused.
    DataReader(const std::string &path, const Columns &columns, std::uint64_t limit);
    // A data set held in memory; source names it in messages.
    DataReader(std::string_view text, const std::string &source, const Columns &columns);
    DataReader(const DataReader &) = delete;
    DataReader &operator=(const DataReader &) = delete;
    ~DataReader();

    // The names and counts, without rows. Classes not known beforehand
    // are listed in the order first seen, so far.
    const DataSet &shape() const { return shape_; }

    // The next row into pattern; false at the end of the data.
    bool next(Pattern &pattern);

    // Whether the classes were given (by a trained network) rather than found.
    bool classes_known() const { return classes_known_; }

    struct Source;
    struct Format;

  private:
    void start(const Columns &columns);

    DataSet shape_;
    std::unique_ptr<Source> source_;
    std::unique_ptr<Format> format_;
    bool classes_known_ = false;
};

// Reads a whole data set into memory; class labels not known beforehand are
// sorted (as numbers when they all are numbers). A last column taken as the
// class column by default is refused when it holds more than 20 different
// numbers, or more than one per two rows (--class NAME takes it all the same). Numeric targets of two
// values, with exactly one output at the higher per row (FANN-format class
// data), are marked one_hot, their classes named by the target names.
DataSet read_data(const std::string &path, const Columns &columns);
DataSet read_data(DataReader &reader);

// Puts row numbers in a random order (Fisher-Yates), with a generator whose
// sequence the standard fixes, so that a seed gives the same order everywhere.
void shuffle_rows(Rows &rows, std::mt19937 &generator);

// Splits off the given fraction of the rows, chosen at random from the seed (the
// same share of each class); returns {rest, split-off part}, each in order.
std::pair<Rows, Rows> split_rows(const DataSet &data, double fraction, unsigned seed);
// The same, of the given rows only.
std::pair<Rows, Rows> split_rows(const DataSet &data, const Rows &rows, double fraction, unsigned seed);

// Deals every row into one of the given number of folds, at random from the
// seed and class by class (stratified), so that each fold has about its
// share of every class; each fold's rows are in order.
std::vector<Rows> fold_rows(const DataSet &data, std::size_t folds, unsigned seed);

} // namespace plexa_cli
