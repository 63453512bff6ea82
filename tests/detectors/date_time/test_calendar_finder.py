import inspect
import logging
import typing

import numpy as np
import pytest

from orvane_libs.detectors.date_time import calendar_finder
from orvane_libs.detectors.date_time.calendar_finder import DateDatasetDetector
from orvane_libs.detectors.tiny_set_probe import SmallDataDetector
from orvane_libs.utils.pipeline_kit import global_missing_values_reference_list


@pytest.fixture
def table():
    return np.array([["2021-03-01", "a", 1.5, "2021-03-01 10:00:00"],
                     ["2021-03-02", "b", 2.5, "2021-04-11 12:30:00"],
                     ["2021-03-05", "c", 3.5, "2021-05-21 23:59:59"]], dtype=object)


def test_module_frame():
    assert calendar_finder.logger is logging.getLogger("orvane_libs")
    for name in ("FCplus", "global_missing_values_reference_list", "numpy_whatis", "setValueOrDefault",
                 "SmallDataDetector", "List", "np", "pd", "logging"):
        assert hasattr(calendar_finder, name)
    assert DateDatasetDetector.__bases__ == (SmallDataDetector,)
    assert DateDatasetDetector.__module__ == "orvane_libs.detectors.date_time.calendar_finder"
    assert DateDatasetDetector.__doc__.startswith("DateDatasetDetector class for detecting columns with date.")
    assert list(inspect.signature(DateDatasetDetector).parameters) == [
        "X", "y", "column_headers_list", "missing_values_reference_list"]
    assert DateDatasetDetector.get_date_columns_indices.__annotations__["return"] == typing.List[int]
    assert DateDatasetDetector.detect.__annotations__["return"] is bool


def test_detects_text_dates_only(table):
    d = DateDatasetDetector(table)
    assert d.column_headers_list == [0, 1, 2, 3]
    assert d.missing_values_reference_list is global_missing_values_reference_list
    assert (d.num_rows, d.num_columns, d.flag, d.date_columns_indices) == (3, 4, False, [])
    assert d.detect() is True
    assert d.get_date_columns_indices() == [0, 3]
    assert d.get_date_columns_indices() is d.date_columns_indices
    cols = d.get_date_columns()
    assert cols.shape == (3, 2) and (cols == table[:, [0, 3]]).all()


def test_repeated_detect_does_not_duplicate(table):
    d = DateDatasetDetector(table)
    assert d.is_valid() is True
    assert d.detect() is True
    assert d.date_columns_indices == [0, 3]
    assert d.detect() is True
    assert d.date_columns_indices == [0, 3]


@pytest.mark.parametrize("column, expected", [
    (["1", "2", "3"], False),                       # integer strings: never dates
    (["2021-03-01", "?", "2021-03-02"], False),     # the marker fails the whole-column parse
    (["2021-03-01", None, "2021-03-02"], True),     # missing cells parse as NaT
    (["x", "y", "z"], False),
    (["01/02/2021", "03/04/2021", "12/31/2020"], True),
])
def test_single_columns(column, expected):
    X = np.array(column, dtype=object).reshape(-1, 1)
    d = DateDatasetDetector(X)
    assert d.detect() is expected
    assert d.date_columns_indices == ([0] if expected else [])
    if expected:
        assert d.get_date_columns().shape == (3, 1)


def test_numbers_and_empty():
    X = np.arange(12.0).reshape(4, 3)
    d = DateDatasetDetector(X)
    assert d.detect() is False
    assert d.get_date_columns().shape == (4, 0)
    d = DateDatasetDetector(np.empty((3, 0), dtype=object))
    assert d.detect() is False


def test_one_dimensional():
    X = np.array(["2021-03-01", "2021-03-02"], dtype=object)
    d = DateDatasetDetector(X, column_headers_list=["when"])
    assert d.num_columns == 1 and d.detect() is True
    assert d.get_date_columns() is X
    d = DateDatasetDetector(np.array(["a", "b"], dtype=object), column_headers_list=[])
    assert d.column_headers_list == []
    assert d.detect() is False and d.get_date_columns() is None


def test_marker_list_is_kept(table):
    markers = []
    d = DateDatasetDetector(table, None, None, markers)
    assert d.missing_values_reference_list is markers
    d.detect()
    assert d.date_columns_indices == [0, 3]


def test_errors_propagate():
    d = DateDatasetDetector(np.array([[1, 2]], dtype=object))
    d.X = "not an array"
    with pytest.raises(Exception):
        d.detect()
    assert d.is_valid() is False


