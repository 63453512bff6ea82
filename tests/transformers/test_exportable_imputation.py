"""Imputation, encoding and scaling transformers of exportable."""
import pickle
import textwrap
import warnings
from decimal import Decimal

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder

from orvane_libs.transformers import exportable as ex

nan = float("nan")


# ----- is_all_missing ---------------------------------------------------------------------------

@pytest.mark.parametrize("x, markers, expect", [
    ([nan, nan], nan, True),
    ([nan, 1.0], [nan], False),
    ([nan, -1, -1], [nan, -1], True),
    ([nan, -1, 0], [nan, -1], False),
    ([nan, -1], [-1], False),
    ([0, 0], 0, True),
    ([1, 2], [], False),
    ([], [], True),
    ([], [nan], True),
    (np.array([nan, None, 2], dtype=object), [nan, 2], False),
    (np.array([nan, "?"], dtype=object), [nan, "?"], True),
    (np.array(["NA", "NA"], dtype=object), "NA", True),
])
def test_is_all_missing(x, markers, expect):
    r = ex.is_all_missing(np.asarray(x, dtype=object if isinstance(x, np.ndarray) else None), markers)
    assert isinstance(r, np.bool_) and bool(r) is expect


@pytest.mark.parametrize("x, expect", [
    (np.array([nan, "nan", " NaN ", Decimal("NaN"), np.float32("nan")], dtype=object), True),
    (np.array(["nan", "-nan"]), True),                      # a text array
    (np.array(["nan", "x"], dtype=object), False),
    (np.array([nan, 10 ** 400], dtype=object), False),      # no float value
    (np.array([nan, "inf"], dtype=object), False),
])
def test_is_all_missing_nan_marker_counts_values_whose_float_is_nan(x, expect):
    assert bool(ex.is_all_missing(x, [nan])) is expect


def test_num_imputer_column_of_nan_texts_is_an_empty_column():
    X = np.array([["1.5", "nan"], ["2.5", "NaN"], ["nan", nan]], dtype=object)
    t = ex.NumImputer("mean", nan).fit(X)
    assert t.bad_columns == [1]
    np.testing.assert_allclose(t.transform(X), [[1.5, 0.0], [2.5, 0.0], [2.0, 0.0]])


def test_is_all_missing_two_nan_markers():
    with pytest.raises(AssertionError):
        ex.is_all_missing(np.array([1.0]), [nan, np.float32("nan")])


# ----- NumImputer -------------------------------------------------------------------------------

def table_with_empty_columns():
    return np.array([[1.0, nan, 2.0, nan, 5.0], [3.0, nan, nan, nan, 1.0], [nan, nan, 4.0, nan, 3.0]])


def test_num_imputer_puts_back_empty_columns():
    X = table_with_empty_columns()
    t = ex.NumImputer("mean", nan, foo=1)
    assert t.get_params() == {"strategy": "mean", "missing_values": nan, "activate_flag": True}
    Y = t.fit(X).transform(X)
    assert t.bad_columns == [1, 3]
    assert Y.dtype == np.float64 and Y.shape == X.shape
    assert (Y[:, [1, 3]] == 0).all()
    np.testing.assert_allclose(Y[:, 0], [1, 3, 2])


def test_num_imputer_leading_empty_columns_and_constant():
    X = np.array([[nan, nan, 1.0], [nan, nan, 2.0]])
    t = ex.NumImputer("median", nan).fit(X)
    assert t.bad_columns == [0, 1]
    assert t.transform(X).tolist() == [[0, 0, 1], [0, 0, 2]]
    c = ex.NumImputer("constant", nan).fit(X)
    assert not hasattr(c, "bad_columns") and c.transform(X).shape == (2, 3)
    assert ex.NumImputer("mean", nan).fit_transform(np.array([[1, 2]])).dtype == np.float64


def test_num_imputer_set_params_and_clone_apply():
    X = table_with_empty_columns()
    t = ex.NumImputer("mean", nan).fit(X)
    t.set_params(strategy="constant").fit(X)
    assert t.imputer.strategy == "constant"
    assert t.transform(X).shape == X.shape
    # A fitted imputer keeps its own strategy until the next fit.
    t2 = ex.NumImputer("mean", nan).fit(X)
    t2.set_params(strategy="constant")
    np.testing.assert_array_equal(t2.transform(X)[:, [1, 3]], 0)
    assert clone(t2).imputer.strategy == "constant"


def test_num_imputer_inconsistent_state_is_a_clear_error():
    X = table_with_empty_columns()
    t = ex.NumImputer("mean", nan).fit(X)
    t.bad_columns = [1, 3, 4]
    with pytest.raises(ValueError, match="NumImputer: the output has shape"):
        t.transform(X)
    t.bad_columns = [1, 30]
    with pytest.raises(ValueError, match="cannot put the all-missing columns") as info:
        t.transform(X)
    assert isinstance(info.value.__context__, IndexError)


