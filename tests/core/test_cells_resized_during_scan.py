"""Cells whose own Python code (__hash__, __eq__, __str__, __float__, ...) resizes the very array
being scanned (numpy's resize with refcheck=False frees the buffer under the array and every view
of it). Each scan either works on a private copy (and answers) or notices the change before reading
on and raises a clear RuntimeError; none reads freed memory. All cases run in one fresh interpreter,
as a failure would take the interpreter down; each case prints its outcome before the next starts."""
import pytest

PRELUDE = """
import warnings
warnings.simplefilter("ignore")
import numpy as np
import orvane_libs.utils.pipeline_kit as pk
from orvane_libs.transformers import exportable as ex
from orvane_libs.transformers import prose_features as pf
from orvane_libs.utils import split_tools as st
from orvane_libs.brivel.transforms import derivation_formulas as dff
from orvane_libs.sklearn.quick_code_mapper import QuickCodeMapper

TARGET = []

class Resizer:
    # A cell that shrinks the arrays in TARGET to one row whenever Python code runs for it.
    def __init__(self, h=hash(1.5)):
        self.h = h
    def shrink(self):
        for t in TARGET:
            if t.shape[0] > 1:
                t.resize((1,) + t.shape[1:], refcheck=False)
    def __hash__(self):
        self.shrink(); return self.h
    def __eq__(self, other):
        self.shrink(); return False
    def __ne__(self, other):
        self.shrink(); return True
    def __lt__(self, other):
        self.shrink(); return False
    __gt__ = __le__ = __ge__ = __lt__
    def __str__(self):
        self.shrink(); return "resizer"
    __repr__ = __str__
    def __float__(self):
        self.shrink(); return 1.0
    def __int__(self):
        self.shrink(); return 1
    def __bool__(self):
        self.shrink(); return True

class UnorderedResizer(Resizer):
    # A Resizer that no value can be ordered against: its comparisons answer NotImplemented, as
    # those of an object without an order do, so `x < cell` and `cell < x` raise TypeError. Any sort
    # of two or more distinct values compares each of them, so scikit-learn's sort of a column's
    # distinct values meets this cell and refuses the column whatever order the set gives them.
    # (A plain Resizer answers False to every comparison and so sorts anywhere: whether a sort of
    # {'a', 'b c', 1.5, 2, Resizer} ever compares a text with a number depends on the set's order,
    # that is on the hash seed, and with some seeds the column was taken.)
    def __lt__(self, other):
        self.shrink(); return NotImplemented
    __gt__ = __le__ = __ge__ = __lt__

def col(n=4000):
    a = np.empty(n, dtype=object)
    a[:] = ["a", 1.5, "b c", 2] * (n // 4)
    a[1] = Resizer()
    TARGET[:] = [a]
    return a

def tab():
    a = np.empty((4000, 2), dtype=object)
    a[:, 0] = ["a", 1.5, "b c", 2] * 1000
    a[:, 1] = "x y"
    a[1, 0] = Resizer()
    TARGET[:] = [a]
    return a

def mixed_tab():
    # tab() with an UnorderedResizer: a column of texts, numbers and a cell without an order, which
    # scikit-learn's encoders refuse under every hash seed.
    a = tab()
    a[1, 0] = UnorderedResizer()
    return a

def ntab():
    a = np.empty((4000, 2), dtype=object)
    a[:, 0] = [1.5, 2, 3.0, 4] * 1000
    a[:, 1] = 2.5
    a[1, 0] = Resizer()
    TARGET[:] = [a]
    return a

def one_column():
    a = np.empty((4000, 1), dtype=object)
    a[:, 0] = ["a", 1.5, "b c", 2] * 1000
    a[1, 0] = Resizer()
    TARGET[:] = [a]
    return a

def plain_one_column():
    a = np.empty((4000, 1), dtype=object)
    a[:, 0] = ["a", "?", "b c", "d"] * 1000
    TARGET[:] = [a]
    return a

def view_tab():
    # Two columns of a wider array: a view, whose memory goes when the wider array is resized.
    big = np.empty((4000, 3), dtype=object)
    big[:] = "a"
    big[1, 0] = Resizer()
    TARGET[:] = [big]
    return big[:, :2]

class ShrinkingMarkers(list):
    # Markers whose reading shrinks the arrays in TARGET (a column read through a view of them).
    def __iter__(self):
        Resizer().shrink()
        return super().__iter__()

def outcome(call):
    try:
        eval(call)
        return "answered"
    except RuntimeError as e:
        return "raised" if "changed size during a scan" in str(e) else f"other RuntimeError: {e}"
    except Exception as e:
        return f"other {type(e).__name__}: {e}"
"""

RAISED, ANSWERED, REFUSED = "raised", "answered", "other"
# scikit-learn's refusal of a column whose distinct values it cannot sort (its encoders, and
# QuickCodeMapper as they do).
UNSORTABLE = "other TypeError: Encoders require their input argument must be uniformly strings or numbers."

