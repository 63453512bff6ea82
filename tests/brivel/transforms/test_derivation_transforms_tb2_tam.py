"""fit and transform of TB2 (one estimator per ordered column pair of a frame) and TAM (one
estimator over the whole table)."""

import logging

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from sklearn.decomposition import PCA
from sklearn.preprocessing import OneHotEncoder

from orvane_libs.brivel.transforms import derivation_core as dc


class Ratio:
    """Pair estimator: the first column over the second column's fitted mean."""

    def fit(self, frame):
        self.mean_ = float(frame.iloc[:, 1].mean())
        return self

    def transform(self, first, second):
        return pd.Series(np.asarray(first).reshape(-1) / self.mean_, index=first.index, name="ignored")


class InPlace:
    def fit(self, frame):
        self.seen_ = list(frame.columns)

    def transform(self, first, second):
        return np.stack([first.iloc[:, 0].to_numpy(), second.iloc[:, 0].to_numpy()], axis=1)


class Other:
    def fit(self, frame):
        return Ratio().fit(frame)


class Labelled:
    def fit(self, frame):
        return self

    def transform(self, first, second):
        return pd.DataFrame({"lo": first.iloc[:, 0].to_numpy(), "hi": second.iloc[:, 0].to_numpy()})


class Sparse(Labelled):
    def transform(self, first, second):
        return scipy.sparse.csr_matrix(np.stack([first.iloc[:, 0].to_numpy(), second.iloc[:, 0].to_numpy()], axis=1))


def tb2(cls=Ratio, name="r", fcs1=None, fcs2=None, **kw):
    return dc.TB2(cls, name, ["numeric"], fcs1, ["numeric"], fcs2, **kw)


@pytest.fixture
def X2():
    return np.array([[1.0, 2.0], [np.nan, 4.0], [3.0, 6.0]])


def test_tb2_pairs_names_and_frame(X2):
    t = tb2().fit(X2, None)
    assert t.col_id_pairs_ == [(0, 1), (1, 0)] and len(t.tobjects_) == 2
    assert t.datatypes1 == dc.resolve_basic_datatypes(["numeric"])
    out = t.transform(X2)
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == [0, 1, "r(0__1)", "r(1__0)"]
    np.testing.assert_allclose(out["r(0__1)"], [0.25, 0.0, 0.75])
    assert out.iloc[1, 0] == 0 and np.isnan(X2[1, 0])
    assert not hasattr(t, "new_column_names_")
    assert list(t.transform(X2, return_new_cols_only=True).columns) == list(out.columns)


def test_tb2_exec_tr_gives_raw_result(X2):
    t = tb2().fit(X2, None)
    res = t.exec_tr(0, pd.DataFrame(X2))
    assert isinstance(res, pd.Series) and np.isnan(res.iloc[1])


@pytest.mark.parametrize(
    "cls, names",
    [
        (InPlace, ["n_0(0__1)", "n_1(0__1)"]),
        (Labelled, ["n_lo(0__1)", "n_hi(0__1)"]),
        (Sparse, ["n_0(0__1)", "n_1(0__1)"]),
    ],
)
def test_tb2_many_column_results(X2, cls, names):
    t = tb2(cls, "n").fit(X2, None)
    out = t.transform(X2)
    assert list(out.columns)[2:4] == names
    assert out.shape == (3, 2 + 2 * 2)


def test_tb2_fit_result_kept_or_instance(X2):
    kept = tb2(InPlace).fit(X2, None)
    assert all(isinstance(o, InPlace) for o in kept.tobjects_)
    assert kept.tobjects_[1].seen_ == [1, 0]
    other = tb2(Other).fit(X2, None)
    assert all(isinstance(o, Ratio) for o in other.tobjects_)


def test_tb2_single_column_has_no_pair():
    X = np.array([[1.0], [np.inf], [3.0]])
    t = tb2().fit(X, None)
    assert t.col_id_pairs_ == [] and t.tobjects_ == []
    out = t.transform(X)
    assert list(out[0]) == [1.0, 0.0, 3.0] and np.isinf(X[1, 0])


