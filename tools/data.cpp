#include "data.h"

#include "failure.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <unordered_set>

namespace plexa_cli {
namespace {

struct Line {
    std::size_t number; // from 1
    std::string_view text;
};

// Splits text into its lines without their end-of-line characters (LF or CRLF).
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t number = 1;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back({number++, line});
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A finite number written in full, or false.
bool parse_number(std::string_view text, float &value) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double wide = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wide);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
    value = static_cast<float>(wide);
    return std::isfinite(value);
}

std::string location(const std::string &source, std::size_t line, std::size_t column) {
    return fmt::format("{}:{}:{}", source, line, column);
}

// One CSV line into its fields. A field may be quoted ("a, b"), with "" for
// a quote inside it; spaces around fields are dropped.
std::vector<std::string> split_fields(const Line &line, const std::string &source) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    bool was_quoted = false;
    for (std::size_t i = 0; i < line.text.size(); ++i) {
        const char c = line.text[i];
        if (quoted) {
            if (c != '"') field += c;
            else if (i + 1 < line.text.size() && line.text[i + 1] == '"') field += '"', ++i;
            else quoted = false;
        } else if (c == '"' && trim(field).empty()) {
            quoted = was_quoted = true;
            field.clear();
        } else if (c == ',') {
            fields.push_back(was_quoted ? field : std::string(trim(field)));
            field.clear();
            was_quoted = false;
        } else if (!was_quoted || (c != ' ' && c != '\t')) {
            if (was_quoted)
                throw Failure(fmt::format("{}: text after a closing quote in field {}",
                                          location(source, line.number, fields.size() + 1), fields.size() + 1));
            field += c;
        }
    }
    if (quoted)
        throw Failure(fmt::format("{}: a quote opened in field {} is never closed",
                                  location(source, line.number, fields.size() + 1), fields.size() + 1));
    fields.push_back(was_quoted ? field : std::string(trim(field)));
    return fields;
}

struct Row {
    std::size_t line;
    std::vector<std::string> fields;
};

struct Table {
    std::vector<std::string> header;
    std::vector<Row> rows;
};

Table parse_table(const std::vector<Line> &lines, const std::string &source) {
    Table table;
    auto line = std::find_if(lines.begin(), lines.end(), [](const Line &l) { return !is_blank(l.text); });
    if (line == lines.end()) throw Failure(fmt::format("{}: empty, expected a header row of column names", source));
    table.header = split_fields(*line, source);
    float number;
    if (std::all_of(table.header.begin(), table.header.end(), [&](const std::string &f) { return parse_number(f, number); }))
        throw Failure(fmt::format("{}:{}: the first line holds numbers; a CSV data set starts with a header row "
                                  "of column names", source, line->number));
    // A set, not a search of the columns before: a header may have 100,000 columns.
    std::unordered_set<std::string_view> names;
    for (std::size_t i = 0; i < table.header.size(); ++i) {
        if (table.header[i].empty())
            throw Failure(fmt::format("{}: column {} of the header has no name", location(source, line->number, i + 1), i + 1));
        if (!names.insert(table.header[i]).second)
            throw Failure(fmt::format("{}: the column name '{}' appears twice in the header",
                                      location(source, line->number, i + 1), table.header[i]));
    }
    for (++line; line != lines.end(); ++line) {
        if (is_blank(line->text)) continue;
        Row row{line->number, split_fields(*line, source)};
        if (row.fields.size() != table.header.size())
            throw Failure(fmt::format("{}:{}: {} fields, but the header has {} columns", source, line->number,
                                      row.fields.size(), table.header.size()));
        table.rows.push_back(std::move(row));
    }
    if (table.rows.empty()) throw Failure(fmt::format("{}: a header row but no data rows", source));
    return table;
}

// The position of a named column; role says what it was wanted for.
std::size_t column_index(const Table &table, const std::string &name, const std::string &source, const char *role) {
    const auto found = std::find(table.header.begin(), table.header.end(), name);
    if (found == table.header.end()) throw Failure(fmt::format("{}: no column named '{}' ({})", source, name, role));
    return static_cast<std::size_t>(found - table.header.begin());
}

