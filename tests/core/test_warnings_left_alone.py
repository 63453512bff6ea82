"""Python's warning machinery belongs to the whole process: the library leaves `warnings.filters`
and `warnings.showwarning` alone. It avoids pandas' warnings about how it calls pandas by the
arguments it gives pandas, so calls from several threads (a thread pool, scikit-learn's threading
backend, a web server) hide no warning of another thread, show each in the thread that issued it,
leave nothing behind, give what one thread gives, and wait for no code of the caller. Each case runs
in a fresh interpreter.

pandas and scikit-learn open `warnings.catch_warnings` blocks in their own code (pandas' dtype
lookup and integer casts, scikit-learn's check_array, the workers of its threading backend); those
replace `warnings.filters` by a copy for a moment, and blocks of two threads that overlap can leave
such a copy behind. The checks below tell those changes apart from any other (see STATES)."""

import pytest

# The states of the process's warning filters, for the checks of several threads.
STATES = """
import warnings

# What pandas and scikit-learn alone do to the filters, in catch_warnings blocks of their own:
# they put entries for a whole category in front (pandas' dtype lookup "always" DeprecationWarning,
# its dtype test "ignore" UserWarning, its integer casts "ignore" RuntimeWarning; scikit-learn's
# check_array "error" ComplexWarning, its label checks "error" VisibleDeprecationWarning, its
# get_params "ignore" FutureWarning), pandas' integer casts one entry for a message of numpy's
# (below), and some blocks nothing (a copy of the list). Blocks of two threads that overlap can
# leave such a list behind. Neither replaces warnings.showwarning (their blocks do not record).
# Any other change (an entry for a message, an entry gone, showwarning replaced) is not theirs.
THEIR_MESSAGES = ["NumPy will stop allowing conversion of out-of-bound Python int"]
ALLOWED = ("unchanged", "copy", "their blocks")

def theirs(entry):
    action, message, category, module, lineno = entry
    return (message is None or message in THEIR_MESSAGES) and module is None and lineno == 0

def entries(filters=None):
    # Patterns compare as their text: scikit-learn's workers compile the interpreter's own entry
    # for '__main__', which the interpreter keeps as a plain text.
    return [(a, getattr(m, "pattern", m), c, getattr(mo, "pattern", mo), n)
            for a, m, c, mo, n in (warnings.filters if filters is None else filters)]

def state(baseline, baseline_list):
    # "unchanged"; "copy" (another list, the same entries); "their blocks" (entries such as pandas'
    # and scikit-learn's own blocks set, in front of the baseline); anything else names what was
    # added and what went missing.
    current = warnings.filters
    got = entries(current)
    if got == baseline:
        return "unchanged" if current is baseline_list else "copy"
    front = 0
    while front < len(got) and theirs(got[front]):
        front += 1
    # (an entry that is in the baseline already moves to the front)
    if got[front:] == [e for e in baseline if e not in got[:front]]:
        return "their blocks"
    return "changed: added %r, missing %r" % ([e for e in got if e not in baseline],
                                              [e for e in baseline if e not in got])
"""


# Columns the library reads through pandas: month-first texts with times, texts of several
# offsets, a zone name beside an offset, weekday and month names.
COLUMNS = """
import numpy as np
from orvane_libs.utils.pipeline_kit import numpy_is_column_datetime
from orvane_libs.transformers.date_time import calendar_parts as cp
columns = [np.array(["03/%02d/2020 10:00" % (i % 28 + 1) for i in range(40)], dtype=object),
           np.array(["Mar 13 2021 09:30 -0500", "Mar 15 2021 09:30 -0400"] * 20, dtype=object),
           np.array(["2021-03-13 09:30 GMT+3", "2021-03-15 09:30 -0400"] * 20, dtype=object),
           np.array(["Sat 13 Mar 21", "Sun 14 Mar 21"] * 20, dtype=object)]
hours = lambda c: cp.HourExtractTransformer(cols_to_be_transformed=[0]).func(c).tolist()
"""


