"""Every entry of the catalogue TransformBase.GetTransformObj fitted and applied end to end: on the
diabetes table (raw values, whole-number columns as int64, as a user would load it) and, for the
entries that need coordinates and epoch times, on small trip tables."""

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_diabetes

from orvane_libs.brivel.transforms import derivation_core as dc

pytestmark = pytest.mark.filterwarnings("ignore:FastICA did not converge")

KINDS = {
    "TA1": ["sqrt", "log", "exp", "round", "square", "cube", "cbrt", "tanh", "sin", "cos", "tan", "abs", "sigmoid",
            "dtextr"],
    "TB1": ["freq", "onehot", "stdscaler", "minmaxscaler"],
    "TA2": ["product", "sum", "diff", "min", "max", "divide"],
    "TGen": ["pair", "groupbymean", "groupbystd", "groupbymin", "groupbymax", "groupbymedian", "nxor", "binning",
             "speed", "distance", "m_distance"],
    "TAM": ["pca", "ica", "nystroem", "featureagglomeration", "clusterdbscan", "isoforestanomaly"],
}
ENTRIES = [(name, kind) for kind, names in KINDS.items() for name in names]
# Entries that find no admissible column in the diabetes table (no epoch, distance or coordinates).
NEEDS_TRIPS = {"dtextr", "speed", "distance", "m_distance"}


def as_user_loads(frame):
    frame = frame.copy()
    for c in frame.columns:
        if frame[c].dtype.kind == "f" and (frame[c] % 1 == 0).all():
            frame[c] = frame[c].astype("int64")
    return frame


@pytest.fixture(scope="module")
def diabetes():
    return as_user_loads(load_diabetes(as_frame=True, scaled=False).frame.drop(columns="target"))


def trips():
    rng = np.random.default_rng(11)
    n = 60
    coords = pd.DataFrame({
        "start_lat": rng.uniform(40.5, 41.0, n), "start_long": rng.uniform(-74.2, -73.7, n),
        "end_lat": rng.uniform(40.5, 41.0, n), "end_long": rng.uniform(-74.2, -73.7, n),
    })
    start = rng.integers(1_600_000_000, 1_700_000_000, n)
    times = pd.DataFrame({
        "trip_distance": rng.integers(100, 20_000, n), "pickup_time": start,
        "dropoff_time": start + rng.integers(60, 3_600, n),
    }).astype("int64")
    return coords, times


def check_run(name, kind, frame):
    X = frame.to_numpy()
    names, dtypes = list(frame.columns), list(frame.dtypes)
    t = dc.TransformBase.GetTransformObj(name)
    assert type(t).__name__ == kind and t.name == name
    assert t.fit(X, np.zeros(len(X)), names, dtypes) is t
    out = t.transform(X)
    new = out[:, X.shape[1]:]
    np.testing.assert_array_equal(out[:, : X.shape[1]], X)
    k = new.shape[1]
    assert k == len(t.new_column_names_) == len(t.new_column_dtypes_) == len(t.new_column_as_json_objects_)
    assert np.isfinite(new.astype(float)).all()
    assert len(set(t.new_column_names_ + names)) == k + len(names)
    inputs = {id(r): r["featureName"] for r in t.col_as_json_objects_}
    for col, rec in zip(t.new_column_names_, t.new_column_as_json_objects_):
        if kind == "TAM":
            assert col.startswith(name + "_") and rec == {"featureName": col, "type": "feature"}
            continue
        assert col.startswith(name + "(") or col.startswith(name + "_")
        assert list(rec) == ["functionName", "type", "parameter"] and rec["type"] == "function"
        assert rec["functionName"] == name or (kind == "TA1" or kind == "TB1") and rec["functionName"].startswith(name)
        params = [p for p in rec["parameter"] if "output_index" not in p]
        assert params and all(id(p) in inputs for p in params)
        sep = "__" if kind == "TA2" else "___" if kind == "TGen" else None
        args = col[col.index("(") + 1: col.rindex(")")]
        listed = [a for a in args.split(sep) if a] if sep else [args]
        assert listed == [inputs[id(p)] for p in params]
    return t, new


