"""The library keeps some of pandas' warnings from its callers: it reads texts of several UTC offsets
without pandas' warning about them, gives pandas the date format it would infer in the trial parse
of date detection (so that pandas has nothing to say about formats it cannot infer), and changes
the process's warning filters, one call at a time, only where a warning cannot be avoided, for that
one warning. Calls from several threads (joblib's threading backend, a web server) must leave no
filter of the library behind, hide no other warning and give what one thread gives, and no code of
the caller (its showwarning) runs while the library holds its filters lock. Each case runs in a
fresh interpreter.

pandas' own warning blocks are not thread-safe either (its dtype lookup turns DeprecationWarning
to "always" for a moment, and two threads can leave that behind): the filters are checked for what
the library sets, "ignore" entries, and for entries that went missing."""

import pytest

THREADS = """
import threading, warnings
import numpy as np

shown = []
warnings.showwarning = lambda message, category, *rest, **kw: shown.append((category.__name__, str(message)))
warnings.filterwarnings("always", append=True)   # after -W error::FutureWarning: nothing else is hidden

{setup}

expected = reference()
before = list(warnings.filters)   # after a first call: modules it loaded add filters of their own
errors = []

def work():
    try:
        for _ in range({calls}):
            assert same(call(), expected)
    except BaseException as e:
        errors.append(repr(e))

for _ in range(6):
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
assert not errors, errors[:3]
assert not shown, shown[:3]
assert not [f for f in warnings.filters if f not in before and f[0] == "ignore"], warnings.filters
assert all(f in warnings.filters for f in before), warnings.filters
print("ok")
"""

CASES = {
    # the detector's trial parse hides every warning of pandas
    "date transformer fit": """
from orvane_libs.transformers.date_time.calendar_expander import DateTransformer
X = np.array([["2021-01-0%d" % (i % 9 + 1), float(i), "03/0%d/2020 10:00" % (i % 9 + 1)] for i in range(30)],
             dtype=object)
call = lambda: DateTransformer().fit_transform(X.copy())
reference = call
same = lambda a, b: a.shape == b.shape and (a == b).all()
""",
    # texts of several offsets that pandas reads: its "mixed time zones" FutureWarning is hidden
    "several offsets through pandas": """
from orvane_libs.transformers.date_time import calendar_parts as cp
texts = np.array(["Mar 13 2021 09:30 -0500", "Mar 15 2021 09:30 -0400"] * 10, dtype=object)
call = lambda: cp.HourExtractTransformer(cols_to_be_transformed=[0]).func(texts).tolist()
reference = call
same = lambda a, b: a == b == [9, 9] * 10
""",
    # the same with layouts that differ (pandas' per-value retry), one of the texts naive
    "several offsets and layouts": """
from orvane_libs.transformers.date_time import calendar_parts as cp
texts = np.array(["2021-03-13T09:00:00.5-05:00", "2021-03-15 23:00:00-04:00", "2021-03-16 01:00"] * 5, dtype=object)
call = lambda: [cp.DayExtractTransformer(cols_to_be_transformed=[0]).func(texts).tolist(),
                cp.TimestampExtractTransformer(cols_to_be_transformed=[0]).func(texts).tolist()]
reference = call
same = lambda a, b: a == b
""",
    # the probe of the installed scikit-learn that the first constant imputation runs, here in
    # the threads (scikit-learn's own imputer runs first, for the modules it loads)
    "constant imputation": """
from sklearn.impute import SimpleImputer
from orvane_libs.transformers.exportable import NumImputer
X = np.array([[np.nan, 1.0], [2.0, np.nan], [3.0, 4.0]])
reference = lambda: SimpleImputer(strategy="constant").fit_transform(X)
call = lambda: NumImputer("constant", np.nan).fit(X).transform(X)
same = lambda a, b: np.array_equal(a, b)
""",
}


@pytest.mark.parametrize("case", list(CASES))
def test_threads_leave_the_warning_filters_as_they_were(run_python, case):
    code = THREADS.format(setup=CASES[case], calls=10)
    run = run_python(code, flags=("-W", "error::FutureWarning"), timeout=300, check=True)
    assert run.stdout.strip() == "ok"


def test_a_fork_while_another_thread_parses_gives_a_child_that_parses(run_python):
    # The child of a fork must not inherit the filters lock held by a thread it does not have.
    code = """
    import os, threading
    import numpy as np
    from orvane_libs.transformers.date_time import calendar_parts as cp
    texts = np.array(["Mar 13 2021 09:30 -0500", "Mar 15 2021 09:30 -0400"] * 200, dtype=object)
    hours = lambda: cp.HourExtractTransformer(cols_to_be_transformed=[0]).func(texts)
    stop = threading.Event()
    def busy():
        while not stop.is_set():
            hours()
    workers = [threading.Thread(target=busy) for _ in range(3)]
    for w in workers:
        w.start()
    for _ in range(5):
        pid = os.fork()
        if pid == 0:
            os._exit(0 if hours().tolist() == [9, 9] * 200 else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    stop.set()
    for w in workers:
        w.join()
    print("ok")
    """
    run = run_python(code, flags=("-W", "ignore::DeprecationWarning"), timeout=120, check=True)
    assert run.stdout.strip() == "ok"


