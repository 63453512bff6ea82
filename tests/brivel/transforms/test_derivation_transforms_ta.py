"""fit and transform of the function transforms TA1 (one column) and TA2 (column pairs)."""

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_wine

from orvane_libs.brivel.transforms import derivation_core as dc

TA1_NAMES = ["sqrt", "log", "exp", "round", "square", "cube", "cbrt", "tanh", "sin", "cos", "tan", "abs", "sigmoid"]
TA2_NAMES = ["product", "sum", "diff", "min", "max", "divide"]


@pytest.fixture
def two():
    X = np.array([[1.0, 4.0], [2.0, 0.0], [3.0, -1.0]])
    return X, ["a", "b"], [X.dtype, X.dtype]


@pytest.fixture(scope="module")
def wine():
    frame = load_wine(as_frame=True).frame.drop(columns="target")
    frame.iloc[:, 0] = -frame.iloc[:, 0]  # one negative column
    X = frame.to_numpy()
    return X, list(frame.columns), list(frame.dtypes)


def test_ta1_names_values_and_lineage(two):
    X, names, dtypes = two
    t = dc.TA1(np.square, datatypes=["numeric"]).fit(X, None, names + [], dtypes)
    assert t.colids_ == [0, 1]
    out = t.transform(X)
    np.testing.assert_array_equal(out, np.hstack([X, X**2]))
    assert t.new_column_names_ == ["square(a)", "square(b)"]
    assert t.new_column_dtypes_ == [np.dtype("float64")] * 2
    rec = t.new_column_as_json_objects_[0]
    assert list(rec) == ["functionName", "type", "parameter"]
    assert rec["functionName"] == "square" and rec["type"] == "function"
    assert rec["parameter"][0] is t.col_as_json_objects_[0]
    assert t.get_params()["col_names"] == names


def test_ta1_taken_name_gets_suffix_fixed_at_fit(two):
    X, _, dtypes = two
    t = dc.TA1(np.sqrt, datatypes=["numeric"]).fit(X, None, ["a", "sqrt(a)"], dtypes)
    t.transform(X)
    first = list(t.new_column_names_)
    assert first[0].startswith("sqrt(a)-") and first[0][-1].isdigit()
    assert len(set(first + ["a", "sqrt(a)"])) == 4
    for _ in range(3):
        t.transform(X)
        assert t.new_column_names_ == first


def test_numpy_false_verdict_rejects_negative_columns(wine):
    X, names, dtypes = wine
    t = dc.TransformBase.GetTransformObj("sqrt").fit(X, None, names, dtypes)
    assert 0 not in t.colids_ and len(t.colids_) > 0
    out = t.transform(X, return_new_cols_only=True)
    assert np.isfinite(out).all()


def test_predicates_get_named_series_once_per_column(two):
    X, names, dtypes = two
    seen = []

    def probe(col):
        seen.append((type(col).__name__, col.name))
        return True

    dc.TA1(np.abs, datatypes=["numeric"], feat_constraints=[probe]).fit(X, None, names, dtypes)
    assert seen == [("Series", "a"), ("Series", "b")]


def test_graph_cache_verdict_is_used(two, make_graph):
    X, names, dtypes = two
    g = make_graph(verdicts={("is_positive", "a"): False})
    calls = []

    def is_positive(col):
        calls.append(col.name)
        return True

    t = dc.TA1(np.log, datatypes=["numeric"], feat_constraints=[is_positive], tgraph=g).fit(X, None, names, dtypes)
    assert t.colids_ == [1]
    assert calls == ["b"]
    assert g.fcache[("is_positive", "b")] is True


def test_ta1_cap_draws_ascending_positions(make_graph):
    X = np.arange(20.0).reshape(4, 5)
    t = dc.TA1(np.abs, datatypes=["numeric"], tgraph=make_graph(cap=2))
    t.fit(X, None, list("abcde"), [X.dtype] * 5)
    assert len(t.colids_) == 2 and t.colids_ == sorted(t.colids_)


def test_ta1_names_must_match_columns(two):
    X, _, dtypes = two
    with pytest.raises(ValueError, match="one name per column"):
        dc.TA1(np.abs, datatypes=["numeric"]).fit(X, None, ["a"], dtypes)


