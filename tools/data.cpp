#include "data.h"

#include "failure.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace plexa_cli {
namespace {

// A view of one input line, not a copy: text points into the buffer of the Source that filled it,
// so it must be used up before the next line is read.
struct Line {
    std::size_t number; // from 1
    std::string_view text;
};

// An empty text is blank too. Line ends are already removed when this is called, so only spaces
// and tabs need to be looked for.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A finite number written in full, or false. It is read straight to the
// nearest float: through a double first, a value just past the midpoint of
// two floats would round to the midpoint and then, as a tie, the wrong way.
bool parse_number(std::string_view text, float &value) {
    // Trimming here matters even after split_fields, which keeps the spaces of a quoted field: "
    // 5" in quotes still reads as 5.
    text = trim(text);
    // from_chars takes a leading minus but no plus, so the plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const char *first = text.data(), *last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    // The whole text must be used up, so "12abc" is no number; nor is a lone "+", which is empty
    // by now.
    if (text.empty() || end != last) return false;
    if (error == std::errc::result_out_of_range) {
        // Past the floats' range: too small to tell from zero is zero, too large is refused.
        double wide = 0;
        std::from_chars(first, last, wide);
        if (!(std::fabs(wide) < 1)) return false;
        value = std::signbit(wide) ? -0.0f : 0.0f;
        return true;
    }
    // from_chars also reads "inf" and "nan"; isfinite turns them away, so they never reach a
    // pattern.
    return error == std::errc() && std::isfinite(value);
}

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), which the scaling file's JSON requires.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte give the length of the sequence: 110 starts two bytes,
        // 1110 three, 11110 four. A continuation byte in this place, or a byte of 0xF8 and above,
        // gets 0 and is refused.
        const std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : lead >> 3 == 30 ? 4 : 0;
        // Checking the length against the end here is what lets the loop below read text[i + k]
        // without a test of its own.
        if (length == 0 || i + length > text.size()) return false;
        // The shift leaves just the payload bits of the first byte: 0x1f for length 2, 0x0f for 3,
        // 0x07 for 4. For the bytes C3 A9 that gives 3, and the loop then makes 3 << 6 | 0x29 =
        // 0xE9.
        std::uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if ((byte & 0xC0) != 0x80) return false;
            code = code << 6 | (byte & 0x3f);
        }
        // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0,
        // which is below 0x80, so it is refused as an overlong form.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

// Column is the position of a field or number in its line, counted from 1, not a character offset.
std::string location(const std::string &source, std::size_t line, std::size_t column) {
    return fmt::format("{}:{}:{}", source, line, column);
}

// One CSV line into its fields. A field may be quoted ("a, b"), with "" for
// a quote inside it; spaces around fields are dropped.
std::vector<std::string> split_fields(const Line &line, const std::string &source) {
    // The line is walked once with two flags: quoted while inside quotes, was_quoted from the
    // opening quote to the next comma. The line `1, "a, ""b""" ,` gives three fields: 1, then a,
    // "b" with its comma and quotes, then an empty one after the last comma. A quoted field cannot
    // run on to another line, since only one line is seen here.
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
            // A quote opens a quoted field only when nothing but white space came before it; in a
            // field such as 5"x it is an ordinary character. The clear drops the white space
            // before the quote.
            quoted = was_quoted = true;
            field.clear();
        } else if (c == ',') {
            // A quoted field is stored untrimmed, so spaces inside the quotes are kept.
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
    // The last field has no comma after it to store it. This also means that a line ending in a
    // comma has an empty last field, which counts towards the number of columns.
    fields.push_back(was_quoted ? field : std::string(trim(field)));
    return fields;
}


// A field as a message shows it: cut to a readable length, with control
// characters (and every byte of text that is not UTF-8) escaped.
std::string shown(std::string_view text) {
    const std::size_t most = 40;
    std::size_t cut = std::min(text.size(), most);
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // The cut above first moves back to the start of a character, so a valid text does not turn
    // invalid just because it was shortened in the middle of one.
    const bool utf8 = valid_utf8(text.substr(0, cut));
    std::string out;
    for (const char c : text.substr(0, cut)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || (!utf8 && byte >= 0x80)) out += fmt::format("\\x{:02x}", byte);
        else out += c;
    }
    return cut < text.size() ? out + "..." : out;
}