# Columns the detection reads through pandas: month-first texts with times, a zone name beside an
# offset, weekday and month names, day-first texts.
DETECTED = """
import numpy as np
from orvane_libs.utils.pipeline_kit import numpy_is_column_datetime
columns = [np.array(["03/%02d/2020 10:00" % (i % 28 + 1) for i in range(40)], dtype=object),
           np.array(["2021-03-13 09:30 GMT+3", "2021-03-15 09:30 -0400"] * 20, dtype=object),
           np.array(["Sat 13 Mar 21", "Sun 14 Mar 21"] * 20, dtype=object),
           np.array(["13/03/2021", "14/%02d/2021"] * 20, dtype=object)]
expected = [numpy_is_column_datetime(c) for c in columns]
assert expected == [True, True, True, False], expected
"""


def test_other_threads_lose_no_warning_while_threads_detect_dates(run_python):
    code = DETECTED + """
import threading, warnings
shown, lock = [0], threading.Lock()
def show(message, category, *rest, **kw):
    if str(message).startswith("mine "):
        with lock:
            shown[0] += 1
warnings.showwarning = show
warnings.simplefilter("always")
stop, errors = threading.Event(), []
def detect():
    try:
        while not stop.is_set():
            for c, e in zip(columns, expected):
                assert numpy_is_column_datetime(c) == e
    except BaseException as e:
        errors.append(repr(e))
def warn(k):
    for i in range(1500):
        warnings.warn("mine %d %d" % (k, i), UserWarning)
detectors = [threading.Thread(target=detect) for _ in range(6)]
for t in detectors:
    t.start()
warners = [threading.Thread(target=warn, args=(k,)) for k in range(4)]
for t in warners:
    t.start()
for t in warners:
    t.join()
stop.set()
for t in detectors:
    t.join()
assert not errors, errors[:3]
assert shown[0] == 4 * 1500, shown[0]
print("ok")
"""
    run = run_python(code, timeout=300, check=True)
    assert run.stdout.strip() == "ok"


@pytest.mark.parametrize("parallel", ["scikit-learn", "joblib"])
def test_threading_backend_rounds_leave_no_filter_behind(run_python, parallel):
    # The backends' workers open catch_warnings blocks of their own, unguarded: the detection of
    # these columns (read through pandas) changes no filter at all.
    code = DETECTED + """
import warnings
if "{parallel}" == "joblib":
    from joblib import Parallel, delayed
else:
    from sklearn.utils.parallel import Parallel, delayed
columns = columns[:1] + columns[2:3] + [np.array(["2021-03-13 09:30 -0500", "2021-03-15 09:30 -0400"] * 20,
                                                 dtype=object)]
expected = [True, True, True]
run = lambda: Parallel(n_jobs=4, backend="threading")(delayed(numpy_is_column_datetime)(c) for c in columns * 8)
run()
# The workers copy the filters as text patterns (the interpreter's own entries name a module
# without compiling it): entries compare by their patterns. The workers' blocks and pandas' own
# (its dtype lookup) overlap unguarded and may leave copies of the filters behind; no "ignore"
# entry may come of the rounds.
now = lambda: [(a, getattr(m, "pattern", m), c, getattr(mo, "pattern", mo), n) for a, m, c, mo, n in warnings.filters]
before = now()   # after a first round: modules it loaded add filters of their own
for _ in range(10):
    got = run()
    assert got == expected * 8, got
    assert not [f for f in now() if f[0] == "ignore" and f not in before], warnings.filters
print("ok")
""".format(parallel=parallel)
    run = run_python(code, timeout=300, check=True)
    assert run.stdout.strip() == "ok"


def test_showwarning_that_waits_for_a_thread_calling_the_library_returns(run_python):
    # The library passes pandas' warning on after it released its filters lock: a showwarning that
    # runs the library in another thread and waits for it does not wait for ever.
    code = """
    import threading, warnings
    import numpy as np
    from orvane_libs.transformers.date_time import calendar_parts as cp
    from orvane_libs.utils.pipeline_kit import numpy_is_column_datetime
    texts = np.array(["2021-03-13 09:30 GMT+3", "2021-03-15 09:30 -0400"] * 3, dtype=object)
    shown, inner = [], []
    def show(message, category, filename, lineno, file=None, line=None):
        t = threading.Thread(target=lambda: inner.append(numpy_is_column_datetime(texts)))
        t.start()
        t.join()
        shown.append((category, filename, lineno))
    warnings.showwarning = show
    warnings.simplefilter("always")
    hours = cp.HourExtractTransformer(cols_to_be_transformed=[0]).func(texts).tolist()
    assert hours == [9] * 6, hours
    assert shown and all(s == (UserWarning, "<string>", 15) for s in shown), shown
    assert inner == [True] * len(shown), inner
    print("ok")
    """
    run = run_python(code, timeout=120, check=True)
    assert run.stdout.strip() == "ok"
