// plexa._plexa: the library's networks for Python. The loops over patterns
// run here, without the interpreter lock, so that a call costs one crossing
// per array and not one per pattern.
#include "plexa.h"

#include "file/network_file.h"
#include "network/network.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A 2-D array of float32 with `columns` columns, converted from any real or
// integer dtype; anything else (complex, strings, objects) is refused rather
// than cast.
FloatArray float_table(const py::handle &value, std::size_t columns, const char *name) {
    py::array array = py::array::ensure(value);
    if (!array) throw py::error_already_set();
    // The letters stand for floating point, signed, unsigned and boolean. The test has to come
    // before the conversion below, because forcecast would let a lossy cast through, such as
    // dropping the imaginary part of complex numbers.
    const char kind = array.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
        throw py::type_error(std::string(name) + ": expected real numbers, got an array of dtype " +
                             std::string(py::str(array.dtype())));
    // The dimension count is settled first because the column test reads shape(1), which a 1-D
    // array does not have.
    if (array.ndim() != 2)
        throw py::value_error(std::string(name) + ": expected a 2-D array (one row per pattern), got " +
                              std::to_string(array.ndim()) + " dimension(s)");
    // SimulateNet takes bare pointers and reads as many values as the layer has units, so a wrong
    // width has to be caught here.
    if (std::size_t(array.shape(1)) != columns)
        throw py::value_error(std::string(name) + ": expected " + std::to_string(columns) + " columns, got " +
                              std::to_string(array.shape(1)));
    // C order keeps each row contiguous, so the address of its first element can be passed on as a
    // whole pattern. An array that is already float32 in C order is not copied, so the result may
    // share the caller's memory.
    FloatArray converted = FloatArray::ensure(array);
    if (!converted) throw py::error_already_set();
    return converted;
}

// One pattern as a 1-D float32 array of `length` values.
FloatArray float_row(const py::handle &value, std::size_t length, const char *name) {
    py::array array = py::array::ensure(value);
    if (!array) throw py::error_already_set();
    if (array.ndim() != 1)
        throw py::value_error(std::string(name) + ": expected a 1-D array of one pattern, got " +
                              std::to_string(array.ndim()) + " dimension(s)");
    // Reshaping to a single row lets float_table check type and length. Three values for a network
    // of two inputs become a 1 x 3 table and are refused as 3 columns where 2 were expected.
    py::array table = array.attr("reshape")(1, -1);
    FloatArray converted = float_table(table, length, name);
    return converted.attr("reshape")(-1);
}

// The path's bytes; a null byte would cut it short in C, naming another file.
std::string file_system_path(const py::handle &path) {
    // os.fsencode accepts str, bytes and path objects and returns bytes in the file system's
    // encoding. The std::string keeps their full length, so the search below sees a null byte in
    // the middle.
    const std::string name = py::bytes(py::module_::import("os").attr("fsencode")(path));
    if (name.find('\0') != std::string::npos) throw py::value_error("the path contains a null byte");
    return name;
}

int16_t seed_value(long long seed) {
    // The range is tested on the wide type, before narrowing; otherwise 40000 would quietly become
    // the seed -25536.
    if (seed < -32768 || seed > 32767)
        throw py::value_error("seed " + std::to_string(seed) + " is outside -32768..32767");
    return static_cast<int16_t>(seed);
}

// The same permutation as the plexa tool's --shuffle for the same generator.
void shuffle_rows(std::vector<std::size_t> &rows, std::mt19937 &generator) {
    // This is a Fisher-Yates shuffle from the end: with three rows, position 2 swaps with one of
    // 0..2, then position 1 with one of 0..1. The plain remainder is deliberate to keep, since the
    // output of mt19937 is fixed by the C++ standard while that of the library distributions is
    // not. Changing the order or number of draws changes every permutation.
    for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[generator() % i]);
}

