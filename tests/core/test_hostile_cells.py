"""The core's readers of cells and caller containers (the reference values of a membership test, the
caller's reference set, the cell and marker matchers, pandas' null test, the column gather, views of
tables) against every kind of hostile object: one whose single hook (==, hash, str(), float(),
operator.index, truth, <) spoils the container being read, a Decimal whose comparison does (the null
test compares a Decimal with itself), a numpy float subclass, a str subclass. The readers are reached
through pipeline_kit, the thinnest public path to each. Each call must answer or raise an ordinary
exception: never crash, read freed memory (the sanitizer pass sees that) or leave a SystemError. One
interpreter runs the whole table."""
import pytest

PRELUDE = """
import numpy as np
from hostile import Hostile, spoil
from hostile_columns import HDec, HFloat
import orvane_libs.utils.pipeline_kit as pk

class HStr(str):
    # A text of a str subclass whose == and hash first run an action.
    def __new__(cls, action, value):
        self = super().__new__(cls, value); self.action = action; return self
    def __eq__(self, other):
        self.action(); return str.__eq__(self, other)
    def __hash__(self):
        self.action(); return str.__hash__(self)

class HComplex(complex):
    # A complex whose comparisons first run an action (the null test compares it with itself).
    def __new__(cls, action, value=1j):
        self = super().__new__(cls, value); self.action = action; return self
    def __eq__(self, other):
        self.action(); return complex.__eq__(self, other)
    def __ne__(self, other):
        self.action(); return complex.__ne__(self, other)
    __hash__ = complex.__hash__

def hostile(kind, target, value):
    if kind.startswith("hook-"):
        return Hostile(spoil(target), value, hooks=(kind[5:],), times=None)
    return {"dec": lambda: HDec(spoil(target), "1.5"), "dec-nan": lambda: HDec(spoil(target), "NaN"),
            "float": lambda: HFloat(spoil(target), 2.5), "str": lambda: HStr(spoil(target), "b c"),
            "complex": lambda: HComplex(spoil(target))}[kind]()

def cells(kind, at=1):
    a = np.empty(6, dtype=object); a[:] = ["a", "b c", "?", 2.5, None, "a"]
    a[at] = hostile(kind, a, "b c")
    return a

def tab(kind):
    t = np.empty((6, 2), dtype=object); t[:, 0] = ["a", "b c", "?", 2.5, None, "a"]; t[:, 1] = 1.5
    t[1, 0] = hostile(kind, t, "b c")
    return t

def refs(kind, items=(2.5, 3.5)):
    # A hostile reference value first, then plain ones (floats: the one-pass float reading).
    r = list(items); r.insert(0, hostile(kind, r, 2.5)); return r

def positions(kind):
    i = [0, 1]; i.append(hostile(kind, i, 1)); return i
"""

KINDS = ("hook-eq", "hook-ne", "hook-hash", "hook-str", "hook-float", "hook-index", "hook-bool", "hook-lt",
         "dec", "dec-nan", "float", "str", "complex")

READERS = {
    "reference floats": "pk.numpy_isin(cells('dec'), refs(KIND))",
    "reference values": "pk.numpy_isin(np.array(['a', 'b'], dtype=object), refs(KIND, ('a', None)))",
    "reference lists per column": "pk.numpy_replace_values(tab('dec'), 0, [refs(KIND), refs(KIND, ('?',))])",
    "caller's reference set": "S = {'a', 2.5}; pk.indicator_mask(S, np.array(['a', hostile(KIND, S, 'a'), 2.5], dtype=object))",
    "cell matcher": "pk.numpy_isin(cells(KIND), ['a', 2.5])",
    "cell matcher of a view": "pk.numpy_isin(tab(KIND)[:, 0], ['a', None])",
    "marker matcher markers": "pk.numpy_floatstr2float(np.array(['1.5', '?', 'x'], dtype=object), refs(KIND, ('?', '-')))",
    "marker matcher cells": "pk.numpy_floatstr2float(cells(KIND), ['?', '-'])",
    "null test": "pk.numpy_compute_missing_indicator(cells(KIND), [np.nan, '?'])",
    "null test of text cells": "pk.compress_str_column(cells(KIND), ['?'])",
    "null test of hashed cells": "pk.compress_str_column(cells(KIND), ['?'], 'hash')",
    "held cells": "pk.get_unique_values(cells(KIND), return_counts=True)",
    "exclusions": "pk.get_unique_values(np.array(['a', 'b', 'a'], dtype=object), refs(KIND, ('?', None)))",
    "column gather": "pk.numpy_select_columns(tab('dec'), positions(KIND))",
    "constant scan": "pk.get_constant_column_indices_missingvalues(tab(KIND), ['?'])",
}

CASES = {f"{reader}[{kind}]": "KIND = %r; %s" % (kind, code) for reader, code in READERS.items() for kind in KINDS}

# The outcomes of the cases that once crashed or read freed memory.
EXPECTED = {name: "answered" for name in
            ("reference floats[dec-nan]", "reference values[dec-nan]", "reference lists per column[dec-nan]",
             "null test of text cells[dec]", "null test of text cells[complex]",
             "null test of hashed cells[dec]", "null test of hashed cells[complex]")}

@pytest.mark.parametrize("name", list(CASES))
def test_hostile_objects_in_core_readers(name, run_python, hostile):
    run, results = hostile.run_table_once(run_python, CASES, prelude=PRELUDE)
    hostile.check(run, results, name, EXPECTED.get(name))
