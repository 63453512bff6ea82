"""Timing helpers shared by the benchmark scripts."""
import statistics
import time


def timed(fn, reps):
    """(median seconds of `reps` runs of fn(), the last result)."""
    times, out = [], None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out
