import datetime
import logging
import pickle
import warnings

import dateutil.tz

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.impute import SimpleImputer
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from orvane_libs.brivel.transforms import derivation_addons as A
from orvane_libs.brivel.transforms.estimator_bridge import BrivelTransformer
from orvane_libs.transformers.date_time.calendar_parts import TimestampExtractTransformer

GROUP_BY = {
    A.GroupByMean: "mean", A.GroupByStd: "std", A.GroupByMedian: "median",
    A.GroupByMin: "min", A.GroupByMax: "max",
}


def test_module_frame():
    names = [n for n in vars(A) if not n.startswith("__")]
    assert names == [
        "uuid", "np", "pd", "DBSCAN", "IsolationForest", "KNeighborsClassifier", "StandardScaler",
        "column_probes", "BrivelTransformer", "Imputer", "logging", "logger",
        "ImputerWrapper", "StringLabeler", "Frequency", "Pair", "GroupByMean", "GroupByStd",
        "GroupByMedian", "GroupByMin", "GroupByMax", "NXOR", "ClusterDBSCAN",
        "IsolationForestAnomaly", "ToValues"]
    assert A.Imputer is SimpleImputer
    assert A.logger is logging.getLogger("orvane_libs")
    assert A.ToValues.__bases__ == (BrivelTransformer,)
    assert A.Frequency.__bases__ == (object,)
    assert [n for n in vars(A.GroupByMean) if not n.startswith("_")][:3] == ["fit", "transform", "get_val"]
    assert [n for n in vars(A.StringLabeler) if not n.startswith("_")][:5] == [
        "fit", "transform", "get_epochs_from_datetime", "get_labels", "get_label_map"]


# --- Frequency ----------------------------------------------------------------------------------

def test_frequency_example():
    f = A.Frequency().fit(np.array([[1], [1], [2]]))
    assert f.hsh_.to_dict() == {1: 2, 2: 1} and f.hsh_.dtype == np.int64
    out = f.transform(np.array([[2], [1], [1]]))
    assert out.tolist() == [1, 2, 2] and out.index.tolist() == [2, 1, 1]


@pytest.mark.parametrize("X", [
    np.random.default_rng(0).integers(0, 50, (400, 2)),
    np.random.default_rng(1).integers(-5, 5, (300, 1)).astype(np.int32),
    np.where(np.random.default_rng(2).random((300, 1)) < 0.1, np.nan, np.random.default_rng(3).integers(0, 9, (300, 1))),
    np.random.default_rng(4).integers(0, 9, 50),
    np.array([["b"], ["a"], ["b"], [None]], object),
    pd.DataFrame({"g": [3, 1, 3], "other": [0, 0, 0]}),
])
def test_frequency_matches_pandas(X):
    df = pd.DataFrame(X)
    label = df.columns[0]
    expected = df.groupby(label)[label].count()
    f = A.Frequency().fit(X)
    pd.testing.assert_series_equal(f.hsh_, expected)
    seen = df.iloc[:, 0].dropna()
    pd.testing.assert_series_equal(f.get_hsh(seen), expected[seen], check_index_type=False)


def test_frequency_unseen_values_count_zero():
    f = A.Frequency().fit(np.array([[1.0], [1.0], [np.nan]]))
    assert f.hsh_.to_dict() == {1.0: 2}
    out = f.transform(np.array([[np.nan], [1.0], [7.0]]))
    assert out.dtype == np.int64 and out.tolist() == [0, 2, 0]
    assert f.get_hsh(7.0) == 0 and f.get_hsh(1.0) == 2
    words = A.Frequency().fit(np.array([["x"], ["y"], ["x"]], object))
    assert words.transform(np.array([["z"], ["x"]], object)).tolist() == [0, 2]
    ints = A.Frequency().fit(np.array([[1], [2], [2]]))
    assert ints.transform(np.array([[2.0], [2.5]])).tolist() == [2, 0]  # a float finds an equal int


# --- group-by ------------------------------------------------------------------------------------

EXAMPLE = np.array([[1, 10], [1, 20], [2, 5]])