def test_num_imputer_clear_error_without_assertions(run_python):
    code = textwrap.dedent("""
        import numpy as np
        from orvane_libs.transformers import exportable as ex
        X = np.array([[1.0, np.nan], [2.0, np.nan]])
        t = ex.NumImputer("mean", np.nan).fit(X)
        t.bad_columns = []
        try:
            t.transform(X)
        except ValueError as e:
            print("ValueError", "shape" in str(e))
        assert False  # skipped under -O
    """)
    r = run_python(code, flags=("-O",), check=True)
    assert r.stdout.strip() == "ValueError True"


def test_num_imputer_inactive():
    X = table_with_empty_columns()
    t = ex.NumImputer("mean", nan, activate_flag=False).fit(X)
    assert t.n_features_in_ == 5 and not hasattr(t, "bad_columns")
    assert t.transform(X) is X


# ----- CatImputer -------------------------------------------------------------------------------

def test_cat_imputer_most_frequent():
    X = np.array([["a"], ["?"], ["a"]], dtype=object)
    t = ex.CatImputer("most_frequent", "?").fit(X)
    assert t.transform(np.array([["?"]], dtype=object)).tolist() == [["a"]]
    assert t.get_params() == {"strategy": "most_frequent", "missing_values": "?",
                              "sklearn_version_family": "1", "activate_flag": True}
    off = ex.CatImputer("most_frequent", "?", activate_flag=False).fit(X)
    assert off.transform(X) is X
    with pytest.raises(ValueError, match="2-D numpy array"):
        ex.CatImputer("most_frequent", "?").fit(np.array(["a"]))


def test_cat_imputer_passes_fill_value_and_keeps_it_in_clones():
    X = np.array([["a"], ["?"]], dtype=object)
    t = ex.CatImputer("constant", "?", fill_value="MISSING", unrelated=1)
    assert t.fit(X).transform(X).tolist() == [["a"], ["MISSING"]]
    assert t.get_params()["fill_value"] == "MISSING" and "unrelated" not in t.get_params()
    c = clone(t)
    assert c.fit(X).transform(X).tolist() == [["a"], ["MISSING"]]
    c.set_params(fill_value="Z", strategy="constant")
    assert c.fit(X).transform(X).tolist() == [["a"], ["Z"]]
    assert "fill_value='Z'" in repr(c)
    with pytest.raises(ValueError):
        c.set_params(no_such_param=1)


def test_cat_imputer_set_params_rebuilds_imputer():
    X = np.array([["a"], ["a"], ["?"]], dtype=object)
    t = ex.CatImputer("most_frequent", "?")
    t.set_params(strategy="constant", fill_value="Z")
    assert t.fit(X).transform(X).tolist() == [["a"], ["a"], ["Z"]]
    assert t.imputer.strategy == "constant"


def test_cat_imputer_constant_keeps_empty_columns():
    X = np.array([["a", "?"], ["b", "?"]], dtype=object)
    Y = ex.CatImputer("constant", "?", fill_value="F").fit(X).transform(X)
    assert Y.tolist() == [["a", "F"], ["b", "F"]]


def object_table(cells, order="C"):
    X = np.empty((len(cells), len(cells[0])), dtype=object, order=order)
    for i, row in enumerate(cells):
        for j, v in enumerate(row):
            X[i, j] = v
    return X


@pytest.mark.parametrize("strategy, missing, extra", [
    ("most_frequent", nan, {}),
    ("constant", nan, {"fill_value": "F"}),
    ("constant", nan, {"fill_value": 0}),
    ("most_frequent", "?", {}),
    ("constant", "?", {"fill_value": "F"}),
    ("most_frequent", nan, {"keep_empty_features": True}),
])
@pytest.mark.parametrize("cells", [
    [["a b", "?", 1], [nan, "x", 2.5], ["a b", None, True], ["?", "x", nan]],
    [["a", nan], [nan, nan], ["a", "b"]],           # a column all missing at fit under NaN
    [["a", "?"], ["?", "?"], ["a", Decimal(1)]],  # a cell the native path leaves to the imputer
    [["a", 1], ["b", 2], ["a", 3]],               # nothing missing
])
@pytest.mark.parametrize("order", ["C", "F"])
def test_cat_imputer_transform_equals_the_imputers_own(strategy, missing, extra, cells, order):
    from sklearn.impute import SimpleImputer

    X = object_table(cells, order)
    before = X.ravel().tolist()
    ref = SimpleImputer(strategy=strategy, missing_values=missing, **extra)
    t = ex.CatImputer(strategy, missing, **extra)
    outcomes = []
    for step in (ref, t):
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                Y = step.fit(X).transform(X)
            outcomes.append((Y, sorted(str(w.message) for w in caught)))
        except ValueError as e:
            outcomes.append((type(e), str(e)))
    (expected, expected_warnings), (got, got_warnings) = outcomes
    if isinstance(expected, type):
        assert (got, got_warnings) == (expected, expected_warnings)
        return
    assert got_warnings == expected_warnings
    assert got is not X and got.dtype == expected.dtype and got.shape == expected.shape
    assert got.flags.f_contiguous == expected.flags.f_contiguous
    for g, e in zip(got.ravel().tolist(), expected.ravel().tolist()):
        assert type(g) is type(e) and (g is e or g == e or (g != g and e != e))
    assert all(a is b for a, b in zip(X.ravel().tolist(), before))  # the input is left alone


