import inspect
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_wine
from sklearn.model_selection import train_test_split

from orvane_libs.utils import split_tools
from orvane_libs.utils.split_tools import make_holdout_split

TOO_FEW_HOLDOUT_ROWS = ("The number of classes is greater than the number of rows reserved as holdout data. To "
                        "resolve this, either increase the proportion of the holdout data, or increase the size "
                        "of the data set.")
IMBALANCED = "Label distribution is too imbalanced to generate a holdout set"


@pytest.fixture
def cuts(splitter_spy):
    return splitter_spy(split_tools)


def table(n):
    return np.arange(2 * n).reshape(n, 2)


def test_module_frame():
    assert split_tools.__all__ == ["make_holdout_split", "numpy_remove_missing_target_rows"]
    public = [k for k, v in vars(split_tools).items() if callable(v) and getattr(v, "__module__", "") ==
              "orvane_libs.utils.split_tools"]
    assert public == ["make_holdout_split", "numpy_split_on_target_values", "ref_values_indicator", "filter_list",
                      "missing_values_indicator", "numpy_remove_missing_target_rows"]
    sig = inspect.signature(make_holdout_split)
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in sig.parameters.values())
    assert list(sig.parameters) == ["x", "y", "learning_type", "test_size", "random_state", "fairness_info",
                                    "return_only_holdout", "time_ordered_data"]
    assert sig.parameters["random_state"].default == 33
    assert make_holdout_split.__doc__.startswith(
        "This function is dedicated to have a backward compatibility for previous internal holdout split.")


@pytest.mark.parametrize("call, words", [
    (lambda: make_holdout_split(table(4), [0, 1, 0, 1], "binary", 0.5), "positional"),
    (lambda: make_holdout_split(x=table(4), y=[0, 1, 0, 1], learning_type="binary"), "test_size"),
    (lambda: make_holdout_split(x=table(4), y=[0, 1, 0, 1], learning_type=1, test_size=0.5), "learning_type"),
    (lambda: make_holdout_split(x=table(4), y=[0, 1, 0, 1], learning_type="binary", test_size=None), "test_size"),
    # A target and a table are needed on every path.
    (lambda: make_holdout_split(x=table(4), y=None, learning_type="binary", test_size=0.5),
     "^make_holdout_split needs a target: y must hold one label per row of x, got None$"),
    (lambda: make_holdout_split(x=table(4), y=None, learning_type="regression", test_size=0.5), "needs a target"),
    (lambda: make_holdout_split(x=None, y=[0, 1, 0, 1], learning_type="binary", test_size=0.5),
     "^make_holdout_split needs a table: x must hold the rows to split, got None$"),
])
def test_call_form_refused(call, words, cuts):
    with pytest.raises(TypeError, match=words):
        call()
    assert cuts == []


def test_int_share_is_read_as_share():
    with pytest.raises(ValueError, match="Got 1.0 instead"):
        make_holdout_split(x=table(10), y=np.arange(10), learning_type="regression", test_size=1)


def test_share_doubles_until_both_parts_hold_two_classes(cuts):
    y = np.array([0] * 10 + [1] * 9 + [2])     # class 2 has one row: unstratified cuts
    x_h, y_h, idx = make_holdout_split(x=table(20), y=y, learning_type="multiclass", test_size=0.05)
    assert [c["test_size"] for c in cuts] == [0.05, 0.05, 0.1, 0.1]
    assert [c["stratify"] is y for c in cuts] == [True, False, True, False]
    assert all(type(c["test_size"]) is float and c["shuffle"] is True for c in cuts)
    assert len(set(y_h)) == 2 and len(idx) == 2
    assert idx == train_test_split(table(20), y, range(20), test_size=0.1, random_state=33)[5]
    np.testing.assert_array_equal(x_h, table(20)[idx])
    np.testing.assert_array_equal(y_h, y[idx])


@pytest.mark.parametrize("share, tried", [(0.1, [0.1, 0.2, 0.4, 0.8]), (0.3, [0.3, 0.6]), (0.6, [0.6])])
def test_imbalanced_labels_give_up_after_half(share, tried, cuts):
    y = np.array([0] * 39 + [1])          # one row of class 1: every cut falls back to unstratified
    y[-1] = 0                             # ... and here no cut can put class 1 anywhere
    with pytest.raises(ValueError, match=IMBALANCED) as err:
        make_holdout_split(x=table(40), y=y, learning_type="classification", test_size=share)
    assert [c["test_size"] for c in cuts] == tried
    assert err.value.__cause__ is None


