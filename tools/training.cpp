/*
 * Trains a network one pattern at a time, measures it on chosen rows, and spreads independent
 * tasks over threads. After an epoch's training pass, train calls evaluate on the held-out rows if
 * there are some, and that error decides which weights to keep and when patience runs out. One
 * process-wide flag, set by the SIGINT handler, is polled in the row loops of both, so an
 * interrupt ends them between patterns. An InterruptScope must exist first, since its constructor
 * clears the flag and installs the handler.
 */
#include "training.h"

#include "failure.h"
#include "network_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>

namespace plexa_cli {
namespace {

using Clock = std::chrono::steady_clock;

// A signal handler may safely write little more than this type, so the handler just sets it and
// the loops do the stopping. It stays set until the next InterruptScope is made.
volatile std::sig_atomic_t interrupt_requested = 0;

extern "C" void on_interrupt(int) { interrupt_requested = 1; }

// Rounds to the nearest second before splitting, so 59.6 gives 1:00 and 3725.4 gives 1:02:05.
std::string duration_text(double seconds) {
    const auto whole = static_cast<long>(seconds + 0.5);
    if (whole >= 3600) return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

// One line, rewritten in place, on standard error.
class ProgressLine {
  public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    ~ProgressLine() {
        if (shown_) std::fprintf(stderr, "\r%*s\r", int(width_), "");
    }

    void show(int epoch, int epochs, const Curve &curve, double patterns, double seconds) {
        if (!enabled_) return;
        const auto now = Clock::now();
        // Redraws at most ten times a second, but the first call and the last epoch always get
        // through.
        if (shown_ && now - last_ < std::chrono::milliseconds(100) && epoch < epochs) return;
        last_ = now;
        shown_ = true;
        const double rate = seconds > 0 ? patterns / seconds : 0;
        std::string line = fmt::format("epoch {}/{}  error {:.5f}", epoch, epochs, curve.training.back());
        if (!curve.validation.empty()) line += fmt::format("  validation {:.5f}", curve.validation.back());
        if (!curve.accuracy.empty()) line += fmt::format(" ({:.1f}%)", 100 * curve.accuracy.back());
        // The time left assumes that coming epochs take the average so far: 10 of 100 epochs in 5
        // seconds leave 0.5 * 90 = 45 seconds. Epochs count from 1, so the division holds.
        line += fmt::format("  {:.0f} patterns/s  left {}", rate, duration_text(seconds / epoch * (epochs - epoch)));
        // The width never shrinks, so padding a shorter line to it wipes out the tail of a longer
        // one before it.
        width_ = std::max(width_, line.size());
        std::fprintf(stderr, "\r%-*s", int(width_), line.c_str());
        std::fflush(stderr);
    }

  private:
    bool enabled_;
    bool shown_ = false;
    std::size_t width_ = 0;
    Clock::time_point last_;
};

} // namespace

InterruptScope::InterruptScope() {
    // Cleared before the handler goes in, so an interrupt from an earlier scope can't stop the new
    // work.
    interrupt_requested = 0;
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

bool interrupted() { return interrupt_requested != 0; }

// Equal outputs give the lowest index: 0.2, 0.7, 0.7 gives 1.
int predicted_class(const std::vector<float> &outputs) {
    return static_cast<int>(std::max_element(outputs.begin(), outputs.end()) - outputs.begin());
}

Evaluation evaluate(Network *net, const DataSet &data, const Rows &rows, const Scaling *scaling) {
    Evaluation result;
    // Zero classes marks numeric targets and sends each row to the regression figures; correct,
    // total and confusion then stay empty.
    const std::size_t classes = data.scored_as_classes() ? data.outputs : 0;
    result.confusion.assign(classes, std::vector<std::size_t>(classes, 0));
    if (!classes) result.regression = RegressionMetrics(data.outputs);
    std::vector<float> output(data.outputs), one_hot, predicted, target;
    double error = 0;
    for (std::size_t row : rows) {
        if (interrupt_requested) break;
        const float *wanted = data.target(row, one_hot);
        SimulateNet(net, data.input(row), output.data(), wanted, 0);
        error += GetError(net);
        if (!classes) {
            // Unscaling works in place, so it gets copies. The error above was taken before it and
            // stays in the network's own units.
            predicted = output;
            target.assign(wanted, wanted + data.outputs);
            if (scaling) {
                unscale_outputs(*scaling, predicted);
                unscale_outputs(*scaling, target);
            }
            result.regression.add(predicted.data(), target.data());
            continue;
        }
        const int guess = predicted_class(output);
        // The row is the right class and the column the guess: class 2 taken for class 0 counts in
        // [2][0].
        ++result.confusion[std::size_t(data.label[row])][std::size_t(guess)];
        if (guess == data.label[row]) ++result.correct;
        ++result.total;
    }
    result.error = rows.empty() ? 0.0 : error / double(rows.size());
    return result;
}

Curve train(Network *net, const DataSet &data, const Rows &training, const Rows *validation,
            const TrainingSettings &settings, bool progress) {
    ProgressLine progress_line(progress);
    Curve curve;
    Rows order = training;
    // The cast keeps the low 32 bits, so seeds -1 and 4294967295 give the same order.
    std::mt19937 generator(static_cast<unsigned>(settings.seed));
    std::vector<float> output(data.outputs), one_hot;
    const auto start = Clock::now();
    double patterns = 0;
    std::vector<float> best; // the weights after the best epoch, when they are to be kept

    for (int epoch = 1; epoch <= settings.epochs; ++epoch) {
        if (settings.shuffle) shuffle_rows(order, generator);
        double error = 0;
        for (std::size_t row : order) {
            SimulateNet(net, data.input(row), output.data(), data.target(row, one_hot), 1);
            // Once the error is not finite the weights are lost, and each pattern may take far longer.
            if (!std::isfinite(GetError(net)))
                throw Failure(fmt::format("training diverged in epoch {}: the error is no longer a finite number; "
                                          "try a smaller --rate or --momentum (now {} and {})", epoch,
                                          float(net->LearningRate), float(net->Momentum)));
            error += GetError(net);
            ++patterns;
            if (interrupt_requested) break;
        }
        if (interrupt_requested) {
            curve.interrupted = true;
            break;
        }
        std::optional<Evaluation> held_out;
        if (validation) held_out = evaluate(net, data, *validation);
        // An epoch counts once its validation is whole.
        if (interrupt_requested) {
            curve.interrupted = true;
            break;
        }
        // Pushed only after validation has finished, so the curves stay in step and index i is
        // epoch i + 1.
        curve.training.push_back(error / double(order.size()));
        if (held_out) {
            curve.validation.push_back(held_out->error);
            if (data.scored_as_classes()) curve.accuracy.push_back(held_out->accuracy());
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        progress_line.show(epoch, settings.epochs, curve, patterns, seconds);
        // Strictly lower, so errors 0.3, 0.2, 0.2 leave the best epoch at 2. This comes before the
        // stopping tests so that the final epoch can still be the best.
        if (held_out && (curve.best_epoch == 0 || held_out->error < curve.validation[curve.best_epoch - 1])) {
            curve.best_epoch = curve.validation.size();
            if (settings.keep_best) best = copy_weights(net);
        }
        if (curve.training.back() <= settings.target_error) break;
        // With patience 3 and the best epoch 4, training stops after epoch 7, as 7 - 4 = 3.
        if (held_out && settings.patience > 0 && curve.validation.size() - curve.best_epoch >= std::size_t(settings.patience)) {
            curve.out_of_patience = true;
            break;
        }
    }
    // This also drops the changes of an epoch cut short. If no epoch was completed, there is
    // nothing to restore and the network keeps its current weights.
    if (!best.empty()) restore_weights(net, best);
    curve.kept_best = !best.empty();
    return curve;
}

void run_parallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)> &task) {
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The atomic increment hands each index to one thread, so each failure slot has a single
        // writer and needs no lock. The catch is needed because an exception leaving a thread ends
        // the program; after a failure the thread goes on to the next task.
        for (std::size_t i = next++; i < count; i = next++) try {
                task(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::min<std::size_t>(jobs, count); ++t) threads.emplace_back(work);
    for (std::thread &thread : threads) thread.join();
    for (const std::exception_ptr &failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// The library may report 0 when it can't tell, hence the floor of 1.
unsigned machine_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

} // namespace plexa_cli
