"""FCplus (column classification, dataset predicates, semantic guesses, forwarders, class
listing) and DatasetS of orvane_libs.utils.pipeline_kit."""
import inspect
import logging
import math

import numpy as np
import pandas as pd
import pytest

from orvane_libs.utils import pipeline_kit as pk

# the date-text probe of the type detector lets pandas parse free text

FC = pk.FCplus
NAN = np.nan
MARKERS = pk.global_missing_values_reference_list

METHODS = [
    "is_column_datetime", "is_num_column_categorical", "is_column_categorical",
    "find_categorical_columns", "is_numerical", "find_numerical_columns",
    "is_dataset_for_classification", "is_dataset_preprocessed", "is_dataset_missing",
    "get_dataset_missing_columns", "is_dataset_numeric", "get_dataset_non_numeric_columns",
    "check_statistics", "is_column_missing", "is_column_sex", "is_column_height",
    "is_column_weight", "is_column_age", "is_column_timestamp", "is_column_positive",
    "is_column_non_negative", "is_column_not_all_non_negative", "is_column_lt80pc_unique_int",
    "is_column_constant", "is_column_categorical_mult_cats", "is_column_not_categorical",
    "is_column_string", "is_column_string_in_datetime_format", "is_column_epoch",
    "is_column_longitude", "is_column_latitude", "is_column_distance", "getClasses",
]


def obj(*values):
    a = np.empty(len(values), dtype=object)
    a[:] = list(values)
    return a


def frame(*values):
    return pd.DataFrame({0: list(values)})


# ------------------------------------------------------------------ class surface

def test_members_in_order_all_static():
    own = [k for k in vars(FC) if not k.startswith("__")]
    assert own == METHODS
    for name in METHODS:
        assert isinstance(vars(FC)[name], staticmethod)
    assert FC.__bases__ == (object,)


@pytest.mark.parametrize("name, params", [
    ("is_num_column_categorical", [("dfc", None), ("uni_max", 100), ("uni_ratio", 0.1)]),
    ("is_dataset_for_classification", [("y", None), ("X", None), ("missing_values_reference_list", None)]),
    ("check_statistics", [(p, None) for p in ("dfc", "mean_value", "std_value", "min_value",
                                              "max_value", "num_stds", "unit_factors_list")]),
    ("is_column_latitude", [("column", None), ("name", None)]),
    ("getClasses", [("y", None), ("exclude_missing_class_flag", True),
                    ("missing_values_reference_list", None)]),
])
def test_signatures(name, params):
    sig = inspect.signature(getattr(FC, name))
    got = [(p.name, None if p.default is inspect.Parameter.empty else p.default)
           for p in sig.parameters.values()]
    assert got == params


def test_annotations():
    assert FC.is_column_categorical.__annotations__ == {"y": np.ndarray, "return": bool}
    assert FC.find_numerical_columns.__annotations__ == {"X": np.ndarray}
    assert FC.is_dataset_for_classification.__annotations__ == {"y": np.ndarray, "X": np.ndarray,
                                                                "return": bool}
    assert FC.is_column_missing.__annotations__ == {"return": bool}
    assert FC.is_column_positive.__annotations__ == {"return": bool}
    assert FC.getClasses.__annotations__ == {"y": np.ndarray}
    assert FC.is_column_sex.__annotations__ == {}


# ------------------------------------------------------------------ forwarders

@pytest.mark.parametrize("method", ["is_column_positive", "is_column_non_negative",
                                    "is_column_not_all_non_negative", "is_column_lt80pc_unique_int"])
def test_guarded_forwarders_refuse_text_first_value(method, monkeypatch):
    calls = []
    monkeypatch.setattr(pk.cp, method.replace("is_column_", "is_"), lambda d: calls.append(d))
    assert getattr(FC, method)(frame("12", 1, 2)) is False
    assert calls == []


def test_positive_and_non_negative():
    assert FC.is_column_positive(frame(1, 2, 3)) is True
    assert FC.is_column_positive(frame(0, 2, 3)) is False
    assert FC.is_column_non_negative(frame(0, 2, 3)) is True
    assert FC.is_column_non_negative(dfc=frame(-1, 2)) is False


@pytest.mark.parametrize("method, predicate, args", [
    ("is_column_not_all_non_negative", "is_not_all_non_negative", (frame(1, 2),)),
    ("is_column_lt80pc_unique_int", "is_lt80pc_unique_int", (frame(1, 2),)),
    ("is_column_constant", "is_constant", (frame("a", "a"),)),
    ("is_column_string_in_datetime_format", "is_string_in_datetime_format", (obj("x"),)),
    ("is_column_epoch", "is_epoch", (obj(1),)),
    ("is_column_distance", "is_distance", (obj(1),)),
    ("is_column_longitude", "is_longitude", (obj(1), None)),
    ("is_column_latitude", "is_latitude", (obj(1), "lat (deg)")),
])
def test_forwarders_pass_arguments_and_result(method, predicate, args, monkeypatch):
    seen = []
    marker = object()

    def fake(*a):
        seen.append(a)
        return marker

    monkeypatch.setattr(pk.cp, predicate, fake)
    assert getattr(FC, method)(*args) is marker
    assert len(seen) == 1 and all(x is y for x, y in zip(seen[0], args))
    assert len(seen[0]) == len(args)


