import warnings

import numpy as np
import pandas as pd
import pytest

from orvane_libs.transformers.date_time import calendar_parts as cp
from orvane_libs.transformers.tiny_column_runner import SmallDataColumnTransformer

NAMES = ["DayExtractTransformer", "HourExtractTransformer", "DayOfWeekExtractTransformer",
         "DayOfYearExtractTransformer", "WeekExtractTransformer", "MonthExtractTransformer",
         "YearExtractTransformer", "SecondExtractTransformer", "MinuteExtractTransformer",
         "DateToSecondsTransformer", "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
         "TimestampExtractTransformer", "FloatTimestampExtractTransformer", "DatetimeExtractTransformer",
         "FloatTimestampExtractTransformer32"]

FIELDS = {"DayExtractTransformer": "day", "HourExtractTransformer": "hour",
          "DayOfWeekExtractTransformer": "dayofweek", "DayOfYearExtractTransformer": "dayofyear",
          "MonthExtractTransformer": "month", "YearExtractTransformer": "year",
          "SecondExtractTransformer": "second", "MinuteExtractTransformer": "minute"}


def run(name, column):
    """The conversion result of one class on one column."""
    X = np.array(column, dtype=object).reshape(-1, 1)
    return getattr(cp, name)(cols_to_be_transformed=[0]).func(X[:, 0])


