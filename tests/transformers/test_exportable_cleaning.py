"""Value-cleaning transformers of exportable: missing and unknown values, text compression,
numbers written as text, float32 and boolean conversion."""
import hashlib
import math

import numpy as np
import pytest
from sklearn.base import clone

from orvane_libs.transformers import exportable as ex
from orvane_libs.utils import pipeline_kit as pk

nan = float("nan")


def md5(text):
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def same(a, b):
    """Cell equality with NaN equal to NaN."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def rows_equal(Y, expect):
    return all(same(a, b) for ra, rb in zip(Y.tolist(), expect) for a, b in zip(ra, rb))


# ----- NumpyReplaceMissingValues ----------------------------------------------------------------

def test_replace_missing_markers():
    X = np.array([["a", "?"], ["?", "b"]], dtype=object)
    Y = ex.NumpyReplaceMissingValues(["?"]).fit(X).transform(X)
    assert Y.dtype == object and rows_equal(Y, [["a", nan], [nan, "b"]])
    assert X[0, 1] == "?"


def test_replace_missing_none_and_nan_marker():
    X = np.array([["a", None], [nan, "b"]], dtype=object)
    assert ex.NumpyReplaceMissingValues(None).transform(X) is X
    Y = ex.NumpyReplaceMissingValues([nan], filling_values="M").transform(X)
    assert Y.tolist() == [["a", "M"], ["M", "b"]]
    assert ex.NumpyReplaceMissingValues(["zz"]).transform(X).dtype == object


def test_replace_missing_too_few_column_lists():
    X = np.array([["a", "b", "c"]], dtype=object)
    with pytest.raises(ValueError, match="2 column lists but X has 3 columns"):
        ex.NumpyReplaceMissingValues([["a"], ["b"]]).transform(X)


# ----- NumpyReplaceUnknownValues ----------------------------------------------------------------

def test_replace_unknown_learns_and_blanks():
    X = np.array([["a", "x"], ["b", "?"], ["a", "x"]], dtype=object)
    t = ex.NumpyReplaceUnknownValues()
    assert t.transform(X) is X  # never fitted: nothing known
    t.fit(X)
    assert [sorted(v) for v in t.known_values_list] == [["a", "b"], ["x"]]
    Y = t.transform(np.array([["b", "?"], ["c", "x"]], dtype=object))
    assert rows_equal(Y, [["b", nan], [nan, "x"]])
    learned = t.known_values_list
    t.fit(np.array([["q", "r"]], dtype=object))
    assert t.known_values_list is learned and len(learned) == 2


def test_replace_unknown_mixed_column_keeps_the_values_it_learned_as_text():
    # A column mixing texts with numbers and booleans is learned as texts ("1776", "True"): a cell
    # is known when its learned form is.
    X = np.array([["Up", 1776], [1776, "x"], [True, 2], [1.5, 3], ["a b", "y"], [np.int64(7), 4],
                  [None, 5], ["1776", 6]], dtype=object)
    t = ex.NumpyReplaceUnknownValues().fit(X)
    assert t.known_values_list[0] == ["1.5", "1776", "7", "True", "Up", "ab"]
    Y = t.transform(X)
    assert Y[:, 0].tolist()[:6] == X[:, 0].tolist()[:6] and Y[:, 1].tolist() == X[:, 1].tolist()
    assert Y[7, 0] == "1776" and math.isnan(Y[6, 0])
    new = np.array([[1777, 1], ["Up", 1776], [False, "x"], ["1.5", "y"], [7, 7]], dtype=object)
    out = t.transform(new).tolist()
    assert [row[0] for row in out[1:]] == ["Up", out[2][0], "1.5", 7] and math.isnan(out[2][0])
    assert math.isnan(out[0][0]) and math.isnan(out[0][1]) and math.isnan(out[4][1])
    assert out[1][1] == 1776 and out[3][1] == "y"


def test_replace_unknown_fills_callers_list_and_clone_keeps_it():
    mine = []
    t = ex.NumpyReplaceUnknownValues(known_values_list=mine).fit(np.array([["a"] * 5] * 2, dtype=object))
    assert t.known_values_list is mine and len(mine) == 5
    c = clone(t)
    assert c.known_values_list == mine
    c.fit(np.array([["z"] * 5], dtype=object))
    assert c.known_values_list == mine


def test_replace_unknown_flat_and_tuple_lists():
    X = np.array([["a", "b"], ["c", "a"]], dtype=object)
    Y = ex.NumpyReplaceUnknownValues(known_values_list=["a"], filling_values="?").fit(X).transform(X)
    assert Y.tolist() == [["a", "?"], ["?", "a"]]
    t = ex.NumpyReplaceUnknownValues(known_values_list=()).fit(X)
    assert t.known_values_list == () and t.transform(X) is X


def test_replace_unknown_keeps_labels_with_inner_spaces():
    X = np.array([["New York", "1"], ["Los  Angeles", "2"], ["Paris", "3"]], dtype=object)
    t = ex.NumpyReplaceUnknownValues().fit(X)
    Y = t.transform(X)
    assert Y.tolist() == X.tolist()  # the training data keeps every label
    Y = t.transform(np.array([["New York", "1"], ["Berlin", "2"], ["NewYork", "3"]], dtype=object))
    assert rows_equal(Y, [["New York", "1"], [nan, "2"], ["NewYork", "3"]])


class Text(str):
    pass


def fresh(v):
    """A new object of the same text (texts of one character stay shared, as the interpreter keeps them)."""
    return (v + ".")[:-1] if type(v) is str else v


def repeated_column(pool, rows, seed, new_objects):
    rng = np.random.default_rng(seed)
    cells = [pool[k] for k in rng.integers(0, len(pool), rows)]
    return np.array([fresh(v) if new_objects else v for v in cells] + [None], dtype=object)[:-1]


UNKNOWN_POOL = ["New York", "NewYork", "New  York", " Paris", "Paris", "Rome", "Ro me", "Oslo", "O slo ", "",
                " ", "x", nan, None, Text("New York"), Text("Ro me"), np.str_("Par is"), 7, "7", " 7 "]


@pytest.mark.parametrize("new_objects", [False, True])
def test_replace_unknown_repeated_values_answer_as_each_cell_alone(new_objects):
    known = [["NewYork", "Paris", "Rome", 7]]
    X = repeated_column(UNKNOWN_POOL, 20000, 3, new_objects).reshape(-1, 1)
    Y = ex.NumpyReplaceUnknownValues(known_values_list=known).transform(X)
    labels = {k for k in known[0] if isinstance(k, str)}

    def kept(v):
        if v is None or (isinstance(v, float) and v != v):
            return False
        return v in known[0] or "".join(str(v).split()) in labels

    expect = [[v if kept(v) else nan] for v in X[:, 0].tolist()]
    assert rows_equal(Y, expect)
    assert all(type(a) is type(b) for a, b in zip(Y[:, 0].tolist(), (e[0] for e in expect)))


def test_replace_unknown_text_array():
    X = np.array([["New York"], ["Rome"]])
    t = ex.NumpyReplaceUnknownValues().fit(X)
    assert t.transform(X).tolist() == [["New York"], ["Rome"]]


def test_replace_unknown_narrow_lists():
    t = ex.NumpyReplaceUnknownValues().fit(np.array([["a"]], dtype=object))
    wide = np.array([["a", "b"]], dtype=object)
    t.fit(wide)  # the learned lists are kept over a refit on a wider table
    with pytest.raises(ValueError, match="1 column lists but X has 2 columns"):
        t.transform(wide)


# ----- CompressStrings --------------------------------------------------------------------------

COL = np.array([["a b"], ["abc"], ["?"], [" a \tb "]], dtype=object)


def test_compress_strings_string_mode():
    X = COL.copy()
    Y = ex.CompressStrings(dtypes_list=["char_str"], misslist_list=[["?"]]).fit(X).transform(X)
    assert Y.ravel().tolist() == ["ab", "abc", "?", "ab"]
    assert X.tolist() == COL.tolist()


def test_compress_strings_hash_mode_keeps_missing():
    X = np.array([["a b"], ["abc"], ["?"], [nan], [None]], dtype=object)
    Y = ex.CompressStrings("hash", ["char_str"], [["?"]]).transform(X)
    out = Y.ravel().tolist()
    assert out[:2] == [md5("a b"), md5("abc")]
    assert math.isnan(out[2]) and math.isnan(out[3]) and out[4] is None
    assert X[0, 0] == "a b"


@pytest.mark.parametrize("dtype", ["U", "S"])
def test_compress_strings_hash_mode_keeps_whole_hashes_of_a_text_array(dtype):
    labels = list("abcdefghij") + ["?"]
    X = np.array([[c, c] for c in labels], dtype=dtype)
    Y = ex.CompressStrings("hash", ["char_str", "other"], [["?"], []]).transform(X)
    assert Y.dtype == object and X.dtype.kind == dtype
    hashed = Y[:, 0].tolist()
    assert hashed[:-1] == [md5(c) for c in labels[:-1]] and len(set(hashed[:-1])) == 10
    assert math.isnan(hashed[-1])
    assert Y[:, 1].tolist() == X[:, 1].tolist()              # the untagged column is copied


@pytest.mark.parametrize("tags", [["CHAR_STR"], ["char_str "], ["float_num"], [], [3]])
def test_compress_strings_untagged_columns_copied(tags):
    X = COL.copy()
    Y = ex.CompressStrings(dtypes_list=tags, misslist_list=[["?"]]).transform(X)
    assert Y is not X and Y.tolist() == X.tolist()


def test_compress_strings_defaults_and_extras():
    t = ex.CompressStrings()
    assert t.dtypes_list == [] and t.missing_values_reference_list is pk.global_missing_values_reference_list
    X = np.array([["a b", 1.5]], dtype=object)
    assert t.fit(X).transform(X).tolist() == [["a b", 1.5]]
    Y = ex.CompressStrings(dtypes_list=["char_str", "char_str", "x"], misslist_list=[[], [], []]).transform(X)
    assert Y.tolist() == [["ab", "1.5"]]
    F = np.array([[1.5, 2.0]])
    np.testing.assert_array_equal(ex.CompressStrings(dtypes_list=["char_str"] * 2, misslist_list=[[]] * 2).transform(F), F)
    assert ex.CompressStrings(activate_flag=False).transform(X) is X
    with pytest.raises(TypeError):
        ex.CompressStrings(dtypes_list=["char_str"], misslist_list=[None]).transform(X)


# ----- FloatStr2Float ---------------------------------------------------------------------------

def test_floatstr2float_column():
    X = np.array([["1.5", "a b"], ["?", 2], ["", None], ["abc", 1], [None, 2], [2, 3]], dtype=object)
    Y = ex.FloatStr2Float(["float_str", "char_str"]).fit(X).transform(X)
    assert Y.dtype == object
    assert rows_equal(Y[:, :1], [[1.5], [nan], [nan], [nan], [nan], [2.0]])
    assert Y[:, 1].tolist() == X[:, 1].tolist()


def test_floatstr2float_short_tag_list_copies_rest():
    X = np.array([["1", "x", 3]], dtype=object)
    Y = ex.FloatStr2Float(["float_str"]).transform(X)
    assert Y.tolist() == [[1.0, "x", 3]]
    assert ex.FloatStr2Float([]).transform(X).tolist() == X.tolist()
    with pytest.raises(IndexError):
        ex.FloatStr2Float(["x"] * 4).transform(X)
    with pytest.raises(TypeError):
        ex.FloatStr2Float(None).transform(X)
    assert ex.FloatStr2Float(None, activate_flag=False).transform(X) is X


FLOAT_POOL = ["1.5", " 2 ", "1_0", "nan", "-inf", "1e400", "0x10", "?", "-", "", "abc", "-0.0", "12",
              "3.25", " 3.25", "١٢", nan, None, Text("4.5"), np.str_("5.5"), 8, 2.5, True]


@pytest.mark.parametrize("new_objects", [False, True])
@pytest.mark.parametrize("markers", [None, ["-999", "abc"], ("?", nan)])
def test_floatstr2float_repeated_texts_answer_as_each_cell_alone(new_objects, markers):
    X = repeated_column(FLOAT_POOL, 20000, 5, new_objects).reshape(-1, 1)
    Y = ex.FloatStr2Float(["float_str"], markers).transform(X)
    marks = pk.global_missing_values_reference_list if markers is None else markers

    def value(v):
        if v is None or (isinstance(v, float) and v != v) or v in marks:
            return nan
        try:
            return float(v)
        except (TypeError, ValueError):
            return nan

    got = np.array(Y[:, 0].tolist(), dtype=float)
    want = np.array([value(v) for v in X[:, 0].tolist()], dtype=float)
    assert got.tobytes() == want.tobytes() or (np.array_equal(got, want, equal_nan=True) and
                                               np.array_equal(np.signbit(got), np.signbit(want)))


def test_floatstr2float_markers():
    X = np.array([["-999"], ["?"]], dtype=object)
    assert rows_equal(ex.FloatStr2Float(["float_str"], ["-999"]).transform(X), [[nan], [nan]])
    assert rows_equal(ex.FloatStr2Float(["float_str"]).transform(X), [[-999.0], [nan]])
    assert ex.FloatStr2Float(["x"]).missing_values_reference_list is pk.global_missing_values_reference_list
    with pytest.raises(ValueError, match="2-D numpy array"):
        ex.FloatStr2Float(["x"]).fit(np.arange(3))
    with pytest.raises(ValueError):
        ex.FloatStr2Float(["x"]).transform(np.arange(3))


# ----- float32_transform / boolean2float --------------------------------------------------------

@pytest.mark.parametrize("cls, X, converts", [
    (ex.float32_transform, np.array([[1.5, 2.0]]), np.float32),
    (ex.float32_transform, np.array([[1.5]], dtype=np.float32), None),
    (ex.float32_transform, np.array([[1]]), None),
    (ex.float32_transform, np.array([[True]]), None),
    (ex.float32_transform, np.array([[1.5]], dtype=object), None),
    (ex.boolean2float, np.array([[True, False]]), np.float64),
    (ex.boolean2float, np.array([[True]], dtype=object), None),
    (ex.boolean2float, np.array([[1, 0]]), None),
    (ex.boolean2float, np.array([[1.0]]), None),
])
def test_dtype_converters(cls, X, converts):
    before = X.copy()
    Y = cls().fit(X).transform(X)
    if converts is None:
        assert Y is X
    else:
        assert Y.dtype == converts and Y is not X
        np.testing.assert_array_equal(Y, X.astype(converts))
    np.testing.assert_array_equal(X, before)
    assert cls(activate_flag=0).transform(X) is X
    assert cls("False").activate_flag == "False"


def test_dtype_converter_frame():
    import pandas as pd

    frame = pd.DataFrame({"a": [1.0]})
    assert ex.float32_transform(False).transform(frame) is frame
    with pytest.raises(TypeError, match="2-D numpy array"):
        ex.float32_transform().transform(frame)