@pytest.mark.parametrize("cls, expected", [
    (A.GroupByMean, {1: 15.0, 2: 5.0}),
    (A.GroupByMedian, {1: 15.0, 2: 5.0}),
    (A.GroupByMin, {1: 10, 2: 5}),
    (A.GroupByMax, {1: 20, 2: 5}),
])
def test_group_by_example(cls, expected):
    g = cls().fit(EXAMPLE)
    assert g.aggs.to_dict() == expected and g.aggs.name == 1 and g.aggs.index.name == 0
    if cls in (A.GroupByMin, A.GroupByMax):
        assert g.aggs.dtype == np.int64
    out = g.transform(EXAMPLE)
    assert out.index.tolist() == [1, 1, 2] and out.tolist() == [expected[1], expected[1], expected[2]]


def test_group_by_std_and_lookups():
    g = A.GroupByStd().fit(EXAMPLE)
    assert g.aggs[1] == pytest.approx(7.0710678118654755) and np.isnan(g.aggs[2])
    m = A.GroupByMean().fit(EXAMPLE)
    assert m.transform(np.array([[2, 99], [1, 0]])).tolist() == [5.0, 15.0]
    assert m.get_val(1) == 15.0 and m.get_val([2, 1]).tolist() == [5.0, 15.0]


@pytest.mark.parametrize("cls", list(GROUP_BY))
@pytest.mark.parametrize("X", [
    np.column_stack([np.random.default_rng(0).integers(0, 30, 1000), np.random.default_rng(1).normal(size=1000) * 100]),
    np.random.default_rng(2).integers(-50, 50, (500, 3)).astype(np.int32),
    np.where(np.random.default_rng(3).random((400, 2)) < 0.2, np.nan, np.random.default_rng(4).integers(0, 5, (400, 2))),
    np.zeros((0, 2)),
    np.array([[1, 0.5], [1, np.nan], [2, np.nan]]),
    pd.DataFrame({"g": [1, 1, 2, 2, 2], "v": [1.0, 3.0, 2.0, 8.0, 5.0]}),
    np.array([[1, 2.0], [1, 4.0]], object),
])
def test_group_by_matches_pandas(cls, X):
    df = pd.DataFrame(X)
    key, value = df.columns[0], df.columns[1]
    expected = getattr(df.groupby(key), GROUP_BY[cls])()[value]
    g = cls().fit(X)
    pd.testing.assert_series_equal(g.aggs, expected, rtol=1e-12)
    keys = df.iloc[:, 0].dropna()
    pd.testing.assert_series_equal(g.get_val(keys), expected[keys], rtol=1e-12, check_index_type=False)


INF = np.inf
NAN = np.nan


@pytest.mark.parametrize("cls", list(GROUP_BY))
@pytest.mark.parametrize("rows", [
    [[1, INF], [1, 1.0]],
    [[1, 1.0], [1, -INF], [1, 2.0]],
    [[1, INF], [1, -INF], [2, 3.0]],
    [[1, INF], [1, INF], [2, -INF], [2, -INF]],
    [[1, INF], [1, NAN], [2, NAN], [2, NAN]],
    [[1, -INF], [1, NAN], [1, 5.0], [2, INF]],
    [[1, INF], [2, 1.0], [2, INF], [2, 2.0], [2, -1.0]],
    [[INF, 1.0], [INF, 2.0], [-INF, 3.0], [NAN, 4.0], [0.5, INF]],
    [[1, 1e308], [1, 1e308], [1, 1.0]],
], ids=lambda rows: str(rows).replace(" ", ""))
def test_group_by_infinities_and_missing_match_pandas(cls, rows):
    X = np.array(rows)
    for data in (X, pd.DataFrame(X, columns=["g", "v"])):
        df = pd.DataFrame(data)
        key, value = df.columns[0], df.columns[1]
        expected = getattr(df.groupby(key), GROUP_BY[cls])()[value]
        g = cls().fit(data)
        pd.testing.assert_series_equal(g.aggs, expected, rtol=1e-12)
        pd.testing.assert_series_equal(g.transform(data).reset_index(drop=True),
                                       expected.reindex(df[key]).reset_index(drop=True), rtol=1e-12)


@pytest.mark.parametrize("cls", list(GROUP_BY))
def test_group_by_unseen_is_nan(cls):
    g = cls().fit(EXAMPLE)
    out = g.transform(np.array([[3, 0], [1, 0], [np.nan, 0]]))
    assert np.isnan(out.iloc[0]) and np.isnan(out.iloc[2]) and out.dtype == np.float64
    assert np.isnan(g.get_val(3))
    text = cls().fit(np.array([["a", 1.0], ["a", 3.0]], object))
    assert np.isnan(text.transform(np.array([["b", 0]], object)).iloc[0])


