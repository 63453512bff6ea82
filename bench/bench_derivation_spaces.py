"""Side-by-side timings of the derivation framework's native paths (not a test).

    PYTHONPATH=python python bench/bench_derivation_spaces.py

1. Candidate spaces of 1 to 4 arguments over 200 columns with constraints (each argument admits
   its own subset of the columns): `get_size` against counting by enumeration of
   `itertools.permutations` (extrapolated where the enumeration would take minutes), and
   `get_candidate` per drawn index (as the capped sampling asks) against building the list by
   enumeration and indexing it. Answers are compared first.
2. The in-place NaN and infinity zeroing of `DataUtils.replace_nan_and_inf` on a float64 array of
   10^7 cells, clean and with 1% NaN/infinities, against numpy (the two mask passes, and
   `numpy.nan_to_num(copy=False)`), with one read pass (`numpy.isfinite(a).all()`) as the floor.
"""
import itertools
import statistics
import time

import numpy as np

from orvane_libs.brivel.transforms import derivation_core as dc

COLUMNS = 200


def timed(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def argument_lists():
    cols = list(range(COLUMNS))
    numeric = [c for c in cols if c % 4 != 3]  # 150 "numeric" columns
    return [numeric, cols[::2], cols[1::3], cols]


def space(lists):
    d = dc.CandidatesSpaceDescriptor()
    for lst in lists:
        d.add_dimension_spec(lst)
    return d


def enumerate_space(lists, limit=None):
    admissible = [set(lst) for lst in lists]
    out = []
    for cand in itertools.permutations(range(COLUMNS), len(lists)):
        if all(c in a for c, a in zip(cand, admissible)):
            out.append(cand)
        if limit is not None and len(out) >= limit:
            break
    return out


def enumeration_rate(n_args, seconds=1.0):
    """Tuples of itertools.permutations scanned per second (with the membership filter)."""
    admissible = [set(lst) for lst in argument_lists()[:n_args]]
    t = time.perf_counter()
    scanned = 0
    for cand in itertools.permutations(range(COLUMNS), n_args):
        all(c in a for c, a in zip(cand, admissible))
        scanned += 1
        if scanned % 100000 == 0 and time.perf_counter() - t > seconds:
            break
    return scanned / (time.perf_counter() - t)


def bench_spaces():
    print("candidate spaces over %d columns" % COLUMNS)
    print("%4s %12s %12s %14s %12s %14s %14s" % ("args", "candidates", "get_size us", "enumerate s", "ratio",
                                              "get_cand us", "cold get us"))
    rng = np.random.default_rng(0)
    for n_args in range(1, 5):
        lists = argument_lists()[:n_args]
        d = space(lists)
        t_size, size = timed(d.get_size, repeat=20)
        if n_args <= 3:
            t_enum, listed = timed(lambda: enumerate_space(lists), repeat=1 if n_args == 3 else 3)
            assert len(listed) == size
            if n_args <= 2:  # every index answered, each candidate once
                everything = [d.get_candidate(i) for i in range(size)]
                as_tuples = [c if isinstance(c, tuple) else (c,) for c in everything]
                assert sorted(as_tuples) == sorted(listed)
            enum_note, ratio = "%14.3f" % t_enum, "%12.0f" % (t_enum / t_size)
        else:
            permutations = 1
            for k in range(n_args):
                permutations *= COLUMNS - k
            t_enum = permutations / enumeration_rate(n_args)
            enum_note, ratio = "%13.0f~" % t_enum, "%11.0f~" % (t_enum / t_size)
        draw = sorted(rng.choice(size, min(size, 1000), replace=False))
        t_get, got = timed(lambda: [d.get_candidate(i) for i in draw], repeat=3)
        check_candidates(lists, got)

        def cold():
            # a new descriptor over new lists for every index: both trees are built again
            out = []
            for j, i in enumerate(draw[:100]):
                fresh = space([lst + [COLUMNS + j] for lst in lists])
                out.append(fresh.get_candidate(i))
            return out

        t_cold, _ = timed(cold, repeat=3)
        print("%4d %12d %12.1f %s %s %14.2f %14.1f" % (n_args, size, t_size * 1e6, enum_note, ratio,
                                                    t_get / len(draw) * 1e6, t_cold / 100 * 1e6))
    print("(~: enumeration time extrapolated from its rate over one second)")


def check_candidates(lists, got):
    admissible = [set(lst) for lst in lists]
    for cand in got:
        cand = cand if isinstance(cand, tuple) else (cand,)
        assert len(set(cand)) == len(cand) and all(c in a for c, a in zip(cand, admissible))
    assert len(set(got)) == len(got)


def numpy_masks(a):
    if np.isnan(a).any():
        a[np.isnan(a)] = 0
    if np.isinf(a).any():
        a[np.isinf(a)] = 0
    return a


def bench_zeroing():
    cells = 10 ** 7
    rng = np.random.default_rng(1)
    base = rng.normal(size=cells)
    dirty = base.copy()
    picks = rng.random(cells)
    dirty[picks < 0.005] = np.nan
    dirty[(picks >= 0.005) & (picks < 0.01)] = np.inf
    print("\nNaN/infinity zeroing in place, %d float64 cells (%.0f MB)" % (cells, base.nbytes / 1e6))
    print("%-8s %12s %12s %12s %12s %12s %10s" % ("input", "native ms", "GB/s", "numpy ms", "nan_to_num",
                                                  "read floor", "ratio"))
    for label, source in (("clean", base), ("1% bad", dirty)):
        a, b, c = source.copy(), source.copy(), source.copy()
        dc.DataUtils.replace_nan_and_inf(a)
        numpy_masks(b)
        np.nan_to_num(c, copy=False, nan=0.0, posinf=0.0, neginf=0.0)
        assert np.array_equal(a, b) and np.array_equal(a, c)
        work = [source.copy() for _ in range(5)]
        it = iter(work)
        t_native, _ = timed(lambda: dc.DataUtils.replace_nan_and_inf(next(it)))
        work = [source.copy() for _ in range(5)]
        it = iter(work)
        t_numpy, _ = timed(lambda: numpy_masks(next(it)))
        work = [source.copy() for _ in range(5)]
        it = iter(work)
        t_ntn, _ = timed(lambda: np.nan_to_num(next(it), copy=False, nan=0.0, posinf=0.0, neginf=0.0))
        t_floor, _ = timed(lambda: np.isfinite(source).all())
        print("%-8s %12.2f %12.1f %12.2f %12.2f %12.2f %10.1f" % (label, t_native * 1e3, base.nbytes / t_native / 1e9,
                                                                  t_numpy * 1e3, t_ntn * 1e3, t_floor * 1e3,
                                                                  t_numpy / t_native))


if __name__ == "__main__":
    bench_spaces()
    bench_zeroing()
