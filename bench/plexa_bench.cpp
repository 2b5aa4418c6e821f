// Training and evaluation speed of Plexa against FANN 2.2 (float build) doing
// the same job, and against Plexa's own portable kernel and reference
// arithmetic, as connections per second and time per pattern. After the runs
// it prints one table with the four side by side, the ratio Plexa / FANN and
// the portable kernel's speed against the reference per row.
#include "plexa.h"
#include "simulation/kernels.h"

#include <benchmark/benchmark.h>
#include <floatfann.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Trains small and large networks with each engine, first to check that the other kernels agree
// with the reference to the bit, then to time them. main stops before any timing when a kernel's
// bytes differ; otherwise it registers the runs and hands them to a reporter that files each
// result under its benchmark name. The tables are built after the runs by composing the same names
// again, so registration and lookup must change together. The kernel choice is shared state: each
// function that forces one clears it before returning, so that none outlasts its run.
struct Shape {
    int input, hidden, output;
    const char *stands_for; // the data set of this size, or "" for a plain size
};

// The sizes of networks trained on common small data sets, then larger ones.
const Shape shapes[] = {{2, 4, 1, "XOR"},
                        {4, 8, 3, "iris"},
                        {10, 5, 1, "small regression"},
                        {13, 8, 3, "wine"},
                        {16, 32, 8, ""},
                        {30, 16, 2, "breast cancer"},
                        {64, 32, 10, "digits"},
                        {125, 32, 2, ""},
                        {64, 128, 64, ""},
                        {256, 512, 256, ""},
                        {1024, 1024, 1024, ""}};

const float momentum = 0.9f;
const float learning_rate = 0.25f;
const float gain = 1.0f;
const int pattern_count = 16;

std::string shape_name(const Shape &s) {
    return std::to_string(s.input) + "-" + std::to_string(s.hidden) + "-" + std::to_string(s.output);
}

// Connections, FANN's way and Plexa's alike: every weight, bias weights included.
double connections(const Shape &s) {
    // The + 1 stands for the bias: 2-4-1 gives 3 * 4 + 5 * 1 = 17.
    return double(s.input + 1) * s.hidden + double(s.hidden + 1) * s.output;
}

// A fixed set of patterns cycled through: inputs in [0, 1], targets in [0.1, 0.9].
struct Patterns {
    std::vector<float> inputs, targets;
    int input_size, output_size;

    explicit Patterns(const Shape &s) : input_size(s.input), output_size(s.output) {
        // The fixed seed gives every engine and every kernel the same patterns, which the byte
        // comparison needs. Unsigned arithmetic wraps modulo 2^32, so the overflow is well
        // defined.
        uint32_t state = 12345;
        auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            // Only the top 24 bits are kept because a float holds any 24-bit integer exactly; the
            // quotient therefore stays below 1 and is never rounded up to it.
            return float(state >> 8) / float(1 << 24);
        };
        for (int i = 0; i < pattern_count * s.input; ++i) inputs.push_back(next());
        for (int i = 0; i < pattern_count * s.output; ++i) targets.push_back(0.1f + 0.8f * next());
    }
    // p may run past the set but must not be negative: with 16 patterns, p = 18 gives pattern 2,
    // which starts at float 2 * input_size.
    float *input(int p) { return &inputs[size_t(p % pattern_count) * input_size]; }
    float *target(int p) { return &targets[size_t(p % pattern_count) * output_size]; }
};

Network *make_plexa(const Shape &s) {
    const int16_t sizes[3] = {int16_t(s.input), int16_t(s.hidden), int16_t(s.output)};
    Network *net = GenerateNetwork(3, sizes, momentum, learning_rate, gain);
    // Reseeding before every draw gives networks of one shape the same starting weights; without
    // it the kernels would train different networks and check_exactness could not compare them.
    InitializeRandoms(1);
    RandomWeights(net);
    return net;
}

// Special values that a network file or a host can hand the library: every
// weight into the hidden layer, or every input, of one kind. The ordinary
// pattern of the same shape is the baseline of the table's ratios.
float from_bits(uint32_t b) {
    float f;
    // Copying the bits keeps them as they are; converting the integer would turn 0x7F800000 into
    // 2139095040 instead of infinity.
    std::memcpy(&f, &b, sizeof f);
    return f;
}