std::string join(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

} // namespace

// Lines of a file, bounded in length and in total.
struct DataReader::Source {
    std::FILE *file = nullptr;
    // Set only once a file has been opened here; standard input stays unowned and is left open by
    // the destructor.
    bool owned = false;
    std::string name;
    std::uint64_t limit = 0; // 0: none
    // Counts the line ends as well, and one for a last line that has none.
    std::uint64_t bytes = 0;
    // Lines handed out so far, blank ones included, so the numbers in messages match those of a
    // text editor.
    std::size_t number = 0;
    std::string buffer;

    ~Source() {
        if (owned) std::fclose(file);
    }

    // The next line without its end (LF or CRLF), as a view of the buffer
    // until the next call; false at the end of the file.
    bool next(Line &line) {
        buffer.clear();
        // An int, not a char: EOF must stay distinct from a byte of value 0xFF.
        int c;
        while ((c = getc_unlocked(file)) != EOF && c != '\n') {
            // Tested before the byte is added, so a line of exactly max_line_bytes passes, and a
            // file without line ends cannot fill the memory.
            if (buffer.size() == max_line_bytes)
                throw Failure(fmt::format("{}:{}: a line longer than {} MiB; is this a text data set?", name, number + 1,
                                          max_line_bytes >> 20));
            buffer += char(c);
        }
        // A read error ends the loop with EOF just as the end of the file does; without this test
        // a file that broke off half way would pass for a complete one.
        if (std::ferror(file)) throw Failure(fmt::format("{}: cannot read the data set ({})", name, std::strerror(errno)));
        // Bytes left in the buffer at EOF are a last line without a line end and are still handed
        // out; the call after that returns false.
        if (c == EOF && buffer.empty()) return false;
        bytes += buffer.size() + 1;
        if (limit && bytes > limit)
            throw Failure(fmt::format("{}: larger than the {} GiB a data set may be for train and test", name, limit >> 30));
        ++number;
        // A byte-order mark is no part of the first column's name.
        if (number == 1 && buffer.compare(0, 3, "\xEF\xBB\xBF") == 0) buffer.erase(0, 3);
        if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
        // A file with CR alone as its line end would arrive as one long line; refusing it here
        // gives a clearer message than a failed parse would.
        if (buffer.find('\r') != std::string::npos)
            throw Failure(fmt::format("{}:{}: a carriage return inside a line; line ends must be LF or CRLF, "
                                      "not CR alone", name, number));
        line = {number, buffer};
        return true;
    }
};

// How the rows of one format become patterns.
struct DataReader::Format {
    // The reader holds a CsvFormat or a FannFormat through a pointer to this base, so deleting it
    // needs the virtual destructor.
    virtual ~Format() = default;
    // Fills pattern with the next row, or returns false when there are no more. The shape is
    // passed in because a CSV row may add a class to it, and because the other format takes its
    // row width from it.
    virtual bool next(Source &source, DataSet &shape, Pattern &pattern) = 0;
};

namespace {

using Source = DataReader::Source;

// The header's column names, each one given once.
std::vector<std::string> read_header(const Line &line, const std::string &source) {
    std::vector<std::string> header = split_fields(line, source);
    float number;
    // One name that is not a number is enough to make this a header, so columns called "1" and "2"
    // are accepted beside one called "label".
    if (std::all_of(header.begin(), header.end(), [&](const std::string &f) { return parse_number(f, number); }))
        throw Failure(fmt::format("{}:{}: the first line holds numbers; a CSV data set starts with a header row "
                                  "of column names", source, line.number));
    // A set, not a search of the columns before: a header may have 100,000 columns.
    std::unordered_set<std::string_view> names;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string where = location(source, line.number, i + 1);
        if (header[i].empty()) throw Failure(fmt::format("{}: column {} of the header has no name", where, i + 1));
        if (!valid_utf8(header[i]))
            throw Failure(fmt::format("{}: the column name '{}' is not UTF-8 text", where, shown(header[i])));
        if (!names.insert(header[i]).second)
            throw Failure(fmt::format("{}: the column name '{}' appears twice in the header", where, shown(header[i])));
    }
    return header;
}

