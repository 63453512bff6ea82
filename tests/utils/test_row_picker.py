import inspect
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_wine
from sklearn.model_selection import train_test_split

from orvane_libs.utils import row_picker
from orvane_libs.utils.row_picker import numpy_sample_rows, sample

SHARE = "Parameter 'test_size' is of type: {}.It should be between 0 and 1. Its current value is: {}"
COUNT = ("Parameter 'test_size' is of type: {}.It should be between 0 and maximum number of 'X' rows. Its current "
         "value is: {}. Maximum number of rows is: 10")


@pytest.fixture
def cuts(splitter_spy):
    return splitter_spy(row_picker)


def table(n=10):
    return np.arange(2 * n).reshape(n, 2)


def test_module_frame():
    assert row_picker.__all__ == ["sample", "numpy_sample_rows"]
    assert list(inspect.signature(sample).parameters) == ["X", "y", "test_size", "random_state", "shuffle",
                                                          "stratify_flag"]
    assert inspect.signature(numpy_sample_rows).parameters["random_state"].default == 33
    assert sample.__doc__.startswith("Performs sampling of data matrix X based on labels y using stratified")
    assert numpy_sample_rows.__doc__.startswith("Performs sampling of data matrix X based on labels y.")


def test_no_size_returns_the_inputs(cuts):
    X, y = table(), np.arange(10)
    X2, y2, idx = sample(X, y)
    assert X2 is X and y2 is y and cuts == []
    assert isinstance(idx, np.ndarray) and idx.tolist() == list(range(10))


@pytest.mark.parametrize("size, message", [
    (0.0, SHARE.format("<class 'float'>", "0.0")),
    (1.0, SHARE.format("<class 'float'>", "1.0")),
    (-0.5, SHARE.format("<class 'float'>", "-0.5")),
    (1.5, SHARE.format("<class 'float'>", "1.5")),
    (float("nan"), SHARE.format("<class 'float'>", "nan")),
    (np.float64(2.0), SHARE.format("<class 'numpy.float64'>", "2.0")),
    (0, COUNT.format("<class 'int'>", "0")),
    (-3, COUNT.format("<class 'int'>", "-3")),
    (10, COUNT.format("<class 'int'>", "10")),
    (False, COUNT.format("<class 'bool'>", "False")),
    (np.int32(12), COUNT.format("<class 'numpy.int32'>", "12")),
])
def test_size_refused(size, message, cuts):
    with pytest.raises(ValueError) as err:
        sample(table(), np.arange(10), size)
    assert str(err.value) == message and cuts == []


@pytest.mark.parametrize("size, rows", [(0.25, 3), (9, 9), (np.int64(4), 4)])
def test_sample_size(size, rows):
    X, y = table(), np.arange(10) % 2
    X2, y2, idx = sample(X, y, size, stratify_flag=False)
    assert len(idx) == rows
    np.testing.assert_array_equal(X2, X[idx])
    np.testing.assert_array_equal(y2, y[idx])


def test_true_passes_the_count_check_and_reaches_the_splitter():
    with pytest.raises(ValueError, match="Invalid value for test_size: True"):
        sample(table(), None, True)


def test_without_labels_shuffle_false_takes_the_tail():
    X2, idx = sample(table(), None, 0.3, shuffle=False)
    assert idx.tolist() == [7, 8, 9]
    np.testing.assert_array_equal(X2, table()[7:])


def test_with_labels_shuffle_false_changes_nothing(cuts):
    y = np.arange(10) % 2
    first = sample(table(), y, 0.3, shuffle=False)
    second = sample(table(), y, 0.3)
    assert first[2].tolist() == second[2].tolist()
    assert all(c["shuffle"] is True for c in cuts)


