"""Date texts whose UTC offsets differ within a column (local times across a daylight-saving change),
and datetime64 arrays whose unit is a multiple of a unit or finer than nanoseconds. Each text reads
as pd.Timestamp(text) reads it: the calendar parts are the fields the text states, the timestamps
count its UTC instant. Those arrays read as numpy's own astype("M8[ns]")."""
import warnings

import numpy as np
import pandas as pd
import pytest

from orvane_libs.brivel.transforms.derivation_formulas import date_extract
from orvane_libs.detectors.date_time.calendar_finder import DateDatasetDetector
from orvane_libs.transformers.date_time import calendar_parts as cp
from orvane_libs.transformers.date_time.calendar_aggregates import apply_date_aggregations
from orvane_libs.transformers.date_time.calendar_expander import DateTransformer

# No FutureWarning (nor any other warning) from the library's own parse.
pytestmark = pytest.mark.filterwarnings("error")

FIELDS = {"YearExtractTransformer": "year", "MonthExtractTransformer": "month", "DayExtractTransformer": "day",
          "HourExtractTransformer": "hour", "MinuteExtractTransformer": "minute",
          "SecondExtractTransformer": "second", "DayOfWeekExtractTransformer": "dayofweek",
          "DayOfYearExtractTransformer": "dayofyear"}


def new_york_texts(n, seed, fmt="%Y-%m-%d %H:%M:%S%z"):
    """Local New York times as ISO texts with their own offsets (-05:00 or -04:00)."""
    rng = np.random.default_rng(seed)
    utc = pd.to_datetime(rng.integers(10**18, 19 * 10**17, n)).tz_localize("UTC")
    local = utc.tz_convert("America/New_York")
    return [t.strftime(fmt)[:-2] + ":" + t.strftime(fmt)[-2:] for t in local]


def dropped_fractions(n, seed):
    """New York local times as ISO texts with a fraction of a second where it is not zero, as a
    serialiser that drops a zero fraction writes them ('T' or a blank alternating as well)."""
    rng = np.random.default_rng(seed)
    utc = pd.to_datetime(rng.integers(10**18, 19 * 10**17, n) // 10**9 * 10**9
                         + rng.choice([0, 0, 5 * 10**8, 123456789], n)).tz_localize("UTC")
    texts = []
    for i, t in enumerate(utc.tz_convert("America/New_York")):
        fraction = f".{t.microsecond:06d}{t.nanosecond:03d}".rstrip("0") if t.microsecond or t.nanosecond else ""
        offset = t.strftime("%z")
        texts.append(t.strftime("%Y-%m-%d") + "T "[i % 2] + t.strftime("%H:%M:%S") + fraction
                     + offset[:3] + ":" + offset[3:])
    return texts


COLUMNS = {
    # the issue's own pair, read natively
    "dst change": ["2021-03-13 09:30:00-05:00", "2021-03-15 23:30:00-04:00"],
    "missing cells": ["2021-11-07 01:30:00-04:00", None, "2021-11-07 01:30:00-05:00", np.nan, "",
                      "2021-12-31 23:59:59-05:00"],
    "T and fractions": ["2021-06-30T23:59:59.250+02:00", "2021-07-01T00:00:00.5-09:30", "2020-02-29T12:00:00.125+14:00"],
    "minutes only": ["2021-01-01 00:15+05:45", "2021-01-01 00:15-00:00", "2020-12-31 23:45-12:00"],
    # forms left to pandas
    "Z among offsets": ["2021-03-13 09:30:00-05:00", "2021-03-15 23:30:00Z", None],
    "words": ["Mar 13 2021 09:30 -0500", "Mar 15 2021 23:30 -0400"],
    "generated": new_york_texts(500, 7),
    # offsets that differ in texts whose layouts differ too (pandas reads them one by one)
    "fraction in some": ["2021-03-13T09:00:00.500-05:00", "2021-03-15T23:00:00-04:00"],
    "T beside a blank": ["2021-03-13T09:00:00-05:00", None, "2021-03-15 23:00:00-04:00"],
    "Z beside offsets, layouts differ": ["2021-03-13 09:30:00Z", "2021-03-15T23:00:00-04:00", ""],
    "seconds or not": ["2021-03-13 09:30-05:00", "2021-03-15 23:00:00-04:00"],
    "nanoseconds": ["2021-03-13T09:00:00.123456789-05:00", "2021-03-15T23:00:00-04:00"],
    "a text without offset": ["2021-03-13 09:30:00-05:00", "2021-03-15 23:00", np.nan],
    "1677 and 2262": ["2021-03-13 09:30:00-05:00", "2262-01-01 10:00:00+01:00", "1677-09-22 00:00:00-01:00",
                      "2262-04-11 22:00:00+00:00"],
    "dropped fractions": dropped_fractions(400, 11),
}