def test_holdout_smaller_than_class_count(cuts):
    y = np.array([0] * 8 + [1] * 6 + [2] * 6)
    with pytest.raises(ValueError) as err:
        make_holdout_split(x=table(20), y=y, learning_type="multiclass", test_size=0.1)
    assert str(err.value) == TOO_FEW_HOLDOUT_ROWS
    assert isinstance(err.value.__cause__, ValueError)
    assert "should be greater or equal to the number of classes" in str(err.value.__cause__)
    assert len(cuts) == 1


@pytest.mark.parametrize("wording", [None, "The least populated class in y has only 1 member, which is too few."])
def test_single_member_class_falls_back_to_unstratified(wording, monkeypatch):
    """scikit-learn's own message (1.9: "classes ... have only") and the older wording both fall back."""
    seen = []

    def splitter(*arrays, **kw):
        seen.append(kw)
        if wording and kw["stratify"] is not None:
            raise ValueError(wording)
        return train_test_split(*arrays, **kw)

    monkeypatch.setattr(split_tools, "train_test_split", splitter)
    y = np.array([0] * 10 + [1] * 9 + [2])
    x_h, y_h, idx = make_holdout_split(x=table(20), y=y, learning_type="multiclass", test_size=0.3)
    assert [c["stratify"] is None for c in seen] == [False, True]
    assert len(idx) == 6
    np.testing.assert_array_equal(y_h, y[idx])


def test_fallback_error_keeps_the_first_as_context(monkeypatch):
    def splitter(*arrays, **kw):
        if kw["stratify"] is not None:
            raise ValueError("The least populated classes in y have only 1 member")
        raise ValueError("second")

    monkeypatch.setattr(split_tools, "train_test_split", splitter)
    with pytest.raises(ValueError, match="second") as err:
        make_holdout_split(x=table(6), y=[0, 1, 0, 1, 0, 2], learning_type="binary", test_size=0.5)
    assert "least populated" in str(err.value.__context__)


def test_other_value_errors_are_raised_unchanged(monkeypatch):
    raised = ValueError("something else")

    def splitter(*arrays, **kw):
        raise raised

    monkeypatch.setattr(split_tools, "train_test_split", splitter)
    with pytest.raises(ValueError) as err:
        make_holdout_split(x=table(6), y=[0, 1] * 3, learning_type="binary", test_size=0.5)
    assert err.value is raised


@pytest.mark.parametrize("time_ordered, shuffled", [(True, False), (False, True)])
def test_regression_cut(time_ordered, shuffled, cuts):
    y = np.arange(20.0)
    x_h, y_h, idx = make_holdout_split(x=table(20), y=y, learning_type="regression", test_size=0.2,
                                       time_ordered_data=time_ordered)
    assert cuts == [{"test_size": 0.2, "random_state": 33, "shuffle": shuffled}]
    assert (idx == [16, 17, 18, 19]) is not shuffled
    np.testing.assert_array_equal(y_h, y[idx])


@pytest.mark.parametrize("learning_type", ["classification", "binary", "multiclass"])
def test_classification_ignores_time_order(learning_type, cuts):
    make_holdout_split(x=table(20), y=[0, 1] * 10, learning_type=learning_type, test_size=0.2,
                       time_ordered_data=True)
    assert cuts[0]["shuffle"] is True and cuts[0]["stratify"] is not None


@pytest.mark.parametrize("learning_type", [None, "regression", "Binary"])
def test_other_learning_types_take_the_plain_path(learning_type, cuts, no_platform):
    import sys
    make_holdout_split(x=table(20), y=[0] * 20, learning_type=learning_type, test_size=0.2,
                       fairness_info={"favorable_labels": [1], "protected_attributes": []})
    assert "stratify" not in cuts[0]
    assert "lumbra" not in sys.modules


