"""fit and transform of TGen: ordered column tuples, plain functions or one fitted operator per tuple,
and the output cascade (arrays, series, frames, tuples, sparse matrices)."""

import numpy as np
import pandas as pd
import pytest
import scipy.sparse

from orvane_libs.brivel.transforms import derivation_core as dc


@pytest.fixture
def abc():
    X = np.array([[1.0, 10.0, 5.0], [2.0, 20.0, 6.0], [3.0, 30.0, 7.0], [4.0, 40.0, 9.0]])
    return X, ["a", "b", "c"], [X.dtype] * 3


def tgen(fun, name="op", n=2, datatypes=("numeric",), fcs=None, **kw):
    return dc.TGen(fun, name, n, [list(datatypes)] * n, [list(fcs or [])] * n, **kw)


def test_pairs_both_orders_names_and_lineage(abc):
    X, names, dtypes = abc
    X, names, dtypes = X[:, :2], names[:2], dtypes[:2]
    t = tgen(np.subtract, "pair").fit(X, None, names, dtypes)
    assert t.transform_type == "A" and not hasattr(t, "tobjects_")
    assert t.candidates_ == [(0, 1), (1, 0)]
    out = t.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out, np.stack([X[:, 0] - X[:, 1], X[:, 1] - X[:, 0]], axis=1))
    assert t.new_column_names_ == ["pair(a___b___)", "pair(b___a___)"]
    assert t.new_column_dtypes_ == [np.dtype("float64")] * 2
    rec = t.new_column_as_json_objects_[1]
    assert list(rec) == ["functionName", "type", "parameter"]
    assert rec["functionName"] == "pair" and rec["type"] == "function"
    assert rec["parameter"][0] is t.col_as_json_objects_[1] and rec["parameter"][1] is t.col_as_json_objects_[0]
    assert t.transform(X).shape == (4, 4)


def test_enumeration_is_lexicographic_and_matches_the_space(abc):
    X, names, dtypes = abc
    t = tgen(lambda *c: c[0], "f", n=3).fit(X, None, names, dtypes)
    assert t.candidates_ == [(0, 1, 2), (0, 2, 1), (1, 0, 2), (1, 2, 0), (2, 0, 1), (2, 1, 0)]
    assert t.get_candidates_space_descriptor(X, names, dtypes).get_size() == 6
    assert t.combined_param_name((2, 0), names) == "c___a___"
    assert t.combined_param_name((), names) == ""
    assert t.get_candidates_sub(X, 3, ["as is"], names, dtypes) == ["as is"]


def test_no_candidate_returns_x_itself(abc):
    X, names, dtypes = abc
    only_a = lambda col: col.name == "a"  # noqa: E731
    t = tgen(np.add, fcs=[only_a]).fit(X, None, names, dtypes)
    assert t.candidates_ == []
    assert t.transform(X) is X
    assert t.new_column_names_ == [] and t.new_column_dtypes_ == [] and t.new_column_as_json_objects_ == []


def _frame3(*cols):
    return pd.DataFrame({"x": cols[0], "y": cols[1] * 2, "z": cols[0] + cols[1]})


