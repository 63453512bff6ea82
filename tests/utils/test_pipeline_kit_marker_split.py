"""numpy_whatis and numpy_get_categories split a column of plain cells (str, int, float, bool, None)
by its markers in one grouping pass. Every answer must equal the general path's (the missing
indicator, then the distinct values of the cells kept), which runs whenever a name of the module
is replaced: here numpy_compute_missing_indicator and numpy_flatten_column (a one-column table is
read through a view of its cells) by pass-through wrappers."""
import numpy as np
import pandas as pd
import pytest

import orvane_libs.utils.pipeline_kit as pk
from orvane_libs.transformers import exportable as ex

nan = np.nan


class Text(str):
    pass


class RaisingHash:
    def __hash__(self):
        raise ValueError("no hash here")


class RaisingEq:
    def __hash__(self):
        return hash("?")

    def __eq__(self, other):
        raise ArithmeticError("no equality here")


class EqualsAll:
    def __hash__(self):
        return hash("?")

    def __eq__(self, other):
        return True


def obj(values):
    a = np.empty(len(values), dtype=object)
    a[:] = values
    return a


def fresh(values):
    """One new object per cell, as JSON loading gives."""
    out = []
    for v in values:
        if type(v) is str:
            v = "".join(list(v)) if len(v) > 1 else (v + "x")[:-1] if v else str()
        elif type(v) is float:
            v = float(repr(v))
        elif type(v) is int:
            v = int(str(v))
        out.append(v)
    return obj(out)


def tiled(values, n, seed):
    rng = np.random.default_rng(seed)
    return fresh([values[i] for i in rng.integers(0, len(values), n)])


COLUMNS = {
    "texts": obj(["b", "?", "a", nan, "b", "", "a", None, "c"]),
    "texts fresh long": tiled(["dog", "cat", "?", "", nan, "bird", "Cat ", "é", "日本"], 3000, 1),
    "numbers mixed": obj([1, 1.0, True, 0, False, 0.0, -0.0, 2, nan, None]),
    "ints": obj([3, 1, 2, 1, 3, -5, 10 ** 30, 10 ** 30]),
    "floats signed zero": obj([-0.0, 1.5, 0.0, nan, 1.5, -2.25]),
    "bools": obj([True, False, True, None]),
    "texts and numbers": obj(["1", 1, "a", 2.5, nan, "?", True]),
    "nan kept": obj(["a", nan, "b", float("nan"), "a"]),
    "all missing": obj(["?", nan, None, ""]),
    "one text": obj(["x"] * 5),
    "numpy scalars": obj([np.float64(1.0), np.int64(1), np.str_("a"), "a", np.float64(nan), np.bool_(True)]),
    "str subclass": obj([Text("a"), "a", Text("?"), "?", nan]),
    "hash raises": obj(["a", RaisingHash(), "?"]),
    "eq raises": obj(["a", RaisingEq(), "?", "b"]),
    "equals all": obj(["a", EqualsAll(), "?", nan]),
    "mostly missing fresh": tiled([nan] * 18 + ["PG", "R"], 3000, 3),
    "mostly distinct": fresh([f"id {i}" for i in range(2000)] + ["?", nan] * 10),
    # Hundreds of values, each repeated: the table of groups grows several times.
    "many texts fresh": tiled([f"t{i}" for i in range(300)] + ["?", "", nan], 3000, 4),
    "many mixed values": tiled([f"t{i}" for i in range(150)] + list(range(100)) + [i + 0.5 for i in range(60)] +
                               [nan, None, True, False, -0.0, 0.0, "?", ""], 3000, 5),
    "two-dim view": np.array([["a", 1], ["?", 2], [nan, 3], ["a", 4]], dtype=object)[:, 0],
}

MARKERS = {
    "default": ("?", "", nan),
    "module list": pk.global_missing_values_reference_list,
    "none": None,
    "empty": [],
    "nan only": [nan],
    "None only": [None],
    "numpy nan": [np.float64("nan")],
    "pandas NA": [pd.NA, "?"],
    "one": [1],
    "True": [True],
    "one float": [1.0, "?"],
    "text one": ["1", "a"],
    "zero": [0.0],
    "minus zero": [-0.0, "b"],
    "numpy int": [np.int64(1), "?"],
    "many": ["?", "x", nan, None, "", "a", 2, "-"],
    "later first": ["b", "?"],
}


def general_path(monkeypatch):
    for name in ("numpy_compute_missing_indicator", "numpy_flatten_column"):
        orig = getattr(pk, name)
        monkeypatch.setattr(pk, name, lambda *a, _orig=orig, **k: _orig(*a, **k))


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as e:  # the error must be the same on both paths
        return ("raised", type(e), str(e))


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return (a.dtype == b.dtype and a.shape == b.shape
                and all(same(x, y) for x, y in zip(a.tolist(), b.tolist())))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if a is b:
        return True
    if isinstance(a, float) and a != a:
        return b != b
    try:
        return bool(a == b)
    except Exception:
        return False


