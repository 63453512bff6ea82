"""Array functions of orvane_libs.utils.pipeline_kit: matching, unique values, kinds, typing."""
import datetime
import decimal
import logging
import random

import numpy as np
import pandas as pd
import pytest

from orvane_libs.utils import pipeline_kit as pk

nan = np.nan
MARKERS = pk.global_missing_values_reference_list


def obj(*values):
    a = np.empty(len(values), dtype=object)
    a[:] = list(values)
    return a


# --- module frame -------------------------------------------------------------------------

def test_marker_tuple_and_set_value_or_default():
    t = pk.global_missing_values_reference_list
    assert isinstance(t, tuple) and len(t) == 4 and t[:3] == ("?", "", "-") and t[3] is np.nan
    assert float("nan") not in t
    empty = []
    assert pk.setValueOrDefault(empty, 5) is empty and pk.setValueOrDefault(None, 5) == 5
    assert pk.setValueOrDefault(0, 5) == 0 and pk.setValueOrDefault(None, None) is None


def test_signatures_and_annotations():
    import inspect
    sig = inspect.signature(pk.numpy_whatis)
    assert list(sig.parameters) == ["X", "missing_values_reference_list", "stop_at_one_missing_value_flag",
                                    "debug", "use_dtype_str1_flag", "return_stats_flag"]
    assert sig.parameters["X"].annotation is np.ndarray
    assert inspect.signature(pk.VKR_raise_exception).parameters["exception_type"].default == "Exception"
    assert inspect.signature(pk.get_unique_values).parameters["fast_str_conversion_flag"].default is True


# --- error function -------------------------------------------------------------------------

@pytest.mark.parametrize("kind, raised", [("TypeError", TypeError), ("ValueError", ValueError),
                                          ("FileNotFoundError", FileNotFoundError), ("typeerror", Exception),
                                          ("KeyError", Exception), (None, Exception)])
def test_vkr_kinds(kind, raised, caplog):
    with caplog.at_level(logging.ERROR, logger="orvane_libs"):
        with pytest.raises(raised) as ei:
            pk.VKR_raise_exception("boom", kind)
    assert type(ei.value) is raised and str(ei.value) == "boom"
    assert [r.getMessage() for r in caplog.records] == ["boom"]


def test_vkr_defaults_trace_and_silence(caplog):
    with caplog.at_level(logging.ERROR, logger="orvane_libs"):
        with pytest.raises(Exception) as ei:
            pk.VKR_raise_exception()
    assert str(ei.value) == "Exception raised!\n" and caplog.records[-1].getMessage() == "Exception raised!\n"
    try:
        raise KeyError("inner")
    except KeyError as e:
        inner = e
    with pytest.raises(Exception) as ei:
        pk.VKR_raise_exception(exception_obj=inner, exception_trace_flag=True)
    text = str(ei.value)
    assert text.startswith("Exception raised!\nTraceback") and "KeyError: 'inner'" in text
    assert text.endswith("\nExiting ...")
    with pytest.raises(Exception) as ei:
        pk.VKR_raise_exception("m", exception_obj=inner)  # flag off: no trace
    assert str(ei.value) == "m"
    caplog.clear()
    with pytest.raises(ValueError):
        pk.VKR_raise_exception("quiet", "ValueError", logger_error_flag=False)
    assert not caplog.records
    with pytest.raises(TypeError):  # text concatenation with a non-text message
        pk.VKR_raise_exception(5, exception_obj=inner, exception_trace_flag=True)


# --- shape functions and matching ------------------------------------------------------------

def test_shape_functions():
    col = np.arange(4).reshape(4, 1)
    flat = pk.numpy_remove_second_dim(col)
    assert flat.shape == (4,) and np.shares_memory(flat, col)
    wide = np.zeros((3, 3))
    assert pk.numpy_remove_second_dim(wide) is wide
    ocol = obj("a", "b").reshape(2, 1)
    f = pk.numpy_flatten_column(ocol)
    assert f.shape == (2,) and f.dtype == object and not np.shares_memory(f, ocol)
    for same in (wide, np.arange(3), [1, 2]):
        assert pk.numpy_flatten_column(same) is same
    with pytest.raises(IndexError):
        pk.numpy_flatten_column(np.array([]))


