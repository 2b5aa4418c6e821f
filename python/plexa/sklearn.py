"""scikit-learn estimators on Plexa networks.

Both estimators treat their data as the ``plexa train`` command does: every
input column is scaled min-max to -1..1 with the ranges of the rows trained
on, numeric targets are scaled to 0..1 (the range of the logistic output
units) and predictions scaled back, and with ``validation_fraction`` the same
rows are held out (the same share of every class) for the same seed. With
the same data, layers, parameters and seed, ``fit`` gives the network that
``plexa train`` saves.
"""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _plexa

__all__ = ["MLPClassifier", "MLPRegressor"]


def _unit_position(values, low, high):
    """low..high onto 0..1 in double precision, a constant column to 0.5."""
    span = high.astype(np.float64) - low
    with np.errstate(divide="ignore", invalid="ignore"):
        position = (values.astype(np.float64) - low) / span
    return np.where(high > low, position, 0.5).astype(np.float32)


def _scaled_inputs(x, low, high):
    return np.float32(2) * _unit_position(x, low, high) - np.float32(1)


def _seeds(random_state):
    """The seed of the split and the order, and that of the weights.

    An int is used as ``plexa train --seed`` uses it; otherwise one is drawn.
    """
    if isinstance(random_state, (int, np.integer)) and not isinstance(random_state, bool):
        seed = int(random_state)
    else:
        seed = int(check_random_state(random_state).randint(0, 32768))
    return seed % 2**32, (seed + 32768) % 65536 - 32768


