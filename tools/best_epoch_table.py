#!/usr/bin/python3
"""Accuracy of the best epoch against the last one, and plexa cv against
scikit-learn's MLPClassifier on the same folds.

    /usr/bin/python3 tools/best_epoch_table.py build/tools/plexa SCRATCH [--seeds 1,2,3] [--mlp]

Iris and digits come from examples/data; wine and breast cancer are
scikit-learn's bundled sets, written as CSV into SCRATCH (never committed).
For each set and seed it runs `plexa cv --folds 5 --validation-split 0.2`
and `plexa train --validation-split 0.3`, each with the best epoch kept and
with --keep-last, and prints the mean accuracy: cv's over the folds, train's
on its validation rows. With --mlp, MLPClassifier (sgd, logistic, momentum
0.9 without Nesterov, the same rate, one pattern per step, no penalty, the
inputs scaled to -1..1 on each fold's training rows) is trained on the very
folds plexa dealt, and both are timed (wall clock; the machine may be shared).
Debian's python3-sklearn belongs to /usr/bin/python3.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "examples", "data")

# name, file, layers, epochs
SETS = [
    ("iris", "iris.csv", "4,8,3", 200),
    ("digits", "digits.csv", "64,32,10", 50),
    ("wine", "wine.csv", "13,16,3", 200),
    ("breast cancer", "breast_cancer.csv", "30,16,2", 200),
]


def write_sklearn_sets(scratch):
    from sklearn.datasets import load_breast_cancer, load_wine
    for loader, file in ((load_wine, "wine.csv"), (load_breast_cancer, "breast_cancer.csv")):
        bunch = loader()
        names = ["f%d" % k for k in range(bunch.data.shape[1])]
        with open(os.path.join(scratch, file), "w") as out:
            out.write(",".join(names + ["class"]) + "\n")
            for row, label in zip(bunch.data, bunch.target):
                out.write(",".join(repr(float(v)) for v in row) + ",c%d\n" % label)


def plexa_json(plexa, args):
    result = subprocess.run([plexa] + args + ["--json"], check=True, capture_output=True, text=True)
    return json.loads(result.stdout)


def cv(plexa, path, layers, epochs, seed, keep_last, jobs=None):
    args = ["cv", path, "--folds", "5", "--validation-split", "0.2", "--shuffle", "--layers", layers,
            "--epochs", str(epochs), "--seed", str(seed)]
    if keep_last:
        args.append("--keep-last")
    if jobs:
        args += ["--jobs", str(jobs)]
    return plexa_json(plexa, args)


def train(plexa, path, layers, epochs, seed, keep_last, scratch):
    args = ["train", path, "--validation-split", "0.3", "--shuffle", "--layers", layers, "--epochs", str(epochs),
            "--seed", str(seed), "--out", os.path.join(scratch, "table.net")]
    if keep_last:
        args.append("--keep-last")
    return plexa_json(plexa, args)["validation"]["accuracy"]


def read_csv(path):
    with open(path) as f:
        f.readline()
        rows = [line.rstrip("\n").split(",") for line in f if line.strip()]
    return np.array([[float(v) for v in r[:-1]] for r in rows]), np.array([r[-1] for r in rows])


def mlp_on_folds(x, y, folds, layers, epochs, seed):
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPClassifier
    hidden = tuple(int(n) for n in layers.split(",")[1:-1])
    accuracies = []
    start = time.perf_counter()
    for fold in folds:
        tested = np.zeros(len(y), bool)
        tested[fold["rows"]] = True
        low, high = x[~tested].min(0), x[~tested].max(0)
        span = np.where(high > low, high - low, 1)
        scaled = 2 * (x - low) / span - 1
        model = MLPClassifier(hidden_layer_sizes=hidden, activation="logistic", solver="sgd", momentum=0.9,
                              nesterovs_momentum=False, learning_rate_init=0.1, batch_size=1, alpha=0,
                              max_iter=epochs, shuffle=True, random_state=seed, tol=0, n_iter_no_change=epochs)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            model.fit(scaled[~tested], y[~tested])
        accuracies.append(model.score(scaled[tested], y[tested]))
    return np.mean(accuracies), np.std(accuracies), time.perf_counter() - start


def percent(value):
    return "%.1f%%" % (100 * value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("plexa")
    parser.add_argument("scratch")
    parser.add_argument("--seeds", default="1,2,3,4,5")
    parser.add_argument("--mlp", action="store_true")
    options = parser.parse_args()
    seeds = [int(s) for s in options.seeds.split(",")]
    os.makedirs(options.scratch, exist_ok=True)
    write_sklearn_sets(options.scratch)
    print("| data set | command | best epoch | last epoch | seeds best wins / ties / loses | per seed (best / last) |")
    print("|---|---|---|---|---|---|")
    for name, file, layers, epochs in SETS:
        path = os.path.join(EXAMPLES if name in ("iris", "digits") else options.scratch, file)
        for command in ("cv", "train"):
            best, last = [], []
            for seed in seeds:
                for keep_last, into in ((False, best), (True, last)):
                    if command == "cv":
                        into.append(cv(options.plexa, path, layers, epochs, seed, keep_last)["mean"]["accuracy"])
                    else:
                        into.append(train(options.plexa, path, layers, epochs, seed, keep_last, options.scratch))
            per_seed = ", ".join("%d: %s / %s" % (s, percent(b), percent(l)) for s, b, l in zip(seeds, best, last))
            outcomes = "%d / %d / %d" % (sum(b > l for b, l in zip(best, last)), sum(b == l for b, l in zip(best, last)),
                                         sum(b < l for b, l in zip(best, last)))
            print("| %s | %s | %.2f%% | %.2f%% | %s | %s |" % (name, command, 100 * np.mean(best), 100 * np.mean(last),
                                                         outcomes, per_seed))
        sys.stdout.flush()
    if not options.mlp:
        return
    print()
    print("| data set | network, epochs | plexa cv | its time (all cores / 1 job) | MLPClassifier | its time |")
    print("|---|---|---|---|---|---|")
    for name, file, layers, epochs in SETS:
        path = os.path.join(EXAMPLES if name in ("iris", "digits") else options.scratch, file)
        seed = seeds[0]
        times = []
        for jobs in (None, 1):
            start = time.perf_counter()
            result = cv(options.plexa, path, layers, epochs, seed, False, jobs)
            times.append(time.perf_counter() - start)
        x, y = read_csv(path)
        mean, std, mlp_time = mlp_on_folds(x, y, result["folds"], layers, epochs, seed)
        print("| %s | %s, %d | %s ± %s | %.2f s / %.2f s | %s ± %s | %.1f s |" % (
            name, layers.replace(",", "-"), epochs, percent(result["mean"]["accuracy"]),
            percent(result["std"]["accuracy"]), times[0], times[1], percent(mean), percent(std), mlp_time))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
