"""Network.train from Python against the same loop in a C host.

Usage: /usr/bin/python3 python/bench/train_overhead.py TRAIN_IN_C
(TRAIN_IN_C: build/python/tests/train_in_c, with build/python/package on
PYTHONPATH). For iris (4-8-3) and digits (64-32-10), scaled as plexa train
scales them, it times the C host's training loop, one Network.train call of
every epoch, and one call per epoch (as partial_fit and early stopping make),
and prints the Python overhead per epoch as a share of the C time. The three
take turns, seven times, and each keeps its fastest run: on a shared machine
the other load only ever adds time, and in turns it falls on all three.
"""
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

import plexa

DATA = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data"
CASES = [("iris.csv", (4, 8, 3), 2000), ("digits.csv", (64, 32, 10), 40)]
RUNS = 7


def patterns(name):
    path = DATA / name
    width = len(path.read_text().splitlines()[0].split(","))
    x = np.loadtxt(path, delimiter=",", skiprows=1, usecols=range(width - 1), dtype=np.float32)
    labels = np.loadtxt(path, delimiter=",", skiprows=1, usecols=[width - 1], dtype=str)
    low, high = x.min(axis=0), x.max(axis=0)
    span = np.where(high > low, high - low, 1)
    x = (2 * (x - low) / span - 1).astype(np.float32)
    _, index = np.unique(labels, return_inverse=True)
    return x, np.eye(index.max() + 1, dtype=np.float32)[index]


def fresh_network(sizes):
    net = plexa.Network(sizes, 0.9, 0.1, 1.0)
    net.randomize(1)
    return net


def seconds_in_c(program, x, y, sizes, epochs):
    with tempfile.TemporaryDirectory() as directory:
        data = pathlib.Path(directory) / "patterns.txt"
        data.write_text("".join(" ".join(str(v) for v in row) + "\n" for row in np.hstack([x, y])))
        out = subprocess.run([program, pathlib.Path(directory) / "c.net", "1", str(epochs), data, *map(str, sizes)],
                             check=True, capture_output=True, text=True).stdout
    return float(out)


def seconds_in_python(x, y, sizes, epochs, calls):
    net = fresh_network(sizes)
    start = time.perf_counter()
    for _ in range(calls):
        net.train(x, y, epochs=epochs // calls)
    return time.perf_counter() - start


def main(program):
    print(f"{'data set':<10} {'network':<9} {'epochs':>6} {'C ms/epoch':>11} "
          f"{'one call':>15} {'call per epoch':>15}")
    for name, sizes, epochs in CASES:
        x, y = patterns(name)
        runs = [(seconds_in_c(program, x, y, sizes, epochs), seconds_in_python(x, y, sizes, epochs, 1),
                 seconds_in_python(x, y, sizes, epochs, epochs)) for _ in range(RUNS)]
        c, one, each = (min(column) for column in zip(*runs))
        shape = "-".join(map(str, sizes))
        print(f"{name:<10} {shape:<9} {epochs:>6} {1e3 * c / epochs:>11.3f} "
              f"{100 * (one - c) / c:>+14.1f}% {100 * (each - c) / c:>+14.1f}%")


if __name__ == "__main__":
    main(sys.argv[1])
