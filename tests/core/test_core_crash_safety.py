"""Inputs and situations that must end in a Python exception (or a result), never in a crash or a
hang of the interpreter. Scenarios that would take the process down run in a subprocess."""
import subprocess

import pytest

from orvane_libs import _core_probe as probe


def _python_twin(x, y, z=None):
    pass


def _python_describe(a, b=1, *args, c, d=2, **kwargs):
    return kwargs


_python_twin.__qualname__ = "plain"
_python_describe.__qualname__ = "describe"


@pytest.mark.parametrize("key", ["\udc80", "a'b", "a\nb", "zz"])
def test_unusual_keyword_names_read_like_the_interpreter(key):
    with pytest.raises(TypeError) as ours:
        probe.plain(1, 2, **{key: 3})
    with pytest.raises(TypeError) as theirs:
        _python_twin(1, 2, **{key: 3})
    assert str(ours.value) == str(theirs.value)
    assert probe.describe(1, c=2, **{key: 3})["kwargs"] == _python_describe(1, c=2, **{key: 3})


def test_multiple_values_message():
    with pytest.raises(TypeError) as ours:
        probe.plain(1, 2, **{"x": 3})
    with pytest.raises(TypeError) as theirs:
        _python_twin(1, 2, **{"x": 3})
    assert str(ours.value) == str(theirs.value)


def test_function_objects_seen_by_the_collector_during_import_are_complete(run_python):
    # A collector callback walks the young objects while the module is being built and calls what
    # it finds: a function object must never be visible before it is complete.
    out = run_python("""
        import gc
        import inspect, logging, numpy, sklearn.base
        seen = 0
        def visit(phase, info):
            global seen
            if phase != "start":
                return
            for o in gc.get_objects(generation=0):
                if type(o).__name__ == "function" and type(o).__module__ == "orvane_libs":
                    seen += 1
                    repr(o)
                    try:
                        o()
                    except TypeError:
                        pass
        gc.callbacks.append(visit)
        gc.set_threshold(1)
        from orvane_libs import _core_probe
        gc.set_threshold(700)
        gc.callbacks.remove(visit)
        print(seen > 0)
    """)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "True"


def test_first_null_tests_from_several_threads_do_not_deadlock(run_python):
    # The null test loads numpy and pandas on first use; an import may hand the GIL to another
    # thread (here it sleeps), which must not then block forever waiting for the first one.
    out = run_python("""
        import builtins, decimal, os, threading, time
        import pandas as pd
        from orvane_libs.utils import column_probes as cp
        real_import = builtins.__import__
        def slow_import(name, *args, **kwargs):
            if name in ("numpy", "pandas"):
                time.sleep(0.2)
            return real_import(name, *args, **kwargs)
        column = pd.Series([45.0, decimal.Decimal(10)], dtype=object, name="latitude")
        answers = []
        builtins.__import__ = slow_import
        threads = [threading.Thread(target=lambda: answers.append(cp.is_latitude(column)), daemon=True)
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        builtins.__import__ = real_import
        print(answers)
        os._exit(0 if len(answers) == 4 else 3)
    """, timeout=90)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "[True, True, True, True]"


def test_exit_while_daemon_threads_run_a_loop_without_the_gil(run_python):
    # At exit a daemon thread that takes the GIL back is ended by unwinding its stack; the native
    # loop must let that happen instead of aborting the process.
    out = run_python("""
        import threading, time
        import numpy as np, pandas as pd
        from orvane_libs.utils import column_probes as cp
        column = pd.Series(np.linspace(0, 80, 200000), name="latitude")
        def spin():
            while True:
                cp.is_latitude(column)
        for _ in range(4):
            threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.2)
        print("exiting")
    """)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "exiting"