struct Special {
    const char *name;
    float weight;      // into the hidden layer, unless 0
    uint32_t input;    // the bits of every input (plus its index), unless 0
};

// The ordinary entry must stay first: specials[0] is the default of trained_bytes, the setting of
// the train and eval runs and the baseline of the ratios. 3e38 is close to the largest float,
// about 3.4e38, so two such terms added together already overflow.
const Special specials[] = {{"ordinary", 0, 0},
                            {"NaN weights", from_bits(0x7FC12345), 0},
                            {"infinite weights", from_bits(0x7F800000), 0},
                            {"overflowing sums", 3e38f, 0},
                            {"subnormal weights", from_bits(0x00012345), 0},
                            {"subnormal inputs", 0, 0x00012345}};

const Shape special_shapes[] = {{16, 32, 8, ""}, {64, 128, 64, ""}};

Network *make_special(const Shape &s, const Special &special) {
    Network *net = make_plexa(s);
    // NaN compares unequal to 0, so the NaN row takes this branch too.
    if (special.weight != 0) {
        const Layer &hidden = *net->Layers[1];
        // Units are numbered from 1, while each unit's weights run from 0 to s.input, one more
        // than the inputs. The weights into the output layer keep their random values.
        for (int j = 1; j <= hidden.UnitCount; ++j)
            for (int k = 0; k <= s.input; ++k) hidden.Weights[j][k] = special.weight;
    }
    return net;
}

void make_special_inputs(Patterns &patterns, const Special &special) {
    if (special.input == 0) return;
    // Adding the index makes the values differ yet keeps them subnormal: 16 patterns of 64 inputs
    // reach at most 0x00012345 + 1023, far below 0x00800000, the smallest normal float.
    for (size_t i = 0; i < patterns.inputs.size(); ++i) patterns.inputs[i] = from_bits(special.input + uint32_t(i));
}

// Logistic units with FANN's steepness convention (1 / (1 + e^(-2 s x))),
// linear error, one weight update per pattern, the same rate and momentum.
fann *make_fann(const Shape &s) {
    fann *ann = fann_create_standard(3, s.input, s.hidden, s.output);
    fann_set_activation_function_hidden(ann, FANN_SIGMOID);
    fann_set_activation_function_output(ann, FANN_SIGMOID);
    // Half the gain cancels the 2 in FANN's exponent: a gain of 1 gives a steepness of 0.5 and the
    // plain 1 / (1 + e^(-x)).
    fann_set_activation_steepness_hidden(ann, gain / 2);
    fann_set_activation_steepness_output(ann, gain / 2);
    fann_set_train_error_function(ann, FANN_ERRORFUNC_LINEAR);
    fann_set_training_algorithm(ann, FANN_TRAIN_INCREMENTAL);
    fann_set_learning_rate(ann, learning_rate);
    fann_set_learning_momentum(ann, momentum);
    fann_randomize_weights(ann, -0.5f, 0.5f);
    return ann;
}

void set_rate(benchmark::State &state, const Shape &s) {
    // The counter takes the connections of one iteration, and the flag makes the library multiply
    // by the iterations and divide by the time: 17 connections at 1,000,000 patterns a second read
    // 17e6.
    state.counters["conn/s"] = benchmark::Counter(connections(s), benchmark::Counter::kIsIterationInvariantRate);
}

void run_fann(benchmark::State &state, Shape s, bool training) {
    Patterns patterns(s);
    fann *ann = make_fann(s);
    int p = 0;
    for (auto _ : state) {
        if (training) fann_train(ann, patterns.input(p), patterns.target(p));
        else benchmark::DoNotOptimize(fann_run(ann, patterns.input(p)));
        ++p;
    }
    set_rate(state, s);
    fann_destroy(ann);
}

// Building the network and its inputs stays outside the loop and so outside the timing. A null
// kernel forces nothing and leaves the choice to the library. special must point to something that
// outlives registration, since the benchmark runs later.
void run_plexa(benchmark::State &state, Shape s, bool training, const plexa::Kernel *kernel,
               const Special *special) {
    Patterns patterns(s);
    make_special_inputs(patterns, *special);
    Network *net = make_special(s, *special);
    std::vector<float> output(s.output);
    plexa::force_kernel(kernel);
    int p = 0;
    for (auto _ : state) {
        SimulateNet(net, patterns.input(p), output.data(), patterns.target(p), training ? 1 : 0);
        benchmark::DoNotOptimize(output.data());
        ++p;
    }
    plexa::force_kernel(nullptr);
    set_rate(state, s);
}