def both_paths(monkeypatch, fn):
    fused = outcome(fn)
    with monkeypatch.context() as m:
        general_path(m)
        general = outcome(fn)
    return fused, general


@pytest.mark.parametrize("stop", [False, True])
@pytest.mark.parametrize("markers", list(MARKERS))
@pytest.mark.parametrize("column", list(COLUMNS))
def test_whatis_equals_the_general_path(monkeypatch, column, markers, stop):
    X, M = COLUMNS[column], MARKERS[markers]
    fused, general = both_paths(monkeypatch, lambda: pk.numpy_whatis(
        X.copy(), M, stop_at_one_missing_value_flag=stop, return_stats_flag=True))
    assert same(fused, general), (fused, general)


@pytest.mark.parametrize("markers", ["default", "none", "one", "many", "numpy nan"])
@pytest.mark.parametrize("column", list(COLUMNS))
def test_get_categories_equals_the_general_path(monkeypatch, column, markers):
    X, M = COLUMNS[column], MARKERS[markers]
    fused, general = both_paths(monkeypatch, lambda: pk.numpy_get_categories(X.reshape(-1, 1).copy(), [0], M))
    assert same(fused, general), (fused, general)


EXCLUSIONS = {
    "nan": [nan], "nan tuple": (nan,), "None": [None], "numpy nan": [np.float64("nan")], "pandas NA": [pd.NA],
    "texts": ("?", ""), "one": [1], "one float": [1.0], "True": [True], "minus zero": [-0.0],
    "text and nan": ["?", nan], "numpy int": [np.int64(1)], "set": {"?"},
}


@pytest.mark.parametrize("counts", [False, True])
@pytest.mark.parametrize("exclusion", list(EXCLUSIONS))
@pytest.mark.parametrize("column", list(COLUMNS))
def test_get_unique_values_excluding_equals_the_general_path(monkeypatch, column, exclusion, counts):
    # The general path of get_unique_values runs when numpy_flatten_column (which numpy_isin goes
    # through) is replaced.
    X, E = COLUMNS[column], EXCLUSIONS[exclusion]
    call = lambda: pk.get_unique_values(X.copy(), E, return_counts=counts)  # noqa: E731
    fused = outcome(call)
    with monkeypatch.context() as m:
        orig = pk.numpy_flatten_column
        m.setattr(pk, "numpy_flatten_column", lambda *a, **k: orig(*a, **k))
        general = outcome(call)
    assert same(fused, general), (fused, general)


def test_get_unique_values_index_and_inverse_keep_their_path():
    X = obj(["b", "?", "a", nan, "b"])
    values, index, inverse = pk.get_unique_values(X, [nan, "?"], return_index=True, return_inverse=True)
    assert values.tolist() == ["a", "b"] and index.tolist() == [1, 0] and inverse.tolist() == [1, 0, 1]


def test_replace_unknown_values_fit_equals_the_general_path(monkeypatch):
    X = np.stack([COLUMNS["texts fresh long"], tiled(["x", "?", nan, "y z"], 3000, 2)], axis=1)
    fused, general = both_paths(monkeypatch, lambda: ex.NumpyReplaceUnknownValues().fit(X).known_values_list)
    assert fused[0] == "ok" and same(fused, general)


@pytest.mark.parametrize("stop", [False, True])
def test_markers_found_and_mask(stop):
    X = obj(["a", "?", 1, True, 1.0, nan, "", "a", None])
    missing, kind, stats = pk.numpy_whatis(X, [1, "?", nan], stop_at_one_missing_value_flag=stop,
                                           return_stats_flag=True)
    if stop:  # only the first marker found counts: 1 matches the cells 1, True and 1.0
        assert missing[:1] == [1]
        assert stats["missing_mask"].tolist() == [False, False, True, True, True, False, False, False, False]
    else:
        assert missing[:3] == [1, "?", nan] or (missing[:2] == [1, "?"] and missing[2] != missing[2])
        assert stats["missing_mask"].tolist() == [False, True, True, True, True, True, False, False, True]


def test_empty_column_raises_as_before(monkeypatch):
    fused, general = both_paths(monkeypatch, lambda: pk.numpy_whatis(obj([]), ("?", nan)))
    assert fused[0] == "raised" and same(fused, general)


def test_cells_replaced_by_a_marker_comparison_stay_safe():
    # A marker whose comparison wipes the column is not a plain marker: the general path runs and
    # reports the change of the array, or answers; it never reads freed cells.
    X = obj(["a", "b", "?"] * 10)

    class Wipe:
        def __hash__(self):
            return hash("a")

        def __eq__(self, other):
            X.resize(0, refcheck=False)
            return False

    try:
        pk.numpy_whatis(X, [Wipe(), "?"])
    except RuntimeError:
        pass