@pytest.mark.parametrize("column, refs, expected", [
    (np.array([1.0, nan, 3.0]), [nan], [False, True, False]),
    (obj(None, "a", nan), [nan], [True, False, True]),
    (obj("?", nan, "b"), ["?", nan], [True, True, False]),
    (obj(-1, nan), [-1, nan], [True, True]),
    (obj(-1, "-1", nan), ["?", -1, nan], [True, True, True]),   # -1 matches as itself and as its text
    (np.array([nan, 1.0]), MARKERS, [True, False]),             # NaN marker matches in a tuple too
    (obj(None, pd.NaT, "?", "x"), MARKERS, [True, True, True, False]),
    (obj("a", 1), [], [False, False]),
    (np.array([1, 2]), [nan], [False, False]),
    (obj(1, 1.0, True, "1"), {1}, [True, True, True, False]),
    (np.array([["a", "?"], ["?", "b"]], dtype=object), ["?"], [[False, True], [True, False]]),
])
def test_numpy_isin(column, refs, expected):
    r = pk.numpy_isin(column, refs)
    assert r.dtype == bool and r.tolist() == expected


def test_numpy_isin_inputs():
    assert pk.numpy_isin(pd.Series(["?", "a"], index=[5, 6]), ["?"]).tolist() == [True, False]
    with pytest.raises(IndexError):
        pk.numpy_isin(np.array([], dtype=object), ["?"])
    with pytest.raises(TypeError):
        pk.numpy_isin(obj([1], "a"), ["a"])          # unhashable entry
    assert pk.numpy_isin(obj([1], None), [nan]).tolist() == [False, True]   # nulls only: no hashing


def test_indicator_mask():
    assert pk.indicator_mask({"a", 1}, obj("a", 1.0, "b")).tolist() == [True, True, False]
    assert pk.indicator_mask({nan}, np.array([nan])).tolist() == [False]
    assert pk.indicator_mask({np.nan}, obj(np.nan)).tolist() == [True]
    assert pk.indicator_mask(set(), np.array([])).dtype == bool
    assert pk.indicator_mask({frozenset({1})}, obj({1}, 2)).tolist() == [True, False]
    for bad in (["a"], ("a",), frozenset({"a"})):
        with pytest.raises(TypeError, match="Argument 'reference_set' has incorrect type"):
            pk.indicator_mask(bad, obj("a"))
    assert pk.indicator_mask(None, np.array([])).size == 0
    with pytest.raises(TypeError):
        pk.indicator_mask(None, obj("a"))


def test_compute_missing_indicator():
    col = obj("?", nan, "x", "?")
    cum, masks, found = pk.numpy_compute_missing_indicator(col, ["?", "", "-", nan])
    assert cum.tolist() == [True, True, False, True] and len(masks) == 2
    assert found[0] == "?" and found[1] is nan
    cum, masks, found = pk.numpy_compute_missing_indicator(col, ["?", "", "-", nan], True)
    assert found == ["?"] and cum is masks[0]
    cum, masks, found = pk.numpy_compute_missing_indicator(obj("a", "b", "c"), MARKERS)
    assert cum.tolist() == [False] * 3 and found == [] and all(type(m) is np.bool_ for m in masks)
    cum, masks, found = pk.numpy_compute_missing_indicator(np.array([], dtype=object), [])
    assert cum.size == 0 and masks == [] and found == []
    with pytest.raises(IndexError):
        pk.numpy_compute_missing_indicator(np.array([], dtype=object), ["?"])
    # float columns, duplicate markers, a 2-D column of one column
    cum, masks, found = pk.numpy_compute_missing_indicator(np.array([[1.0], [nan]]), (nan, None, 1))
    assert cum.tolist() == [True, True] and len(found) == 3