# Columns on which detection answers from one pass over the cells (dates the native reader takes,
# numbers, texts only) and some it does not, each with the markers that change what the column
# typing sees (None and NaN cells reach its distinct values as text unless a marker sets them aside).
NAN = float("nan")
SHORTCUT_COLUMNS = {
    "iso": ["2021-03-01", "2021-03-02", "2021-03-01"],
    "iso_none": ["2021-03-01", None, "2021-03-02"],
    "iso_nan": ["2021-03-01", NAN, "2021-03-02"],
    "iso_empty": ["", "2021-03-01", "2021-03-02"],
    "iso_marker": ["2021-03-01", "?", "2021-03-02"],
    "offsets": ["2021-03-01T10:00:00+02:00", None, "2021-03-02T11:00:00+02:00"],
    "us": ["03/01/2021", "3/2/2021", NAN, "12/31/2021"],
    "day_first": ["13/01/2021", "03/02/2021"],
    "numbers": [1.5, 2, NAN, 3.0],
    "whole_floats": [1.0, 2.0, 3.0],
    "number_texts": ["1", "2", "3"],
    "words": ["a", "b", "c"],
    "words_missing": ["a", None, NAN, "b"],
    "dates_missing_word": ["2021-03-01", None, "x", NAN],
    "dates_then_word": ["2021-03-01", "2021-03-02", "x"],
    "all_missing": [None, NAN, None],
    "mixed_cells": ["2021-03-01", 5, "2021-03-02"],
}
MARKER_LISTS = [None, [], ["?"], [None], [NAN], ["?", "", "-", NAN], ["2021-03-01"], [0]]


def by_definition(X, markers):
    """The two tests run as such, column by column."""
    import pandas as pd
    from orvane_libs.utils import pipeline_kit as pk
    markers = global_missing_values_reference_list if markers is None else markers
    found = []
    for j in range(X.shape[1]):
        column = X[:, j]
        try:
            stats = pk.numpy_whatis(column, markers, return_stats_flag=True)[2]
        except Exception as e:      # the column typing's errors propagate
            return type(e), str(e), found
        if pk.FCplus.is_column_string_in_datetime_format(pd.DataFrame(column)[0]) and stats["datetime_column_flag"]:
            found.append(j)
    return found


@pytest.mark.parametrize("markers", MARKER_LISTS, ids=repr)
def test_shortcut_answers_as_the_two_tests(markers, monkeypatch):
    keys = sorted(SHORTCUT_COLUMNS, key=lambda k: (k == "all_missing", k))   # the one that can raise last
    X = np.empty((4, len(keys)), dtype=object)
    for j, key in enumerate(keys):
        values = SHORTCUT_COLUMNS[key]
        for i in range(4):
            X[i, j] = values[i % len(values)]
    def outcome():
        detector = DateDatasetDetector(X, missing_values_reference_list=markers)
        try:
            detector.detect()
        except Exception as e:      # the column typing's errors propagate
            return type(e), str(e), detector.date_columns_indices
        return detector.date_columns_indices

    expected = by_definition(X, markers)
    assert outcome() == expected
    # The same through the caller's own column typing (no shortcut then).
    original = calendar_finder.numpy_whatis
    monkeypatch.setattr(calendar_finder, "numpy_whatis", lambda *a, **k: original(*a, **k))
    assert outcome() == expected


def test_replaced_column_typing_is_called(table, monkeypatch):
    calls = []

    def typing_says_no(column, markers, return_stats_flag):
        calls.append(1)
        return [], "char_str", {"datetime_column_flag": False}
    monkeypatch.setattr(calendar_finder, "numpy_whatis", typing_says_no)
    detector = DateDatasetDetector(table)
    assert detector.detect() is False and len(calls) == 4


def test_long_text_columns_answer_as_the_two_tests():
    dates = [f"2021-03-{d:02d}" for d in range(1, 29)] * 8
    columns = [
        dates[:150] + ["x"] + dates[151:200],                 # a word after the first rows
        ["x"] + dates[1:200],                                 # a word first
        [""] * 70 + dates[70:200],                            # the first rows empty
        [f"{d}/3/2021" for d in range(1, 13)] * 16 + ["13/3/2021"] * 8,   # month first, then not
        ["Dog", "Cat"] * 100,
        [str(i) for i in range(200)],
        dates[:200],
    ]
    X = np.array(columns, dtype=object).T
    expected = by_definition(X, None)
    detector = DateDatasetDetector(X)
    detector.detect()
    assert detector.date_columns_indices == expected == [2, 6]


@pytest.mark.parametrize("X", [np.empty((0, 3), dtype=object), np.empty((0, 1), dtype=object),
                               np.empty(0, dtype=object), np.empty((0, 2))], ids=["objects", "one", "1d", "floats"])
def test_table_without_rows(X, caplog):
    d = DateDatasetDetector(X, column_headers_list=[])
    with pytest.raises(ValueError, match="DateDatasetDetector.detect: the table has no rows"):
        d.detect()
    assert d.flag is False and d.date_columns_indices == []
    with caplog.at_level(logging.WARNING, logger="orvane_libs"):
        assert d.is_valid() is False
    assert "no rows" in caplog.text
