"""Side-by-side timings of the derivation operators and formulas (not a test).

    PYTHONPATH=python python bench/bench_derivation_ops.py [rows ...]      (default: 1000000)

Each operator or formula runs against the pandas / numpy / SciPy way a user would write it
(`value_counts` + `map`, `groupby().transform`, `apply(str)` + `apply(hash)`, the `dt` accessors,
numpy expressions); outputs are compared first, then medians and ratios are printed. The pair
hash equals the interpreter's hash of the same text when hash randomisation is off, so the
script runs itself with PYTHONHASHSEED=0 to compare it with `apply(hash)`.
"""
import os
import statistics
import sys
import timeit
import warnings

if os.environ.get("PYTHONHASHSEED") != "0":
    os.execve(sys.executable, [sys.executable] + sys.argv, dict(os.environ, PYTHONHASHSEED="0"))

import numpy as np
import pandas as pd
import scipy.special

from orvane_libs.brivel.transforms import derivation_addons as A
from orvane_libs.brivel.transforms import derivation_formulas as F

warnings.simplefilter("ignore")


def timed(fn, reps):
    """(median seconds of `reps` calls, the result of one call)."""
    return statistics.median(timeit.repeat(fn, number=1, repeat=reps)), fn()


def same(a, b, exact):
    a = np.asarray(a)
    b = np.asarray(b)
    if a.shape != b.shape:
        return False
    if exact or a.dtype.kind not in "fc":
        return np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    return np.allclose(a, b, rtol=1e-14, atol=0, equal_nan=True)


def row(name, ours, theirs, reps=5, exact=True):
    t_ours, out_ours = timed(ours, reps)
    t_theirs, out_theirs = timed(theirs, reps)
    if not same(out_ours, out_theirs, exact):
        raise SystemExit(f"{name}: outputs differ")
    print(f"  {name:<34} {t_ours * 1e3:9.2f} ms  {t_theirs * 1e3:9.2f} ms  {t_theirs / t_ours:6.1f}x")