// The rows the plexa tool's --validation-split holds out for the same seed:
// each group (class) gives its share, drawn with one generator in group order.
py::array_t<bool> held_out_rows(const py::array_t<long long, py::array::c_style | py::array::forcecast> &groups,
                                long long group_count, double fraction, long long seed) {
    if (groups.ndim() != 1) throw py::value_error("groups: expected a 1-D array");
    // Written as a negation so that a NaN fraction is refused too, as each comparison with NaN is
    // false.
    if (!(fraction > 0 && fraction < 1)) throw py::value_error("the fraction held out must be between 0 and 1");
    const std::size_t rows = std::size_t(groups.shape(0));
    std::vector<char> held(rows, 0);
    std::mt19937 generator(static_cast<unsigned>(seed));
    // The generator carries on from one group to the next, so a group's draw depends on the sizes
    // of those before it. Rows whose group lies outside 0..group_count - 1 are not held out.
    for (long long group = 0; group < group_count; ++group) {
        std::vector<std::size_t> members;
        for (std::size_t row = 0; row < rows; ++row)
            if (groups.at(py::ssize_t(row)) == group) members.push_back(row);
        shuffle_rows(members, generator);
        // lround takes halves away from zero: a quarter of 10 rows is 2.5 and gives 3, while a
        // quarter of a single row gives 0. The fraction is below 1, so the share cannot exceed the
        // group.
        const auto share = static_cast<std::size_t>(std::lround(fraction * double(members.size())));
        for (std::size_t n = 0; n < share; ++n) held[members[n]] = 1;
    }
    const auto count = std::size_t(std::count(held.begin(), held.end(), 1));
    // Rounding can leave one side empty, for instance when every group is tiny. An input without
    // rows ends here as well, with a count of 0.
    if (count == 0 || count == rows)
        throw py::value_error("a validation fraction of " + std::to_string(fraction) + " leaves no rows on one side (" +
                              std::to_string(rows) + " rows in all)");
    py::array_t<bool> result(static_cast<py::ssize_t>(rows));
    for (std::size_t row = 0; row < rows; ++row) result.mutable_data()[row] = held[row] != 0;
    return result;
}

// Owns one network and frees it on destruction, which is why copying is deleted: two owners would
// free it twice. Methods that run the network, save it or access its weights first take a Busy,
// and so do the setters.
class PyNetwork {
  public:
    explicit PyNetwork(Network *net) : net_(net) {}
    ~PyNetwork() { plexa::discard_network(net_); }
    PyNetwork(const PyNetwork &) = delete;
    PyNetwork &operator=(const PyNetwork &) = delete;

    static PyNetwork *create(const std::vector<long long> &sizes, float momentum, float learning_rate, float gain) {
        // 32767 is the largest int16_t, so the layer count survives the cast in the call to
        // GenerateNetwork.
        if (sizes.size() < 2 || sizes.size() > 32767)
            throw py::value_error("a network needs an input and an output layer (2 to 32767 layer sizes), got " +
                                  std::to_string(sizes.size()));
        std::vector<int16_t> counts;
        for (long long size : sizes) {
            // Sizes are compared as long long before they are narrowed, so a huge value cannot
            // wrap into the valid range.
            if (size < 1 || size > plexa::max_units)
                throw py::value_error("layer size " + std::to_string(size) + " is outside 1.." +
                                      std::to_string(plexa::max_units));
            counts.push_back(static_cast<int16_t>(size));
        }
        Network *net =
            GenerateNetwork(static_cast<int16_t>(counts.size()), counts.data(), momentum, learning_rate, gain);
        // The counts have been checked by now, so a null handle is reported as a lack of memory.
        if (!net) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        return new PyNetwork(net);
    }

    static PyNetwork *load(const py::handle &path) {
        const std::string name = file_system_path(path);
        Network *net = plexa::load_network(name.c_str());
        if (!net) {
            // A null result gives no reason, so the path is looked up afterwards to pick the
            // exception: with ENOENT Python raises FileNotFoundError, while a file that exists but
            // did not load gives ValueError.
            if (!py::module_::import("os").attr("path").attr("exists")(path).cast<bool>()) {
                errno = ENOENT;
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
                throw py::error_already_set();
            }
            throw py::value_error(name + ": not a network file, or a damaged one (unreadable, cut short, or layer "
                                         "counts out of range)");
        }
        return new PyNetwork(net);
    }

    void save(const py::handle &path) {
        Busy busy(*this);
        const std::string name = file_system_path(path);
        // Clearing errno keeps an old value from being reported as the cause. If saving fails
        // without setting it, EIO stands in, so the OSError still carries an error number.
        errno = 0;
        if (!plexa::save_network(*net_, name.c_str())) {
            if (errno == 0) errno = EIO;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw py::error_already_set();
        }
    }

