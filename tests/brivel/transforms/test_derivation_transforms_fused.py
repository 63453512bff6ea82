"""The fused paths of TA1 (numpy ufuncs over column runs) and TA2 (native loops for add, subtract,
multiply, true_divide, fmin, fmax) give what the per-candidate computation (exec_tr) gives."""

import numpy as np
import pytest

from orvane_libs.brivel.transforms import derivation_core as dc


def table(dtype=np.float64, rows=300, cols=6, seed=0, order="C"):
    rng = np.random.default_rng(seed)
    X = (rng.normal(size=(rows, cols)) * 4).astype(dtype) if np.dtype(dtype).kind == "f" else \
        rng.integers(-50, 50, size=(rows, cols)).astype(dtype)
    if np.dtype(dtype).kind == "f":
        X[3, 1], X[4, 2], X[5, 0], X[6, 3] = np.nan, np.inf, -np.inf, 0.0
    X[7, 4] = 0
    return np.asarray(X, order=order)


def per_candidate(t, X, items):
    with np.errstate(all="ignore"):
        return np.concatenate([t.exec_tr(i, X) for i in items], axis=1)


def check(t, X, items):
    with np.errstate(all="ignore"):
        new = t.transform(X, return_new_cols_only=True)
        names = list(t.new_column_names_)
        whole = t.transform(X)
    want = per_candidate(t, X, items)
    np.testing.assert_array_equal(new, want)
    assert new.dtype == want.dtype and t.new_column_dtypes_ == [want.dtype] * want.shape[1]
    np.testing.assert_array_equal(whole, np.concatenate([X, want], axis=1))
    assert t.new_column_names_ == names and len(t.new_column_as_json_objects_) == want.shape[1]
    assert not np.shares_memory(new, X)
    return new


@pytest.mark.parametrize("tr_name", ["sum", "diff", "product", "divide", "min", "max"])
@pytest.mark.parametrize("dtype, order", [(np.float64, "C"), (np.float32, "C"), (np.float64, "F"), (np.int64, "C")])
def test_ta2_fused_equals_per_pair(tr_name, dtype, order):
    X = table(dtype, order=order)
    names = [f"c{i}" for i in range(X.shape[1])]
    t = dc.TransformBase.GetTransformObj(tr_name).fit(X, None, names, [X.dtype] * X.shape[1])
    new = check(t, X, range(len(t.colid_pairs_)))
    if np.dtype(dtype).kind == "f":
        assert np.isfinite(new).all()


def test_ta2_strided_view_and_negative_positions():
    X = table(cols=8)[::2, ::2]
    t = dc.TA2(np.subtract, "d", ["numeric"], None, ["numeric"], None).fit(X, None, list("abcd"), [X.dtype] * 4)
    t.colid_pairs_ = [(0, -1), (-2, 1)]
    check(t, X, range(2))
    assert t.new_column_names_ == ["d(a__d)", "d(c__b)"]


def test_ta2_other_ufuncs_and_overrides_are_called_as_given():
    X = table()
    names = [f"c{i}" for i in range(X.shape[1])]
    hyp = dc.TA2(np.hypot, None, ["numeric"], None, ["numeric"], None).fit(X, None, names, [X.dtype] * 6)
    check(hyp, X, range(len(hyp.colid_pairs_)))

    calls = []

    class Counted(dc.TA2):
        def exec_tr(self, i, df_):
            calls.append(i)
            return super().exec_tr(i, df_)

    t = Counted(np.add, "sum", ["numeric"], None, ["numeric"], None).fit(X, None, names, [X.dtype] * 6)
    t.transform(X)
    assert calls == list(range(len(t.colid_pairs_)))


UNARY = ["sqrt", "log", "exp", "round", "square", "cbrt", "tanh", "sin", "cos", "tan", "abs"]


@pytest.mark.parametrize("tr_name", UNARY)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_ta1_fused_equals_per_column(tr_name, dtype):
    X = np.abs(table(dtype, rows=2000, cols=7)) + dtype(0.25)
    X[:, 3] = -X[:, 3]  # sqrt and log skip this column: two runs of columns
    names = [f"c{i}" for i in range(X.shape[1])]
    t = dc.TransformBase.GetTransformObj(tr_name).fit(X, None, names, [X.dtype] * X.shape[1])
    check(t, X, t.colids_)


def test_ta1_integer_table_and_object_ufunc():
    X = np.abs(table(np.int64))
    names = [f"c{i}" for i in range(X.shape[1])]
    sq = dc.TA1(np.sqrt, "sqrt", ["numeric"]).fit(X, None, names, [X.dtype] * 6)
    new = check(sq, X, sq.colids_)
    assert new.dtype == np.float64
    plain = dc.TA1(lambda c: c + 1, "inc", ["numeric"]).fit(X, None, names, [X.dtype] * 6)
    np.testing.assert_array_equal(plain.transform(X, return_new_cols_only=True), X + 1)
    # an object-valued ufunc goes the per-column way, whose NaN test refuses object columns
    as_objects = np.frompyfunc(lambda v: v + 1, 1, 1)
    t = dc.TA1(as_objects, "inc", ["numeric"]).fit(X, None, names, [X.dtype] * 6)
    with pytest.raises(TypeError):
        t.transform(X, return_new_cols_only=True)


def test_ta2_fused_path_starts_no_thread(run_python):
    # A sampler thread counts the process's threads while the native loop runs without the GIL;
    # the library starts none of its own, so only the sampler is ever added.
    run = run_python("""
        import os, threading
        import numpy as np
        from orvane_libs.brivel.transforms import derivation_core as dc

        X = np.random.default_rng(0).normal(size=(100_000, 24))
        t = dc.TransformBase.GetTransformObj("sum").fit(X, None, [f"c{i}" for i in range(24)], [X.dtype] * 24)
        t.transform(X, return_new_cols_only=True)
        before = len(os.listdir("/proc/self/task"))
        done, most = threading.Event(), [0]

        def sample():
            while not done.is_set():
                most[0] = max(most[0], len(os.listdir("/proc/self/task")))

        sampler = threading.Thread(target=sample)
        sampler.start()
        for _ in range(5):
            t.transform(X, return_new_cols_only=True)
        done.set()
        sampler.join()
        print(before, most[0])
    """, timeout=120, check=True)
    before, most = map(int, run.stdout.split())
    assert most == before + 1, run.stdout
