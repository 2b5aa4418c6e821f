/*
 * Carries out the tool's commands, one run_ function each, taking a filled command struct and
 * returning the exit status; names, options or data that do not fit are refused by throwing
 * Failure. Training from run_train and run_demo meets in train_and_report, which splits the rows,
 * fits a scaling, scales the data in place, trains, evaluates and saves, in that order. run_cv
 * repeats split, scaling, training and evaluation per fold on separate copies, while run_test and
 * run_run read data the way the network's scaling file says. Networks are created before threads
 * start, because they draw on one shared random generator. An interrupt is shared state, asked for
 * through interrupted() between the steps.
 */
#include "commands.h"

#include "chart.h"
#include "data.h"
#include "failure.h"
#include "files.h"
#include "network_io.h"
#include "report.h"
#include "scaling.h"
#include "training.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace plexa_cli {

extern const char iris_csv[]; // the demo's data set, built into the program

namespace {

// These three stand in for options left out when a new network is made. A network continued with
// --net keeps its own stored values instead.
const float default_momentum = 0.9f;
const float default_rate = 0.1f;
const float default_gain = 1.0f;
const int interrupted_status = 130;

// Decides whether a lone network shows its progress: with stderr sent to a file or a pipe,
// train_all asks for none.
bool terminal(std::FILE *stream) { return isatty(fileno(stream)) != 0; }

// "-" is standard input.
bool is_regular_file(const std::string &path) {
    // A path that cannot be examined counts as not regular, so run_run falls back to line-by-line
    // output. Standard input is examined through its descriptor, so "-" with a file redirected
    // into it still counts as a regular file.
    struct stat info;
    const int found = path == "-" ? fstat(STDIN_FILENO, &info) : stat(path.c_str(), &info);
    return found == 0 && S_ISREG(info.st_mode);
}

// A data set must fit the network's input and output layers.
void check_widths(const DataSet &data, const Network *net, const std::string &net_path, bool with_targets) {
    // The input check comes first and applies to every caller; the output check is skipped for
    // run_run, whose rows need no targets. For class data, data.outputs is compared with the
    // output units, so three classes need three units.
    if (data.inputs != input_count(net))
        throw Failure(fmt::format("{}: {} input columns, but the network {} takes {} inputs", data.source, data.inputs,
                                  net_path, input_count(net)));
    if (with_targets && data.outputs != output_count(net))
        throw Failure(fmt::format("{}: {} outputs ({}), but the network {} has {} output units", data.source,
                                  data.outputs, data.has_classes() ? "classes" : "target columns", net_path,
                                  output_count(net)));
}

// Catches a scaling file that belongs to a network of another shape, before its ranges are applied
// to columns or outputs. With a class column the outputs are counted by classes, otherwise by
// targets: a file with a class column and 3 classes needs a network with 3 output units, whatever
// its targets hold.
void check_scaling(const Scaling &scaling, const Network *net, const std::string &net_path) {
    const std::size_t outputs = scaling.class_column.empty() ? scaling.targets.size() : scaling.classes.size();
    if (scaling.inputs.size() != input_count(net) || outputs != output_count(net))
        throw Failure(fmt::format("{}: describes {} inputs and {} outputs, but the network has {} and {}",
                                  scaling_path(net_path), scaling.inputs.size(), outputs, input_count(net),
                                  output_count(net)));
}

// The network's scaling file, if it has one.
std::optional<Scaling> scaling_for(const Network *net, const std::string &net_path) {
    // An absent scaling file is no error: the empty optional travels on to the callers, which then
    // use the data unscaled. One that is present must match the network's shape or the command
    // ends here.
    std::optional<Scaling> scaling = load_scaling(net_path);
    if (scaling) check_scaling(*scaling, net, net_path);
    return scaling;
}

// Said once the data is known to fit, so that an error stays a single line.
void note_if_unscaled(const std::optional<Scaling> &scaling, const std::string &net_path) {
    // Goes to stderr, so that CSV or JSON on stdout stays parseable.
    if (!scaling)
        std::fprintf(stderr, "plexa: note: no %s beside the network; the data is used as it stands\n",
                     scaling_path(net_path).c_str());
}

// The columns to read the way the network's scaling file says.
Columns columns_for(const std::optional<Scaling> &scaling, bool with_targets) {
    // needs_targets is set after the columns are taken over, so the caller's wish holds with and
    // without a scaling file.
    Columns columns = scaling ? scaling->columns(with_targets) : Columns{};
    columns.needs_targets = with_targets;
    return columns;
}

// Reads a data set the way the network's scaling file says, checks that it
// fits the network, and scales it.
DataSet read_for_network(const std::string &path, const Network *net, const std::string &net_path,
                         const std::optional<Scaling> &scaling, bool with_targets) {
    // The order matters: the widths are checked before scaling, so that the scaling, already
    // checked against the network, meets data of the same width. The note comes after the check
    // for the reason given at note_if_unscaled.
    DataSet data = read_data(path, columns_for(scaling, with_targets));
    check_widths(data, net, net_path, with_targets);
    note_if_unscaled(scaling, net_path);
    if (scaling) scale(*scaling, data);
    return data;
}

// The library counts units in 16 bits, so a wider data set has no network.
std::vector<int> default_layers(const DataSet &data) {
    // Both counts are checked before the casts to int below, so neither the sum nor the layer
    // sizes can be cut short by them.
    for (const auto &[count, what] : {std::pair{data.inputs, "input columns"}, {data.outputs, "outputs"}})
        if (count > std::size_t(max_units))
            throw Failure(fmt::format("{}: {} {}, but a layer holds at most {} units", data.source, count, what, max_units));
    // Half the inputs and outputs together, rounded down, but at least 4. The iris shape of 4
    // inputs and 3 outputs gives 7 / 2 = 3, raised to 4; 20 inputs and 10 outputs give 15.
    const int hidden = std::max<int>(4, int(data.inputs + data.outputs) / 2);
    return {int(data.inputs), hidden, int(data.outputs)};
}

// Why the run ended where it did, and which epoch's network it keeps.
void print_stop(const Curve &curve, const TrainingSettings &settings) {
    // Epochs are counted by the entries of curve.training, so its size is also the number of the
    // last complete epoch.
    if (curve.out_of_patience)
        fmt::print("stopped after epoch {}: no lower validation error in the last {} epochs\n", curve.training.size(),
                   settings.patience);
    // Epochs count from 1, and 0 means that there is no best one. Leaving here keeps the index
    // best_epoch - 1 below from running under zero.
    if (curve.best_epoch == 0) return;
    fmt::print("best epoch {} of {} (validation error {:.6f}); {}\n", curve.best_epoch, curve.training.size(),
               curve.validation[curve.best_epoch - 1],
               curve.kept_best ? "its network is kept" : "the last epoch's network is kept (--keep-last)");
}

// What train_and_report needs besides the networks. The caller fills in data as it was read;
// train_and_report scales it in place, so a run serves for one training only.
struct TrainingRun {
    DataSet data;                   // everything read, unscaled
    std::optional<Scaling> scaling; // unset: fitted to the rows trained on
    TrainingSettings settings;
    bool show_confusion = false;    // and the held-out result in words,
    std::string rows_are = "rows";  // calling the rows this

};

struct Split {
    Rows training;
    std::optional<Rows> validation;
};

// A split of zero or less means no held-out rows: all rows train, and the empty optional tells the
// later steps to skip validation. The split depends on the run's first seed only, so every start
// of a --restarts run is judged on the same rows.
Split split_for(const DataSet &data, const TrainingSettings &settings) {
    if (settings.validation_split <= 0) return {all_rows(data), std::nullopt};
    auto [training, validation] = split_rows(data, settings.validation_split, static_cast<unsigned>(settings.seed));
    return {std::move(training), std::move(validation)};
}

// The validation error a run is judged by: that of the epoch whose network it kept.
double kept_error(const Curve &curve) {
    // Without validation the error is infinite, so such a run never beats another in lowest_error.
    // With errors 0.30, 0.20, 0.25 and best epoch 2, a run that kept the best network is judged by
    // 0.20, and one that kept the last by 0.25: the figure must describe the weights really held.
    if (curve.validation.empty()) return INFINITY;
    return curve.kept_best ? curve.validation[curve.best_epoch - 1] : curve.validation.back();
}

// Trains each network, all on the same split; the n-th with the seed plus n
// for its order. One network shows progress; several train in parallel.
std::vector<Curve> train_all(const std::vector<Network *> &nets, const DataSet &data, const Split &split,
                             const TrainingSettings &settings) {
    // Points into split, so split must outlive the training; a null pointer tells train that there
    // are no validation rows.
    const Rows *validation = split.validation ? &*split.validation : nullptr;
    if (nets.size() == 1)
        return {train(nets[0], data, split.training, validation, settings,
                      !settings.quiet && !settings.json && terminal(stderr))};
    // Sized before the threads start, so that each one writes only its own element and needs no
    // lock. The vector must not grow while they run.
    std::vector<Curve> curves(nets.size());
    run_parallel(nets.size(), machine_cores(), [&](std::size_t n) {
        TrainingSettings own = settings;
        // Matches the seed run_train gave the n-th network's starting weights: from --seed 7, the
        // third start uses 9 for both. The split keeps the first seed, so repeating a single start
        // with its printed seed may hold out other rows.
        own.seed = settings.seed + std::int64_t(n);
        curves[n] = train(nets[n], data, split.training, validation, own, false);
    });
    return curves;
}

void print_restarts(const std::vector<Curve> &curves, const TrainingSettings &settings, std::size_t chosen) {
    // Starts are numbered from 1 for people, while n and chosen count from 0. The error shown is
    // the one lowest_error compared, so the line marked as kept can be checked against the others.
    for (std::size_t n = 0; n < curves.size(); ++n) {
        const Curve &c = curves[n];
        fmt::print("start {} (seed {}): {} epochs, best epoch {}, validation error {:.6f}{}{}\n", n + 1,
                   settings.seed + std::int64_t(n), c.training.size(), c.best_epoch, kept_error(c),
                   c.accuracy.empty() ? "" : fmt::format(" ({})", percent(c.accuracy[c.best_epoch - 1])),
                   n == chosen ? ": kept" : "");
    }
}

// The starts stand in the order of their seeds. A run without validation errors would have an
// infinite validation_error, which the JSON library writes as null.
nlohmann::json restarts_json(const std::vector<Curve> &curves, const TrainingSettings &settings) {
    nlohmann::json starts = nlohmann::json::array();
    for (std::size_t n = 0; n < curves.size(); ++n)
        starts.push_back({{"seed", settings.seed + std::int64_t(n)},
                          {"epochs", curves[n].training.size()},
                          {"best_epoch", curves[n].best_epoch},
                          {"validation_error", kept_error(curves[n])}});
    return starts;
}

// What ended the run.
std::string stop_reason(const Curve &curve, const TrainingSettings &settings) {
    // The first cause that applies wins: an interrupt hides the others, and patience comes before
    // the target error. "epochs" is what remains when nothing ended the run early. The target
    // counts as reached at exactly the given error, and it is the training error that is compared.
    if (curve.interrupted || interrupted()) return "interrupted";
    if (curve.out_of_patience) return "patience";
    if (!curve.training.empty() && curve.training.back() <= settings.target_error) return "target_error";
    return "epochs";
}

// The start whose kept network has the lowest validation error (the first of equals).
std::size_t lowest_error(const std::vector<Curve> &curves) {
    // The strict comparison below is what makes the first of equals win. A single curve, with or
    // without validation, gives 0, so the callers need no special case for one network; an empty
    // list is not allowed, as the result is used as an index.
    std::size_t chosen = 0;
    for (std::size_t n = 1; n < curves.size(); ++n)
        if (kept_error(curves[n]) < kept_error(curves[chosen])) chosen = n;
    return chosen;
}

// What train --json tells of the run, before the figures of the network kept.
nlohmann::json run_json(const DataSet &data, const Split &split, const std::vector<Curve> &curves, std::size_t chosen,
                        const TrainingSettings &settings, const Network *net) {
    const Curve &curve = curves[chosen];
    // The final training error is null if no epoch was completed, since there is no last entry to
    // read. Both branches of that choice are wrapped as JSON values because a conditional
    // expression needs one common type.
    nlohmann::json summary = {{"data", data.source},
                              {"settings", settings_json(settings, net)},
                              {"training_rows", split.training.size()},
                              {"validation_rows", split.validation ? split.validation->size() : 0},
                              {"epochs", curve.training.size()},
                              {"stopped_by", stop_reason(curve, settings)},
                              {"final_training_error", curve.training.empty() ? nlohmann::json()
                                                                              : nlohmann::json(curve.training.back())}};
    // The validation figures exist only if some epoch was the best one; otherwise the keys are
    // left out rather than set to null.
    if (curve.best_epoch)
        summary.update({{"best_epoch", curve.best_epoch},
                        {"kept", curve.kept_best ? "best" : "last"},
                        {"best_validation_error", curve.validation[curve.best_epoch - 1]},
                        {"final_validation_error", curve.validation.back()}});
    // The list of starts appears for several networks only, so a single run's document has no
    // "starts" key.
    if (curves.size() > 1) summary["starts"] = restarts_json(curves, settings);
    return summary;
}

// Saves the network and then the figure and the log, which must never cost
// it; returns the files written.
std::vector<std::string> write_outputs(Network *net, const std::string &out, const Scaling &scaling, const Curve &curve,
                                       const DataSet &data, const TrainingSettings &settings, bool text) {
    std::vector<std::string> written;
    // The network goes first, so that a failure in writing the figure or the log finds it already
    // saved. With an empty name no network is saved, but the figure and the log still are.
    if (!out.empty()) {
        save_network(net, out, scaling);
        written = {out, scaling_path(out)};
        if (text) fmt::print("saved {} and {}\n", out, scaling_path(out));
    }
    const std::string title = fmt::format("{} network on {}", shape_text(layer_sizes(net)),
                                          std::filesystem::path(data.source).filename().string());
    if (!settings.plot.empty()) write_file(settings.plot, svg_chart(curve, title), "the figure");
    if (!settings.log.empty()) write_file(settings.log, epoch_log(curve), "the log");
    // Reached after both files are written, so a name is listed and announced only for a file that
    // is there.
    for (const std::string &path : {settings.plot, settings.log}) {
        if (path.empty()) continue;
        written.push_back(path);
        if (text) fmt::print("wrote {}\n", path);
    }
    return written;
}

// Splits, scales, trains and reports; returns the exit status. The data is
// scaled in place: the one copy of it is shared by training and validation,
// and by every network of several starts.
int train_and_report(const std::vector<Network *> &nets, TrainingRun &run, const std::string &out) {
    const TrainingSettings &settings = run.settings;
    const bool text = !settings.json && !settings.quiet;
    DataSet &data = run.data;
    const Split split = split_for(data, settings);
    const std::optional<Rows> &validation = split.validation;
    // Ranges come from the rows trained on, so that held-out rows stay unseen.
    const Scaling scaling = run.scaling ? *run.scaling : fit_scaling(data, split.training);
    scale(scaling, data);

    if (text)
        fmt::print("training {}{} network{} on {}: {} patterns{}\n", nets.size() > 1 ? fmt::format("{} ", nets.size()) : "a ",
                   shape_text(layer_sizes(nets[0])), nets.size() > 1 ? "s" : "", data.source, split.training.size(),
                   validation ? fmt::format(", {} held out for validation", validation->size()) : "");
    // Training may take long, and stdout sent to a pipe or a file is buffered; flushing shows the
    // heading before the work starts.
    std::fflush(stdout);
    // Ctrl-C stops the training or the evaluation, never the saving: the
    // handler stays until the files are in place.
    InterruptScope interrupts;
    // From here on the data is scaled and is only read, which lets the parallel trainings share
    // it.
    const std::vector<Curve> curves = train_all(nets, data, split, settings);
    const std::size_t chosen = lowest_error(curves);
    Network *net = nets[chosen];
    const Curve &curve = curves[chosen];
    if (text) {
        if (nets.size() > 1) print_restarts(curves, settings, chosen);
        fmt::print("\n{}\n", text_chart(curve));
        print_stop(curve, settings);
    }
    // The counts and the way the run ended go in before the evaluations, so the summary has them
    // even if no evaluation is completed.
    nlohmann::json summary = run_json(data, split, curves, chosen, settings, net);
    // Figures of an evaluation cut short would mislead: they are left out.
    const Evaluation fit = evaluate(net, data, split.training, &scaling);
    if (!interrupted()) {
        if (text) fmt::print("training error {:.6f}{}\n", fit.error, figures_text(fit, data, "training"));
        summary["training"] = evaluation_json(fit, data);
        std::fflush(stdout);
    }
    // Asked before and again after the evaluation: the first spares the work once Ctrl-C was
    // pressed, the second drops figures from an evaluation that was interrupted midway.
    if (validation && !interrupted()) {
        const Evaluation held_out = evaluate(net, data, *validation, &scaling);
        if (!interrupted()) {
            summary["validation"] = evaluation_json(held_out, data);
            if (text) fmt::print("validation error {:.6f}{}\n", held_out.error, figures_text(held_out, data, "validation"));
            if (text && run.show_confusion && data.scored_as_classes()) {
                print_confusion(held_out, data.classes);
                fmt::print("held-out test: {} of the {} {} never trained on are named right ({})\n", held_out.correct,
                           held_out.total, run.rows_are, percent(held_out.accuracy()));
            }
        }
    }
    // Reached after an interrupt too, so stopping early still saves the chosen network. The JSON
    // is printed afterwards because it lists the files written.
    summary["files_written"] = write_outputs(net, out, scaling, curve, data, settings, text);
    if (settings.json) fmt::print("{}\n", summary.dump(2));
    // The status tells a script that the run was cut short, although the files have been written.
    if (curve.interrupted || interrupted()) {
        if (text) fmt::print("interrupted after {} complete epochs\n", curve.training.size());
        return interrupted_status;
    }
    return 0;
}

// Patience counts epochs without a lower validation error, so it needs validation rows.
void check_patience(const TrainingSettings &settings) {
    if (settings.patience > 0 && settings.validation_split <= 0)
        throw Failure(fmt::format("--patience {} needs --validation-split: it waits for a lower validation error",
                                  settings.patience));
}

// Asked for before training, so that a bad name costs no training time.
void check_plot_name(const std::string &plot) {
    const std::string suffix = ".svg";
    // The length is tested first, because the start position would otherwise wrap around for names
    // shorter than the suffix. For "a.svg" the comparison starts at 5 - 4 = 1. Case counts, so
    // "a.SVG" is refused; an empty name means no figure and passes.
    if (!plot.empty() && (plot.size() < suffix.size() || plot.compare(plot.size() - suffix.size(), suffix.size(), suffix) != 0))
        throw Failure(fmt::format("--plot {}: the figure is written as SVG; name the file .svg", plot));
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Asked for before any work, so that no output destroys an input or another
// output, and none is a device or a pipe that a finished run cannot go to.
void check_run_outputs(const std::vector<NamedFile> &inputs, const std::string &out, const std::string &plot,
                       const std::string &log = "") {
    std::vector<NamedFile> outputs;
    // The scaling file is an output as well, though the user never names it: with --out iris.net,
    // a --plot or --log must stay clear of its path too. Empty names stand for outputs not wanted
    // and are left out of the check.
    if (!out.empty()) {
        if (ends_with(out, ".scale.json"))
            throw Failure(fmt::format("--out {}: names ending .scale.json are for the scaling file beside a network; "
                                      "name the network otherwise", out));
        outputs.push_back({out, "the network"});
        outputs.push_back({scaling_path(out), "the scaling file"});
    }
    if (!plot.empty()) outputs.push_back({plot, "the figure"});
    if (!log.empty()) outputs.push_back({log, "the log"});
    check_outputs(inputs, outputs);
}

// Continuing a network in place overwrites it and its scaling file; any
// other output that would is refused.
std::vector<NamedFile> training_inputs(const TrainCommand &command, const std::string &out) {
    std::vector<NamedFile> inputs = {{command.data, "the data set"}};
    // When --net and the output are the same file, the network is left out of the inputs, or
    // check_outputs would be handed it as both input and output. The data set is listed in either
    // case.
    if (!command.net.empty() && !same_file(command.net, out)) {
        inputs.push_back({command.net, "the network trained on"});
        inputs.push_back({scaling_path(command.net), "the scaling file of the network trained on"});
    }
    return inputs;
}

Columns training_columns(const TrainCommand &command) {
    Columns columns;
    columns.class_column = command.class_column;
    columns.targets = command.targets;
    return columns;
}

// The layers of --layers, or the default ones, checked against the data.
std::vector<int> layers_for(const std::string &layers, const DataSet &data) {
    const std::vector<int> sizes = layers.empty() ? default_layers(data) : parse_layers(layers);
    // Only the ends are tied to the data; the hidden layers between them are free. For data with 4
    // inputs and 3 outputs, 4-10-6-3 passes and 5-8-3 is refused. The default layers pass by
    // construction.
    if (std::size_t(sizes.front()) != data.inputs || std::size_t(sizes.back()) != data.outputs)
        throw Failure(fmt::format("--layers {}: {} has {} inputs and {} outputs, so the layers must run from {} to {}",
                                  shape_text(sizes), data.source, data.inputs, data.outputs, data.inputs, data.outputs));
    return sizes;
}

// A new network for the data with the command's layers and parameters.
Network *fresh_network(const TrainCommand &command, const DataSet &data, std::int64_t seed) {
    // The layers are worked out from data, so the data must have been read first. Each parameter
    // falls back on its own, so giving only --rate leaves momentum and gain at their defaults.
    const Parameters &p = command.parameters;
    return new_network(layers_for(command.layers, data), p.momentum.value_or(default_momentum),
                       p.rate.value_or(default_rate), p.gain.value_or(default_gain), seed);
}

// Keeps neither the folder nor the last extension: data/iris.csv gives iris.net in the current
// folder. Standard input has no name to borrow, so it gets a fixed one.
std::string default_output(const std::string &data_path) {
    if (data_path == "-") return "plexa.net";
    return std::filesystem::path(data_path).stem().string() + ".net";
}

} // namespace

// The options are checked against each other before any data is read, then the data against the
// network, and only then does training start. A new network takes its columns from the command,
// while a continued one takes them from its scaling file if it has one.
int run_train(const TrainCommand &command) {
    check_plot_name(command.settings.plot);
    check_patience(command.settings);
    // --out wins, then the network being continued, which is thus overwritten in place, then a
    // name made from the data set's.
    const std::string out = !command.out.empty() ? command.out : !command.net.empty() ? command.net : default_output(command.data);
    check_run_outputs(training_inputs(command, out), out, command.settings.plot, command.settings.log);
    if (command.restarts > 1 && !command.net.empty())
        throw Failure("--restarts makes new networks; it cannot continue the network of --net");
    if (command.restarts > 1 && command.settings.validation_split <= 0)
        throw Failure(fmt::format("--restarts {} needs --validation-split: the networks are judged by their validation error",
                                  command.restarts));
    // The last start uses seed + restarts - 1, and that one must still be in range: starting at
    // max_seed, one start is accepted and two are refused.
    if (command.settings.seed + command.restarts - 1 > max_seed)
        throw Failure(fmt::format("--restarts {} from --seed {} runs past the last seed, {}", command.restarts,
                                  command.settings.seed, max_seed));
    TrainingRun run;
    run.settings = command.settings;
    DataSet &data = run.data;
    // Here run.scaling stays unset, which makes train_and_report fit one to the training rows.
    if (command.net.empty()) {
        data = read_data(command.data, training_columns(command));
        std::vector<Network *> nets;
        // One after the other, before any training: the library's random generator is shared.
        for (int n = 0; n < command.restarts; ++n) nets.push_back(fresh_network(command, data, command.settings.seed + n));
        return train_and_report(nets, run, out);
    }
    Network *net = load_network(command.net);
    run.scaling = scaling_for(net, command.net);
    // With a scaling file, its columns replace those of the command line, so that inputs and
    // targets reach the network as they did in its earlier training. The widths are checked next,
    // before any use of the data.
    data = read_data(command.data, run.scaling ? run.scaling->columns(true) : training_columns(command));
    check_widths(data, net, command.net, true);
    const Parameters &p = command.parameters;
    // The record is packed: copy its fields before anything binds a reference to them.
    const float momentum = net->Momentum, rate = net->LearningRate, gain = net->Gain;
    // Options that were not given pass the network's own values back in, so only the parameters
    // named on the command line change.
    SetParam(net, p.momentum.value_or(momentum), p.rate.value_or(rate), p.gain.value_or(gain));
    return train_and_report({net}, run, out);
}

namespace {

// One fold of a cross-validation: its rows, and what its network did.
struct Fold {
    Rows trained, validation, tested;
    Scaling scaling;
    Network *net = nullptr;
    Curve curve;
    Evaluation result;
};

// The rows of every fold but one.
Rows rows_outside(const std::vector<Rows> &folds, std::size_t fold, std::size_t rows) {
    // Marks the fold's rows and collects the unmarked ones in ascending order. With 6 rows and the
    // folds {0,3}, {1,4}, {2,5}, leaving out the second gives 0, 2, 3, 5. Row numbers index the
    // marks, so each must be below rows.
    std::vector<bool> inside(rows, false);
    for (std::uint32_t row : folds[fold]) inside[row] = true;
    Rows outside;
    for (std::uint32_t row = 0; row < rows; ++row)
        if (!inside[row]) outside.push_back(row);
    return outside;
}

// Every fold's rows, scaling and network with its starting weights, made
// before any training: the library's random generator is shared, so the
// weights must not depend on which thread gets to it first.
std::vector<Fold> prepare_folds(const CvCommand &command, const DataSet &data) {
    const TrainingSettings &settings = command.train.settings;
    const std::vector<Rows> tested = fold_rows(data, command.folds, unsigned(settings.seed));
    std::vector<Fold> folds(tested.size());
    for (std::size_t k = 0; k < folds.size(); ++k) {
        Fold &fold = folds[k];
        fold.tested = tested[k];
        fold.trained = rows_outside(tested, k, data.rows());
        // The validation rows are taken from the training rows, never from the tested ones, so
        // choosing the best epoch cannot be influenced by the rows the fold is tested on.
        if (settings.validation_split > 0)
            std::tie(fold.trained, fold.validation) =
                split_rows(data, fold.trained, settings.validation_split, unsigned(settings.seed));
        // Fitted after the validation rows are taken out, so neither they nor the tested rows
        // shape the ranges.
        fold.scaling = fit_scaling(data, fold.trained);
        // Every fold passes the same seed, and the layers depend on the whole data set, so all
        // folds have networks of one shape. run_cv relies on this when it describes the network of
        // the first fold for all.
        fold.net = fresh_network(command.train, data, settings.seed);
    }
    return folds;
}

// Trains and tests a fold on a copy of the data scaled its own way.
void run_fold(Fold &fold, const DataSet &data, const TrainingSettings &settings) {
    // scale works in place and each fold has its own ranges, so folds running side by side cannot
    // share one data set. The memory needed grows with the number of folds running at once.
    DataSet scaled = data;
    scale(fold.scaling, scaled);
    fold.curve = train(fold.net, scaled, fold.trained, fold.validation.empty() ? nullptr : &fold.validation, settings, false);
    fold.result = evaluate(fold.net, scaled, fold.tested, &fold.scaling);
}

// A figure that is averaged over the folds: its JSON key, its name for people.
struct Figure {
    const char *key, *label;
    double value;
};

std::vector<Figure> fold_figures(const Evaluation &e, const DataSet &data) {
    // The set of figures and their order depend only on the data, not on the evaluation. summary
    // relies on that when it picks the same index from every fold.
    if (data.scored_as_classes())
        return {{"mean_error", "error", e.error},
                {"accuracy", "accuracy", e.accuracy()},
                {"macro_f1", "macro F1", macro_average(class_scores(e.confusion)).f1}};
    const RegressionMetrics &r = e.regression;
    return {{"mean_error", "error", e.error}, {"mse", "MSE", r.mse()}, {"rmse", "RMSE", r.rmse()},
            {"mae", "MAE", r.mae()},          {"r2", "R²", r.r2()}};
}

nlohmann::json fold_json(const Fold &fold, const DataSet &data) {
    // Starts from the same figures that a test reports and adds what belongs to the fold. The
    // tested rows are listed by number, counted from 0, so a result can be traced back to its
    // rows.
    nlohmann::json result = evaluation_json(fold.result, data);
    result.update({{"epochs", fold.curve.training.size()},
                   {"trained", fold.trained.size()},
                   {"validation", fold.validation.size()},
                   {"rows", fold.tested}});
    if (fold.curve.best_epoch) result["best_epoch"] = fold.curve.best_epoch;
    return result;
}

void print_fold(std::size_t k, const Fold &fold, const DataSet &data) {
    std::string line = fmt::format("fold {}: {} tested, {} trained on", k + 1, fold.tested.size(), fold.trained.size());
    if (fold.curve.best_epoch)
        line += fmt::format(", {} for validation (best epoch {} of {})", fold.validation.size(), fold.curve.best_epoch,
                            fold.curve.training.size());
    fmt::print("{}; error {:.6f}{}\n", line, fold.result.error, figures_text(fold.result, data, "test"));
}

struct Spread {
    double mean = 0, deviation = 0; // the standard deviation of the values, not of their mean
};

// Divides by the number of values, not by one less: 2 and 4 have the mean 3 and the deviation
// sqrt((1 + 1) / 2) = 1. The mean must be complete before the second loop starts. A single value
// has deviation 0, and an empty list gives zeros.
Spread spread(const std::vector<double> &values) {
    Spread s;
    for (double v : values) s.mean += v / double(values.size());
    for (double v : values) s.deviation += (v - s.mean) * (v - s.mean) / double(values.size());
    s.deviation = std::sqrt(s.deviation);
    return s;
}

struct Summary {
    Figure figure; // the value unused
    Spread spread;
};

// Each figure's mean and standard deviation over the folds.
std::vector<Summary> summary(const std::vector<Fold> &folds, const DataSet &data) {
    std::vector<Summary> result;
    // The first fold serves as the pattern for keys and labels, so there must be at least one
    // fold. Its values are not used from here; the loop below collects them again from every fold.
    for (const Figure &figure : fold_figures(folds[0].result, data)) result.push_back({figure, {}});
    for (std::size_t f = 0; f < result.size(); ++f) {
        std::vector<double> values;
        for (const Fold &fold : folds) values.push_back(fold_figures(fold.result, data)[f].value);
        result[f].spread = spread(values);
    }
    return result;
}

void print_summary(const std::vector<Summary> &figures) {
    fmt::print("over the folds (mean ± standard deviation):\n");
    for (const auto &[figure, s] : figures) {
        // The key is turned into a string because comparing the two pointers would compare
        // addresses, not text. Accuracy is a fraction and is shown as a percentage; the other
        // figures keep their own units.
        if (std::string(figure.key) == "accuracy") fmt::print("  accuracy {} ± {}\n", percent(s.mean), percent(s.deviation));
        else fmt::print("  {} {:.6g} ± {:.6g}\n", figure.label, s.mean, s.deviation);
    }
}

} // namespace

int run_cv(const CvCommand &command) {
    check_patience(command.train.settings);
    const DataSet data = read_data(command.train.data, training_columns(command.train));
    // Must be finished before run_parallel: afterwards each thread touches only its own fold and
    // reads the shared data.
    std::vector<Fold> folds = prepare_folds(command, data);
    if (!command.json)
        fmt::print("cross-validation of a {} network on {}: {} patterns in {} folds{}\n",
                   shape_text(layer_sizes(folds[0].net)), data.source, data.rows(), folds.size(),
                   data.scored_as_classes() ? " (stratified)" : "");
    std::fflush(stdout);
    InterruptScope interrupts;
    const TrainingSettings &settings = command.train.settings;
    // A job count of 0 means one per core of the machine.
    run_parallel(folds.size(), command.jobs ? command.jobs : machine_cores(),
                 [&](std::size_t k) { run_fold(folds[k], data, settings); });
    // A fold may have stopped midway, and an average that mixed complete and partial folds would
    // mean nothing, so none is computed.
    if (interrupted()) {
        fmt::print("interrupted; no figures, since the folds are not complete\n");
        return interrupted_status;
    }
    const auto figures = summary(folds, data);
    if (command.json) {
        // The list starts as an array, so it stays one whatever is added; mean and deviation start
        // as null and become objects with their first key.
        nlohmann::json fold_list = nlohmann::json::array(), mean, deviation;
        for (const Fold &fold : folds) fold_list.push_back(fold_json(fold, data));
        for (const auto &[figure, s] : figures) {
            mean[figure.key] = s.mean;
            deviation[figure.key] = s.deviation;
        }
        nlohmann::json document = {{"data", data.source}, {"settings", settings_json(settings, folds[0].net)},
                                   {"folds", fold_list}, {"mean", mean}, {"std", deviation}};
        fmt::print("{}\n", document.dump(2));
        return 0;
    }
    for (std::size_t k = 0; k < folds.size(); ++k) print_fold(k, folds[k], data);
    print_summary(figures);
    return 0;
}

// The network is loaded first because its scaling file decides how the data is read. Every row is
// tested, and nothing is written but the report on stdout.
int run_test(const TestCommand &command) {
    Network *net = load_network(command.net);
    const std::optional<Scaling> scaling = scaling_for(net, command.net);
    const DataSet data = read_for_network(command.data, net, command.net, scaling, true);
    // The data is already scaled at this point; evaluate gets the same scaling as well, or a null
    // pointer if the network has none.
    const Evaluation result = evaluate(net, data, all_rows(data), scaling ? &*scaling : nullptr);
    if (command.json) {
        nlohmann::json document = evaluation_json(result, data);
        document["network"] = command.net;
        document["data"] = data.source;
        fmt::print("{}\n", document.dump(2));
        return 0;
    }
    fmt::print("patterns {}\nmean error {:.6f}\n", data.rows(), result.error);
    if (!data.scored_as_classes()) {
        const RegressionMetrics &r = result.regression;
        fmt::print("in the targets' units: MSE {:.6g}, RMSE {:.6g}, MAE {:.6g}, R² {:.6g}\n", r.mse(), r.rmse(),
                   r.mae(), r.r2());
        return 0;
    }
    fmt::print("accuracy {} ({}/{})\n", percent(result.accuracy()), result.correct, result.total);
    print_confusion(result, data.classes);
    print_class_scores(result, data.classes);
    return 0;
}

// A field of CSV output, quoted when it holds a comma, a quote or a line end.
std::string csv_field(const std::string &text) {
    // Text without special characters is returned as it is. Otherwise each quote inside is doubled
    // and the whole is enclosed in quotes, so a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Reads a row, writes a row: the memory stays the same however long the input.
int run_run(const RunCommand &command) {
    Network *net = load_network(command.net);
    const std::optional<Scaling> scaling = scaling_for(net, command.net);
    DataReader reader(command.data, columns_for(scaling, false), 0);
    // The widths are known before the first row is taken, so a data set that does not fit fails
    // before the header is printed.
    check_widths(reader.shape(), net, command.net, false);
    note_if_unscaled(scaling, command.net);

    const bool classes = scaling && !scaling->class_column.empty();
    // The names come from the classes, else from the target columns, else from nowhere.
    std::vector<std::string> names = classes ? scaling->classes : scaling ? scaling->target_names : std::vector<std::string>{};
    // Fills up whatever names are missing, numbered by position from 1: with no scaling file,
    // three outputs are headed out1, out2, out3.
    for (std::size_t k = names.size(); k < output_count(net); ++k) names.push_back(fmt::format("out{}", k + 1));
    std::string header;
    for (const std::string &name : names) header += (header.empty() ? "" : ",") + csv_field(name);
    fmt::print("{}{}\n", header, classes ? ",predicted" : "");

    // Rows that come over time (a pipe, a terminal) get their outputs as they come.
    if (!is_regular_file(command.data)) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<float> output(output_count(net));
    Pattern pattern;
    std::string line;
    while (reader.next(pattern)) {
        if (scaling) scale_inputs(*scaling, pattern.inputs.data());
        // No target: the outputs stand in for it, which leaves every error zero.
        SimulateNet(net, pattern.inputs.data(), output.data(), output.data(), 0);
        // A copy, because unscale_outputs changes the values for printing while predicted_class
        // below must see the outputs as the network gave them.
        std::vector<float> values = output;
        if (scaling) unscale_outputs(*scaling, values);
        line.clear();
        for (float value : values) line += fmt::format("{}{}", line.empty() ? "" : ",", value);
        if (classes) line += "," + csv_field(scaling->classes[std::size_t(predicted_class(output))]);
        fmt::print("{}\n", line);
    }
    return 0;
}

namespace {

// Gathers figures in one pass without storing the weights. Values that are not finite are counted
// but kept out of the rest, since a single one would spoil the sum and the extremes.
struct WeightStatistics {
    std::size_t count = 0, not_finite = 0;
    double low = INFINITY, high = -INFINITY, sum = 0, squares = 0;

    void add(float weight) {
        ++count;
        if (!std::isfinite(weight)) {
            ++not_finite;
            return;
        }
        low = std::min(low, double(weight));
        high = std::max(high, double(weight));
        sum += weight;
        squares += double(weight) * weight;
    }
    double mean() const { return count > not_finite ? sum / double(count - not_finite) : 0; }
    double deviation() const {
        // Uses the mean of the squares less the square of the mean: the weights 1 and 3 give 10 /
        // 2 - 2 * 2 = 1. Rounding can push the difference slightly below zero when the weights are
        // nearly equal, and the square root of that would be no number, hence the lower limit.
        const double finite = double(count - not_finite);
        return finite > 0 ? std::sqrt(std::max(0.0, squares / finite - mean() * mean())) : 0;
    }
    nlohmann::json json() const {
        // With no finite weight, low and high still hold their infinite starting values, so 0 is
        // reported in their place.
        return {{"count", count}, {"min", count > not_finite ? low : 0}, {"max", count > not_finite ? high : 0},
                {"mean", mean()}, {"std", deviation()}, {"not_finite", not_finite}};
    }
};

WeightStatistics layer_statistics(const Network *net, int l) {
    WeightStatistics statistics;
    // Units count from 1, while k starts at 0 for the extra weight each unit has, reported as its
    // bias. In a 4-8-3 network the first layer of weights has 8 * 5 = 40 and the second 3 * 9 =
    // 27, 67 in all.
    for (int j = 1; j <= net->LayerSizes[l]; ++j)
        for (int k = 0; k <= net->LayerSizes[l - 1]; ++k) statistics.add(net->Layers[l]->Weights[j][k]);
    return statistics;
}

} // namespace

int run_info(const InfoCommand &command) {
    const Network *net = load_network(command.net);
    const std::uintmax_t size = std::filesystem::file_size(command.net);
    const std::optional<Scaling> scaling = scaling_for(net, command.net);
    WeightStatistics all;
    std::vector<WeightStatistics> layers;
    // Starts at 1 because the input layer has no weights leading into it; for l = 0 there would be
    // no layer before it to read sizes from.
    for (int l = 1; l < net->LayerCount; ++l) {
        layers.push_back(layer_statistics(net, l));
        for (int j = 1; j <= net->LayerSizes[l]; ++j)
            for (int k = 0; k <= net->LayerSizes[l - 1]; ++k) all.add(net->Layers[l]->Weights[j][k]);
    }

    if (command.json) {
        nlohmann::json layer_list = nlohmann::json::array();
        for (const WeightStatistics &layer : layers) layer_list.push_back(layer.json());
        nlohmann::json document = {{"file", command.net},
                                   {"file_size", size},
                                   {"layers", layer_sizes(net)},
                                   {"parameters", all.count},
                                   {"momentum", json_number(net->Momentum)},
                                   {"learning_rate", json_number(net->LearningRate)},
                                   {"gain", json_number(net->Gain)},
                                   {"error", json_number(net->Error)},
                                   {"weights", all.json()},
                                   {"weights_per_layer", layer_list},
                                   {"scaling_file", scaling ? nlohmann::json(scaling_path(command.net)) : nlohmann::json()}};
        if (scaling && !scaling->class_column.empty()) document["classes"] = scaling->classes;
        fmt::print("{}\n", document.dump(2));
        return 0;
    }
    fmt::print("file        {} ({} bytes)\n", command.net, size);
    fmt::print("layers      {} ({} layers)\n", shape_text(layer_sizes(net)), net->LayerCount);
    fmt::print("parameters  {} weights, biases included\n", all.count);
    // Copied to plain variables because fmt takes its arguments by reference, which the packed
    // record does not allow.
    const float momentum = net->Momentum, rate = net->LearningRate, gain = net->Gain, error = net->Error;
    fmt::print("momentum    {}\nrate        {}\ngain        {}\n", momentum, rate, gain);
    fmt::print("saved error {}\n", error);
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const WeightStatistics &s = layers[l];
        // The number shown is l + 1, since layers[0] describes the weights leading into layer 1.
        // The infinite starting values are replaced by 0 here as in json().
        fmt::print("layer {}     {} weights, min {:.4g}, max {:.4g}, mean {:.4g}, std {:.4g}{}\n", l + 1, s.count,
                   s.count > s.not_finite ? s.low : 0.0, s.count > s.not_finite ? s.high : 0.0, s.mean(),
                   s.deviation(), s.not_finite ? fmt::format(", {} not finite", s.not_finite) : "");
    }
    if (scaling)
        fmt::print("scaling     {}{}\n", scaling_path(command.net),
                   scaling->class_column.empty() ? "" : fmt::format(", classes of '{}'", scaling->class_column));
    else
        fmt::print("scaling     none ({} not found)\n", scaling_path(command.net));
    return 0;
}

int run_new(const NewCommand &command) {
    // Checks the name of the scaling file along with the network's, though this command has no
    // input files that could be overwritten.
    check_run_outputs({}, command.out, "");
    const Parameters &p = command.parameters;
    Network *net = new_network(parse_layers(command.layers), p.momentum.value_or(default_momentum),
                               p.rate.value_or(default_rate), p.gain.value_or(default_gain), command.seed);
    // There is no data yet to take ranges from, so the network is saved without a scaling.
    save_network(net, command.out, std::nullopt);
    fmt::print("saved a new {} network with random weights (seed {}) to {}\n", shape_text(layer_sizes(net)),
               command.seed, command.out);
    return 0;
}

int run_demo(const DemoCommand &command) {
    check_plot_name(command.settings.plot);
    check_run_outputs({}, command.out, command.settings.plot);
    fmt::print("Plexa demo: a 4-8-3 network learns to tell three kinds of iris apart from four\n"
               "measurements of their flowers (150 flowers; 30% held out to test on).\n\n");
    TrainingRun run;
    // The text built into the program goes through the same kind of reader as a file, with
    // "iris.csv" as the name for it.
    DataReader reader(iris_csv, "iris.csv", Columns{});
    run.data = read_data(reader);
    run.settings = command.settings;
    run.show_confusion = true;
    run.rows_are = "flowers";
    // The shape is fixed to suit the data set: 4 measurements in, 3 kinds out. No scaling is set
    // on the run, so train_and_report fits one to the training rows; with an empty command.out no
    // network is saved.
    Network *net = new_network({4, 8, 3}, default_momentum, default_rate, default_gain, command.settings.seed);
    return train_and_report({net}, run, command.out);
}

} // namespace plexa_cli