def test_compute_missing_indicator_matches_marker_by_marker():
    rng = random.Random(3)
    pool = ["?", "", "-", "a", 1, 1.0, True, None, nan, float("nan"), pd.NaT, -1, "-1", 2.5]
    for _ in range(40):
        col = obj(*[rng.choice(pool) for _ in range(rng.randint(1, 30))])
        markers = rng.sample(pool, rng.randint(1, 5))
        cum, masks, found = pk.numpy_compute_missing_indicator(col, markers)
        expected = [pk.numpy_isin(col, [m]) for m in markers]
        kept = [(m, e) for m, e in zip(markers, expected) if e.any()]
        assert [m for m, _ in kept] == found or all(x is y or x == y for x, y in zip(found, [m for m, _ in kept]))
        for (m, e), got in zip(kept, masks):
            assert e.tolist() == got.tolist()


# --- unique values ---------------------------------------------------------------------------

def test_get_unique_values_basic(caplog):
    v, c = pk.get_unique_values(np.array([3.0, 1.0, 3.0]), return_counts=True)
    assert v.tolist() == [1.0, 3.0] and c.tolist() == [1, 2]
    assert pk.get_unique_values(np.array([2, -1, 2, 5]), [-1]).tolist() == [2, 5]
    assert pk.get_unique_values(np.array([2, -1, 2, 5]), [-1], return_index=True)[1].tolist() == [0, 2]
    assert pk.get_unique_values(np.array([]), ()).size == 0
    with caplog.at_level(logging.WARNING, logger="orvane_libs"):
        r = pk.get_unique_values(obj("b", nan, "a"))
    assert r.tolist() == ["a", "b", "nan"] and r.dtype.kind == "U"
    assert caplog.records[-1].getMessage().endswith(", Converting to string column")
    y = obj("b", nan, "a")
    assert pk.get_unique_values(y, fast_str_conversion_flag=False).tolist() == ["?", "a", "b"]
    assert y.tolist() == ["b", "?", "a"]                       # converted in place


def test_get_unique_values_error_function(caplog):
    with caplog.at_level(logging.ERROR, logger="orvane_libs"):
        with pytest.raises(Exception) as ei:
            pk.get_unique_values(obj(None, 1, 2.0))
    assert str(ei.value).startswith("Exception raised!\n") and str(ei.value).endswith("\nExiting ...")
    assert isinstance(ei.value.__context__, TypeError)


def _reference_unique(y, flags, fast=True):
    try:
        return np.unique(y, *flags)
    except TypeError:
        return np.unique(y.astype(str), *flags)


@pytest.mark.parametrize("seed", range(6))
def test_get_unique_values_equals_numpy(seed):
    rng = random.Random(seed)
    pools = [["a", "b", "ccc", "é", ""], [1, 5, -3, 10**30], [0.5, 1.0, -0.0, 2.25], [True, False],
             ["a", 1, 2.5, nan, True, "1", "nan", 1.0, "True", "None", -0.0, "é"]]
    pool = pools[seed % len(pools)]
    y = obj(*[rng.choice(pool) for _ in range(200)])
    for flags in [(False, False, False), (True, True, True), (False, True, False)]:
        got = pk.get_unique_values(y.copy(), None, *flags)
        exp = _reference_unique(y.copy(), flags)
        got = got if isinstance(got, tuple) else (got,)
        exp = exp if isinstance(exp, tuple) else (exp,)
        assert len(got) == len(exp)
        for g, e in zip(got, exp):
            assert g.dtype == e.dtype and g.tolist() == e.tolist()


def test_column_float2str():
    assert pk.numpy_column_float2str(obj(1.0, "x", 2.5, None), False).tolist() == ["1", "x", "2.5", "?"]
    x = obj(1.0, "x")
    r = pk.numpy_column_float2str(x)
    assert r.tolist() == ["1.0", "x"] and x.tolist() == [1.0, "x"]
    with pytest.raises(ValueError):
        pk.numpy_column_float2str(np.array([1.0, nan]), False)


# --- value kinds ------------------------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [(7, True), (True, True), (3.7, True), (" -12 ", True), ("1_000", True),
                                             ("3.7", False), ("1e3", False), ("", False), (nan, False),
                                             ("١٢", True), (b"12", True), (np.str_("5"), True), ("1__0", False)])
def test_isint(value, expected):
    assert pk.isint(value) is expected