def run(rows):
    rng = np.random.default_rng(7)
    print(f"\n{rows} rows                          orvane_libs     pandas/numpy   ratio")
    keys = rng.integers(0, 1000, rows)
    X1 = keys.reshape(-1, 1)
    s = pd.Series(keys)

    print(" Frequency (1000 distinct int keys)")
    row("fit + transform", lambda: A.Frequency().fit(X1).transform(X1).values,
        lambda: s.map(s.value_counts()).values)
    f = A.Frequency().fit(X1)
    counts = s.value_counts()
    row("transform", lambda: f.transform(X1).values, lambda: s.map(counts).values)

    print(" group-by aggregates (1000 int groups, float64 values)")
    values = rng.normal(size=rows) * 100
    X2 = np.column_stack([keys.astype(np.float64), values])
    df = pd.DataFrame(X2)
    for cls, how in [(A.GroupByMean, "mean"), (A.GroupByStd, "std"), (A.GroupByMedian, "median"),
                     (A.GroupByMin, "min"), (A.GroupByMax, "max")]:
        row(f"{how}: fit + transform", lambda cls=cls: cls().fit(X2).transform(X2).values,
            lambda how=how: df.groupby(0)[1].transform(how).values, exact=how in ("min", "max", "median"))

    print(" NXOR")
    n = A.NXOR().fit(X2)
    row("transform", lambda: n.transform(X2), lambda: (X2[:, 0] - n.m1) * (X2[:, 1] - n.m2))

    print(" hash_pair (two int columns, and int with text)")
    y = rng.integers(0, 100000, rows)
    xs, ys = pd.Series(keys), pd.Series(y)
    row("int, int series", lambda: F.hash_pair(xs, ys).values,
        lambda: (xs.apply(str) + "," + ys.apply(str)).apply(hash).values, reps=3)
    fl = pd.Series(np.round(rng.normal(size=rows) * 100, 3))
    row("int, float series", lambda: F.hash_pair(xs, fl).values,
        lambda: (xs.apply(str) + "," + fl.apply(str)).apply(hash).values, reps=3)
    words = pd.Series(np.array(["alpha", "beta", "gamma", "delta"], object)[rng.integers(0, 4, rows)])
    row("int, text series", lambda: F.hash_pair(xs, words).values,
        lambda: (xs.apply(str) + "," + words.apply(str)).apply(hash).values, reps=3)
    stamps = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 50000, rows), unit="h"))
    row("datetime, int series", lambda: F.hash_pair(stamps, xs).values,
        lambda: (stamps.apply(str) + "," + xs.apply(str)).apply(hash).values, reps=3)
    masked = pd.Series(pd.array(fl.where(rng.random(rows) > 0.1), dtype="Float64"))  # with -0.0 and missing
    row("Float64, int series", lambda: F.hash_pair(masked, xs).values,
        lambda: (masked.apply(str).astype(object) + "," + xs.apply(str)).apply(hash).values, reps=3)
    sparse = pd.Series(pd.arrays.SparseArray(np.where(rng.random(rows) > 0.9, fl, 0.0), fill_value=0.0))
    row("Sparse[float64] (10% stored), int", lambda: F.hash_pair(sparse, xs).values,
        lambda: (sparse.apply(str).astype(object) + "," + xs.apply(str)).apply(hash).values, reps=3)

    print(" date parts (epoch nanoseconds 1950..2050)")
    epochs = pd.Series(rng.integers(-630_000_000, 2_524_000_000, rows) * 1_000_000_000)

    def pandas_dates():
        d = pd.to_datetime(epochs)
        return pd.DataFrame({"day": d.dt.day, "week": d.dt.isocalendar().week, "month": d.dt.month,
                             "year": d.dt.year, "dayofweek": d.dt.dayofweek, "hour": d.dt.hour}).astype(np.int64).values

    row("date_extract", lambda: F.date_extract(epochs).values, pandas_dates, reps=3)
    local = pd.Series(pd.to_datetime(epochs).dt.tz_localize("UTC").dt.tz_convert("Asia/Kolkata"))

    def pandas_local_dates():
        d = local.dt
        return pd.DataFrame({"day": d.day, "week": d.isocalendar().week, "month": d.month,
                             "year": d.year, "dayofweek": d.dayofweek, "hour": d.hour}).astype(np.int64).values

    row("date_extract (zone-aware)", lambda: F.date_extract(local).values, pandas_local_dates, reps=3)

    print(" formulas (float64 columns; epochs for speed)")
    a, b, c, d = (rng.normal(size=rows) * 50 for _ in range(4))
    a32 = a.astype(np.float32)
    row("distance", lambda: F.distance(a, b, c, d), lambda: ((a - c) * (a - c) + (b - d) * (b - d)) ** 0.5)
    row("m_distance", lambda: F.m_distance(a, b, c, d), lambda: abs(a - c) + abs(b - d))
    t1 = rng.integers(0, 10 ** 15, rows)
    t2 = t1 + rng.integers(1, 10 ** 12, rows)
    row("speed", lambda: F.speed(a, t1, t2), lambda: a / (t2 - t1))
    row("cube", lambda: F.cube(a), lambda: np.power(a, 3))
    row("cube (float32)", lambda: F.cube(a32), lambda: np.power(a32, 3))
    ints = rng.integers(-1000, 1000, rows)
    row("cube (int64)", lambda: F.cube(ints), lambda: np.power(ints, 3))
    ints32 = ints.astype(np.int32)
    row("cube (int32)", lambda: F.cube(ints32), lambda: np.power(ints32, 3))
    row("sigmoid", lambda: F.sigmoid(a), lambda: scipy.special.expit(a))
    row("sigmoid (float32)", lambda: F.sigmoid(a32), lambda: scipy.special.expit(a32))


if __name__ == "__main__":
    for n in [int(v) for v in sys.argv[1:]] or [1_000_000]:
        run(n)
