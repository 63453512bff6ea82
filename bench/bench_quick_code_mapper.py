"""QuickCodeMapper against scikit-learn's OrdinalEncoder and a pandas Categorical encoding.

10^6 rows by 10 object columns (five of low and five of high cardinality, about 2 % NaN, and
values unseen in fit at transform), in two forms: equal texts sharing one object (as CSV loading
gives) and one new object per cell (as JSON loading gives); then 10^6 rows by 10 float columns
with the same traits. Besides scikit-learn and pandas' Categorical, the expert way: pd.factorize
each column, then look the distinct values up among the categories. Outputs are checked equal
first; then the median of several transforms is printed.

    PYTHONPATH=python python bench/bench_quick_code_mapper.py [--rows N] [--repeat R]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd
from sklearn.preprocessing import OrdinalEncoder

from orvane_libs.sklearn.quick_code_mapper import QuickCodeMapper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import rebuilt  # noqa: E402


def make_object_data(rng, rows):
    cols_fit, cols_new = [], []
    for j in range(10):
        card = 12 if j < 5 else 100_000
        pool = np.array([f"c{j}_{k}" for k in range(card)] + [f"new{j}_{k}" for k in range(card // 10 + 1)],
                        dtype=object)
        fit_idx = rng.integers(0, card, rows)
        new_idx = rng.integers(0, len(pool), rows)  # about 9 % unseen values
        fit_col, new_col = pool[fit_idx], pool[new_idx]
        fit_col[rng.random(rows) < 0.02] = np.nan
        new_col[rng.random(rows) < 0.02] = np.nan
        cols_fit.append(fit_col)
        cols_new.append(new_col)
    return np.column_stack(cols_fit), np.column_stack(cols_new)


def make_numeric_data(rng, rows):
    cols_fit, cols_new = [], []
    for j in range(10):
        card = 12 if j < 5 else 100_000
        fit_col = rng.integers(0, card, rows).astype(np.float64)
        new_col = rng.integers(0, card + card // 10 + 1, rows).astype(np.float64)
        fit_col[rng.random(rows) < 0.02] = np.nan
        new_col[rng.random(rows) < 0.02] = np.nan
        cols_fit.append(fit_col)
        cols_new.append(new_col)
    return np.column_stack(cols_fit), np.column_stack(cols_new)


def encoders():
    sk = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1)
    quick = QuickCodeMapper(handle_unknown="use_encoded_value")
    quick.unknown_value = -1  # the class has no constructor parameter for it
    return sk, quick


def pandas_encode(categories, X):
    """The straightforward way: pandas Categorical codes per column."""
    out = np.empty(X.shape, dtype=np.float64)
    for i, cats in enumerate(categories):
        col = X[:, i]
        known = cats[~pd.isna(cats)] if cats.dtype == object else cats[~np.isnan(cats)]
        codes = pd.Categorical(col, categories=known).codes.astype(np.float64)
        codes[pd.isna(col)] = np.nan
        out[:, i] = codes
    return out


def expert_encode(categories, X):
    """The expert way: factorize each column, then find the distinct values among the categories."""
    out = np.empty(X.shape, dtype=np.float64)
    for i, cats in enumerate(categories):
        codes, uniques = pd.factorize(X[:, i], use_na_sentinel=True)
        known = cats[~pd.isna(cats)] if cats.dtype == object else cats[~np.isnan(cats)]
        at = pd.Index(known).get_indexer(uniques).astype(np.float64)
        at = np.append(at, np.nan)  # code -1: a missing cell
        out[:, i] = at[codes]
    return out


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def run(title, X_fit, X_new, repeat):
    sk, quick = encoders()
    sk.fit(X_fit)
    quick.fit(X_fit)
    expected = sk.transform(X_new)
    np.testing.assert_array_equal(quick.transform(X_new), expected)
    np.testing.assert_array_equal(pandas_encode(sk.categories_, X_new), expected)
    np.testing.assert_array_equal(expert_encode(sk.categories_, X_new), expected)
    t_sk = median_time(lambda: sk.transform(X_new), repeat)
    t_quick = median_time(lambda: quick.transform(X_new), repeat)
    t_pd = median_time(lambda: pandas_encode(sk.categories_, X_new), repeat)
    t_ex = median_time(lambda: expert_encode(sk.categories_, X_new), repeat)
    print(f"{title}: outputs equal")
    print(f"  OrdinalEncoder.transform   {t_sk * 1e3:9.1f} ms")
    print(f"  pandas Categorical codes   {t_pd * 1e3:9.1f} ms")
    print(f"  factorize, then look up    {t_ex * 1e3:9.1f} ms")
    print(f"  QuickCodeMapper.transform  {t_quick * 1e3:9.1f} ms   "
          f"x{t_sk / t_quick:.2f} vs OrdinalEncoder, x{t_pd / t_quick:.2f} vs pandas, "
          f"ours/expert {t_quick / t_ex:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(33)
    print(f"{args.rows} rows x 10 columns (5 with 12, 5 with 100000 categories; NaN and unseen values)")
    X_fit, X_new = make_object_data(rng, args.rows)
    run("object columns, shared objects", X_fit, X_new, args.repeat)
    run("object columns, one new object per cell", rebuilt(X_fit), rebuilt(X_new), args.repeat)
    del X_fit, X_new
    run("float columns", *make_numeric_data(rng, args.rows), args.repeat)


if __name__ == "__main__":
    main()