def run(name, column):
    """The conversion result of one class on one column (a numpy array as it is, else as objects)."""
    if not isinstance(column, np.ndarray):
        column = np.array(column, dtype=object)
    return getattr(cp, name)(cols_to_be_transformed=[0]).func(column)


def reference(column):
    """pd.Timestamp(text) cell by cell (None where the cell is missing); beside zone-aware texts, a
    text without offset is read as UTC."""
    stamps = [None if v is None or v is np.nan or v == "" else pd.Timestamp(v) for v in column]
    if any(s is not None and s.tz is not None for s in stamps):
        stamps = [s.tz_localize("UTC") if s is not None and s.tz is None else s for s in stamps]
    return stamps


def instant(s):
    """The UTC instant of a stamp in nanoseconds (a stamp without offset read as UTC)."""
    return s.as_unit("ns").value


def expected_part(stamps, value):
    values = [np.nan if s is None else value(s) for s in stamps]
    return np.array(values, dtype=float)


def wall_seconds(s):
    return (s.tz_localize(None) - pd.Timestamp(1970, 1, 1)).total_seconds()


@pytest.mark.parametrize("key", list(COLUMNS))
def test_each_text_reads_as_its_own_timestamp(key):
    column = COLUMNS[key]
    stamps = reference(column)
    for name, attr in FIELDS.items():
        got = run(name, column)
        np.testing.assert_array_equal(np.asarray(got, dtype=float), expected_part(stamps, lambda s: getattr(s, attr)),
                                      err_msg=name)
    np.testing.assert_array_equal(np.asarray(run("WeekExtractTransformer", column), dtype=float),
                                  expected_part(stamps, lambda s: s.isocalendar()[1]))
    instants = [pd.NaT.value if s is None else instant(s) for s in stamps]
    for name in ("TimestampExtractTransformer", "DateToTimestampTransformer"):
        assert run(name, column).tolist() == instants, name
    for name in ("FloatTimestampExtractTransformer", "DateToFloatTimestampTransformer"):
        np.testing.assert_array_equal(run(name, column), expected_part(stamps, lambda s: float(instant(s))), err_msg=name)
    np.testing.assert_array_equal(run("FloatTimestampExtractTransformer32", column),
                                  expected_part(stamps, wall_seconds).astype(np.float32))
    got = list(run("DatetimeExtractTransformer", column))
    assert len(got) == len(stamps)
    for g, s in zip(got, stamps):
        if s is None:
            assert g is pd.NaT
        else:
            assert g == s and g.utcoffset() == s.utcoffset()
    # Aware values cannot be set against the naive epoch, as for a column of one offset.
    with pytest.raises(TypeError, match="tz-naive and tz-aware"):
        run("DateToSecondsTransformer", column)


@pytest.mark.parametrize("key", ["dst change", "missing cells", "Z among offsets", "generated", "fraction in some",
                                 "T beside a blank", "Z beside offsets, layouts differ", "seconds or not",
                                 "a text without offset", "1677 and 2262", "dropped fractions"])
@pytest.mark.parametrize("float32", [True, False])
def test_date_transformer_and_aggregation_give_each_text_its_fields(key, float32):
    column = COLUMNS[key]
    stamps = reference(column)
    X = np.empty((len(column), 2), dtype=object)
    X[:, 0] = np.arange(len(column))
    X[:, 1] = column
    assert DateDatasetDetector(X).detect()
    options = ["Hour", "DayOfMonth", "Timestamp", "FloatTimestamp", "Datetime"]
    t = DateTransformer(options=options, float32_processing_flag=float32)
    Y = t.fit_transform(X, column_headers_list=["id", "when"])
    Y2, H = apply_date_aggregations(X, [1], options, True, ["id", "when"], float32_processing_flag=float32)
    assert pd.DataFrame(Y).equals(pd.DataFrame(Y2)) and list(t.new_column_headers_list) == list(H)
    got = {h.split("_", 2)[2].split("(")[0]: Y[:, i] for i, h in enumerate(H) if h.startswith("NewDate")}
    np.testing.assert_array_equal(got["Hour"].astype(float), expected_part(stamps, lambda s: s.hour))
    np.testing.assert_array_equal(got["DayOfMonth"].astype(float), expected_part(stamps, lambda s: s.day))
    assert [None if s is None else instant(s) for s in stamps] == [
        None if v == pd.NaT.value else v for v in got["Timestamp"].tolist()]
    floats = got["FloatTimestamp"].astype(float)
    if float32:  # each text's wall-clock time
        np.testing.assert_array_equal(floats, expected_part(stamps, wall_seconds).astype(np.float32))
    else:        # the UTC instant
        np.testing.assert_array_equal(floats, expected_part(stamps, lambda s: float(instant(s))))
    for g, s in zip(got["Datetime"], stamps):
        assert (g is pd.NaT) if s is None else (g == s and g.utcoffset() == s.utcoffset())


