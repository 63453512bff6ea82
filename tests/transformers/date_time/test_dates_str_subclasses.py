"""Date texts held as instances of str subclasses (numpy's str_, as list() of a numpy text array
gives, or a class of the caller's) read as their text: every date part, DateTransformer, the
aggregation and date detection answer for them what they answer for the same texts as str."""

import numpy as np
import pandas as pd
import pytest

from orvane_libs.transformers.date_time import calendar_parts as cp
from orvane_libs.transformers.date_time.calendar_aggregates import apply_date_aggregations
from orvane_libs.transformers.date_time.calendar_expander import DateTransformer
from orvane_libs.utils.column_probes import is_string_in_datetime_format
from orvane_libs.utils.pipeline_kit import (numpy_is_column_datetime, numpy_is_column_monotonic_decreasing,
                                            numpy_is_column_monotonic_increasing)


class Loud(str):
    """A str subclass whose methods answer otherwise than its text: only its text may count."""

    def __str__(self):
        return "1999-01-01"

    def __repr__(self):
        return "Loud()"

    def strip(self, *a):
        return "1999-01-01"


COLUMNS = {
    # pandas reads these (a zone name beside an offset, basic ISO of several offsets)
    "zone name beside offset": ["2021-03-13 09:30 GMT+3", "2021-03-15 09:30 -0400"] * 3,
    "basic ISO offsets": ["20210313T093000-0500", "20210315T093000-0400", None],
    "offsets in two layouts": ["2021-03-13T09:00:00.5-05:00", "2021-03-15 23:00:00-04:00", "2021-03-16 01:00"],
    "ISO local": ["2021-03-13 09:30:00", "2021-03-14 10:00:00", None],
    "month first": ["03/01/2020 10:00", "03/02/2020 11:00", "12/31/2020 23:59"],
    "day first": ["13/03/2021", "14/03/2021", "01/04/2021"],
    "weekday and month names": ["Sat 13 Mar 21", "Sun 14 Mar 21"],
    "mixed layouts": ["2021-03-13", "03/14/2021", "March 15, 2021"],
    "not dates": ["abc", "2021-03-13"],
}
PARTS = ["YearExtractTransformer", "MonthExtractTransformer", "WeekExtractTransformer", "DayExtractTransformer",
         "DayOfWeekExtractTransformer", "DayOfYearExtractTransformer", "HourExtractTransformer",
         "MinuteExtractTransformer", "SecondExtractTransformer", "TimestampExtractTransformer",
         "FloatTimestampExtractTransformer", "FloatTimestampExtractTransformer32", "DatetimeExtractTransformer",
         "DateToTimestampTransformer", "DateToFloatTimestampTransformer", "DateToSecondsTransformer"]


def outcome(call):
    try:
        out = call()
    except Exception as e:  # the same error for both
        return type(e), str(e)
    if isinstance(out, tuple):
        return tuple(outcome(lambda o=o: o) for o in out)
    if isinstance(out, (np.ndarray, pd.Index, pd.Series)):
        # cells passed through unchanged compare by their text
        return ([repr(str.__str__(v) if isinstance(v, str) else v) for v in np.asarray(out, dtype=object).ravel()],
                getattr(out, "dtype", None))
    return repr(out)


def answers(texts):
    column = np.array(texts, dtype=object)
    got = {"detection": [outcome(lambda: f(column)) for f in (
        numpy_is_column_datetime, numpy_is_column_monotonic_increasing, numpy_is_column_monotonic_decreasing)]}
    got["probe"] = outcome(lambda: is_string_in_datetime_format(pd.Series(column, name="d")))
    for name in PARTS:
        got[name] = outcome(lambda: getattr(cp, name)(cols_to_be_transformed=[0]).func(column.copy()))
    X = np.column_stack([np.array(["a", "b", "c"] * 3, dtype=object)[:len(texts)], column])
    t = DateTransformer()
    got["fit_transform"] = outcome(lambda: t.fit_transform(X.copy(), column_headers_list=["k", "when"]))
    got["transform"] = outcome(lambda: t.transform(X.copy()))
    got["aggregation"] = outcome(lambda: apply_date_aggregations(X.copy(), [1], ["Year", "Hour", "Timestamp"], True,
                                                                 ["k", "when"]))
    return got


@pytest.mark.parametrize("kind", [np.str_, Loud])
@pytest.mark.parametrize("key", list(COLUMNS))
def test_str_subclass_cells_answer_as_their_texts(key, kind):
    texts = COLUMNS[key]
    held = [kind(t) if isinstance(t, str) else t for t in texts]
    assert all(type(c) is kind for c in held if c is not None)
    assert answers(held) == answers(texts)
