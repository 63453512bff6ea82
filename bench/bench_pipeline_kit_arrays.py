"""Side-by-side timings of the pipeline_kit column kernels on object columns of 10**6 cells.

For each kernel: this module, a straightforward numpy/pandas implementation of the same behaviour
written in Python, and the nearest pandas tool. Outputs are compared first; then the medians and
ratios are printed. Run: PYTHONPATH=python python bench/bench_pipeline_kit_arrays.py [rows]
"""
import logging
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd

from orvane_libs.utils import pipeline_kit as pk

warnings.simplefilter("ignore")
logging.getLogger("orvane_libs").setLevel(logging.ERROR)  # the mixed-type retry warns on every call
N = int(sys.argv[1]) if len(sys.argv) > 1 else 10 ** 6
nan = np.nan
MARKERS = ("?", "", "-", nan)
rng = np.random.default_rng(33)


def column(kind):
    if kind == "low":
        pool = np.array(["a", "b", "c", "?", "", nan, None, "1", "2.5", 3, 4.5, "-", "x y"], dtype=object)
        return pool[rng.integers(0, len(pool), N)]
    ids = rng.integers(0, N, N)
    col = np.array([f"id{i}" for i in ids], dtype=object)
    r = rng.random(N)
    col[r < 0.1] = nan
    col[(r >= 0.1) & (r < 0.15)] = None
    nums = (r >= 0.15) & (r < 0.25)
    col[nums] = ids[nums].astype(float) / 7
    return col


def numeric_text(kind):
    if kind == "low":
        pool = np.array(["1", "2.5", "?", "abc", nan, " 7 ", "-3", "1e3", None], dtype=object)
        return pool[rng.integers(0, len(pool), N)]
    vals = rng.random(N) * 1000
    col = np.array([f"{v:.3f}" if i % 10 else "?" for i, v in enumerate(vals)], dtype=object)
    col[rng.random(N) < 0.05] = nan
    return col


# --- straightforward implementations (the behaviour written plainly in Python) -------------------

def py_isin(X, refs):
    refs = list(refs)
    nulls = [r for r in refs if pd.isnull(r)]
    values = set(r for r in refs if not pd.isnull(r))
    member = np.vectorize(lambda x: x in values, otypes=[bool])(X)
    return (pd.isnull(X) | member) if nulls else member


def py_indicator_mask(s, X):
    return np.vectorize(lambda x: x in s, otypes=[bool])(X)


def py_missing_indicator(X, markers):
    masks, found = [], []
    for m in markers:
        mask = py_isin(X, [m])
        if mask.any():
            masks.append(mask)
            found.append(m)
    cum = masks[0]
    for m in masks[1:]:
        cum = cum | m
    return cum, masks, found


def py_unique(X, excl):
    X = X[~py_isin(X, excl)]
    try:
        return np.unique(X, return_counts=True)
    except TypeError:
        return np.unique(X.astype(str), return_counts=True)


def py_isint(v):
    if type(v) is int:
        return True
    try:
        int(v)
        return True
    except ValueError:
        return False


def py_isfloat(v):
    try:
        float(v)
        return True
    except (ValueError, TypeError):
        return False


def py_floatstr2float(X, markers):
    Y = np.empty(len(X))
    for i, v in enumerate(X):
        if v in markers or not py_isfloat(v):
            Y[i] = nan
        else:
            Y[i] = float(v)
    return Y


def py_isintstr(X, markers):
    flag = True
    for v in X:
        if v in markers:
            continue
        if py_isint(v):
            flag = False
    return flag


def py_float2str_entries(X):
    for i in range(X.shape[0]):
        e = X[i]
        if isinstance(e, str):
            continue
        if pd.isnull(e):
            X[i] = "?"
        elif isinstance(e, float):
            X[i] = str(int(e)) if e.is_integer() else str(e)
        else:
            X[i] = str(e)
    return X


def py_whatis(X, markers):
    markers = list(markers)
    cum, _, found = py_missing_indicator(X, markers)
    XX, counts = py_unique(X[~cum], [])
    kinds = []
    for e in XX:
        if isinstance(e, str):
            if py_isint(e) and "." not in e:
                kinds.append("int_str")
            elif py_isfloat(e) and "." in e:
                kinds.append("float_str")
            else:
                kinds.append("char_str")
        elif isinstance(e, float):
            kinds.append("float_int_num" if e.is_integer() else "float_num")
        else:
            kinds.append("Unknown")
    found_kinds = sorted(set(kinds))
    return found, (found_kinds[0] if len(found_kinds) == 1 else "char_str")


