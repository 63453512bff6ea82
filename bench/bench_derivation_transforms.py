"""TA2 and TA1 of derivation_core beside the plain numpy way, on 10^5 rows.

TA2: "sum" / "diff" / "product" / "divide" over a fixed set of column pairs against a per-pair
numpy loop with one concatenation. TA1: "square" over all columns against one ufunc pass over the
table. Outputs are checked equal first; medians of the timings and their ratios are printed.
"""

import statistics
import time

import numpy as np

from orvane_libs.brivel.transforms import derivation_core as dc

ROWS = 100_000


def median_time(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def bench_ta2(n_pairs=2000):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, 64))
    names = [f"c{i}" for i in range(X.shape[1])]
    for tr_name, ufunc in [("sum", np.add), ("diff", np.subtract), ("product", np.multiply), ("divide", np.true_divide)]:
        t = dc.TransformBase.GetTransformObj(tr_name).fit(X, None, names, [X.dtype] * X.shape[1])
        t.colid_pairs_ = t.colid_pairs_[:n_pairs]
        pairs = t.colid_pairs_

        def plain():
            cols = []
            for a, b in pairs:
                c = ufunc(X[:, a], X[:, b])[:, None]
                c[~np.isfinite(c)] = 0
                cols.append(c)
            return np.concatenate(cols, axis=1)

        np.testing.assert_array_equal(t.transform(X, return_new_cols_only=True), plain())
        ours = median_time(lambda: t.transform(X, return_new_cols_only=True), 3)
        base = median_time(plain, 3)
        print(f"TA2 {tr_name:8s} {len(pairs)} pairs: numpy loop {base:.3f}s  TA2 {ours:.3f}s  speed-up {base / ours:.2f}x")


def bench_ta1(n_cols=500):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(ROWS, n_cols))
    names = [f"c{i}" for i in range(n_cols)]
    t = dc.TransformBase.GetTransformObj("square").fit(X, None, names, [X.dtype] * n_cols)
    np.testing.assert_array_equal(t.transform(X, return_new_cols_only=True), np.square(X))
    ours = median_time(lambda: t.transform(X, return_new_cols_only=True), 3)
    base = median_time(lambda: np.square(X), 3)
    print(f"TA1 square over {n_cols} columns: one ufunc pass {base:.3f}s  TA1 {ours:.3f}s  ratio {ours / base:.2f}x")


if __name__ == "__main__":
    bench_ta1()
    bench_ta2()