@pytest.mark.parametrize("action", ["always", "default"])
def test_warnings_of_other_threads_are_all_shown_in_their_own_thread(run_python, action):
    # Library calls run straight in a thread pool, from before the warners start until after they
    # end; halfway through, each warner waits for a whole round of library calls that began after
    # it started, so the calls overlap every warner's warnings whatever the interleaving.
    code = COLUMNS + """
import threading, warnings
from concurrent.futures import ThreadPoolExecutor

expected = [(numpy_is_column_datetime(c), hours(c)) for c in columns]   # one thread

shown = []
def show(message, category, filename, lineno, file=None, line=None):
    shown.append((threading.get_ident(), str(message)))
warnings.showwarning = show
warnings.simplefilter("{action}")

WARNERS, EACH = 4, 2500
done_rounds, progress, errors = [0], threading.Condition(), []

def warn(k):
    try:
        me = threading.get_ident()
        with progress:
            start = done_rounds[0]
        for i in range(EACH):
            if i == EACH // 2:
                with progress:
                    assert progress.wait_for(lambda: done_rounds[0] >= start + 2, timeout=240)
            warnings.warn("mine %d %d %d" % (me, k, i), UserWarning)
    except BaseException as e:
        errors.append(repr(e))

def submit_round(pool):
    return [(pool.submit(numpy_is_column_datetime, c), pool.submit(hours, c)) for c in columns]

with ThreadPoolExecutor(max_workers=4) as pool:
    pending = submit_round(pool)
    warners = [threading.Thread(target=warn, args=(k,), daemon=True) for k in range(WARNERS)]
    for t in warners:
        t.start()
    while True:
        got = [(a.result(timeout=240), b.result(timeout=240)) for a, b in pending]
        assert got == expected, got
        with progress:
            done_rounds[0] += 1
            progress.notify_all()
        if not any(t.is_alive() for t in warners):
            break
        pending = submit_round(pool)
for t in warners:
    t.join()

assert not errors, errors
mine = [(ident, text) for ident, text in shown if text.startswith("mine ")]
lost = WARNERS * EACH - len({{text for _, text in mine}})
elsewhere = [(ident, text) for ident, text in mine if int(text.split()[1]) != ident]
assert (lost, len(elsewhere), len(mine)) == (0, 0, WARNERS * EACH), \
    "%d of %d lost, %d shown in another thread, %d shown" % (lost, WARNERS * EACH, len(elsewhere), len(mine))
print("ok", done_rounds[0])
""".format(action=action)
    run = run_python(code, timeout=300, check=True)
    assert run.stdout.startswith("ok")


# The calls of the sampling test: the library's date calls and its first constant imputation
# (which looks at the installed scikit-learn once), and the control: the same columns read by pandas
# alone, and scikit-learn's own imputer. Each list comes with the calls that give the expected values
# in one thread; that of the library's imputation is scikit-learn's imputer (which also loads the
# modules it needs), so that the library's first constant imputation runs in the threads.
SAMPLED_CALLS = COLUMNS + """
import pandas as pd
from sklearn.impute import SimpleImputer
from orvane_libs.transformers.date_time.calendar_expander import DateTransformer
from orvane_libs.transformers.exportable import NumImputer
from orvane_libs.brivel.transforms.derivation_addons import StringLabeler
from orvane_libs.brivel.transforms.derivation_core import PreprocessDF

day_first = np.array(["%d/03/2021" % (13 + i % 15) for i in range(40)], dtype=object)
table = np.empty((40, 6), dtype=object)
for j, c in enumerate(columns + [day_first]):
    table[:, j] = c
table[:, 5] = np.arange(40) * 1.5
frame = pd.DataFrame(table[:, :5], columns=list("abcde"))
gaps = np.array([[np.nan, 1.0], [2.0, np.nan], [3.0, 4.0]])

def date_transformer():
    t = DateTransformer().fit(table)
    return t.transform(table).tolist()

def pandas_reads(c):
    try:
        return pd.to_datetime(c).tolist()
    except ValueError:
        return pd.to_datetime(c, format="mixed").tolist()

library = ([date_transformer, lambda: PreprocessDF().transform(frame).values.tolist()] +
           [lambda c=c: numpy_is_column_datetime(c) for c in columns + [day_first]] +
           [lambda c=c: hours(c) for c in columns] +
           [lambda c=c: StringLabeler().get_epochs_from_datetime(c).tolist() for c in columns + [day_first]])
scikit_learns_imputer = lambda: SimpleImputer(strategy="constant").fit_transform(gaps).tolist()
alone = ([lambda c=c: pandas_reads(c) for c in columns + [day_first]] +
         [lambda: [pandas_reads(frame[k]) for k in frame], scikit_learns_imputer])
CALLS = {
    "pandas and scikit-learn alone": (alone, alone),
    "library": (library + [lambda: NumImputer("constant", np.nan).fit(gaps).transform(gaps).tolist()],
                library + [scikit_learns_imputer]),
}
"""