def test_six_parts_partition_the_rows_and_repeat():
    y = np.array([0, 1, 2] * 10)
    first = make_holdout_split(x=table(30), y=y, learning_type="multiclass", test_size=0.2, return_only_holdout=False)
    again = make_holdout_split(x=table(30), y=y, learning_type="multiclass", test_size=0.2, return_only_holdout=False)
    x_tr, x_h, y_tr, y_h, i_tr, i_h = first
    assert sorted(i_tr + i_h) == list(range(30))
    np.testing.assert_array_equal(x_tr, table(30)[i_tr])
    np.testing.assert_array_equal(y_h, y[i_h])
    assert i_h == again[5] and i_tr == again[4]


@pytest.mark.parametrize("loader", [load_wine, load_breast_cancer])
def test_stratified_on_real_tables(loader):
    data = loader(as_frame=True)
    X, y = data.data, data.target
    X.index = X.index * 10 + 5                          # labels differ from positions
    x_h, y_h, idx = make_holdout_split(x=X, y=y, learning_type="classification", test_size=0.2)
    assert isinstance(x_h, pd.DataFrame) and len(idx) == math.ceil(0.2 * len(y))
    pd.testing.assert_frame_equal(x_h, X.iloc[idx])
    expected = y.value_counts(normalize=True)
    got = y_h.value_counts(normalize=True).reindex(expected.index)
    assert (abs(got - expected) * len(idx) <= 1).all()


def test_real_table_with_a_class_of_one_row():
    data = load_wine(as_frame=True)
    X, y = data.data, data.target.copy()
    y.iloc[0] = 7                                       # class 7: one row
    x_h, y_h, idx = make_holdout_split(x=X, y=y, learning_type="multiclass", test_size=0.2)
    assert len(idx) == math.ceil(0.2 * len(y)) and y_h.nunique() > 1
    pd.testing.assert_series_equal(y_h, y.iloc[idx])


# The fairness path: the splitter is the caller's; tests use the stand-in under tests/support.

FAIRNESS = {"favorable_labels": [1], "protected_attributes": [{"feature": "age", "reference_group": [[20, 40]]}]}


