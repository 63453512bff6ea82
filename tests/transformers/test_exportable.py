"""Module frame, transformer template and the selection/reshaping transformers of exportable."""
import inspect
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone

from orvane_libs.transformers import exportable as ex
from orvane_libs.utils import pipeline_kit as pk

CLASSES = [
    "ColumnSelector", "NumpyColumnSelector", "NumpyApplyAlongAxis", "NumpyReplaceMissingValues",
    "NumpyReplaceUnknownValues", "NumpyPermuteArray", "OptStandardScaler", "CatImputer", "CatEncoder",
    "NumImputer", "AllPassPreprocessingTransformer", "CompressStrings", "FloatStr2Float",
    "float32_transform", "boolean2float",
]


@pytest.fixture
def debug_log(caplog):
    """Turns the module switches on for one test and collects the debug lines."""
    saved = {k: getattr(ex, k) for k in ("debug", "debug_timings", "debug_transform_return")}
    caplog.set_level(logging.DEBUG, logger="orvane_libs")

    def lines():
        return [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]

    yield lines
    for k, v in saved.items():
        setattr(ex, k, v)


def test_module_frame():
    import sklearn

    assert ex.sklearn_version_list == sklearn.__version__.split(".")
    assert ex.global_sklearn_version_family == "1"
    for name in ("debug_transform_return", "debug", "debug_timings", "debug_catnum", "debug_date_transformer"):
        assert getattr(ex, name) is False
    assert ex.logger is logging.getLogger("orvane_libs")
    assert ex.numpy_whatis is pk.numpy_whatis
    assert ex.global_missing_values_reference_list is pk.global_missing_values_reference_list
    import time

    assert ex.time is time.time
    assert ex.check_array.__name__ == "check_array"


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_estimators(name):
    cls = getattr(ex, name)
    assert cls.__bases__ == (BaseEstimator, TransformerMixin)
    assert cls.__module__ == "orvane_libs.transformers.exportable"
    assert "self" in inspect.signature(cls.__init__).parameters


def test_docstrings():
    assert ex.ColumnSelector.__doc__ == (
        "\n    Selects a subset of columns for a given numpy array or subset of elements of a list\n    ")
    assert ex.NumpyReplaceMissingValues.__doc__.count("\n    ") == 3
    assert ex.AllPassPreprocessingTransformer.__doc__ is None
    assert ex.FloatStr2Float.__doc__ is None


def test_load_time_defaults():
    sig = inspect.signature(ex.CatEncoder.__init__)
    assert sig.parameters["sklearn_version_family"].default == "1"
    saved = ex.global_sklearn_version_family
    try:
        ex.global_sklearn_version_family = "99"
        assert ex.CatImputer("most_frequent", "?").sklearn_version_family == "1"
    finally:
        ex.global_sklearn_version_family = saved
    assert np.isnan(ex.NumpyReplaceMissingValues(["?"]).filling_values)


# ----- template ---------------------------------------------------------------------------------

def test_all_pass_returns_input_and_checks_columns():
    t = ex.AllPassPreprocessingTransformer()
    X = np.arange(10.0).reshape(2, 5)
    assert t.transform(np.ones((3, 6))) is not None  # unfitted: no column check
    assert t.fit(X, [1, 2]) is t and t.n_features_in_ == 5
    assert t.transform(X) is X and t.fit_transform(X) is X
    with pytest.raises(ValueError, match="features"):
        t.transform(np.ones((2, 6)))
    frame = pd.DataFrame(X)
    assert t.transform(frame) is frame
    assert t.get_params() == {}
    with pytest.raises(TypeError):
        ex.AllPassPreprocessingTransformer(1)


@pytest.mark.parametrize("bad, err", [
    (np.arange(3.0), ValueError),
    (np.empty((0, 3)), ValueError),
    (np.array([[1.0, np.inf]]), ValueError),
])
def test_template_rejects(bad, err):
    with pytest.raises(err):
        ex.AllPassPreprocessingTransformer().transform(bad)


