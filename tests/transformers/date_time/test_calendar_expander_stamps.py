"""DateTransformer on date values themselves: a datetime64 table, and Timestamp, datetime64 or
datetime cells in an object table, give what the same dates given as text give."""
import datetime
import sys

import numpy as np
import pandas as pd
import pytest

from orvane_libs.detectors.date_time.calendar_finder import DateDatasetDetector
from orvane_libs.transformers.date_time.calendar_expander import DateTransformer

STAMPS = ["2021-03-14 15:09:26", "2022-01-01 00:00:00", None, "1969-12-31 23:59:00.123456789",
          "2020-02-29 07:30:00", "2021-01-03 12:00:01"]


def frame():
    return pd.DataFrame({"when": pd.to_datetime(STAMPS, format="ISO8601"),
                         "day": pd.to_datetime(["2020-01-01", "2020-02-03", "2020-05-06", "2021-12-31",
                                                "2019-07-04", None])})


def as_text(df):
    """The same dates as ISO texts of one layout per column."""
    def text(v, dates_only):
        if pd.isna(v):
            return None
        if dates_only:
            return f"{v:%Y-%m-%d}"
        return f"{v:%Y-%m-%d %H:%M:%S}.{v.microsecond * 1000 + v.nanosecond:09d}"
    cols = []
    for name in df.columns:
        s = df[name]
        dates_only = bool((s.dropna() == s.dropna().dt.normalize()).all())
        cols.append([text(v, dates_only) for v in s])
    return np.array(cols, dtype=object).T.copy()


def forms(df):
    obj = df.to_numpy(dtype=object)
    return {
        "datetime64 table": df.to_numpy(),
        "datetime64[s] table": df.to_numpy().astype("datetime64[s]"),
        "Timestamp cells": obj,
        "datetime64 cells": np.array([[np.datetime64(v) for v in row] for row in df.to_numpy()], dtype=object),
        "datetime cells": np.array([[None if pd.isna(v) else v.to_pydatetime(warn=False) for v in row]
                                    for row in obj], dtype=object),
    }


def same_table(a, b):
    return a.shape == b.shape and pd.DataFrame(a).equals(pd.DataFrame(b))


@pytest.mark.parametrize("form", list(forms(frame())))
@pytest.mark.parametrize("delete", [True, False])
def test_date_values_give_the_parts_of_their_text(form, delete):
    df = frame()
    if form in ("datetime64[s] table", "datetime cells"):
        df["when"] = df["when"].dt.floor("s")  # below a second these forms hold no nanoseconds
    X = forms(df)[form]
    text = as_text(df)
    headers = ["when", "day"]
    expected = DateTransformer(delete_source_columns=delete)
    want = expected.fit_transform(text, column_headers_list=list(headers))
    got_t = DateTransformer(delete_source_columns=delete)
    got = got_t.fit_transform(X, column_headers_list=list(headers))
    assert got_t.date_column_indices == [0, 1]
    assert got_t.new_column_headers_list == expected.new_column_headers_list
    surviving = 0 if delete else 2
    assert same_table(got[:, surviving:], want[:, surviving:])
    if not delete:
        # The source columns stay, as date values.
        kept = pd.DataFrame(got[:, :2]).apply(pd.to_datetime)
        assert kept.equals(pd.DataFrame(text).apply(pd.to_datetime))


def test_timestamp_cells_beside_other_columns():
    df = frame()
    X = np.column_stack([np.array(["a", "b", "c", "d", "e", "f"], dtype=object), df.to_numpy(dtype=object)[:, :1],
                         np.arange(6.0).astype(object)])
    T = np.column_stack([X[:, :1], as_text(df)[:, :1], X[:, 2:]])
    got_t, want_t = DateTransformer(), DateTransformer()
    got = got_t.fit_transform(X, column_headers_list=["k", "when", "x"])
    want = want_t.fit_transform(T, column_headers_list=["k", "when", "x"])
    assert got_t.date_column_indices == want_t.date_column_indices == [1]
    assert got_t.new_column_headers_list == want_t.new_column_headers_list
    assert same_table(got, want)


