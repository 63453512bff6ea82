import logging
import random

import numpy as np
import pandas as pd
import pytest

from orvane_libs.utils.dtype_tools import DataUtils


def test_dtype_lists():
    numeric = DataUtils.NumericDataTypes()
    assert len(numeric) == 17 and numeric[2] == "int_"
    assert DataUtils.IntDataTypes() == numeric[:14]
    assert DataUtils.FloatDataTypes() == ["float16", "float32", "float64"]
    numeric.append("object")
    assert len(DataUtils.NumericDataTypes()) == 17
    members = [m for m in vars(DataUtils) if not m.startswith("__")]
    assert members == ["NumericDataTypes", "IntDataTypes", "FloatDataTypes", "get_basic_types",
                       "replace_nan_and_inf", "all_feats_numeric", "get_unique_column_name"]


@pytest.mark.parametrize("cat, expected", [
    ("numeric", DataUtils.NumericDataTypes()),
    ("float", ["float16", "float32", "float64"]),
    ("int", DataUtils.IntDataTypes()),
    ("integer", DataUtils.IntDataTypes()),
    ("float64", ["float64"]),
    ("Numeric", ["Numeric"]),
    (7, [7]),
])
def test_get_basic_types(cat, expected):
    assert DataUtils.get_basic_types(cat) == expected


def test_replace_nan_and_inf():
    clean = pd.Series([1.0, 2.0])
    assert DataUtils.replace_nan_and_inf(clean) is clean
    s = pd.Series([1.0, np.nan, np.inf, -np.inf])
    out = DataUtils.replace_nan_and_inf(s)
    assert out.tolist() == [1.0, 0.0, 0.0, 0.0]
    assert np.isnan(s[1]) and np.isinf(s[2])
    assert DataUtils.replace_nan_and_inf(pd.Series([np.inf, 2.0])).tolist() == [0.0, 2.0]
    arr = np.array([1.0, 2.0])
    assert DataUtils.replace_nan_and_inf(arr) is arr
    with pytest.raises(AttributeError):
        DataUtils.replace_nan_and_inf(np.array([np.nan]))
    with pytest.raises(ValueError):
        DataUtils.replace_nan_and_inf(pd.DataFrame({"a": [1.0]}))
    with pytest.raises(TypeError):
        DataUtils.replace_nan_and_inf(pd.Series(["a"]))


def test_all_feats_numeric(caplog):
    numeric = pd.DataFrame({"a": [1], "b": np.array([1.0], dtype="float32"),
                            "c": np.array([1], dtype="uint8")})
    assert DataUtils.all_feats_numeric(numeric) is True
    assert DataUtils.all_feats_numeric(pd.DataFrame()) is True
    for other in ([True], ["x"], pd.Categorical(["x"]), pd.to_datetime(["2020-01-01"])):
        assert DataUtils.all_feats_numeric(numeric.assign(d=other)) is False
    dup = pd.DataFrame([[1, 2]], columns=["a", "a"])
    with caplog.at_level(logging.DEBUG, logger="orvane_libs"):
        with pytest.raises(AttributeError):
            DataUtils.all_feats_numeric(dup)
    levels = [r.levelname for r in caplog.records]
    assert levels == ["ERROR", "DEBUG", "DEBUG"]
    assert caplog.records[0].getMessage() == "" and caplog.records[0].exc_info is not None
    with pytest.raises(AttributeError):
        DataUtils.all_feats_numeric([1, 2])


def test_get_unique_column_name():
    assert DataUtils.get_unique_column_name("a", []) == "a"
    random.seed(5)
    name = DataUtils.get_unique_column_name("a", ["a"])
    assert name.startswith("a-") and len(name) == 3
    taken = ["a"] + [f"a-{i}" for i in range(10)]
    name = DataUtils.get_unique_column_name("a", taken)
    assert name not in taken and name.count("-") == 2
    assert DataUtils.get_unique_column_name(3, []) == 3
    with pytest.raises(TypeError):
        DataUtils.get_unique_column_name(3, [3])


def test_argument_errors():
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        DataUtils.NumericDataTypes(1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'existing_name_list'"):
        DataUtils.get_unique_column_name("a")
