import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.preprocessing import OrdinalEncoder

from orvane_libs.sklearn.quick_code_mapper import (
    QuickCodeMapper,
    _fast_encode,
    _fast_encode_python,
    _original_encode_check_unknown,
    _original_encode_numpy,
)


def obj(*values):
    return np.array(list(values), dtype=object)


# ---- encoding functions -------------------------------------------------------------------------


def test_fast_encode_derives_sorted_uniques_and_codes():
    uniques, codes = _fast_encode(obj("b", "a", "b"), encode=True)
    assert uniques.dtype == object and list(uniques) == ["a", "b"]
    assert codes.tolist() == [1, 0, 1]


@pytest.mark.parametrize("check_unknown", [True, False])
def test_fast_encode_object_unknown_value_raises_from_lookup(check_unknown):
    with pytest.raises(ValueError, match=r"^y contains previously unseen labels: 'c'$") as info:
        _fast_encode(obj("b", "c"), obj("a", "b"), encode=True, check_unknown=check_unknown)
    assert isinstance(info.value.__context__, KeyError)


@pytest.mark.parametrize("table, expected", [({"a": 5, "b": 1}, [5, 1]), ({}, [0, 1]), (None, [0, 1])])
def test_fast_encode_table(table, expected):
    uniques = obj("a", "b")
    got_uniques, codes = _fast_encode(obj("a", "b"), uniques, encode=True, table=table)
    assert got_uniques is uniques
    assert codes.tolist() == expected


def test_fast_encode_unorderable_values():
    with pytest.raises(TypeError, match="^argument must be a string or number$") as info:
        _fast_encode(obj("a", 1), encode=True)
    assert isinstance(info.value.__context__, TypeError)


def test_fast_encode_array_path():
    uniques = np.array([1.0, 3.0])
    got, codes = _fast_encode(np.array([3.0, 1.0, 3.0]), uniques, encode=True)
    assert got is uniques and codes.tolist() == [1, 0, 1]
    with pytest.raises(ValueError, match=r"unseen labels: \[.*2\.0.*\]"):
        _fast_encode(np.array([3.0, 2.0]), uniques, encode=True)
    _, codes = _fast_encode(np.array([3.0, 2.0]), uniques, encode=True, check_unknown=False)
    assert codes.tolist() == [1, 1]


def test_encode_without_encode_returns_uniques():
    uniques = obj("a")
    assert _fast_encode(obj("a"), uniques) is uniques
    assert _fast_encode_python(obj("a"), uniques) is uniques
    assert _original_encode_numpy(np.array([2, 1]), None).tolist() == [1, 2]
    u, inverse = _original_encode_numpy(np.array([2, 1, 2]), encode=True)
    assert u.tolist() == [1, 2] and inverse.tolist() == [1, 0, 1]


@pytest.mark.parametrize(
    "values, uniques, diff, mask",
    [
        (obj("a", None), obj("a"), [None], [True, False]),
        (obj("a", None), obj("a", None), [], [True, True]),
        (obj(), obj("a"), [], []),
        (np.array([5, 1, 9, 7]), np.array([1, 5]), [7, 9], [True, True, False, False]),
    ],
)
def test_check_unknown(values, uniques, diff, mask):
    assert _original_encode_check_unknown(values, uniques) == diff
    got_diff, got_mask = _original_encode_check_unknown(values, uniques, return_mask=True)
    assert got_diff == diff
    assert got_mask.dtype == bool and got_mask.tolist() == mask


# ---- QuickCodeMapper ----------------------------------------------------------------------------


def test_fit_builds_tables():
    X = np.array([["a", "x"], ["b", "y"], ["a", "y"]], dtype=object)
    enc = QuickCodeMapper()
    assert enc.fit(X) is enc
    assert enc.ordinalEncodingTables_ == {0: {"a": 0, "b": 1}, 1: {"x": 0, "y": 1}}
    X_int, X_mask = enc._transform(X)
    assert X_int.dtype == np.int64 and X_int.tolist() == [[0, 0], [1, 1], [0, 1]]
    assert X_mask.all()


def _mixed_frame():
    return pd.DataFrame({"s": ["u", None, "v", "u"], "i": [3, 1, 3, 2], "f": [0.5, np.nan, 0.5, 2.0]})


