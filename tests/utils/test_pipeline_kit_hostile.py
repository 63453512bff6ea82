"""Every entry point of pipeline_kit that reads a caller's container (object columns and tables,
views of tables, marker lists, reference and exclusion lists, lists of column positions) against
containers holding one hostile item that spoils that very container while the native code reads it
(tests/support/hostile_columns.py). Each call must answer or raise an ordinary exception: never
crash, read freed memory (the sanitizer pass sees that) or leave a SystemError. One interpreter
runs the whole table."""
import pytest
from hostile import expand

PRELUDE = """
import numpy as np
import pandas as pd
from hostile_columns import col, table, view, values, floats, indexes, HFloat
import orvane_libs.utils.pipeline_kit as pk
FC = pk.FCplus

def obj(cells):
    a = np.empty(len(cells), dtype=object)
    a[:] = list(cells)
    return a

class Replaced:
    # pk.<name> replaced by `fn` while the block runs.
    def __init__(self, name, fn):
        self.name, self.fn = name, fn
    def __enter__(self):
        self.orig = getattr(pk, self.name)
        setattr(pk, self.name, self.fn)
    def __exit__(self, *exc):
        setattr(pk, self.name, self.orig)
"""

BUILDERS = {"X": "col", "T": "table", "V": "view", "M": "values", "F": "floats", "I": "indexes"}

# name -> the call; each capital letter of BUILDERS in it is a container built fresh for the case.
ENTRIES = {
    "numpy_select_columns": "pk.numpy_select_columns(T, I)",
    "numpy_flatten_column": "pk.numpy_flatten_column(X)",
    "numpy_replace_values": "pk.numpy_replace_values(X, 0, M)",
    "numpy_replace_values_floats": "pk.numpy_replace_values(V, 0, F)",
    "numpy_replace_values_table": "pk.numpy_replace_values(T, 0, [M, F])",
    "numpy_replace_values_invert": "pk.numpy_replace_values(X, 0, M, True)",
    "numpy_permute_array": "pk.numpy_permute_array(T, I, 1)",
    "numpy_floatstr2float": "pk.numpy_floatstr2float(X, M)",
    "numpy_boolean2float": "pk.numpy_boolean2float(np.array([True, False, True]), M)",
    "numpy_whatis": "pk.numpy_whatis(X, M, return_stats_flag=True)",
    "numpy_whatis_view": "pk.numpy_whatis(V, M, True)",
    "numpy_whatis_one_column": "pk.numpy_whatis(X.reshape(-1, 1), M)",
    "numpy_whatis_no_markers": "pk.numpy_whatis(X)",
    "numpy_isintstr": "pk.numpy_isintstr(X, M)",
    "numpy_compute_missing_indicator": "pk.numpy_compute_missing_indicator(X, M)",
    "numpy_compute_missing_indicator_stop": "pk.numpy_compute_missing_indicator(V, F, True)",
    "numpy_isin": "pk.numpy_isin(X, M)",
    "numpy_isin_floats": "pk.numpy_isin(V, F)",
    "numpy_isin_table": "pk.numpy_isin(T, M)",
    "indicator_mask": "pk.indicator_mask({'?', 2.5}, X)",
    "get_unique_values": "pk.get_unique_values(X, M, return_counts=True)",
    "get_unique_values_floats": "pk.get_unique_values(V, F)",
    "get_unique_values_all": "pk.get_unique_values(X, return_index=True, return_inverse=True)",
    "numpy_column_float2str": "pk.numpy_column_float2str(X, False)",
    "numpy_column_float2str_fast": "pk.numpy_column_float2str(X)",
    "compress_str_column": "pk.compress_str_column(X, M)",
    "compress_str_column_hash": "pk.compress_str_column(V, M, 'hash')",
    "numpy_get_categories": "pk.numpy_get_categories(T, I, M)",
    "get_constant_column_indices_missingvalues": "pk.get_constant_column_indices_missingvalues(T, M, True)",
    "transform_row": "pk.transform_row(type('Id', (), {'transform': lambda self, a: a})(), M)",
    "FCplus.is_column_categorical": "FC.is_column_categorical(X, M)",
    "FCplus.find_categorical_columns": "FC.find_categorical_columns(T, M)",
    "FCplus.is_numerical": "FC.is_numerical(V, M)",
    "FCplus.find_numerical_columns": "FC.find_numerical_columns(T, M)",
    "FCplus.is_dataset_for_classification": "FC.is_dataset_for_classification(X, None, M)",
    "FCplus.is_dataset_preprocessed": "FC.is_dataset_preprocessed(T, M)",
    "FCplus.get_dataset_missing_columns": "FC.get_dataset_missing_columns(T, M)",
    "FCplus.get_dataset_non_numeric_columns": "FC.get_dataset_non_numeric_columns(T, M)",
    "FCplus.is_column_missing": "FC.is_column_missing(X, M)",
    "FCplus.is_column_categorical_mult_cats": "FC.is_column_categorical_mult_cats(X, M)",
    "FCplus.is_column_string": "FC.is_column_string(V, M)",
    "FCplus.getClasses": "FC.getClasses(X, True, M)",
    "FCplus.check_statistics": "FC.check_statistics(pd.DataFrame(T), 0, 1, 0, 10, 2, F)",
}

