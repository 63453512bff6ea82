"""Odd object cells: cells whose __hash__/__eq__ replace the cells of the array being scanned (the
scan must keep each cell alive while it works on it), and empty cells of arrays made over a zeroed
buffer (numpy reads them as None). A failure would take the interpreter down, so those cases run in
a fresh interpreter."""
import textwrap

import pytest


@pytest.fixture
def run_cases(run_python):
    return lambda code: _run_cases(run_python, code)


def _run_cases(run_python, code):
    """Runs `code` in a fresh interpreter; it prints each case's name before running it, so a crash
    names the case it met."""
    p = run_python(code, flags=("-X", "faulthandler"), check=True)
    assert "survived" in p.stdout


PRELUDE = """
import numpy as np
import orvane_libs.utils.pipeline_kit as pk

TARGETS = []

def wipe():
    # Replaces every cell: the previous cell objects lose their last reference.
    for t in TARGETS:
        t[...] = None
        t[0] = float(len(t))

class Wiper:
    def __init__(self, h):
        self.h = h
    def __hash__(self):
        wipe()
        return self.h
    def __eq__(self, other):
        wipe()
        return False

def column():
    a = np.empty(8, dtype=object)
    a[:] = [Wiper(hash(1.0)), "a", Wiper(hash("a")), 1.0, Wiper(1), "b", 2, None]
    TARGETS.append(a)
    return a
"""

CASES = {
    "numpy_isin": "pk.numpy_isin(column(), (1, '?'))",
    "numpy_isin_null_ref": "pk.numpy_isin(column(), [1, '?', np.nan])",
    "indicator_mask": "pk.indicator_mask({1, '?'}, column().reshape(-1, 1))",
    "missing_indicator": "pk.numpy_compute_missing_indicator(column(), (1, '?'))",
    "floatstr2float": "pk.numpy_floatstr2float(column(), (1, '?'))",
    "isintstr": "pk.numpy_isintstr(column(), (1, '?'))",
    "replace_values": "pk.numpy_replace_values(column(), None, (1, '?'))",
    # markers that wipe a column of plain cells
    "markers_wipe": "TARGETS.append(c := np.array([1.0, 'a', 1.0, 'a'], dtype=object)); "
                    "pk.numpy_floatstr2float(c, [Wiper(hash(1.0)), Wiper(hash('a'))])",
}


def test_cells_replaced_during_scan(run_cases):
    code = PRELUDE + textwrap.dedent(f"""
        for name, call in {CASES!r}.items():
            print("case:", name, flush=True)
            for _ in range(3):
                try:
                    exec(call)
                except Exception:
                    pass
                TARGETS.clear()
        print("survived")
        """)
    run_cases(code)


# call, and whether the answer is that of a column of None (numpy.unique itself orders empty
# cells without comparing them, where None cells fail to sort).
EMPTY_CELL_CALLS = {
    "compress_hash": ("pk.compress_str_column(col((4,)), ['?'], 'hash')", True),
    "compress_string": ("pk.compress_str_column(col((4,)), ['?'], 'string')", True),
    "isin": ("pk.numpy_isin(col((4,)), ['?', np.nan])", True),
    "missing_indicator": ("pk.numpy_compute_missing_indicator(col((4,)), ('?', np.nan))", True),
    "floatstr2float": ("pk.numpy_floatstr2float(col((4,)), ['?'])", True),
    "unique": ("pk.get_unique_values(col((4,)), None)", False),
    "whatis": ("pk.numpy_whatis(col((4,)), ['?'])", False),
    "constant_columns": ("pk.get_constant_column_indices_missingvalues(col((4, 2)), ['?'])", False),
}


def test_empty_cells_read_as_none(run_cases):
    # Empty (NULL) cells, as an array made over a zeroed buffer holds, answer as cells of None.
    code = textwrap.dedent(f"""
        import numpy as np
        import orvane_libs.utils.pipeline_kit as pk

        def outcome(call, col):
            try:
                return repr(eval(call))
            except Exception as e:
                return type(e).__name__

        def empty(shape):
            return np.ndarray(shape=shape, dtype=object, buffer=bytearray(8 * int(np.prod(shape))))

        def nones(shape):
            return np.full(shape, None, dtype=object)

        for name, (call, as_none) in {EMPTY_CELL_CALLS!r}.items():
            print("case:", name, flush=True)
            a, b = outcome(call, empty), outcome(call, nones)
            assert a == b or not as_none, (name, a, b)
        print("survived")
        """)
    run_cases(code)


def test_whatis_refuses_short_unique_values(monkeypatch):
    # A replaced get_unique_values giving fewer values than it claims: an error, not a read past
    # the end of the values.
    import numpy as np

    import orvane_libs.utils.pipeline_kit as pk

    monkeypatch.setattr(pk, "get_unique_values", lambda *a, **k: (np.zeros((1000, 0)), np.ones(1000, dtype=np.int64)))
    with pytest.raises(ValueError, match="unique values are missing"):
        pk.numpy_whatis(np.array([1.0, 2.0]), None)


@pytest.mark.parametrize("rows", [8, 600])  # few distinct values, and mostly distinct ones
def test_unique_values_cells_replaced_by_a_log_handler(rows, run_cases):
    # The warning before the text retry runs the log handlers; one that replaces the cells (here
    # with a cell whose str() replaces them all again) leaves the retry to the current cells.
    code = textwrap.dedent(f"""
        import logging
        import numpy as np
        import orvane_libs.utils.pipeline_kit as pk

        rows = {rows}
        y = np.empty(rows, dtype=object)
        y[:] = [("t%d" % i) if i % 2 else i for i in range(rows)]

        class Rewriter:
            def __str__(self):
                y[:] = ["r%d" % (i * 7) for i in range(rows)]
                return "w"

        class Handler(logging.Handler):
            def emit(self, record):
                y[:] = ["q%d" % i for i in range(rows)]
                y[1] = Rewriter()

        logger = logging.getLogger("orvane_libs")
        logger.addHandler(Handler())
        logger.propagate = False
        values = pk.get_unique_values(y, None)
        texts = {{"w"}} | {{"q%d" % i for i in range(rows)}} | {{"r%d" % (i * 7) for i in range(rows)}}
        assert values.dtype.kind == "U" and set(values.tolist()) <= texts, values
        assert list(values) == sorted(values) and len(set(values.tolist())) == len(values)
        print("survived")
        """)
    run_cases(code)


@pytest.mark.parametrize("column", ["np.array(['a', 'b'], dtype=object)", "np.array(['a', 'b'])"])
def test_whatis_refuses_unique_values_shorter_than_their_length(column, run_cases):
    # A replaced get_unique_values whose values claim more entries than their array holds.
    code = textwrap.dedent(f"""
        import numpy as np
        import pytest
        import orvane_libs.utils.pipeline_kit as pk

        class Values:
            def __len__(self):
                return 100000
            def __array__(self, dtype=None, copy=None):
                return np.array(["a", 1], dtype=object)

        pk.get_unique_values = lambda *a, **k: (Values(), np.ones(100000, dtype=np.int64))
        with pytest.raises(ValueError, match="unique values are missing"):
            pk.numpy_whatis({column}, None)
        print("survived")
        """)
    run_cases(code)