    void randomize(const py::object &seed) {
        Busy busy(*this);
        // Without a seed the shared generator simply continues, so the weights then depend on
        // everything drawn from it before.
        if (!seed.is_none()) InitializeRandoms(seed_value(seed.cast<long long>()));
        RandomWeights(net_);
    }

    // Widens the 16-bit counts to int; the pointer pair covers exactly LayerCount entries.
    std::vector<int> sizes() const { return std::vector<int>(net_->LayerSizes, net_->LayerSizes + net_->LayerCount); }
    std::size_t inputs() const { return std::size_t(net_->InputLayer->UnitCount); }
    std::size_t outputs() const { return std::size_t(net_->OutputLayer->UnitCount); }

    float momentum() const { return net_->Momentum; }
    float learning_rate() const { return net_->LearningRate; }
    float gain() const { return net_->Gain; }
    float error() const { return GetError(net_); }
    // A setter takes the Busy so that a parameter cannot change in the middle of a training run on
    // another thread; the call raises ValueError instead.
    void set_momentum(float value) { Busy busy(*this); net_->Momentum = value; }
    void set_learning_rate(float value) { Busy busy(*this); net_->LearningRate = value; }
    void set_gain(float value) { Busy busy(*this); net_->Gain = value; }

    py::array_t<float> simulate(const py::handle &input, const py::object &target, bool train) {
        Busy busy(*this);
        require_layers();
        // Checked before any conversion, so the branch without a target below is reached only for
        // evaluation.
        if (train && target.is_none()) throw py::value_error("training needs a target");
        const FloatArray in = float_row(input, inputs(), "input");
        py::array_t<float> out(static_cast<py::ssize_t>(outputs()));
        if (target.is_none()) {
            // The output stands in for the target, so the error is 0.
            SimulateNet(net_, in.data(), out.mutable_data(), out.data(), 0);
            return out;
        }
        const FloatArray goal = float_row(target, outputs(), "target");
        // With a target but without train, the error is measured and the weights stay as they are.
        SimulateNet(net_, in.data(), out.mutable_data(), goal.data(), train ? 1 : 0);
        return out;
    }

    // Trains pattern by pattern; returns the mean error of every epoch.
    py::array_t<double> train(const py::handle &inputs_value, const py::handle &targets_value, long long epochs,
                              bool shuffle, long long seed, double target_error) {
        // Holds the network for the whole call, including the stretch without the interpreter
        // lock. All argument checks and conversions come before that stretch, because they use
        // Python objects.
        Busy busy(*this);
        require_layers();
        if (epochs < 0) throw py::value_error("epochs must be 0 or more, got " + std::to_string(epochs));
        // The accepted range is exactly 32 bits, so the cast for mt19937 loses nothing. This
        // generator only orders the rows and is separate from the library's own, which randomize
        // seeds.
        if (seed < 0 || seed > 0xffffffffLL)
            throw py::value_error("seed " + std::to_string(seed) + " is outside 0..4294967295");
        const FloatArray x = float_table(inputs_value, inputs(), "inputs");
        const FloatArray y = float_table(targets_value, outputs(), "targets");
        // The loop below uses one row index for both tables, so a shorter target table would be
        // read past its end.
        if (x.shape(0) != y.shape(0))
            throw py::value_error("inputs has " + std::to_string(x.shape(0)) + " rows but targets has " +
                                  std::to_string(y.shape(0)));
        // Zero rows would also make the mean error a division by zero.
        if (x.shape(0) == 0) throw py::value_error("inputs has no rows to train on");
        const std::size_t rows = std::size_t(x.shape(0));
        // The curve is collected in a plain vector because a numpy array must not be created while
        // the lock is released.
        std::vector<double> curve;
        {
            // Nothing up to the end of this block may touch a Python object or reference count;
            // the tables are only read through their data pointers.
            py::gil_scoped_release unlocked;
            std::vector<std::size_t> order(rows);
            for (std::size_t i = 0; i < rows; ++i) order[i] = i;
            std::mt19937 generator(static_cast<unsigned>(seed));
            std::vector<float> output(outputs());
            for (long long epoch = 0; epoch < epochs; ++epoch) {
                // Each epoch shuffles the order the previous one left, with a generator seeded
                // once before the loop, so the orders differ between epochs but repeat for an
                // equal seed.
                if (shuffle) shuffle_rows(order, generator);
                double error = 0;
                for (std::size_t row : order) {
                    SimulateNet(net_, x.data(row, 0), output.data(), y.data(row, 0), 1);
                    // The error belongs to the outputs computed before this pattern's weight
                    // update, so an epoch's mean describes the network while it was changing, not
                    // its final state.
                    error += GetError(net_);
                }
                // Two rows with errors 0.02 and 0.04 give 0.03. The value is stored before the
                // stop test, so the epoch that reaches the target is part of the curve, and epochs
                // = 0 returns an empty array.
                curve.push_back(error / double(rows));
                // A NaN mean compares false here, so training that has diverged still runs through
                // all its epochs.
                if (curve.back() <= target_error) break;
            }
        }
        // The lock is held again at this point, and the new array copies the vector's values.
        return py::array_t<double>(static_cast<py::ssize_t>(curve.size()), curve.data());
    }