@pytest.mark.parametrize("value, exc", [(None, TypeError), (float("inf"), OverflowError), ([1], TypeError)])
def test_isint_raises(value, exc):
    with pytest.raises(exc):
        pk.isint(value)


@pytest.mark.parametrize("value, expected", [("1e3", True), ("nan", True), (" 2.5 ", True), (4, True), (True, True),
                                             ("abc", False), ("", False), (None, False), ("-iNfInItY", True),
                                             ("1_0.5", True), ("1_.5", False), (b"1.5", True), ([1], False)])
def test_isfloat(value, expected):
    assert pk.isfloat(value) is expected


def test_isfloat_overflow():
    with pytest.raises(OverflowError):
        pk.isfloat(10 ** 400)


def _py_accepts(f, s):
    try:
        f(s)
        return True
    except ValueError:
        return False


def test_number_parsing_matches_interpreter():
    rng = random.Random(7)
    alphabet = "0123456789__..eE+- \t\nainfINFxy\x0b\x1c"
    for _ in range(20000):
        s = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))
        assert pk.isint(s) is _py_accepts(int, s), repr(s)
        assert pk.isfloat(s) is _py_accepts(float, s), repr(s)
        assert pk.isint(np.str_(s)) is _py_accepts(int, np.str_(s)), repr(s)
        assert pk.isfloat(np.str_(s)) is _py_accepts(float, np.str_(s)), repr(s)
    col = obj(*["".join(rng.choice("0123456789._e-") for _ in range(5)) for _ in range(2000)])
    got = pk.numpy_floatstr2float(col)
    exp = [float(s) if _py_accepts(float, s) else nan for s in col]
    np.testing.assert_array_equal(got, np.array(exp))


def test_numpy_isintstr():
    assert pk.numpy_isintstr(obj("a", "?", "b"), ["?"]) is True
    assert pk.numpy_isintstr(obj("a", "3")) is False
    assert pk.numpy_isintstr(obj("?"), ["?"]) is True
    assert pk.numpy_isintstr(np.array(["x", "y"])) is True
    with pytest.raises(TypeError):
        pk.numpy_isintstr(obj(None, "a"))


# --- conversions ------------------------------------------------------------------------------

def test_floatstr2float():
    col = obj("1.5", "?", "abc", "2", nan)
    r = pk.numpy_floatstr2float(col)
    assert r.dtype == np.float64 and np.array_equal(r, [1.5, nan, nan, 2.0, nan], equal_nan=True)
    assert np.array_equal(pk.numpy_floatstr2float(col, ["2"]), [1.5, nan, nan, nan, nan], equal_nan=True)
    assert col.tolist()[:4] == ["1.5", "?", "abc", "2"]
    text = np.array(["1.5", "x", "inf"])                       # a text array gives floats too
    assert np.array_equal(pk.numpy_floatstr2float(text), [1.5, nan, np.inf], equal_nan=True)
    ints = np.array([1, 2])
    assert pk.numpy_floatstr2float(ints, [2]).tolist()[0] == 1.0
    with pytest.raises(OverflowError):
        pk.numpy_floatstr2float(obj(10 ** 400))
    with pytest.raises(ValueError):
        pk.numpy_floatstr2float(np.zeros((2, 2)))


def test_boolean2float_and_float32():
    b = np.array([True, False, True])
    assert pk.numpy_boolean2float(b).tolist() == [1.0, 0.0, 1.0]
    r = pk.numpy_boolean2float(b, [False])
    assert np.array_equal(r, [1.0, nan, 1.0], equal_nan=True) and b.tolist() == [True, False, True]
    for same in (np.array([1, 2]), obj(True, False)):
        assert pk.numpy_boolean2float(same) is same
    f64 = np.array([1.5])
    assert pk.convert_float32(f64).dtype == np.float32
    for same in (np.array([1.5], dtype=np.float32), np.array([1]), obj("a")):
        assert pk.convert_float32(same) is same
    assert pk.convert_float32(np.array([1]), True).dtype == np.float32


# --- selection, permutation, replacement -------------------------------------------------------

