"""Cost per cell from 10^4 to 10^7 cells, and peak extra memory of one call at the largest size.

Each kernel runs on a real column (seattlepets.species, cells as read: shared objects) and on a
synthetic high-cardinality text column, tiled to each size; compress_str_column also on
seattlepets.primary_breed with one new object per cell (as JSON loading gives). Time: median of --repeat calls, shown
per cell (a linear kernel keeps it flat; a sorting one grows like log n). Memory: every
(kernel, column) runs once more at the largest size in a fresh interpreter, which reports the
growth of its peak resident size over the call (Linux: /proc/self/clear_refs), against the bytes
of the input array.

Run: PYTHONPATH=python python bench/bench_scaling.py [--sizes 10000,100000,1000000,10000000]
"""
import argparse
import json
import os
import subprocess
import sys
import warnings
import logging

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import real_column, reset_peak, status_kib, timed  # noqa: E402

warnings.simplefilter("ignore")
logging.getLogger("orvane_libs").setLevel(logging.ERROR)
MARKERS = ("?", "", np.nan)
KERNELS = ["numpy_whatis", "get_unique_values", "numpy_get_categories", "numpy_isintstr", "compress_str_column",
           "compress_str_column hash", "numpy_compute_missing_indicator", "CatEncoder", "NumImputer"]
COLUMNS = ["real", "synthetic high"]


def make_input(kernel, column, n):
    if kernel == "NumImputer":
        rng = np.random.default_rng(1)
        X = rng.normal(size=(n // 4, 4))
        X[rng.random(X.shape) < 0.1] = np.nan
        return X
    if column == "real":
        col = real_column("seattlepets", "species", n, "read")
    elif column == "real rebuilt":  # one new object per cell (as JSON loading gives)
        col = real_column("seattlepets", "primary_breed", n, "rebuilt")
    else:
        rng = np.random.default_rng(2)
        col = np.array([f"id {i}" for i in rng.integers(0, n, n)], dtype=object)
    if kernel == "CatEncoder":
        return np.where(col == col, col, "NA").astype(object).reshape(-1, 2)
    return col


def make_call(kernel, X):
    from orvane_libs.transformers import exportable as ex
    from orvane_libs.utils import pipeline_kit as pk

    if kernel == "numpy_whatis":
        return lambda: pk.numpy_whatis(X, MARKERS)
    if kernel == "get_unique_values":
        return lambda: pk.get_unique_values(X, [np.nan], return_counts=True)
    if kernel == "numpy_get_categories":
        T = X.reshape(-1, 1)
        return lambda: pk.numpy_get_categories(T, [0], MARKERS)
    if kernel == "numpy_isintstr":
        return lambda: pk.numpy_isintstr(X, MARKERS)
    if kernel == "compress_str_column":
        return lambda: pk.compress_str_column(X, MARKERS)  # the column's cells are replaced in place
    if kernel == "compress_str_column hash":
        return lambda: pk.compress_str_column(X, MARKERS, "hash")
    if kernel == "numpy_compute_missing_indicator":
        return lambda: pk.numpy_compute_missing_indicator(X, MARKERS)
    if kernel == "CatEncoder":
        enc = ex.CatEncoder("onehot-dense", "auto", np.float64, "error").fit(X[:1000])
        known = [set(c.tolist()) for c in enc.categories_found]
        if not all(set(np.unique(X[:, j]).tolist()) <= known[j] for j in range(X.shape[1])):
            enc.fit(X)
        return lambda: enc.transform(X)
    if kernel == "NumImputer":
        imp = ex.NumImputer("mean", np.nan).fit(X)
        return lambda: imp.transform(X)
    raise ValueError(kernel)


def child(kernel, column, n):
    """Runs one call in this (fresh) interpreter and prints the peak growth and the input bytes."""
    X = make_input(kernel, column, n)
    call = make_call(kernel, X)
    import gc

    gc.collect()
    if not reset_peak():
        print(json.dumps({"extra": float("nan"), "input": X.nbytes}))
        return
    before = status_kib("VmRSS")
    call()
    print(json.dumps({"extra": (status_kib("VmHWM") - before) * 1024, "input": X.nbytes}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000,1000000,10000000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--kernels", default=",".join(KERNELS))
    ap.add_argument("--child", nargs=3)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]))
        return
    sizes = [int(s) for s in args.sizes.split(",")]
    kernels = args.kernels.split(",")
    print(f"ns per cell (median of {args.repeat}) at " + ", ".join(f"{s:.0e}" for s in sizes) +
          f"; peak extra memory of one call at {sizes[-1]:.0e} cells / input bytes")
    for kernel in kernels:
        columns = {"NumImputer": ["numeric"], "CatEncoder": ["real"]}.get(kernel, COLUMNS)
        if kernel.startswith("compress_str_column") or kernel in ("numpy_whatis", "numpy_get_categories"):
            columns = COLUMNS + ["real rebuilt"]  # one-hot of
        for column in columns:  # a high-cardinality column would be n x n
            per_cell = []
            for n in sizes:
                X = make_input(kernel, column, n)
                t, _ = timed(make_call(kernel, X), args.repeat)
                per_cell.append(t / n * 1e9)
                del X
            out = subprocess.run([sys.executable, __file__, "--child", kernel, column, str(sizes[-1])],
                                 capture_output=True, text=True, env=dict(os.environ))
            try:
                mem = json.loads(out.stdout.strip().splitlines()[-1])
                ratio = f"{mem['extra'] / mem['input']:5.2f}x of {mem['input'] / 2**20:6.1f} MiB"
            except (IndexError, ValueError):
                ratio = "n/a: " + out.stderr.strip().splitlines()[-1][:60] if out.stderr.strip() else "n/a"
            print(f"{kernel:32s} {column:15s} " + " ".join(f"{v:7.1f}" for v in per_cell) + f"   mem {ratio}",
                  flush=True)


if __name__ == "__main__":
    main()
