// The subcommands of plexa. Each returns the exit status and throws Failure
// for anything a person has to fix.
#pragma once

#include "training.h"

#include <optional>
#include <string>
#include <vector>

namespace plexa_cli {

// The three training parameters; unset ones keep a network's own (or the defaults).
struct Parameters {
    std::optional<float> momentum, rate, gain;
};

struct TrainCommand {
    std::string data;
    std::string layers;
    std::string net; // continue training this network
    std::string out;
    Parameters parameters;
    TrainingSettings settings;
    std::string class_column;
    std::vector<std::string> targets;
    int restarts = 1; // networks from seeds seed, seed + 1...: the best on validation is kept
};

// plexa cv: the settings of train, for every fold.
struct CvCommand {
    TrainCommand train;
    std::size_t folds = 5;
    unsigned jobs = 0; // 0: the machine's cores
    bool json = false;
};

struct TestCommand {
    std::string net, data;
    bool json = false;
};

struct RunCommand {
    std::string net, data = "-";
};

struct InfoCommand {
    std::string net;
    bool json = false;
};

struct NewCommand {
    std::string layers, out;
    Parameters parameters;
    std::int64_t seed = 1;
};

// The demo's run: 30% held out and a new order every epoch; the command line
// sets the epochs, the seed and the figure.
inline TrainingSettings demo_settings() {
    TrainingSettings settings;
    settings.epochs = 300;
    settings.validation_split = 0.3;
    settings.shuffle = true;
    return settings;
}

struct DemoCommand {
    TrainingSettings settings = demo_settings();
    std::string out;
};

int run_train(const TrainCommand &command);
int run_cv(const CvCommand &command);
int run_test(const TestCommand &command);
int run_run(const RunCommand &command);
int run_info(const InfoCommand &command);
int run_new(const NewCommand &command);
int run_demo(const DemoCommand &command);

} // namespace plexa_cli