def test_select_columns(caplog):
    X = np.arange(9).reshape(3, 3)
    for idx in (None, (0, 1), []):
        assert pk.numpy_select_columns(X, idx)[0] is X
    with caplog.at_level(logging.WARNING, logger="orvane_libs"):
        Y, ok = pk.numpy_select_columns(X, [0, 3])
    assert Y is X and ok is False
    assert [r.getMessage() for r in caplog.records][-2:] == [
        "numpy_select_columns(): train_sample_columns_index_list 1th index is 3: this is out of dataset column range [0,3-1]",
        "No column selection will occur."]
    assert pk.numpy_select_columns(X, [-1])[1] is False
    Y, ok = pk.numpy_select_columns(X, [2, 0, 2])
    assert ok is True and Y.tolist() == X[:, [2, 0, 2]].tolist()
    Y, ok = pk.numpy_select_columns(["a", "b", "c"], [2, 0])
    assert ok and Y == ["c", "a"] and isinstance(Y, list)
    one = np.arange(3)
    assert pk.numpy_select_columns(one, [0]) == (one, False)


def test_permute_and_putmask():
    X = np.array([[1, 2, 3], [4, 5, 6]])
    c = pk.numpy_permute_array(X)
    assert c is not X and c.tolist() == X.tolist()
    assert pk.numpy_permute_array(X, [2, 0, 1]).tolist() == [[2, 3, 1], [5, 6, 4]]
    assert pk.numpy_permute_array(X, [1, 0], 1).tolist() == [[4, 5, 6], [1, 2, 3]]
    assert pk.numpy_permute_array(X, [1, 0], 2).tolist() == X.tolist()
    Y = pk.numpy_putmask(np.array([1, 2, 3]), np.array([False, True, False]), "z")
    assert Y.dtype == object and Y.tolist() == [1, "z", 3]


def test_replace_values():
    X = obj("a", "?", nan, "b").reshape(2, 2)
    assert pk.numpy_replace_values(X, 0, None) is X and pk.numpy_replace_values(X, 0, []) is X
    assert pk.numpy_replace_values(X, "M", ["?", nan]).tolist() == [["a", "M"], ["M", "b"]]
    assert pk.numpy_replace_values(X, "M", MARKERS).tolist() == [["a", "M"], ["M", "b"]]
    Z = obj("a", "b", "b", "a").reshape(2, 2)
    assert pk.numpy_replace_values(Z, "M", [["a"], ["b"]]).tolist() == [["M", "M"], ["b", "a"]]
    with pytest.raises(IndexError):
        pk.numpy_replace_values(Z, "M", [["a"]])
    one = obj("x", "z", None)
    assert pk.numpy_replace_values(one, "U", [["x", "y"]], True).tolist() == ["x", "U", "U"]
    untouched = obj("x")
    assert pk.numpy_replace_values(untouched, "U", ["q"]) is untouched


# --- column type detector -----------------------------------------------------------------------

@pytest.mark.parametrize("column, markers, expected", [
    (np.array([1.0, 2.5, nan]), None, ([], "float_num")),
    (np.array([1.0, 2.0, 2.0]), None, ([], "float_int_num")),
    (np.array([0.5, 1.5], dtype=np.float32), None, ([], "float_num")),
    (np.array([3, 1, 3]), None, ([], "int_num")),
    (obj("1", "2", "?", "3"), ["?", "", "-", nan], (["?"], "int_str")),
    (obj("1", "2", "_"), None, (["_"], "int_str")),
    (obj(" ", "a"), None, ([], "char_str")),
    (obj("-", "1", "2"), None, (["-"], "int_str")),
    (obj("1", "a", "b"), None, ([], "char_str")),
    (obj("1", "2.5", "NA"), None, (["NA"], "float_str")),
    (obj(True, False, True), None, ([], "boolean")),
    (np.array([True, False]), None, ([], "boolean")),
    (obj(0.5, True, 2), None, ([], "float_num")),
    (obj(1, 2.0), None, ([], "Unknown")),
    (obj("?", "?"), ["?"], (["?"], "missing")),
    (np.array([nan, nan]), None, ([], "Unknown")),
    (obj("1e5", "2e3"), None, ([], "char_str")),
    (obj("?", "1", nan, "2"), MARKERS, (["?", nan], "int_str")),
    (np.array(["1", "2"]), None, ([], "int_str")),
    (obj(np.datetime64("2020-01-01"), np.datetime64("2021-01-01")), None, ([], "date_datetime")),
])
def test_whatis_table(column, markers, expected):
    got = pk.numpy_whatis(column, markers)
    assert got[1] == expected[1]
    assert len(got[0]) == len(expected[0]) and all(
        a is b or a == b for a, b in zip(got[0], expected[0]))