@pytest.mark.parametrize("zone", ["Asia/Kolkata", "America/New_York"])
def test_zoned_timestamps_give_the_wall_time_parts(zone):
    # Across a change of summer time: the calendar fields and the float32 seconds follow the wall
    # clock of the zone, as pandas' .dt shows them.
    s = pd.Series(pd.date_range("2021-03-13 22:00", periods=40, freq="37min", tz=zone))
    s[5] = pd.NaT
    X = s.to_frame().to_numpy(dtype=object)
    Y = DateTransformer(options=["Year", "Month", "DayOfMonth", "Hour", "Minute", "FloatTimestamp"]).fit_transform(X)
    Y = pd.DataFrame(Y).astype(float)
    wall = s.dt.tz_localize(None)
    expected = pd.DataFrame({0: ((wall - pd.Timestamp(1970, 1, 1)).dt.total_seconds()).astype(np.float32),
                             1: s.dt.year, 2: s.dt.month, 3: s.dt.day, 4: s.dt.hour, 5: s.dt.minute}).astype(float)
    expected = expected.loc[:, expected.nunique() > 1]  # constant new columns are dropped
    expected.columns = range(expected.shape[1])
    pd.testing.assert_frame_equal(Y, expected, check_names=False)


def test_detector_finds_date_values():
    df = frame()
    for X in forms(df).values():
        d = DateDatasetDetector(X)
        assert d.detect() is True and d.date_columns_indices == [0, 1]
    only_missing = np.full((4, 1), np.datetime64("NaT"), dtype="datetime64[ns]")
    d = DateDatasetDetector(only_missing)
    assert d.detect() is False and d.date_columns_indices == []


@pytest.mark.parametrize("cells", [
    '[pd.Timestamp("2021-01-01", tz="UTC"), pd.Timestamp("2021-01-02", tz="Asia/Tokyo")]',  # two zones
    '[pd.Timestamp("2021-01-01"), pd.Timestamp("2021-01-02", tz="UTC")]',  # naive and zoned
    '[pd.Timestamp("2021-01-01"), "2021-01-02"]',  # a text among stamps
    '["2021-01-01", pd.NaT]',
    '[pd.Timestamp("1500-01-01").as_unit("s"), pd.Timestamp("2021-01-01")]',  # beyond nanoseconds
    '[datetime.datetime(2021, 1, 1, tzinfo=datetime.timezone.utc), datetime.datetime(2021, 1, 2)]',
    '[pd.NaT, pd.NaT]',
    '[np.datetime64("2021-01-01"), 3.5]',
])
def test_unusual_stamp_columns_never_crash(run_python, cells):
    run = run_python(f"""
        import datetime
        import numpy as np, pandas as pd
        from orvane_libs.transformers.date_time.calendar_expander import DateTransformer
        X = np.empty((2, 1), dtype=object)
        X[:, 0] = {cells}
        try:
            Y = DateTransformer().fit_transform(X)
            print("ok", Y.shape)
        except Exception as e:
            print("error", type(e).__name__)
    """)
    assert run.returncode == 0, repr(run)
    assert run.stdout.startswith(("ok", "error")), repr(run)


def test_reads_kept_after_a_call_stay_small():
    # Three columns of 700,000 distinct texts each: the reads of one detect() must not stay held
    # (a cell's reference count tells whether the library still holds it).
    rows = 700_000
    rng = np.random.default_rng(0)
    cols = []
    for k in range(3):
        days = rng.integers(0, 20000, rows)
        cols.append(pd.to_datetime(days, unit="D").strftime("%Y-%m-%d").to_numpy(dtype=object))
    X = np.column_stack(cols)
    firsts = [X[0, k] for k in range(3)]

    def counts():
        return [sys.getrefcount(firsts[k]) for k in range(3)]

    before = counts()
    d = DateDatasetDetector(X)
    assert d.detect() is True
    held = sum(after > b for after, b in zip(counts(), before))
    assert held * rows * X.itemsize < 16 * 2**20
    t = DateTransformer(options=["Year"])
    t.fit(X)
    held = sum(after > b for after, b in zip(counts(), before))
    assert held * rows * X.itemsize < 16 * 2**20
    assert t.transform(X).shape == (rows, 3)