// The constructor settles once which columns are inputs, targets or the class; next then picks
// those fields from each row by position. Columns that are none of these are not parsed, so they
// may hold any text.
class CsvFormat : public DataReader::Format {
  public:
    CsvFormat(const Line &line, const std::string &source, const Columns &columns, DataSet &shape)
        : header_(read_header(line, source)), known_classes_(!columns.classes.empty()) {
        // The positions follow the order of the names asked for, not that of the file, so a
        // network gets its inputs in its own order even when the file's columns are arranged
        // differently.
        for (const std::string &name : columns.inputs)
            input_columns_.push_back(column_index(name, source, "an input of the network"));
        for (const std::string &name : columns.targets)
            target_columns_.push_back(column_index(name, source, "a target column"));
        // One past the last column stands for no class column here: it equals no position in the
        // loop that collects the inputs.
        std::size_t class_index = header_.size();
        // With targets wanted but none named, the row's answer is a class, taken from the named
        // column or else from the last one.
        if (columns.targets.empty() && columns.needs_targets) {
            class_index = columns.class_column.empty() ? header_.size() - 1
                                                       : column_index(columns.class_column, source, "the class column");
            class_column_ = class_index;
        } else if (!columns.needs_targets && !columns.class_column.empty()) {
            // A file given to run may or may not still hold its class column; it is not read.
            const auto found = std::find(header_.begin(), header_.end(), columns.class_column);
            // A name that is not found gives header_.size() again, so its absence is no error.
            // When it is present, it is kept out of the inputs collected below.
            class_index = std::size_t(found - header_.begin());
        }
        // Without a list of inputs, every column that is neither the class nor a target becomes
        // one, in file order.
        if (columns.inputs.empty()) {
            for (std::size_t i = 0; i < header_.size(); ++i)
                if (i != class_index && std::find(target_columns_.begin(), target_columns_.end(), i) == target_columns_.end())
                    input_columns_.push_back(i);
        }
        if (input_columns_.empty()) throw Failure(fmt::format("{}: no input columns", source));
        for (std::size_t i : input_columns_) shape.input_names.push_back(header_[i]);
        shape.inputs = input_columns_.size();
        if (class_column_ != npos) {
            shape.class_column = header_[class_column_];
            shape.classes = columns.classes;
            // Known classes keep the positions they came with, so a row's label matches the
            // network's output of the same index.
            for (std::size_t k = 0; k < shape.classes.size(); ++k) index_of_[shape.classes[k]] = int(k);
        } else if (columns.needs_targets) {
            shape.target_names = columns.targets;
            shape.outputs = target_columns_.size();
        }
    }

    bool next(Source &source, DataSet &shape, Pattern &pattern) override {
        Line line;
        do
            if (!source.next(line)) return false;
        while (is_blank(line.text));
        const std::vector<std::string> fields = split_fields(line, source.name);
        if (fields.size() != header_.size())
            throw Failure(fmt::format("{}:{}: {} fields, but the header has {} columns", source.name, line.number,
                                      fields.size(), header_.size()));
        pattern.inputs.clear();
        // Fields are parsed only after the count has been checked against the header, so every
        // stored position is within fields.
        for (std::size_t i : input_columns_) pattern.inputs.push_back(number_at(fields, line.number, i, source.name));
        pattern.targets.clear();
        for (std::size_t i : target_columns_) pattern.targets.push_back(number_at(fields, line.number, i, source.name));
        if (class_column_ != npos) pattern.label = class_of(fields[class_column_], line.number, source.name, shape);
        return true;
    }

  private:
    static constexpr std::size_t npos = std::size_t(-1);

