// plexa: trains, tests and runs Plexa networks from the command line.
#include "commands.h"
#include "failure.h"

#include <CLI/CLI.hpp>
#include <plexa.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <new>

using namespace plexa_cli;

namespace {

// Printed below the option lists of train, test and run, the three commands that deal with the
// scale file; cv gets the data note alone.
const char *const scaling_note =
    "Inputs are scaled min-max to -1..1, with the ranges of the rows trained on (numeric targets to 0..1);\n"
    "the ranges, the column names and the class labels go to NET.scale.json beside the network NET,\n"
    "and test and run read it to treat their data the same way.";

// Shared by the help of train and cv, so a change to the accepted data formats is told in one
// place.
const char *const data_note =
    "DATA is a CSV file with a header row (numeric inputs; the last column, or --class NAME, holds the class,\n"
    "named or numeric, which becomes one output unit per class; or --targets names numeric target columns),\n"
    "or a file in the FANN training-data format (first line: patterns inputs outputs; then the numbers).";

// CLI::Range lets NaN through, as every comparison with it is false.
CLI::Validator fraction_up_to(double most) {
    // CLI11 takes an empty string from a validator as acceptance and any other text as the error
    // to report. The limit is captured by value because the validator is stored in the option and
    // runs during the parse, long after this call has returned.
    return CLI::Validator(
        [most](std::string &text) {
            double value = 0;
            // Text that is not a number leaves read false. The test asks for what is allowed, not
            // for what is forbidden, so NaN fails both comparisons and is refused. With a limit of
            // 0.95, "0.95" passes and "0.96" gives "0.96 is not a fraction from 0 to 0.95".
            const bool read = CLI::detail::lexical_cast(text, value);
            return read && value >= 0 && value <= most ? std::string()
                                                       : fmt::format("{} is not a fraction from 0 to {}", text, most);
        },
        fmt::format("FRACTION in [0 - {}]", most));
}

// Cuts at commas and nothing else: spaces stay part of a name, and empty pieces are kept, so "y,"
// gives "y" and an empty name, and an empty list gives one empty name.
std::vector<std::string> split_list(const std::string &list) {
    std::vector<std::string> names;
    std::size_t at = 0;
    // For "y,z" the comma is found at 1, "y" is stored and at becomes 2; the next search finds
    // nothing and ends the loop. The piece after the last comma, here "z", is stored by the line
    // below, which also covers a list with no comma.
    for (std::size_t end; (end = list.find(',', at)) != std::string::npos; at = end + 1) names.push_back(list.substr(at, end - at));
    names.push_back(list.substr(at));
    return names;
}

// A training parameter's range, given as text such as "[0, 1)"; NaN and the
// infinities are outside every range.
CLI::Validator parameter_range(const std::string &range, bool (*inside)(double)) {
    // The range text is only shown, in the help and in the error; the function decides. The two
    // are written side by side by the caller and must be changed together. A plain function
    // pointer is enough, since the lambdas passed in capture nothing, and it stays valid for as
    // long as the option keeps it.
    return CLI::Validator(
        [range, inside](std::string &text) {
            double value = 0;
            const bool read = CLI::detail::lexical_cast(text, value);
            return read && inside(value) ? std::string() : fmt::format("{} is outside the range {}", text, range);
        },
        "in " + range);
}

// Each value is stored through a callback that runs when its option is given, so a parameter left
// out keeps what it held before the parse. The callbacks refer to the caller's object, which must
// therefore outlive the parse.
void add_parameters(CLI::App *command, Parameters &parameters) {
    // Beyond these ranges training diverges or stands still: momentum 1 never forgets a step.
    command->add_option_function<float>("--momentum", [&](const float &v) { parameters.momentum = v; },
                                        "Momentum (default 0.9)")
        ->check(parameter_range("[0, 1)", [](double v) { return v >= 0 && v < 1; }));
    command->add_option_function<float>("--rate", [&](const float &v) { parameters.rate = v; },
                                        "Learning rate (default 0.1)")
        ->check(parameter_range("(0, 100]", [](double v) { return v > 0 && v <= 100; }));
    command->add_option_function<float>("--gain", [&](const float &v) { parameters.gain = v; },
                                        "Gain of the logistic units (default 1)")
        ->check(parameter_range("(0, 100]", [](double v) { return v > 0 && v <= 100; }));
}

void add_seed(CLI::App *command, std::int64_t &seed) {
    command->add_option("--seed", seed, "Seed of the random weights (its low 16 bits), and of the split and shuffle "
                                        "(default 1)")
        ->check(CLI::Range(min_seed, max_seed));
}

// The options of a training run that train and cv share.
void add_training_options(CLI::App *command, TrainCommand &c) {
    // The defaults named in these help texts are plain words; the values in effect are whatever c
    // holds before the parse. A changed default needs both places changed.
    command->add_option("--layers", c.layers, "Units per layer, input layer first, such as 4,8,3 "
                                              "(default: inputs, one hidden layer, outputs)");
    add_parameters(command, c.parameters);
    add_seed(command, c.settings.seed);
    command->add_option("--epochs", c.settings.epochs, "Passes over the data (default 100)")->check(CLI::Range(1, 100000000));
    command->add_option("--target-error", c.settings.target_error, "Stop once the mean training error is at or below this (default 0)");
    command->add_flag("--shuffle", c.settings.shuffle, "Present the patterns in a new random order every epoch");
    // The limit keeps some rows to train on: at 0.95, a set of 100 rows still leaves about 5.
    command->add_option("--validation-split", c.settings.validation_split,
                        "Fraction of the rows held out, never trained on, to measure error and accuracy and to keep "
                        "the best epoch (such as 0.3; default 0: none)")
        ->check(fraction_up_to(0.95));
    // The option switches a setting off, so it needs a callback in place of a bound flag; the
    // count passed in does not matter.
    command->add_flag_function("--keep-last", [&c](std::int64_t) { c.settings.keep_best = false; },
                               "With --validation-split: keep the network of the last epoch, not the one of the lowest "
                               "validation error");
    command->add_option("--patience", c.settings.patience,
                        "With --validation-split: stop after N epochs without a lower validation error (default 0: never)")
        ->check(CLI::Range(0, 100000000));
    command->add_option("--class", c.class_column, "The class column (default: the last column)");
    // One value, split here: a list option would take DATA after it as one more column.
    command->add_option_function<std::string>("--targets", [&c](const std::string &list) { c.targets = split_list(list); },
                                              "Numeric target columns as one comma list, such as y or y,z, in place "
                                              "of a class column");
}

// The subcommand belongs to app, and the pointer returned is for asking later whether it was the
// one parsed. The options write straight into c, so c has to live until the command has run.
CLI::App *add_train(CLI::App &app, TrainCommand &c) {
    CLI::App *command = app.add_subcommand("train", "Train a network on a data set and save it");
    // The first piece is made a std::string because two character pointers cannot be joined with
    // +.
    command->footer(std::string(data_note) + "\n" + scaling_note +
                    "\nCtrl-C stops after the current pattern and saves the network reached (exit status 130).");
    // CLI11 takes a lone "-" as a positional value, not as an option. An existing-file check, as
    // on --net, would refuse it.
    command->add_option("DATA", c.data, "Data set (CSV or FANN format; - for standard input)")->required();
    add_training_options(command, c);
    // The check runs during the parse, so a missing network file is a usage error with status 2,
    // before any data is read.
    command->add_option("--net", c.net, "Continue training this network file instead of a new one")->check(CLI::ExistingFile);
    command->add_option("--out", c.out, "Where to save the network (default: --net, or DATA's name with .net)");
    command->add_option("--plot", c.settings.plot, "Write the error curve per epoch as an SVG figure (name it .svg)");
    command->add_option("--log", c.settings.log, "Write the errors and accuracy of every epoch as CSV");
    // With --seed 5 and 3 restarts the seeds are 5, 6 and 7.
    command->add_option("--restarts", c.restarts,
                        "Train N networks from seeds S..S+N-1 in parallel and keep the best on validation (default 1)")
        ->check(CLI::Range(1, 1000));
    command->add_flag("--json", c.settings.json, "Print a JSON summary in place of the text");
    command->add_flag("--quiet", c.settings.quiet, "Print nothing but errors");
    return command;
}

CLI::App *add_cv(CLI::App &app, CvCommand &c) {
    CLI::App *command = app.add_subcommand("cv", "Cross-validate: train and test one network per fold of a data set");
    command->footer(std::string(data_note) +
                    "\nEach fold is tested on a network trained, with the same settings and starting weights, on the "
                    "other folds;\nthe folds are dealt at random from --seed, class by class. The figures do not "
                    "depend on --jobs.");
    // The data path and the training options go into the nested TrainCommand, while folds, jobs
    // and json are fields of the cv command itself.
    command->add_option("DATA", c.train.data, "Data set (CSV or FANN format; - for standard input)")->required();
    // One fold would leave no other rows to train on. With 5 folds, 150 rows are tested about 30
    // at a time on networks trained on the other 120.
    command->add_option("--folds", c.folds, "Number of folds (default 5)")->check(CLI::Range(2, 1000));
    command->add_option("--jobs", c.jobs, "Folds trained at once (default: the number of cores)")->check(CLI::Range(1, 1024));
    command->add_flag("--json", c.json, "Print the results as one JSON object");
    add_training_options(command, c.train);
    return command;
}

CLI::App *add_test(CLI::App &app, TestCommand &c) {
    CLI::App *command = app.add_subcommand(
        "test", "Mean error and metrics of a network on a data set: accuracy, confusion matrix, per-class scores; "
                "or MSE, RMSE, MAE and R²");
    command->footer(scaling_note);
    // Positional arguments are filled in the order they are added here, so NET has to come before
    // DATA.
    command->add_option("NET", c.net, "Network file")->required();
    command->add_option("DATA", c.data, "Data set with the columns the network was trained on")->required();
    command->add_flag("--json", c.json, "Print the figures as one JSON object");
    return command;
}

CLI::App *add_run(CLI::App &app, RunCommand &c) {
    CLI::App *command = app.add_subcommand("run", "Print the network's outputs for each row as CSV");
    command->footer(std::string(scaling_note) + "\nA class column in DATA, if present, is ignored; with classes the "
                                                "last column names the predicted class.");
    command->add_option("NET", c.net, "Network file")->required();
    // Not required, so that run can stand at the end of a pipe with NET as its one argument.
    command->add_option("DATA", c.data, "Data set (default -: standard input)");
    return command;
}

CLI::App *add_info(CLI::App &app, InfoCommand &c) {
    CLI::App *command = app.add_subcommand("info", "Shape, parameters, saved error and weight statistics of a network");
    command->add_option("NET", c.net, "Network file")->required();
    command->add_flag("--json", c.json, "Print as JSON");
    return command;
}

CLI::App *add_new(CLI::App &app, NewCommand &c) {
    CLI::App *command = app.add_subcommand("new", "Save a fresh network with random weights");
    // Required here, unlike in train, because there is no data set to take the numbers of inputs
    // and outputs from. The same goes for --out, which has no other file name to start from.
    command->add_option("--layers", c.layers, "Units per layer, input layer first, such as 4,8,3")->required();
    command->add_option("--out", c.out, "Network file to write")->required();
    add_parameters(command, c.parameters);
    add_seed(command, c.seed);
    return command;
}

CLI::App *add_demo(CLI::App &app, DemoCommand &c) {
    CLI::App *command = app.add_subcommand("demo", "Train on the built-in iris data set and show how it goes");
    command->add_option("--epochs", c.settings.epochs, "Passes over the data (default 300)")
        ->check(CLI::Range(1, 100000000));
    add_seed(command, c.settings.seed);
    command->add_option("--out", c.out, "Also save the trained network here");
    command->add_option("--plot", c.settings.plot, "Write the error curve as an SVG figure");
    return command;
}

} // namespace

