import inspect
import logging

import numpy as np
import pytest

from orvane_libs.transformers.date_time import calendar_aggregates as ca
from orvane_libs.transformers.date_time import calendar_parts as cp
from orvane_libs.transformers.date_time.calendar_aggregates import apply_date_aggregations

FULL = ["Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp", "Year", "Month",
        "Week", "DayOfYear", "DayOfMonth", "DayOfWeek", "Hour", "Minute", "Second"]


@pytest.fixture
def X():
    return np.array([["i1", "2021-03-14 15:09:26", 1.5, "2020-01-05"],
                     ["i2", "2021-03-15 16:10:27", 2.5, None],
                     ["i3", None, 3.5, "2019-12-30"]], dtype=object)


def test_module_frame():
    assert ca.__all__ == ["apply_date_aggregations"]
    assert ca.logger is logging.getLogger("orvane_libs")
    for name in ("DatetimeExtractTransformer", "YearExtractTransformer", "FloatTimestampExtractTransformer32"):
        assert getattr(ca, name) is getattr(cp, name)
    assert not hasattr(ca, "DateToSecondsTransformer")
    assert list(inspect.signature(apply_date_aggregations).parameters) == [
        "X", "date_column_indices", "options", "delete_source_columns", "column_headers_list",
        "one_timestamp_type_flag", "float32_processing_flag"]
    assert apply_date_aggregations.__doc__.startswith("Transform date columns from X based on date_column_indices.")


def test_year_example():
    X = np.array([["a", "2021-01-01", "c"], ["a2", "2020-05-05", "c2"]], dtype=object)
    headers = ["a", "b", "c"]
    Y, H = apply_date_aggregations(X, [1], ["Year"], True, headers)
    assert Y.tolist() == [["a", "c", 2021], ["a2", "c2", 2020]]
    assert H == ["a", "c", "NewDateFeature_0_Year(b)"] and headers == ["a", "b", "c"]


def test_order_and_names(X):
    Y, H = apply_date_aggregations(X, [1, 3], ["Hour", "Year"], False, ["id", "when", "x", "day"])
    assert H[4:] == ["NewDateFeature_0_Year(when)", "NewDateFeature_1_Year(day)",
                     "NewDateFeature_2_Hour(when)", "NewDateFeature_3_Hour(day)"]
    assert Y.shape == (3, 8)
    Y, H = apply_date_aggregations(X, [1], ["Month"], False, [0, 1, 2, 3])
    assert H[-1] == "NewDateFeature_0_Month(1)"


def slow(monkeypatch):
    """Replaces every date-part class by a subclass, which forces one object per part."""
    for name in ca.__dict__:
        if name.endswith(("Transformer", "Transformer32")):
            monkeypatch.setattr(ca, name, type(name, (getattr(cp, name),), {}))


def same(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype
    for x, y in zip(a.ravel(), b.ravel()):
        assert type(x) is type(y) and (x == y or (x != x and y != y)), (x, y)


@pytest.mark.parametrize("options, one_type, f32, delete", [
    (["all"], True, True, True), (["all"], False, True, True), (["all"], False, False, False),
    (["Year", "Hour", "Week"], True, True, True), (["FloatTimestamp", "Second"], True, False, False),
])
def test_one_parse_equals_one_object_per_part(X, monkeypatch, options, one_type, f32, delete):
    headers = ["id", "when", "x", "day"]
    fast = apply_date_aggregations(X, [1, 3], options, delete, headers, one_type, f32)
    slow(monkeypatch)
    ref = apply_date_aggregations(X, [1, 3], options, delete, headers, one_type, f32)
    same(fast[0], ref[0])
    assert fast[1] == ref[1]


def test_all_applies_the_reduced_list(X):
    Y, H = apply_date_aggregations(X, [1], ["all", "bogus"], True, ["id", "when", "x", "day"])
    assert [h.split("_", 2)[2].split("(")[0] for h in H[3:]] == FULL[4:]
    Y, H = apply_date_aggregations(X, [1], ["all"], True, ["id", "when", "x", "day"], False)
    assert len(H) == 3 + 14 and Y.shape == (3, 17)


def test_invalid_options_logging(X, caplog):
    with caplog.at_level(logging.WARNING, logger="orvane_libs"):
        Y, H = apply_date_aggregations(X, [1], ["Year", "nope"], True, ["a", "b", "c", "d"])
    assert [r.getMessage() for r in caplog.records] == ["\nnope: Invalid aggregation"]
    assert H == ["a", "c", "d", "NewDateFeature_0_Year(b)"]
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="orvane_libs"):
        Y, H = apply_date_aggregations(X, [1], ["year"], True, ["a", "b", "c", "d"])
    assert Y is X and [r.getMessage() for r in caplog.records] == [
        "\nyear: Invalid aggregation", "Valid date aggregations:", str(FULL),
        "No valid date aggregations were found in options. No transforms are applied"]
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="orvane_libs"):
        Y, H = apply_date_aggregations(X, [1], ["year"], False, ["a", "b", "c", "d"])
    assert Y is X and caplog.records == []


