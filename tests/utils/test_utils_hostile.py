"""The entry points of split_tools, row_picker, column_probes, hyper_specs, dtype_tools and
count_spans that read a caller's container (target columns and tables, reference values, marker
and exclusion lists, mappings of parameter descriptions, category lists, name lists) against
containers holding one hostile item that spoils that very container while the native code reads it
(tests/support/hostile_columns.py). Each call must answer or raise an ordinary exception: never
crash, read freed memory (the sanitizer pass sees that) or leave a SystemError. One interpreter
runs the whole table."""
import pytest
from hostile import ARRAY_KINDS, COLUMN_KINDS, expand

PRELUDE = """
import numpy as np
import pandas as pd
from hostile import Hostile, spoil
from hostile_columns import col, table, view, values, floats, indexes
from orvane_libs.utils import split_tools as st, row_picker as rp, column_probes as cp, count_spans as cs
from orvane_libs.utils import hyper_specs as hs
from orvane_libs.utils.dtype_tools import DataUtils

def labels(kind="plain"):
    # A target column of two classes of four rows each (cell 1 is the hostile one).
    return col(kind, cells=["a", "b", "a", "b", "a", "b", "a", "b"], value="b")

def numbers(kind="plain"):
    return col(kind, cells=[1.5, 2.5, 3.0, 40.0, 5.5, 6.0, 7.5, 8.0], value=2.5)

def params(kind="plain"):
    # Parameter descriptions by name; the hostile name (hashed at every lookup) spoils the mapping.
    d = {"depth": hs.IntegerParameter("depth", 1, 5), "rate": hs.FloatParameter("rate", 0.0, 1.0),
         "kind": hs.CategoricalParameter("kind", ["x", "y"], "x"), "off": hs.NullParameter("off")}
    if kind == "clear":
        d[Hostile(spoil(d), "name", times=None)] = hs.BooleanParameter("flag")
    elif kind == "value":
        d["late"] = Hostile(spoil(d), 0, attrs=("get_as_values_list", "get_min_max_default_tuple", "list"),
                            attr_value=lambda *a, **k: [1])
    return d
"""

BUILDERS = {"X": "labels", "N": "numbers", "T": "table", "M": "values", "F": "floats", "D": "params"}
KINDS = dict(COLUMN_KINDS, labels=ARRAY_KINDS, numbers=ARRAY_KINDS, params=("clear", "value"))

ENTRIES = {
    "make_holdout_split": "st.make_holdout_split(x=T, y=X, learning_type='classification', test_size=0.25)",
    "make_holdout_split_regression": "st.make_holdout_split(x=T, y=N, learning_type='regression', test_size=0.25)",
    "numpy_split_on_target_values": "st.numpy_split_on_target_values(X, T, M, True)",
    "ref_values_indicator": "st.ref_values_indicator(X, M)",
    "ref_values_indicator_floats": "st.ref_values_indicator(N, F, True, 'int')",
    "ref_values_indicator_frame": "st.ref_values_indicator(pd.DataFrame(X), M, False, 'bool')",
    "filter_list": "st.filter_list(M, ['?'])",
    "filter_list_excluded": "st.filter_list(['?', 'a', '-'], M)",
    "missing_values_indicator": "st.missing_values_indicator(X, M)",
    "numpy_remove_missing_target_rows": "st.numpy_remove_missing_target_rows(X, T, M)",
    "sample": "rp.sample(T, X, 0.5)",
    "sample_unlabelled": "rp.sample(T, None, 2)",
    "numpy_sample_rows": "rp.numpy_sample_rows(T, N, None, 'regression')",
    "is_positive": "cp.is_positive(N)",
    "is_not_all_non_negative": "cp.is_not_all_non_negative(pd.Series(N))",
    "is_categorical": "cp.is_categorical(X)",
    "is_lt80pc_unique_int": "cp.is_lt80pc_unique_int(N)",
    "is_constant": "cp.is_constant(X)",
    "is_categorical_mult_cats": "cp.is_categorical_mult_cats(X)",
    "is_not_categorical": "cp.is_not_categorical(X)",
    "is_string_in_datetime_format": "cp.is_string_in_datetime_format(pd.Series(X))",
    "is_longitude": "cp.is_longitude(pd.Series(N, name='long'))",
    "is_latitude": "cp.is_latitude(pd.Series(N), 'lat')",
    "is_distance": "cp.is_distance(pd.Series(N, name='distance'))",
    "CategoricalParameter": "hs.CategoricalParameter('c', M, '?')",
    "CategoricalParameter.extend": "p = hs.CategoricalParameter('c', ['z'], 'z'); p.extend(M); p.encode('?')",
    "CategoricalParameter.encode": "p = hs.CategoricalParameter('c', M, '-'); p.surround('w'); p.encode('w')",
    "get_param_dist_from_objects": "hs.get_param_dist_from_objects(D, 3)",
    "get_param_ranges_from_objects": "hs.get_param_ranges_from_objects(D)",
    "get_unique_column_name": "DataUtils.get_unique_column_name('?', M)",
    "all_feats_numeric": "DataUtils.all_feats_numeric(pd.DataFrame(T))",
    "replace_nan_and_inf": "DataUtils.replace_nan_and_inf(pd.Series(N))",
}

CASES = expand(ENTRIES, BUILDERS, KINDS)
CASES.update({
    # Hostile numbers where integers are read (operator.index, comparisons, str()).
    "uniform_integers[hostile bounds]": "L = [1, 2]; cs.uniform_integers(Hostile(spoil(L), 1, times=None), 9, 3)",
    "get_basic_types[hostile category]": "L = [1]; DataUtils.get_basic_types(Hostile(spoil(L), 'numeric'))",
    "CategoricalParameter.add[hostile value]": (
        "p = hs.CategoricalParameter('c', ['x', 'y'], 'x'); p.add(Hostile(spoil(p.list), 'z', times=None))"),
})

@pytest.mark.parametrize("name", list(CASES))
def test_hostile_containers(name, run_python, hostile):
    run, results = hostile.run_table_once(run_python, CASES, prelude=PRELUDE)
    hostile.check(run, results, name)
