"""The library gives pandas the arguments that keep pandas from warning about how it is called: the
format pandas would infer itself (or format="mixed", the same reading of each text), the day-first
format of day-first texts, utc=True for texts of several offsets. So reading any form of date text
that the README lists shows none of pandas' warnings "Could not infer format", "mixed time zones"
or "Parsing dates in ... format when dayfirst=False", and the values stay pandas' own reading."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from orvane_libs.brivel.transforms.derivation_addons import StringLabeler
from orvane_libs.brivel.transforms.derivation_core import PreprocessDF
from orvane_libs.transformers.date_time.calendar_expander import DateTransformer

N = 30


def days(pattern):
    """N texts of `pattern` over the days of a month (and the minutes, where it has two fields)."""
    fields = pattern.count("%")
    return [pattern % ((i % 28 + 1, i % 60)[:fields] if fields > 1 else i % 28 + 1) for i in range(N)]


def cycle(*texts):
    return [texts[i % len(texts)] for i in range(N)]


# The forms of the README's "Which texts are dates", each column starting with a typical text.
FORMS = {
    "ISO dates": days("2021-03-%02d"),
    "ISO date-times with T and a fraction": days("2021-03-%02dT09:30:00.5"),
    "ISO date-times with a blank": days("2021-03-%02d 09:%02d:00"),
    "ISO date-times without seconds": days("2021-03-%02dT09:%02d"),
    "ISO with Z": days("2021-03-%02dT09:30:00Z"),
    "ISO with UTC": days("2021-03-%02d 09:30:00 UTC"),
    "ISO with +05:30": days("2021-03-%02dT09:30:00+05:30"),
    "ISO with -0500": days("2021-03-%02d 09:30:00-0500"),
    "ISO with -05": days("2021-03-%02d 09:30:00-05"),
    "ISO layouts that differ": cycle("2021-03-13T09:30:00.5", "2021-03-14 09:30:00", "2021-03-15T09:30"),
    "ISO layouts that differ, Z and UTC": cycle("2021-03-13T09:30:00.5Z", "2021-03-14 09:30:00Z",
                                                "2021-03-15 09:30:00 UTC"),
    "several offsets": cycle("2021-03-13 09:30:00-05:00", "2021-03-15 23:30:00-04:00"),
    "several offsets and layouts": cycle("2021-03-13T09:30:00.5-05:00", "2021-03-15 23:30:00-04:00",
                                         "2021-03-16 01:00"),
    "several offsets after month names": cycle("Mar 13 2021 09:30 -0500", "Mar 15 2021 09:30 -0400"),
    "year first with slashes": days("2021/03/%02d"),
    "year and month": ["2021-%02d" % (i % 12 + 1) for i in range(N)],
    "basic ISO": days("202103%02dT0930%02d"),
    "month first": days("03/%02d/2021"),
    "month first, short": days("3/%d/21"),
    "month first with times": days("03/%02d/2020 10:%02d"),
    "month first, short, with times": days("3/%d/21 9:%02d"),
    "month names": days("Mar %d 2021"),
    "long month names": days("March %d, 2021"),
    "day and month name": days("%d Mar 2021"),
    "weekday and month names": cycle("Sat 13 Mar 21", "Sun 14 Mar 21", "Mon 15 Mar 21"),
    "one zone name": days("2021-03-%02d 09:30 EST"),
    "one zone name GMT+3": days("2021-03-%02d 09:30 GMT+3"),
    "day first": ["%d/03/2021" % (13 + i % 15) for i in range(N)],
    "day first with dashes": ["%d-03-2021" % (13 + i % 15) for i in range(N)],
    "day first with dots and times": ["%d.03.2021 09:30" % (13 + i % 15) for i in range(N)],
    "times alone": ["09:%02d" % (i % 60) for i in range(N)],
}

ABOUT_THE_CALL = re.compile("Could not infer format|mixed time zones|when dayfirst=False")


def column(form):
    return np.array(FORMS[form], dtype=object)


def pandas_refuses(col):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            pd.to_datetime(col)
        except ValueError:
            return True
    return False


class Steps:
    """Runs the steps of one use, each in a block that records every warning; keeps the ones about
    how pandas was called. A step may raise ValueError only where pandas' own reading of the column
    refuses it too (the result is then that error)."""

    def __init__(self, col):
        self.col, self.found = col, []

    def __call__(self, step, call):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = call()
            except ValueError as e:
                assert pandas_refuses(self.col), f"{step}: {e!r}"
                result = e
        self.found += [f"{step}: {w.category.__name__}: {w.message}" for w in caught
                       if ABOUT_THE_CALL.search(str(w.message))]
        return result


def date_transformer(col, step):
    X = np.empty((len(col), 2), dtype=object)
    X[:, 0] = col
    X[:, 1] = np.arange(len(col)) * 1.5
    t = DateTransformer()
    step("fit", lambda: t.fit(X))
    step("transform", lambda: t.transform(X))


def string_labeler(col, step):
    X = col.reshape(-1, 1)
    s = StringLabeler(col_names=["d"], col_dtypes=[np.dtype("O")])
    if not isinstance(step("fit", lambda: s.fit(X, np.arange(len(col)) % 2)), ValueError):
        step("transform", lambda: s.transform(X))
    step("get_epochs_from_datetime", lambda: StringLabeler().get_epochs_from_datetime(col))


def preprocess_df(col, step):
    step("transform", lambda: PreprocessDF().transform(pd.DataFrame({"d": col, "n": np.arange(len(col))})))


USES = {"DateTransformer": date_transformer, "StringLabeler": string_labeler, "PreprocessDF": preprocess_df}


@pytest.mark.parametrize("use", list(USES))
@pytest.mark.parametrize("form", list(FORMS))
def test_no_warning_about_how_pandas_is_called(form, use):
    col = column(form)
    steps = Steps(col)
    USES[use](col, steps)
    assert not steps.found, steps.found


def pandas_instants(col):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pd.to_datetime(col, format="mixed", utc=True).asi8.tolist()


def pandas_default_reading(series):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pd.to_datetime(series)


@pytest.mark.parametrize("form", ["ISO date-times with a blank", "several offsets", "basic ISO",
                                  "month first with times", "month first, short", "weekday and month names"])
def test_values_are_pandas_own_reading(form):
    col = column(form)
    instants = pandas_instants(col)
    stamps = DateTransformer(options=["Timestamp"]).fit_transform(col.reshape(-1, 1))
    assert stamps.shape == (N, 1) and stamps[:, 0].astype(np.int64).tolist() == instants
    assert StringLabeler().get_epochs_from_datetime(col).tolist() == instants
    frame = pd.DataFrame({"d": col})
    pd.testing.assert_series_equal(PreprocessDF().transform(frame)["d"], pandas_default_reading(frame["d"]))


@pytest.mark.parametrize("form", ["day first", "day first with dashes"])
def test_day_first_values_are_pandas_own_reading(form):
    # pandas reads them day first (the format it guesses from the first text)
    col = column(form)
    frame = pd.DataFrame({"d": col})
    expected = pandas_default_reading(frame["d"])
    assert expected.dt.day.tolist() == [13 + i % 15 for i in range(N)]
    pd.testing.assert_series_equal(PreprocessDF().transform(frame)["d"], expected)
    assert StringLabeler().get_epochs_from_datetime(col).tolist() == expected.astype("int64").tolist()


@pytest.mark.parametrize("texts, taken", [
    (days("2021-03-%02d 09:30 EST"), True),
    (days("Sat %d Mar 2021 09:30:00 CET"), True),
    (cycle("2021-03-13 09:30 EST", "2021-03-15 09:30 EDT"), False),
], ids=["EST", "CET after names", "EST beside EDT"])
def test_detection_tries_texts_without_a_zone_word_pandas_drops(texts, taken):
    # pandas reads such texts as if the word were not there, with a warning about each: detection
    # gives them without it where every text ends in that one word (the same answer, no warning)
    import time

    from orvane_libs.utils.pipeline_kit import numpy_is_column_datetime

    if any(t.endswith(" " + name) for t in texts for name in time.tzname):
        pytest.skip("pandas reads the machine's own zone names as its zone")
    col = np.array(texts, dtype=object)
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        got = numpy_is_column_datetime(col)
    assert got is taken
    assert taken is not pandas_refuses(col)
    if taken:
        assert not shown, [str(w.message) for w in shown]
