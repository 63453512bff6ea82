"""Daemon threads inside library calls when the interpreter exits: the exit guard refuses new
calls from other threads and waits for the calls in flight, so the process ends cleanly."""
from concurrent.futures import ThreadPoolExecutor

import pytest

# One daemon thread calls the library in a loop on a large object column (numpy gives up the GIL
# inside these calls); the main thread exits while it runs.
REPRODUCER = """
import threading, time
import numpy as np
import pandas as pd
X = np.array([str(i % 1000) for i in range(200_000)], dtype=object)
X2 = X.reshape(-1, 1)
{setup}
def loop():
    while True:
        {call}
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("main thread exits")
"""

ENTRIES = {
    "numpy_whatis": ("from orvane_libs.utils.pipeline_kit import numpy_whatis", 'numpy_whatis(X, ["?"])'),
    "numpy_isin": ("from orvane_libs.utils.pipeline_kit import numpy_isin", 'numpy_isin(X, ["?", "7"])'),
    "CatEncoder.transform": (
        "from orvane_libs.transformers.exportable import CatEncoder\n"
        "enc = CatEncoder('ordinal', 'auto', np.float64, 'error').fit(X2)", "enc.transform(X2)"),
    "QuickCodeMapper.transform": (
        "from orvane_libs.sklearn.quick_code_mapper import QuickCodeMapper\n"
        "qcm = QuickCodeMapper().fit(X2)", "qcm.transform(X2)"),
    "is_latitude": (
        "from orvane_libs.utils.column_probes import is_latitude\n"
        "lat = pd.Series(np.linspace(-80, 80, 200_000), name='lat')", "is_latitude(lat)"),
}


def test_daemon_threads_inside_library_calls_at_exit_do_not_crash(run_python):
    runs = [name for name in ENTRIES for _ in range(4)]  # 20 fresh interpreters
    codes = [REPRODUCER.format(setup=ENTRIES[n][0], call=ENTRIES[n][1]) for n in runs]
    with ThreadPoolExecutor(5) as pool:
        outs = list(pool.map(run_python, codes))
    failed = [(name, out.returncode, out.stderr[-500:]) for name, out in zip(runs, outs)
              if out.returncode != 0 or "terminate called" in out.stderr or "main thread exits" not in out.stdout]
    assert failed == []


def test_other_threads_are_refused_after_exit_while_exit_hooks_still_call(run_python):
    out = run_python("""
        import atexit, threading
        import numpy as np

        def later_hook():
            # Registered before the library loads, so it runs after the library's exit hook.
            from orvane_libs.utils.pipeline_kit import numpy_isin
            print("hook thread:", numpy_isin(np.array(["a", "b"], dtype=object), ["a"]).tolist())
            def other():
                try:
                    numpy_isin(np.array(["a"], dtype=object), ["a"])
                except RuntimeError as e:
                    print("other thread:", e)
            t = threading.Thread(target=other)
            t.start()
            t.join()

        atexit.register(later_hook)
        from orvane_libs.utils.pipeline_kit import numpy_isin
        print("before exit:", numpy_isin(np.array(["a"], dtype=object), ["a"]).tolist())
        """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "before exit: [True]",
        "hook thread: [True, False]",
        "other thread: cannot call numpy_isin() at interpreter shutdown",
    ]
