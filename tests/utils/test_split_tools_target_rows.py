import numpy as np
import pandas as pd
import pytest

from orvane_libs.utils import split_tools
from orvane_libs.utils.split_tools import (filter_list, missing_values_indicator, numpy_remove_missing_target_rows,
                                           numpy_split_on_target_values, ref_values_indicator)

WORDS = np.array(["one", "two", "three", "four"])
FIVE = np.array(["a", "?", "", "b", np.nan], dtype=object)


@pytest.mark.parametrize("full, exclude, expected", [
    ([3, 1, 3, 2], [3], [1, 2]),
    ([1, 2], [], [1, 2]),
    ([1, "a", 1.0, None], [None, 1], ["a"]),
])
def test_filter_list(full, exclude, expected):
    before = list(full)
    assert filter_list(full, exclude) == expected
    assert full == before


@pytest.mark.parametrize("args, error, words", [
    (((1, 2), [1]), TypeError, r"Argument 'full_list' has incorrect type \(expected list, got tuple\)"),
    (([1], {1}), TypeError, r"Argument 'exclude_list' has incorrect type \(expected list, got set\)"),
    ((None, [1]), TypeError, "not iterable"),
    (([1], [[1]]), TypeError, "unhashable"),
])
def test_filter_list_refuses(args, error, words):
    with pytest.raises(error, match=words):
        filter_list(*args)


@pytest.mark.parametrize("kw, expected", [
    ({}, [1, 2, 4]),
    ({"output_type": "int"}, np.array([0, 1, 1, 0, 1], dtype=np.int64)),
    ({"output_type": "bool"}, np.array([False, True, True, False, True])),
    ({"output_non_missing_indicator_flag": True}, [0, 3]),
    ({"output_type": "LIST"}, [1, 2, 4]),
    ({"output_type": 3}, [1, 2, 4]),
    ({"missing_values_reference_list": []}, []),
    ({"missing_values_reference_list": [], "output_type": "int"}, np.zeros(5, dtype=np.int64)),
])
def test_missing_values_indicator(kw, expected):
    out = missing_values_indicator(FIVE, **kw)
    if isinstance(expected, list):
        assert type(out) is list and out == expected
    else:
        assert out.dtype == expected.dtype
        np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("y", [pd.Series(FIVE, index=[9, 8, 7, 6, 5]), pd.DataFrame({"t": FIVE})])
def test_missing_values_indicator_pandas_gives_positions(y):
    assert missing_values_indicator(y) == [1, 2, 4]


def test_remove_missing_target_rows():
    y, X = np.array([1.0, np.nan, 3.0]), np.arange(6).reshape(3, 2)
    X_keep, y_keep, keep, X_miss, y_miss, miss = numpy_remove_missing_target_rows(y, X)
    np.testing.assert_array_equal(X_keep, X[[0, 2]])
    np.testing.assert_array_equal(y_keep, [1.0, 3.0])
    np.testing.assert_array_equal(X_miss, X[[1]])
    np.testing.assert_array_equal(y_miss, [np.nan])
    assert (keep, miss) == ([0, 2], [1])
    y_keep, keep, y_miss, miss = numpy_remove_missing_target_rows(y)
    assert keep == [0, 2] and miss == [1] and len(y_miss) == 1


def test_remove_missing_target_rows_nothing_missing_returns_inputs():
    y, X = np.array([1.0, 2.0]), np.arange(4).reshape(2, 2)
    out = numpy_remove_missing_target_rows(y, X)
    assert out[0] is X and out[1] is y and out[2:] == ([0, 1], None, None, [])


def test_remove_missing_target_rows_pandas_by_position():
    y = pd.Series(["a", "?", "b"], index=[2, 1, 0])
    X = pd.DataFrame({"c": [10, 11, 12]}, index=[2, 1, 0])
    X_keep, y_keep, keep, X_miss, y_miss, miss = numpy_remove_missing_target_rows(y, X)
    pd.testing.assert_series_equal(y_keep, y.iloc[[0, 2]])
    pd.testing.assert_frame_equal(X_miss, X.iloc[[1]])
    assert keep == [0, 2] and miss == [1]


def test_remove_missing_target_rows_calls_by_module_name(monkeypatch):
    monkeypatch.setattr(split_tools, "missing_values_indicator", lambda **kw: [0])
    assert numpy_remove_missing_target_rows(np.array([5, 6]))[1] == [1]


