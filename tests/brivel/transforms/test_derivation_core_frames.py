import decimal
import logging
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline

pytest.importorskip("orvane_libs.brivel.transforms.derivation_formulas")
from orvane_libs.brivel.transforms import derivation_core as dc  # noqa: E402

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def mixed_frame():
    return pd.DataFrame({"i": np.array([1, 2, 3], dtype=np.int64), "o": ["a", "b", "c"],
                         "f": [0.5, 1.5, 2.5], "b": [True, False, True]})


def test_make_df_ready():
    t = dc.MakeDFReady()
    assert re.fullmatch("SkReady-" + UUID, t.name) and t.uid == t.name == t.long_name and t.run_ is None
    assert not hasattr(t, "get_params") and not hasattr(t, "fit_transform")
    with pytest.raises(ValueError, match="MakeDFReady issue"):
        t.transform(mixed_frame())
    assert t.fit(mixed_frame(), None) is t and t.run_ is True and t.numeric_colids_ == [0, 2]
    out = t.transform(mixed_frame(), n_jobs=3)
    assert list(out.columns) == ["i", "f"] and out["i"].tolist() == [1, 2, 3]
    t.fit(np.zeros((2, 3)), None)
    assert t.numeric_colids_ == [0, 1, 2]
    t.fit(pd.DataFrame({"o": ["x"]}), None)
    assert t.transform(pd.DataFrame({"o": ["x", "y"]})).shape == (2, 0)


def test_make_df_ready_narrower_frame(caplog):
    t = dc.MakeDFReady().fit(mixed_frame(), None)
    with caplog.at_level(logging.ERROR, logger="orvane_libs"), pytest.raises(Exception) as err:
        t.transform(mixed_frame().iloc[:, :2])
    assert type(err.value) is Exception and str(err.value) == "Issue in MakeDFReady.transform"
    assert err.value.__context__ is not None
    assert [r.getMessage() for r in caplog.records] == ["present columns: 2", "numeric columns to keep[0, 2]"]


def test_preprocess_df():
    frame = pd.DataFrame({"d": ["2020-01-02", "2021-03-04"], "w": ["apple", "pear"], "n": [1, 2]})
    t = dc.PreprocessDF()
    assert re.fullmatch("T1-preproc_" + UUID, t.uid) and not hasattr(t, "name") and t.get_params() == {}
    assert dc.PreprocessDF().uid != t.uid
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = t.transform(frame, n_jobs=2)
    assert str(out["d"].dtype).startswith("datetime64")
    assert out["w"].tolist() == ["apple", "pear"] and out["n"].dtype == np.int64
    assert frame["d"].tolist() == ["2020-01-02", "2021-03-04"]
    arr = np.array([["2020-01-01", "x"], ["2020-02-01", "y"]], dtype=object)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = t.transform(arr)
    assert list(out.columns) == [0, 1] and str(out[0].dtype).startswith("datetime64")
    assert t.fit(frame, None) is t


@pytest.mark.parametrize("texts", [
    ["2021-03-13 09:30:00-05:00", "2021-03-15 23:30:00-04:00", None],
    ["2021-03-13 09:30:00-05", "2021-03-15 23:30:00-04:00"],
    ["2021-03-13 09:30:00.123456789-05:00", "2021-03-15 23:30:00.5-04:00"],
    ["03/13/2021 09:30 -0500", "03/15/2021 23:30 -0400"],
    ["2021-03-13T09:30:00Z", "2021-03-15T09:30:00-04:00", "NaT"],
    ["13/03/2021 09:30 -0500", "14/03/2021 09:30 -0400"],
    ["2021-03-13T09:30:00+00", np.str_("2021-03-15T23:30:00-04"), "2021-03-16T09:30:00-04"],
    ["2021-03-13 09:30 GMT+3", "2021-03-15 09:30 GMT+4"],
    ["2021-03-13 09:30 GMT+3", "2021-03-15 09:30 -0400"],
], ids=["daylight saving", "short offset", "fractions", "other layout", "Z and a text of no date",
        "day first", "numpy.str_ cells", "zone words", "zone word and offset"])