# entry point: (call, outcome). "answered": the scan reads a private copy of the cells. "other": a
# scikit-learn step, given a private copy, rejects the odd cell with its own error (a cell whose
# != answers True is NaN to it; a column whose distinct values cannot be sorted is refused, and an
# outcome longer than "other" is the start of that error).
CASES = {
    "numpy_isin": ("pk.numpy_isin(col(), (1.5, '?'))", RAISED),
    "numpy_isin_null_reference": ("pk.numpy_isin(col(), [1.5, '?', np.nan])", RAISED),
    "numpy_isin_2d": ("pk.numpy_isin(tab(), (1.5, '?'))", RAISED),
    "numpy_isin_view": ("pk.numpy_isin(tab()[:, 0], (1.5, '?'))", ANSWERED),
    "missing_indicator": ("pk.numpy_compute_missing_indicator(col(), (1.5, '?'))", RAISED),
    "missing_indicator_2d": ("pk.numpy_compute_missing_indicator(tab(), ['?', 1.5])", RAISED),
    "floatstr2float_marker": ("pk.numpy_floatstr2float(col(), [Resizer(0), '?'])", RAISED),
    "floatstr2float_cell": ("pk.numpy_floatstr2float(col(), ['?'])", RAISED),
    "isintstr_marker": ("pk.numpy_isintstr(col(), [Resizer(0), '?'])", RAISED),
    "isintstr_cell": ("pk.numpy_isintstr(col(), ['?'])", RAISED),
    "replace_values": ("pk.numpy_replace_values(col(), None, (1.5, '?'))", ANSWERED),
    "replace_values_invert": ("pk.numpy_replace_values(col(), None, (1.5, '?'), invert_flag=True)", ANSWERED),
    "replace_values_2d": ("pk.numpy_replace_values(tab(), None, (1.5, '?'))", ANSWERED),
    "replace_values_view_invert": ("pk.numpy_replace_values(view_tab(), None, [['a'], ['a']], invert_flag=True)",
                                   RAISED),
    "compress_str_column_hash": ("pk.compress_str_column(col(), ['?'], 'hash')", RAISED),
    "compress_str_column_string": ("pk.compress_str_column(col(), ['?'])", RAISED),
    "get_unique_values": ("pk.get_unique_values(col())", ANSWERED),
    "get_unique_values_exclusions": ("pk.get_unique_values(col(), exclusion_list=['?'])", RAISED),
    "get_unique_values_text_retry": ("pk.get_unique_values(col(), fast_str_conversion_flag=False)", RAISED),
    "numpy_whatis": ("pk.numpy_whatis(col(), ['?'])", RAISED),
    "numpy_whatis_2d": ("pk.numpy_whatis(tab(), ['?'])", RAISED),
    "numpy_column_float2str": ("pk.numpy_column_float2str(col(), False)", RAISED),
    "numpy_get_categories": ("pk.numpy_get_categories(tab(), [0], ['?'])", RAISED),
    "numpy_get_categories_one_column": ("pk.numpy_get_categories(one_column(), [0], ['?'])", ANSWERED),
    "numpy_whatis_one_column": ("pk.numpy_whatis(one_column(), ['?'], return_stats_flag=True)", ANSWERED),
    "numpy_whatis_one_column_markers": ("pk.numpy_whatis(plain_one_column(), ShrinkingMarkers(['?']))", RAISED),
    "constant_columns": ("pk.get_constant_column_indices_missingvalues(tab(), ['?'])", RAISED),
    "indicator_mask": ("pk.indicator_mask({1.5, '?'}, col())", RAISED),
    "is_all_missing": ("ex.is_all_missing(col(), [np.nan, 1.5])", ANSWERED),
    "is_all_missing_text": ("ex.is_all_missing(col(), ['?'])", ANSWERED),
    "replace_unknown_fit": ("ex.NumpyReplaceUnknownValues().fit(tab())", RAISED),
    "replace_unknown_transform": (
        "ex.NumpyReplaceUnknownValues().fit(np.array([['a', 'x y']], dtype=object)).transform(tab())", ANSWERED),
    "replace_missing": ("ex.NumpyReplaceMissingValues(['?', 1.5]).fit(tab()).transform(TARGET[0])", ANSWERED),
    "compress_strings": ("ex.CompressStrings(compress_type='hash', dtypes_list=['char_str', 'char_str'], "
                         "misslist_list=[[], []]).fit(tab()).transform(TARGET[0])", ANSWERED),
    "floatstr2float_estimator": ("ex.FloatStr2Float(['char_str', 'char_str'], ['?']).fit(tab()).transform(TARGET[0])",
                                 ANSWERED),
    "boolean2float": ("pk.numpy_boolean2float(col(), ['?'])", ANSWERED),
    "replace_nan": ("pf.replace_nan(col())", ANSWERED),
    "missing_values_indicator": ("st.missing_values_indicator(col(), ['?'])", RAISED),
    "remove_missing_target_rows": ("st.numpy_remove_missing_target_rows(col(), missing_values_reference_list=['?'])",
                                   RAISED),
    "ref_values_indicator": ("st.ref_values_indicator(col(), [1.5, '?'])", RAISED),
    "split_on_target_values": ("st.numpy_split_on_target_values(col(), ref_values=[1.5])", RAISED),
    "hash_pair": ("dff.hash_pair(col(), np.array(['q'] * 4000, dtype=object))", ANSWERED),
    "cat_imputer_fit": ("ex.CatImputer('most_frequent', '?').fit(tab())", REFUSED),
    "cat_imputer_transform": (
        "ex.CatImputer('constant', '?', fill_value='z').fit(np.array([['a', 'x y']], dtype=object)).transform(tab())",
        REFUSED),
    "cat_imputer_transform_in_place": (
        "ex.CatImputer('constant', '?', fill_value='z', copy=False).fit(np.array([['a', 'x y']], dtype=object))"
        ".transform(tab())", REFUSED),
    "cat_encoder_fit_ordinal": ("ex.CatEncoder('ordinal', 'auto', np.float64, 'error').fit(mixed_tab())",
                                UNSORTABLE),
    "cat_encoder_fit_onehot": ("ex.CatEncoder('onehot', 'auto', np.float64, 'ignore').fit(mixed_tab())",
                               UNSORTABLE),
    # Numbers and a plain Resizer (which orders against anything) always sort: the same fit answers.
    "cat_encoder_fit_ordinal_numbers": ("ex.CatEncoder('ordinal', 'auto', np.float64, 'error').fit(ntab())",
                                        ANSWERED),
    "cat_encoder_transform_onehot": (
        "ex.CatEncoder('onehot-dense', 'auto', np.float64, 'ignore').fit(np.array([['a', 'x y']], dtype=object))"
        ".transform(tab())", ANSWERED),
    "cat_encoder_transform_ordinal": (
        "ex.CatEncoder('ordinal', 'auto', np.float64, 'error').fit(np.array([['a', 'x y']], dtype=object))"
        ".transform(tab())", ANSWERED),
    "num_imputer_transform": ("ex.NumImputer('mean', np.nan).fit(np.array([[1.0, 2.0]])).transform(ntab())",
                              REFUSED),
    "opt_standard_scaler_fit": ("ex.OptStandardScaler().fit(ntab())", ANSWERED),
    "opt_standard_scaler_transform": (
        "ex.OptStandardScaler().fit(np.array([[1.0, 2.0], [2.0, 3.0]])).transform(ntab())", ANSWERED),
    "quick_code_mapper_fit": ("QuickCodeMapper().fit(mixed_tab())", UNSORTABLE),
    "quick_code_mapper_fit_transform": ("QuickCodeMapper().fit_transform(mixed_tab())", UNSORTABLE),
    "quick_code_mapper_transform": (
        "QuickCodeMapper().fit(np.array([['a', 'x y']], dtype=object)).transform(tab())", REFUSED),
    "quick_code_mapper_transform_encoded": (
        "[setattr(q := QuickCodeMapper(handle_unknown='use_encoded_value'), 'unknown_value', -1), "
        "q.fit(np.array([['a', 'x y']], dtype=object)).transform(tab())]", RAISED),
    "quick_code_mapper_fit_numbers": ("QuickCodeMapper().fit(ntab())", ANSWERED),
    "cat_imputer_transform_numbers": (
        "ex.CatImputer('most_frequent', np.nan).fit(np.array([[1.5, 2.5]], dtype=object)).transform(ntab())",
        ANSWERED),
}


_RUN = {}


@pytest.fixture
def outcomes(run_python):
    # One interpreter for the whole table, started by the first test that asks.
    if not _RUN:
        calls = {name: call for name, (call, _) in CASES.items()}
        run = run_python(PRELUDE + f"""
for name, call in {calls!r}.items():
    print(name, "|", outcome(call), flush=True)
print("survived", flush=True)
""", timeout=600)
        _RUN["run"] = run
        _RUN["results"] = dict(line.split(" | ", 1) for line in run.stdout.splitlines() if " | " in line)
    return _RUN["run"], _RUN["results"]


@pytest.mark.parametrize("name", list(CASES))
def test_scan_of_an_array_its_cells_resize(outcomes, name):
    run, results = outcomes
    assert name in results, f"the interpreter died at or before this case:\n{run!r}"
    expected = CASES[name][1]
    if expected.startswith(REFUSED):
        assert results[name].startswith(expected + (" " if expected == REFUSED else "")), results[name]
        assert "RuntimeError" not in results[name], results[name]
    else:
        assert results[name] == expected, results[name]


def test_the_interpreter_survives_every_case(outcomes):
    run, _ = outcomes
    assert run.returncode == 0 and run.stdout.splitlines()[-1] == "survived", repr(run)
