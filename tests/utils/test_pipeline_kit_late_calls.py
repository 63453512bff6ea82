"""pipeline_kit's functions call each other by module-level name at call time: a replaced function
is honoured by every caller, and the native path runs only while the name holds the module's own
function. Reference values that cannot be hashed raise TypeError instead of being dropped."""
import numpy as np
import pytest

from orvane_libs.utils import pipeline_kit as pk

nan = np.nan


def obj(*values):
    a = np.empty(len(values), dtype=object)
    a[:] = list(values)
    return a


@pytest.fixture
def spy(monkeypatch):
    """spy(name) replaces pk.<name> by a wrapper of the original that records its calls."""
    def install(name):
        original = getattr(pk, name)
        calls = []

        def wrapper(*args, **kwargs):
            calls.append((args, kwargs))
            return original(*args, **kwargs)

        monkeypatch.setattr(pk, name, wrapper)
        return calls
    return install


COLUMN = obj("a", "?", nan, "b", "", "a")


@pytest.mark.parametrize("replaced, caller", [
    ("numpy_isin", lambda: pk.numpy_compute_missing_indicator(COLUMN, ["?", "", nan])),
    ("numpy_isin", lambda: pk.get_unique_values(COLUMN, exclusion_list=["?"])),
    ("numpy_isin", lambda: pk.numpy_boolean2float(np.array([True, False]), [True])),
    ("numpy_isin", lambda: pk.numpy_replace_values(obj("a", "?"), nan, ["?"])),
    ("numpy_isin", lambda: pk.get_constant_column_indices_missingvalues(COLUMN.reshape(-1, 1), ["?"])),
    ("numpy_flatten_column", lambda: pk.numpy_isin(COLUMN, ["?"])),
    ("numpy_flatten_column", lambda: pk.numpy_compute_missing_indicator(COLUMN, ["?"])),
    ("numpy_flatten_column", lambda: pk.numpy_whatis(COLUMN, ["?"])),
    ("numpy_remove_second_dim", lambda: pk.numpy_flatten_column(np.array([[1], [2]]))),
    ("get_unique_values", lambda: pk.get_constant_column_indices_missingvalues(COLUMN.reshape(-1, 1), ["?"])),
    ("get_unique_values", lambda: pk.numpy_whatis(COLUMN, ["?"])),
    ("numpy_compute_missing_indicator", lambda: pk.numpy_whatis(COLUMN, ["?"])),
    ("isint", lambda: pk.numpy_isintstr(obj("1", "x"))),
    ("isfloat", lambda: pk.numpy_floatstr2float(obj("1.5", "x"))),
    ("compress_string", lambda: pk.compress_str_column(obj("a b", "c"), ["?"])),
    ("indicator_mask", lambda: pk.numpy_isin(COLUMN, ["?", "b"])),
    ("indicator_mask", lambda: pk.numpy_isin(COLUMN, ["?", nan])),
    ("indicator_mask", lambda: pk.numpy_isin(np.array([1.0, nan, 2.0]), [2.0])),
    ("indicator_mask", lambda: pk.numpy_isin(np.array([[1], [2]]), (2,))),
    ("indicator_mask", lambda: pk.numpy_compute_missing_indicator(COLUMN, ["?", "", nan])),
    ("indicator_mask", lambda: pk.numpy_replace_values(obj("a", "?"), nan, ["?"])),
    ("indicator_mask", lambda: pk.get_unique_values(COLUMN, exclusion_list=["?"])),
    ("indicator_mask", lambda: pk.numpy_whatis(COLUMN, ["?"])),
])
def test_a_replaced_function_is_called_by_its_callers(spy, replaced, caller):
    expected = caller()
    calls = spy(replaced)
    got = caller()
    assert calls, f"{replaced} was not called through the module"
    # The replacement behaves like the original: so does the caller.
    assert repr(got) == repr(expected)


def test_a_replacement_changes_the_answer_of_the_callers(monkeypatch):
    X = obj("a", "b")
    assert pk.get_constant_column_indices_missingvalues(X.reshape(-1, 1), ["zz"]) == []
    # A replaced numpy_isin that finds "b" whatever the markers.
    monkeypatch.setattr(pk, "numpy_isin", lambda X, refs, debug=False: np.asarray(X) == "b")
    mask, masks, found = pk.numpy_compute_missing_indicator(X, ["zz"])
    assert mask.tolist() == [False, True] and found == ["zz"]
    assert pk.get_constant_column_indices_missingvalues(X.reshape(-1, 1), ["zz"]) == [0]


@pytest.mark.parametrize("refs, expected", [
    (["zz"], [False, True, False]),
    (["zz", nan], [False, True, True]),  # the null reference still matches the null entry
])
def test_a_replaced_indicator_mask_decides_numpy_isin(monkeypatch, refs, expected):
    seen = []

    def finds_b(reference_set, l):
        seen.append(reference_set)
        return np.asarray(l) == "b"

    monkeypatch.setattr(pk, "indicator_mask", finds_b)
    assert pk.numpy_isin(obj("a", "b", nan), refs).tolist() == expected
    assert seen == [{"zz"}]


def test_a_deleted_name_raises_name_error(monkeypatch):
    monkeypatch.delattr(pk, "numpy_isin")
    with pytest.raises(NameError, match="numpy_isin"):
        pk.numpy_compute_missing_indicator(COLUMN, ["?"])


@pytest.mark.parametrize("call", [
    lambda: pk.numpy_isin(obj("a", "b"), [["a"]]),
    lambda: pk.numpy_isin(obj("a", nan), [nan, ["a"]]),
    lambda: pk.numpy_whatis(obj("a", "?"), ["?", ["a"]]),
    lambda: pk.get_unique_values(obj("a", "b"), exclusion_list=[["a"]]),
    lambda: pk.numpy_boolean2float(np.array([True, False]), [["a"]]),
])
def test_unhashable_reference_values_raise_type_error(call):
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        call()
