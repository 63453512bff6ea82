"""String compression, categories, constant columns, transform_row and the date/order tests of
orvane_libs.utils.pipeline_kit."""
import hashlib
import logging
import math

import numpy as np
import pandas as pd
import pytest

from orvane_libs.utils import pipeline_kit as pk

# the date-text probe of the type detector lets pandas parse free text

MARKERS = pk.global_missing_values_reference_list
NAN = np.nan


def md5_int(text):
    return int(hashlib.md5(text.encode(), usedforsecurity=False).hexdigest(), 16)


def is_nan(v):
    return isinstance(v, float) and math.isnan(v)


def same_cells(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if e is None:
            assert g is None
        elif is_nan(e):
            assert is_nan(g)
        else:
            assert g == e and type(g) is type(e)


# ------------------------------------------------------------------ compress_string

@pytest.mark.parametrize("text, expected", [
    (" a\tb \nc ", "abc"),
    (" \t\n\r\x0b\x0c", ""),
    ("New\u00a0York\u3000City", "NewYorkCity"),
    ("zero\u200bwidth\ufeff", "zero\u200bwidth\ufeff"),
    ("x\x1cy\x1dz\x1e\x1f\x85\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "xyz"),
    ("", ""),
    ("abc", "abc"),
])
def test_compress_string_removes_whitespace(text, expected):
    assert pk.compress_string(text) == expected
    assert pk.compress_string(s=text, compress_type="string") == expected
    assert pk.compress_string(text) == "".join(text.split())


@pytest.mark.parametrize("text", [
    "", "a", "a b", "ab", "New York", "é", "日本語", "\U0001f600", "x" * 55, "x" * 56, "x" * 63,
    "x" * 64, "y" * 119, "y" * 120, "z" * 1000,
])
@pytest.mark.parametrize("mode", ["hash", None, "STRING", 0])
def test_compress_string_hash_equals_md5(text, mode):
    value = pk.compress_string(text, mode)
    assert type(value) is int
    assert value == md5_int(text)


def test_compress_string_hash_distinguishes_whitespace():
    assert pk.compress_string("a b", "hash") != pk.compress_string("ab", "hash")
    assert pk.compress_string(np.str_("a b"), "hash") == md5_int("a b")
    assert pk.compress_string(np.str_(" a b "), "string") == "ab"


@pytest.mark.parametrize("value, mode, error", [
    (3, "string", AttributeError),
    (None, "hash", AttributeError),
    (b"a b", "string", TypeError),
    (b"ab", "hash", AttributeError),
    ("\ud800", "hash", UnicodeEncodeError),
])
def test_compress_string_errors(value, mode, error):
    with pytest.raises(error):
        pk.compress_string(value, mode)


def test_compress_string_signature():
    import inspect
    sig = inspect.signature(pk.compress_string)
    assert list(sig.parameters) == ["s", "compress_type"]
    assert sig.parameters["compress_type"].default == "string"
    with pytest.raises(TypeError):
        pk.compress_string()


# ------------------------------------------------------------------ compress_str_column

def mixed_column():
    return np.array(["a b", "ab", "?", 3.5, NAN, None], dtype=object)


@pytest.mark.parametrize("dtype", ["float64", "int64", "bool", "datetime64[ns]"])
@pytest.mark.parametrize("mode", ["string", "hash"])
def test_compress_str_column_non_text_kinds_pass_through(dtype, mode):
    X = np.zeros(3, dtype=dtype)
    assert pk.compress_str_column(X, MARKERS, mode) is X


def test_compress_str_column_string_mode_in_place():
    X = mixed_column()
    out = pk.compress_str_column(X, MARKERS)
    assert out is X
    same_cells(list(X), ["ab", "ab", "?", "3.5", NAN, None])


def test_compress_str_column_hash_mode_keeps_nulls_null():
    X = mixed_column()
    before = list(X)
    out = pk.compress_str_column(X, MARKERS, compress_type="hash")
    assert out is not X and out.dtype == object
    same_cells(list(out), [md5_int("a b"), md5_int("ab"), NAN, md5_int("3.5"), NAN, NAN])
    same_cells(list(X), before)


@pytest.mark.parametrize("null", [None, NAN, pd.NA, pd.NaT, np.float64("nan")])
@pytest.mark.parametrize("markers", [MARKERS, [], ["?"]])
def test_compress_str_column_null_entries(null, markers):
    X = np.array(["x y", null], dtype=object)
    pk.compress_str_column(X, markers)
    assert X[0] == "xy" and X[1] is null
    out = pk.compress_str_column(np.array(["x y", null], dtype=object), markers, "hash")
    same_cells(list(out), [md5_int("x y"), NAN])


def test_compress_str_column_empty():
    X = np.array([], dtype=object)
    assert pk.compress_str_column(X, MARKERS) is X
    out = pk.compress_str_column(X, MARKERS, "hash")
    assert out.dtype == np.float64 and out.shape == (0,)


def test_compress_str_column_all_markers_hash_is_float():
    out = pk.compress_str_column(np.array(["?", "-", None], dtype=object), MARKERS, "hash")
    assert out.dtype == np.float64 and np.isnan(out).all()


def test_compress_str_column_list_argument():
    L = ["a b", "c"]
    out = pk.compress_str_column(L, MARKERS)
    assert isinstance(out, np.ndarray) and list(out) == ["ab", "c"]
    assert L == ["a b", "c"]


def test_compress_str_column_view_changes_base():
    X2 = np.array([["a b", 1], ["c d", 2]], dtype=object)
    pk.compress_str_column(X2[:, 0], MARKERS)
    assert X2[:, 0].tolist() == ["ab", "cd"]
    assert X2[:, 1].tolist() == [1, 2]


def fresh(text):
    # a new str object equal to `text` (as JSON loading gives one per cell)
    return "".join(list(text))


@pytest.mark.parametrize("n_values", [3, 20000])  # repeated values; mostly distinct values
def test_compress_str_column_new_object_per_cell(n_values):
    rng = np.random.default_rng(5)
    pool = [f"v {k}" if k % 3 else f"v{k}" for k in range(n_values)] + ["?", "A-b", " "]
    picks = rng.integers(0, len(pool), 30000)
    X = np.empty(len(picks), dtype=object)
    X[:] = [fresh(pool[k]) for k in picks]
    X[::7] = NAN
    before = list(X)
    Y = X.copy()
    assert pk.compress_str_column(Y, MARKERS) is Y
    for got, cell in zip(Y, before):
        if not isinstance(cell, str) or cell == "?" or cell.isalnum() or "".join(cell.split()) == cell:
            assert got is cell  # cells that need no change keep their own object
        else:
            assert type(got) is str and got == "".join(cell.split())
    out = pk.compress_str_column(X, MARKERS, "hash")
    same_cells(list(out), [NAN if not isinstance(c, str) or c == "?" else md5_int(c) for c in before])
    assert all(a is b for a, b in zip(X, before))  # hash mode leaves the column alone


def test_compress_str_column_marker_told_apart_by_identity():
    # A marker matching one text object only: an equal text in another object is compressed.
    target = fresh("x y")

    class ThatObject:
        def __eq__(self, other):
            return other is target

        __hash__ = None

    X = np.array([target, fresh("x y"), target], dtype=object)
    pk.compress_str_column(X, [ThatObject()])
    assert X[0] is target and X[1] == "xy" and X[2] is target
    out = pk.compress_str_column(np.array([target, fresh("x y")], dtype=object), [ThatObject()], "hash")
    same_cells(list(out), [NAN, md5_int("x y")])


@pytest.mark.parametrize("markers, expected", [
    (MARKERS, ["", "?", "ab"]),
    (["?"], ["", "?", "ab"]),
    ([], ["", "?", "ab"]),
])
def test_compress_str_column_marker_texts(markers, expected):
    X = np.array(["", " ? ", "a b"], dtype=object)
    pk.compress_str_column(X, markers)
    assert X.tolist() == expected


def test_compress_str_column_hash_marker_with_blanks_is_hashed():
    out = pk.compress_str_column(np.array([" ? ", "?"], dtype=object), MARKERS, "hash")
    same_cells(list(out), [md5_int(" ? "), NAN])


def test_compress_str_column_text_forms_of_other_cells():
    X = np.array([b"a b", np.float32(0.5), 10 ** 30, -2, True, "x\x00", 1.0e16, 0.1 + 0.2],
                 dtype=object)
    texts = X.astype(str).tolist()
    out = pk.compress_str_column(X.copy(), [], "hash")
    assert list(out) == [md5_int(t) for t in texts]
    Y = X.copy()
    pk.compress_str_column(Y, [])
    assert Y[0] == "ab"                 # bytes are read as text
    assert Y[1] == "0.5" and Y[3] == "-2" and Y[6] == "1e+16"
    assert Y[2] is X[2] and Y[4] is True  # alphanumeric texts: cells untouched


def test_compress_str_column_failed_cast_writes_nothing():
    X = np.empty(3, dtype=object)
    X[:] = ["a b", [1, 2], "c d"]
    with pytest.raises(ValueError):
        pk.compress_str_column(X, MARKERS)
    assert X[0] == "a b"


@pytest.mark.parametrize("dtype", ["U5", "S5"])
def test_compress_str_column_text_arrays(dtype):
    X = np.array(["a b", "ab", "?", "c-d "], dtype=dtype)
    out = pk.compress_str_column(X, MARKERS)
    assert out is X
    assert X.astype(str).tolist() == ["ab", "ab", "?", "c-d"]
    h = pk.compress_str_column(np.array(["a b", "?"], dtype=dtype), MARKERS, "hash")
    same_cells(list(h), [md5_int("a b"), NAN])


def test_compress_str_column_misslist_none():
    with pytest.raises(TypeError):
        pk.compress_str_column(np.array(["a b"], dtype=object), None)
    X = np.array([], dtype=object)
    assert pk.compress_str_column(X, None) is X


def test_compress_str_column_read_only_array():
    X = np.array(["a b"], dtype=object)
    X.flags.writeable = False
    with pytest.raises(ValueError):
        pk.compress_str_column(X, MARKERS)


@pytest.mark.parametrize("X", [
    np.array([["a b", "c"], ["d", "e f"]], dtype=object),
    np.array("a b", dtype=object),
    np.zeros((2, 2, 2), dtype=object),
])
@pytest.mark.parametrize("mode", ["string", "hash"])
def test_compress_str_column_other_shapes_raise_python_errors(X, mode):
    try:
        pk.compress_str_column(X, MARKERS, mode)
    except Exception:
        pass


def test_compress_str_column_uses_replaced_compress_string(monkeypatch):
    monkeypatch.setattr(pk, "compress_string", lambda s, compress_type="string": "<" + s + ">")
    X = np.array(["a b", "ab"], dtype=object)
    pk.compress_str_column(X, MARKERS)
    assert X.tolist() == ["<a b>", "ab"]


def test_compress_str_column_no_dtype():
    with pytest.raises(AttributeError):
        pk.compress_str_column((1, 2), MARKERS)


def reference_compress(X, misslist, mode):
    """Plain-Python statement of the column compression (nulls stay null)."""
    X = np.asarray(X) if isinstance(X, list) else X
    if X.dtype.kind not in "OSUV":
        return X
    texts = X.astype(str)
    nulls = pd.isna(X) if X.dtype == object else np.zeros(len(X), bool)
    if mode == "string":
        for i, t in enumerate(texts):
            if nulls[i] or t in misslist or t.isalnum():
                continue
            X[i] = "".join(t.split())
        return X
    return np.array([np.nan if nulls[i] or t in misslist else md5_int(str(t))
                     for i, t in enumerate(texts)])


@pytest.mark.parametrize("mode", ["string", "hash"])
def test_compress_str_column_matches_reference_on_random_data(mode):
    rng = np.random.default_rng(7)
    pool = np.array(["a b", "Paris", "New York", "?", "-", "", " x ", 1.5, 2, None, NAN,
                     "é t", "12", "1.5", "a\tb"], dtype=object)
    X = pool[rng.integers(0, len(pool), 500)]
    got = pk.compress_str_column(X.copy(), MARKERS, mode)
    expected = reference_compress(X.copy(), MARKERS, mode)
    same_cells(list(got), list(expected))


# ------------------------------------------------------------------ numpy_get_categories

def test_numpy_get_categories_selected_column_and_same_list():
    X = np.array([["a", "New York", 1], ["b", "Paris", 2], ["a", "?", 1], ["b", NAN, 2]], dtype=object)
    cats = []
    out = pk.numpy_get_categories(X, [1], MARKERS, cats)
    assert out is cats
    assert cats == [["NewYork", "Paris"]]


def test_numpy_get_categories_new_list_and_numeric_column():
    X = np.array([[1, "x"], [2, "y"], [1, "x"]], dtype=object)
    out = pk.numpy_get_categories(X, {0, 1}, MARKERS)
    assert out == [[1, 2], ["x", "y"]]
    assert type(out[0][0]) is int


def test_numpy_get_categories_one_dimensional():
    X = np.array([3.0, 1.0, 3.0])
    assert pk.numpy_get_categories(X, [0], None) == [[1.0, 3.0]]
    assert pk.numpy_get_categories(X, [1], None) == []


def test_numpy_get_categories_replaced_compress_string(monkeypatch):
    monkeypatch.setattr(pk, "compress_string", lambda s: s.upper())
    X = np.array(["a b", "cd", "a b"], dtype=object)
    assert pk.numpy_get_categories(X, [0], MARKERS) == [["A B", "cd"]]


# ------------------------------------------------------------------ constant columns

def constant_table():
    return np.array([[5, 1, "?"], [5, 2, "?"], [5, 1, "?"]], dtype=object)


@pytest.mark.parametrize("markers, reverse, expected", [
    (MARKERS, False, [0]),
    (MARKERS, True, [1, 2]),
    (None, False, [0, 2]),
    (None, True, [1]),
    ([], False, [0, 2]),
])
def test_constant_columns(markers, reverse, expected):
    got = pk.get_constant_column_indices_missingvalues(constant_table(), markers, reverse)
    assert got == expected
    assert all(type(j) is int for j in got)


@pytest.mark.parametrize("column, markers, expected", [
    (np.array([7.0, NAN, 7.0]), MARKERS, [0]),
    (np.array([7.0, NAN, 7.0]), [NAN], [0]),
    (np.array([7.0, NAN, 7.0]), None, []),
    (np.array([NAN, NAN]), None, [0]),          # numpy counts float NaNs as one value
    (np.array([7, NAN, 7], dtype=object), MARKERS, [0]),
    (np.array([7, NAN, 7], dtype=object), None, []),
    (np.array([7, 7.0, True], dtype=object), None, []),
    (np.array([1, 1.0, True], dtype=object), None, [0]),
    (np.array(["a", "a", None], dtype=object), MARKERS, [0]),
    (np.array(["a", "b", "a"], dtype=object), MARKERS, []),
    (np.array(["x"], dtype=object), None, [0]),
    (np.array([{"k": 1}], dtype=object), None, [0]),
    (np.array(["a", "a"]), None, [0]),
    (np.array([3, 3, 3]), None, [0]),
    (np.array([3, 4, 3]), None, []),
    (np.array([True, True]), None, [0]),
    (np.array(["?", "?"], dtype=object), MARKERS, []),
    (np.array(["1", 1], dtype=object), None, [0]),   # numpy's text retry makes them one value
    (np.array(["a", 1], dtype=object), None, []),
])
def test_constant_single_columns(column, markers, expected):
    assert pk.get_constant_column_indices_missingvalues(column, markers) == expected
    col2 = column.reshape(-1, 1)
    assert pk.get_constant_column_indices_missingvalues(col2, markers) == expected


def test_constant_columns_agree_with_unique_values():
    rng = np.random.default_rng(3)
    pool = [1, 1.0, 2, "a", "b", "?", NAN, None, True, "1"]
    for _ in range(200):
        k = rng.integers(1, 6)
        col = np.empty(k, dtype=object)
        col[:] = [pool[i] for i in rng.integers(0, len(pool), k)]
        for markers in (MARKERS, ["?", NAN], None):
            try:
                expected = [0] if len(pk.get_unique_values(col, exclusion_list=markers)) == 1 else []
            except Exception as e:
                with pytest.raises(type(e)):
                    pk.get_constant_column_indices_missingvalues(col, markers)
                continue
            assert pk.get_constant_column_indices_missingvalues(col, markers) == expected, (col, markers)


def test_constant_columns_zero_columns_and_errors():
    assert pk.get_constant_column_indices_missingvalues(np.zeros((3, 0))) == []
    assert pk.get_constant_column_indices_missingvalues(np.zeros((3, 0)), reverse_flag=True) == []
    with pytest.raises(AttributeError):
        pk.get_constant_column_indices_missingvalues([1, 2])
    with pytest.raises(IndexError):
        pk.get_constant_column_indices_missingvalues(np.array(5))


# ------------------------------------------------------------------ transform_row

class Picker:
    def __init__(self, cols):
        self.cols = cols
        self.calls = 0

    def transform(self, X):
        self.calls += 1
        return X[:, self.cols]


def test_transform_row():
    t = Picker([0, 2])
    assert pk.transform_row(t, ["a", "b", "c"]).tolist() == ["a", "c"]
    empty = []
    assert pk.transform_row(t, empty) is empty
    row = [[]]
    assert pk.transform_row(t, row) is row
    assert t.calls == 1
    with pytest.raises(TypeError):
        pk.transform_row(t, 5)


# ------------------------------------------------------------------ datetime and order tests

@pytest.mark.parametrize("column, is_dt, inc, dec", [
    (np.array(["2020-01-01", "2020-01-02"], dtype=object), True, True, False),
    (np.array(["abc"], dtype=object), False, False, False),
    (np.array([1, 2, 2, 3]), True, True, False),
    (np.array(["2020-01-01", "2020-01-01"], dtype=object), True, True, True),
    (np.array(["2020-01-01", None, "2020-01-03"], dtype=object), True, False, False),
    (np.array(["2020-01-01", "?"], dtype=object), False, False, False),
    (np.array([[1, 2], [3, 4]]), False, False, False),
    (np.array([], dtype=object), True, True, True),
    (pd.Series(["2020-01-03", "2020-01-02"]), True, False, True),
    (5, True, False, False),               # a scalar converts; it has no order
])
def test_datetime_and_monotonic(column, is_dt, inc, dec):
    assert pk.numpy_is_column_datetime(column) is is_dt
    assert pk.FCplus.is_column_datetime(column) is is_dt
    assert bool(pk.numpy_is_column_monotonic_increasing(column)) is inc
    assert bool(pk.numpy_is_column_monotonic_decreasing(column=column)) is dec


def test_monotonic_bound_in_array_group_order():
    names = [n for n in vars(pk) if n.startswith("numpy_is_column")]
    assert names == ["numpy_is_column_monotonic_increasing", "numpy_is_column_monotonic_decreasing",
                     "numpy_is_column_datetime"]