// Exit status: 0 after help or version, 2 for a command line that cannot be understood, 1 when a
// command throws, and otherwise what the command returns.
int main(int argc, char **argv) {
    CLI::App app{"plexa: train, test and run feed-forward networks of logistic units", "plexa"};
    app.set_version_flag("--version", std::string("plexa ") + PLEXA_VERSION_STRING);
    // Exactly one command must be given. The dispatch below relies on this when it runs cv without
    // asking.
    app.require_subcommand(1);
    app.footer("Run plexa COMMAND --help for the options of a command.");
    TrainCommand train;
    TestCommand test;
    RunCommand run;
    InfoCommand info;
    NewCommand fresh;
    DemoCommand demo;
    CvCommand cv;
    // The order matters: the dispatch below picks commands by their index here. A new command also
    // has to be added to the list in the unknown-command message.
    CLI::App *commands[] = {add_train(app, train), add_test(app, test), add_run(app, run), add_info(app, info),
                            add_new(app, fresh),   add_demo(app, demo), add_cv(app, cv)};
    const auto known = [&](const char *name) {
        for (const CLI::App *command : commands)
            if (command->get_name() == name) return true;
        return false;
    };
    // Catches a mistyped command such as "trian" before CLI11 sees it, to answer with the list of
    // commands. A first argument starting with a dash, such as --help or --version, is left to the
    // parser.
    if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
        std::fprintf(stderr, "plexa: unknown command '%s' (commands: train, cv, test, run, info, new, demo)\n", argv[1]);
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // CLI11 reports a help or version request by throwing. Success derives from ParseError, so
        // this handler must come first, or a plain --help would end as an error. The exit call
        // prints the text and gives status 0.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Printed here and not through app.exit, which would return CLI11's own error codes in
        // place of 2.
        std::fprintf(stderr, "plexa: %s (see plexa --help)\n", e.what());
        return 2;
    }
    try {
        if (commands[0]->parsed()) return run_train(train);
        if (commands[1]->parsed()) return run_test(test);
        if (commands[2]->parsed()) return run_run(run);
        if (commands[3]->parsed()) return run_info(info);
        if (commands[4]->parsed()) return run_new(fresh);
        if (commands[5]->parsed()) return run_demo(demo);
        return run_cv(cv);
    } catch (const Failure &failure) {
        // Output already printed may still sit in the buffer of stdout; flushing it first keeps it
        // ahead of the message when both go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "plexa: %s\n", failure.what());
    } catch (const std::bad_alloc &) {
        // Caught before std::exception, its base class, to give a plain sentence in place of the
        // library's wording.
        std::fprintf(stderr, "plexa: out of memory\n");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "plexa: %s\n", error.what());
    }
    // Reached only from the handlers above, as each path through the try block returns.
    return 1;
}
