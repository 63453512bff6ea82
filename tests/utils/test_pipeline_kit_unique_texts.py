"""get_unique_values on text columns of many distinct values, against numpy.unique: the grouped
path (distinct texts grouped, then sorted) and the cell sort of columns of mostly distinct texts."""
import random

import numpy as np
import pytest

from orvane_libs.utils import pipeline_kit as pk

FLAGS = [(False, False, False), (False, False, True), (True, True, True)]


def _texts(rng, n, alphabet, max_len, prefix=""):
    return [prefix + "".join(rng.choice(alphabet) for _ in range(rng.randint(0, max_len))) for _ in range(n)]


def _fresh(texts):
    """One new str object per cell (as JSON loading gives)."""
    return np.array(["".join(list(t)) if t else str() for t in texts], dtype=object)


def _case(name):
    rng = random.Random(name)
    if name == "ascii":
        return np.array(_texts(rng, 3000, "abcd", 6), dtype=object)
    if name == "long shared prefix":  # keys tie: the full comparison decides
        return _fresh(_texts(rng, 3000, "ab", 8, prefix="the same long prefix "))
    if name == "latin1 and NUL":
        return np.array(_texts(rng, 3000, "a\xe9\xff\x00", 14), dtype=object)
    if name == "2-byte":
        return _fresh(_texts(rng, 3000, "a\u03b2\u20ac\uffff\x00", 9))
    if name == "non-BMP":
        return _fresh(_texts(rng, 3000, "a\U0001f600\U0010ffff\xe9\x00", 7))
    if name == "repeats far apart":  # a tiled column: the sample sees mostly distinct values
        base = _texts(rng, 1500, "abcdefgh", 8)
        return _fresh(base * 4)
    if name == "mostly distinct, sorted cell by cell":  # more distinct texts than the grouping keeps
        n = 300_000
        return np.array([f"id {rng.randrange(n)}" for _ in range(n)], dtype=object)
    if name == "mostly distinct, repeats where sampled":  # grouped first, then sorted cell by cell
        n = 300_000
        col = np.array([f"v{i}" for i in range(n)], dtype=object)
        col[(np.arange(4096) * n // 4096)[::2]] = "same"
        return col
    if name == "mostly distinct, long prefixes":
        n = 200_000
        return np.array([f"a rather long shared beginning {rng.randrange(4 * n)}" for _ in range(n)], dtype=object)
    raise ValueError(name)


CASES = ["ascii", "long shared prefix", "latin1 and NUL", "2-byte", "non-BMP", "repeats far apart",
         "mostly distinct, sorted cell by cell", "mostly distinct, repeats where sampled",
         "mostly distinct, long prefixes"]


# The small cases also tiled three times: the same texts repeated far apart, one object per cell
# (grouped first where the untiled column is sorted cell by cell).
@pytest.mark.parametrize("name, tiled", [(name, 1) for name in CASES] +
                         [(name, 3) for name in CASES if not name.startswith("mostly distinct")])
def test_text_columns_like_numpy_unique(name, tiled):
    col = _case(name)
    if tiled > 1:
        col = _fresh(list(col) * tiled)
    for flags in FLAGS:
        got = pk.get_unique_values(col, None, *flags)
        exp = np.unique(col, *flags)
        got = got if isinstance(got, tuple) else (got,)
        exp = exp if isinstance(exp, tuple) else (exp,)
        assert len(got) == len(exp)
        for g, e in zip(got, exp):
            assert g.dtype == e.dtype and g.shape == e.shape and g.tolist() == e.tolist()
        if flags[0]:
            # equal texts are represented by their first cell
            values, index = got[0], got[1]
            assert all(v is col[i] for v, i in zip(values, index))


@pytest.mark.parametrize("seed", range(4))
def test_seeded_columns_like_numpy_unique(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(600, 5000))
    pool = np.array(_texts(random.Random(seed), int(rng.integers(n // 3, 2 * n)), "ab\xe9\u03b2z", 5), dtype=object)
    col = pool[rng.integers(0, len(pool), n)]
    got = pk.get_unique_values(col, None, True, True, True)
    exp = np.unique(col, True, True, True)
    assert [g.tolist() for g in got] == [e.tolist() for e in exp]


@pytest.mark.parametrize("n", [3000, 300_000])
def test_mixed_column_of_mostly_distinct_texts_like_numpy_text_conversion(n):
    rng = random.Random(n)
    extra = [1.5, 2.0, 3, None, True, False, "1.5", "3", -0.0, np.nan, 10 ** 30, "a\x00", "a", "\x00"]
    col = np.array([f"v{rng.randrange(n)}" for _ in range(n)] + extra * 3, dtype=object)
    col = col[np.random.default_rng(n).permutation(len(col))]
    got = pk.get_unique_values(col, return_index=True, return_inverse=True, return_counts=True)
    exp = np.unique(col.astype(str), return_index=True, return_inverse=True, return_counts=True)
    assert got[0].dtype == exp[0].dtype
    assert [g.tolist() for g in got] == [e.tolist() for e in exp]


def test_str_subclass_cells_keep_numpy_behaviour():
    class Label(str):
        pass

    texts = [f"x{i % 900}" for i in range(2000)]
    col = np.array([Label(t) if i % 7 == 0 else t for i, t in enumerate(texts)], dtype=object)
    got = pk.get_unique_values(col, None, True, True, True)
    exp = np.unique(col, True, True, True)
    assert [g.tolist() for g in got] == [e.tolist() for e in exp]


def test_whatis_counts_on_mostly_distinct_texts():
    rng = random.Random(3)
    col = np.array([f"name {rng.randrange(5000)}" for _ in range(4000)] + ["?"] * 10, dtype=object)
    _, _, stats = pk.numpy_whatis(col, ("?", "", np.nan), return_stats_flag=True)
    values, counts = np.unique(col[col != "?"], return_counts=True)
    assert stats["unique_values"].tolist() == values.tolist()
    assert stats["unique_values_counts"].tolist() == counts.tolist()
