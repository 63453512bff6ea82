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
