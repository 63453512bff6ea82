"""Daemon threads inside library calls when the interpreter exits: the exit guard refuses new
calls from other threads, stops the calls in flight and waits for them to leave, so the process
ends cleanly with its own exit code."""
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


# Daemon threads each inside one long library call when the main thread ends: the calls are
# stopped (the threads end without a report) and the process ends with the main thread's code.
STOPPED = """
import sys, threading, time
import numpy as np
import pandas as pd
{setup}
def work():
    while True:
        {call}
for _ in range({threads}):
    threading.Thread(target=work, daemon=True).start()
{wait}
print("main thread exits")
{end}
"""

HOUR = "from orvane_libs.transformers.date_time.calendar_parts import HourExtractTransformer\n"


def texts(a, b):
    return f"X = np.array([{a!r} if i % 2 else {b!r} for i in range(20_000)], dtype=object).reshape(-1, 1)"


# Texts of two zones, one named: pandas reads them one by one (seconds per call) under the
# library's warning-filters lock, so all threads but one wait for that lock.
ZONES = dict(setup=HOUR + texts("2021-03-13 09:30 GMT+3", "2021-03-15 09:30 -0400"),
             call="HourExtractTransformer([0]).fit(X).transform(X)")
# The user's function called by the library runs Python code for ever; `inside` tells that every
# thread is in it.
SPIN = (
    "from orvane_libs.transformers.tiny_column_runner import SmallDataColumnTransformer\n"
    "X = np.zeros((3, 1))\n"
    "inside = threading.Semaphore(0)\n"
    "class Spin(SmallDataColumnTransformer):\n"
    "    def __init__(self):\n"
    "        super().__init__(spin, [0])\n"
    "def spin(column):\n"
    "    inside.release()\n"
    "{body}")
SPINNING = dict(call="Spin().fit_transform(X)", wait="for _ in range(4): inside.acquire()")
# The user's function makes library calls of its own, nested in the call that runs it (the same
# functions, so of the same module), and runs Python code between them, where the thread is
# mostly found at exit: it is still inside the outer call there.
NESTED = SPIN.format(body="    while True:\n        Same().fit_transform(X)\n"
                          "        for _ in range(100_000):\n            pass\n") + (
    "class Same(SmallDataColumnTransformer):\n"
    "    def __init__(self):\n"
    "        super().__init__(same, [0])\n"
    "def same(column):\n"
    "    return column\n")

# name: (script fields, exit code, the threads are surely inside a call when the main thread ends)
STOP_CASES = {
    "two layouts of texts": (dict(setup=HOUR + texts("Mar 5 2021 10:00:00", "2021-03-05 10:00:00"),
                                  call="HourExtractTransformer([0]).fit(X).transform(X)"), 0, False),
    "zones, 4 threads": (dict(ZONES), 0, True),
    "zones, sys.exit(3)": (dict(ZONES, end="sys.exit(3)"), 3, True),
    "zones, 16 threads": (dict(ZONES, threads=16), 0, True),
    "numeric kernel": (dict(setup="from orvane_libs.utils.column_probes import is_latitude\n"
                                  "lat = pd.Series(np.linspace(-80, 80, 2_000_000), name='lat')",
                            call="is_latitude(lat)"), 0, False),
    "user function running Python code": (
        dict(SPINNING, setup=SPIN.format(body="    while True:\n        pass\n")), 0, True),
    "user function making nested library calls": (dict(SPINNING, setup=NESTED), 0, True),
    # Swallowed once, the stop is sent again.
    "user function swallowing the stop": (
        dict(SPINNING, setup=SPIN.format(body="    try:\n        while True:\n            pass\n"
                                              "    except BaseException:\n        pass\n"
                                              "    while True:\n        pass\n")), 0, True),
}


def test_calls_in_flight_are_stopped_at_exit(run_python):
    names = list(STOP_CASES)
    codes = []
    for name in names:
        fields = dict(threads=4, wait="time.sleep(1)", end="")
        fields.update(STOP_CASES[name][0])
        codes.append(STOPPED.format(**fields))
    with ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(run_python, codes))
    failed = []
    for name, out in zip(names, outs):
        _, code, inside = STOP_CASES[name]
        crashed = "terminate called" in out.stderr or "Fatal Python error" in out.stderr
        reported = inside and "Traceback" in out.stderr
        if out.returncode != code or crashed or reported or "main thread exits" not in out.stdout:
            failed.append((name, out.returncode, out.stderr[-500:]))
    assert failed == []