    // The position of a named column; role says what it was wanted for.
    std::size_t column_index(const std::string &name, const std::string &source, const char *role) const {
        const auto found = std::find(header_.begin(), header_.end(), name);
        if (found == header_.end()) throw Failure(fmt::format("{}: no column named '{}' ({})", source, shown(name), role));
        return static_cast<std::size_t>(found - header_.begin());
    }

    float number_at(const std::vector<std::string> &fields, std::size_t line, std::size_t column,
                    const std::string &source) const {
        float value;
        if (!parse_number(fields[column], value))
            throw Failure(fmt::format("{}: '{}' in column '{}' is not a finite number", location(source, line, column + 1),
                                      shown(fields[column]), shown(header_[column])));
        return value;
    }

    // The index of a row's class; a new label gets the next one unless the classes are known.
    int class_of(const std::string &label, std::size_t line, const std::string &source, DataSet &shape) {
        // Labels are compared as exact text: "1" and "1.0" are two classes.
        const auto found = index_of_.find(label);
        if (found != index_of_.end()) return found->second;
        const std::string where = location(source, line, class_column_ + 1);
        // With known classes a new label is an error, as there is no output to stand for it.
        if (known_classes_)
            throw Failure(fmt::format("{}: class '{}' is not one the network knows ({})", where, shown(label),
                                      shown(join(shape.classes))));
        if (!valid_utf8(label)) throw Failure(fmt::format("{}: the class '{}' is not UTF-8 text", where, shown(label)));
        if (shape.classes.size() == max_classes)
            throw Failure(fmt::format("{}: more than {} classes in the column '{}'; if it holds numbers to learn, name "
                                      "it with --targets", where, max_classes, shown(shape.class_column)));
        shape.classes.push_back(label);
        // The index is the order of first appearance for now; sort_classes renumbers it once all
        // the rows have been read.
        return index_of_[label] = int(shape.classes.size() - 1);
    }

    static constexpr std::size_t max_classes = 32766; // one output unit each
    std::vector<std::string> header_;
    std::vector<std::size_t> input_columns_, target_columns_;
    std::size_t class_column_ = npos;
    bool known_classes_;
    std::unordered_map<std::string, int> index_of_;
};

// First line "patterns inputs outputs", then the numbers of each pattern,
// inputs before outputs, separated by any white space.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string_view::npos) {
        const std::size_t end = std::min(text.find_first_of(" \t", at), text.size());
        found.push_back(text.substr(at, end - at));
        at = end;
    }
    return found;
}

// Three words of digits and no comma choose the plain format; anything else goes to CsvFormat. So
// "150 4 3" is a line of counts, while "150,4,3" is a CSV header and is refused there for holding
// only numbers.
bool looks_like_fann(const Line &line) {
    if (line.text.find(',') != std::string_view::npos) return false;
    const std::vector<std::string_view> tokens = words(line.text);
    return tokens.size() == 3 && std::all_of(tokens.begin(), tokens.end(), [](std::string_view t) {
               return t.find_first_not_of("0123456789") == std::string_view::npos;
           });
}

// A count too long for std::size_t fails in from_chars and gets the same message as one over the
// limit. Stray characters need no test, since looks_like_fann let only digits through.
std::size_t header_count(std::string_view token, std::size_t column, const std::string &source, std::size_t limit) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || value > limit)
        throw Failure(fmt::format("{}: count '{}' is out of range (at most {})", location(source, 1, column),
                                  shown(token), limit));
    return value;
}