def test_whatis_running_kind_and_stats():
    assert pk.numpy_whatis(obj("1", "a", "b"), use_dtype_str1_flag=False) == (["a", "b"], "char_str")
    assert pk.numpy_whatis(obj("-", "1", "2"), use_dtype_str1_flag=False) == (["-"], "int_str")
    _, t, s = pk.numpy_whatis(np.array([1.0, 2.5, nan]), return_stats_flag=True)
    assert list(s)[:13] == ["dtype_str", "missing_values", "unique_values", "unique_values_counts", "missing_mask",
                            "dtypes_cnt", "dtypes_weighted_cnt_dict", "weird_new_missing_values_list",
                            "unique_values_column_flag", "constant_column_flag", "datetime_column_flag",
                            "monotonic_column_flag", "contiguous_column_flag"]
    assert s["unique_values"].tolist() == [1.0, 2.5] and s["unique_values_counts"].tolist() == [1, 1]
    assert s["dtypes_cnt"]["float_int_num"] == 1 and s["dtypes_cnt"]["float_num"] == 1
    assert s["unique_values_column_flag"] is False and not s["missing_mask"].any()
    _, _, s = pk.numpy_whatis(np.array([3, 1, 3]), return_stats_flag=True)
    assert s["dtypes_cnt"]["int_num"] == 2 and s["dtypes_weighted_cnt_dict"]["int_num"] == 3
    m, t, s = pk.numpy_whatis(obj("?", "?"), ["?"], return_stats_flag=True)
    assert s["constant_column_flag"] and s["unique_values_column_flag"] and not s["datetime_column_flag"]
    _, _, s = pk.numpy_whatis(obj(datetime.date(2020, 1, 1), datetime.date(2021, 1, 1)), return_stats_flag=True)
    assert s["datetime_column_flag"] is True
    _, t, s = pk.numpy_whatis(np.array(["2020-01-01", "2021-01-01"]), return_stats_flag=True)
    assert t == "char_str" and s["datetime_column_flag"] is False
    m, t = pk.numpy_whatis(obj(decimal.Decimal("1.5"), decimal.Decimal("2")))
    assert t == "missing" and len(m) == 2


def test_whatis_marker_sequences_are_left_alone():
    mine = ["?"]
    m, t, s = pk.numpy_whatis(obj("1", "2", "_"), mine, return_stats_flag=True)
    assert m == ["_"] and mine == ["?"] and s["missing_values_reference_list"] == ["?", "_"]
    m, t = pk.numpy_whatis(obj("1", "2", "_"), MARKERS)             # the default tuple does not fail
    assert (m, t) == (["_"], "int_str") and len(MARKERS) == 4
    m, t = pk.numpy_whatis(obj("?", "-", "1"), ["?", "-"], True)
    assert (m, t) == (["?", "-"], "int_str")
    with pytest.raises(ValueError):
        pk.numpy_whatis(obj("a"), np.array(["?", "-"]))
    with pytest.raises(IndexError):
        pk.numpy_whatis(np.array([], dtype=object))
    with pytest.raises(AttributeError):
        pk.numpy_whatis(["a", "b"])


def test_whatis_debug_logging(caplog):
    with caplog.at_level(logging.DEBUG, logger="orvane_libs"):
        pk.numpy_whatis(obj("a", "?"), ["?"], debug=True)
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs[0].startswith("numpy_whatis(): Starting. Column: ")
    assert any(m.startswith("numpy_compute_missing_indicator(): Column: ") for m in msgs)
    assert msgs[-1].startswith("numpy_whatis():Ending_\nelapsed_time(s): ")