@pytest.mark.parametrize("cls", list(GROUP_BY))
def test_group_by_failure_logs_labels(cls, caplog):
    g = cls()
    with caplog.at_level(logging.DEBUG, logger="orvane_libs"):
        with pytest.raises(IndexError):
            g.fit(np.array([[1], [2]]))
    assert caplog.records[-1].msg.equals(pd.RangeIndex(1)) and not hasattr(g, "aggs")
    with pytest.raises(AttributeError):
        g.transform(EXAMPLE)


# --- NXOR, clustering, anomaly, pair ---------------------------------------------------------------

def test_nxor():
    n = A.NXOR().fit(np.array([[1, 10], [3, 30]]))
    assert n.m1 == 2 and n.m2 == 20
    assert n.transform(np.array([[3, 10]])).tolist() == [-10.0]
    X = np.random.default_rng(0).normal(size=(50, 3))
    n = A.NXOR().fit(X)
    np.testing.assert_array_equal(n.transform(X[:, ::-1]), (X[:, 2] - n.m1) * (X[:, 1] - n.m2))
    f32 = X.astype(np.float32)
    n32 = A.NXOR().fit(f32)
    np.testing.assert_array_equal(n32.transform(f32), (f32[:, 0] - n32.m1) * (f32[:, 1] - n32.m2))
    nan = A.NXOR().fit(np.array([[np.nan, 1.0], [1.0, 2.0]]))
    assert np.isnan(nan.transform(np.array([[1.0, 1.0]]))).all()
    with pytest.raises(IndexError):
        A.NXOR().fit(np.array([[1.0], [2.0]]))


def test_cluster_and_anomaly_shapes():
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(0, 0.1, (40, 2)), rng.normal(5, 0.1, (40, 2))])
    c = A.ClusterDBSCAN().fit(X)
    labels = c.transform(X)
    assert labels.shape == (80, 1) and set(labels.ravel()) == {0, 1}
    small = A.ClusterDBSCAN().fit(X[:8])
    assert small.transform(X[:8]).ravel().tolist() == [-1] * 8
    tiny = A.ClusterDBSCAN().fit(X[:3])  # fewer rows than the 7 neighbours
    assert tiny.knn.n_neighbors == 3 and tiny.transform(X).shape == (80, 1)
    a = A.IsolationForestAnomaly().fit(X)
    first = a.transform(X)
    assert first.shape == (80, 1) and set(first.ravel()) <= {1, -1}
    np.testing.assert_array_equal(A.IsolationForestAnomaly().fit(X).transform(X), first)


def test_pair_is_a_placeholder():
    with pytest.raises(ValueError, match="^Class def not complete$"):
        A.Pair()


# --- StringLabeler --------------------------------------------------------------------------------

def _table():
    colours = ["red", "green", "red", "blue", "green", "blue"] * 10
    free = [f"text {i} words" for i in range(60)]
    dates = pd.date_range("2021-01-01", periods=60, freq="D").strftime("%Y-%m-%d").tolist()
    X = np.empty((60, 4), object)
    X[:, 0] = np.arange(60) * 1.5
    X[:, 1] = colours
    X[:, 2] = free
    X[:, 3] = dates
    return X, ["a", "b", "c", "d"], [np.dtype("float64"), np.dtype("O"), np.dtype("O"), "object"]


def test_string_labeler():
    X, names, dtypes = _table()
    s = A.StringLabeler(col_names=names, col_dtypes=dtypes)
    assert s.name == "StringLabeler" and s.uid.startswith("TA2-StringLabeler_") and s.long_name == s.uid
    assert s.fit(X, None) is s
    assert s.string_feats_ == [1, 2, 3] and s.string_datetime_feats_ == [3] and s.string_categorical_feats_ == [1]
    assert s.label_maps_ == {1: {"red": 0, "green": 1, "blue": 2}}
    out = s.transform(X)
    assert out.shape == (60, 3) and out.dtype == np.float64
    assert s.new_column_names_ == ["a", "b__catlist", "d__dt"]
    assert s.new_column_dtypes_ == [np.dtype("float64"), np.int16, np.int64]
    assert out[:3, 1].tolist() == [0, 1, 0]
    assert out[0, 2] == pd.Timestamp("2021-01-01").value
    X2 = X.copy()
    X2[0, 1] = "pink"
    assert s.transform(X2)[0, 1] == -1
    with pytest.raises(ValueError, match=r"^Input dimensions not the same as in fit \(4\) and predict \(5\)$"):
        s.transform(np.hstack([X, X[:, :1]]))
    assert s.new_column_names_ == []
    empty = s.transform(X[:0])
    assert empty.shape == (0, 3)