def test_ta1_apply_all_false(two, caplog):
    X, names, dtypes = two
    one = dc.TA1(np.sqrt, datatypes=["numeric"], apply_all=False).fit(X[:, :1], None, ["a"], [X.dtype])
    assert one.colids_ == [0]
    assert one.transform(X[:, :1]).shape == (3, 2)
    many = dc.TA1(np.sqrt, datatypes=["numeric"], apply_all=False)
    assert many.fit(X, None, names, dtypes) is many
    assert "More columns than 1 provided for apply_all in transform sqrt" in caplog.text
    assert many.transform(X) is None


def test_no_admissible_column(two):
    X, names, _ = two
    t = dc.TA1(np.abs, datatypes=["int64"]).fit(X, None, names, ["float64", "float64"])
    assert t.transform(X) is X
    empty = t.transform(X, return_new_cols_only=True)
    assert empty.shape == (3, 0) and empty.dtype == np.float32
    assert t.new_column_names_ == []


def test_result_sharing_memory_does_not_touch_input():
    X = np.array([[np.nan, 1.0], [2.0, np.inf]])
    t = dc.TA1(lambda c: c, name="same", datatypes=["numeric"]).fit(X, None, ["a", "b"], [X.dtype] * 2)
    out = t.transform(X, return_new_cols_only=True)
    assert np.isnan(X[0, 0]) and np.isinf(X[1, 1])
    np.testing.assert_array_equal(out, [[0.0, 1.0], [2.0, 0.0]])


def test_ta1_frame_result_gets_indexed_names():
    X = np.array([[1_600_000_000], [1_700_000_000]], dtype=np.int64)
    t = dc.TA1(lambda c: pd.DataFrame({"x": c, "y": c * 2}), name="two", datatypes=["int64"])
    out = t.fit(X, None, ["t"], [X.dtype]).transform(X, return_new_cols_only=True)
    assert out.shape == (2, 2)
    assert t.new_column_names_ == ["two_0(t)", "two_1(t)"]
    assert len(t.new_column_as_json_objects_) == 2


def test_ta2_sum_folds_and_diff_orders(two):
    X, names, dtypes = two
    s = dc.TransformBase.GetTransformObj("sum").fit(X, None, names, dtypes)
    assert s.colid_pairs_ == [(0, 1)]
    np.testing.assert_array_equal(s.transform(X, return_new_cols_only=True), (X[:, 0] + X[:, 1])[:, None])
    assert s.new_column_names_ == ["sum(a__b)"]
    assert s.new_column_as_json_objects_[0]["parameter"] == [s.col_as_json_objects_[0], s.col_as_json_objects_[1]]
    d = dc.TransformBase.GetTransformObj("diff").fit(X, None, names, dtypes)
    assert d.colid_pairs_ == [(0, 1), (1, 0)]
    out = d.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out[:, 0], X[:, 0] - X[:, 1])
    assert d.new_column_names_ == ["diff(a__b)", "diff(b__a)"]


def test_ta2_divide_by_zero_is_zero(two):
    X, names, dtypes = two
    d = dc.TransformBase.GetTransformObj("divide").fit(X, None, names, dtypes)
    out = d.transform(X, return_new_cols_only=True)
    assert out[1, 0] == 0.0 and np.isfinite(out).all()


@pytest.mark.parametrize("cap, pairs", [(3, 3), (12, 6), (None, 6), (3.0, 6), (True, 6)])
def test_ta2_cap(cap, pairs, make_graph):
    X = np.arange(12.0).reshape(3, 4) + 1
    t = dc.TransformBase.GetTransformObj("sum", tgraph=make_graph(cap=cap))
    t.fit(X, None, list("abcd"), [X.dtype] * 4)
    assert len(t.colid_pairs_) == pairs


def test_ta2_unnamed_multiply_is_not_folded(two):
    X, names, dtypes = two
    t = dc.TA2(np.multiply, None, ["numeric"], None, ["numeric"], None).fit(X, None, names, dtypes)
    assert t.name == "multiply" and t.colid_pairs_ == [(0, 1), (1, 0)]
    assert "TA2-None_" in t.uid


def test_catalogue_runs_on_real_table(wine):
    X, names, dtypes = wine
    for tr_name in TA1_NAMES + TA2_NAMES:
        t = dc.TransformBase.GetTransformObj(tr_name)
        out = t.fit(X, None, names, dtypes).transform(X, return_new_cols_only=True)
        assert out.shape[1] == len(t.new_column_names_) == len(t.new_column_as_json_objects_)
        assert np.isfinite(out.astype(float)).all(), tr_name
        assert len(set(t.new_column_names_)) == len(t.new_column_names_)
        assert all(n.startswith(tr_name + "(") for n in t.new_column_names_)


