"""The same network from the same seed, trained through C and through Python,
must be the same file to the byte."""
import os
import subprocess

import numpy as np
import pytest

import plexa
from plexa.sklearn import MLPClassifier


def one_hot(labels):
    classes, index = np.unique(labels, return_inverse=True)
    return np.eye(len(classes), dtype=np.float32)[index]


@pytest.mark.parametrize("sizes, seed, epochs", [
    ((4, 8, 3), 1, 20),
    ((4, 6, 5, 3), -3, 7),
    ((4, 1), 32767, 3),
])
def test_training_in_c_and_in_python_gives_the_same_file(tmp_path, iris, sizes, seed, epochs):
    program = os.environ.get("PLEXA_TRAIN_IN_C")
    if not program:
        pytest.skip("PLEXA_TRAIN_IN_C (the C trainer built by CMake) is not set")
    x, labels = iris
    y = one_hot(labels)[:, :sizes[-1]]
    patterns = tmp_path / "patterns.txt"
    # str() of a float32 is the shortest decimal that reads back as the same float.
    patterns.write_text("".join(" ".join(str(v) for v in row) + "\n" for row in np.hstack([x, y])))
    subprocess.run([program, tmp_path / "c.net", str(seed), str(epochs), patterns, *map(str, sizes)],
                   check=True, stdout=subprocess.DEVNULL)

    net = plexa.Network(sizes, 0.9, 0.1, 1.0)
    net.randomize(seed)
    net.train(x, y, epochs=epochs)
    net.save(tmp_path / "python.net")
    assert (tmp_path / "python.net").read_bytes() == (tmp_path / "c.net").read_bytes()


def without_error_field(image, layer_count):
    # Error holds the last pattern run, which the tool's closing evaluation
    # sets and fit does not; everything else must match.
    at = 2 + 2 * layer_count + 12
    return image[:at] + image[at + 4:]


def test_classifier_fits_the_network_that_plexa_train_saves(tmp_path, iris):
    cli = os.environ.get("PLEXA_CLI")
    if not cli:
        pytest.skip("PLEXA_CLI (the plexa tool built by CMake) is not set")
    from conftest import DATA
    subprocess.run([cli, "train", DATA / "iris.csv", "--layers", "4,8,3", "--seed", "5", "--epochs", "30", "--shuffle",
                    "--validation-split", "0.3", "--quiet", "--out", tmp_path / "cli.net"], check=True,
                   stdout=subprocess.DEVNULL)
    x, labels = iris
    model = MLPClassifier(hidden_layer_sizes=(8,), max_iter=30, shuffle=True, validation_fraction=0.3,
                          random_state=5).fit(x, labels)
    model.network_.save(tmp_path / "python.net")
    assert without_error_field((tmp_path / "python.net").read_bytes(), 3) == \
        without_error_field((tmp_path / "cli.net").read_bytes(), 3)