def test_a_sampler_sees_the_filters_and_showwarning_unchanged_while_threads_read_dates(run_python):
    # While four threads make the calls, a sampler thread compares the filters and showwarning with
    # what they were before, again and again, and so does every Python function the calls run (a
    # profile hook in the four threads): first for pandas and scikit-learn alone (the control), then
    # for the library. The library's calls may show no other change than those alone can make
    # (STATES: their own blocks): never a filter of another kind, never another showwarning.
    code = STATES + SAMPLED_CALLS + """
import sys, threading, time
shown = []
def show(message, category, *rest, **kw):
    shown.append(category.__name__)
warnings.showwarning = show

def sampled(calls, references):
    expected = [reference() for reference in references]   # one thread
    baseline_list = warnings.filters
    baseline = entries()
    stop, errors, seen = threading.Event(), [], {}

    def observe():
        now = state(baseline, baseline_list)
        replaced = warnings.showwarning
        if replaced is not show:
            now += "; showwarning replaced by a %s" % type(replaced).__name__
        seen[now] = seen.get(now, 0) + 1

    def sample():
        while not stop.is_set():
            observe()
            time.sleep(0)   # lets the workers have the interpreter

    last = threading.local()   # what this thread saw last, looked at again only once it changes

    def hook(frame, event, arg):
        if event != "call":
            return
        filters, replaced = warnings.filters, warnings.showwarning
        if filters is baseline_list and replaced is show:
            return
        seen_last = getattr(last, "seen", None)
        if seen_last and seen_last[0] is filters and seen_last[1] == len(filters) and seen_last[2] is replaced:
            return
        last.seen = (filters, len(filters), replaced)
        observe()

    def work():
        sys.setprofile(hook)
        try:
            for _ in range(2):
                for call, want in zip(calls, expected):
                    assert call() == want
        except BaseException as e:
            errors.append(repr(e))
        finally:
            sys.setprofile(None)

    sampler = threading.Thread(target=sample)
    sampler.start()
    workers = [threading.Thread(target=work) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    sampler.join()
    assert not errors, errors[:3]
    assert seen
    return seen, state(baseline, baseline_list)

for who in ("pandas and scikit-learn alone", "library"):
    seen, final = sampled(*CALLS[who])
    others = {k: n for k, n in seen.items() if k not in ALLOWED}
    assert not others, (who, others)
    assert warnings.showwarning is show, (who, warnings.showwarning)
    assert final in ALLOWED, (who, final)
    print(who, seen)
print("ok")
"""
    run = run_python(code, timeout=300, check=True)
    assert run.stdout.strip().endswith("ok")


# Callbacks that wait for another thread calling the library: each returns. A hang ends the
# interpreter with a traceback (faulthandler) instead of hanging the test run.
CALLBACK = """
import datetime, faulthandler, threading, warnings
import numpy as np
import pandas as pd
faulthandler.dump_traceback_later(60, exit=True)
from orvane_libs.utils.pipeline_kit import numpy_is_column_datetime
from orvane_libs.transformers.date_time import calendar_parts as cp
from orvane_libs.brivel.transforms.derivation_addons import StringLabeler
from orvane_libs.brivel.transforms.derivation_core import PreprocessDF

texts = np.array(["2021-03-13 09:30 GMT+3", "2021-03-15 09:30 -0400"] * 3, dtype=object)
detected = numpy_is_column_datetime(texts)   # one thread
inner = []
def library_in_a_thread():
    t = threading.Thread(target=lambda: inner.append(numpy_is_column_datetime(texts)))
    t.start()
    t.join()

class Zone(datetime.tzinfo):
    # UTC-05:00, whose utcoffset runs `hook` first
    def __init__(self, hook):
        self.hook = hook
    def utcoffset(self, dt):
        self.hook()
        return datetime.timedelta(hours=-5)
    def dst(self, dt):
        return datetime.timedelta(0)
    def tzname(self, dt):
        return "UTC-05"
stamps = [datetime.datetime(2021, 3, 13 + i % 5, 9 + i % 3, 30) for i in range(10)]
fixed = [d.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=-5))) for d in stamps]
def aware(hook):
    zone = Zone(hook)   # one zone object for the whole column
    return np.array([d.replace(tzinfo=zone) for d in stamps], dtype=object)
"""