def test_lat_lon_default_name_is_none(monkeypatch):
    seen = []
    monkeypatch.setattr(pk.cp, "is_latitude", lambda c, n: seen.append(n) or False)
    FC.is_column_latitude(obj(1))
    assert seen == [None]


def test_constant_forwarder_real():
    assert FC.is_column_constant(frame("a", "a", "a")) is True


def test_guarded_forwarder_errors():
    with pytest.raises(IndexError):
        FC.is_column_positive(pd.DataFrame({0: []}))
    with pytest.raises(IndexError):
        FC.is_column_positive(pd.Series([1, 2]))


# ------------------------------------------------------------------ column classification

@pytest.mark.parametrize("u, n, expected", [
    (3, 29, True), (3, 30, False), (3, 31, True), (99, 1000, True), (100, 100000, False),
    (2, 5000, True), (5, 20, False), (4, 29, True),
])
def test_num_column_categorical_rule(u, n, expected):
    col = np.arange(n) % u
    assert FC.is_num_column_categorical(col) is expected


def test_num_column_categorical_parameters_and_errors(caplog):
    assert FC.is_num_column_categorical(np.arange(10) % 3, uni_max=2) is True  # n < 30
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        FC.is_num_column_categorical(np.array([]))
    with caplog.at_level(logging.DEBUG, logger="orvane_libs"):
        with pytest.raises(TypeError):
            FC.is_num_column_categorical(obj("a", NAN, 1))
    records = [r for r in caplog.records if r.name == "orvane_libs"]
    assert records[0].levelno == logging.ERROR and records[0].getMessage() == "exception "
    assert records[0].exc_info is not None
    assert [r.levelno for r in records[1:]] == [logging.DEBUG] * 3
    assert records[3].msg is True or records[3].msg == True  # noqa: E712


@pytest.mark.parametrize("column, categorical", [
    (np.array([0, 1] * 50), True),
    (obj("red", "blue", "green", "x", "y", "z"), True),
    (obj("1", "2", "3"), True),
    (obj("1.5", "2.5"), False),
    (np.array([True, False] * 3), False),
    (np.array([0.5, 1.5, 2.25]), False),
    (obj(0, 1, "?", 1, 0), True),
    (np.arange(200), False),
])
def test_is_column_categorical(column, categorical):
    assert FC.is_column_categorical(column) is categorical
    assert FC.is_numerical(column) is (not categorical)
    assert FC.is_column_not_categorical(column) is (not categorical)
    assert FC.is_dataset_for_classification(column, np.zeros((2, 2))) is categorical


def test_categorical_excludes_null_rows_with_null_marker():
    # whole floats with NaN: the NaN rows are missing values, not a third class
    col = np.array([1.0, 2.0, NAN] * 20 + [float(i) for i in range(3, 40)])
    with_nan = FC.is_column_categorical(col)
    without = FC.is_column_categorical(col[~np.isnan(col)])
    assert with_nan is without


def test_find_columns_partition():
    X = np.empty((40, 3), dtype=object)
    X[:, 0] = ["a", "b"] * 20
    X[:, 1] = np.arange(40) * 0.5
    X[:, 2] = [0, 1] * 20
    assert FC.find_categorical_columns(X) == [0, 2]
    assert FC.find_numerical_columns(X) == [1]
    assert FC.find_categorical_columns(X[:, 1]) == []
    assert FC.find_numerical_columns(X[:, 1]) == [0]
    assert FC.find_categorical_columns(X[:, 0]) == [0]


@pytest.mark.parametrize("column, expected", [
    (obj("red", "blue", "?"), False),             # the marker is no category
    (obj("red", "blue", "green", NAN), True),     # text with NaN: no failure
    (obj("red", "blue", NAN, None, "?"), False),
    (np.array([0, 1] * 10), False),
    (np.array([0, 1, 2] * 40), True),
    (np.arange(300) * 0.5, False),
])
def test_categorical_mult_cats(column, expected):
    assert FC.is_column_categorical_mult_cats(column) is expected


@pytest.mark.parametrize("column, string, missing", [
    (obj("a", "b"), True, False),
    (obj("1", "2"), False, False),
    (obj(1.5, "?", 2.5), False, True),
    (np.array([1.0, NAN]), False, True),
])
def test_string_and_missing(column, string, missing):
    assert FC.is_column_string(column) is string
    assert FC.is_column_missing(column) is missing