    py::array_t<float> predict(const py::handle &inputs_value) {
        Busy busy(*this);
        require_layers();
        const FloatArray x = float_table(inputs_value, inputs(), "inputs");
        const py::ssize_t rows = x.shape(0);
        py::array_t<float> out({rows, static_cast<py::ssize_t>(outputs())});
        // The array is allocated and its pointer taken while the lock is held; the loop then
        // writes only through that pointer.
        float *result = out.mutable_data();
        {
            py::gil_scoped_release unlocked;
            for (py::ssize_t row = 0; row < rows; ++row) {
                // Rows follow each other without gaps: with 3 outputs, row 2 starts at element 6.
                float *output = result + std::size_t(row) * outputs();
                // The interface lets output and target be the same array. The call still sets the
                // network's Error, so after predict the error property no longer tells about the
                // last training pattern.
                SimulateNet(net_, x.data(row, 0), output, output, 0);
            }
        }
        return out;
    }

    // Row j - 1 holds the weights into unit j of the layer, its bias first.
    py::array_t<float> weights(long long layer) {
        Busy busy(*this);
        const Layer &into = weighted_layer(layer);
        // For sizes 2-3-1, layer 1 gives 3 rows of 3 values and layer 2 gives 1 row of 4.
        // weighted_layer has to run first, as weight_columns does not check the layer number.
        const std::size_t units = std::size_t(into.UnitCount), width = weight_columns(layer);
        py::array_t<float> copy({py::ssize_t(units), py::ssize_t(width)});
        float *to = copy.mutable_data();
        // Each unit's weights sit behind their own pointer, so they are copied row by row; units
        // count from 1 and array rows from 0.
        for (std::size_t j = 1; j <= units; ++j) std::copy_n(into.Weights[j], width, to + (j - 1) * width);
        return copy;
    }

    void set_weights(long long layer, const py::handle &value) {
        Busy busy(*this);
        const Layer &into = weighted_layer(layer);
        const std::size_t units = std::size_t(into.UnitCount), width = weight_columns(layer);
        // Type, width and row count are all checked before the first value is written, so a
        // refused array leaves the weights unchanged.
        const FloatArray from = float_table(value, width, "weights");
        if (std::size_t(from.shape(0)) != units)
            throw py::value_error("weights: expected " + std::to_string(units) + " rows (one per unit), got " +
                                  std::to_string(from.shape(0)));
        // Only Weights is written; the WeightDeltas keep what earlier training left in them.
        for (std::size_t j = 1; j <= units; ++j) std::copy_n(from.data(j - 1, 0), width, into.Weights[j]);
    }

  private:
    // Calls that run without the interpreter lock must not meet another call
    // on the same network; such a call is refused instead of racing.
    class Busy {
      public:
        explicit Busy(PyNetwork &owner) : owner_(owner) {
            // exchange sets the flag and returns its old value in one step, so of two threads only
            // one can see false. When this throws, the destructor does not run, and the flag of
            // the call in progress stays set. The guard is not recursive: a method holding it must
            // not call another that takes it.
            if (owner_.busy_.exchange(true))
                throw py::value_error("the network is in use by another thread (train or predict is running)");
        }
        // Runs on every way out of a method, exceptions included, so a failed check does not leave
        // the network locked.
        ~Busy() { owner_.busy_ = false; }

      private:
        PyNetwork &owner_;
    };

    void require_layers() const {
        // create insists on two layers, but a network file may describe just one, so methods that
        // compute test for it here.
        if (net_->LayerCount < 2) throw py::value_error("a network of a single layer has nothing to compute");
    }

