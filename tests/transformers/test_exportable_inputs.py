"""The exportable transformers say what they take. Given an input they cannot use (a data frame, a
1-D array, a list of rows, None), fit and transform raise a TypeError (another kind of object) or a
ValueError (an array of other dimensions) naming the class, the method and the 2-D numpy array
they expect. Inputs they can use keep working as before: data frames in the steps that hand them
to scikit-learn, lists of rows in ColumnSelector.transform, anything two-dimensional in
AllPassPreprocessingTransformer and in a switched-off transformer."""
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


def as_input(kind, X):
    return {"frame": pd.DataFrame(X), "1-D": X[:, 0].copy(), "3-D": X[None], "lists": X.tolist(),
            "None": None, "empty list": [], "Series": pd.Series(X[:, 0])}[kind]


def call(name, method, X):
    make, valid = CLASSES[name]
    if method == "fit":
        return make().fit(X)
    return make().fit(valid).transform(X)


REJECTED = (
    [(n, m, "1-D", ValueError, r"a 1-D ndarray\. Reshape your data") for n in ALL for m in ("fit", "transform")]
    + [(n, m, "3-D", ValueError, "a 3-D ndarray") for n in ALL for m in ("fit", "transform")]
    + [(n, m, "Series", ValueError, r"a 1-D Series\. Reshape your data") for n in ALL for m in ("fit", "transform")]
    + [(n, "fit", kind, TypeError, got) for n in ALL for kind, got in (("None", "NoneType"), ("empty list", "list"))]
    + [(n, "fit", "frame", TypeError, "DataFrame") for n in ("NumpyReplaceUnknownValues", "NumImputer")]
    + [(n, "transform", "frame", TypeError, "DataFrame") for n in ALL
       if n not in SKLEARN_STEPS + ["NumImputer", "AllPassPreprocessingTransformer"]]
    + [(n, "fit", "lists", TypeError, "list") for n in FIT_NEEDS_ARRAY]
    + [(n, "transform", "lists", TypeError, "list") for n in ALL if n not in SKLEARN_STEPS + ["ColumnSelector"]]
)


@pytest.mark.parametrize("name, method, kind, error, got", REJECTED)
def test_an_input_of_another_kind_gets_a_clear_error(name, method, kind, error, got):
    X = as_input(kind, CLASSES[name][1])
    expected = f"^{name}\\.{method} expects a 2-D numpy array, got {got}"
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
    + [(n, "fit", "lists") for n in ALL if n not in FIT_NEEDS_ARRAY]
    + [(n, "transform", "lists") for n in SKLEARN_STEPS + ["ColumnSelector"]]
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