@pytest.mark.parametrize(
    "X",
    [
        np.array([["a", 1], ["b", np.nan], [np.nan, 2], ["a", 1]], dtype=object),
        np.array([[1.0, 2.0], [np.nan, 3.0], [1.0, 2.0], [-0.0, 3.0]]),
        np.array([[3, 7], [1, 7], [3, 2]], dtype=np.int32),
        np.array([["a", "bb"], ["ccc", "bb"]]),
        [["x", 1], ["y", 2]],
        _mixed_frame(),
    ],
    ids=["object-nan", "float-nan", "int32", "fixed-width-text", "list", "frame"],
)
def test_transform_matches_ordinal_encoder(X):
    expected = OrdinalEncoder().fit(X).transform(X)
    got = QuickCodeMapper().fit(X).transform(X)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.uint16])
def test_many_numeric_categories_with_unknowns(dtype):
    rng = np.random.default_rng(7)
    X_fit = rng.integers(0, 300, size=(1000, 2)).astype(dtype)
    X_new = rng.integers(0, 330, size=(1000, 2)).astype(dtype)
    if np.issubdtype(dtype, np.floating):
        X_fit[::50, 0] = np.nan
        X_new[::40, 0] = np.nan
        X_new[1, 1] = -0.0
    enc = QuickCodeMapper(handle_unknown="use_encoded_value")
    enc.unknown_value = -1
    ref = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1)
    np.testing.assert_array_equal(enc.fit(X_fit).transform(X_new), ref.fit(X_fit).transform(X_new))


def test_nan_cells_are_known_whatever_nan_object_and_after_pickling():
    X = np.array([["a"], [np.nan]], dtype=object)
    enc = pickle.loads(pickle.dumps(QuickCodeMapper().fit(X)))
    other_nan = float("nan")
    out = enc.transform(np.array([[other_nan], ["a"], [np.float32("nan")]], dtype=object))
    assert np.isnan(out[0, 0]) and out[1, 0] == 0 and np.isnan(out[2, 0])
    numeric = QuickCodeMapper().fit(np.array([[1.0], [np.nan]]))
    assert np.isnan(numeric.transform(np.array([[np.nan]]))[0, 0])


@pytest.mark.parametrize(
    "X_fit, X_new, diff_text",
    [
        (np.array([["a", "x"], ["b", "y"]], dtype=object), np.array([["a", "z"]], dtype=object), "['z']"),
        (np.array([[1.0, 2.0]]), np.array([[1.0, 5.0]]), "5.0"),
        (np.array([["a", "x"]]), np.array([["a", "zz"]]), "zz"),
        (np.array([["a", 1.0]], dtype=object), np.array([["a", np.nan]], dtype=object), "nan"),
    ],
    ids=["object", "float", "text", "nan-not-fitted"],
)
def test_unknown_value_raises(X_fit, X_new, diff_text):
    enc = QuickCodeMapper().fit(X_fit)
    with pytest.raises(ValueError, match=r"^Found unknown categories \[.*\] in column 1 during transform$") as info:
        enc.transform(X_new)
    assert diff_text in str(info.value)


@pytest.mark.parametrize(
    "X_fit, X_new",
    [
        (np.array([["a", "x"], ["b", "y"]], dtype=object), np.array([["b", "z"], ["a", "y"]], dtype=object)),
        (np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([[3.0, 9.0], [1.0, 4.0]])),
        (np.array([["a", "xx"], ["b", "yy"]]), np.array([["b", "z"], ["a", "yy"]])),
    ],
    ids=["object", "float", "fixed-width-text"],
)
def test_unknown_values_with_other_policy_are_masked(X_fit, X_new):
    enc = QuickCodeMapper().fit(X_fit)
    enc.handle_unknown = "ignore"
    before = X_new.copy()
    X_int, X_mask = enc._transform(X_new)
    assert X_int.tolist() == [[1, 0], [0, 1]]
    assert X_mask.tolist() == [[True, False], [True, True]]
    np.testing.assert_array_equal(X_new, before)


def test_use_encoded_value_output():
    enc = QuickCodeMapper(handle_unknown="use_encoded_value")
    assert not hasattr(enc, "unknown_value")
    enc.unknown_value = -1
    enc.fit(np.array([["a"], ["b"]], dtype=object))
    assert enc.transform(np.array([["b"], ["q"]], dtype=object)).tolist() == [[1.0], [-1.0]]


