import numpy as np
import pytest
from sklearn.model_selection import train_test_split
from sklearn.utils.estimator_checks import parametrize_with_checks

from plexa import _plexa
from plexa.sklearn import MLPClassifier, MLPRegressor


@parametrize_with_checks([MLPClassifier(), MLPRegressor()])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.fixture(scope="module")
def iris_split(iris):
    x, labels = iris
    return train_test_split(x, labels, test_size=0.3, random_state=0, stratify=labels)


def test_classifier_learns_iris(iris_split):
    x_train, x_test, y_train, y_test = iris_split
    model = MLPClassifier(hidden_layer_sizes=(8,), max_iter=200, random_state=1).fit(x_train, y_train)
    assert model.score(x_test, y_test) > 0.9
    proba = model.predict_proba(x_test)
    assert np.allclose(proba.sum(axis=1), 1) and np.all(proba >= 0)
    assert np.array_equal(model.classes_[proba.argmax(axis=1)], model.predict(x_test))


def test_partial_fit_epochs_continue_one_fit(iris_split):
    x_train, _, y_train, _ = iris_split
    whole = MLPClassifier(max_iter=3, shuffle=False, random_state=2).fit(x_train, y_train)
    steps = MLPClassifier(shuffle=False, random_state=2)
    for _ in range(3):
        steps.partial_fit(x_train, y_train, classes=np.unique(y_train))
    assert steps.n_iter_ == 3
    assert np.array_equal(steps.network_.weights(1), whole.network_.weights(1))


def test_early_stopping_keeps_the_best_network(iris):
    x, labels = iris
    model = MLPClassifier(max_iter=500, shuffle=True, validation_fraction=0.3, early_stopping=True,
                          n_iter_no_change=5, random_state=3).fit(x, labels)
    errors = model.validation_errors_
    assert model.n_iter_ == len(errors) < 500
    best = int(np.argmin(errors))
    assert model.n_iter_ - 1 - best >= 5
    # The network kept is the best one, not the last.
    classes, index = np.unique(labels, return_inverse=True)
    held = _plexa._held_out_rows(index, len(classes), 0.3, 3)
    assert model._error(x[held], np.eye(3, dtype=np.float32)[index[held]]) == errors[best]


def test_regressor_fits_a_curve_and_predicts_within_the_target_range():
    x = np.linspace(-3, 3, 200).reshape(-1, 1)
    y = 10 + 5 * np.sin(x).ravel()
    model = MLPRegressor(hidden_layer_sizes=(10,), max_iter=500, learning_rate=0.3, random_state=0).fit(x, y)
    assert model.score(x, y) > 0.95
    predicted = model.predict(x)
    assert predicted.shape == (200,) and predicted.min() >= 5 - 1e-4 and predicted.max() <= 15 + 1e-4


@pytest.mark.parametrize("estimator, message", [
    (MLPClassifier(max_iter=0), "max_iter"),
    (MLPClassifier(validation_fraction=1.5), "validation_fraction"),
    (MLPClassifier(early_stopping=True), "early_stopping needs a validation_fraction"),
    (MLPClassifier(hidden_layer_sizes=(0,)), "layer size 0"),
    (MLPClassifier(validation_fraction=0.01), "leaves no rows"),
])
def test_bad_settings_raise_at_fit(iris, estimator, message):
    x, labels = iris
    with pytest.raises(ValueError, match=message):
        estimator.fit(x[::10], labels[::10])


@pytest.mark.parametrize("classes, message", [
    (None, "needs classes"),
    (["setosa", "versicolor"], "outside the classes"),
])
def test_partial_fit_needs_every_class_first(iris, classes, message):
    x, labels = iris
    with pytest.raises(ValueError, match=message):
        MLPClassifier().partial_fit(x, labels, classes=classes)