def test_calls_go_by_module_name(monkeypatch):
    calls = []
    original = pk.numpy_isin

    def spy(X, refs, debug=False):
        calls.append(refs)
        return original(X, refs)
    monkeypatch.setattr(pk, "numpy_isin", spy)
    pk.numpy_replace_values(obj("a"), "z", ["a"])
    pk.get_unique_values(np.array([1, 2]), [2])
    assert calls == [["a"], [2]]


# --- no input crashes the interpreter ----------------------------------------------------------

ODD_INPUTS = [np.array([]), np.array([], dtype=object), np.zeros((0, 1)), np.zeros((2, 2, 2)), np.array(5),
              obj(b"x", b"y"), obj(10 ** 100, -10 ** 100), obj([1, 2], [3]), obj(np.int8(3), np.float32(2.5)),
              obj(np.array([1]), np.array([2])), obj(*(["s"] * 3 + [decimal.Decimal("nan")])),
              obj(complex(1, 2), complex("nan")), [1, "a", None], "text", None, 3.5,
              pd.Series(["a", None]), np.array(["2020-01-01", "NaT"], dtype="datetime64[ns]")]
FUNCS = [
    lambda x: pk.numpy_isin(x, MARKERS), lambda x: pk.numpy_isin(x, ["?", nan]),
    lambda x: pk.numpy_compute_missing_indicator(x, MARKERS), lambda x: pk.indicator_mask({"a"}, x),
    lambda x: pk.get_unique_values(x, return_counts=True), lambda x: pk.get_unique_values(x, [nan]),
    lambda x: pk.numpy_whatis(x, MARKERS, return_stats_flag=True), lambda x: pk.numpy_whatis(x),
    lambda x: pk.numpy_floatstr2float(x, ["?"]), lambda x: pk.numpy_isintstr(x), pk.numpy_flatten_column,
    pk.numpy_remove_second_dim, lambda x: pk.numpy_column_float2str(x, False), pk.numpy_column_float2str,
    lambda x: pk.numpy_replace_values(x, 0, ["?", nan]), lambda x: pk.numpy_select_columns(x, [0]),
    lambda x: pk.numpy_permute_array(x, [0]), pk.numpy_boolean2float, pk.convert_float32,
]


@pytest.mark.parametrize("fn", range(len(FUNCS)))
def test_odd_inputs_raise_at_worst(fn):
    for x in ODD_INPUTS:
        try:
            FUNCS[fn](x.copy() if hasattr(x, "copy") else x)
        except Exception:
            pass


# --- native fast paths against the interpreter's and numpy's own answers -------------------------

def _random_texts(seed, n):
    rng = random.Random(seed)
    alphabets = ["abc", "abcé\xff", "aβγ\u20ac\uffff", "a\U0001f600\U0010ffff\u00e9", "\x00a"]
    out = []
    for _ in range(n):
        letters = rng.choice(alphabets)
        out.append("".join(rng.choice(letters) for _ in range(rng.randint(0, 9))))
    return out


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_get_unique_values_sorts_texts_of_every_width_like_numpy(seed):
    texts = [t for t in _random_texts(seed, 3000) if not t.endswith("\x00")]
    col = np.array(texts, dtype=object)
    values, index, inverse, counts = pk.get_unique_values(col, return_index=True, return_inverse=True,
                                                          return_counts=True)
    ev, ei, einv, ec = np.unique(col, return_index=True, return_inverse=True, return_counts=True)
    assert values.tolist() == ev.tolist() == sorted(set(texts))
    assert index.tolist() == ei.tolist() and inverse.tolist() == einv.tolist() and counts.tolist() == ec.tolist()


def test_get_unique_values_mixed_texts_and_numbers_like_numpy_text_conversion():
    rng = np.random.default_rng(5)
    texts = _random_texts(4, 2000)
    extra = [1.5, 2.0, 3, None, True, False, "1.5", "3", -0.0, np.nan, 1e16, 5e-324, 10 ** 30, "a\x00", "a", "\x00"]
    col = np.array(texts + extra * 3, dtype=object)
    col = col[rng.permutation(len(col))]
    got = pk.get_unique_values(col, return_index=True, return_inverse=True, return_counts=True)
    expected = np.unique(col.astype(str), return_index=True, return_inverse=True, return_counts=True)
    assert got[0].dtype == expected[0].dtype
    assert [a.tolist() for a in got] == [e.tolist() for e in expected]