// Every byte that a training step leaves in a network.
std::vector<unsigned char> network_bytes(const Network &net) {
    std::vector<unsigned char> bytes;
    auto append = [&bytes](const float *values, int count) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(values);
        // Bytes are compared rather than floats because NaN never equals itself and 0 equals -0,
        // so a float comparison would report false differences and miss real ones.
        bytes.insert(bytes.end(), b, b + sizeof(float) * count);
    };
    append(&net.Error, 1);
    for (int l = 0; l < net.LayerCount; ++l) {
        const Layer &layer = *net.Layers[l];
        append(layer.Outputs, layer.UnitCount + 1);
        append(layer.Errors, layer.UnitCount + 1);
        if (l == 0) continue;
        const int below = net.Layers[l - 1]->UnitCount + 1;
        for (int j = 1; j <= layer.UnitCount; ++j) {
            append(layer.Weights[j], below);
            append(layer.WeightDeltas[j], below);
        }
    }
    return bytes;
}

// Each call builds its own patterns and network, so two calls can differ only through the kernel
// when the other arguments match. The training steps cycle through the patterns, 40 steps being
// two full rounds and 8 patterns more.
std::vector<unsigned char> trained_bytes(const Shape &s, const plexa::Kernel *kernel, int steps,
                                         const Special &special = specials[0]) {
    Patterns patterns(s);
    make_special_inputs(patterns, special);
    Network *net = make_special(s, special);
    std::vector<float> output(s.output);
    plexa::force_kernel(kernel);
    for (int p = 0; p < steps; ++p) SimulateNet(net, patterns.input(p), output.data(), patterns.target(p), 1);
    SimulateNet(net, patterns.input(steps), output.data(), patterns.target(steps), 0);
    // The override must be gone before check_exactness asks for active_kernel, which is there to
    // name the kernel that unforced runs use.
    plexa::force_kernel(nullptr);
    return network_bytes(*net);
}

// Every fast kernel that the processor runs must leave the reference path's bytes.
bool check_exactness() {
    std::vector<const plexa::Kernel *> kernels;
    for (const plexa::Kernel *kernel : {plexa::avx512_kernel(), plexa::avx2_kernel(), plexa::portable_kernel()})
        if (kernel) kernels.push_back(kernel);
    bool same = true;
    for (const Shape &s : shapes) {
        // Only 1024-1024-1024, with 2,099,200 connections, is over the limit and gets 3 steps;
        // 256-512-256 has 262,912 and gets the full 40.
        const int steps = connections(s) > 1e6 ? 3 : 40;
        const std::vector<unsigned char> reference = trained_bytes(s, &plexa::reference_kernel, steps);
        for (const plexa::Kernel *kernel : kernels)
            if (trained_bytes(s, kernel, steps) != reference) {
                std::printf("MISMATCH: %s, the %s kernel and the reference differ\n", shape_name(s).c_str(),
                            kernel->name);
                same = false;
            }
    }
    for (const Shape &s : special_shapes)
        for (const Special &special : specials) {
            const std::vector<unsigned char> reference = trained_bytes(s, &plexa::reference_kernel, 40, special);
            for (const plexa::Kernel *kernel : kernels)
                if (trained_bytes(s, kernel, 40, special) != reference) {
                    std::printf("MISMATCH: %s with %s, the %s kernel and the reference differ\n",
                                shape_name(s).c_str(), special.name, kernel->name);
                    same = false;
                }
        }
    std::string names;
    for (const plexa::Kernel *kernel : kernels) names += std::string(names.empty() ? "" : ", ") + kernel->name;
    std::printf("Exactness check (%s kernels against the reference; %s is timed): %s\n\n", names.c_str(),
                plexa::active_kernel().name, same ? "bit-identical on every shape" : "FAILED");
    return same;
}

struct Row {
    double rate = 0, ns = 0;
};

