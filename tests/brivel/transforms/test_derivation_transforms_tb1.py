"""fit and transform of the per-column estimator transform TB1."""

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from orvane_libs.brivel.transforms import derivation_core as dc


@pytest.fixture
def table():
    X = np.array([[1, 10, 3], [2, 10, 3], [1, 20, 4], [3, 20, 4], [1, 30, 5]], dtype=np.int64)
    return X, ["a", "b", "c"], [X.dtype] * 3


def test_default_name_is_the_class_name():
    t = dc.TB1(StandardScaler, None, ["numeric"], None)
    assert t.name == "StandardScaler"
    assert t.uid.startswith("TB1-None_") and t.feat_constraints == []


def test_freq_counts_and_lineage(table):
    X, names, dtypes = table
    t = dc.TB1(dc.TransformBase.GetTransformObj("freq").tans_class, "freq", ["int"], []).fit(X, None, names, dtypes)
    assert t.colids_ == [0, 1, 2] and len(t.tobjects_) == 3
    out = t.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out[:, 0], [3, 1, 3, 1, 3])
    assert t.new_column_names_ == ["freq(a)", "freq(b)", "freq(c)"]
    assert t.new_column_as_json_objects_[0]["parameter"] == [t.col_as_json_objects_[0]]


def test_onehot_sparse_output_gives_indexed_columns(table):
    X, names, dtypes = table
    t = dc.TB1(OneHotEncoder, "onehot", ["int"], []).fit(X[:, 1:2], None, ["color"], [X.dtype])
    out = t.transform(X[:, 1:2], return_new_cols_only=True)
    np.testing.assert_array_equal(out, OneHotEncoder().fit_transform(X[:, 1:2]).toarray())
    assert t.new_column_names_ == ["onehot_0(color)", "onehot_1(color)", "onehot_2(color)"]
    assert [r["functionName"] for r in t.new_column_as_json_objects_] == ["onehot_0", "onehot_1", "onehot_2"]


class _NoneFit:
    def fit(self, X):
        self.m = X.mean()

    def transform(self, X):
        return np.empty((X.shape[0], 0)) if self.m > 15 else X - self.m


def test_fit_returning_none_and_zero_width_output(table):
    X, names, dtypes = table
    t = dc.TB1(_NoneFit, "centre", ["int"], []).fit(X, None, names, dtypes)
    assert all(isinstance(o, _NoneFit) for o in t.tobjects_)
    out = t.transform(X, return_new_cols_only=True)
    assert out.shape == (5, 2)
    assert t.new_column_names_ == ["centre(a)", "centre(c)"]


def test_catalogue_estimators_on_real_table():
    from sklearn.datasets import load_wine

    frame = load_wine(as_frame=True).frame
    X = frame.to_numpy()
    names, dtypes = list(frame.columns), list(frame.dtypes)
    for tr_name in ["freq", "stdscaler", "minmaxscaler", "onehot"]:
        t = dc.TransformBase.GetTransformObj(tr_name).fit(X, None, names, dtypes)
        out = t.transform(X, return_new_cols_only=True)
        assert out.shape[1] == len(t.new_column_names_) == len(t.new_column_as_json_objects_), tr_name
        assert np.isfinite(out).all()


def test_cap_and_pool(table, make_graph):
    X, names, dtypes = table
    capped = dc.TB1(StandardScaler, "std", ["int"], [], tgraph=make_graph(cap=2)).fit(X, None, names, dtypes)
    assert len(capped.colids_) == 2 == len(capped.tobjects_)
    seq = dc.TB1(StandardScaler, "std", ["int"], []).fit(X, None, names, dtypes)
    par = dc.TB1(StandardScaler, "std", ["int"], [], tgraph=make_graph(multiprocessing=1)).fit(X, None, names, dtypes)
    np.testing.assert_array_equal(seq.transform(X), par.transform(X, n_jobs=2))
    assert seq.new_column_names_ == par.new_column_names_


class _TwoSeries:
    """An estimator whose transform answers a tuple of pandas series."""

    def fit(self, X):
        self.m = X.mean()
        return self

    def transform(self, X):
        return pd.Series(X[:, 0] - self.m), pd.Series(X[:, 0] * 2.0)


@pytest.mark.parametrize("n_jobs_graph", [False, True])
def test_tuple_of_series_gives_one_column_per_series(table, n_jobs_graph, make_graph):
    X, names, dtypes = table
    t = dc.TB1(_TwoSeries, "two", ["int"], [], tgraph=make_graph(multiprocessing=True) if n_jobs_graph else None)
    t.fit(X[:, :2], None, names[:2], dtypes[:2])
    out = t.transform(X[:, :2], n_jobs=2, return_new_cols_only=True)
    a, b = X[:, 0].astype(float), X[:, 1].astype(float)
    np.testing.assert_array_equal(out, np.column_stack([a - a.mean(), a * 2, b - b.mean(), b * 2]))
    assert t.new_column_names_ == ["two_0(a)", "two_1(a)", "two_0(b)", "two_1(b)"]
    assert [r["functionName"] for r in t.new_column_as_json_objects_] == ["two_0", "two_1"] * 2