# --- harness ---------------------------------------------------------------------------------------

def timed(fn, reps):
    ts = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        ts.append(time.perf_counter() - t)
    return statistics.median(ts)


def same(a, b):
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(x is y or same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        if a.dtype.kind == "f" and b.dtype.kind == "f":
            return np.array_equal(a, b, equal_nan=True)
        return a.shape == b.shape and a.tolist() == b.tolist()
    return a == b


ROWS = []


def bench(name, kind, ours, plain, tool=None, tool_same=None, copy_input=None):
    r_ours, r_plain = ours(), plain()
    assert same(r_ours, r_plain), f"{name}/{kind}: outputs differ from the straightforward implementation"
    t_ours = timed(ours, 5)
    t_plain = timed(plain, 2)
    t_tool, note = None, ""
    if tool is not None:
        r_tool = tool()
        comparable = tool_same(r_ours, r_tool) if tool_same else same(r_ours, r_tool)
        note = "" if comparable else " (pandas answer differs)"
        t_tool = timed(tool, 3)
    ROWS.append((name, kind, t_ours, t_plain, t_tool, note))
    tool_txt = f"{t_tool * 1e3:9.1f} ms  x{t_tool / t_ours:6.1f}{note}" if t_tool else ""
    print(f"{name:34s} {kind:5s} ours {t_ours * 1e3:8.1f} ms | plain {t_plain * 1e3:9.1f} ms  x{t_plain / t_ours:6.1f} "
          f"| pandas {tool_txt}", flush=True)


def main():
    print(f"rows: {N}")
    for kind in ("low", "high"):
        col = column(kind)
        s = pd.Series(col)
        refs = ["?", "", "-", nan]
        bench("numpy_isin", kind, lambda: pk.numpy_isin(col, refs), lambda: py_isin(col, refs),
              lambda: (s.isna() | s.isin(["?", "", "-"])).to_numpy())
        ref_set = {"?", "", "-", "a"}
        bench("indicator_mask", kind, lambda: pk.indicator_mask(ref_set, col), lambda: py_indicator_mask(ref_set, col),
              lambda: s.isin(ref_set).to_numpy())
        bench("numpy_compute_missing_indicator", kind, lambda: pk.numpy_compute_missing_indicator(col, MARKERS),
              lambda: py_missing_indicator(col, MARKERS),
              lambda: [s.isna().to_numpy() if pd.isnull(m) else s.eq(m).to_numpy() for m in MARKERS],
              tool_same=lambda a, b: all(same(m, b[i]) for i, m in enumerate(a[1])))
        bench("get_unique_values", kind, lambda: pk.get_unique_values(col, [nan], return_counts=True),
              lambda: py_unique(col, [nan]), lambda: pd.unique(s.dropna()),
              tool_same=lambda a, b: len(a[0]) == len(b))
        bench("numpy_whatis", kind, lambda: pk.numpy_whatis(col, MARKERS)[:2] if kind == "low" else pk.numpy_whatis(col, MARKERS),
              lambda: py_whatis(col, MARKERS), lambda: pd.api.types.infer_dtype(s, skipna=True),
              tool_same=lambda a, b: False)
        text = numeric_text(kind)
        ts = pd.Series(text)
        bench("numpy_floatstr2float", kind, lambda: pk.numpy_floatstr2float(text, ["?"]),
              lambda: py_floatstr2float(text, ["?"]),
              lambda: pd.to_numeric(ts, errors="coerce").to_numpy())
        im = ["?", None, nan]
        bench("numpy_isintstr", kind, lambda: pk.numpy_isintstr(text, im), lambda: py_isintstr(text, im),
              lambda: not ts.dropna()[~ts.dropna().isin(["?"])].str.fullmatch(r"\s*[+-]?\d+\s*").any())
        bench("numpy_column_float2str (entries)", kind,
              lambda: pk.numpy_column_float2str(col.copy(), False), lambda: py_float2str_entries(col.copy()),
              lambda: s.astype(str).to_numpy(), tool_same=lambda a, b: False)
        bench("numpy_column_float2str (fast)", kind, lambda: pk.numpy_column_float2str(col),
              lambda: col.astype(str), lambda: s.astype(str).to_numpy(), tool_same=lambda a, b: False)


if __name__ == "__main__":
    main()