// Reads numbers as one stream, so a pattern may spread over several lines and a line may hold
// parts of several patterns; only the announced counts tell where a pattern ends.
class FannFormat : public DataReader::Format {
  public:
    FannFormat(const Line &line, const std::string &source, DataSet &shape) {
        const std::vector<std::string_view> counts = words(line.text);
        // The limits also keep the arithmetic in bounds: 2^40 patterns of at most 65532 numbers
        // stay below 2^56, so read_ * width cannot overflow. The number of outputs may be 0, for
        // data with inputs only.
        patterns_ = header_count(counts[0], 1, source, std::size_t(1) << 40);
        shape.inputs = header_count(counts[1], 2, source, 32766);
        shape.outputs = header_count(counts[2], 3, source, 32766);
        if (shape.inputs == 0 || patterns_ == 0)
            throw Failure(fmt::format("{}:1: a data set needs at least one pattern and one input", source));
        // The format has no column names, so they are made up from the position: in1, in2 and so
        // on, and out1 onwards for the targets.
        for (std::size_t i = 1; i <= shape.inputs; ++i) shape.input_names.push_back(fmt::format("in{}", i));
        for (std::size_t i = 1; i <= shape.outputs; ++i) shape.target_names.push_back(fmt::format("out{}", i));
    }

    bool next(Source &source, DataSet &shape, Pattern &pattern) override {
        const std::size_t width = shape.inputs + shape.outputs;
        // After the last pattern the rest of the file is searched once more: blank lines are fine,
        // but a further number means that the counts do not fit the data.
        if (read_ == patterns_) {
            if (next_number(source))
                throw Failure(fmt::format("{}: more numbers than the first line announces ({} patterns of {})",
                                          location(source.name, line_, column_), patterns_, width));
            return false;
        }
        pattern.inputs.resize(shape.inputs);
        pattern.targets.resize(shape.outputs);
        for (std::size_t i = 0; i < width; ++i) {
            if (!next_number(source))
                throw Failure(fmt::format("{}: the first line announces {} patterns of {} numbers, but the file holds {} "
                                          "numbers", source.name, patterns_, width, read_ * width + i));
            float value;
            if (!parse_number(token_, value))
                throw Failure(fmt::format("{}: '{}' is not a finite number", location(source.name, line_, column_),
                                          shown(token_)));
            (i < shape.inputs ? pattern.inputs[i] : pattern.targets[i - shape.inputs]) = value;
        }
        ++read_;
        return true;
    }

  private:
    // Moves to the next number of the file; false at its end.
    bool next_number(Source &source) {
        // A loop, because a blank line yields no words and the one after it has to be tried. It
        // also starts the reading, as words_ is empty at first. A new line is fetched only when
        // the old words are used up, since fetching overwrites the buffer they point into.
        while (next_ == words_.size()) {
            Line line;
            if (!source.next(line)) return false;
            words_ = words(line.text);
            line_ = line.number;
            next_ = 0;
        }
        token_ = words_[next_++];
        // next_ has just moved past the token, so it is the token's position counted from 1.
        column_ = next_;
        return true;
    }

    std::size_t patterns_ = 0, read_ = 0;
    std::vector<std::string_view> words_; // of the current line, a view of the source's buffer
    std::size_t next_ = 0, line_ = 1, column_ = 0;
    std::string_view token_;
};

} // namespace

// A Fisher-Yates shuffle written out by hand: the standard fixes the numbers mt19937 gives but not
// how std::shuffle uses them, so this order is the same for a seed with every library. No rows or
// a single one draw nothing from the generator.
void shuffle_rows(Rows &rows, std::mt19937 &generator) {
    for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[generator() % i]);
}

// The expected outputs of a row. Numeric targets are returned in place; for a class the caller's
// vector is filled and returned, so that pointer holds only until the vector is next changed. With
// 3 outputs and label 2 it reads 0, 0, 1.
const float *DataSet::target(std::size_t row, std::vector<float> &one_hot) const {
    if (!has_classes()) return y.data() + row * outputs;
    one_hot.assign(outputs, 0.0f);
    one_hot[std::size_t(label[row])] = 1.0f;
    return one_hot.data();
}