@pytest.mark.parametrize("setting, match", [
    ("use_encoded_value", r"^QuickCodeMapper\.fit: handle_unknown takes 'error', or 'use_encoded_value' once the "
                          r"attribute unknown_value is set on the encoder .*; got 'use_encoded_value' without"),
    ("ignore", "handle_unknown"),   # scikit-learn's own check of its settings
])
def test_settings_the_encoder_cannot_use_are_refused_at_fit(setting, match):
    enc = QuickCodeMapper(handle_unknown=setting)   # constructors store, fit checks
    assert clone(enc).get_params()["handle_unknown"] == setting and setting in repr(enc)
    with pytest.raises(ValueError, match=match):
        enc.fit(np.array([["a"], ["b"]], dtype=object))
    assert not hasattr(enc, "categories_") and not hasattr(enc, "ordinalEncodingTables_")


def test_constructor_stores_parameters():
    enc = QuickCodeMapper("auto", np.float32, "error")
    assert (enc.categories, enc.dtype, enc.handle_unknown, enc.unknown_value) == ("auto", np.float32, "error", None)
    assert clone(enc).get_params() == {"categories": "auto", "dtype": np.float32, "handle_unknown": "error"}


def test_tables_none_or_foreign():
    X = np.array([["a"], ["b"], ["a"]], dtype=object)
    enc = QuickCodeMapper().fit(X)
    expected = enc._transform(X)[0]
    enc.ordinalEncodingTables_ = None
    np.testing.assert_array_equal(enc._transform(X)[0], expected)
    enc.ordinalEncodingTables_ = {0: {"a": 5, "b": 1}}
    assert enc._transform(X)[0].ravel().tolist() == [5, 1, 5]
    enc.ordinalEncodingTables_ = {0: {"a": 0}}
    with pytest.raises(ValueError, match="y contains previously unseen labels: 'b'"):
        enc._transform(X)


def test_user_categories_in_given_order():
    X = np.array([["a"], ["b"]])
    enc = QuickCodeMapper(categories=[["b", "a"]]).fit(X)
    assert enc.transform(X).ravel().tolist() == [1.0, 0.0]
    np.testing.assert_array_equal(enc.transform(X), OrdinalEncoder(categories=[["b", "a"]]).fit(X).transform(X))


def test_fit_ignores_y():
    X = np.array([["a"], ["b"]], dtype=object)
    a = QuickCodeMapper().fit(X, y=[0, 1])
    assert a.ordinalEncodingTables_ == QuickCodeMapper().fit(X).ordinalEncodingTables_


def test_column_count_errors():
    enc = QuickCodeMapper().fit(np.array([["a", "b"]], dtype=object))
    with pytest.raises(ValueError, match="features"):
        enc.transform(np.array([["a"]], dtype=object))
    del enc.n_features_in_
    with pytest.raises(ValueError, match="^The number of features in X is different .* had 2 features and the X has 1 features.$"):
        enc._transform(np.array([["a"]], dtype=object))


def test_unhashable_value_raises_type_error():
    enc = QuickCodeMapper().fit(np.array([["a"]], dtype=object))
    X = np.empty((1, 1), dtype=object)
    X[0, 0] = ["a"]
    with pytest.raises(TypeError, match="unhashable"):
        enc.transform(X)


def test_strided_columns_and_failed_transform_leaves_state():
    rng = np.random.default_rng(0)
    X = rng.choice(np.array(["p", "q", "r", np.nan], dtype=object), size=(200, 6))[:, ::2]
    enc = QuickCodeMapper().fit(X)
    tables = enc.ordinalEncodingTables_
    np.testing.assert_array_equal(enc.transform(X), OrdinalEncoder().fit(X).transform(X))
    with pytest.raises(ValueError):
        enc.transform(np.full((1, 3), "zz", dtype=object))
    assert enc.ordinalEncodingTables_ is tables


def test_columns_of_another_length_than_the_row_count_are_refused():
    class Odd(QuickCodeMapper):
        def _check_X(self, X, **kwargs):
            columns, n_samples, n_features = super()._check_X(X, **kwargs)
            return columns, n_samples - 1, n_features

    X = np.array([["a"], ["b"], ["a"]], dtype=object)
    enc = Odd().fit(X)
    with pytest.raises(ValueError):
        enc._transform(X)