    const Layer &weighted_layer(long long layer) const {
        // Layer 0 is refused because its weight rows are null. The reference returned points into
        // the network and is valid only as long as this object.
        if (layer < 1 || layer >= net_->LayerCount)
            throw py::index_error("layer " + std::to_string(layer) + " has no weights: layers 1.." +
                                  std::to_string(net_->LayerCount - 1) + " do");
        return *net_->Layers[layer];
    }

    // The width is the unit count of the layer below plus one column for the bias. The caller must
    // have checked the layer number, because layer - 1 is used as an index directly.
    std::size_t weight_columns(long long layer) const { return std::size_t(net_->Layers[layer - 1]->UnitCount) + 1; }

    // Not null in any object, since create and load throw before they construct one; the methods
    // use it without a test.
    Network *net_;
    // Atomic because a train or predict call works without the interpreter lock while another
    // thread may enter a method.
    std::atomic<bool> busy_{false};
};

} // namespace

// pybind11 turns the C++ exceptions thrown above into Python ones: value_error, type_error and
// index_error into their namesakes, error_already_set into the Python error already raised.
PYBIND11_MODULE(_plexa, m) {
    m.doc() = "The Plexa library's networks: creation, files, training and prediction on numpy arrays.";
    m.attr("version") = PLEXA_VERSION_STRING;
    // Takes the same range as randomize, -32768..32767, and affects the next unseeded randomize of
    // any network.
    m.def(
        "seed", [](long long seed) { InitializeRandoms(seed_value(seed)); }, py::arg("seed"),
        "Seeds the library's random generator, which every network in the process shares.");

    m.def("_held_out_rows", &held_out_rows, py::arg("groups"), py::arg("group_count"), py::arg("fraction"),
          py::arg("seed"), "The rows that plexa train --validation-split holds out, as a boolean mask.");

    // create and load hand back a bare pointer that pybind11 takes over, so the destructor frees
    // the network once the Python object goes away.
    py::class_<PyNetwork>(m, "Network", "A layered feed-forward network of logistic units, freed with the object.")
        .def(py::init(&PyNetwork::create), py::arg("sizes"), py::arg("momentum") = 0.9f,
             py::arg("learning_rate") = 0.1f, py::arg("gain") = 1.0f,
             "Builds a network of the given layer sizes (input layer first) with every weight 0.")
        .def_static("load", &PyNetwork::load, py::arg("path"), "Reads a network file.")
        .def("save", &PyNetwork::save, py::arg("path"),
             "Writes the network file; on failure the file at path is left as it was and OSError is raised.")
        .def("randomize", &PyNetwork::randomize, py::arg("seed") = py::none(),
             "Sets every weight to a random value in [-0.5, 0.5]; seeds the shared generator first when seed is "
             "given.")
        .def_property_readonly("sizes", &PyNetwork::sizes, "The unit count of every layer, input layer first.")
        .def_property("momentum", &PyNetwork::momentum, &PyNetwork::set_momentum)
        .def_property("learning_rate", &PyNetwork::learning_rate, &PyNetwork::set_learning_rate)
        .def_property("gain", &PyNetwork::gain, &PyNetwork::set_gain)
        .def_property_readonly("error", &PyNetwork::error,
                               "Half the sum of the squared output errors of the last pattern.")
        .def("simulate", &PyNetwork::simulate, py::arg("input"), py::arg("target") = py::none(),
             py::arg("train") = false,
             "Runs one pattern and returns the outputs; with a target sets error, and with train=True takes one "
             "back-propagation step.")
        .def("train", &PyNetwork::train, py::arg("inputs"), py::arg("targets"), py::arg("epochs") = 1,
             py::arg("shuffle") = false, py::arg("seed") = 1, py::arg("target_error") = 0.0,
             "Trains on every row, epochs times, in row order or (shuffle=True) in a new order every epoch drawn "
             "from seed as the plexa tool does, and stops after an epoch whose mean error is at or below "
             "target_error; returns the mean error of each epoch.")
        .def("predict", &PyNetwork::predict, py::arg("inputs"), "The outputs for every row of inputs.")
        .def("weights", &PyNetwork::weights, py::arg("layer"),
             "A copy of the weights into layer (1 and up): one row per unit, the bias weight in column 0.")
        .def("set_weights", &PyNetwork::set_weights, py::arg("layer"), py::arg("weights"),
             "Copies an array shaped as weights(layer) returns into the layer.");
}