class _PlexaEstimator(BaseEstimator):
    def __init__(self, hidden_layer_sizes=None, momentum=0.9, learning_rate=0.1, gain=1.0, max_iter=100,
                 shuffle=True, target_error=0.0, validation_fraction=0.0, early_stopping=False,
                 n_iter_no_change=10, tol=1e-4, random_state=None):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.momentum = momentum
        self.learning_rate = learning_rate
        self.gain = gain
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.target_error = target_error
        self.validation_fraction = validation_fraction
        self.early_stopping = early_stopping
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.random_state = random_state

    def _check_settings(self):
        if not isinstance(self.max_iter, (int, np.integer)) or self.max_iter < 1:
            raise ValueError(f"max_iter must be a positive integer, got {self.max_iter!r}")
        if not 0.0 <= self.validation_fraction < 1.0:
            raise ValueError(f"validation_fraction must be in [0, 1), got {self.validation_fraction!r}")
        if self.early_stopping and self.validation_fraction == 0.0:
            raise ValueError("early_stopping needs a validation_fraction above 0")
        if self.n_iter_no_change < 1:
            raise ValueError(f"n_iter_no_change must be at least 1, got {self.n_iter_no_change!r}")

    def _layer_sizes(self, inputs, outputs):
        hidden = self.hidden_layer_sizes
        if hidden is None:
            hidden = (max(4, (inputs + outputs) // 2),)
        elif isinstance(hidden, (int, np.integer)):
            hidden = (hidden,)
        return [inputs, *[int(size) for size in hidden], outputs]

    def _fit(self, x, y, first_call, groups, group_count, epochs):
        """Trains on inputs x and unit-range targets y; groups label the rows for the split, which only
        fit makes (groups None: no rows held out)."""
        self._check_settings()
        seed, weight_seed = _seeds(self.random_state)
        validation = None
        if self.validation_fraction > 0 and groups is not None:
            held = _plexa._held_out_rows(groups, group_count, self.validation_fraction, seed)
            validation = (x[held], y[held])
            x, y = x[~held], y[~held]
        if first_call:
            x32 = x.astype(np.float32)
            self.input_low_, self.input_high_ = x32.min(axis=0), x32.max(axis=0)
            self.network_ = _plexa.Network(self._layer_sizes(x.shape[1], y.shape[1]), self.momentum,
                                           self.learning_rate, self.gain)
            self.network_.randomize(weight_seed)
            self.n_iter_ = 0
            self.loss_curve_ = []
            self.validation_errors_ = []
        net = self.network_
        xs = _scaled_inputs(x, self.input_low_, self.input_high_)
        if validation is None or not self.early_stopping:
            curve = net.train(xs, y, epochs=epochs, shuffle=self.shuffle, seed=(seed + self.n_iter_) % 2**32,
                              target_error=self.target_error)
            self.loss_curve_ += list(curve)
            self.n_iter_ += len(curve)
            if validation is not None:
                self.validation_errors_.append(self._error(*validation))
            return self
        self._train_until_no_progress(xs, y, validation, seed)
        return self

    def _error(self, x, y):
        """The mean over the rows of the library's error, half the sum of squares."""
        outputs = self.network_.predict(_scaled_inputs(x, self.input_low_, self.input_high_))
        return float(np.mean(0.5 * np.sum((y.astype(np.float64) - outputs) ** 2, axis=1)))

    def _train_until_no_progress(self, xs, y, validation, seed):
        net = self.network_
        best, best_weights, stale = np.inf, None, 0
        layers = range(1, len(net.sizes))
        for epoch in range(self.max_iter):
            error = net.train(xs, y, epochs=1, shuffle=self.shuffle, seed=(seed + epoch) % 2**32)[0]
            self.loss_curve_.append(float(error))
            self.n_iter_ += 1
            self.validation_errors_.append(self._error(*validation))
            if self.validation_errors_[-1] < best - self.tol:
                best, stale = self.validation_errors_[-1], 0
                best_weights = [net.weights(layer) for layer in layers]
            else:
                stale += 1
            if stale >= self.n_iter_no_change or error <= self.target_error:
                break
        # The network kept is the one that did best on the held-out rows
        # (none did when their error was never a number).
        for layer, weights in zip(layers, best_weights or []):
            net.set_weights(layer, weights)

    def _outputs(self, x):
        check_is_fitted(self, "network_")
        x = self._validate_data(x, reset=False)
        return self.network_.predict(_scaled_inputs(x, self.input_low_, self.input_high_))


class MLPClassifier(ClassifierMixin, _PlexaEstimator):
    """A Plexa network as a classifier: one logistic output unit per class, trained on one-hot targets.

    Parameters
    ----------
    hidden_layer_sizes : tuple of int or None
        The hidden layers' unit counts; None gives one layer of max(4, (inputs + classes) // 2) units,
        as ``plexa train`` does.
    momentum, learning_rate, gain : float
        The network's three training parameters.
    max_iter : int
        Epochs (passes over the training rows) for ``fit``.
    shuffle : bool
        A new order of the rows every epoch (``plexa train --shuffle``).
    target_error : float
        Stop once an epoch's mean training error is at or below this (``--target-error``).
    validation_fraction : float
        The share of every class held out and never trained on (``--validation-split``); their error
        after training is in ``validation_errors_``. Only ``fit`` holds rows out.
    early_stopping : bool
        Measure the held-out rows after every epoch and stop when their error has not fallen by
        ``tol`` for ``n_iter_no_change`` epochs, keeping the best network.
    random_state : int, RandomState or None
        An int is the seed of the weights, the split and the order, as ``plexa train --seed``.

    Attributes
    ----------
    classes_, n_features_in_, network_ (a ``plexa.Network``), n_iter_, loss_curve_,
    validation_errors_, input_low_, input_high_ (the scaling ranges).
    """

    def _targets(self, y, first_call, classes):
        check_classification_targets(y)
        if first_call:
            self.classes_ = np.unique(y if classes is None else classes)
        if not np.all(np.isin(y, self.classes_)):
            raise ValueError("y holds labels outside the classes given to the first partial_fit")
        index = np.searchsorted(self.classes_, y)
        one_hot = np.zeros((len(y), len(self.classes_)), np.float32)
        one_hot[np.arange(len(y)), index] = 1
        return one_hot, index

    def fit(self, X, y):
        """Builds a network with random weights and trains it for max_iter epochs."""
        X, y = self._validate_data(X, y)
        targets, index = self._targets(y, True, None)
        return self._fit(X, targets, True, index, len(self.classes_), self.max_iter)

    def partial_fit(self, X, y, classes=None):
        """One epoch over X, none held out; the first call needs ``classes`` and fixes the classes and the
        input scaling."""
        first_call = not hasattr(self, "network_")
        if first_call and classes is None:
            raise ValueError("the first call to partial_fit needs classes, every class there will be")
        X, y = self._validate_data(X, y, reset=first_call)
        targets, _ = self._targets(y, first_call, classes)
        return self._fit(X, targets, first_call, None, len(self.classes_), 1)

    def predict_proba(self, X):
        """The output units normalised to sum to 1 in each row: a ranking of the classes by how strongly
        the network answers, not a calibrated probability (rows of all zeros give equal shares)."""
        outputs = self._outputs(X).astype(np.float64)
        total = outputs.sum(axis=1, keepdims=True)
        uniform = np.full_like(outputs, 1.0 / outputs.shape[1])
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(total > 0, outputs / total, uniform)

    def predict(self, X):
        """The class of the largest output unit for every row."""
        outputs = self._outputs(X)
        return self.classes_[np.argmax(outputs, axis=1)]


class MLPRegressor(RegressorMixin, _PlexaEstimator):
    """A Plexa network as a regressor: targets scaled min-max to 0..1, predictions scaled back.

    Takes the parameters of ``MLPClassifier``; ``validation_fraction`` holds out a share of all rows.
    The network's outputs lie in 0..1, so predictions stay within the range of the targets trained on.
    Attributes are those of ``MLPClassifier`` without ``classes_``, with ``target_low_`` and
    ``target_high_``.
    """

    def _more_tags(self):
        return {"multioutput": True}

    def _targets(self, y, first_call):
        y2 = np.asarray(y, np.float32).reshape(len(y), -1)
        if first_call:
            self._y_is_1d = np.ndim(y) == 1
            self.target_low_, self.target_high_ = y2.min(axis=0), y2.max(axis=0)
        elif y2.shape[1] != len(self.target_low_):
            raise ValueError(f"y has {y2.shape[1]} targets, the network {len(self.target_low_)}")
        return _unit_position(y2, self.target_low_, self.target_high_)

    def fit(self, X, y):
        """Builds a network with random weights and trains it for max_iter epochs."""
        X, y = self._validate_data(X, y, multi_output=True, y_numeric=True)
        return self._fit(X, self._targets(y, True), True, np.zeros(len(X), np.int64), 1, self.max_iter)

    def partial_fit(self, X, y):
        """One epoch over X, none held out; the first call fixes the scaling of inputs and targets."""
        first_call = not hasattr(self, "network_")
        X, y = self._validate_data(X, y, multi_output=True, y_numeric=True, reset=first_call)
        return self._fit(X, self._targets(y, first_call), first_call, None, 1, 1)

    def predict(self, X):
        """The outputs scaled back to the units of the targets."""
        outputs = self._outputs(X).astype(np.float64)
        low = self.target_low_.astype(np.float64)
        values = (low + outputs * (self.target_high_.astype(np.float64) - low)).astype(np.float32).astype(np.float64)
        return values.ravel() if self._y_is_1d else values
