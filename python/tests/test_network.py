import copy
import os
import pickle
import threading

import numpy as np
import pytest

import plexa

XOR_INPUTS = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], np.float32)
XOR_TARGETS = np.array([[0], [1], [1], [0]], np.float32)


def xor_network():
    net = plexa.Network([2, 3, 1], 0.9, 0.5, 1.0)
    net.randomize(1)
    return net


def test_xor_is_learned_and_survives_a_file(tmp_path):
    net = xor_network()
    curve = net.train(XOR_INPUTS, XOR_TARGETS, epochs=5000)
    assert curve.shape == (5000,) and curve[-1] < 0.01
    net.save(tmp_path / "xor.net")
    again = plexa.Network.load(tmp_path / "xor.net")
    assert np.array_equal(again.predict(XOR_INPUTS), net.predict(XOR_INPUTS))
    assert np.all((net.predict(XOR_INPUTS) > 0.5) == (XOR_TARGETS > 0.5))


def test_predict_and_simulate_agree_and_simulate_sets_the_error():
    net = xor_network()
    outputs = net.predict(XOR_INPUTS)
    for row in range(4):
        assert np.array_equal(net.simulate(XOR_INPUTS[row], XOR_TARGETS[row]), outputs[row])
        assert net.error == pytest.approx(0.5 * float(XOR_TARGETS[row, 0] - outputs[row, 0]) ** 2)


def test_training_by_simulate_equals_train():
    by_train, by_simulate = xor_network(), xor_network()
    by_train.train(XOR_INPUTS, XOR_TARGETS, epochs=3)
    for _ in range(3):
        for row in range(4):
            by_simulate.simulate(XOR_INPUTS[row], XOR_TARGETS[row], train=True)
    for layer in (1, 2):
        assert np.array_equal(by_train.weights(layer), by_simulate.weights(layer))


def test_weights_are_copies_in_and_out():
    net = plexa.Network([2, 3, 1])
    assert net.weights(1).shape == (3, 3) and net.weights(2).shape == (1, 4)
    weights = np.arange(9, dtype=np.float32).reshape(3, 3)
    net.set_weights(1, weights)
    weights[0, 0] = 99
    read = net.weights(1)
    assert read[0, 0] == 0 and read[2, 2] == 8
    read[1, 1] = -1
    assert net.weights(1)[1, 1] == 4


def test_parameters_are_properties_and_kept_in_the_file(tmp_path):
    net = plexa.Network([2, 2], momentum=0.5, learning_rate=0.25, gain=2.0)
    net.learning_rate = 0.125
    net.save(tmp_path / "n.net")
    again = plexa.Network.load(tmp_path / "n.net")
    assert (again.momentum, again.learning_rate, again.gain, again.sizes) == (0.5, 0.125, 2.0, [2, 2])


def test_shuffled_training_depends_on_the_seed_only():
    a, b, c = xor_network(), xor_network(), xor_network()
    a.train(XOR_INPUTS, XOR_TARGETS, epochs=5, shuffle=True, seed=3)
    b.train(XOR_INPUTS, XOR_TARGETS, epochs=5, shuffle=True, seed=3)
    c.train(XOR_INPUTS, XOR_TARGETS, epochs=5, shuffle=True, seed=4)
    assert np.array_equal(a.weights(1), b.weights(1)) and not np.array_equal(a.weights(1), c.weights(1))


def test_a_network_pickles_and_copies_exactly():
    net = xor_network()
    for twin in (pickle.loads(pickle.dumps(net)), copy.deepcopy(net)):
        assert twin is not net and np.array_equal(twin.predict(XOR_INPUTS), net.predict(XOR_INPUTS))


def test_integer_inputs_are_converted():
    net = xor_network()
    assert np.array_equal(net.predict(XOR_INPUTS.astype(np.int64)), net.predict(XOR_INPUTS))
    assert np.array_equal(net.predict(XOR_INPUTS.tolist()), net.predict(XOR_INPUTS))