// The console output of Google Benchmark, then the table of the four engines.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // With repetitions, the median stands for the row.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred) continue;
            // run_name carries no aggregate suffix, so the median lands in the same row as the
            // repetitions before it and replaces their values.
            Row &row = rows_[run.run_name.str()];
            auto it = run.counters.find("conn/s");
            if (it != run.counters.end()) row.rate = it->second.value;
            // The multiplier is the number of time units in a second: 2.5 us become 2.5 * 1e9 /
            // 1e6 = 2500 ns.
            row.ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-6s %-16s %-17s %12s %12s %12s %12s %8s %8s %12s %12s %12s %12s\n", "mode", "shape",
                    "data set", "FANN Mc/s", "Plexa Mc/s", "port Mc/s", "ref Mc/s", "Plexa/FANN", "port/ref",
                    "FANN us/p", "Plexa us/p", "port us/p", "ref us/p");
        for (const char *mode : {"train", "eval"}) {
            for (const Shape &s : shapes) {
                const std::string base = std::string(mode) + "/" + shape_name(s) + "/";
                // Looking up a name that never ran adds a zero row instead of failing, which is
                // how a filtered run leaves gaps in the table.
                const Row f = rows_[base + "fann"], p = rows_[base + "plexa"], q = rows_[base + "portable"],
                          r = rows_[base + "reference"];
                if (f.rate == 0 && p.rate == 0) continue;
                std::printf("%-6s %-16s %-17s %12.1f %12.1f %12.1f %12.1f %9.2fx %7.2fx %12.3f %12.3f %12.3f %12.3f\n",
                            mode, shape_name(s).c_str(), s.stands_for, f.rate / 1e6, p.rate / 1e6, q.rate / 1e6,
                            r.rate / 1e6, f.rate > 0 ? p.rate / f.rate : 0.0, r.rate > 0 ? q.rate / r.rate : 0.0,
                            f.ns / 1e3, p.ns / 1e3, q.ns / 1e3, r.ns / 1e3);
            }
        }
        print_special_values();
    }

private:
    // Training time per pattern with special values, and its ratio to the
    // ordinary pattern of the same shape, on the fast path and the reference.
    void print_special_values() {
        std::printf("\n%-10s %-18s %12s %8s %12s %8s\n", "shape", "values", "Plexa us/p", "ratio", "ref us/p",
                    "ratio");
        for (const Shape &s : special_shapes) {
            const std::string base = "special/" + shape_name(s) + "/";
            // Both baselines come from the ordinary entry, one per kernel path, so a ratio of 1.5
            // means that special values cost that path half as much time again.
            const Row plain = rows_[base + specials[0].name + "/plexa"],
                      plain_ref = rows_[base + specials[0].name + "/reference"];
            for (const Special &special : specials) {
                const Row p = rows_[base + special.name + "/plexa"], r = rows_[base + special.name + "/reference"];
                if (p.ns == 0 && r.ns == 0) continue;
                std::printf("%-10s %-18s %12.3f %7.1fx %12.3f %7.1fx\n", shape_name(s).c_str(), special.name,
                            p.ns / 1e3, plain.ns > 0 ? p.ns / plain.ns : 0.0, r.ns / 1e3,
                            plain_ref.ns > 0 ? r.ns / plain_ref.ns : 0.0);
            }
        }
    }

    std::map<std::string, Row> rows_;
};

void register_all() {
    for (bool training : {true, false}) {
        for (const Shape &s : shapes) {
            const std::string base = std::string(training ? "train/" : "eval/") + shape_name(s) + "/";
            benchmark::RegisterBenchmark((base + "fann").c_str(), run_fann, s, training);
            benchmark::RegisterBenchmark((base + "plexa").c_str(), run_plexa, s, training, nullptr, &specials[0]);
            benchmark::RegisterBenchmark((base + "portable").c_str(), run_plexa, s, training,
                                         plexa::portable_kernel(), &specials[0]);
            benchmark::RegisterBenchmark((base + "reference").c_str(), run_plexa, s, training,
                                         &plexa::reference_kernel, &specials[0]);
        }
    }
    for (const Shape &s : special_shapes)
        for (const Special &special : specials) {
            const std::string base = "special/" + shape_name(s) + "/" + special.name + "/";
            // special refers to an element of the constant table, so its address is still valid
            // when the benchmark runs after this function has returned.
            benchmark::RegisterBenchmark((base + "plexa").c_str(), run_plexa, s, true, nullptr, &special);
            benchmark::RegisterBenchmark((base + "reference").c_str(), run_plexa, s, true, &plexa::reference_kernel,
                                         &special);
        }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!check_exactness()) return 1;
    register_all();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