@pytest.mark.parametrize(
    "fun, width, indexed",
    [
        (lambda a, b: a + b, 1, False),
        (lambda a, b: (a + b)[:, None], 1, False),
        (lambda a, b: np.stack([a, b, a * b], axis=1), 3, True),
        (lambda a, b: np.empty((a.shape[0], 0)), 0, False),
        (lambda a, b: (pd.Series(a, name="p"), pd.Series(b, name="q")), 2, True),
        (lambda a, b: (pd.Series(a), pd.Series(b), pd.Series(a)), 2, True),
        (lambda a, b: (a, b[:, None], a), 3, True),
        (_frame3, 3, True),
        (lambda a, b: pd.Series(a * b), 1, False),
        (lambda a, b: scipy.sparse.csr_matrix(np.stack([a, b], axis=1)), 2, True),
        (lambda a, b: scipy.sparse.coo_matrix(np.stack([a, b], axis=1)), 2, True),
    ],
)
def test_output_cascade(abc, fun, width, indexed):
    X, names, dtypes = abc
    t = tgen(fun, "op").fit(X[:, :2], None, names[:2], dtypes[:2])
    out = t.transform(X[:, :2], return_new_cols_only=True)
    assert out.shape == (4, 2 * width)
    assert len(t.new_column_names_) == len(t.new_column_dtypes_) == len(t.new_column_as_json_objects_) == 2 * width
    if width == 0:
        return
    first = t.new_column_as_json_objects_[0]
    assert first["functionName"] == "op"
    if indexed:
        assert t.new_column_names_[:width] == [f"op_{k}(a___b___)" for k in range(width)]
        assert [r["parameter"][0] for r in t.new_column_as_json_objects_[:width]] == [
            {"output_index": k} for k in range(width)
        ]
        assert len(first["parameter"]) == 3
    else:
        assert t.new_column_names_ == ["op(a___b___)", "op(b___a___)"]
        assert len(first["parameter"]) == 2


def test_tuple_of_series_are_renamed():
    s1, s2 = pd.Series([1, 2], name="p"), pd.Series([3, 4], name="q")
    frame = dc.TGen.get_df_from_tuple_of_series([s1, s2])
    assert list(frame.columns) == ["0", "1"] and s1.name == "0" and s2.name == "1"


@pytest.mark.parametrize(
    "fun, error",
    [
        (lambda a, b: [1, 2, 3, 4], AttributeError),
        (lambda a, b: (pd.Series(a),), IndexError),
        (lambda a, b: a[:2], ValueError),
    ],
)
def test_bad_results_raise_and_keep_previous_attributes(abc, fun, error):
    X, names, dtypes = abc
    t = tgen(np.add, "op").fit(X[:, :2], None, names[:2], dtypes[:2])
    t.transform(X[:, :2])
    before = list(t.new_column_names_)
    t.fun = fun
    with pytest.raises(error):
        t.transform(X[:, :2])
    assert t.new_column_names_ == before


def test_taken_names_get_suffixes_fixed_at_fit(abc):
    X, _, dtypes = abc
    names = ["a", "b", "op(a___b___)"]
    t = tgen(np.add, "op").fit(X, None, names, dtypes)
    t.transform(X)
    first = list(t.new_column_names_)
    assert first[0].startswith("op(a___b___)-") and len(set(first + names)) == len(first) + 3
    for _ in range(3):
        t.transform(X)
        assert t.new_column_names_ == first


class Centered:
    """An operator whose fit returns None (fitted in place)."""

    def fit(self, X):
        self.mean_ = X.mean(axis=0)

    def transform(self, X):
        return X - self.mean_


def test_operators_fitted_per_candidate_on_private_copies(abc):
    X, names, dtypes = abc
    proto = Centered()
    t = tgen(proto, "ctr").fit(X[:, :2], None, names[:2], dtypes[:2])
    assert t.transform_type == "B" and not hasattr(proto, "mean_")
    assert len(t.tobjects_) == 2 and all(isinstance(o, Centered) and o is not proto for o in t.tobjects_)
    np.testing.assert_array_equal(t.tobjects_[1].mean_, X[:, [1, 0]].mean(axis=0))
    t.transform(X[:, :2])
    assert t.new_column_names_ == ["ctr_0(a___b___)", "ctr_1(a___b___)", "ctr_0(b___a___)", "ctr_1(b___a___)"]
    by_class = tgen(Centered, "ctr").fit(X[:, :2], None, names[:2], dtypes[:2])
    assert len(by_class.tobjects_) == 2


