// Training pattern by pattern, and measuring a network on a data set.
#pragma once

#include "data.h"
#include "metrics.h"
#include "scaling.h"

#include <plexa.h>

#include <csignal>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plexa_cli {

// How a network does on a data set.
struct Evaluation {
    double error = 0;        // mean over the patterns of the library's Error
    std::size_t correct = 0; // patterns whose largest output is the right class
    std::size_t total = 0;
    Confusion confusion;
    RegressionMetrics regression; // numeric targets not scored as classes, in the targets' units

    double accuracy() const { return total ? double(correct) / double(total) : 0.0; }
};

// While one exists, Ctrl-C asks the work to stop instead of ending the
// program; the handler goes back to the default after the first one, so that
// a second Ctrl-C ends the program at once.
class InterruptScope {
  public:
    InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;
    ~InterruptScope();

  private:
    struct sigaction previous_ = {};
};

// Whether Ctrl-C came since the InterruptScope was made.
bool interrupted();

// Runs the given rows through the network without training; stops early,
// with the figures of the rows run so far, once interrupted. Numeric
// targets and outputs are scaled back by the scaling, when given.
Evaluation evaluate(Network *net, const DataSet &data, const Rows &rows, const Scaling *scaling = nullptr);

// The index of the largest output.
int predicted_class(const std::vector<float> &outputs);

// Seeds are 32-bit numbers, taken signed or unsigned.
const std::int64_t min_seed = INT32_MIN, max_seed = UINT32_MAX;

// How a training run goes and what it shows. plexa train takes these from its
// command line and the demo sets its own; train follows the first four, and
// the rest are for whoever runs it.
struct TrainingSettings {
    int epochs = 100;
    double target_error = 0;     // stop once the training error is at or below this
    bool shuffle = false;        // a new order of the patterns every epoch
    double validation_split = 0; // the fraction of the rows held out, never trained on
    std::int64_t seed = 1;       // of the random weights (its low 16 bits), the split and the order (32 bits)
    bool keep_best = true;       // with validation: end with the weights of the lowest validation error
    int patience = 0;            // with validation: stop after this many epochs without a lower one; 0: never
    std::string plot;            // where to write the error curve as SVG, if anywhere
    std::string log;             // where to write the figures of every epoch as CSV, if anywhere
    bool quiet = false;          // nothing printed but errors (and the JSON summary, when asked for)
    bool json = false;           // a JSON summary in place of the text
};

// Training and validation error per epoch, and how the run ended.
struct Curve {
    std::vector<double> training;
    std::vector<double> validation; // empty without a validation set
    std::vector<double> accuracy;   // validation accuracy per epoch, for classes
    std::size_t best_epoch = 0;     // from 1: the lowest validation error; 0 without validation
    bool kept_best = false;         // the network ends with the weights of best_epoch
    bool out_of_patience = false;   // stopped by --patience
    bool interrupted = false;
};

// Trains until the epochs are done, the target error is reached, patience
// runs out, or Ctrl-C (within an InterruptScope); an interrupt takes effect
// after the current pattern, and the epoch it cut short is not counted. With
// validation and keep_best, the network ends with the weights it had after
// the best epoch (the earliest of equal errors), however the run ended. Throws Failure once
// the error is not finite (the run diverged). With progress, a
// progress line goes to standard error.
// The data set is shared: training and validation are rows of it.
Curve train(Network *net, const DataSet &data, const Rows &training, const Rows *validation,
            const TrainingSettings &settings, bool progress);

// Runs task(0) to task(count - 1) on up to jobs threads at once. Each task
// must touch only its own network: the library's random generator is shared,
// so networks get their weights before this starts. Rethrows, after every
// thread has ended, the failure of the lowest task that failed.
void run_parallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)> &task);

// The number of threads the machine runs at once (at least 1).
unsigned machine_cores();

} // namespace plexa_cli
