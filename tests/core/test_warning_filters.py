"""The library keeps some of pandas' warnings from its callers: it reads texts of several UTC offsets
without pandas' warning about them, and changes the process's warning filters, one call at a time,
only where a warning cannot be avoided (the trial parse of date detection, scikit-learn's imputer
probe). Calls from several threads (joblib's threading backend, a web server) must leave no filter
of the library behind, show none of the hidden warnings and give what one thread gives. Each case
runs in a fresh interpreter with FutureWarning raised as an error.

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