def test_module_frame_and_signatures():
    import inspect

    from orvane_libs.sklearn import quick_code_mapper as mod

    assert mod.OrdinalEncoder is OrdinalEncoder and mod.np is np
    assert QuickCodeMapper.__bases__ == (OrdinalEncoder,)
    assert QuickCodeMapper.__module__ == "orvane_libs.sklearn.quick_code_mapper"
    assert str(inspect.signature(mod._fast_encode)) == (
        "(values, uniques=None, encode=False, check_unknown=True, table=None)")
    params = inspect.signature(QuickCodeMapper._transform).parameters
    assert list(params)[:4] == ["self", "X", "handle_unknown", "force_all_finite"]


def test_cells_that_rewrite_the_column_during_lookup():
    X = np.array([["a"], ["b"]], dtype=object)
    enc = QuickCodeMapper().fit(X)
    enc.handle_unknown = "ignore"

    class Rewriter:
        def __init__(self, target):
            self.target = target

        def __hash__(self):
            self.target[:, 0] = "a"  # drops the column's references to this object
            return 1

        def __eq__(self, other):
            return False

    X_new = np.empty((3, 1), dtype=object)
    X_new[:, 0] = [Rewriter(X_new) for _ in range(3)]
    X_int, X_mask = enc._transform(X_new, force_all_finite="allow-nan")
    assert X_mask[0, 0] == False and X_int.shape == (3, 1)  # noqa: E712


@pytest.mark.parametrize("resizer", ["cell", "category"])
def test_column_resized_by_python_code_during_transform(resizer, run_python):
    # A cell's __hash__ (or a category's __eq__) that resizes the column moves its buffer while the
    # column is being encoded.
    out = run_python(f"""
        import numpy as np
        from orvane_libs.sklearn.quick_code_mapper import QuickCodeMapper

        class Held(QuickCodeMapper):
            def _check_X(self, X, **kwargs):
                Held.column = np.array(list(X[:, 0]), dtype=object)
                return [Held.column], X.shape[0], 1

        def resize():
            column = getattr(Held, "column", None)
            if column is not None:
                column.resize(1, refcheck=False)
                column.resize(10_000_000, refcheck=False)

        class Key:
            def __init__(self, key): self.key = key
            def __hash__(self):
                if {resizer!r} == "cell": resize()
                return hash(self.key)
            def __eq__(self, other):
                if {resizer!r} == "category": resize()
                return self.key == getattr(other, "key", other)

        enc = QuickCodeMapper().fit(np.array([["a"], ["b"]], dtype=object))
        if {resizer!r} == "category":
            a, b = Key("a"), Key("b")
            enc.categories_ = [np.array([a, b], dtype=object)]
            enc.ordinalEncodingTables_ = {{0: {{Key("a"): 0, Key("b"): 1}}}}
        enc.__class__ = Held
        enc.handle_unknown = "ignore"
        X = np.array([["a"], [Key("a")]] + [["b"]] * 2000, dtype=object)
        try:
            X_int, X_mask = enc._transform(X)
            print(X_int.shape)
        except Exception as e:
            print(type(e).__name__)
    """)
    assert out.returncode == 0, out.stderr[-2000:]


def test_exit_while_daemon_threads_encode_numeric_columns(run_python):
    # The numeric loop runs without the GIL; a daemon thread still in it when the interpreter exits
    # must not take the process down when it asks for the GIL back.
    out = run_python("""
        import threading, time
        import numpy as np
        from orvane_libs.sklearn.quick_code_mapper import QuickCodeMapper
        X = np.random.default_rng(0).integers(0, 5, size=(8_000_000, 1))
        enc = QuickCodeMapper().fit(X[:1000])
        for _ in range(2):
            threading.Thread(target=enc._transform, args=(X,), daemon=True).start()
        time.sleep(0.1)
        print("exiting")
    """)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "exiting"


@pytest.mark.parametrize("name", ["_fast_encode", "_original_encode_check_unknown"])
@pytest.mark.parametrize("X", [np.array([["a"], ["b"], ["a"]], dtype=object), np.array([[1.0], [2.0], [1.0]])])
def test_transform_calls_a_replaced_encoding_function(monkeypatch, name, X):
    from orvane_libs.sklearn import quick_code_mapper as qcm
    enc = QuickCodeMapper().fit(X)
    expected = enc.transform(X)
    original, calls = getattr(qcm, name), []

    def wrapper(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)

    monkeypatch.setattr(qcm, name, wrapper)
    np.testing.assert_array_equal(enc.transform(X), expected)
    assert calls