@pytest.mark.parametrize("ref, flag, output_type, expected", [
    (["two", "one"], False, "list", [0, 1]),
    ({"two", "one"}, False, "list", [0, 1]),
    (["two", "one"], False, "int", [1, 1, 0, 0]),
    ({"two", "one"}, False, "int", [1, 1, 0, 0]),
    (["two", "one"], False, "bool", [True, True, False, False]),
    (["two", "one"], True, "bool", [False, False, True, True]),
    (["two", "one"], True, "list", [2, 3]),
    (["two", "one"], False, "other", [0, 1]),
    (None, False, "list", []),
    ([], False, "int", [0, 0, 0, 0]),
    (set(), True, "list", [0, 1, 2, 3]),
])
def test_ref_values_indicator(ref, flag, output_type, expected):
    out = ref_values_indicator(WORDS, ref, flag, output_type)
    assert type(out) is list and out == expected
    assert [type(v) for v in out] == [type(v) for v in expected]


@pytest.mark.parametrize("y, error, words", [
    ([1, 2], ValueError, "y is not of type: pd.DataFrame or np.array. y type: <class 'list'>"),
    (pd.DataFrame({"a": [1], "b": [2]}), ValueError, "one target value per row"),
])
def test_ref_values_indicator_refuses(y, error, words):
    with pytest.raises(error, match=words):
        ref_values_indicator(y, [1])


def test_ref_values_indicator_output_type_typed():
    class Text(str):
        pass

    with pytest.raises(TypeError, match=r"Argument 'output_type' has incorrect type \(expected str, got Text\)"):
        ref_values_indicator([1], [1], output_type=Text("list"))


OBJECTS = np.array(["a", 1, 2.0, None, np.nan, True, "1", np.float64(3.0), b"a", (1, 2), "b"], dtype=object)


@pytest.mark.parametrize("ref", [["a"], [1], [2], [np.nan], [None], ["1", 1], ["a", 1], [3, "b"], [True],
                                 [b"a"], [None, "b"], [1.0, 2.5], [np.float32(2.0)], [0]])
@pytest.mark.parametrize("invert", [False, True])
def test_object_targets_match_numpy_isin(ref, invert):
    out = ref_values_indicator(OBJECTS, ref, invert, "bool")
    assert out == np.isin(OBJECTS, ref, invert=invert).tolist()


@pytest.mark.parametrize("y", [
    pd.Series([3, 1, 2, 1], index=[7, 7, 8, 9]),
    pd.DataFrame({"t": [3, 1, 2, 1]}),
    np.array([[3], [1], [2], [1]]),
])
def test_ref_values_indicator_one_column_targets(y):
    assert ref_values_indicator(y, [1]) == [1, 3]
    assert ref_values_indicator(y, [1], output_type="int") == [0, 1, 0, 1]


def test_split_on_target_values():
    y, X = np.array(["a", "b", "a"]), np.arange(6).reshape(3, 2)
    X_ref, y_ref, X_other, y_other, ref_rows, other_rows = numpy_split_on_target_values(y, X, ["b"], True)
    np.testing.assert_array_equal(X_ref, X[[1]])
    np.testing.assert_array_equal(y_ref, ["b"])
    np.testing.assert_array_equal(X_other, X[[0, 2]])
    np.testing.assert_array_equal(y_other, ["a", "a"])
    assert (ref_rows, other_rows) == ([1], [0, 2])
    frame = pd.DataFrame(X, index=[5, 4, 3])
    parts = numpy_split_on_target_values(y, frame, {"b"})
    assert len(parts) == 4 and all(isinstance(p, np.ndarray) for p in parts)
    np.testing.assert_array_equal(parts[2], X[[0, 2]])
    y_ref, y_other = numpy_split_on_target_values(y, ref_values=["b"])
    np.testing.assert_array_equal(y_other, ["a", "a"])


@pytest.mark.parametrize("ref", [["z"], None, [], set()])
def test_split_on_target_values_without_reference_rows(ref):
    y, X = np.array(["a", "b", "a"]), np.arange(6).reshape(3, 2)
    out = numpy_split_on_target_values(y, X, ref, True)
    assert out[0] is None and out[1] is None and out[2] is X and out[3] is y and out[4:] == ([], [0, 1, 2])
    out = numpy_split_on_target_values(y, None, ref)
    assert out[0] is None and out[1] is y and len(out) == 2


def test_split_on_target_values_pandas_target_by_position():
    y = pd.Series(["a", "b", "a"], index=[1, 0, 2])
    y_ref, y_other, ref_rows, other_rows = numpy_split_on_target_values(y, None, ["b"], True)
    pd.testing.assert_series_equal(y_ref, y.iloc[[1]])
    assert ref_rows == [1] and other_rows == [0, 2]


def test_split_on_target_values_list_target_refused():
    with pytest.raises(ValueError, match="y type: <class 'list'>"):
        numpy_split_on_target_values(["a"], None, ["a"])