@pytest.mark.parametrize("indices", [None, []])
def test_nothing_to_do(X, indices):
    headers = ["a", "b", "c", "d"]
    Y, H = apply_date_aggregations(X, indices, ["bogus"], True, headers)
    assert Y is X and H == headers and H is not headers


def test_without_headers(X):
    Y, H = apply_date_aggregations(X, [1], ["Year", "Year"], True)
    assert H == [] and Y.shape == (3, 4)


def test_parse_error_propagates():
    X = np.array([["2021-01-01"], ["?"]], dtype=object)
    with pytest.raises(ValueError):
        apply_date_aggregations(X, [0], ["Year"])


def test_generated_table_equals_one_object_per_part(monkeypatch):
    import pandas as pd
    rng = np.random.default_rng(2)
    rows = 600  # the table is written in blocks of rows: several, the last one partial
    ns = pd.to_datetime(rng.integers(-10**18, 2 * 10**18, rows))
    us = ns.strftime("%m/%d/%Y").to_numpy(dtype=object)
    us[rng.random(rows) < 0.1] = np.nan
    X = np.column_stack([ns.strftime("%Y-%m-%d %H:%M:%S").to_numpy(dtype=object), rng.normal(size=rows).astype(object),
                         us, ns.strftime("%Y-%m-%dT%H:%M:%S.%f-03:00").to_numpy(dtype=object)])
    fast = [apply_date_aggregations(X, [0, 2, 3], ["all"], delete, None, one, True)
            for delete, one in [(True, True), (False, False)]]
    slow(monkeypatch)
    for (delete, one), got in zip([(True, True), (False, False)], fast):
        same(got[0], apply_date_aggregations(X, [0, 2, 3], ["all"], delete, None, one, True)[0])


@pytest.mark.parametrize("start, span_days", [(-400 * 86400, 700), (18000 * 86400, 3), (-10**9, 30000)])
def test_fields_of_repeated_days_equal_one_object_per_part(monkeypatch, start, span_days):
    """Columns whose days repeat (fields looked up per day of the range) and a wide range (fields
    computed per value): the same parts as the date-part objects one by one."""
    import pandas as pd
    rng = np.random.default_rng(3)
    rows = 700
    ns = pd.to_datetime((start + rng.integers(0, span_days * 86400, rows)) * 10**9)
    dated = ns.strftime("%Y-%m-%d %H:%M:%S").to_numpy(dtype=object)
    dated[rng.random(rows) < 0.05] = None
    days = ns.strftime("%Y-%m-%d").to_numpy(dtype=object)
    X = np.column_stack([dated, days, rng.normal(size=rows).astype(object)])
    fast = apply_date_aggregations(X, [0, 1], ["all"], True, None, False, True)
    slow(monkeypatch)
    same(fast[0], apply_date_aggregations(X, [0, 1], ["all"], True, None, False, True)[0])
