"""The errors of the date reading name the cell as the column holds it and its row (0-based, a
series' position): "<sentence>: '<text>' at row <row>", of pandas' exception type, without pandas'
advice on format=. A text of the instant one nanosecond before the range (numpy's missing value)
is refused as pd.Timestamp refuses it, never read as a missing cell."""
import datetime as dt
import warnings

import numpy as np
import pandas as pd
import pytest

from orvane_libs.transformers.date_time import calendar_parts as cp
from orvane_libs.transformers.date_time.calendar_aggregates import apply_date_aggregations
from orvane_libs.transformers.date_time.calendar_expander import DateTransformer

OutOfBounds = pd.errors.OutOfBoundsDatetime


def run(name, column):
    return getattr(cp, name)(cols_to_be_transformed=[0]).func(column)


def aggregate(column, options=("Year",)):
    X = np.array(column, dtype=object).reshape(-1, 1)
    return apply_date_aggregations(X, [0], list(options), True, ["when"])


def transformer(column):
    """DateTransformer fitted on dates of two years, then transforming the column."""
    fit = np.array(["2020-01-01 10:00:00", "2021-05-01 15:50:00"] * 3, dtype=object).reshape(-1, 1)
    t = DateTransformer(options=["Year"]).fit(fit, column_headers_list=["when"])
    return t.transform(np.array(column, dtype=object).reshape(-1, 1))


def refused(call, error, column, row):
    """The call raises `error` naming the cell of `row` exactly, and nothing of pandas' advice."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas' own warnings on texts it reads one by one
        with pytest.raises(error) as info:
            call()
    message = str(info.value)
    assert message.endswith(f": {column[row]!r} at row {row}"), message
    assert "at position" not in message and "You might want" not in message, message
    return info.value


# --- the last nanosecond before the range -------------------------------------------------------

LAST = {
    "naive": "1677-09-21 00:12:43.145224192",
    "+00:00": "1677-09-21 00:12:43.145224192+00:00",
    "Z": "1677-09-21 00:12:43.145224192Z",
    "+01:00": "1677-09-21 01:12:43.145224192+01:00",
}
# The text alone, after another date (the column read natively but for it), after a text of
# another offset (each text read in its own offset), after missing cells.
LAYOUTS = {
    "alone": lambda t: [t],
    "after a date": lambda t: ["2021-01-01 00:00:00", t],
    "after another offset": lambda t: ["2021-01-01 00:00:00-05:00", None, t],
    "after missing cells": lambda t: [None, "", "NaT", np.nan, t, "2021-03-01"],
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("form", list(LAST))
def test_the_instant_before_the_range_is_refused(form, layout):
    column = LAYOUTS[layout](LAST[form])
    row = len(column) - 1 if column[-1] == LAST[form] else len(column) - 2
    array = np.array(column, dtype=object)
    for name in ("YearExtractTransformer", "TimestampExtractTransformer", "DatetimeExtractTransformer"):
        error = refused(lambda: run(name, array), OutOfBounds, column, row)
        assert type(error) is OutOfBounds
    refused(lambda: aggregate(column), OutOfBounds, column, row)
    refused(lambda: aggregate(column, ["Datetime", "Timestamp"]), OutOfBounds, column, row)
    refused(lambda: transformer(column), OutOfBounds, column, row)
    # as pd.Timestamp refuses the instant one nanosecond earlier in every form (and this one in
    # all but the last form, which it reads as NaT)
    with pytest.raises(OutOfBounds):
        pd.Timestamp(LAST[form].replace("192", "191"))


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_the_first_instant_of_the_range_stays_a_date(layout):
    text = "1677-09-21 00:12:43.145224193"
    column = LAYOUTS[layout](text)
    row = column.index(text)
    array = np.array(column, dtype=object)
    stamp = pd.Timestamp(text)
    assert run("YearExtractTransformer", array)[row] == 1677
    assert run("TimestampExtractTransformer", array)[row] == stamp.value
    got = run("DatetimeExtractTransformer", array)[row]
    assert got == (stamp.tz_localize("UTC") if layout == "after another offset" else stamp)
    assert aggregate(column)[0][row, 0] == 1677
    assert transformer(column)[row, 0] == 1677


# --- errors naming the row and the text ----------------------------------------------------------

ERRORS = {
    # pandas reads each distinct text once: its position counted the distinct texts
    "several offsets, row 50": (["2021-05-01 15:50-03:00"] * 49 + ["2021-05-01 15:50:10-02:00",
                                                                   "2262-04-12 22:26:36+10:30"], OutOfBounds, 50),
    "repeated dates, row 60": (["2021-05-01 15:50:00"] * 60 + ["2262-04-12 22:26:36"], OutOfBounds, 60),
    "no such month": (["2021-05-01 15:50:00"] * 60 + ["2021-13-45 10:00:00"], ValueError, 60),
    "no date": (["2021-05-01 15:50:00"] * 60 + ["hello", "2021-05-01 15:50:00"], ValueError, 60),
    "no date among offsets": (["2021-05-01 15:50:00-03:00"] * 30 + ["2021-05-01 15:50:00-02:00"] * 30 + ["hello"],
                              ValueError, 60),
    "refused text repeated": (["2021-01-01"] * 55 + ["2021-01-02"] + ["2262-05-01"] * 3, OutOfBounds, 56),
    # the text kept whole: pandas names it without its fraction, or names none
    "fraction": (["2021-05-01 15:50:00.5"] * 55 + ["2262-04-12 22:26:36.123456789"], OutOfBounds, 55),
    "local time beyond the range": (["2021-05-01 15:50:00-03:00", "2262-04-12t06:59:00.000000000-04:00"],
                                    OutOfBounds, 1),
    "instant beyond the range": (["2021-03-13 09:30:00-05:00", "2021-03-13 09:30:00-05:00",
                                  "2262-04-11 23:00:00-05:00"], OutOfBounds, 2),
    "date-time cell": ([pd.Timestamp("2021-01-01", tz="UTC")] * 55 + [dt.datetime(2262, 5, 1, tzinfo=dt.timezone.utc)],
                       OutOfBounds, 55),
}


@pytest.mark.parametrize("key", list(ERRORS))
def test_error_names_the_text_and_its_row(key):
    column, error, row = ERRORS[key]
    array = np.array(column, dtype=object)
    # a series whose labels are not its positions
    series = pd.Series(array, index=np.arange(len(array))[::-1] * 7 + 3)
    for values in (array, series):
        for name in ("YearExtractTransformer", "DatetimeExtractTransformer"):
            got = refused(lambda: run(name, values), error, column, row)
            if error is OutOfBounds:
                assert type(got) is OutOfBounds
    refused(lambda: aggregate(column), error, column, row)
    refused(lambda: transformer(column), error, column, row)


def test_columns_that_read_are_unchanged():
    column = (["2021-05-01 15:50:00"] * 55 + [None, "", "NaT", np.nan, "nan"]
              + ["2262-04-11 23:47:16.854775807", "1677-09-21 00:12:43.145224193"])
    array = np.array(column, dtype=object)
    expected = pd.to_datetime(array, format="ISO8601")
    np.testing.assert_array_equal(np.asarray(run("YearExtractTransformer", array), dtype=float),
                                  expected.year.to_numpy(dtype=float))
    assert run("TimestampExtractTransformer", array).tolist() == expected.asi8.tolist()
    np.testing.assert_array_equal(aggregate(column)[0][:, 0].astype(float), expected.year.to_numpy(dtype=float))
