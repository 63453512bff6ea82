import logging

import numpy as np
import pandas as pd
import pytest

from orvane_libs.utils import column_probes as cp


def test_module_frame():
    names = [n for n in vars(cp) if n.startswith("is_")]
    assert names == ["is_positive", "is_non_negative", "is_not_all_non_negative", "is_categorical",
                     "is_lt80pc_unique_int", "is_constant", "is_categorical_mult_cats",
                     "is_not_categorical", "is_string_in_datetime_format", "is_epoch",
                     "is_longitude", "is_latitude", "is_distance"]
    assert all(getattr(cp, n).__name__ == n for n in names)
    assert cp.logger is logging.getLogger("orvane_libs")
    assert cp.is_latitude.__defaults__ == (None,)


def test_sign_tests():
    assert bool(cp.is_positive(np.array([1, 2]))) and not cp.is_positive(np.array([0, 2]))
    assert cp.is_non_negative(np.array([0, 2]))
    assert isinstance(cp.is_positive(np.array([1])), np.bool_)
    r = cp.is_positive(pd.DataFrame({"a": [1, 2]}))
    assert isinstance(r, pd.Series) and r.tolist() == [True]
    assert not cp.is_positive(np.array([np.nan, 1.0]))
    assert cp.is_positive(pd.Series([np.nan, 1.0]))
    assert cp.is_not_all_non_negative(pd.DataFrame({"a": [1, -2]})) is True
    assert cp.is_not_all_non_negative(pd.DataFrame({"a": [0, 2]})) is False
    assert cp.is_not_all_non_negative(pd.DataFrame({"a": [np.nan]})) is True
    with pytest.raises(AttributeError):
        cp.is_not_all_non_negative(pd.Series([1]))
    with pytest.raises(ValueError):
        cp.is_not_all_non_negative(pd.DataFrame({"a": [1], "b": [2]}))
    with pytest.raises(ValueError):
        cp.is_positive(np.array([]))


@pytest.mark.parametrize("values, categorical, mult, lt80", [
    ([1, 2], True, False, False),
    (list(range(19)) * 10 + [0] * 10, True, True, True),   # 19 distinct in 200 rows
    (list(range(19)) * 10, False, False, True),           # ratio exactly 0.1
    (list(range(20)) * 50, False, False, True),
    ([7] * 11, True, False, True),
    ([7] * 10, False, False, True),
    ([0, 1, 2] + [0] * 28, True, True, True),             # 3 in 31
    ([0, 1, 2] + [0] * 27, False, False, True),           # 3 in 30
    ([1, 2, 3, 4, 4], False, False, False),               # 0.8
    ([1.0, 2.0, 3.0, 3.0, 3.0], False, False, True),      # 0.6
])
def test_distinct_value_tests(values, categorical, mult, lt80):
    for col in (np.array(values), pd.Series(values)):
        assert cp.is_categorical(col) is categorical
        assert cp.is_not_categorical(col) is (not categorical)
        assert cp.is_categorical_mult_cats(col) is mult
        assert cp.is_lt80pc_unique_int(col) is lt80


def test_empty_column_answers_false():
    for f in (cp.is_categorical, cp.is_lt80pc_unique_int, cp.is_categorical_mult_cats,
              cp.is_not_categorical, cp.is_constant):
        assert f(np.array([])) is False
    assert cp.is_constant(np.array([3, 3])) is True


def test_categorical_logs_and_reraises(caplog):
    col = np.array(["a", 1, 2.5], dtype=object)
    with caplog.at_level(logging.DEBUG, logger="orvane_libs"):
        with pytest.raises(TypeError):
            cp.is_categorical(col)
    assert [r.levelname for r in caplog.records] == ["ERROR", "DEBUG", "DEBUG", "DEBUG"]
    assert caplog.records[0].getMessage() == "exception " and caplog.records[0].exc_info