@pytest.mark.parametrize("cap, count", [(3, 3), (3.0, 6), (True, 6), (None, 6)])
def test_tb2_cap(cap, count, make_graph):
    X = np.arange(12.0).reshape(4, 3) + 1
    t = tb2(tgraph=make_graph(cap=cap)).fit(X, None)
    assert len(t.col_id_pairs_) == len(t.tobjects_) == count
    every = [(a, b) for a in range(3) for b in range(3) if a != b]
    assert [every.index(p) for p in t.col_id_pairs_] == sorted(every.index(p) for p in t.col_id_pairs_)


def test_tb2_default_name_and_uid():
    t = dc.TB2(Ratio, None, ["numeric"], None, ["numeric"], None)
    assert t.name == "Ratio" and t.uid.startswith("TB2-None_")
    assert t.feat_constraints1 == [] and t.feat_constraints2 == []


def test_tb2_numpy_false_rejects_and_series_are_named(X2, make_graph):
    seen = []

    def probe(col):
        seen.append(col.name)
        return np.bool_(col.name != 0)

    g = make_graph()
    t = tb2(fcs1=[probe], tgraph=g).fit(X2, None)
    assert t.col_id_pairs_ == [(1, 0)]
    assert seen == [0, 1] and g.fcache[("probe", 0)] == np.False_


def test_tb2_taken_name_gets_suffix():
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0], "r(a__b)": [5.0, 6.0]})
    t = tb2(fcs1=[lambda c: c.name == "a"], fcs2=[lambda c: c.name == "b"]).fit(frame, None)
    assert t.col_id_pairs_ == [(0, 1)]
    out = t.transform(frame)
    new = list(out.columns)[3]
    assert new.startswith("r(a__b)-") and new[-1].isdigit()
    assert list(t.transform(frame).columns)[3] == new


def test_tb2_candidates_before_fit_and_fit_transform(X2):
    t = tb2()
    assert t.get_candidates(pd.DataFrame(X2)) == []
    with pytest.raises(TypeError):
        t.fit_transform(X2)
    assert t.fit_transform(X2, [0, 1, 0]).shape == (3, 4)


def test_tb2_logs_remaining_nulls(caplog):
    class Categories(Labelled):
        def transform(self, first, second):
            return pd.DataFrame({"c": pd.Categorical([None, "x"])})

    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    with caplog.at_level(logging.DEBUG, logger="orvane_libs"):
        tb2(Categories, "n").fit(X, None).transform(X)
    assert "Null values in newly transformed df through n : True " in caplog.text


# ---- TAM ---------------------------------------------------------------------------------------


@pytest.fixture
def table5():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(30, 5))
    return X, list("abcde"), [X.dtype] * 5


def test_tam_candidates_and_space(table5):
    X, names, dtypes = table5
    t = dc.TAM(PCA(n_components=3), "pca")
    assert t.get_candidates_space_descriptor(X, None, None).get_size() == 1
    t.fit(X, None, names, dtypes)
    assert t.cands == [(0, 1, 2, 3, 4)]


def test_tam_names_records_and_join(table5):
    X, names, dtypes = table5
    proto = PCA(n_components=3)
    t = dc.TAM(proto, "pca").fit(X, None, names, dtypes)
    out = t.transform(X)
    assert out.shape == (30, 8)
    np.testing.assert_allclose(out[:, 5:], PCA(n_components=3).fit(X).transform(X))
    assert t.new_column_names_ == ["pca_0", "pca_1", "pca_2"]
    assert t.new_column_as_json_objects_[0] == {"featureName": "pca_0", "type": "feature"}
    assert t.new_column_dtypes_ == [np.dtype("float64")] * 3
    assert t.transform(X, return_new_cols_only=True).shape == (30, 3)
    first = t.trans_class_obj_
    t.fit(X, None, names, dtypes)
    assert t.trans_class_obj_ is not first and not hasattr(proto, "components_")