namespace {

// Opens a data set for reading. A FIFO's open would wait, silently and for
// as long as it takes, for a writer: it is opened without waiting, and when
// there is nothing to read yet, the tool says what it waits for before it
// waits. A writer that starts a moment later is how a FIFO is used; one
// that opens and closes without writing ends the wait with an empty file.
std::FILE *open_data(const std::string &path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat info;
    if (fstat(descriptor, &info) == 0 && S_ISFIFO(info.st_mode)) {
        // Until a writer has come and gone, a FIFO without data polls as nothing at all.
        pollfd ready = {descriptor, POLLIN, 0};
        if (poll(&ready, 1, 0) == 0) {
            std::fprintf(stderr, "plexa: note: %s is a FIFO with nothing to read yet; waiting for its writer\n",
                         path.c_str());
            while (poll(&ready, 1, -1) < 0 && errno == EINTR) {}
        }
    }
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    std::FILE *file = fdopen(descriptor, "rb");
    if (!file) {
        const int reason = errno; // for the message, past the close
        close(descriptor);
        errno = reason;
    }
    return file;
}

} // namespace

DataReader::DataReader(const std::string &path, const Columns &columns, std::uint64_t limit)
    : source_(std::make_unique<Source>()) {
    Source &source = *source_;
    source.limit = limit;
    if (path == "-") {
        source.file = stdin;
        source.name = "standard input";
    } else {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            throw Failure(fmt::format("{}: a directory, not a data set", path));
        source.file = open_data(path);
        if (!source.file)
            throw Failure(fmt::format("{}: cannot open the data set ({})", path, std::strerror(errno)));
        source.owned = true;
        source.name = path;
    }
    start(columns);
}

// Reads from memory and sets no limit on the total size. The stream works on the caller's text
// rather than a copy, so that text must outlive the reader; the const_cast is sound because mode
// "r" does not write.
DataReader::DataReader(std::string_view text, const std::string &source, const Columns &columns)
    : source_(std::make_unique<Source>()) {
    source_->file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!source_->file) throw Failure(fmt::format("{}: cannot read the data set ({})", source, std::strerror(errno)));
    source_->owned = true;
    source_->name = source;
    start(columns);
}

// Defined here, where Source and Format are complete types, because the unique_ptr members need
// that to delete them.
DataReader::~DataReader() = default;

void DataReader::start(const Columns &columns) {
    shape_.source = source_->name;
    Line line;
    do
        if (!source_->next(line)) throw Failure(fmt::format("{}: empty, expected a header row of column names", shape_.source));
    while (is_blank(line.text));
    // The line is still in the source's buffer at this point, so both formats must take what they
    // need from it while they are built, before another line is read.
    if (looks_like_fann(line)) format_ = std::make_unique<FannFormat>(line, shape_.source, shape_);
    else format_ = std::make_unique<CsvFormat>(line, shape_.source, columns, shape_);
    classes_known_ = !columns.classes.empty();
}

bool DataReader::next(Pattern &pattern) { return format_->next(*source_, shape_, pattern); }

namespace {

// Labels sorted as numbers when they all are numbers, else as text; the
// rows' indices follow them.
void sort_classes(DataSet &data) {
    // Sorts positions rather than labels, because the rows refer to the old ones. With classes 10,
    // 2, 9 in order of appearance, order becomes 1, 2, 0 and new_index 2, 0, 1: a row labelled 0,
    // which is "10", is then labelled 2.
    std::vector<std::size_t> order(data.classes.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::vector<float> numbers(data.classes.size());
    bool all_numbers = true;
    for (std::size_t k = 0; k < numbers.size(); ++k) all_numbers = all_numbers && parse_number(data.classes[k], numbers[k]);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Equal numbers written differently, such as "1" and "1.0", fall back to their text, so
        // the order does not depend on which came first.
        return all_numbers && numbers[a] != numbers[b] ? numbers[a] < numbers[b] : data.classes[a] < data.classes[b];
    });
    std::vector<std::int16_t> new_index(order.size());
    std::vector<std::string> sorted;
    for (std::size_t k = 0; k < order.size(); ++k) {
        new_index[order[k]] = std::int16_t(k);
        sorted.push_back(std::move(data.classes[order[k]]));
    }
    data.classes = std::move(sorted);
    for (std::int16_t &label : data.label) label = new_index[std::size_t(label)];
}

