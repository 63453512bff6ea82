"""The exportable transformers say what they take. Given an input they cannot use (a data frame, a
1-D array, a list of rows, None, a text, a mapping), fit and transform raise a TypeError (another
kind of object) or a ValueError (an array of other dimensions) naming the class, the method and
what it takes: a 2-D numpy array, and in the fits that only record the column count also a list
or tuple of equal-length rows. Inputs they can use keep working as before: data frames in the steps that hand
them to scikit-learn, lists (and tuples) of rows in ColumnSelector.transform, anything
two-dimensional in AllPassPreprocessingTransformer and in a switched-off transformer. Rows given as
a list or as a tuple are treated alike everywhere."""
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from orvane_libs.transformers import exportable as ex

nan = np.nan
OBJ = np.array([["a", "1.5"], ["b", "?"], ["a", "2"]], dtype=object)
NUM = np.array([[1.0, 2.0], [nan, 4.0], [5.0, 6.0]])
BOOL = np.array([[True, False], [False, True], [True, True]])

# Each class with a valid 2-D table for it.
CLASSES = {
    "ColumnSelector": (lambda: ex.ColumnSelector([0]), OBJ),
    "NumpyColumnSelector": (lambda: ex.NumpyColumnSelector([0]), OBJ),
    "NumpyApplyAlongAxis": (lambda: ex.NumpyApplyAlongAxis(np.sum, 0, [0]), NUM),
    "NumpyReplaceMissingValues": (lambda: ex.NumpyReplaceMissingValues(["?"]), OBJ),
    "NumpyReplaceUnknownValues": (lambda: ex.NumpyReplaceUnknownValues(), OBJ),
    "NumpyPermuteArray": (lambda: ex.NumpyPermuteArray([1, 0]), OBJ),
    "OptStandardScaler": (lambda: ex.OptStandardScaler(), NUM),
    "CatImputer": (lambda: ex.CatImputer("most_frequent", "?"), OBJ),
    "CatEncoder": (lambda: ex.CatEncoder("ordinal", "auto", np.float64, "error"), OBJ),
    "NumImputer": (lambda: ex.NumImputer("mean", nan), NUM),
    "AllPassPreprocessingTransformer": (lambda: ex.AllPassPreprocessingTransformer(), NUM),
    "CompressStrings": (lambda: ex.CompressStrings(dtypes_list=["char_str"] * 2, misslist_list=[["?"]] * 2), OBJ),
    "FloatStr2Float": (lambda: ex.FloatStr2Float(["char_str", "float_str"]), OBJ),
    "float32_transform": (lambda: ex.float32_transform(), NUM),
    "boolean2float": (lambda: ex.boolean2float(), BOOL),
}
ALL = list(CLASSES)
# The steps that hand the table to scikit-learn, which reads data frames and lists of rows.
SKLEARN_STEPS = ["OptStandardScaler", "CatImputer", "CatEncoder"]
# fit checks the dimensions in these (and learns from X in the last two).
FIT_NEEDS_ARRAY = ["ColumnSelector", "FloatStr2Float", *SKLEARN_STEPS, "NumpyReplaceUnknownValues", "NumImputer"]
# The fits that only record the column count, which also take rows as lists or tuples.
WIDTH_ONLY_FIT = [n for n in ALL if n not in FIT_NEEDS_ARRAY]
ROWS = ("lists", "tuples")


def as_input(kind, X):
    return {"frame": pd.DataFrame(X), "1-D": X[:, 0].copy(), "3-D": X[None], "lists": X.tolist(),
            "tuples": tuple(map(tuple, X.tolist())), "None": None, "empty list": [],
            "Series": pd.Series(X[:, 0]), "text": "text", "mapping": {"a": 1}}[kind]


def takes(name, method):
    if method == "fit" and name in WIDTH_ONLY_FIT:
        return "a 2-D numpy array or a list/tuple of equal-length rows"
    return "a 2-D numpy array"


def call(name, method, X):
    make, valid = CLASSES[name]
    if method == "fit":
        return make().fit(X)
    return make().fit(valid).transform(X)


REJECTED = (
    [(n, m, "1-D", ValueError, r"a 1-D ndarray\. Reshape your data") for n in ALL for m in ("fit", "transform")]
    + [(n, m, "3-D", ValueError, "a 3-D ndarray") for n in ALL for m in ("fit", "transform")]
    + [(n, m, "Series", ValueError, r"a 1-D Series\. Reshape your data") for n in ALL for m in ("fit", "transform")]
    + [(n, m, kind, TypeError, got) for n in ALL for m in ("fit", "transform")
       for kind, got in (("None", "NoneType"), ("text", "str"), ("mapping", "dict"))]
    + [(n, "fit", "empty list", TypeError, "list") for n in ALL]
    + [(n, "fit", "frame", TypeError, "DataFrame") for n in ("NumpyReplaceUnknownValues", "NumImputer")]
    + [(n, "transform", "frame", TypeError, "DataFrame") for n in ALL
       if n not in SKLEARN_STEPS + ["NumImputer", "AllPassPreprocessingTransformer"]]
    + [(n, "fit", kind, TypeError, kind[:-1]) for n in FIT_NEEDS_ARRAY for kind in ROWS]
    + [(n, "transform", kind, TypeError, kind[:-1]) for n in ALL if n not in SKLEARN_STEPS + ["ColumnSelector"]
       for kind in ROWS]
)


@pytest.mark.parametrize("name, method, kind, error, got", REJECTED)
def test_an_input_of_another_kind_gets_a_clear_error(name, method, kind, error, got):
    X = as_input(kind, CLASSES[name][1])
    expected = f"^{name}\\.{method} expects {re.escape(takes(name, method))}, got {got}"
    with pytest.raises(error, match=expected):
        call(name, method, X)


