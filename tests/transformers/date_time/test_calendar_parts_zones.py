"""Date values whose forms the native reader must read as pandas does, or leave to pandas: zone-aware
Timestamps whose cells carry zone objects of their own (equal, of one pytz zone, attached directly,
of classes that only share a name), and datetime64 tables of every unit and either byte order."""
import datetime as dt
import warnings
import zoneinfo

import numpy as np
import pandas as pd
import pytest
import pytz
from dateutil import tz as dateutil_tz

from orvane_libs.detectors.date_time.calendar_finder import DateDatasetDetector
from orvane_libs.transformers.date_time import calendar_parts as cp
from orvane_libs.transformers.date_time.calendar_expander import DateTransformer

PARTS = {"YearExtractTransformer": "year", "MonthExtractTransformer": "month", "DayExtractTransformer": "day",
         "HourExtractTransformer": "hour", "MinuteExtractTransformer": "minute",
         "SecondExtractTransformer": "second", "DayOfWeekExtractTransformer": "dayofweek",
         "DayOfYearExtractTransformer": "dayofyear"}

EASTERN = pytz.timezone("US/Eastern")
WALLS = [dt.datetime(2021, 1, 1, 12), dt.datetime(2021, 7, 1, 12, 30), dt.datetime(2021, 3, 14, 1, 59),
         dt.datetime(2021, 11, 7, 23, 5, 7)]


class NamedZone(dt.tzinfo):
    """A zone class that shares a `zone` name between objects of other offsets."""
    zone = "Shared/Name"

    def __init__(self, hours):
        self.hours = hours

    def utcoffset(self, d):
        return dt.timedelta(hours=self.hours)

    def dst(self, d):
        return dt.timedelta(0)

    def tzname(self, d):
        return "N"


def stamps(make_zone, walls=WALLS, localize=False):
    """An object column of Timestamps, a zone object made for every cell."""
    col = np.empty(len(walls), dtype=object)
    for i, w in enumerate(walls):
        zone = make_zone(i)
        col[i] = pd.Timestamp(zone.localize(w) if localize else w.replace(tzinfo=zone))
    return col


ZONE_COLUMNS = {
    "offset text per cell": lambda: np.array([pd.Timestamp(f"2021-01-0{i + 1} 0{i}:00:00+05:30")
                                              for i in range(4)], dtype=object),
    "timezone per cell": lambda: stamps(lambda i: dt.timezone(dt.timedelta(hours=5, minutes=30))),
    "timezone of other offsets": lambda: stamps(lambda i: dt.timezone(dt.timedelta(hours=i))),
    "pytz attached directly": lambda: stamps(lambda i: EASTERN),
    "pytz localized": lambda: stamps(lambda i: EASTERN, localize=True),
    "pytz localized then attached": lambda: np.concatenate([stamps(lambda i: EASTERN, WALLS[:2], localize=True),
                                                            stamps(lambda i: EASTERN, WALLS[2:])]),
    "pytz fixed offset per cell": lambda: stamps(lambda i: pytz.FixedOffset(-150)),
    "pytz utc": lambda: stamps(lambda i: pytz.utc),
    "zoneinfo": lambda: stamps(lambda i: zoneinfo.ZoneInfo("Europe/Paris")),
    "zoneinfo at its changes": lambda: stamps(lambda i: zoneinfo.ZoneInfo("America/New_York"), [
        dt.datetime(2021, 3, 14, 2, 30), dt.datetime(2021, 11, 7, 1, 30), dt.datetime(2021, 11, 7, 1, 30, fold=1),
        dt.datetime(2021, 3, 14, 3, 0)]),
    "pytz at its changes": lambda: stamps(lambda i: EASTERN, [
        dt.datetime(2021, 3, 14, 3, 30), dt.datetime(2021, 11, 7, 0, 59), dt.datetime(2021, 11, 7, 2, 0)],
        localize=True),
    "zoneinfo uncached per cell": lambda: stamps(lambda i: zoneinfo.ZoneInfo.no_cache("Europe/Paris")),
    "dateutil zone": lambda: stamps(lambda i: dateutil_tz.gettz("America/New_York")),
    "dateutil offset per cell": lambda: stamps(lambda i: dateutil_tz.tzoffset(None, 7200)),
    "one name, other offsets": lambda: stamps(lambda i: NamedZone(i)),
    "one name, one offset": lambda: stamps(lambda i: NamedZone(3)),
    "with missing cells": lambda: np.array([None, pd.Timestamp("2021-01-01 10:00+01:00"), pd.NaT,
                                            pd.Timestamp("2021-06-01 10:00+01:00")], dtype=object),
}


