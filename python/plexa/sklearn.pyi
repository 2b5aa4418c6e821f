from typing import Any, Sequence

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from ._plexa import Network

__all__ = ["MLPClassifier", "MLPRegressor"]

class _PlexaEstimator(BaseEstimator):
    hidden_layer_sizes: Sequence[int] | int | None
    momentum: float
    learning_rate: float
    gain: float
    max_iter: int
    shuffle: bool
    target_error: float
    validation_fraction: float
    early_stopping: bool
    n_iter_no_change: int
    tol: float
    random_state: int | np.random.RandomState | None
    network_: Network
    n_features_in_: int
    n_iter_: int
    loss_curve_: list[float]
    validation_errors_: list[float]
    input_low_: npt.NDArray[np.float32]
    input_high_: npt.NDArray[np.float32]
    def __init__(self, hidden_layer_sizes: Sequence[int] | int | None = None, momentum: float = 0.9,
                 learning_rate: float = 0.1, gain: float = 1.0, max_iter: int = 100, shuffle: bool = True,
                 target_error: float = 0.0, validation_fraction: float = 0.0, early_stopping: bool = False,
                 n_iter_no_change: int = 10, tol: float = 1e-4,
                 random_state: int | np.random.RandomState | None = None) -> None: ...

class MLPClassifier(ClassifierMixin, _PlexaEstimator):
    """A Plexa network as a classifier: one logistic output unit per class, trained on one-hot targets."""
    classes_: npt.NDArray[Any]
    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> MLPClassifier:
        """Builds a network with random weights and trains it for max_iter epochs."""
    def partial_fit(self, X: npt.ArrayLike, y: npt.ArrayLike, classes: npt.ArrayLike | None = None) -> MLPClassifier:
        """One epoch over X; the first call needs ``classes`` and fixes the classes and the input scaling."""
    def predict_proba(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The output units normalised to sum to 1 in each row (not calibrated probabilities)."""
    def predict(self, X: npt.ArrayLike) -> npt.NDArray[Any]:
        """The class of the largest output unit for every row."""

class MLPRegressor(RegressorMixin, _PlexaEstimator):
    """A Plexa network as a regressor: targets scaled min-max to 0..1, predictions scaled back."""
    target_low_: npt.NDArray[np.float32]
    target_high_: npt.NDArray[np.float32]
    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> MLPRegressor:
        """Builds a network with random weights and trains it for max_iter epochs."""
    def partial_fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> MLPRegressor:
        """One epoch over X; the first call fixes the scaling of inputs and targets."""
    def predict(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The outputs scaled back to the units of the targets."""
