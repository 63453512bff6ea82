"""Object cells whose __hash__/__eq__ replace the cells of the array being scanned: the scan must
keep each cell alive while it works on it. A failure would take the interpreter down, so every
case runs in a fresh interpreter."""
import subprocess
import sys
import textwrap

import pytest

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


@pytest.mark.parametrize("call", CASES.values(), ids=CASES.keys())
def test_cells_replaced_during_scan(call):
    code = PRELUDE + textwrap.dedent(f"""
        for _ in range(3):
            try:
                {call}
            except Exception:
                pass
            TARGETS.clear()
        print("survived")
        """)
    p = subprocess.run([sys.executable, "-X", "faulthandler", "-c", code], capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    assert "survived" in p.stdout