def test_nan_passes_validation():
    X = np.array([[1.0, np.nan]])
    assert ex.AllPassPreprocessingTransformer().transform(X) is X


def test_log_lines(debug_log):
    X = np.zeros((100, 5))
    t = ex.AllPassPreprocessingTransformer()
    ex.debug = True
    t.fit(X)
    t.transform(X)
    assert debug_log() == [
        "AllPassPreprocessingTransformer: Starting fit(100x5)",
        "AllPassPreprocessingTransformer: Ending fit(100x5)",
        "AllPassPreprocessingTransformer: Starting transform(100x5)",
        "AllPassPreprocessingTransformer: Ending transform(100x5)",
    ]
    ex.debug_timings = True
    t.transform(X)
    assert debug_log()[-1].startswith("AllPassPreprocessingTransformer: Ending transform(100x5), elapsed_time (s): ")
    float(debug_log()[-1].rsplit(" ", 1)[1])


def test_return_line_only(debug_log):
    X = np.array([[1, 2]])
    ex.debug_transform_return = True
    ex.debug_timings = True
    ex.AllPassPreprocessingTransformer().transform(X)
    assert debug_log() == ["AllPassPreprocessingTransformer.transform([[1 2]])->[[1 2]]"]


def test_untimed_end_lines_with_line_feed(debug_log):
    ex.debug = True
    X = np.array([["a", "b"]], dtype=object)
    ex.NumpyPermuteArray().transform(X)
    ex.NumpyReplaceUnknownValues(known_values_list=[["a"], ["b"]]).transform(X)
    ex.NumpyReplaceMissingValues(["?"]).transform(X)
    ends = [line for line in debug_log() if "Ending" in line]
    assert ends == ["NumpyPermuteArray: Ending transform(1x2)\n",
                    "NumpyReplaceUnknownValues: Ending transform(1x2)\n",
                    "NumpyReplaceMissingValues: Ending transform(1x2)"]


# ----- ColumnSelector ---------------------------------------------------------------------------

def test_column_selector_selects():
    X = np.arange(12).reshape(4, 3)
    s = ex.ColumnSelector([2, 0])
    assert s.columns_selected_flag is False
    np.testing.assert_array_equal(s.fit_transform(X), X[:, [2, 0]])
    assert s.columns_selected_flag is True
    np.testing.assert_array_equal(ex.ColumnSelector([0, 0]).fit_transform(X[:, :2]), X[:, [0, 0]])


@pytest.mark.parametrize("positions", [[], (0, 1), [3], [-1], None])
def test_column_selector_no_selection(positions):
    X = np.arange(6).reshape(2, 3)
    s = ex.ColumnSelector(positions)
    assert s.fit(X).transform(X) is X
    assert s.columns_selected_flag is False


def test_column_selector_inactive_and_lists(debug_log):
    X = np.arange(6).reshape(2, 3)
    s = ex.ColumnSelector([1], activate_flag=False).fit(X)
    assert s.transform(np.ones((2, 7))).shape == (2, 7)  # inactive: no column check
    with pytest.raises(ValueError):
        s.transform(np.arange(3))
    ex.debug = True
    rows = [[1, 2], [3, 4]]
    out = ex.ColumnSelector([1]).transform(rows)
    assert isinstance(out, list) and len(out) == 1
    np.testing.assert_array_equal(out[0], [3, 4])
    assert debug_log()[0] == "ColumnSelector: Starting transform(2x1)"
    with pytest.raises(TypeError, match="2-D numpy array"):
        ex.ColumnSelector([0]).fit(rows)


def test_column_selector_end_line_counts_result(debug_log):
    ex.debug = True
    ex.ColumnSelector([0, 3]).fit_transform(np.zeros((5, 4)))
    assert debug_log()[-2:] == ["ColumnSelector: Starting transform(5x4)", "ColumnSelector: Ending transform(5x2)"]


def test_column_selector_headers_with_transform_row():
    headers = ["a", "b", "c"]
    s = ex.ColumnSelector([0, 2]).fit(np.array([headers]))
    assert list(pk.transform_row(s, headers)) == ["a", "c"]