// A class column with about as many classes as rows holds names or numbers
// to learn, not classes: a network for it would be too large to build.
void check_class_count(const DataSet &data) {
    const std::size_t plausible = 1000;
    // Both conditions must hold: 1500 classes in 2000 rows are refused, the same 1500 in 3000 rows
    // are accepted.
    if (data.classes.size() > plausible && data.classes.size() * 2 > data.rows())
        throw Failure(fmt::format("{}: the class column '{}' holds {} classes in {} rows; if it holds numbers to learn, "
                                  "name it with --targets, or pick the class column with --class", data.source,
                                  shown(data.class_column), data.classes.size(), data.rows()));
}

// A last column of many different numbers most likely holds a quantity to
// learn, not classes; one named with --class is taken as classes all the same.
void check_numbers_as_classes(const DataSet &data) {
    const std::size_t classes = data.classes.size(), most = 20;
    float number = 0;
    const bool numbers = std::all_of(data.classes.begin(), data.classes.end(),
                                     [&](const std::string &label) { return parse_number(label, number); });
    // Two classes pass whatever their numbers. Three need at least 6 rows, and 21 are refused
    // however many rows there are.
    if (numbers && classes > 2 && (classes > most || classes * 2 > data.rows()))
        throw Failure(fmt::format("{}: the last column '{}' holds {} different numbers in {} rows; if they are numbers "
                                  "to learn, name it with --targets {}; if they are classes, with --class {}",
                                  data.source, shown(data.class_column), classes, data.rows(), shown(data.class_column),
                                  shown(data.class_column)));
}

} // namespace

namespace {

// Finds the class of each row when the targets are one-hot; leaves the data
// as it was when they are not.
void mark_one_hot(DataSet &data) {
    if (data.outputs < 2 || data.outputs > std::size_t(INT16_MAX)) return;
    // Any two values will do, such as 0 and 1 or -1 and 1: the smallest and largest of all the
    // targets are taken as off and on. If they are equal, nothing marks a class.
    const auto [low, high] = std::minmax_element(data.y.begin(), data.y.end());
    if (!(*low < *high)) return;
    std::vector<std::int16_t> label(data.rows());
    // Each row must have exactly one high value and low ones elsewhere; a single row that breaks
    // this ends the function. The labels are gathered in a local vector, so that data is still
    // untouched then.
    for (std::size_t row = 0; row < data.rows(); ++row) {
        int found = -1;
        for (std::size_t k = 0; k < data.outputs; ++k) {
            const float value = data.y[row * data.outputs + k];
            if (value != *low && value != *high) return;
            if (value == *high) {
                if (found >= 0) return;
                found = int(k);
            }
        }
        if (found < 0) return;
        label[row] = std::int16_t(found);
    }
    data.label = std::move(label);
    data.classes = data.target_names;
    data.one_hot = true;
}

} // namespace

DataSet read_data(DataReader &reader) {
    // A copy taken before any row is read, so its class list may still be short; it is fetched
    // again after the loop.
    DataSet data = reader.shape();
    Pattern pattern;
    while (reader.next(pattern)) {
        data.x.insert(data.x.end(), pattern.inputs.begin(), pattern.inputs.end());
        if (data.has_classes()) data.label.push_back(std::int16_t(pattern.label));
        else data.y.insert(data.y.end(), pattern.targets.begin(), pattern.targets.end());
    }
    // Has to come before mark_one_hot, which reads the smallest and largest target and needs at
    // least one.
    if (data.rows() == 0) throw Failure(fmt::format("{}: a header row but no data rows", data.source));
    if (!data.has_classes()) {
        mark_one_hot(data);
        return data;
    }
    data.classes = reader.shape().classes;
    // Known classes are neither checked nor sorted, since their order is that of the network's
    // outputs and the labels already refer to it.
    if (!reader.classes_known()) {
        if (data.classes.size() < 2)
            throw Failure(fmt::format("{}: the class column '{}' holds a single class", data.source,
                                      shown(data.class_column)));
        check_class_count(data);
        sort_classes(data);
    }
    data.target_names = data.classes;
    // Each class gets one output. The count is set last because it is not settled until the rows
    // have been read.
    data.outputs = data.classes.size();
    return data;
}