def test_string_labeler_switches_and_missing_dates():
    X, names, dtypes = _table()
    s = A.StringLabeler(datetime_to_epoch=1).fit(X, None, names, dtypes)
    assert s.string_datetime_feats_ == [] and 3 not in s.string_categorical_feats_
    epochs = A.StringLabeler().get_epochs_from_datetime(np.array(["2021-01-01", None], object))
    assert epochs.dtype == np.float64 and epochs[0] == pd.Timestamp("2021-01-01").value and np.isnan(epochs[1])
    ints = A.StringLabeler().get_epochs_from_datetime(np.array(["1970-01-01 00:00:01"], object))
    assert ints.dtype == np.int64 and ints.tolist() == [10 ** 9]
    assert A.StringLabeler.get_labels(np.array([], object), {"a": 0}).tolist() == []
    assert A.StringLabeler.get_labels(np.array(["a", "b"], object), {"a": 0}).tolist() == [0, -1]
    assert A.StringLabeler.get_label_map(["x", "y", "x", "z"]) == {"x": 0, "y": 1, "z": 2}
    with pytest.raises(TypeError):
        A.StringLabeler().fit(X, None)  # no column dtypes


# Dates in every datetime64 unit, unit multiple and byte order: nanoseconds since the epoch, as
# numpy's cast to M8[ns] counts them (pandas 2 alone would keep the input's unit).
_DATES = np.array(["1970-01-01", "2021-06-15T13:45:30.123456789", "1901-12-13T20:45:52", "2262-04-11",
                   "1678-01-01", "1969-12-31T23:59:59.999999999"], "M8[ns]")
# Units finer than nanoseconds span a few days or seconds around the epoch: raw counts.
_FINE = np.array([0, 1, -3, 1500, -1234567, 2 ** 40], "i8")


def _dates(dtype, with_nat=False):
    fine = np.datetime_data(np.dtype(dtype))[0] in ("ps", "fs", "as")
    values = _FINE.view(np.dtype(dtype).newbyteorder("=")).astype(dtype) if fine else _DATES.astype(dtype)
    return np.append(values, np.array(["NaT"], dtype)).astype(dtype) if with_nat else values


_UNITS = ["M8[ns]", "M8[us]", "M8[ms]", "M8[s]", "M8[m]", "M8[h]", "M8[D]", "M8[W]", "M8[M]", "M8[Y]",
          "M8[ps]", "M8[fs]", "M8[as]", ">M8[ns]", ">M8[us]", ">M8[s]", ">M8[Y]"]
_ARRAY_ONLY = ["M8[30s]", "M8[2W]", "M8[15m]", "M8[7D]", "M8[3M]", "M8[500ps]", ">M8[30s]", ">M8[ps]"]


# pandas builds no series of a unit multiple (nor of big-endian picoseconds): those go as arrays only.
@pytest.mark.parametrize("dtype, form", [(d, f) for d in _UNITS + _ARRAY_ONLY for f in ["array", "array with NaT"]] +
                         [(d, f) for d in _UNITS for f in ["series", "series with NaT"]])
def test_get_epochs_from_datetime_counts_nanoseconds_in_every_unit(dtype, form):
    values = _dates(dtype, with_nat="NaT" in form)
    expected = values.astype("M8[ns]").view("i8")
    given = pd.Series(values) if form.startswith("series") else values
    epochs = A.StringLabeler().get_epochs_from_datetime(given)
    assert type(epochs) is np.ndarray and epochs.ndim == 1
    if "NaT" in form:
        # a missing date has no epoch: NaN in a float64 array
        assert epochs.dtype == np.float64 and np.isnan(epochs[-1])
        np.testing.assert_array_equal(epochs[:-1], expected[:-1].astype(np.float64))
    else:
        assert epochs.dtype == np.int64
        np.testing.assert_array_equal(epochs, expected)


