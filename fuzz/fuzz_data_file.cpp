// libFuzzer entry point: each input is a data set (CSV or the FANN format)
// that the tool trains on, cross-validates, tests and runs, as plexa train,
// cv, test and run would with a few epochs. A CSV file whose last column is
// refused as classes is read with it as a numeric target (--targets).
#include "tool_session.h"

#include "commands.h"
#include "data.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace plexa_cli;
using plexa_fuzz::attempt;
using plexa_fuzz::require;
using plexa_fuzz::scratch_path;

namespace {

// Wider data is read but not trained on: training it would only slow the search.
bool small_enough(const DataSet &data) { return data.inputs + data.outputs <= 100 && data.rows() <= 300; }

// The columns the data set is read with: the last one as classes, or when
// that is refused, as a numeric target; nothing when neither reads.
std::optional<std::vector<std::string>> readable(const std::string &data, DataSet &read) {
    if (attempt("read", [&] { read = read_data(data, Columns{}); return 0; })) return std::vector<std::string>{};
    Columns header_only;
    header_only.needs_targets = false;
    std::string last;
    if (!attempt("read the header", [&] { last = DataReader(data, header_only, 0).shape().input_names.back(); return 0; }))
        return std::nullopt;
    Columns columns;
    columns.targets = {last};
    if (!attempt("read --targets", [&] { read = read_data(data, columns); return 0; })) return std::nullopt;
    return columns.targets;
}

TrainCommand training(const std::string &data, const std::vector<std::string> &targets, int epochs) {
    TrainCommand train;
    train.data = data;
    train.targets = targets;
    train.out = scratch_path("n.net");
    train.settings.epochs = epochs;
    train.settings.quiet = true;
    return train;
}

// A network trained on a data set takes that data set in test and run;
// continuing it with a split, a figure and a log goes through every output,
// and two starts in parallel through the JSON summary.
void train_test_and_run(const std::string &data, const std::vector<std::string> &targets) {
    if (!attempt("train", [&] { return run_train(training(data, targets, 2)); })) return;
    const std::string net = scratch_path("n.net");
    require("info", [&] { return run_info({net, false}); });
    require("test", [&] { return run_test({net, data, false}); });
    require("test --json", [&] { return run_test({net, data, true}); });
    require("run", [&] { return run_run({net, data}); });
    TrainCommand more = training(data, targets, 3);
    more.net = net;
    more.out = scratch_path("m.net");
    more.settings.validation_split = 0.3;
    more.settings.shuffle = true;
    more.settings.plot = scratch_path("m.svg");
    more.settings.log = scratch_path("m.csv");
    attempt("train --net", [&] { return run_train(more); });
    TrainCommand starts = training(data, targets, 2);
    starts.out = scratch_path("r.net");
    starts.restarts = 2;
    starts.settings.validation_split = 0.3;
    starts.settings.json = true;
    attempt("train --restarts 2 --json", [&] { return run_train(starts); });
}

void cross_validate(const std::string &data, const std::vector<std::string> &targets) {
    CvCommand cv;
    cv.train = training(data, targets, 2);
    cv.train.out.clear();
    cv.train.settings.validation_split = 0.3;
    cv.folds = 2;
    cv.jobs = 1;
    attempt("cv", [&] { return run_cv(cv); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    const std::string data = plexa_fuzz::write_scratch("data", bytes, size);
    DataSet read;
    const auto targets = readable(data, read);
    if (targets && small_enough(read)) {
        train_test_and_run(data, *targets);
        cross_validate(data, *targets);
    }
    plexa_fuzz::release_networks();
    return 0;
}