def test_missing_with_explicit_markers():
    col = obj("a", "n/a")
    assert FC.is_column_missing(col) is False
    assert FC.is_column_missing(col, ["n/a"]) is True
    assert FC.is_column_missing(col, missing_values_reference_list=[]) is False


# ------------------------------------------------------------------ dataset predicates

def table():
    X = np.empty((4, 3), dtype=object)
    X[:, 0] = [1.5, 2.5, 3.5, 4.5]
    X[:, 1] = ["a", "b", "c", "d"]
    X[:, 2] = [1, 2, 3, "?"]
    return X


def test_dataset_predicates():
    X = table()
    assert FC.is_dataset_missing(X) is False
    assert FC.get_dataset_missing_columns(X) == [2]
    assert FC.is_dataset_numeric(X) is False
    assert FC.get_dataset_non_numeric_columns(X) == [1]
    assert FC.is_dataset_preprocessed(X) is False
    num = X[:, [0]].astype(float)
    assert FC.is_dataset_missing(num) is True
    assert FC.is_dataset_numeric(num) is True
    assert FC.is_dataset_preprocessed(num) is True


def test_dataset_predicates_one_dimensional_and_empty():
    assert FC.get_dataset_missing_columns(obj("a", "?")) == [0]
    assert FC.get_dataset_non_numeric_columns(obj("a", "b")) == [0]
    empty = np.zeros((3, 0))
    for m in ("is_dataset_preprocessed", "is_dataset_missing", "is_dataset_numeric"):
        assert getattr(FC, m)(empty) is True
    assert FC.get_dataset_missing_columns(empty) == []
    assert FC.get_dataset_non_numeric_columns(empty) == []


def test_dataset_predicates_stop_at_first_failing_column(monkeypatch):
    calls = []
    real = pk.numpy_whatis

    def counting(*a, **k):
        calls.append(1)
        return real(*a, **k)

    monkeypatch.setattr(pk, "numpy_whatis", counting)
    X = np.array([["?", 1], ["a", 2]], dtype=object)
    assert FC.is_dataset_missing(X) is False
    assert len(calls) == 1
    got = []
    monkeypatch.setattr(pk, "numpy_whatis", lambda c, m: got.append(m) or ([], "int_num"))
    FC.is_dataset_numeric(np.zeros((2, 1)), missing_values_reference_list=[])
    FC.is_dataset_numeric(np.zeros((2, 1)))
    assert got[0] == [] and got[1] is MARKERS


def test_dataset_predicates_errors():
    with pytest.raises(AttributeError):
        FC.is_dataset_missing([[1, 2]])
    with pytest.raises(IndexError):
        FC.is_dataset_missing(np.array(1))


# ------------------------------------------------------------------ semantic guesses

@pytest.mark.parametrize("values, factors, expected", [
    ([66, 70], [], False),
    ([], [1], False),                      # nothing to judge
    ([NAN, NAN], [1, 2.54], False),        # all missing does not pass
    ([NAN, 66.0], [1], True),
    ([60, 75], [1], True),
    ([150, 190], [1, 2.54], True),         # centimetres: divided by 2.54
    ([22, 30], [1, 2.54], False),
    ([170, 180], [1], False),
])
def test_check_statistics_height_band(values, factors, expected):
    d = pd.DataFrame({0: pd.Series(values, dtype=float)})
    assert FC.check_statistics(d, 66.4, 3.9250000000000003, 21.49, 107.08, 3, factors) is expected
    d_obj = pd.DataFrame({0: pd.Series(values, dtype=object)})
    assert FC.check_statistics(d_obj, 66.4, 3.9250000000000003, 21.49, 107.08, 3, factors) is expected


def test_check_statistics_one_dimensional_values_and_errors():
    assert FC.check_statistics(pd.Series([40, 41]), 40, 20, 0, 100, 2, [1]) is True
    with pytest.raises(TypeError):
        FC.check_statistics(pd.DataFrame({0: ["a", "b"]}), 40, 20, 0, 100, 2, [1])
    with pytest.raises(TypeError):
        FC.check_statistics(pd.DataFrame({0: [None, 3]}, dtype=object), 40, 20, 0, 100, 2, [1])


@pytest.mark.parametrize("values, expected", [
    ([60.0, 75.0], True),
    ([155.0, 190.0], True),      # centimetres
    ([500.0, 600.0], False),
    (["tall", "short"], False),
])
def test_is_column_height(values, expected):
    assert FC.is_column_height(frame(*values)) is expected


@pytest.mark.parametrize("values, expected", [
    ([102, 300], True),
    ([55.0, 120.0], True),       # kilograms
    ([101, 250], False),
    ([5.0, 10.0], False),
])
def test_is_column_weight(values, expected):
    assert FC.is_column_weight(frame(*values)) is expected