DataSet read_data(const std::string &path, const Columns &columns) {
    DataReader reader(path, columns, max_data_bytes);
    DataSet data = read_data(reader);
    // Runs only when the last column was picked by default and its classes came from the data.
    if (columns.class_column.empty() && data.has_classes() && !reader.classes_known()) check_numbers_as_classes(data);
    return data;
}

Rows all_rows(const DataSet &data) {
    Rows rows(data.rows());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint32_t(i);
    return rows;
}

namespace {

// The rows of each class (or all of them, for numeric targets) in a random
// order from the generator, so that every part drawn from them gets its share of each.
std::vector<Rows> shuffled_groups(const DataSet &data, const Rows &rows, std::mt19937 &generator) {
    // Groups come in class order and share one generator, so the result depends on the seed alone
    // for given rows. A class with none of these rows leaves an empty group, which does no harm to
    // the callers.
    std::vector<Rows> groups(data.scored_as_classes() ? data.classes.size() : 1);
    for (std::uint32_t row : rows) groups[data.scored_as_classes() ? std::size_t(data.label[row]) : 0].push_back(row);
    for (Rows &members : groups) shuffle_rows(members, generator);
    return groups;
}

} // namespace

// Returns the rows kept and the rows held out, in that order. The fraction has to lie between 0
// and 1, because a share larger than its group would index past the end.
std::pair<Rows, Rows> split_rows(const DataSet &data, const Rows &rows, double fraction, unsigned seed) {
    std::vector<bool> held(data.rows(), false);
    std::mt19937 generator(seed);
    for (const Rows &members : shuffled_groups(data, rows, generator)) {
        // Rounded for each class by itself: at 0.3, a class of 10 rows gives 3, one of 4 gives 1
        // and one of a single row gives none.
        const auto share = static_cast<std::size_t>(std::lround(fraction * double(members.size())));
        for (std::size_t n = 0; n < share; ++n) held[members[n]] = true;
    }
    std::pair<Rows, Rows> parts;
    // Walks the rows as they were given, so both parts keep that order; the shuffle only decides
    // which rows are held.
    for (std::uint32_t row : rows) (held[row] ? parts.second : parts.first).push_back(row);
    if (parts.first.empty() || parts.second.empty())
        throw Failure(fmt::format("{}: a split of {} leaves no rows on one side ({} rows in all)", data.source, fraction,
                                  rows.size()));
    return parts;
}

std::pair<Rows, Rows> split_rows(const DataSet &data, double fraction, unsigned seed) {
    return split_rows(data, all_rows(data), fraction, seed);
}

// Each row lands in exactly one fold. The number of folds is a divisor below, so it must be at
// least 1; with no more folds than rows, none is left empty.
std::vector<Rows> fold_rows(const DataSet &data, std::size_t folds, unsigned seed) {
    if (folds > data.rows())
        throw Failure(fmt::format("--folds {}: {} has only {} rows", folds, data.source, data.rows()));
    std::vector<std::uint32_t> fold_of(data.rows());
    std::mt19937 generator(seed);
    // Dealing on from where the last class stopped keeps the folds within a row of each other in size.
    std::size_t dealt = 0;
    // With two classes of 4 rows and 3 folds, the first class goes to folds 0, 1, 2, 0 and the
    // second to 1, 2, 0, 1, which makes sizes of 3, 3 and 2. Starting again at 0 for each class
    // would give 4, 2 and 2.
    for (const Rows &members : shuffled_groups(data, all_rows(data), generator))
        for (std::uint32_t row : members) fold_of[row] = std::uint32_t(dealt++ % folds);
    std::vector<Rows> result(folds);
    // Collecting by row number leaves the rows of each fold in ascending order.
    for (std::uint32_t row = 0; row < fold_of.size(); ++row) result[fold_of[row]].push_back(row);
    return result;
}

} // namespace plexa_cli
