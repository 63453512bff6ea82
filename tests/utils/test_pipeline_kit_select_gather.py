"""numpy_select_columns gives exactly what numpy's X[:, columns] gives (values, cell identity, dtype,
shape, memory layout and base), whatever the input's dtype, order or view, and ColumnSelector with it."""
import logging

import numpy as np
import pytest

from orvane_libs.transformers.exportable import ColumnSelector
from orvane_libs.utils import pipeline_kit as pk


def layout(A):
    base = A.base
    return dict(shape=A.shape, dtype=A.dtype, strides=A.strides, c=A.flags.c_contiguous, f=A.flags.f_contiguous,
                owndata=A.flags.owndata, writeable=A.flags.writeable, aligned=A.flags.aligned, type=type(A),
                base=None if base is None else (type(base), base.shape, base.strides, base.flags.c_contiguous,
                                                base.flags.owndata, base.base is None))


def objects(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    pool = ["a", "bb", None, np.nan, 1, 2.5, (1, 2), "?"]
    X = np.empty((rows, cols), dtype=object)
    for i in range(rows):
        for j in range(cols):
            X[i, j] = pool[rng.integers(len(pool))] if (i + j) % 3 else f"t{i}-{j}"
    return X


BASE = objects(7, 5)
NUM = np.arange(35, dtype=np.int64).reshape(7, 5)

TABLES = {
    "object C": BASE,
    "object F": np.asfortranarray(BASE),
    "object rows view": BASE[::2],
    "object columns view": BASE[:, ::-1],
    "object transposed": objects(5, 7).T,
    "object one row": BASE[:1],
    "object tall": objects(600, 5, seed=1),  # gathered in blocks of rows, the last one partial
    "object tall F": np.asfortranarray(objects(600, 5, seed=2)),
    "object no rows": BASE[:0],
    "int64 C": NUM,
    "int64 F": np.asfortranarray(NUM),
    "int8": NUM.astype(np.int8),
    "float64 tall": np.arange(3000.0).reshape(600, 5),
    "uint16 view": NUM.astype(np.uint16)[1::3, ::-1],
    "float32": NUM.astype(np.float32),
    "float64 big-endian": NUM.astype(">f8"),
    "complex": NUM.astype(complex),
    "bool": NUM % 2 == 0,
    "datetime64": NUM.astype("M8[s]"),
    "timedelta64 F": np.asfortranarray(NUM.astype("m8[ns]")),
    "unicode": NUM.astype("U5"),
    "bytes": NUM.astype("S3"),
    "structured": np.zeros((7, 5), dtype=[("a", "i4"), ("b", "f8")]),
    "read-only": np.frombuffer(NUM.tobytes(), dtype=np.int64).reshape(7, 5),
    "three dimensions": np.arange(70).reshape(7, 5, 2),
}

def same_cells(A, B):
    """Equal bytes, or for object arrays the very same objects cell by cell."""
    if A.dtype != object:
        return A.shape == B.shape and A.tobytes() == B.tobytes()
    return A.shape == B.shape and [[id(v) for v in row] for row in A.tolist()] == [[id(v) for v in row] for row in B.tolist()]


INDICES = [[0], [4, 0, 4], [1, 2, 3, 4, 0], [3, 3, 3, 3, 3, 3, 3]]


def check_same(X, idx):
    expected = X[:, idx]
    Y, selected = pk.numpy_select_columns(X, idx)
    assert selected is True
    assert layout(Y) == layout(expected)
    assert same_cells(Y, expected)
    return Y


@pytest.mark.parametrize("name", list(TABLES))
@pytest.mark.parametrize("idx", INDICES, ids=str)
def test_same_as_numpy_indexing(name, idx):
    X = TABLES[name]
    check_same(X, idx)


def test_result_is_a_new_array_of_its_own():
    X = BASE.copy()
    Y = check_same(X, [1, 0])
    was = X[0, 1]
    X[0, 1] = "changed"
    assert Y[0, 0] is was and Y[0, 1] == "t0-0"
    Y[1, 1] = "mine"
    assert X[1, 0] != "mine"


def test_references_are_counted():
    import sys
    cell = object()
    X = np.empty((100, 4), dtype=object)
    X[:] = cell
    before = sys.getrefcount(cell)
    Y, _ = pk.numpy_select_columns(X, [0, 1, 1])
    assert sys.getrefcount(cell) == before + 300
    del Y
    assert sys.getrefcount(cell) == before


@pytest.mark.parametrize("idx", [[np.int64(1), 0], [True, False, True, False, True], [1, True]], ids=str)
def test_other_index_kinds_index_as_numpy_does(idx):
    X = NUM
    Y, selected = pk.numpy_select_columns(X, idx)
    assert selected is True and layout(Y) == layout(X[:, idx]) and same_cells(Y, X[:, idx])


@pytest.mark.parametrize("idx", [[1.0], [0, 2.5], [True, False]], ids=str)
def test_index_errors_are_numpy_s(idx):
    with pytest.raises(IndexError) as theirs:
        NUM[:, idx]
    with pytest.raises(IndexError) as ours:
        pk.numpy_select_columns(NUM, idx)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("idx, position, value", [([0, 5], 1, 5), ([-1, 0], 0, -1), ([2, 10**30], 1, 10**30)])
def test_out_of_range_positions_select_nothing(caplog, idx, position, value):
    with caplog.at_level(logging.WARNING, logger="orvane_libs"):
        Y, selected = pk.numpy_select_columns(BASE, idx)
    assert Y is BASE and selected is False
    assert [r.getMessage() for r in caplog.records][-2:] == [
        f"numpy_select_columns(): train_sample_columns_index_list {position}th index is {value}: "
        "this is out of dataset column range [0,5-1]", "No column selection will occur."]


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_array_subclasses_keep_their_own_indexing():
    M = np.ma.masked_array(NUM, mask=NUM % 3 == 0)
    Y, _ = pk.numpy_select_columns(M, [2, 0])
    assert type(Y) is np.ma.MaskedArray and np.array_equal(Y.mask, M[:, [2, 0]].mask)
    Mx = np.asmatrix(NUM)
    Y, _ = pk.numpy_select_columns(Mx, [1])
    assert type(Y) is np.matrix and np.array_equal(Y, Mx[:, [1]])


@pytest.mark.parametrize("name", ["object C", "object F", "float64 big-endian", "unicode"])
def test_column_selector_uses_it(name):
    X = TABLES[name]
    sel = ColumnSelector([4, 1, 2])
    Y = sel.fit_transform(X)
    assert sel.columns_selected_flag is True and sel.n_features_in_ == 5
    assert layout(Y) == layout(X[:, [4, 1, 2]]) and same_cells(Y, X[:, [4, 1, 2]])
