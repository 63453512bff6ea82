"""TA2 and TA1 of derivation_core beside the plain numpy way, on 10^5 rows.

TA2: "sum" / "diff" / "product" / "divide" over 2,000 column pairs against the straightforward
per-pair numpy loop (ufunc on the two columns, NaN/infinity zeroed, one concatenation at the end).
TA1: "square" and "log" over 500 columns against one pass of the ufunc over the table.
Naming and lineage: TA1 over 1,000 ... 16,000 one-row columns (time per column should stay flat).
Outputs are checked equal first; medians of the timings, their ratios and the peak memory that
numpy allocated during the call (tracemalloc) are printed.

    PYTHONPATH=python python bench/bench_derivation_transforms.py
"""

import gc
import statistics
import time
import tracemalloc

import numpy as np

from orvane_libs.brivel.transforms import derivation_core as dc

ROWS = 100_000


def median_time(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def peak_mb(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    out = fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del out
    return peak / 2**20


def bench_ta2(n_pairs=2000, n_cols=64):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, n_cols))
    X[rng.integers(0, ROWS, 50), rng.integers(0, n_cols, 50)] = 0.0  # some zero divisors
    names = [f"c{i}" for i in range(n_cols)]
    print(f"TA2, {ROWS} rows x {n_cols} columns ({X.nbytes / 2**20:.0f} MB), {n_pairs} pairs "
          f"(output {ROWS * n_pairs * 8 / 2**20:.0f} MB)")
    for tr_name, ufunc in [("sum", np.add), ("diff", np.subtract), ("product", np.multiply), ("divide", np.true_divide)]:
        t = dc.TransformBase.GetTransformObj(tr_name).fit(X, None, names, [X.dtype] * n_cols)
        t.colid_pairs_ = t.colid_pairs_[:n_pairs]
        pairs = t.colid_pairs_

        def plain():
            cols = []
            with np.errstate(divide="ignore", invalid="ignore"):
                for a, b in pairs:
                    c = ufunc(X[:, a], X[:, b])[:, None]
                    c[~np.isfinite(c)] = 0
                    cols.append(c)
            return np.concatenate(cols, axis=1)

        def ours():
            return t.transform(X, return_new_cols_only=True)

        np.testing.assert_array_equal(ours(), plain())
        assert len(t.new_column_names_) == n_pairs
        base = median_time(plain, 2)
        mine = median_time(ours, 3)
        print(f"  {tr_name:8s} numpy loop {base:7.3f} s  TA2 {mine:6.3f} s  speed-up {base / mine:5.1f}x   "
              f"peak MB numpy loop {peak_mb(plain):6.0f}  TA2 {peak_mb(ours):6.0f}")


def bench_ta1(n_cols=500):
    rng = np.random.default_rng(1)
    X = np.abs(rng.normal(size=(ROWS, n_cols))) + 0.5
    names = [f"c{i}" for i in range(n_cols)]
    print(f"TA1, {ROWS} rows x {n_cols} columns")
    for tr_name, ufunc in [("square", np.square), ("log", np.log)]:
        t = dc.TransformBase.GetTransformObj(tr_name).fit(X, None, names, [X.dtype] * n_cols)
        assert t.colids_ == list(range(n_cols))
        np.testing.assert_array_equal(t.transform(X, return_new_cols_only=True), ufunc(X))
        mine = median_time(lambda: t.transform(X, return_new_cols_only=True), 5)
        base = median_time(lambda: ufunc(X), 5)
        print(f"  {tr_name:8s} one ufunc pass {base:6.3f} s  TA1 {mine:6.3f} s  ratio {mine / base:4.2f}x   "
              f"peak MB one pass {peak_mb(lambda: ufunc(X)):5.0f}  TA1 "
              f"{peak_mb(lambda: t.transform(X, return_new_cols_only=True)):5.0f}")


def bench_naming():
    print("TA1 naming and lineage, 1 row (columns named alike, so every name is checked against all taken)")
    for n in [1000, 4000, 16000, 64000]:
        X = np.ones((1, n))
        names = [f"abs(c{i - 1})" if i % 2 else f"c{i}" for i in range(n)]
        t = dc.TA1(np.abs, "abs", ["numeric"]).fit(X, None, names, [X.dtype] * n)

        def run():
            t._fixed_names_ = {}  # names are fixed once per fit: time the first transform
            t.transform(X)

        s = median_time(run, 3)
        gc.disable()
        try:
            quiet = median_time(run, 3)
        finally:
            gc.enable()
        print(f"  {n:6d} columns: {s * 1e3:7.1f} ms  {s / n * 1e6:5.2f} us per column   "
              f"(cyclic gc off: {quiet / n * 1e6:5.2f} us per column)")


if __name__ == "__main__":
    bench_ta1()
    bench_naming()
    bench_ta2()