std::string join(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Labels sorted as numbers when they all are numbers, else as text.
std::vector<std::string> distinct_labels(const Table &table, std::size_t column) {
    std::vector<std::string> labels;
    for (const Row &row : table.rows) labels.push_back(row.fields[column]);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    float a, b;
    if (std::all_of(labels.begin(), labels.end(), [&](const std::string &l) { return parse_number(l, a); }))
        std::sort(labels.begin(), labels.end(), [&](const std::string &l, const std::string &r) {
            parse_number(l, a);
            parse_number(r, b);
            return a < b;
        });
    return labels;
}

float number_at(const Table &table, const Row &row, std::size_t column, const std::string &source) {
    float value;
    if (!parse_number(row.fields[column], value))
        throw Failure(fmt::format("{}: '{}' in column '{}' is not a finite number", location(source, row.line, column + 1),
                                  row.fields[column], table.header[column]));
    return value;
}

void read_classes(const Table &table, std::size_t column, const Columns &columns, DataSet &data) {
    data.class_column = table.header[column];
    data.classes = columns.classes.empty() ? distinct_labels(table, column) : columns.classes;
    if (columns.classes.empty() && data.classes.size() < 2)
        throw Failure(fmt::format("{}: the class column '{}' holds a single class", data.source, data.class_column));
    data.target_names = data.classes;
    data.outputs = data.classes.size();
    for (const Row &row : table.rows) {
        const std::string &label = row.fields[column];
        const auto found = std::find(data.classes.begin(), data.classes.end(), label);
        if (found == data.classes.end())
            throw Failure(fmt::format("{}: class '{}' is not one the network knows ({})",
                                      location(data.source, row.line, column + 1), label, join(data.classes)));
        const auto index = found - data.classes.begin();
        data.label.push_back(static_cast<int>(index));
        for (std::size_t k = 0; k < data.outputs; ++k) data.y.push_back(k == std::size_t(index) ? 1.0f : 0.0f);
    }
}

DataSet parse_csv(const std::vector<Line> &lines, const std::string &source, const Columns &columns) {
    const Table table = parse_table(lines, source);
    DataSet data;
    data.source = source;

    std::vector<std::size_t> input_columns;
    for (const std::string &name : columns.inputs)
        input_columns.push_back(column_index(table, name, source, "an input of the network"));
    std::vector<std::size_t> target_columns;
    for (const std::string &name : columns.targets)
        target_columns.push_back(column_index(table, name, source, "a target column"));
    bool with_class = columns.targets.empty() && columns.needs_targets;
    if (!columns.needs_targets && !columns.class_column.empty()) {
        // A file given to run may or may not still hold its class column.
        with_class = std::find(table.header.begin(), table.header.end(), columns.class_column) != table.header.end();
    }
    std::size_t class_index = table.header.size();
    if (with_class) {
        class_index = columns.class_column.empty() ? table.header.size() - 1
                                                   : column_index(table, columns.class_column, source, "the class column");
        target_columns.push_back(class_index);
    }

    if (columns.inputs.empty()) {
        for (std::size_t i = 0; i < table.header.size(); ++i)
            if (std::find(target_columns.begin(), target_columns.end(), i) == target_columns.end()) input_columns.push_back(i);
    }
    if (input_columns.empty()) throw Failure(fmt::format("{}: no input columns", source));
    for (std::size_t i : input_columns) data.input_names.push_back(table.header[i]);
    data.inputs = input_columns.size();

    for (const Row &row : table.rows)
        for (std::size_t i : input_columns) data.x.push_back(number_at(table, row, i, source));

    if (with_class) {
        read_classes(table, class_index, columns, data);
    } else if (columns.needs_targets) {
        data.target_names = columns.targets;
        data.outputs = target_columns.size();
        for (const Row &row : table.rows)
            for (std::size_t i : target_columns) data.y.push_back(number_at(table, row, i, source));
    }
    return data;
}

// First line "patterns inputs outputs", then the numbers of each pattern,
// inputs before outputs, separated by any white space.
bool looks_like_fann(const std::vector<Line> &lines) {
    auto line = std::find_if(lines.begin(), lines.end(), [](const Line &l) { return !is_blank(l.text); });
    if (line == lines.end() || line->text.find(',') != std::string_view::npos) return false;
    std::istringstream words{std::string(line->text)};
    std::vector<std::string> tokens{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    return tokens.size() == 3 && std::all_of(tokens.begin(), tokens.end(), [](const std::string &t) {
               return t.find_first_not_of("0123456789") == std::string::npos;
           });
}

struct Token {
    std::size_t line, column;
    std::string_view text;
};

std::vector<Token> split_tokens(const std::vector<Line> &lines) {
    std::vector<Token> tokens;
    for (const Line &line : lines) {
        std::size_t at = 0, column = 0;
        while ((at = line.text.find_first_not_of(" \t", at)) != std::string_view::npos) {
            const std::size_t end = std::min(line.text.find_first_of(" \t", at), line.text.size());
            tokens.push_back({line.number, ++column, line.text.substr(at, end - at)});
            at = end;
        }
    }
    return tokens;
}

std::size_t header_count(const Token &token, const std::string &source, std::size_t limit) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
    if (error != std::errc() || value > limit)
        throw Failure(fmt::format("{}: count '{}' is out of range (at most {})",
                                  location(source, token.line, token.column), token.text, limit));
    return value;
}

DataSet parse_fann(const std::vector<Line> &lines, const std::string &source) {
    const std::vector<Token> tokens = split_tokens(lines);
    DataSet data;
    data.source = source;
    const std::size_t patterns = header_count(tokens[0], source, tokens.size());
    data.inputs = header_count(tokens[1], source, 32766);
    data.outputs = header_count(tokens[2], source, 32766);
    if (data.inputs == 0 || patterns == 0)
        throw Failure(fmt::format("{}:1: a data set needs at least one pattern and one input", source));
    for (std::size_t i = 1; i <= data.inputs; ++i) data.input_names.push_back(fmt::format("in{}", i));
    for (std::size_t i = 1; i <= data.outputs; ++i) data.target_names.push_back(fmt::format("out{}", i));

    const std::size_t width = data.inputs + data.outputs;
    const std::size_t expected = patterns * width; // bounded: patterns is at most the number of tokens
    if (tokens.size() - 3 < expected)
        throw Failure(fmt::format("{}: the first line announces {} patterns of {} numbers, but the file holds {} numbers",
                                  source, patterns, width, tokens.size() - 3));
    if (tokens.size() - 3 > expected) {
        const Token &extra = tokens[3 + expected];
        throw Failure(fmt::format("{}: more numbers than the first line announces ({} patterns of {})",
                                  location(source, extra.line, extra.column), patterns, width));
    }
    for (std::size_t i = 0; i < expected; ++i) {
        const Token &token = tokens[3 + i];
        float value;
        if (!parse_number(token.text, value))
            throw Failure(fmt::format("{}: '{}' is not a finite number", location(source, token.line, token.column),
                                      token.text));
        (i % width < data.inputs ? data.x : data.y).push_back(value);
    }
    return data;
}

} // namespace