def test_single_member_class_retries_unstratified(cuts):
    y = np.array([0] * 5 + [1] * 4 + [2])
    X2, y2, idx = sample(table(), y, 4)
    assert [c["stratify"] is None for c in cuts] == [False, True]
    assert len(idx) == 4
    np.testing.assert_array_equal(X2, table()[idx])
    np.testing.assert_array_equal(y2, y[idx])


def test_infinite_labels_retry_unstratified(cuts):
    y = np.array([0.0] * 5 + [1.0] * 4 + [np.inf])
    X2, y2, idx = sample(table(), y, 4)
    assert len(cuts) == 2 and len(idx) == 4


@pytest.mark.parametrize("y, size, words", [
    (np.arange(9) % 2, 3, "inconsistent numbers of samples"),
    (np.array([0.0, 1.0] * 4 + [np.nan, 1.0]), 3, "Input y contains NaN"),
    (np.array([0, 1] * 5), 1, "should be greater or equal to the number of classes"),
])
def test_other_splitter_errors_are_raised(y, size, words):
    """Errors without the retry words reach the caller instead of an unsampled table."""
    with pytest.raises(ValueError, match=words):
        sample(table(), y, size)


def test_unstratified_errors_are_raised():
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        sample(table(), np.arange(9), 3, stratify_flag=False)


def test_retry_error_keeps_the_first_as_context(monkeypatch):
    def splitter(*arrays, **kw):
        if kw["stratify"] is not None:
            raise ValueError("too few members")
        raise RuntimeError("second")

    monkeypatch.setattr(row_picker, "train_test_split", splitter)
    with pytest.raises(RuntimeError) as err:
        sample(table(), np.arange(10) % 2, 3)
    assert "members" in str(err.value.__context__)


def test_frame_keeps_labels_positions_are_positions():
    X = pd.DataFrame({"a": range(10)}, index=list("abcdefghij"))
    y = pd.Series(np.arange(10) % 2, index=X.index)
    X2, y2, idx = sample(X, y, 0.4)
    pd.testing.assert_frame_equal(X2, X.iloc[idx])
    pd.testing.assert_series_equal(y2, y.iloc[idx])


@pytest.mark.parametrize("loader", [load_wine, load_breast_cancer])
def test_stratified_sample_of_real_tables(loader):
    data = loader(as_frame=True)
    X, y = data.data, data.target
    X2, y2, idx = numpy_sample_rows(X, y, 0.3, "classification")
    assert len(idx) == math.ceil(0.3 * len(y))
    expected = y.value_counts(normalize=True)
    got = y2.value_counts(normalize=True).reindex(expected.index)
    assert (abs(got - expected) * len(idx) <= 1).all()


@pytest.mark.parametrize("size", [None, 0, -2, 0.0])
def test_numpy_sample_rows_without_sampling(size, cuts):
    X, y = table(), np.arange(10)
    X2, y2, idx = numpy_sample_rows(X, y, size, "regression")
    assert X2 is X and y2 is y and type(idx) is list and idx == list(range(10)) and cuts == []


@pytest.mark.parametrize("learning_type, stratified", [("classification", True), ("regression", False),
                                                       (None, False), ("Classification", False)])
def test_numpy_sample_rows_stratifies_for_classification(learning_type, stratified, cuts):
    numpy_sample_rows(table(), np.arange(10) % 2, 4, learning_type)
    assert (cuts[0]["stratify"] is not None) is stratified


def test_numpy_sample_rows_pair_and_errors():
    assert len(numpy_sample_rows(table(), np.arange(10) % 2, 4, "regression", return_sampled_indices=False)) == 2
    with pytest.raises(ValueError, match="between 0 and 1"):
        numpy_sample_rows(table(), np.arange(10), 1.0, "regression")
    with pytest.raises(TypeError, match=r"Argument 'learning_type' has incorrect type \(expected str, got int\)"):
        numpy_sample_rows(table(), np.arange(10), 4, 1)
    with pytest.raises(ValueError, match="needs the labels"):
        numpy_sample_rows(table(), None, 4, "classification")
