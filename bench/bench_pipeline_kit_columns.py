"""Side-by-side timings of the column kernels of orvane_libs.utils.pipeline_kit.

For each kernel, on object columns of 10**6 cells (texts, numbers, NaN and None mixed; low and
high cardinality), in one process: this module; a straightforward numpy/pandas implementation of
the same behaviour written in Python; and the nearest pandas tool. Outputs are checked equal
first, then medians and ratios are printed.

    PYTHONPATH=python python bench/bench_pipeline_kit_columns.py [--rows N] [--repeat R]
"""
import argparse
import hashlib
import statistics
import time
import warnings

import numpy as np
import pandas as pd

from orvane_libs.utils import pipeline_kit as pk

MARKERS = pk.global_missing_values_reference_list
warnings.filterwarnings("ignore", message="Could not infer format")


# ------------------------------------------------------------------ data

def make_column(n, cardinality, rng):
    if cardinality == "low":
        words = np.array(["New York", "Paris", "Los Angeles", "Rome", "San José", "a-b", "x y z",
                          "Berlin", "Oslo", "Tokyo", "?", ""], dtype=object)
        col = words[rng.integers(0, len(words), n)]
    else:
        ids = rng.integers(0, 10 * n, n)
        col = np.array([f"item {i}" if i % 3 else f"id{i}" for i in ids], dtype=object)
    r = rng.random(n)
    col[r < 0.03] = np.nan
    col[(r >= 0.03) & (r < 0.05)] = None
    nums = (r >= 0.05) & (r < 0.08)
    col[nums] = rng.normal(size=int(nums.sum())).round(2)
    return col


def make_text_column(n, cardinality, rng):
    """Texts, markers and nulls only: a categorical column as the encoders see it."""
    col = make_column(n, cardinality, rng)
    num = np.array([isinstance(v, float) and v == v for v in col])
    col[num] = "?"
    return col


# ------------------------------------------------------------------ straightforward versions

def md5_int(t):
    return int(hashlib.md5(t.encode(), usedforsecurity=False).hexdigest(), 16)


def straight_compress(X, misslist, mode):
    texts = X.astype(str)
    nulls = pd.isna(X)
    if mode == "string":
        for i, t in enumerate(texts):
            if nulls[i] or t in misslist or t.isalnum():
                continue
            X[i] = "".join(t.split())
        return X
    return np.array([np.nan if nulls[i] or t in misslist else md5_int(str(t))
                     for i, t in enumerate(texts)], dtype=object)


def pandas_compress(X):
    """Series.str: whitespace removal of the text cells (no marker or alphanumeric rules)."""
    s = pd.Series(X)
    return s.str.replace(r"\s+", "", regex=True).to_numpy()


def pandas_hash(X):
    """pandas' own row hash (not MD5): timing only."""
    return pd.util.hash_pandas_object(pd.Series(X).astype(str), index=False).to_numpy()


def straight_categories(X, cat_indices, markers):
    out = []
    cols = 1 if X.ndim == 1 else X.shape[1]
    for j in range(cols):
        if j not in cat_indices:
            continue
        col = X if cols == 1 else X[:, j]
        marker_set = {m for m in markers if not pd.isna(m)}
        missing = pd.isna(col) | np.array([v in marker_set for v in col])
        kept = col[~missing]
        try:
            labels = np.unique(kept)
        except TypeError:
            labels = np.unique(kept.astype(str))
        labels = labels.tolist()
        if all(isinstance(v, str) for v in labels):
            labels = [v if v.isalnum() else "".join(v.split()) for v in labels]
        out.append(labels)
    return out


def pandas_categories(X, cat_indices, markers):
    out = []
    for j in range(X.shape[1]):
        if j not in cat_indices:
            continue
        s = pd.Series(X[:, j])
        s = s[~s.isin([m for m in markers if not pd.isna(m)])].dropna()
        labels = sorted(pd.unique(s).tolist())
        out.append([v if v.isalnum() else "".join(v.split()) for v in labels])
    return out


def straight_constant(X, markers):
    out = []
    marker_set = {m for m in markers if not pd.isna(m)}
    for j in range(X.shape[1]):
        col = X[:, j]
        missing = pd.isna(col) | np.array([v in marker_set for v in col])
        kept = col[~missing]
        try:
            u = np.unique(kept)
        except TypeError:
            u = np.unique(kept.astype(str))
        if len(u) == 1:
            out.append(j)
    return out


def pandas_constant(X, markers):
    out = []
    non_null = [m for m in markers if not pd.isna(m)]
    for j in range(X.shape[1]):
        s = pd.Series(X[:, j])
        if s[~s.isin(non_null)].nunique(dropna=True) == 1:
            out.append(j)
    return out