@pytest.mark.parametrize("values, expected", [
    (list(range(18, 81)), True),
    (list(range(18, 82)), False),
    ([-1, 30], False),
    ([30.5, 40.0], False),
    (["30", "40"], False),
])
def test_is_column_age(values, expected):
    assert FC.is_column_age(frame(*values)) is expected


@pytest.mark.parametrize("values, expected", [
    (["M", "F", "M"], True),
    (["female", "male"], True),
    (["MALE", "FEMALE"], True),
    (["m", "f"], True),
    (["male", "f"], False),
    (["Male", "Female", "male"], False),
    ([" male", "female"], False),
    ([1, "male"], False),
    (["male"], False),
])
def test_is_column_sex(values, expected):
    assert FC.is_column_sex(frame(*values)) is expected


def test_is_column_sex_errors():
    with pytest.raises(AttributeError):
        FC.is_column_sex(frame("male", NAN))
    with pytest.raises(KeyError):
        FC.is_column_sex(pd.DataFrame({"sex": ["m", "f"]}))


@pytest.mark.parametrize("data, expected", [
    (pd.DataFrame({"t": pd.to_datetime(["2020-01-01", "2021-01-01"])}), True),
    (pd.DataFrame({"t": pd.to_timedelta([1, 2], unit="s")}), True),
    (pd.DataFrame({"t": [1, 2]}), False),
    (pd.DataFrame({"t": ["2020-01-01", "x"]}), False),
])
def test_is_column_timestamp_tests_the_column(data, expected):
    assert bool(FC.is_column_timestamp(data)) is expected


# ------------------------------------------------------------------ class listing

def test_get_classes():
    y = obj("red", "blue", "red", "?")
    assert FC.getClasses(y) == [("red", 2.0), ("blue", 1.0)]
    assert FC.getClasses(y, False) == [("red", 2.0), ("blue", 1.0), ("?", 1.0)]
    got = FC.getClasses(np.array([1, 0, 1]))
    assert got == [(1, 2.0), (0, 1.0)]
    assert isinstance(got[0][0], np.integer) and type(got[0][1]) is float
    assert FC.getClasses(obj(1, 1.0, True)) == [(1, 3.0)]


def test_get_classes_nan_rows_are_missing():
    y = np.array([1.0, NAN, 2.0, NAN, 1.0])
    assert FC.getClasses(y) == [(1.0, 2.0), (2.0, 1.0)]
    kept = FC.getClasses(y, exclude_missing_class_flag=False)
    assert len(kept) == 4 and sum(c for _, c in kept) == 5.0
    assert FC.getClasses(obj("a", None, "b", "a")) == [("a", 2.0), ("b", 1.0)]


def test_get_classes_errors():
    with pytest.raises(Exception):
        FC.getClasses([1, 2])
    with pytest.raises(Exception):
        FC.getClasses(np.array([[1, 2], [3, 4]]))


# ------------------------------------------------------------------ DatasetS

class SparkLike:
    """A frame with a withColumn operation that returns a new frame."""

    def __init__(self, cols):
        self.cols = dict(cols)

    @property
    def columns(self):
        return list(self.cols)

    def __getitem__(self, k):
        return self.cols[k]

    def withColumn(self, name, col):
        c = dict(self.cols)
        c[name] = col
        return SparkLike(c)


def test_datasets_pandas_frame():
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    d = pk.DatasetS(df)
    assert d.df is df and vars(d) == {"df": df}
    d.AddNewColumns(lambda c: c * 10)
    assert list(d.df.columns) == ["a", "b", "loga", "logb"]
    assert d.df["loga"].tolist() == [10.0, 20.0]
    assert list(df.columns) == ["a", "b"]


def test_datasets_with_column_frames():
    seen = []
    d = pk.DatasetS(dataframe=SparkLike({"a": 1, "loga": 2}))
    assert d.AddNewColumns(lambda c: seen.append(c) or c + 100) is None
    assert d.df.cols == {"a": 1, "loga": 101, "logloga": 201}
    assert seen == [1, 101]


def test_datasets_no_columns_and_errors():
    calls = []
    d = pk.DatasetS(pd.DataFrame())
    before = d.df
    d.AddNewColumns(calls.append)
    assert calls == [] and d.df is before
    with pytest.raises(TypeError):
        pk.DatasetS(pd.DataFrame({0: [1]})).AddNewColumns(lambda c: c)
    with pytest.raises(AttributeError):
        pk.DatasetS(object()).AddNewColumns(lambda c: c)
    with pytest.raises(TypeError):
        pk.DatasetS()


def test_get_target_type():
    assert pk.DatasetS.GetTargetType(np.array([0, 1] * 50)) == "classification"
    assert pk.DatasetS.GetTargetType(np.random.default_rng(0).normal(size=1000)) == "regression"