def test_preprocess_df_texts_of_several_utc_offsets(texts):
    # each text's own Timestamp, as pandas gives such a column, without pandas' FutureWarning
    frame = pd.DataFrame({"when": texts, "n": range(len(texts))})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = pd.to_datetime(frame["when"].map(lambda t: str(t) if isinstance(t, str) else t))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = dc.PreprocessDF().transform(frame)
    assert out["when"].dtype == object and out["n"].tolist() == list(range(len(texts)))
    # pandas gives texts of zone words it reads through dateutil as datetime.datetime objects,
    # equal to the Timestamps the library gives
    pd.testing.assert_series_equal(out["when"], expected)
    assert [None if v is pd.NaT else v.utcoffset() for v in out["when"]] == \
        [None if v is pd.NaT else v.utcoffset() for v in expected]


@pytest.mark.parametrize("texts", [
    ["2021-03-13 09:30:00-05:00", "2021-03-15 09:30:00-05:00", "NaT", ""],
    ["2021-03-13 09:30 EST", "2021-03-15 09:30 EST"],
], ids=["one offset and texts of no date", "one zone word pandas drops"])
def test_preprocess_df_texts_of_one_zone_are_pandas_own_reading(texts):
    frame = pd.DataFrame({"when": texts})
    with warnings.catch_warnings(record=True) as theirs:
        warnings.simplefilter("always")
        expected = pd.to_datetime(frame["when"])
    with warnings.catch_warnings(record=True) as ours:
        warnings.simplefilter("always")
        out = dc.PreprocessDF().transform(frame)
    pd.testing.assert_series_equal(out["when"], expected)
    # pandas' own warnings about the texts (a zone word it drops) pass as pandas gives them
    assert [str(w.message) for w in ours] == [str(w.message) for w in theirs]


@pytest.mark.parametrize("texts", [
    ["2021-03-13 09:30:00-05:00", "2021-03-15 09:30:00"],
    ["2021-03-13 09:30 EST", "2021-03-15 09:30 EDT"],
], ids=["offset beside a text without", "zone words pandas drops, differing"])
def test_preprocess_df_leaves_columns_pandas_refuses(texts):
    frame = pd.DataFrame({"when": texts})
    with pytest.raises(ValueError), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pd.to_datetime(frame["when"])
    with warnings.catch_warnings():
        warnings.filterwarnings("error", "(?s).*(mixed time zones|Could not infer)")
        out = dc.PreprocessDF().transform(frame)
    assert out["when"].tolist() == texts


@pytest.mark.parametrize("cells", [
    [True, False],
    [decimal.Decimal("1.5"), decimal.Decimal("2")],
    [[1], [2]],
], ids=["booleans", "Decimals", "lists"])
def test_preprocess_df_passes_on_cells_the_conversion_cannot_take(cells):
    frame = pd.DataFrame({"when": pd.Series(cells, dtype=object), "w": ["apple", "pear"]})
    with pytest.raises(TypeError) as theirs:
        pd.to_datetime(frame["when"])
    with pytest.raises(TypeError) as ours:
        dc.PreprocessDF().transform(frame)
    assert str(ours.value) == str(theirs.value)


def test_drop_transform():
    frame = pd.DataFrame({"a": [1], "b": [2], "c": [3]})
    t = dc.DropTransform("b")
    assert re.fullmatch("Drop_" + UUID, t.uid) and not hasattr(t, "name")
    out = t.transform(frame)
    assert list(out.columns) == ["a", "c"] and list(frame.columns) == ["a", "b", "c"]
    out = dc.DropTransform(1).transform(np.arange(6).reshape(2, 3))
    assert list(out.columns) == [0, 2] and out[2].tolist() == [2, 5]
    assert list(dc.DropTransform("a,b").transform(pd.DataFrame({"a,b": [1], "a": [2]})).columns) == ["a"]
    with pytest.raises(ValueError):
        dc.DropTransform("1").transform(np.zeros((2, 3)))
    twice = pd.DataFrame([[1, 2, 3]], columns=["a", "a", "b"])
    assert dc.DropTransform("a").transform(twice).values.tolist() == [[2, 3]]
    assert t.fit(frame, None) is t