def _replace_reference(X, fill, refs, invert):
    X2 = X.reshape(len(X), -1)
    Y = np.empty(X2.shape, dtype=object)
    per_column = isinstance(refs[0], list)
    for j in range(X2.shape[1]):
        col = X2[:, j].copy()
        mask = pk.numpy_isin(col, refs[j] if per_column else refs) ^ invert
        for i in range(len(col)):
            Y[i, j] = fill if mask[i] else col[i]
    return Y.reshape(X.shape)


@pytest.mark.parametrize("refs, invert", [
    (["?", "", np.nan], False),
    (("?", np.nan), False),
    ([["a", 1.5], ["b", None], [2.0, 3.0, "x"]], True),
    ([[1.5, 2.0], [1, "b"], [np.nan]], False),
    ([[1.5, 2.0, np.nan], [], ["é\U0001f600", np.str_("x")]], True),
])
def test_numpy_replace_values_matches_cell_by_cell(refs, invert):
    rng = np.random.default_rng(9)
    pool = np.array(["a", "b", "?", "", "x", "é\U0001f600", np.nan, None, 1.5, 2.0, 1, True, -0.0, 0, 3.0,
                     frozenset({1}), np.float64(1.5), np.str_("b")], dtype=object)
    X = pool[rng.integers(0, len(pool), (400, 3))]
    fill = "FILL"
    Y = pk.numpy_replace_values(X, fill, refs, invert)
    E = _replace_reference(X, fill, refs, invert)
    assert Y.shape == X.shape and Y.dtype == object
    assert all(a is b for a, b in zip(Y.ravel(), E.ravel()))
    Y1 = pk.numpy_replace_values(X[:, 0].copy(), fill, refs[:1] if isinstance(refs[0], list) else refs, invert)
    assert all(a is b for a, b in zip(Y1, E[:, 0]))


def test_numpy_replace_values_unhashable_cell_raises_like_numpy_isin():
    X = np.array([["a", "b"], ["c", None]], dtype=object)
    X[1, 1] = [1]
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        pk.numpy_replace_values(X, np.nan, [["a"], ["b"]])


def test_numpy_floatstr2float_reads_decimal_texts_like_float():
    rng = random.Random(11)
    texts = ["1e400", "-1e400", "1e-400", "4.9e-324", "2.2250738585072011e-308", "+1.5", "1.", ".5", "-.5e3",
             " 7 ", "1_000.25", "0.1", "9007199254740993", "1.7976931348623157e308", "123456789012345678901234567890",
             "-0.0", "0e0", "1E+05", "inf", "-Infinity", "nan"]
    for _ in range(3000):
        mant = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 25)))
        dot = rng.randint(0, len(mant))
        text = mant[:dot] + "." + mant[dot:] if rng.random() < 0.7 else mant
        if rng.random() < 0.3:
            text += "e" + str(rng.randint(-330, 330))
        texts.append(rng.choice(["", "-", "+"]) + text)
    col = np.array(texts, dtype=object)
    out = pk.numpy_floatstr2float(col)
    expected = np.array([float(t) for t in texts])
    assert np.array_equal(out, expected, equal_nan=True)
    assert np.array_equal(np.signbit(out), np.signbit(expected))


@pytest.mark.parametrize("X", [
    np.array([["a"], [nan], [None], [3], ["a"]], dtype=object),
    np.arange(12.0).reshape(4, 1, 3),
    np.asfortranarray(np.arange(6).reshape(6, 1)),
    np.arange(10).reshape(5, 2)[:, :1],
])
def test_flatten_column_matches_joined_rows(X):
    got = pk.numpy_flatten_column(X)
    expected = np.concatenate(X).ravel()
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert got.tolist() == expected.tolist()
    assert got.flags.c_contiguous and not np.shares_memory(got, X)