@pytest.mark.parametrize("name, kind", ENTRIES)
def test_entry_on_diabetes(diabetes, name, kind):
    t, new = check_run(name, kind, diabetes)
    if name in NEEDS_TRIPS:
        assert new.shape[1] == 0
    else:
        assert new.shape[1] > 0, name


def test_expected_columns_on_diabetes(diabetes):
    t, _ = check_run("sqrt", "TA1", diabetes)
    assert t.new_column_names_ == [f"sqrt({c})" for c in diabetes.columns if c != "sex"]  # sex is categorical
    t, _ = check_run("onehot", "TB1", diabetes)
    assert t.new_column_names_ == ["onehot_0(sex)", "onehot_1(sex)"]
    t, new = check_run("groupbymax", "TGen", diabetes)
    assert t.new_column_names_[0] == "groupbymax(age___bmi___)"
    np.testing.assert_array_equal(new[:, 0], diabetes.groupby("age")["bmi"].transform("max"))
    t, _ = check_run("featureagglomeration", "TAM", diabetes)
    assert t.new_column_names_ == ["featureagglomeration_0", "featureagglomeration_1"]


@pytest.mark.parametrize("name", ["distance", "m_distance"])
def test_coordinate_entries(name):
    coords, _ = trips()
    t, new = check_run(name, "TGen", coords)
    # latitude columns for arguments 1 and 3, longitude columns for 2 and 4, all distinct
    assert t.candidates_ == [(0, 1, 2, 3), (0, 3, 2, 1), (2, 1, 0, 3), (2, 3, 0, 1)]
    assert t.new_column_names_[0] == f"{name}(start_lat___start_long___end_lat___end_long___)"
    d_lat, d_long = coords.end_lat - coords.start_lat, coords.end_long - coords.start_long
    want = np.hypot(d_lat, d_long) if name == "distance" else d_lat.abs() + d_long.abs()
    np.testing.assert_allclose(new[:, 0], want)


def test_time_entries():
    _, times = trips()
    t, new = check_run("speed", "TGen", times)
    assert t.candidates_ == [(0, 1, 2), (0, 2, 1)]
    assert t.new_column_names_[0] == "speed(trip_distance___pickup_time___dropoff_time___)"
    np.testing.assert_allclose(new[:, 0], times.trip_distance / (times.dropoff_time - times.pickup_time))
    t, new = check_run("dtextr", "TA1", times)
    assert t.colids_ == [1, 2] and new.shape[1] == 12
    assert t.new_column_names_[:2] == ["dtextr_0(pickup_time)", "dtextr_1(pickup_time)"]


def test_replaced_predicate_is_honoured(monkeypatch):
    from orvane_libs.utils import column_probes

    _, times = trips()
    calls = []

    def is_epoch(col):
        calls.append(col.name)
        return col.name == "dropoff_time"

    monkeypatch.setattr(column_probes, "is_epoch", is_epoch)
    t, new = check_run("dtextr", "TA1", times)
    assert t.colids_ == [2] and new.shape[1] == 6
    assert calls == ["trip_distance", "pickup_time", "dropoff_time"]


def test_replaced_library_functions_are_honoured(monkeypatch):
    X = np.array([[1.0, np.nan], [2.0, 3.0]])
    seen = []
    original = dc.DataUtils.replace_nan_and_inf

    def counting(col):
        seen.append(col.shape)
        return original(col)

    monkeypatch.setattr(dc.DataUtils, "replace_nan_and_inf", staticmethod(counting))
    monkeypatch.setattr(dc, "resolve_basic_datatypes", lambda datatypes: ["float64"])
    t = dc.TGen(lambda a, b: a + b, "s", 2, [["nothing"], ["nothing"]], [[], []]).fit(X, None, ["a", "b"], [X.dtype] * 2)
    assert t.candidates_ == [(0, 1), (1, 0)]
    out = t.transform(X, return_new_cols_only=True)
    assert seen == [(2,), (2,)] and out[0].tolist() == [0.0, 0.0]