@pytest.mark.parametrize("column, expected", [
    (pd.Series([1, 2]), False),
    (pd.Series([1.5]), False),
    (np.array(["2020-01-01"]), False),
    (pd.Series(pd.to_datetime(["2020-01-01"])), True),
    (pd.Series(["2020-01-01", "2021-03-04"]), True),
    (pd.Series(["2020-01-01", "not a date"]), False),
    (pd.Series(pd.to_datetime(["2020-01-01"]).tz_localize("UTC")), False),
])
def test_is_string_in_datetime_format(column, expected):
    assert cp.is_string_in_datetime_format(column) is expected


@pytest.mark.parametrize("name, dtype, expected", [
    ("start__dt", "int64", True),
    ("Visit_DATE", "int64", True),
    ("x__DT", "int64", False),
    ("when", "int32", False),
    ("date", "float64", False),
    (None, "int64", False),
    ("f(a_time)", "int64", True),
])
def test_is_epoch(name, dtype, expected):
    assert cp.is_epoch(pd.Series([1, 2], dtype=dtype, name=name)) is expected


def test_is_epoch_needs_a_name_for_int64():
    assert cp.is_epoch(np.array([1.0])) is False
    with pytest.raises(AttributeError):
        cp.is_epoch(np.array([1], dtype="int64"))


@pytest.mark.parametrize("name, values, lat, lon", [
    ("lat", [90.0, -90.0, 1.0], True, False),
    ("pickup_latitude", [90.5, 1.0], False, False),
    ("long", [180.0, -180.0], False, True),
    ("belongs", [1.0, 2.0], False, True),
    ("Lat", [1.0], False, False),
    ("LATITUDE", [1.0], False, False),
    ("f(lat)", [1.0], False, False),
    ("lat", [np.nan, 10.0], True, False),
    ("lat", [np.nan, np.nan], False, False),
])
def test_coordinates(name, values, lat, lon):
    s = pd.Series(values, name=name)
    assert cp.is_latitude(s) is lat
    assert cp.is_longitude(s) is lon
    assert cp.is_latitude(s) is lat  # the same answer on every call


def test_coordinates_dtype_and_name_rules():
    assert cp.is_latitude(pd.Series([1, 2], name="lat")) is False
    assert cp.is_latitude(pd.Series(np.array([1.0], dtype="float32"), name="lat")) is True
    assert cp.is_latitude(pd.Series([1.0], name="other"), name="lat") is True
    with pytest.raises(AttributeError):
        cp.is_latitude(np.array([1.0]))
    assert cp.is_latitude(np.array([1.0]), name="x") is False
    with pytest.raises(AttributeError):
        cp.is_latitude(np.array([1.0]), name="lat")
    with pytest.raises(KeyError):
        cp.is_latitude(pd.Series([], dtype=float, name="lat"))
    with pytest.raises(TypeError):
        cp.is_latitude(pd.Series([1.0, "x"], name="lat"))


@pytest.mark.parametrize("column, expected", [
    (pd.Series([1, 2], name="trip_distance"), True),
    (pd.Series([1.0], name="distance_km"), True),
    (pd.Series(["a"], name="distance"), False),
    (pd.Series([1.0], name="Distance"), False),
    (pd.Series([1.0], name="f(distance)"), False),
])
def test_is_distance(column, expected):
    assert cp.is_distance(column) is expected


def test_coordinate_tests_on_a_duck_typed_column_whose_values_are_not_an_array(run_python):
    # Run apart: a column whose to_numpy hands back a list or None once crashed the interpreter.
    code = """
import numpy as np
from orvane_libs.utils import column_probes as cp

class Column:
    def __init__(self, values):
        self.values, self.dtype, self.name = values, np.dtype("float64"), "latitude longitude"
    def __getitem__(self, i):
        return 1.5
    def sample(self, *args, **kwargs):
        return self
    def to_numpy(self):
        return self.values

for values in ([1.0, 2.0], [1.0, 100.0], None, 5):
    print(cp.is_latitude(Column(values)), cp.is_longitude(Column(values)))
"""
    out = run_python(code, check=True)
    assert out.stdout.split("\n")[:4] == ["True True", "False True", "False False", "True True"]