def test_cat_imputer_transform_of_a_plain_object_table_is_native(monkeypatch):
    from sklearn.impute import SimpleImputer

    X = object_table([["a b", nan], [nan, "x"], ["a b", "y"]])
    t = ex.CatImputer("most_frequent", nan).fit(X)
    monkeypatch.setattr(SimpleImputer, "transform", lambda self, X: pytest.fail("the imputer's own transform ran"))
    assert t.transform(X).tolist() == [["a b", "x"], ["a b", "x"], ["a b", "y"]]


@pytest.mark.parametrize("copy", [True, False])
def test_cat_imputer_copy_setting_decides_whether_the_input_is_filled(copy):
    # The imputer works on a private copy of an object table; with copy=False the caller's table
    # is still the one filled and returned, as scikit-learn's imputer does.
    X = np.array([["a", "?"], ["b", "x"]], dtype=object)
    Y = ex.CatImputer("constant", "?", fill_value="F", copy=copy).fit(X).transform(X)
    assert Y.tolist() == [["a", "F"], ["b", "x"]]
    assert (Y is X) is (not copy)
    assert X.tolist() == ([["a", "?"], ["b", "x"]] if copy else [["a", "F"], ["b", "x"]])


# ----- OptStandardScaler ------------------------------------------------------------------------

def test_opt_standard_scaler_settings():
    t = ex.OptStandardScaler()
    assert (t.scaler.copy, t.scaler.with_mean, t.scaler.with_std) == (True, True, True)
    t = ex.OptStandardScaler(num_scaler_with_mean=False, other=1)
    assert t.scaler.with_mean is False and t.scaler.with_std is True
    with pytest.raises(TypeError):
        ex.OptStandardScaler(True, False)


def test_opt_standard_scaler_clone_behaves_like_original():
    X = np.array([[1.0, 10.0], [3.0, 30.0]])
    t = ex.OptStandardScaler(num_scaler_with_std=False)
    c = clone(t)
    np.testing.assert_array_equal(t.fit_transform(X), c.fit_transform(X))
    np.testing.assert_array_equal(c.transform(X), [[-1, -10], [1, 10]])


def test_opt_standard_scaler_switching():
    X = np.array([[1.0], [3.0]])
    t = ex.OptStandardScaler(use_scaler_flag=False, num_scaler_copy=False)
    assert not hasattr(t, "scaler")
    assert t.fit(X).transform(X) is X
    t.set_params(use_scaler_flag=True)
    with pytest.raises(NotFittedError):
        t.transform(X)
    assert t.fit(X).transform(X).ravel().tolist() == [-1, 1]
    t.set_params(use_scaler_flag="")
    assert t.transform(X) is X
    with pytest.raises(ValueError, match="2-D numpy array"):
        t.fit(np.arange(3.0))


# ----- CatEncoder -------------------------------------------------------------------------------

@pytest.mark.parametrize("encoding, kind, sparse", [
    ("ordinal", OrdinalEncoder, None),
    ("onehot", OneHotEncoder, True),
    ("onehot-dense", OneHotEncoder, False),
    ("OneHot", OrdinalEncoder, None),
    (" onehot", OrdinalEncoder, None),
    ("", OrdinalEncoder, None),
    (None, OrdinalEncoder, None),
])
def test_cat_encoder_choice(encoding, kind, sparse):
    e = ex.CatEncoder(encoding, "auto", np.float64, "error")
    assert type(e.encoder) is kind
    if sparse is not None:
        assert e.encoder.sparse_output is sparse and e.encoder.handle_unknown == "error"


def test_cat_encoder_legacy_family_needs_legacy_encoder():
    with pytest.raises(ImportError, match="CategoricalEncoder"):
        ex.CatEncoder("onehot", "auto", np.float64, "error", "019")
    assert type(ex.CatEncoder("onehot", "auto", np.float64, "error", 20).encoder) is OneHotEncoder


