"""Values that pandas and numpy 2 put into object columns: numpy number scalars mixed with texts,
pandas' missing value NA, and the warnings of the internal date trial."""
import warnings

import numpy as np
import pandas as pd
import pytest

import orvane_libs.utils.column_probes as cp
import orvane_libs.utils.pipeline_kit as pk
from orvane_libs.transformers import exportable as ex


def obj(*values):
    return np.array(values, dtype=object)


# numpy 2 no longer words the failed sort of a numpy number and a text like the interpreter does;
# the retry on texts must run anyway and give the answers of the same column of plain numbers.
@pytest.mark.parametrize("numpy_form, plain_form", [
    (obj("a", np.float64(1.5), "b", np.float64(2.0), "a"), obj("a", 1.5, "b", 2.0, "a")),
    (obj(np.int64(3), "x", np.int64(3), "y"), obj(3, "x", 3, "y")),
    (obj("t", np.float32(0.5), np.bool_(True)), obj("t", 0.5, True)),
    (pd.Series(["k", "12", "k", "3.5"]).apply(lambda v: np.float64(v) if v[0].isdigit() else v).to_numpy(),
     obj("k", 12.0, "k", 3.5)),
], ids=["float64", "int64", "float32-bool", "Series.apply"])
def test_texts_mixed_with_numpy_number_scalars(numpy_form, plain_form):
    got = pk.get_unique_values(numpy_form, return_counts=True)
    expected = pk.get_unique_values(plain_form, return_counts=True)
    assert [a.tolist() for a in got] == [a.tolist() for a in expected]
    assert pk.numpy_whatis(numpy_form.copy(), ["?"]) == pk.numpy_whatis(plain_form.copy(), ["?"])
    assert pk.FCplus.is_column_categorical(numpy_form) == pk.FCplus.is_column_categorical(plain_form)


def test_other_sort_failures_still_reach_the_error_function():
    class Unordered:
        def __lt__(self, other):
            raise TypeError("refused")
    with pytest.raises(Exception, match="Exception raised!"):
        pk.get_unique_values(obj(Unordered(), Unordered()))


# pandas' NA (nullable dtypes, convert_dtypes()) is a missing value like None.
@pytest.fixture
def nullable_table():
    df = pd.DataFrame({"a": ["1.5", None, "2", "?"], "b": [1.0, None, 3.0, 4.0],
                       "c": ["7", "x", None, "9"]}).convert_dtypes()
    X = df.to_numpy()
    assert X[1, 0] is pd.NA and X[1, 1] is pd.NA
    return X


def with_none(X):
    Y = X.copy()
    Y[pd.isna(X)] = None
    return Y


def test_float_str_conversion_takes_pandas_na_as_missing(nullable_table):
    X = nullable_table
    t = ex.FloatStr2Float(["float_str"] * 3, ["?"])
    got = t.fit(X).transform(X).astype(float)
    np.testing.assert_array_equal(got, t.transform(with_none(X)).astype(float))
    np.testing.assert_array_equal(got, [[1.5, 1, 7], [np.nan, np.nan, np.nan], [2, 3, np.nan], [np.nan, 4, 9]])
    for markers in (["?"], ["?", np.nan], []):
        np.testing.assert_array_equal(pk.numpy_floatstr2float(X[:, 2], markers), [7.0, np.nan, np.nan, 9.0])
    # A missing marker covers NA as it covers None.
    assert pk.numpy_isintstr(X[:, 2], ["x", np.nan]) is pk.numpy_isintstr(with_none(X)[:, 2], ["x", np.nan]) is False


# The date trial of the column typing is internal: pandas' parsing warnings are not shown.
def test_date_trial_shows_no_parsing_warnings():
    words = obj("apple", "pear", "kiwi", "fig", "apple", "pear", "lime", "plum", "kiwi", "fig", "date")
    dates = obj("2020-01-31", "2021-03-01", "2020-01-31", "2022-12-24", "2021-03-01", "2020-06-15")
    filters = list(warnings.filters)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert pk.numpy_whatis(words, ["?"])[1] == "char_str"
        assert pk.numpy_whatis(dates, ["?"], return_stats_flag=True)[2]["datetime_column_flag"] is True
        assert cp.is_string_in_datetime_format(pd.Series(words)) is False
        assert pk.FCplus.is_column_string_in_datetime_format(pd.Series(dates)) is True
        assert pk.FCplus.is_column_datetime(words) is False
        warnings.warn("the caller's own warning", UserWarning)
    assert [str(w.message) for w in caught] == ["the caller's own warning"]
    assert warnings.filters == filters