CALLBACKS = {
    "str.__hash__": """
class S(str):
    def __hash__(self):
        library_in_a_thread()
        return str.__hash__(self)
plain = ["2021-03-%02d" % (i % 28 + 1) for i in range(60)]
out = PreprocessDF().transform(pd.DataFrame({"d": [S(t) for t in plain]}))
assert out["d"].tolist() == pd.to_datetime(plain).tolist(), out["d"]
""",
    # datetime cells to a calendar part and to the epochs, Timestamp cells to a calendar part
    # the row of an error is looked for among the distinct cells, by their own hash
    "str.__hash__ of a refused column": """
class S(str):
    def __hash__(self):
        library_in_a_thread()
        return str.__hash__(self)
plain = ["2021-03-%02d" % (i % 4 + 1) for i in range(60)]   # pandas reads each distinct text once
plain[40] = "xx"
try:
    cp.DayExtractTransformer(cols_to_be_transformed=[0]).func(np.array([S(t) for t in plain], dtype=object))
except ValueError as e:
    assert str(e).endswith("'xx' at row 40"), e
else:
    raise AssertionError("read")
assert inner, "no hash"
""",
    "tzinfo.utcoffset": """
cells = aware(library_in_a_thread)
got = cp.DayExtractTransformer(cols_to_be_transformed=[0]).func(cells).tolist()
assert got == [d.day for d in stamps], got
got = StringLabeler().get_epochs_from_datetime(cells).tolist()
assert got == [pd.Timestamp(d).value for d in fixed], got
timestamps = np.array([pd.Timestamp(d) for d in cells], dtype=object)
got = cp.HourExtractTransformer(cols_to_be_transformed=[0]).func(timestamps).tolist()
assert got == [d.hour for d in stamps], got
""",
    # a warning issued inside a library call (by a zone's utcoffset): the caller's showwarning,
    # which runs the library in a thread and waits for it, runs in the thread that warned
    "showwarning": """
shown = []
def show(message, category, filename, lineno, file=None, line=None):
    library_in_a_thread()
    shown.append((threading.get_ident(), str(message)))
warnings.showwarning = show
warnings.simplefilter("always")
cells = aware(lambda: warnings.warn("mine: utcoffset", UserWarning))
got = cp.DayExtractTransformer(cols_to_be_transformed=[0]).func(cells).tolist()
assert got == [d.day for d in stamps], got
mine = [ident for ident, text in shown if text == "mine: utcoffset"]
assert mine and set(mine) == {threading.get_ident()}, shown
""",
}


@pytest.mark.parametrize("callback", list(CALLBACKS))
def test_a_callback_that_waits_for_a_thread_calling_the_library_returns(run_python, callback):
    code = CALLBACK + CALLBACKS[callback] + """
assert all(r == detected for r in inner), (inner, detected)
print("ok", len(inner))
"""
    run = run_python(code, timeout=120, check=True)
    assert run.stdout.startswith("ok")


def test_threading_backend_rounds_leave_the_filters_and_showwarning_as_they_were(run_python):
    # scikit-learn's workers open catch_warnings blocks of their own, which set the caller's
    # filters again, and overlap unguarded, with each other and with pandas' and scikit-learn's
    # other blocks: they may leave a copy of the filters behind (the same entries), or one with
    # those blocks' entries in front (STATES). Nothing else may stay after a round, and showwarning
    # stays the caller's.
    code = STATES + """
import joblib
import numpy as np
import pandas as pd
from sklearn.model_selection import KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.tree import DecisionTreeClassifier
from orvane_libs.transformers.date_time.calendar_expander import DateTransformer

n = 80
rng = np.random.default_rng(0)
X = np.empty((n, 4), dtype=object)
X[:, 0] = ["03/%02d/2020 10:%02d" % (i % 28 + 1, i % 60) for i in range(n)]
X[:, 1] = ["%d/03/2021" % (13 + i % 15) for i in range(n)]
X[:, 2] = ["2021-03-13 09:30 GMT+3", "2021-03-15 09:30 -0400"] * (n // 2)
X[:, 3] = rng.normal(size=n)
y = rng.integers(0, 2, size=n)
model = make_pipeline(DateTransformer(), DecisionTreeClassifier(random_state=0))
cv = KFold(4)

shown = []
def show(message, category, *rest, **kw):
    shown.append(category.__name__)
warnings.showwarning = show

expected = cross_val_score(model, X, y, cv=cv, n_jobs=1).tolist()
baseline_list = warnings.filters
baseline = entries()   # the interpreter's own entries among them, and numpy's
left = []
for r in range(10):
    with joblib.parallel_backend("threading"):
        got = cross_val_score(model, X, y, cv=cv, n_jobs=4).tolist()
    assert got == expected, (r, got, expected)
    now = state(baseline, baseline_list)
    if now not in ALLOWED or warnings.showwarning is not show:
        left.append((r, now, "showwarning: %r" % (warnings.showwarning,)))

# Nothing is left to hide pandas' own warning about day-first texts.
with warnings.catch_warnings(record=True) as caught:
    pd.to_datetime(["13/03/2021", "14/03/2021"])
day_first = [w for w in caught if w.category is UserWarning and "when dayfirst=False" in str(w.message)]
assert not left and day_first, (left[:2], len(left), [str(w.message) for w in caught])
print("ok")
"""
    run = run_python(code, timeout=300, check=True)
    assert run.stdout.strip() == "ok"