def test_cat_encoder_fit_transform():
    X = np.array([["a", "x"], ["b", "y"], ["a", "y"]], dtype=object)
    e = ex.CatEncoder("onehot-dense", "auto", np.float64, "error")
    assert e.fit(X, [0, 1, 0]) is e
    assert e.categories_found is e.encoder.categories_
    assert e.transform(X).shape == (3, 4)
    off = ex.CatEncoder("ordinal", "auto", np.float64, "error", activate_flag=False)
    assert off.transform(X) is X and not hasattr(off.fit(X), "categories_found")


def test_cat_encoder_unknown_category_fallback():
    X = np.array([["a"], ["b"]], dtype=object)
    e = ex.CatEncoder("onehot-dense", "auto", np.float64, "error").fit(X)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Y = e.transform(np.array([["c"], ["a"]], dtype=object))
    assert Y.tolist() == [[0, 0], [1, 0]]
    assert len(caught) == 1 and caught[0].category is Warning
    assert str(caught[0].message) == "Found unknown categories  in column 0 during transform"
    assert e.encoder.handle_unknown == "error" and e.handle_unknown == "error"


@pytest.mark.parametrize("versions", [["0", "23", "0"], ["2", "0", "1"]])
def test_cat_encoder_no_fallback_on_old_or_future_release(versions, monkeypatch):
    monkeypatch.setattr(ex, "sklearn_version_list", versions)
    e = ex.CatEncoder("onehot-dense", "auto", np.float64, "error").fit(np.array([["a"]], dtype=object))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="Found unknown categories"):
            e.transform(np.array([["c"]], dtype=object))


def test_cat_encoder_second_failure_restores_handle_unknown():
    e = ex.CatEncoder("onehot-dense", "auto", np.float64, "error").fit(np.array([["a"]], dtype=object))

    calls = []
    original = e.encoder.transform

    def failing(X):
        calls.append(e.encoder.handle_unknown)
        if len(calls) == 1:
            return original(X)
        raise RuntimeError("second")

    e.encoder.transform = failing
    with pytest.warns(Warning):
        with pytest.raises(RuntimeError, match="second"):
            e.transform(np.array([["c"]], dtype=object))
    assert calls == ["error", "ignore"] and e.encoder.handle_unknown == "error"


def test_cat_encoder_other_errors_propagate():
    e = ex.CatEncoder("onehot-dense", "auto", np.float64, "error")
    with pytest.raises(NotFittedError):
        e.transform(np.array([["a"]], dtype=object))


def test_cat_encoder_set_params_applies_at_fit():
    X = np.array([["a"], ["b"], ["c"]], dtype=object)
    e = ex.CatEncoder("ordinal", "auto", np.float64, "error")
    e.set_params(encoding="onehot-dense")
    assert e.fit(X).transform(X).shape == (3, 3)
    assert clone(e).encoding == "onehot-dense"


def test_pickled_fitted_encoder_and_imputer():
    cats = np.array([["a", "?"], ["b", "x"], ["a", "x"]], dtype=object)
    nums = np.array([[1.0, nan, 2.0], [2.0, nan, 4.0]])
    for t, data in ((ex.CatEncoder("onehot-dense", "auto", np.float64, "ignore"), cats),
                    (ex.CatImputer("constant", "?", fill_value="F"), cats),
                    (ex.NumImputer("mean", nan), nums), (ex.OptStandardScaler(), nums[:, [0, 2]])):
        t.fit(data)
        t2 = pickle.loads(pickle.dumps(t))
        assert t2.get_params() == t.get_params() or isinstance(t, ex.NumImputer)
        assert t2.transform(data).tolist() == t.transform(data).tolist()


# ----- Failed refits ----------------------------------------------------------------------------

X_CAT = np.array([["a", "x"], ["?", "y"], ["a", "?"]], dtype=object)
X_NUM = np.array([[1.0, nan], [3.0, 4.0], [nan, 8.0]])


@pytest.mark.parametrize("make, X, breaking", [
    (lambda: ex.CatImputer("most_frequent", "?"), X_CAT, {"strategy": "mean"}),
    (lambda: ex.CatEncoder("onehot-dense", "auto", np.float64, "error"), X_CAT, {"categories": [["a"]]}),
    (lambda: ex.NumImputer("mean", nan), X_NUM, {"strategy": "nonsense"}),
    (lambda: ex.OptStandardScaler(), X_NUM, {"num_scaler_with_mean": "nonsense"}),
], ids=["CatImputer", "CatEncoder", "NumImputer", "OptStandardScaler"])
def test_failed_refit_keeps_the_previous_fit(make, X, breaking):
    t = make().fit(X)
    before = t.transform(X)
    wider = np.concatenate([X, X[:, :1]], axis=1)
    t.set_params(**breaking)
    with pytest.raises((ValueError, TypeError)):
        t.fit(wider)
    assert t.n_features_in_ == 2
    np.testing.assert_array_equal(t.transform(X), before)