@pytest.mark.parametrize("given", [
    np.array(["3000-01-01"], "M8[D]"),
    np.array(["1500-01-01"], "M8[s]"),
    np.array(["1500-01-01", "NaT"], ">M8[s]"),
    np.array(["2262-04-12", "2021-01-01"], "M8[us]"),
    np.array(["1677-09-21"], "M8[ms]"),
    np.array(["2300"], "M8[Y]"),
    np.array(["2300-01-01T00:00:30"], "M8[30s]"),
    np.array([10 ** 15], "i8").view("M8[2W]"),
    np.array([np.iinfo("i8").max], "i8").view("M8[us]"),
    np.array([2 ** 62], "i8").view("M8[3Y]"),
    pd.Series(np.array(["3000-01-01"], "M8[s]")),
], ids=["D-3000", "s-1500", "s-1500-big-endian", "us-2262", "ms-1677", "Y-2300", "30s-2300", "2W-huge",
        "us-largest", "3Y-huge", "series-s-3000"])
def test_get_epochs_from_datetime_refuses_dates_beyond_nanoseconds(given):
    # numpy's cast wraps such a date around; the epochs raise instead (pandas' OutOfBoundsDatetime,
    # a ValueError, or a ValueError for a multiple whose value does not fit its unit).
    with pytest.raises(ValueError, match=r"^Out of bounds (nano)?second timestamp|does not fit datetime64\[Y\]$"):
        A.StringLabeler().get_epochs_from_datetime(given)


# Texts of several UTC offsets (local times across a daylight-saving change): pandas gives them
# as an Index of Timestamps (with a FutureWarning), or refuses them where a text without offset or
# another layout stands among them. Their epochs are each text's UTC instant, as pd.Timestamp(text)
# reads it (a text without offset as UTC); a missing text gives NaN in a float64 array.
_SEVERAL_OFFSETS = {
    "daylight saving": ["2021-03-13 09:30:00-05:00", "2021-03-15 23:30:00-04:00"],
    "short offsets": ["2021-03-13 09:30:00-05", "2021-03-15 23:30:00-04", "2021-11-07 01:30:00-05"],
    "short and long offsets": ["2021-03-13 09:30:00-05", "2021-03-15 23:30:00-04:00"],
    "fractions": ["2021-03-13 09:30:00.123456789-05:00", "2021-03-15 23:30:00.5-04:00"],
    "fraction in some": ["2021-03-13 09:30:00-05:00", "2021-03-15 23:30:00.25-04:00"],
    "text without offset": ["2021-03-13 09:30:00-05:00", "2021-03-15 23:30:00-04:00", "2021-03-16 08:00:00"],
    "text without offset first": ["2021-03-16 08:00:00", "2021-03-13 09:30:00-05:00", "2021-03-15 23:30:00-04:00"],
    "Z beside a text without offset": ["2021-03-13T09:30:00Z", "2021-03-15 23:30:00"],
    "missing cells": ["2021-03-13 09:30:00-05:00", None, "2021-03-15 23:30:00-04:00", np.nan, ""],
    "other layout": ["03/13/2021 09:30 -0500", "03/15/2021 23:30 -0400"],
    "numpy.str_ cells": ["2021-03-13T09:30:00+00", np.str_("2021-03-15T23:30:00-04"), "2021-03-16T09:30:00-04"],
    # one zone, but layouts pandas 2 refuses in one column (date detection takes them)
    "ISO layouts without offset": ["2021-03-13T09:30:00.5", "2021-03-14 09:30:00", "2021-03-15T10:00"],
}


def _expected_epochs(texts):
    values = [pd.Timestamp(str(t)).value if isinstance(t, str) and t else None for t in texts]
    if None in values:
        return np.array([np.nan if v is None else float(v) for v in values]), np.float64
    return np.array(values, np.int64), np.int64


@pytest.mark.parametrize("form", ["array", "series"])
@pytest.mark.parametrize("texts", list(_SEVERAL_OFFSETS.values()), ids=list(_SEVERAL_OFFSETS))
def test_get_epochs_from_datetime_of_several_utc_offsets(texts, form):
    column = np.array(texts, object) if form == "array" else pd.Series(texts, index=range(10, 10 + len(texts)))
    expected, dtype = _expected_epochs(texts)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        epochs = A.StringLabeler().get_epochs_from_datetime(column)
    assert type(epochs) is np.ndarray and epochs.dtype == dtype
    np.testing.assert_array_equal(epochs, expected)