def test_groupby_operator_on_integer_keys():
    X = np.array([[1, 10], [1, 20], [2, 5], [2, 7], [2, 9]], dtype=np.int64)
    t = dc.TransformBase.GetTransformObj("groupbymean")
    t.fit(X, None, ["k", "v"], [X.dtype] * 2)
    out = t.transform(X, return_new_cols_only=True)
    assert t.candidates_[0] == (0, 1)
    np.testing.assert_array_equal(out[:, 0], [15, 15, 7, 7, 7])
    assert t.new_column_names_[0] == "groupbymean(k___v___)"


def test_cap_draws_descriptor_tuples(abc, make_graph):
    X, names, dtypes = abc
    t = tgen(np.add, "op", tgraph=make_graph(cap=2)).fit(X, None, names, dtypes)
    desc = t.get_candidates_space_descriptor(X, names, dtypes)
    every = [desc.get_candidate(i) for i in range(desc.get_size())]
    assert len(t.candidates_) == 2 and all(c in every for c in t.candidates_)
    assert [every.index(c) for c in t.candidates_] == sorted(every.index(c) for c in t.candidates_)


def test_capped_one_argument_binning_gives_tuples(make_graph):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 5))
    t = dc.TransformBase.GetTransformObj("binning", tgraph=make_graph(cap=2))
    t.fit(X, None, list("abcde"), [X.dtype] * 5)
    assert len(t.candidates_) == 2 and all(isinstance(c, tuple) and len(c) == 1 for c in t.candidates_)
    assert len(t.tobjects_) == 2
    out = t.transform(X, return_new_cols_only=True)
    assert out.shape == (40, 2) and out.min() >= 0 and out.max() <= 9
    assert t.new_column_names_[0] == f"binning({'abcde'[t.candidates_[0][0]]}___)"


def test_predicates_once_per_column_per_fit(abc):
    X, names, dtypes = abc
    seen = []

    def probe(col):
        seen.append(col.name)
        return np.False_ if col.name == "c" else np.True_

    t = tgen(np.add, fcs=[probe], n=2).fit(X, None, names, dtypes)
    assert sorted(seen) == ["a", "b", "c"]
    assert t.candidates_ == [(0, 1), (1, 0)]


def test_graph_cache_is_used(abc, make_graph):
    X, names, dtypes = abc
    g = make_graph(verdicts={("probe", "a"): False})

    def probe(col):
        return True

    t = tgen(np.add, fcs=[probe], tgraph=g).fit(X, None, names, dtypes)
    assert t.candidates_ == [(1, 2), (2, 1)]
    assert ("add", "probe", "b") in g.calls and ("add", "probe", "a") not in g.calls


def test_result_sharing_memory_does_not_touch_input():
    X = np.array([[np.nan, 1.0], [np.inf, 2.0]])
    t = dc.TGen(lambda c: c, "same", 1, [["numeric"]], [[]]).fit(X, None, ["a", "b"], [X.dtype] * 2)
    out = t.transform(X, return_new_cols_only=True)
    assert np.isnan(X[0, 0]) and np.isinf(X[1, 0])
    np.testing.assert_array_equal(out, [[0.0, 1.0], [0.0, 2.0]])


def test_none_constraint_list_fails_when_a_column_passes_the_dtype_test(abc):
    X, names, dtypes = abc
    t = dc.TGen(np.add, "op", 2, [["numeric"], ["numeric"]], [None, []])
    with pytest.raises(TypeError):
        t.fit(X, None, names, dtypes)


def test_pair_hashes_integer_columns():
    X = np.array([[1, 2], [1, 2], [3, 4], [5, 4]] * 3, dtype=np.int64)
    t = dc.TransformBase.GetTransformObj("pair").fit(X, None, ["u", "v"], [X.dtype] * 2)
    out = t.transform(X, return_new_cols_only=True)
    assert t.new_column_names_ == ["pair(u___v___)", "pair(v___u___)"]
    assert out[0, 0] == out[1, 0] != out[2, 0] and out[0, 0] != out[0, 1]