NET = xor_network()
BAD_ARGUMENTS = [
    # (what, call, exception, words of the message)
    ("one layer", lambda: plexa.Network([3]), ValueError, "input and an output layer"),
    ("unit count 0", lambda: plexa.Network([2, 0]), ValueError, "layer size 0 is outside 1..32766"),
    ("unit count too big", lambda: plexa.Network([2, 32767]), ValueError, "outside 1..32766"),
    ("negative unit count", lambda: plexa.Network([2, -1]), ValueError, "outside"),
    ("sizes not integers", lambda: plexa.Network(["a", 2]), TypeError, ""),
    ("inputs 1-D", lambda: NET.predict(np.zeros(2)), ValueError, "2-D array"),
    ("inputs 3-D", lambda: NET.predict(np.zeros((1, 2, 1))), ValueError, "2-D array"),
    ("too few columns", lambda: NET.predict(np.zeros((4, 1))), ValueError, "expected 2 columns, got 1"),
    ("complex inputs", lambda: NET.predict(np.zeros((4, 2), complex)), TypeError, "complex128"),
    ("string inputs", lambda: NET.predict([["a", "b"]]), TypeError, "real numbers"),
    ("object inputs", lambda: NET.predict(np.array([[None, 1]], object)), TypeError, "object"),
    ("targets too wide", lambda: NET.train(XOR_INPUTS, np.zeros((4, 2))), ValueError, "targets: expected 1 columns"),
    ("rows differ", lambda: NET.train(XOR_INPUTS, XOR_TARGETS[:3]), ValueError, "4 rows but targets has 3"),
    ("no rows", lambda: NET.train(np.zeros((0, 2)), np.zeros((0, 1))), ValueError, "no rows"),
    ("negative epochs", lambda: NET.train(XOR_INPUTS, XOR_TARGETS, epochs=-1), ValueError, "epochs"),
    ("negative shuffle seed", lambda: NET.train(XOR_INPUTS, XOR_TARGETS, seed=-1), ValueError, "seed"),
    ("weights seed too big", lambda: NET.randomize(40000), ValueError, "-32768..32767"),
    ("global seed too small", lambda: plexa.seed(-40000), ValueError, "-32768..32767"),
    ("simulate 2-D", lambda: NET.simulate(XOR_INPUTS), ValueError, "1-D array"),
    ("simulate wrong length", lambda: NET.simulate([1, 2, 3]), ValueError, "expected 2 columns, got 3"),
    ("train without target", lambda: NET.simulate([0, 1], train=True), ValueError, "needs a target"),
    ("weights of layer 0", lambda: NET.weights(0), IndexError, "layer 0 has no weights"),
    ("weights past the end", lambda: NET.weights(3), IndexError, "layers 1..2"),
    ("weights wrong shape", lambda: NET.set_weights(1, np.zeros((3, 2))), ValueError, "expected 3 columns"),
    ("weights wrong rows", lambda: NET.set_weights(1, np.zeros((2, 3))), ValueError, "expected 3 rows"),
    ("save to a missing directory", lambda: NET.save("/nonexistent-dir/x.net"), FileNotFoundError, "x.net"),
    ("save to a directory", lambda: NET.save("/"), OSError, ""),
    ("load a missing file", lambda: plexa.Network.load("/nonexistent.net"), FileNotFoundError, "nonexistent"),
    ("load a non-network", lambda: plexa.Network.load(__file__), ValueError, "not a network file"),
    ("null byte in a path", lambda: NET.save("x.net\0.txt"), ValueError, "null byte"),
    ("null byte in a path to load", lambda: plexa.Network.load(b"/etc\0"), ValueError, "null byte"),
    ("path not a path", lambda: NET.save(3.5), TypeError, ""),
]


@pytest.mark.parametrize("what, call, exception, words", BAD_ARGUMENTS, ids=[case[0] for case in BAD_ARGUMENTS])
def test_bad_arguments_raise(what, call, exception, words):
    with pytest.raises(exception, match=words):
        call()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_networks_are_freed():
    # A 4-8-3 network takes about 1.5 KiB of blocks, so 100,000 of them kept
    # would add some 150 MiB; 4 MiB allows for the allocator's own slack.
    def make_and_drop(count):
        for _ in range(count):
            plexa.Network([4, 8, 3]).randomize()
    make_and_drop(1000)
    before = resident_bytes()
    make_and_drop(100_000)
    assert resident_bytes() - before < 4 * 2**20


def test_train_lets_other_threads_run():
    rng = np.random.default_rng(0)
    x = rng.random((40_000, 64), np.float32)
    y = rng.random((40_000, 10), np.float32)
    net = plexa.Network([64, 32, 10])
    net.randomize(1)
    worker = threading.Thread(target=net.train, args=(x, y), kwargs={"epochs": 2})
    steps = 0
    worker.start()
    while worker.is_alive():
        steps += 1
    worker.join()
    # Holding the lock, train lets this loop run only in the switch intervals
    # (5 ms) at its ends: about 9,000 steps here, against 530,000 without.
    assert steps > 100_000


def test_a_network_in_use_by_another_thread_refuses_calls():
    x = np.random.default_rng(0).random((200_000, 64), np.float32)
    net = plexa.Network([64, 32, 10])
    worker = threading.Thread(target=net.predict, args=(x,))
    refusals = 0
    worker.start()
    while worker.is_alive():
        try:
            net.randomize()
        except ValueError as error:
            assert "in use by another thread" in str(error)
            refusals += 1
    worker.join()
    assert refusals > 0