@pytest.mark.parametrize("texts", list(_SEVERAL_OFFSETS.values()), ids=list(_SEVERAL_OFFSETS))
def test_string_labeler_fits_and_transforms_several_utc_offsets(texts):
    n = len(texts)
    X = np.empty((n, 2), object)
    X[:, 0] = np.arange(n) * 1.5
    X[:, 1] = texts
    expected, _ = _expected_epochs(texts)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = A.StringLabeler(col_names=["x", "when"], col_dtypes=[np.dtype("float64"), "object"]).fit(X, None)
        assert s.string_datetime_feats_ == [1]
        out = s.transform(X)
    assert s.new_column_names_ == ["x", "when__dt"]
    np.testing.assert_array_equal(out[:, 1], expected.astype(out.dtype))


@pytest.mark.parametrize("texts, row", [
    (["2021-03-13 09:30:00-05:00", "3000-03-15 23:30:00-04:00"], 1),
    (["2262-04-11 23:47:16-05:00", "2021-03-15 23:30:00-04:00"], 0),  # its local time fits, its instant does not
    (["1677-09-21 00:30:00+01:00", "2021-03-15 23:30:00-04:00"], 0),
    (["2021-03-13 09:30:00-05:00", "2021-03-16 08:00:00", "3000-01-01 00:00:00"], 2),
    # one offset: pandas wraps the instant, or reads the range's last nanosecond as missing
    (["2262-04-11 23:47:16-05:00", "2021-03-15 23:30:00-05:00"], 0),
    (["2021-03-15 23:30:00"] * 60 + ["1677-09-21 00:12:43.145224192"], 60),
    (["2021-03-15 23:30:00-05:00"] * 60 + ["3000-03-15 23:30:00-05:00"], 60),
], ids=["year 3000", "instant after 2262", "instant before 1677", "text without offset",
        "one offset, instant after 2262", "the range's last nanosecond", "one offset, repeated texts"])
def test_get_epochs_from_datetime_beyond_nanoseconds_names_text_and_row(texts, row):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(pd.errors.OutOfBoundsDatetime) as caught:
            A.StringLabeler().get_epochs_from_datetime(np.array(texts, object))
    assert str(caught.value) == f"Out of bounds nanosecond timestamp: {texts[row]!r} at row {row}"


def test_get_epochs_from_datetime_of_datetimes_in_a_dateutil_zone():
    # the epochs need no wall-clock times, which pandas cannot give in such a zone
    zone = dateutil.tz.gettz("America/Chicago")
    cells = np.array([datetime.datetime(2021, 3, 13, 9, 30, tzinfo=zone),
                      datetime.datetime(2021, 3, 15, 9, 30, tzinfo=zone)], object)
    epochs = A.StringLabeler().get_epochs_from_datetime(cells)
    assert epochs.tolist() == [1615649400000000000, 1615818600000000000] == pd.to_datetime(cells).asi8.tolist()


@pytest.mark.parametrize("form", ["array", "series"])
def test_get_epochs_from_datetime_names_the_text_it_refuses(form):
    # the row the date parts name, not the first text whose layout pandas' format refuses
    texts = ["2001-01-01 03:00:00-05:00", "2001-01-01T10:00:01Z", "2001-01-01 17:00:02-04:00", "xx"]
    column = np.array(texts, object) if form == "array" else pd.Series(texts, index=[5, 6, 7, 8])
    with pytest.raises(ValueError, match=r"^time data doesn't match format .*: 'xx' at row 3$"):
        A.StringLabeler().get_epochs_from_datetime(column)


