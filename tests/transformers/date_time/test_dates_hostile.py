"""The date reader, the date detector and the date parts against Python code that frees or replaces
the cells being read: a zone's `zone` attribute, equality or offsets, pandas' format guess wrapped
by the caller, an array subclass whose indexing answers anything. Each call ends cleanly and
answers for the cells the column holds when it returns."""

PRELUDE = """
import datetime as dt
import numpy as np
import pandas as pd
import pandas.tseries.api as tsa
from orvane_libs.detectors.date_time.calendar_finder import DateDatasetDetector
from orvane_libs.transformers.date_time import calendar_parts as cp
from orvane_libs.transformers.date_time import calendar_aggregates as ca
from orvane_libs.transformers.date_time.calendar_expander import DateTransformer

class SpoilingZone(dt.tzinfo):
    # A fixed zone whose `zone` attribute, equality or offset (once armed) frees the cells of `col`.
    armed = False
    def __init__(self, hook):
        self.hook = hook
    def _spoil(self, hook):
        if SpoilingZone.armed and hook == self.hook:
            SpoilingZone.armed = False
            col[...] = None
    def utcoffset(self, d):
        self._spoil("offset")
        return dt.timedelta(hours=1)
    def dst(self, d):
        return dt.timedelta(0)
    def tzname(self, d):
        return "S"
    def __eq__(self, other):
        self._spoil("eq")
        return isinstance(other, SpoilingZone)
    __hash__ = object.__hash__
    @property
    def zone(self):
        self._spoil("zone")
        return "S"

def zoned(hook, n=3):
    global col
    col = np.empty(n, dtype=object)
    for i in range(n):
        col[i] = pd.Timestamp(dt.datetime(2021 + i, 1, 2, 3, tzinfo=SpoilingZone(hook)))
    SpoilingZone.armed = True
    return col

GUESS = tsa.guess_datetime_format

def guessing(action):
    # pandas' format guess wrapped by the caller: `action` runs once, before the guess.
    def guess(*a, **k):
        tsa.guess_datetime_format = GUESS
        action()
        return GUESS(*a, **k)
    tsa.guess_datetime_format = guess

def replace_texts():
    X[0, 0] = "".join(["07/08/20", "11"])
    X[1, 0] = "".join(["09/10/20", "12"])

def free_texts():
    X[...] = None

def slash_table():
    global X, col
    X = np.array([["".join(["01/02/20", "20"])], ["".join(["05/06/20", "30"])]], dtype=object)
    col = X
    return X

def expand(X):
    return DateTransformer().fit_transform(X, column_headers_list=["d"])

def same_as_fresh(X, got):
    fresh = np.array(X.tolist(), dtype=object)
    want = expand(fresh)
    assert pd.DataFrame(got).equals(pd.DataFrame(want)), (got, want)
    again = expand(X)  # a later read of the same cells (the read cache) agrees as well
    assert pd.DataFrame(again).equals(pd.DataFrame(want)), (again, want)
"""

CASES = {
    # A zone's `zone` attribute (pandas' zone test reads it) frees every cell.
    "zone attribute: year part": "cp.YearExtractTransformer(cols_to_be_transformed=[0]).func(zoned('zone'))",
    "zone attribute: detector": "DateDatasetDetector(zoned('zone').reshape(-1, 1)).detect()",
    "zone attribute: expander": "expand(zoned('zone').reshape(-1, 1))",
    "zone attribute: aggregation": "ca.apply_date_aggregations(zoned('zone').reshape(-1, 1), [0], ['all'])",
    # The zones' equality frees every cell.
    "zone equality: hour part": "cp.HourExtractTransformer(cols_to_be_transformed=[0]).func(zoned('eq'))",
    "zone equality: detector": "DateDatasetDetector(zoned('eq').reshape(-1, 1)).detect()",
    # The zone's offset, asked while the wall-clock times are computed, frees every cell.
    "zone offset: hour part": "cp.HourExtractTransformer(cols_to_be_transformed=[0]).func(zoned('offset'))",
    "zone offset: expander": "expand(zoned('offset').reshape(-1, 1))",
    # pandas' format guess of the first text, wrapped by the caller, replaces or frees the texts.
    "format guess replaces texts: expander":
        "X = slash_table(); guessing(replace_texts); same_as_fresh(X, expand(X))",
    "format guess replaces texts: detector then expander":
        "X = slash_table(); guessing(replace_texts); DateDatasetDetector(X).detect(); same_as_fresh(X, expand(X))",
    "format guess frees texts: day part":
        "X = slash_table(); guessing(free_texts); cp.DayExtractTransformer(cols_to_be_transformed=[0]).func(X[:, 0])",
    "format guess frees texts: detector": "X = slash_table(); guessing(free_texts); DateDatasetDetector(X).detect()",
    # The aggregation's own arguments: an option, a header or a column position whose hooks empty
    # the caller's list while it is read.
    "aggregation option equality":
        "opts = ['Year']; opts.append(Hostile(spoil(opts), 'Month'));"
        "ca.apply_date_aggregations(slash_table(), [0], opts)",
    "aggregation header text":
        "heads = ['d']; heads[0] = Hostile(spoil(heads), 'd');"
        "ca.apply_date_aggregations(slash_table(), [0], ['Year'], column_headers_list=heads)",
    "aggregation position equality":
        "pos = [0]; pos[0] = Hostile(spoil(pos), 0);"
        "ca.apply_date_aggregations(slash_table(), pos, ['Year'], column_headers_list=['d'])",
    # The detector's missing-value markers: one whose hooks empty the marker list.
    "detector marker equality":
        "marks = ['?']; marks.append(Hostile(spoil(marks), '?'));"
        "DateDatasetDetector(slash_table(), missing_values_reference_list=marks).detect()",
}

EXPECTED = {"format guess replaces texts: expander": "answered",
            "format guess replaces texts: detector then expander": "answered"}


def test_date_code_against_hostile_cells(run_python, hostile):
    run, results = hostile.run_table(run_python, CASES, prelude=PRELUDE)
    for name in CASES:
        hostile.check(run, results, name, EXPECTED.get(name))
    assert run.stdout.splitlines()[-1] == "survived"


def test_array_subclass_refused_with_its_type():
    import numpy as np
    import pytest
    from orvane_libs.detectors.date_time.calendar_finder import DateDatasetDetector

    class Odd(np.ndarray):
        def __getitem__(self, key):
            return 1.5

    X = np.array([["2021-01-01"], ["2021-01-02"]], dtype=object).view(Odd)
    with pytest.raises(TypeError, match=r"X\[:, 0\]\) is a float, not a numpy array"):
        DateDatasetDetector(X).detect()