OUT_OF_RANGE = {
    "instant before the range": ["2021-03-13 09:30:00-05:00", "1677-09-21 12:00:00+14:00"],
    "instant after the range, one offset": ["2021-03-13 09:30:00-05:00", "2262-04-11 20:00:00-05:00"],
    "instant before the range, one offset": ["2021-01-01 00:00:00+14:00", "1677-09-21 12:00:00+14:00"],
    "layouts differ too": ["2021-03-13T09:30:00.5-05:00", "1677-09-21 12:00+14:00"],
    "beyond in both": ["2021-03-13 09:30:00-05:00", "1500-01-01 00:00:00+01:00"],
}


@pytest.mark.parametrize("key", list(OUT_OF_RANGE))
def test_text_outside_the_nanosecond_range_is_refused_never_wrapped(key):
    column = OUT_OF_RANGE[key]
    for name in ["YearExtractTransformer", "HourExtractTransformer", "TimestampExtractTransformer",
                 "FloatTimestampExtractTransformer32", "DatetimeExtractTransformer"]:
        with pytest.raises(pd.errors.OutOfBoundsDatetime, match=column[1][:4]):
            run(name, column)
    X = np.array(column, dtype=object).reshape(-1, 1)
    with pytest.raises(pd.errors.OutOfBoundsDatetime):
        apply_date_aggregations(X, [0], ["Year"], True, ["when"])


def test_offsets_out_of_range_are_left_to_pandas():
    column = ["2021-03-13 09:30:00-05:00", "2021-03-15 23:30:00+24:00"]
    with pytest.raises(ValueError):
        run("HourExtractTransformer", column)
    # a sign other than + or - is no offset
    with pytest.raises(ValueError):
        run("HourExtractTransformer", ["2021-03-13 09:30:00-05:00", "2021-03-15 23:30:00*04:00"])


MULTIPLES = {
    "M8[2W]": ["2226-04-27", "1970-01-15", "NaT", "1900-01-04"],
    "M8[3M]": ["2021-01", "1969-10", "NaT", "2200-04"],
    "M8[10Y]": ["2020", "1970", "NaT", "1680"],
    "M8[15m]": ["2021-03-14T15:15", "1969-12-31T23:45", "NaT", "2000-02-29T00:00"],
    "M8[2D]": ["2021-03-14", "1969-12-30", "NaT", "2261-12-30"],
    "M8[30s]": ["2021-01-01T00:00:30", "1969-12-31T23:59:30", "NaT", "2021-06-30T12:00:00"],
    # finer than nanoseconds: floored to them, as numpy casts
    "M8[ps]": ["1970-01-01T00:00:01.000000000500", "1969-12-31T23:59:59.999999999999", "NaT", "1970-03-01T12:00"],
    "M8[250fs]": ["1970-01-01T00:00:00.000000001750", "1969-12-31T23:59:59.999999999750", "NaT", "1970-01-01"],
}


@pytest.mark.parametrize("dtype", list(MULTIPLES))
def test_datetime64_unit_multiples_read_as_numpy_converts_them(dtype):
    column = np.array(MULTIPLES[dtype], dtype=dtype)
    ns = column.astype("M8[ns]")
    idx = pd.DatetimeIndex(ns)
    got = run("DatetimeExtractTransformer", column)
    assert pd.DatetimeIndex(got).as_unit("ns").equals(idx)
    assert run("TimestampExtractTransformer", column).tolist() == ns.view("i8").tolist()
    for name, attr in FIELDS.items():
        np.testing.assert_array_equal(np.asarray(run(name, column), dtype=float),
                                      np.asarray(getattr(idx, attr), dtype=float), err_msg=name)
    # A 2-D table of the unit (the detection takes units down to nanoseconds), and the formula
    # that hands the column to pandas.
    if np.datetime_data(column.dtype)[0] not in ("ps", "fs", "as"):
        X = column.reshape(-1, 1)
        Y = DateTransformer(options=["Datetime", "Year"]).fit_transform(X, column_headers_list=["d"])
        assert [pd.Timestamp(v) if not pd.isna(v) else None for v in Y[:, 0]] == [
            None if pd.isna(v) else pd.Timestamp(v) for v in idx]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the formula's own pandas route may warn on NaT
        frame = date_extract(column)
    np.testing.assert_array_equal(frame["year"].to_numpy(dtype=float)[[0, 1, 3]], idx.year.to_numpy(float)[[0, 1, 3]])


def test_unit_multiple_beyond_its_base_unit_is_refused():
    column = np.array([2**62, 0], dtype="i8").view("M8[2W]")
    with pytest.raises(ValueError, match=r"does not fit datetime64\[W\]"):
        run("DatetimeExtractTransformer", column)