def people(n=40, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({"age": rng.integers(18, 70, n), "income": rng.normal(size=n)})
    return X, np.array([0, 1] * (n // 2))


def test_fairness_splitter_gets_the_documented_call(fair_platform):
    X, y = people()
    x_h, y_h, idx = make_holdout_split(x=X, y=y, learning_type="binary", test_size=0.25, random_state=5,
                                       fairness_info=FAIRNESS)
    (call,) = fair_platform.calls
    assert call["args"][0] is X and call["args"][1] is y and call["args"][2] == range(40)
    assert call["favorable_labels"] is FAIRNESS["favorable_labels"]
    assert call["protected_attributes"] is FAIRNESS["protected_attributes"]
    assert call["test_size"] == 0.25 and type(call["test_size"]) is float and call["random_state"] == 5
    pd.testing.assert_frame_equal(x_h, X.iloc[idx])
    assert len(idx) == 10 and set(y_h) == {0, 1}


def test_fairness_single_member_stratum_falls_back(fair_platform, cuts):
    X, y = people()
    X.loc[0, "age"], X.loc[1:, "age"] = 30, 60          # one row in the reference group
    y[:] = 0
    y[::2] = 1
    y[0] = 1
    x_h, y_h, idx = make_holdout_split(x=X, y=y, learning_type="binary", test_size=0.25, fairness_info=FAIRNESS)
    assert len(fair_platform.calls) == 1
    assert cuts == [{"test_size": 0.25, "random_state": 33, "stratify": None, "shuffle": True}]
    np.testing.assert_array_equal(y_h, y[idx])


def test_fairness_without_the_platform_raises_import_error(no_platform):
    X, y = people()
    with pytest.raises(ImportError):
        make_holdout_split(x=X, y=y, learning_type="binary", test_size=0.25, fairness_info=FAIRNESS)


def test_empty_fairness_info_counts_as_given(fair_platform):
    X, y = people()
    with pytest.raises(KeyError, match="favorable_labels"):
        make_holdout_split(x=X, y=y, learning_type="binary", test_size=0.25, fairness_info={})


# The stratified cut taken natively while train_test_split is scikit-learn's: the same rows as the
# splitter itself chooses (compared with the call through a replaced name, which goes the plain way).

def labels_of(kind, n, seed):
    rng = np.random.default_rng(seed)
    weights = np.array([0.5, 0.25, 0.15, 0.07, 0.03])
    picks = rng.choice(len(weights), n, p=weights)
    if kind == "text":
        return np.array(["b", "a", "é", "日本", "\U0001F600"], dtype=object)[picks]
    if kind == "fresh text":
        return np.array(["".join(["lab", str(p)]) for p in picks], dtype=object)
    if kind == "int8":
        return (picks - 2).astype(np.int8)
    if kind == "uint16":
        return (picks * 1000).astype(np.uint16)
    if kind == "int64":
        return np.array([-2**62, 7, 0, 2**40, -1])[picks]
    if kind == "float":
        return picks.astype(np.float64) / 3
    if kind == "mixed":
        out = picks.astype(object)
        out[::7] = "x"
        return out
    raise ValueError(kind)


def both_ways(monkeypatch, call):
    """(the result of call(), the result through a replaced train_test_split), results or errors."""
    def run():
        try:
            return call()
        except Exception as e:          # compared by kind and message
            return (type(e), str(e))
    ours = run()
    monkeypatch.setattr(split_tools, "train_test_split", lambda *a, **k: train_test_split(*a, **k))
    plain = run()
    monkeypatch.undo()
    return ours, plain


def assert_same_parts(ours, plain):
    assert type(ours) is type(plain)
    if isinstance(ours, tuple) and isinstance(ours[0], type):
        assert ours == plain
        return
    assert len(ours) == len(plain)
    for a, b in zip(ours, plain):
        assert type(a) is type(b)
        if isinstance(a, list):
            assert a == b and all(type(v) is int for v in a)
        elif isinstance(a, (pd.DataFrame, pd.Series)):
            pd.testing.assert_frame_equal(pd.DataFrame(a), pd.DataFrame(b))
        else:
            assert a.dtype == b.dtype
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kind", ["text", "fresh text", "int8", "uint16", "int64", "float", "mixed"])
@pytest.mark.parametrize("n, share", [(1000, 0.2), (997, 0.33), (60, 0.05), (200, 0.5), (31, 0.1)])
def test_stratified_cut_chooses_the_splitters_rows(monkeypatch, kind, n, share):
    y = labels_of(kind, n, seed=n)
    x = np.arange(3 * n, dtype=np.float64).reshape(n, 3)

    def call():
        return make_holdout_split(x=x, y=y, learning_type="binary", test_size=share, random_state=5,
                                  return_only_holdout=False)

    assert_same_parts(*both_ways(monkeypatch, call))


@pytest.mark.parametrize("seed", ["none", "instance", 0, 2**32 - 1, 2**32, -1, "text"])
def test_stratified_cut_with_other_seeds(monkeypatch, seed):
    y = labels_of("text", 300, seed=1)
    x = np.arange(300)

    def call():
        if seed == "none":
            np.random.seed(11)
            random_state = None
        elif seed == "instance":
            random_state = np.random.RandomState(11)
        else:
            random_state = seed
        return make_holdout_split(x=x, y=y, learning_type="multiclass", test_size=0.25, random_state=random_state,
                                  return_only_holdout=False)

    assert_same_parts(*both_ways(monkeypatch, call))


@pytest.mark.parametrize("case", ["one-row class", "few holdout rows", "series target", "frame table", "2-d target",
                                  "nan text", "lengths differ", "empty"])
def test_stratified_cut_in_other_forms(monkeypatch, case):
    y = labels_of("text", 120, seed=2)
    x = np.arange(240).reshape(120, 2)
    share = 0.3
    if case == "one-row class":
        y = y.copy()
        y[0] = "single"
    elif case == "few holdout rows":
        share = 0.02
    elif case == "series target":
        y = pd.Series(y, index=np.arange(120) * 3)
    elif case == "frame table":
        x = pd.DataFrame(x, columns=["p", "q"])
    elif case == "2-d target":
        y = y.reshape(-1, 1)
    elif case == "nan text":
        y = y.copy()
        y[5] = np.nan
    elif case == "lengths differ":
        y = y[:-1]
    elif case == "empty":
        x, y = x[:0], y[:0]

    def call():
        return make_holdout_split(x=x, y=y, learning_type="classification", test_size=share,
                                  return_only_holdout=False)

    assert_same_parts(*both_ways(monkeypatch, call))