def test_tam_taken_name(table5):
    X, _, dtypes = table5
    names = ["pca_0", "b", "c", "d", "e"]
    t = dc.TAM(PCA(n_components=2), "pca").fit(X, None, names, dtypes)
    t.transform(X)
    assert t.new_column_names_[0].startswith("pca_0-") and t.new_column_names_[1] == "pca_1"


@pytest.mark.parametrize(
    "tans_class, name",
    [(PCA(), "PCA"), (PCA, "PCA"), (OneHotEncoder, "OneHotEncoder")],
)
def test_tam_default_name_is_the_class_name(tans_class, name):
    t = dc.TAM(tans_class, None)
    assert t.name == name and t.uid.startswith("TAM-None_") and t.long_name == t.uid


class Emits:
    """Gives NaN/inf, a sparse matrix or a frame."""

    def __init__(self, kind="nan"):
        self.kind = kind

    def fit(self, X):
        return self

    def transform(self, X):
        out = X[:, :2].copy()
        out[0, 0], out[1, 1] = np.nan, -np.inf
        if self.kind == "sparse":
            return scipy.sparse.csr_matrix(np.nan_to_num(out, nan=0.0, neginf=0.0))
        if self.kind == "frame":
            return pd.DataFrame(out)
        return out


@pytest.mark.parametrize("kind", ["nan", "sparse", "frame"])
def test_tam_output_forms_are_zeroed_arrays(table5, kind):
    X, names, dtypes = table5
    t = dc.TAM(Emits(kind), "e").fit(X, None, names, dtypes)
    out = t.transform(X, return_new_cols_only=True)
    assert isinstance(out, np.ndarray) and out.shape == (30, 2)
    assert out[0, 0] == 0 and out[1, 1] == 0 and np.isfinite(out).all()


class Fussy:
    fits = 0

    def __init__(self, message="array must not contain infs or NaNs"):
        self.message = message

    def fit(self, X):
        Fussy.fits += 1
        if X.dtype != np.float64:
            raise ValueError(self.message)
        self.dtype_ = X.dtype

    def transform(self, X):
        return X[:, :1].astype(float)


def test_tam_retries_once_on_float64():
    X = np.array([[1, 2], [3, 4]], dtype=np.int32)
    Fussy.fits = 0
    t = dc.TAM(Fussy(), "f").fit(X, None, ["a", "b"], [X.dtype] * 2)
    assert Fussy.fits == 2 and t.trans_class_obj_.dtype_ == np.float64


def test_tam_other_value_error_is_reraised_in_context():
    X = np.array([[1, 2], [3, 4]], dtype=np.int32)
    with pytest.raises(ValueError, match="^bad input$") as info:
        dc.TAM(Fussy("bad input"), "f").fit(X, None, ["a", "b"], [X.dtype] * 2)
    assert isinstance(info.value.__context__, ValueError) and info.value.__context__ is not info.value


def test_tam_needs_y_and_names(table5):
    X, names, dtypes = table5
    t = dc.TAM(PCA(n_components=2), "pca")
    with pytest.raises(TypeError):
        t.fit(X)
    with pytest.raises(TypeError):
        t.fit_transform(X)
    assert t.fit_transform(X, np.zeros(30), col_names=names, col_dtypes=dtypes).shape == (30, 7)
    t = dc.TAM(PCA(n_components=2), "pca").fit(X, None)
    with pytest.raises(TypeError):
        t.transform(X)
    with pytest.raises(AttributeError):
        dc.TAM(PCA(), "pca").transform(X)


@pytest.mark.parametrize("tr_name", ["clusterdbscan", "isoforestanomaly"])
def test_tam_catalogue_classes_give_one_column(table5, tr_name):
    X, names, dtypes = table5
    t = dc.TransformBase.GetTransformObj(tr_name).fit(X, None, names, dtypes)
    out = t.transform(X, return_new_cols_only=True)
    assert out.shape == (30, 1) and t.new_column_names_ == [tr_name + "_0"]
