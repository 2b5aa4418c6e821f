import os
from typing import Sequence, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

version: str

def seed(seed: int) -> None:
    """Seeds the library's random generator, which every network in the process shares."""

def _held_out_rows(groups: npt.ArrayLike, group_count: int, fraction: float, seed: int) -> npt.NDArray[np.bool_]:
    """The rows that plexa train --validation-split holds out, as a boolean mask."""

class Network:
    """A layered feed-forward network of logistic units, freed with the object."""

    def __init__(self, sizes: Sequence[int], momentum: float = 0.9, learning_rate: float = 0.1,
                 gain: float = 1.0) -> None:
        """Builds a network of the given layer sizes (input layer first) with every weight 0."""
    @staticmethod
    def load(path: _Path) -> Network:
        """Reads a network file."""
    def save(self, path: _Path) -> None:
        """Writes the network file; on failure the file at path is left as it was and OSError is raised."""
    def randomize(self, seed: int | None = None) -> None:
        """Sets every weight to a random value in [-0.5, 0.5]; seeds the shared generator first when seed is given."""
    @property
    def sizes(self) -> list[int]:
        """The unit count of every layer, input layer first."""
    momentum: float
    learning_rate: float
    gain: float
    @property
    def error(self) -> float:
        """Half the sum of the squared output errors of the last pattern."""
    def simulate(self, input: npt.ArrayLike, target: npt.ArrayLike | None = None,
                 train: bool = False) -> npt.NDArray[np.float32]:
        """Runs one pattern and returns the outputs; with a target sets error, and with train=True takes one step."""
    def train(self, inputs: npt.ArrayLike, targets: npt.ArrayLike, epochs: int = 1, shuffle: bool = False,
              seed: int = 1, target_error: float = 0.0) -> npt.NDArray[np.float64]:
        """Trains on every row, epochs times (in a new order every epoch drawn from seed with shuffle=True),
        stopping after an epoch whose mean error is at or below target_error; returns each epoch's mean error."""
    def predict(self, inputs: npt.ArrayLike) -> npt.NDArray[np.float32]:
        """The outputs for every row of inputs."""
    def weights(self, layer: int) -> npt.NDArray[np.float32]:
        """A copy of the weights into layer (1 and up): one row per unit, the bias weight in column 0."""
    def set_weights(self, layer: int, weights: npt.ArrayLike) -> None:
        """Copies an array shaped as weights(layer) returns into the layer."""
