import os
import pathlib

import numpy as np
import pytest

DATA = pathlib.Path(os.environ.get("PLEXA_DATA", pathlib.Path(__file__).resolve().parents[2] / "examples" / "data"))


def read_csv(name):
    """The numeric columns as float32 and the last column as labels."""
    path = DATA / name
    header = path.read_text().splitlines()[0].split(",")
    x = np.loadtxt(path, delimiter=",", skiprows=1, usecols=range(len(header) - 1), dtype=np.float32)
    labels = np.loadtxt(path, delimiter=",", skiprows=1, usecols=[len(header) - 1], dtype=str)
    return x, labels


@pytest.fixture(scope="session")
def iris():
    return read_csv("iris.csv")