# ------------------------------------------------------------------ timing

def median_time(fn, make_args, repeat):
    times = []
    for _ in range(repeat):
        args = make_args()
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def same(a, b):
    a, b = list(a), list(b)
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        xn = isinstance(x, float) and x != x
        yn = isinstance(y, float) and y != y
        if xn or yn:
            if not (xn and yn):
                return False
        elif x != y:
            return False
    return True


def report(title, rows):
    base = rows[0][1]
    print(f"\n{title}")
    for name, t in rows:
        ratio = t / base
        print(f"  {name:<46s} {t * 1e3:10.1f} ms   x{ratio:7.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10 ** 6)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n, rep = args.rows, args.repeat
    rng = np.random.default_rng(0)

    for card in ("low", "high"):
        col = make_column(n, card, rng)

        # compress_str_column, mode "string" (in place: each run gets a fresh copy)
        mine = pk.compress_str_column(col.copy(), MARKERS)
        ref = straight_compress(col.copy(), MARKERS, "string")
        assert same(mine, ref), "string mode differs from the straightforward version"
        text_cells = np.array([isinstance(v, str) and v not in MARKERS for v in col])
        assert same(pandas_compress(col.copy())[text_cells], mine[text_cells])
        report(f"compress_str_column string, {card} cardinality, {n} cells", [
            ("pipeline_kit.compress_str_column", median_time(pk.compress_str_column, lambda: (col.copy(), MARKERS), rep)),
            ("straightforward (astype(str) + loop)", median_time(straight_compress, lambda: (col.copy(), MARKERS, "string"), rep)),
            ("pandas Series.str.replace(r'\\s+', '')", median_time(pandas_compress, lambda: (col.copy(),), rep)),
        ])

        # compress_str_column, hash mode
        mine = pk.compress_str_column(col, MARKERS, "hash")
        ref = straight_compress(col.copy(), MARKERS, "hash")
        assert same(mine, ref), "hash mode differs from the straightforward version"
        report(f"compress_str_column hash (MD5), {card} cardinality, {n} cells", [
            ("pipeline_kit.compress_str_column", median_time(pk.compress_str_column, lambda: (col, MARKERS, "hash"), rep)),
            ("straightforward (hashlib per text)", median_time(straight_compress, lambda: (col.copy(), MARKERS, "hash"), rep)),
            ("pandas hash_pandas_object (not MD5)", median_time(pandas_hash, lambda: (col,), rep)),
        ])

        # numpy_get_categories on a 10**6 x 2 table, column 0 categorical text
        T = np.empty((n, 2), dtype=object)
        T[:, 0] = make_text_column(n, card, rng)
        T[:, 1] = rng.normal(size=n)
        mine = pk.numpy_get_categories(T, [0], MARKERS)
        assert mine == straight_categories(T, [0], MARKERS)
        assert mine == pandas_categories(T, [0], MARKERS)
        report(f"numpy_get_categories, {card} cardinality, {n} cells", [
            ("pipeline_kit.numpy_get_categories", median_time(pk.numpy_get_categories, lambda: (T, [0], MARKERS), rep)),
            ("straightforward (isna/in + np.unique)", median_time(straight_categories, lambda: (T, [0], MARKERS), rep)),
            ("pandas isin/dropna/unique", median_time(pandas_categories, lambda: (T, [0], MARKERS), rep)),
        ])

    # get_constant_column_indices_missingvalues: 4 object columns of 10**6 cells
    C = np.empty((n, 4), dtype=object)
    r = rng.random(n)
    C[:, 0] = "same"
    C[r < 0.1, 0] = np.nan
    C[r > 0.95, 0] = "?"
    C[:, 1] = 3.0
    C[r < 0.1, 1] = None
    C[:, 2] = make_column(n, "high", rng)
    C[:, 3] = "a"
    C[r > 0.999, 3] = "b"
    mine = pk.get_constant_column_indices_missingvalues(C, MARKERS)
    assert mine == straight_constant(C, MARKERS) == pandas_constant(C, MARKERS) == [0, 1]
    report(f"get_constant_column_indices_missingvalues, 4 columns x {n} cells", [
        ("pipeline_kit.get_constant_column_indices_missingvalues",
         median_time(pk.get_constant_column_indices_missingvalues, lambda: (C, MARKERS), rep)),
        ("straightforward (isna/in + np.unique)", median_time(straight_constant, lambda: (C, MARKERS), rep)),
        ("pandas isin + nunique", median_time(pandas_constant, lambda: (C, MARKERS), rep)),
    ])


if __name__ == "__main__":
    main()