void shuffle_rows(std::vector<std::size_t> &rows, std::mt19937 &generator) {
    for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[generator() % i]);
}

DataSet parse_data(std::string_view text, const std::string &source, const Columns &columns) {
    const std::vector<Line> lines = split_lines(text);
    return looks_like_fann(lines) ? parse_fann(lines, source) : parse_csv(lines, source, columns);
}

DataSet read_data(const std::string &path, const Columns &columns) {
    std::ostringstream text;
    if (path == "-") {
        text << std::cin.rdbuf();
        return parse_data(text.str(), "standard input", columns);
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) throw Failure(fmt::format("{}: cannot open the data set (no such file, or no permission)", path));
    text << file.rdbuf();
    if (file.bad()) throw Failure(fmt::format("{}: cannot read the data set", path));
    return parse_data(text.str(), path, columns);
}

std::pair<DataSet, DataSet> split_data(const DataSet &data, double fraction, unsigned seed) {
    const std::size_t rows = data.rows();
    std::vector<bool> held(rows, false);
    std::mt19937 generator(seed);
    // With classes, each class gives its share, so that a small held-out set
    // still has them in the proportions of the whole.
    const std::size_t groups = data.has_classes() ? data.classes.size() : 1;
    for (std::size_t group = 0; group < groups; ++group) {
        std::vector<std::size_t> members;
        for (std::size_t row = 0; row < rows; ++row)
            if (!data.has_classes() || std::size_t(data.label[row]) == group) members.push_back(row);
        shuffle_rows(members, generator);
        const auto share = static_cast<std::size_t>(std::lround(fraction * double(members.size())));
        for (std::size_t n = 0; n < share; ++n) held[members[n]] = true;
    }
    const auto held_count = static_cast<std::size_t>(std::count(held.begin(), held.end(), true));
    if (held_count == 0 || held_count == rows)
        throw Failure(fmt::format("{}: a split of {} leaves no rows on one side ({} rows in all)", data.source, fraction, rows));

    DataSet parts[2] = {data, data};
    for (DataSet &part : parts) part.x.clear(), part.y.clear(), part.label.clear();
    for (std::size_t row = 0; row < rows; ++row) {
        DataSet &part = parts[held[row] ? 1 : 0];
        part.x.insert(part.x.end(), data.input(row), data.input(row) + data.inputs);
        part.y.insert(part.y.end(), data.target(row), data.target(row) + data.outputs);
        if (data.has_classes()) part.label.push_back(data.label[row]);
    }
    return {parts[0], parts[1]};
}

} // namespace plexa_cli