def test_the_error_keeps_what_the_step_met():
    with pytest.raises(TypeError) as info:
        ex.NumpyColumnSelector([0]).transform(pd.DataFrame(OBJ))
    assert isinstance(info.value.__cause__, KeyError)
    # The steps' own answers are not taken for a wrong input: an unfitted scikit-learn step.
    with pytest.raises(NotFittedError):
        ex.CatImputer("most_frequent", "?").transform(pd.DataFrame(OBJ))


ACCEPTED = (
    [(n, "fit", "frame") for n in ALL if n not in ("NumpyReplaceUnknownValues", "NumImputer")]
    + [(n, "transform", "frame") for n in SKLEARN_STEPS + ["NumImputer", "AllPassPreprocessingTransformer"]]
    + [(n, "fit", kind) for n in WIDTH_ONLY_FIT for kind in ROWS]
    + [(n, "transform", kind) for n in SKLEARN_STEPS + ["ColumnSelector"] for kind in ROWS]
)


@pytest.mark.parametrize("name, method, kind", ACCEPTED)
def test_inputs_the_transformers_can_use_keep_working(name, method, kind):
    valid = CLASSES[name][1]
    got = call(name, method, as_input(kind, valid))
    if method == "fit":
        assert got.n_features_in_ == 2
    elif name == "ColumnSelector":
        assert [list(r) for r in got] == [list(valid[0])]
    elif name == "AllPassPreprocessingTransformer":
        assert isinstance(got, pd.DataFrame)
    else:
        np.testing.assert_array_equal(got, call(name, method, valid))


@pytest.mark.parametrize("name", [n for n in ALL if hasattr(CLASSES[n][0](), "activate_flag")])
def test_a_switched_off_transformer_passes_a_frame_through(name):
    t = CLASSES[name][0]()
    t.activate_flag = False
    frame = pd.DataFrame(CLASSES[name][1])
    assert t.fit(frame).transform(frame) is frame
    with pytest.raises(TypeError, match=f"^{name}\\.transform expects a 2-D numpy array, got NoneType$"):
        t.transform(None)   # what is no table is refused all the same


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("method", ["fit", "transform"])
def test_rows_as_lists_or_as_tuples_are_treated_alike(name, method):
    valid = CLASSES[name][1]
    outcomes = []
    for kind in ROWS:
        try:
            got = call(name, method, as_input(kind, valid))
        except (TypeError, ValueError) as e:
            outcomes.append((type(e), str(e).replace(kind[:-1], "<rows>", 1)))
        else:
            outcomes.append(got.n_features_in_ if method == "fit" else repr(np.asarray(got).tolist()))
    assert outcomes[0] == outcomes[1]


BAD_ROWS = {
    "no rows": ([], "list with no rows"),
    "no rows (tuple)": ((), "tuple with no rows"),
    "ragged": ([[1, 2], [3]], "list whose row 1 has 1 value where row 0 has 2"),
    "ragged tuple": (((1, 2), (3, 4, 5)), "tuple whose row 1 has 3 values where row 0 has 2"),
    "texts": (["ab", "cd"], "list whose row 0 is a str"),
    "numbers": ((1.0, 2.0), "tuple whose row 0 is a float"),
    "mappings": ([{"a": 1}, {"a": 2}], "list whose row 0 is a dict"),
    "2-D row": ([np.zeros((1, 2)), np.zeros((1, 2))], "list whose row 0 is a ndarray"),
}


@pytest.mark.parametrize("name", WIDTH_ONLY_FIT)
@pytest.mark.parametrize("case", list(BAD_ROWS))
def test_width_only_fits_refuse_rows_they_cannot_count(name, case):
    rows, got = BAD_ROWS[case]
    t = CLASSES[name][0]()
    with pytest.raises(TypeError, match=f"^{name}\\.fit expects {re.escape(takes(name, 'fit'))}, got "
                                        f"{re.escape(got)}$"):
        t.fit(rows)
    assert not hasattr(t, "n_features_in_")


@pytest.mark.parametrize("name", WIDTH_ONLY_FIT)
@pytest.mark.parametrize("rows", [
    [[1, 2, 3], [4, 5, 6]], ((1, 2, 3),), [(1, 2, 3), [4, 5, 6]], [np.arange(3), np.arange(3)],
    (np.arange(3), [1, 2, 3])], ids=["lists", "one tuple", "mixed", "arrays", "array and list"])
def test_width_only_fits_count_the_columns_of_rows(name, rows):
    assert CLASSES[name][0]().fit(rows).n_features_in_ == 3


# The fits that learn from the rows (NumpyReplaceUnknownValues learns each column's values when
# given no known values).
LEARNING_FIT = [*SKLEARN_STEPS, "NumImputer", "NumpyReplaceUnknownValues"]


@pytest.mark.parametrize("name, method", [(n, "fit") for n in LEARNING_FIT] + [(n, "transform") for n in ALL])
def test_a_table_without_rows_gets_the_same_error(name, method):
    X = CLASSES[name][1][:0]
    with pytest.raises(ValueError, match=r"^Found array with 0 sample\(s\) \(shape=\(0, 2\)\) while a minimum of 1 "
                                         r"is required"):
        call(name, method, X)


def test_replace_unknown_fit_given_its_values_takes_a_table_without_rows():
    t = ex.NumpyReplaceUnknownValues(known_values_list=[["a"], ["1.5"]]).fit(OBJ[:0])
    assert t.n_features_in_ == 2 and t.known_values_list == [["a"], ["1.5"]]