@pytest.mark.parametrize("step, width", [(dc.FS3([0]), 2), (dc.PreprocessDF(), 3), (dc.DropTransform(0), 2)])
def test_transforms_learning_nothing_end_a_pipeline(step, width):
    X = np.arange(6.0).reshape(2, 3)
    pipe = Pipeline([("last", step)])
    assert np.asarray(pipe.transform(X)).shape == (2, width)
    assert np.asarray(clone(pipe).fit(X, [0, 1]).transform(X)).shape == (2, width)


def test_tnoop():
    t = dc.TNoOp(np.sqrt, "root", ["numeric"], None)
    assert t.fun is None and t.name == "root" and t.datatypes == ["numeric"] and t.feat_constraints == []
    assert t.tgraph is None and re.fullmatch("TNoOp-root_" + UUID, t.uid) and t.long_name == t.uid
    assert t.get_params()["fun"] is None
    assert dc.TNoOp(np.sqrt, "root", ["numeric"], None).uid != t.uid
    fcs = []
    assert dc.TNoOp(None, "n", None, fcs).feat_constraints is fcs
    x = object()
    assert t.transform(x) is x and t.transform(None, n_jobs=2) is None
    assert t.fit(1, 2) is t and t.colids_ == []
    first = t.colids_
    t.fit(1, 2)
    assert t.colids_ is not first
    unnamed = dc.TNoOp(np.sqrt, None, None, None)
    assert unnamed.name == "sqrt" and unnamed.uid.startswith("TNoOp-None_")
    assert dc.TNoOp(object(), None, None, None).name is None
    with pytest.raises(TypeError):
        dc.TNoOp(np.sqrt, "a", None)
    clone(t)


class Wrapped:
    """A fitted derivation transform as Tproxy sees it."""

    def __init__(self, result="cols"):
        self.name = "sqrt"
        self.long_name = "TA1-sqrt_x"
        self.uid = "other"
        self.result = result
        self.calls = 0

    def transform(self, X, n_jobs=1, return_new_cols_only=False):
        self.calls += 1
        self.new_column_names_ = ["sqrt(a)"]
        self.new_column_dtypes_ = [np.dtype("float64")]
        self.new_column_as_json_objects_ = [{"functionName": "sqrt"}]
        return None if self.result is None else np.asarray(X) * 2


def test_tproxy():
    w = Wrapped()
    p = dc.Tproxy(w)
    assert p.name == "sqrt" and p.uid == p.long_name == "TA1-sqrt_x" and p.trobj is w
    assert p.fit(1, 2, None, None) is p
    with pytest.raises(TypeError):
        p.fit(1, 2)
    out = p.transform(np.ones((2, 1)), n_jobs=3)
    assert out.tolist() == [[2.0], [2.0]]
    assert p.new_column_names_ is w.new_column_names_ and p.new_column_as_json_objects_ is w.new_column_as_json_objects_
    p.transform(np.ones((2, 1)))
    assert p.new_column_dtypes_ is w.new_column_dtypes_
    with pytest.raises(AttributeError):
        dc.Tproxy(dc.FS3([0]))


def test_tproxy_mended_cases():
    w = Wrapped(result=None)
    p = dc.Tproxy(w)
    with pytest.raises(ValueError, match="returned no columns"):
        p.transform(np.ones((2, 3)))
    assert not hasattr(p, "new_column_names_")
    tb2 = dc.TB2(object, "pairs", ["numeric"], None, ["numeric"], None)
    p = dc.Tproxy(tb2)
    with pytest.raises(TypeError, match="TB2"):
        p.transform(np.ones((2, 2)))

    class Silent:
        name, long_name = "s", "TA1-s_1"

        def transform(self, X):
            return X

    with pytest.raises(AttributeError, match="new_column_names_"):
        dc.Tproxy(Silent()).transform(np.ones((1, 1)))