def pandas_index(column):
    """pandas' parse of the column (None when pandas refuses it)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            idx = pd.to_datetime(column)
        except ValueError:
            return None
        if not isinstance(idx, pd.DatetimeIndex):
            idx = pd.to_datetime(column, utc=True)
    return idx.as_unit("ns")


def as_text(column):
    """The same instants as ISO texts with their UTC offsets."""
    return np.array([None if pd.isna(v) else v.isoformat() for v in column], dtype=object)


@pytest.mark.parametrize("key", list(ZONE_COLUMNS))
def test_zone_aware_cells_give_what_pandas_gives(key):
    column = ZONE_COLUMNS[key]()
    idx = pandas_index(column)
    refused = ValueError
    if idx is not None:
        try:
            expected = {name: np.asarray(getattr(idx, attr), dtype=float) for name, attr in PARTS.items()}
        except Exception as e:  # pandas fails on the zone itself (a zone library newer than pandas)
            idx, refused = None, type(e)
            zones = {id(v.tzinfo) for v in column if not pd.isna(v)}
            if len(zones) == 1:  # one zone object: the cells' own fields are the times they show
                expected = {name: np.array([getattr(v, attr) for v in column], dtype=float)
                            for name, attr in PARTS.items()}
                for name, values in expected.items():
                    got = getattr(cp, name)(cols_to_be_transformed=[0]).func(column)
                    np.testing.assert_array_equal(np.asarray(got, dtype=float), values, err_msg=name)
                return
    if idx is None:
        with pytest.raises(refused):
            cp.HourExtractTransformer(cols_to_be_transformed=[0]).func(column)
        return
    for name, values in expected.items():
        got = getattr(cp, name)(cols_to_be_transformed=[0]).func(column)
        np.testing.assert_array_equal(np.asarray(got, dtype=float), values, err_msg=name)
    got = cp.TimestampExtractTransformer(cols_to_be_transformed=[0]).func(column)
    np.testing.assert_array_equal(got, idx.asi8)


def test_pytz_zone_attached_directly_reads_as_pandas():
    # The zone's first (local mean time) offset: pandas shows the instant in the zone's own time.
    column = np.array([pd.Timestamp(dt.datetime(2021, 1, 1, 12, tzinfo=EASTERN))], dtype=object)
    assert cp.HourExtractTransformer(cols_to_be_transformed=[0]).func(column).tolist() == [11]
    assert cp.MinuteExtractTransformer(cols_to_be_transformed=[0]).func(column).tolist() == [56]


@pytest.mark.parametrize("key", ["offset text per cell", "timezone per cell", "pytz fixed offset per cell",
                                 "dateutil offset per cell", "with missing cells"])
def test_one_zone_object_per_cell_is_detected_and_expanded_as_its_text(key):
    column = ZONE_COLUMNS[key]()
    X = column.reshape(-1, 1)
    text = as_text(column).reshape(-1, 1)
    assert DateDatasetDetector(text).detect()
    detector = DateDatasetDetector(X)
    assert detector.detect() and detector.get_date_columns_indices() == [0]
    want = DateTransformer().fit_transform(text, column_headers_list=["when"])
    got = DateTransformer().fit_transform(X, column_headers_list=["when"])
    assert pd.DataFrame(got).equals(pd.DataFrame(want))


DATES = ["2021-01-01", "2022-03-01", None, "1999-12-01", "2021-05-01"]


def datetime64_forms():
    ns = np.array(DATES, dtype="M8[ns]")
    return {
        "years": np.array(["2021", "2022", "NaT", "1999", "1678"], dtype="M8[Y]"),
        "months": np.array(["2021-01", "2022-03", "NaT", "1999-12", "1969-02"], dtype="M8[M]"),
        "two months": np.array(["2021-01", "2022-03", "NaT", "1999-11", "1969-01"], dtype="M8[2M]"),
        "weeks": np.array(["2021-01-07", "1969-12-25", "NaT", "1999-12-02", "2021-05-06"], dtype="M8[W]"),
        "big-endian ns": ns.astype(">M8[ns]"),
        "big-endian s": ns.astype(">M8[s]"),
        "little-endian ns": ns.astype("<M8[ns]"),
    }


@pytest.mark.parametrize("form", list(datetime64_forms()))
def test_datetime64_units_and_byte_orders_read_as_their_text(form):
    column = datetime64_forms()[form]
    text = np.array([None if np.isnat(v) else str(v.astype("M8[D]")) for v in column], dtype=object)
    X = column.reshape(-1, 1)
    detector = DateDatasetDetector(X)
    assert detector.detect() and detector.get_date_columns_indices() == [0]
    want = DateTransformer().fit_transform(text.reshape(-1, 1), column_headers_list=["d"])
    got = DateTransformer().fit_transform(X, column_headers_list=["d"])
    assert pd.DataFrame(got).equals(pd.DataFrame(want))
    for name in list(PARTS) + ["TimestampExtractTransformer"]:
        part = getattr(cp, name)(cols_to_be_transformed=[0])
        np.testing.assert_array_equal(part.func(column), part.func(text), err_msg=name)


class SpoiledModule(type(pytz)):
    """A module whose every attribute read raises the given error."""

    def __init__(self, error):
        super().__init__("pytz.tzinfo")
        object.__setattr__(self, "error", error)

    def __getattribute__(self, name):
        raise object.__getattribute__(self, "error")


@pytest.mark.parametrize("error, goes_on", [(MemoryError, True), (KeyboardInterrupt, True), (RuntimeError, False)],
                         ids=["MemoryError", "KeyboardInterrupt", "ordinary error"])
def test_zone_check_lets_memory_errors_and_interrupts_through(monkeypatch, error, goes_on):
    # Two cells of one pytz zone at different UTC offsets: the zone check looks up pytz's base class.
    column = stamps(lambda i: EASTERN, WALLS[:2], localize=True)
    hours = cp.HourExtractTransformer(cols_to_be_transformed=[0])
    expected = hours.func(column).tolist()
    monkeypatch.setitem(__import__("sys").modules, "pytz.tzinfo", SpoiledModule(error))
    if goes_on:
        with pytest.raises(error):
            hours.func(column)
    else:  # an ordinary error is a "no": pandas reads the column, to the same hours
        assert hours.func(column).tolist() == expected == [12, 12]
