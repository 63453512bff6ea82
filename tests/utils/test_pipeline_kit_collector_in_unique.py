"""The unique-values kernels on text columns while the cyclic collector runs inside them: the numpy
calls they make (allocations of their outputs) may start a collection, and finalizers of unreachable
objects may replace every cell of the column (dropping the last reference of the texts the kernels
are working on) or resize the column in place. The kernels must answer for the texts they read (or
raise the RuntimeError of a resized array), never read freed memory. A failure would take the
interpreter down, so every case runs in a fresh interpreter, with the collector run on every
allocation."""
import pytest

PRELUDE = """
import gc, sys
import numpy as np
import orvane_libs.utils.pipeline_kit as pk

TARGETS = []
MODE = sys.argv[1] if len(sys.argv) > 1 else ""
FIRED = [0]

def refill():
    for t in TARGETS:
        if MODE == "resize":
            if t.shape[0] > 1:
                t.resize((1,) + t.shape[1:], refcheck=False)
        elif MODE == "ints":
            t[...] = 7
        else:
            # Fresh text objects of the same values: the old ones lose their last reference.
            for idx in np.ndindex(t.shape):
                s = t[idx]
                if type(s) is str and s:
                    t[idx] = (s + "#")[:-1]

class Cycle:
    # Unreachable garbage whose finalizer changes the column and leaves a new cycle behind, so
    # that every collection during the call changes the cells again.
    def __init__(self):
        self.me = self
    def __del__(self):
        if FIRED[0] < 200:
            FIRED[0] += 1
            refill()
            Cycle()

def texts(n, seed=0):
    rng = np.random.default_rng(seed)
    col = np.empty(n, dtype=object)
    for i, k in enumerate(rng.permutation(n)):
        col[i] = "name %d of the column" % (k % (n - n // 10),)  # mostly distinct, a few repeats
    return col

def run(case):
    gc.collect()
    FIRED[0] = 0
    Cycle()
    gc.set_threshold(1, 1, 1)
    try:
        return case()
    except RuntimeError as e:
        assert "changed size during a scan" in str(e), e
        return "resized"
    finally:
        gc.set_threshold(700, 10, 10)
"""


CASES = {
    "get_unique_values": """
        for n, flags in [(300, (False, False, False)), (5000, (True, True, True)), (150000, (True, True, True)),
                         (150000, (False, False, True))]:
            col = texts(n)
            want = np.unique(col.copy(), return_index=flags[0], return_inverse=flags[1], return_counts=flags[2])
            TARGETS[:] = [col]
            got = run(lambda: pk.get_unique_values(col, None, *flags))
            if MODE == "texts":
                want = want if isinstance(want, tuple) else (want,)
                got = got if isinstance(got, tuple) else (got,)
                assert len(got) == len(want)
                for g, w in zip(got, want):
                    assert np.array_equal(g, w)
    """,
    "get_unique_values_mixed": """
        for n in (300, 6000):
            col = texts(n)
            col[::7] = 3
            col[1::11] = None
            want = np.unique(col.astype(str), return_counts=True)
            TARGETS[:] = [col]
            got = run(lambda: pk.get_unique_values(col, None, False, False, True))
            if MODE == "texts":
                assert all(np.array_equal(g, w) for g, w in zip(got, want))
    """,
    "numpy_whatis": """
        for n in (300, 6000, 150000):
            col = texts(n)
            col[::13] = "?"
            want = pk.numpy_whatis(col.copy(), ("?", "", np.nan), return_stats_flag=True)
            TARGETS[:] = [col]
            got = run(lambda: pk.numpy_whatis(col, ("?", "", np.nan), return_stats_flag=True))
            if MODE == "texts":
                assert repr(got) == repr(want)
    """,
    "numpy_get_categories": """
        for n in (300, 6000):
            X = np.empty((n, 2), dtype=object)
            X[:, 0] = texts(n)
            X[:, 1] = texts(n, seed=1)
            X[::9, 1] = "?"
            want = pk.numpy_get_categories(X.copy(), [0, 1], ("?",))
            TARGETS[:] = [X]
            got = run(lambda: pk.numpy_get_categories(X, [0, 1], ("?",)))
            if MODE == "texts":
                assert got == want
    """,
}


@pytest.mark.parametrize("mode", ["texts", "ints", "resize"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_collector_changing_the_column_during_unique(run_python, case, mode):
    import textwrap

    code = PRELUDE + textwrap.dedent(CASES[case]) + "\nprint('survived', FIRED[0])\n"
    # The collector runs on every allocation: on a busy machine (or under the sanitizers) a case
    # takes minutes; the timeout only guards against a hang.
    p = run_python(code.replace("sys.argv[1] if len(sys.argv) > 1 else \"\"", repr(mode)),
                   flags=("-X", "faulthandler"), timeout=900, check=True)
    assert "survived" in p.stdout