CASES = expand(ENTRIES, BUILDERS)

# Module names replaced by the caller's functions that hand back containers of their own.
CASES.update({
    # The markers found, as a replaced missing indicator gives them: any sequence.
    "numpy_whatis[found not a list]": """
with Replaced("numpy_compute_missing_indicator", lambda X, m, **k: (np.zeros(len(X), bool), [], "xy")):
    pk.numpy_whatis(obj(["a", "?", "b"]), ["?"])
""",
    # Counts of a replaced get_unique_values that a value's own code frees while they are read.
    "numpy_whatis[counts freed by a value]": """
COUNTS = np.array([3, 4, 5], dtype=np.int64)
class F(float):
    def is_integer(self):
        COUNTS.resize(0, refcheck=False)
        return False
uv = obj([F(1.5), F(2.5), F(3.5)])
with Replaced("get_unique_values", lambda y, exclusion_list=None, **k: (uv, COUNTS)):
    pk.numpy_whatis(obj([1.5, 2.5, 3.5]))
""",
    # A mask of a replaced numpy_isin that a cell's own comparison frees during the constant scan.
    "get_constant_column_indices_missingvalues[mask freed by a cell]": """
MASK = np.zeros(6, bool)
def spoil_mask():
    MASK.resize(0, refcheck=False)
X = obj([HFloat(spoil_mask, 1.5) for _ in range(6)])
with Replaced("numpy_isin", lambda X, refs, debug=False: MASK):
    pk.get_constant_column_indices_missingvalues(X, ["?"])
""",
    # Items of a replaced Counter that are not pairs of a tuple.
    "FCplus.getClasses[counter items not tuples]": """
with Replaced("Counter", lambda seq: type("C", (), {"items": lambda self: [[1, 2]]})()):
    FC.getClasses(obj(["a", "b", "a"]), True, ["?"])
""",
    # The caller's reference set emptied by a cell's own comparison.
    "indicator_mask[set cleared by a cell]": """
from hostile import Hostile, spoil
S = {"a", "b c", 2.5}
pk.indicator_mask(S, obj(["a", Hostile(spoil(S), "b c"), "a", 2.5]))
""",
})

# The outcomes of the cases that once crashed or read freed memory.
EXPECTED = {name: "answered" for name in CASES
            if name.startswith(("numpy_replace_values", "numpy_boolean2float", "numpy_isin", "get_constant_column"))
            and name.endswith(("M=dec-nan]", "F=dec-nan]"))}
EXPECTED.update({
    "compress_str_column[X=dec]": "answered",
    "compress_str_column_hash[V=dec]": "answered",
    "numpy_floatstr2float[X=tall]": "raised ValueError",
    "numpy_isintstr[X=tall]": "raised ValueError",
    "numpy_column_float2str[X=tall]": "answered",
    "numpy_whatis[found not a list]": "answered",
    "numpy_whatis[counts freed by a value]": "answered",
    "get_constant_column_indices_missingvalues[mask freed by a cell]": "answered",
    "FCplus.getClasses[counter items not tuples]": "answered",
})

@pytest.mark.parametrize("name", list(CASES))
def test_hostile_containers(name, run_python, hostile):
    run, results = hostile.run_table_once(run_python, CASES, prelude=PRELUDE)
    hostile.check(run, results, name, EXPECTED.get(name))