# ----- NumpyColumnSelector / NumpyPermuteArray / NumpyApplyAlongAxis ----------------------------

def test_numpy_column_selector():
    X = np.arange(6).reshape(2, 3)
    assert ex.NumpyColumnSelector().transform(X) is X
    assert ex.NumpyColumnSelector().columns == [] and ex.NumpyColumnSelector().columns is not ex.NumpyColumnSelector().columns
    np.testing.assert_array_equal(ex.NumpyColumnSelector([2, 0]).transform(X), X[:, [2, 0]])
    np.testing.assert_array_equal(ex.NumpyColumnSelector([1, 1]).transform(X), X[:, [1, 1]])
    with pytest.raises(IndexError):
        ex.NumpyColumnSelector([5]).transform(X)


@pytest.mark.parametrize("perm, axis, expect", [
    ([2, 0, 1], 0, [["b", "c", "a"]] * 3),
    ([], 0, [["a", "b", "c"]] * 3),
    ([2, 0, 1], 2, [["a", "b", "c"]] * 3),
    ([1, 0], 0, [["b", "a"]] * 3),
])
def test_permute_columns(perm, axis, expect):
    X = np.array([["a", "b", "c"]] * 3, dtype=object)
    t = ex.NumpyPermuteArray(perm, axis)
    Y = t.fit(X).transform(X)
    assert Y is not X and Y.tolist() == expect


def test_permute_rows_and_defaults():
    X = np.array([[0], [1], [2]])
    assert ex.NumpyPermuteArray([2, 0, 1], 1).transform(X).ravel().tolist() == [1, 2, 0]
    assert ex.NumpyPermuteArray().get_params() == {"permutation_indices": [], "axis": 0}


def test_apply_along_axis():
    X = np.array([[1, 2, 3], [4, 5, 6]])
    t = ex.NumpyApplyAlongAxis(np.sum)
    assert (t.axis, t.index_list, t.args, t.kwargs) == (0, [], (), {})
    assert t.transform(X) is X
    assert ex.NumpyApplyAlongAxis(np.sum, 0, [0, 2]).transform(X).tolist() == [5, 9]
    assert ex.NumpyApplyAlongAxis(np.max, 1, [1]).transform(X).tolist() == [6]
    assert ex.NumpyApplyAlongAxis(lambda v: np.r_[v, v.sum()], 0, [0, 1]).transform(X).shape == (3, 2)
    assert ex.NumpyApplyAlongAxis(lambda v: v[:3], 1, [0, 1]).transform(X).shape == (2, 3)
    calls = []
    t = ex.NumpyApplyAlongAxis(lambda v, k, scale=1: calls.append((v.tolist(), k, scale)) or 0, 0, [1], 10, scale=2)
    assert t.args == (10,) and t.kwargs == {"scale": 2}
    t.fit(X).transform(X)
    assert calls == [([2, 5], 10, 2)]
    with pytest.raises(RuntimeError, match="varargs"):
        t.get_params()
    with pytest.raises(ValueError, match="axis"):
        ex.NumpyApplyAlongAxis(np.sum, 2, [0]).transform(X)
    with pytest.raises(IndexError):
        ex.NumpyApplyAlongAxis(np.sum, 0, [7]).transform(X)


def test_apply_along_axis_untimed(debug_log):
    ex.debug = ex.debug_timings = True
    ex.NumpyApplyAlongAxis(np.sum, 0, [0, 2]).transform(np.array([[1, 2, 3], [4, 5, 6]]))
    assert debug_log() == ["NumpyApplyAlongAxis: Starting transform(2x3)", "NumpyApplyAlongAxis: Ending transform(2x1)"]


def test_pickle_fitted_selector():
    X = np.arange(6).reshape(2, 3)
    s = ex.ColumnSelector([1]).fit(X)
    s.transform(X)
    s2 = pickle.loads(pickle.dumps(s))
    assert s2.n_features_in_ == 3 and s2.columns_selected_flag is True
    assert clone(s).columns_selected_flag is False