@pytest.mark.parametrize("given, cell", [
    (np.array(["2001-01-01", "2300-01-01"], "M8[s]"), "np.datetime64('2300-01-01T00:00:00')"),
    (np.array(["2001-01-01", "NaT", "1500-01-01"], ">M8[D]"), "np.datetime64('1500-01-01')"),
    (pd.Series(np.array(["2001-01-01", "2300-01-01"], "M8[s]"), index=[4, 9]), "Timestamp('2300-01-01 00:00:00')"),
], ids=["seconds", "days, big-endian", "series"])
def test_datetime64_beyond_nanoseconds_names_its_row(given, cell):
    row = len(given) - 1
    message = f"Out of bounds nanosecond timestamp: {cell} at row {row}"
    with pytest.raises(pd.errors.OutOfBoundsDatetime) as caught:
        A.StringLabeler().get_epochs_from_datetime(given)
    assert str(caught.value) == message
    with pytest.raises(pd.errors.OutOfBoundsDatetime) as caught:
        TimestampExtractTransformer(cols_to_be_transformed=[0]).func(given)
    assert str(caught.value) == message


# --- adapters ---------------------------------------------------------------------------------------

def test_imputer_wrapper():
    X = pd.DataFrame({"x": [1, 2, 3], "z": [1.0, np.nan, 3.0]}, index=[7, 8, 9])
    w = A.ImputerWrapper()
    assert w.name == "Imputer" and w.uid.startswith("TA2-Imputer_") and w.uid != A.ImputerWrapper().uid
    out = w.fit(X, None).transform(X)
    assert list(out.columns) == ["x", "z"] and out.index.tolist() == [0, 1, 2]
    assert out["x"].dtype == np.int64 and out["z"].tolist() == [1.0, 2.0, 3.0]
    empty = pd.DataFrame({"x": [1.0, 2.0], "gone": [np.nan, np.nan]})
    w2 = A.ImputerWrapper().fit(empty, None)
    with pytest.raises(ValueError, match=r"dropped column\(s\) \['gone'\]"):
        w2.transform(empty)


def test_to_values():
    t = A.ToValues()
    assert t.uid == t.long_name == t.name and t.uid.startswith("TV-_")
    assert repr(t) == "orvane_libs.brivel.transforms.derivation_addons.ToValues()" and t.get_params() == {}
    df = pd.DataFrame({"a": [1, 2]})
    assert t.fit(None, None) is t
    np.testing.assert_array_equal(t.transform(df), df.values)
    with pytest.raises(AttributeError):
        t.transform(np.zeros(2))
    with pytest.raises(TypeError):
        t.fit(df)


# --- protocol: clone, pickle, pipelines, fit on one table and transform another ------------------------

NUMERIC_OPERATORS = [A.Frequency, A.GroupByMean, A.GroupByStd, A.GroupByMedian, A.GroupByMin,
                     A.GroupByMax, A.NXOR, A.ClusterDBSCAN, A.IsolationForestAnomaly]


@pytest.mark.parametrize("cls", NUMERIC_OPERATORS)
def test_operators_clone_pickle_and_pipeline(cls):
    rng = np.random.default_rng(0)
    train = np.column_stack([rng.integers(0, 5, 60), rng.normal(size=60)])
    test = np.column_stack([rng.integers(3, 9, 20), rng.normal(size=20)])  # unseen group values
    op = cls().fit(train)
    expected = np.asarray(op.transform(test))
    again = pickle.loads(pickle.dumps(op))
    np.testing.assert_array_equal(np.asarray(again.transform(test)), expected)
    assert type(clone(op)) is cls and clone(op).get_params() == {}
    pipe = Pipeline([("op", cls())]).fit(train)
    np.testing.assert_array_equal(np.asarray(pipe.transform(test)), expected)


def test_other_classes_in_pipelines():
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0], "z": [1.0, np.nan, 3.0]})
    pipe = Pipeline([("impute", A.ImputerWrapper()), ("values", A.ToValues())]).fit(df)
    np.testing.assert_array_equal(pipe.transform(df), [[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]])
    assert pickle.loads(pickle.dumps(pipe)).transform(df).shape == (3, 2)
    X, names, dtypes = _table()
    s = Pipeline([("labels", A.StringLabeler(col_names=names, col_dtypes=dtypes)),
                  ("scale", StandardScaler())]).fit(X)
    assert s.transform(X).shape == (60, 3)
    c = clone(A.StringLabeler(datetime_to_epoch=False, col_names=names))
    assert c.get_params()["datetime_to_epoch"] is False and c.col_names == names
    assert c.set_params(drop_string_cols=False) is c and c.drop_string_cols is False
    with pytest.raises(ValueError, match="Invalid parameter"):
        c.set_params(bogus=1)