def pandas_parts(column):
    """What pandas gives, written as a user would (the missing timestamp as NaN in float forms)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            idx = pd.to_datetime(column)
        except ValueError:
            idx = pd.to_datetime(column, format="mixed")
    nat = np.asarray(idx.isna())
    out = {}
    for name, attr in FIELDS.items():
        out[name] = np.asarray(getattr(idx, attr), dtype=float)
    out["WeekExtractTransformer"] = np.asarray(idx.isocalendar().week.astype("float").to_numpy())
    i8 = idx.asi8.copy()
    out["TimestampExtractTransformer"] = out["DateToTimestampTransformer"] = i8
    f8 = i8.astype(float)
    f8[nat] = np.nan
    out["FloatTimestampExtractTransformer"] = out["DateToFloatTimestampTransformer"] = f8
    wall = idx.tz_localize(None) if idx.tz is not None else idx
    out["FloatTimestampExtractTransformer32"] = np.asarray(
        (wall - pd.Timestamp(1970, 1, 1)).total_seconds()).astype(np.float32)
    return out


def test_module_frame():
    assert [n for n in vars(cp) if n.endswith(("Transformer", "Transformer32"))
            and n != "SmallDataColumnTransformer"] == NAMES
    for n in NAMES:
        cls = getattr(cp, n)
        assert cls.__bases__ == (SmallDataColumnTransformer,)
        assert cls.__module__ == "orvane_libs.transformers.date_time.calendar_parts"
        assert cls.__doc__ is None
    assert cp.np is np and cp.pd is pd
    from datetime import datetime
    assert cp.datetime is datetime


def test_example_row():
    col = ["2021-03-14 15:09:26"]
    expected = {"DayExtractTransformer": 14, "HourExtractTransformer": 15, "MinuteExtractTransformer": 9,
                "SecondExtractTransformer": 26, "MonthExtractTransformer": 3, "YearExtractTransformer": 2021,
                "DayOfWeekExtractTransformer": 6, "DayOfYearExtractTransformer": 73, "WeekExtractTransformer": 10}
    for name, value in expected.items():
        r = run(name, col)
        assert r.dtype == np.int32 and r.tolist() == [value]
    ns = pd.Timestamp("2021-03-14 15:09:26").value
    assert run("TimestampExtractTransformer", col).tolist() == [ns]
    assert run("DateToTimestampTransformer", col).dtype == np.int64
    assert run("FloatTimestampExtractTransformer", col).tolist() == [float(ns)]
    assert run("DateToSecondsTransformer", col).tolist() == [ns / 1e9]
    f32 = run("FloatTimestampExtractTransformer32", col)
    assert f32.dtype == np.float32 and float(f32[0]) == ns / 1e9 - 38
    idx = run("DatetimeExtractTransformer", col)
    assert isinstance(idx, pd.DatetimeIndex) and idx[0] == pd.Timestamp("2021-03-14 15:09:26")


COLUMNS = {
    "iso_dates": ["2021-03-01", "1969-12-31", None, "2000-02-29", "", "1970-01-01"],
    "iso_datetimes": ["2021-03-01 00:00:01", "1969-12-31 23:59:00", np.nan, "2024-12-30 12:30:59"],
    "iso_t_fraction": ["2021-03-01T10:11:12.5", "2021-01-03T00:00:00.1", "1999-12-31T23:59:59.9"],
    "iso_minutes": ["2021-03-01 10:11", "2008-12-29 00:00"],
    "offset": ["2021-03-01T10:11:12+02:00", "2021-01-01T00:30:00+02:00", None],
    "negative_offset": ["2021-03-01T10:11:12-05:30", "2020-12-31T23:00:00-05:30"],
    "utc_z": ["2021-03-01T10:11:12Z", "2021-01-03T00:00:00Z"],
    "us": ["03/14/2021", "12/31/1999", None, "01/01/1970"],
    "mixed_forms": ["2021-03-14", "03/15/2021 10:00", "2021-03-16 11:00:00"],
    "mixed_offsets": ["2021-03-01T10:00:00+02:00", "2021-03-01T10:00:00+03:00"],
    "text_month": ["March 3, 2021", "April 4, 2020"],
}


@pytest.mark.parametrize("key", sorted(COLUMNS))
def test_equal_to_pandas(key):
    column = np.array(COLUMNS[key], dtype=object)
    if key == "mixed_offsets":      # each text in its own offset (test_calendar_parts_offsets.py)
        assert run("HourExtractTransformer", COLUMNS[key]).tolist() == [pd.Timestamp(v).hour for v in column]
        return
    expected = pandas_parts(column)
    for name, values in expected.items():
        got = run(name, COLUMNS[key])
        np.testing.assert_array_equal(np.asarray(got, dtype=values.dtype), values, err_msg=name)
        if name in FIELDS or name == "WeekExtractTransformer":
            assert got.dtype == (np.float64 if np.isnan(values).any() else np.int32)


def test_generated_iso_columns_equal_pandas():
    rng = np.random.default_rng(3)
    ns = rng.integers(-5 * 10**18, 8 * 10**18, 2000)
    stamps = pd.to_datetime(ns)
    for fmt in ["%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S+01:00"]:
        column = np.array([s.strftime(fmt) for s in stamps], dtype=object)
        column[rng.random(column.size) < 0.05] = None
        expected = pandas_parts(column)
        for name, values in expected.items():
            np.testing.assert_array_equal(np.asarray(run(name, column), dtype=values.dtype), values,
                                          err_msg=f"{fmt} {name}")


@pytest.mark.parametrize("column", [["2021-03-01", "?"], ["2021-02-30"], ["1500-01-01"], ["2021-13-01"]])
def test_unreadable_values_raise(column):
    with pytest.raises(ValueError):
        run("YearExtractTransformer", column)
    t = cp.YearExtractTransformer(cols_to_be_transformed=[0])
    assert t.is_valid(np.array(column, dtype=object).reshape(-1, 1)) is False


def test_table_and_deletion():
    X = np.array([["x", "2021-03-01", 1, "2020-01-05 10:00:00"],
                  ["y", "2021-03-02", 2, "2020-01-06 11:00:00"]], dtype=object)
    Y = cp.YearExtractTransformer(cols_to_be_transformed=[1, 3]).fit_transform(X)
    assert Y.shape == (2, 6) and Y[:, 4].tolist() == [2021, 2021] and Y[:, 5].tolist() == [2020, 2020]
    Y = cp.HourExtractTransformer([1, 3], False, True).fit_transform(X)
    assert Y.tolist() == [["x", 1, 0, 10], ["y", 2, 0, 11]]
    assert cp.DayExtractTransformer(cols_to_be_transformed=[(1,)]).fit_transform(X)[:, 4].tolist() == [1, 2]


def test_empty_and_missing():
    X = np.empty((0, 1), dtype=object)
    assert cp.YearExtractTransformer(cols_to_be_transformed=[0]).fit_transform(X).shape == (0, 2)
    assert cp.DateToSecondsTransformer(cols_to_be_transformed=[0]).fit_transform(X).shape == (0, 2)
    col = ["2021-03-01", None]
    assert run("TimestampExtractTransformer", col)[1] == np.iinfo(np.int64).min
    assert np.isnan(run("FloatTimestampExtractTransformer", col)[1])
    assert np.isnan(run("DateToFloatTimestampTransformer", col)[1])
    assert np.isnan(run("FloatTimestampExtractTransformer32", col)[1])
    assert run("DatetimeExtractTransformer", col)[1] is pd.NaT


def test_seconds_on_long_columns_and_zones():
    col = ["1969-12-31 23:59:00", "1970-01-01 00:00:01", None]
    np.testing.assert_array_equal(run("DateToSecondsTransformer", col), [-60.0, 1.0, np.nan])
    with pytest.raises(TypeError):
        run("DateToSecondsTransformer", ["2021-03-01T10:00:00+02:00"])


def test_float32_coarse_and_offset():
    col = ["2021-01-01 00:00:00", "2021-01-01 00:01:00", "2021-01-01 00:02:00"]
    r = run("FloatTimestampExtractTransformer32", col)
    assert r[0] == r[1] and r[2] - r[1] == 128
    local = run("FloatTimestampExtractTransformer32", ["2021-06-01T12:00:00+02:00"])
    assert float(local[0]) == float(np.float32(pd.Timestamp("2021-06-01 12:00:00").value / 1e9))


def test_constructor_errors():
    with pytest.raises(TypeError):
        cp.DayExtractTransformer()
    with pytest.raises(TypeError):
        cp.DayExtractTransformer(cols_to_be_transformed=[0], func=len)
    t = cp.DayExtractTransformer(cols_to_be_transformed=[0], pass_x_and_col_ref_only=True)
    with pytest.raises(TypeError):
        t.transform(np.array([["2021-01-01"]], dtype=object))
    a, b = cp.DayExtractTransformer(0), cp.DayExtractTransformer(0)
    assert a.func is not b.func and a.cols_to_be_transformed == [0]


@pytest.mark.parametrize("column", [
    ["3/4/2021", "12/31/1999", "1/13/2020", "", None],     # month/day of one or two digits
    ["13/02/2020", "01/03/2021"],                           # pandas reads day first
    ["01/02/2020", "13/02/2020"],                           # a value the first one's format rejects
    ["03/14/21", "12/31/99"],                               # two-digit years
    ["02/29/2020", "02/28/2021 10:00"],                     # mixed forms
])
def test_slash_dates_equal_pandas(column):
    column = np.array(column, dtype=object)
    expected = pandas_parts(column)
    for name, values in expected.items():
        np.testing.assert_array_equal(np.asarray(run(name, column), dtype=values.dtype), values, err_msg=name)


@pytest.mark.parametrize("column, accepted", [
    (["03/14/2021", "1/2/2020", None], True),
    (["02/30/2020", "01/01/2020"], False),
    (["01/02/2020", "13/02/2020"], False),
    (["01/02/2020", " 1/02/2020"], False),
    (["1/2/20200"], False),
])
def test_slash_dates_whole_column_test(column, accepted):
    from orvane_libs.utils import column_probes
    series = pd.Series(np.array(column, dtype=object))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            pd.to_datetime(series)
            by_pandas = True
        except (ValueError, TypeError):
            by_pandas = False
    assert by_pandas == accepted
    assert column_probes.is_string_in_datetime_format(series) is accepted


def test_generated_slash_columns_equal_pandas():
    rng = np.random.default_rng(5)
    stamps = pd.to_datetime(rng.integers(-2 * 10**18, 8 * 10**18, 2000))
    for fmt in ["%m/%d/%Y", "%-m/%-d/%Y"]:
        column = np.array([s.strftime(fmt) for s in stamps], dtype=object)
        column[rng.random(column.size) < 0.05] = np.nan
        expected = pandas_parts(column)
        for name, values in expected.items():
            np.testing.assert_array_equal(np.asarray(run(name, column), dtype=values.dtype), values,
                                          err_msg=f"{fmt} {name}")


TEMPLATE_VALUE = "2021-03-01T10:11:12.123+02:00"


@pytest.mark.parametrize("position", range(len(TEMPLATE_VALUE)))
def test_one_changed_character_equals_pandas(position):
    """A value that differs from the column's layout at one place goes the way pandas takes it."""
    for replacement in ("x", "5" if not TEMPLATE_VALUE[position].isdigit() else "-", " "):
        changed = TEMPLATE_VALUE[:position] + replacement + TEMPLATE_VALUE[position + 1:]
        column = np.array([TEMPLATE_VALUE, changed, "2020-12-31T23:59:59.999+02:00"], dtype=object)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                expected = pd_hours(column)
            except (ValueError, TypeError, OverflowError):
                expected = None
            if expected is None:
                with pytest.raises((ValueError, TypeError, OverflowError)):
                    run("HourExtractTransformer", column)
            else:
                assert run("HourExtractTransformer", column).tolist() == expected


def pd_hours(column):
    try:
        idx = pd.to_datetime(column)
    except ValueError:
        idx = pd.to_datetime(column, format="mixed")
    if not isinstance(idx, pd.DatetimeIndex):     # several offsets: each text read as it states
        return [pd.Timestamp(text).hour for text in column]
    return [int(h) for h in idx.hour]
