"""plexa test --json against scikit-learn's metrics, computed here from the
outputs that plexa run prints for the same network and rows.

Usage: metrics_check.py PLEXA EXAMPLES_DATA SCRATCH
"""
import csv
import json
import os
import shutil
import subprocess
import sys

import numpy as np
from sklearn import datasets, metrics

plexa, examples, scratch = sys.argv[1:4]
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
os.chdir(scratch)


def plexa_json(*args):
    return json.loads(subprocess.run([plexa, *args], check=True, capture_output=True, text=True).stdout)


def train(data, *args):
    subprocess.run([plexa, "train", data, "--quiet", "--shuffle", "--out", "m.net", *args], check=True,
                   stdout=subprocess.DEVNULL)


def outputs(data):
    """The network's outputs per row, and the header that names them."""
    text = subprocess.run([plexa, "run", "m.net", data], check=True, capture_output=True, text=True).stdout
    rows = list(csv.reader(text.splitlines()))
    return rows[0], rows[1:]


def close(name, found, expected):
    assert np.allclose(found, expected, rtol=1e-5, atol=1e-9), f"{name}: plexa {found}, scikit-learn {expected}"
    print(f"{name}: {found} (scikit-learn {expected})")


def check_classes(found, truth, predicted, labels):
    close("accuracy", found["accuracy"], metrics.accuracy_score(truth, predicted))
    assert found["confusion"] == metrics.confusion_matrix(truth, predicted, labels=labels).tolist(), found["confusion"]
    p, r, f, s = metrics.precision_recall_fscore_support(truth, predicted, labels=labels, zero_division=0)
    for name, values in (("precision", p), ("recall", r), ("f1", f), ("support", s)):
        close(name, [c[name] for c in found["per_class"]], values)
        close(f"macro {name}", found["macro_average"][name], values.mean() if name != "support" else values.sum())


def classes_from_csv():
    # 20 epochs leave iris with some mistakes, so that every figure is tested.
    train(f"{examples}/iris.csv", "--epochs", "20")
    found = plexa_json("test", "m.net", f"{examples}/iris.csv", "--json")
    header, rows = outputs(f"{examples}/iris.csv")
    truth = [row[-1] for row in csv.reader(open(f"{examples}/iris.csv"))][1:]
    predicted = [row[-1] for row in rows]
    assert found["classes"] == header[:-1], found["classes"]
    assert 0.5 < found["accuracy"] < 1, f"accuracy {found['accuracy']}: pick epochs that leave some mistakes"
    check_classes(found, truth, predicted, found["classes"])


def one_hot_fann():
    # Iris in the FANN format with -1/1 one-hot targets is scored as classes.
    x, y = datasets.load_iris(return_X_y=True)
    with open("iris.data", "w") as f:
        f.write(f"{len(y)} 4 3\n")
        for inputs, label in zip(x, y):
            f.write(" ".join(map(str, inputs)) + "\n" + " ".join("1" if k == label else "-1" for k in range(3)) + "\n")
    train("iris.data", "--epochs", "20")
    found = plexa_json("test", "m.net", "iris.data", "--json")
    _, rows = outputs("iris.data")
    predicted = [int(np.argmax([float(v) for v in row])) for row in rows]
    assert found["classes"] == ["out1", "out2", "out3"], found["classes"]
    check_classes(found, list(y), predicted, [0, 1, 2])


def numeric_targets():
    # Diabetes progression, 25 to 346: the errors must be in those units, not the network's 0..1.
    x, y = datasets.load_diabetes(return_X_y=True)
    with open("diabetes.csv", "w") as f:
        f.write(",".join(f"x{k}" for k in range(x.shape[1])) + ",y,z\n")
        for inputs, target in zip(x, y):
            f.write(",".join(map(repr, inputs)) + f",{target},{1000 - 2 * target}\n")
    train("diabetes.csv", "--targets", "y,z", "--epochs", "30", "--validation-split", "0.2")
    found = plexa_json("test", "m.net", "diabetes.csv", "--json")
    header, rows = outputs("diabetes.csv")
    assert header == ["y", "z"], header
    predicted = np.array([[float(v) for v in row] for row in rows])
    truth = np.column_stack([y, 1000 - 2 * y])
    close("mse", found["mse"], metrics.mean_squared_error(truth, predicted))
    close("rmse", found["rmse"], np.sqrt(metrics.mean_squared_error(truth, predicted)))
    close("mae", found["mae"], metrics.mean_absolute_error(truth, predicted))
    close("r2", found["r2"], metrics.r2_score(truth, predicted))
    assert 0.2 < found["r2"] < 1, found["r2"]


classes_from_csv()
one_hot_fann()
numeric_targets()