def test_dtextr_on_epoch_column():
    frame = pd.DataFrame({"created_epoch": np.array([1_600_000_000, 1_650_000_000, 1_700_000_000], dtype=np.int64)})
    X = frame.to_numpy()
    t = dc.TransformBase.GetTransformObj("dtextr")
    t.fit(X, None, list(frame.columns), list(frame.dtypes))
    out = t.transform(X, return_new_cols_only=True)
    assert t.colids_ == [0]
    assert out.shape == (3, 6) and t.new_column_names_[0] == "dtextr_0(created_epoch)"


@pytest.mark.parametrize("tr_name", ["sqrt", "diff"])
def test_pool_path_equals_sequential(tr_name, make_graph):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(50, 4))
    names, dtypes = list("abcd"), [X.dtype] * 4
    seq = dc.TransformBase.GetTransformObj(tr_name).fit(X, None, names, dtypes)
    par = dc.TransformBase.GetTransformObj(tr_name, tgraph=make_graph(multiprocessing=True)).fit(X, None, names, dtypes)
    np.testing.assert_array_equal(seq.transform(X), par.transform(X, n_jobs=2))
    assert seq.new_column_names_ == par.new_column_names_
    assert seq.new_column_as_json_objects_ == par.new_column_as_json_objects_


def test_dying_pool_worker_raises_and_pool_is_gone(run_python):
    result = run_python(
        """
        import multiprocessing, os
        import numpy as np
        from orvane_libs.brivel.transforms import derivation_core as dc

        class Graph:
            multiprocessing = True
            max_feature_generate_one_node = None
            def fcache_contains_key(self, f, c): return False
            def add_to_fc_cache(self, f, c, v): pass

        def die(col):
            os._exit(3)

        X = np.ones((5, 3))
        t = dc.TA1(die, "die", ["numeric"], tgraph=Graph()).fit(X, None, list("abc"), [X.dtype] * 3)
        try:
            t.transform(X, n_jobs=2)
        except RuntimeError as e:
            print("raised:", e)
        print("children:", len(multiprocessing.active_children()))
        """
    )
    assert result.returncode == 0, result.stderr
    assert "raised: a worker process of the derivation pool died before finishing its work" in result.stdout
    assert "children: 0" in result.stdout


def _is_positive(col):
    return bool((np.asarray(col) > 0).all())


POS_NEG = np.array([[1.0, -1.0], [2.0, -2.0], [3.0, -3.0]])


@pytest.mark.parametrize("make, X, kept", [
    (lambda g: dc.TA1(np.log, None, ["numeric"], [_is_positive], tgraph=g), POS_NEG, [0]),
    (lambda g: dc.TA1(np.log, None, ["numeric"], [_is_positive], tgraph=g), POS_NEG[:, ::-1].copy(), [1]),
    (lambda g: dc.TA2(np.subtract, "d", ["numeric"], [_is_positive], ["numeric"], [], tgraph=g),
     np.hstack([POS_NEG, POS_NEG[:, :1]]), [(0, 1), (0, 2), (2, 0), (2, 1)]),
    (lambda g: dc.TGen(np.abs, "abs", 1, [["numeric"]], [[_is_positive]], tgraph=g),
     POS_NEG[:, ::-1].copy(), [(1,)]),
])
def test_same_named_columns_get_their_own_verdicts_without_graph(make, X, kept):
    t = make(None).fit(X, None, ["a"] * X.shape[1], ["float64"] * X.shape[1])
    got = getattr(t, "colids_", None) or getattr(t, "colid_pairs_", None) or t.candidates_
    assert sorted(got) == kept
    with np.errstate(all="raise"):
        out = t.transform(X, return_new_cols_only=True)
    assert np.isfinite(out).all()


def test_same_named_columns_share_the_graph_verdict(make_graph):
    # With a graph, verdicts are cached by column name across transforms: the first column's
    # verdict answers for the second.
    calls = []

    def is_positive(col):
        calls.append(1)
        return _is_positive(col)

    for X, kept in [(POS_NEG, [0, 1]), (POS_NEG[:, ::-1].copy(), [])]:
        calls.clear()
        t = dc.TA1(np.log, None, ["numeric"], [is_positive], tgraph=make_graph()).fit(X, None, ["a", "a"], ["float64"] * 2)
        assert t.colids_ == kept and len(calls) == 1
