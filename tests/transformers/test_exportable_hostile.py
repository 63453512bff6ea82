"""The exportable transformers given cells, parameters and fitted lists whose own Python code
(__index__, __eq__, __hash__, __str__, __float__, ...) empties, shrinks or refills the very table or
list being read. Each call must answer or raise an ordinary error; none may read a freed cell, item
or category. The whole table runs in one fresh interpreter (a fault takes it down)."""
import pytest

PRELUDE = """
import decimal
import numpy as np
from hostile import HOOKS, Hostile, spoil, hlist, armed
from orvane_libs.transformers import exportable as ex

ROWS = (("a b", "x"), ("b c", "y"), ("a b", "x"), ("c", "y"))

def tab(how="clear", value="b c", hooks=HOOKS, at=(1, 0), rows=ROWS):
    # An object table whose cell `at` spoils the table itself when its hooks run.
    X = np.empty((len(rows), 2), dtype=object)
    for i, row in enumerate(rows):
        X[i, 0], X[i, 1] = row
    X[at] = Hostile(spoil(X, how), value, hooks=hooks)
    return X

def ntab(how="clear", hooks=HOOKS):
    return tab(how, 2.5, hooks, rows=((1.5, 2.0), (2.5, 3.0), (np.nan, 4.0), (1.5, 5.0)))

def plain():
    X = np.empty((len(ROWS), 2), dtype=object)
    for i, row in enumerate(ROWS):
        X[i, 0], X[i, 1] = row
    return X

class DecCell(decimal.Decimal):
    # A number cell whose null test (cell != cell) spoils the table, its only holder.
    def __ne__(self, other):
        action, self.action = self.action, lambda: None
        action()
        return decimal.Decimal.__ne__(self, other)

def dec_tab(how="clear"):
    X = plain()
    cell = DecCell("7")
    cell.action = spoil(X, how)
    X[1, 0] = cell
    del cell
    return X

class Tag(str):
    # A text parameter whose comparison spoils its own list (set as `action` once in place).
    def __eq__(self, other):
        action = getattr(self, "action", None)
        if action is not None:
            self.action = None
            action()
        return str.__eq__(self, other)
    __hash__ = str.__hash__

def tags(items, how="clear"):
    lst = list(items)
    lst[0] = Tag(lst[0])
    lst[0].action = spoil(lst, how)
    return lst

def ftab():
    # A float table that owns its memory (it can be resized in place).
    X = np.zeros((4, 2))
    X[:] = [[np.nan, 1.0], [2.0, 3.0], [4.0, np.nan], [6.0, 7.0]]
    return X

def widened(X, hooks=("bool",), value=True):
    # A setting whose truth test widens X in place, freeing the memory its columns were read from.
    return Hostile(lambda: X.resize((X.shape[0], 64), refcheck=False), value, hooks=hooks)

def narrowed(X, hooks=("bool",), value=True):
    return Hostile(lambda: X.resize((1, 1), refcheck=False), value, hooks=hooks)

def fitted_step(t, step, attr, how, value):
    # Transforms X after one setting of the fitted step `step` of t was made hostile to X.
    X = ftab() if step != "encoder" else plain()
    setattr(getattr(t, step), attr, how(X, value=value))
    return t.transform(X)

def vtab(value="b c", hooks=HOOKS, rows=ROWS):
    # A view of a larger table, with a cell whose hooks shrink that table in place (freeing the
    # memory the view shows).
    big = np.empty((len(rows), 3), dtype=object)
    for i, row in enumerate(rows):
        big[i, 0], big[i, 1] = row
    big[:, 2] = "z"
    X = big[:, :2]
    X[1, 0] = Hostile(lambda: big.resize((1, 1), refcheck=False), value, hooks=hooks)
    return X

def vntab():
    return vtab(2.5, rows=((1.5, 2.0), (2.5, 3.0), (np.nan, 4.0), (1.5, 5.0)))

def fview():
    # A float view of a larger table, and a setting whose truth test shrinks that table.
    big = np.zeros((4, 3))
    X = big[:, :2]
    X[:] = [[np.nan, 1.0], [2.0, 3.0], [4.0, np.nan], [6.0, 7.0]]
    return X, (lambda value: Hostile(lambda: big.resize((1, 1), refcheck=False), value, hooks=("bool",)))

def fitted_view(t, step, attr, value):
    X, shrinking = fview()
    setattr(getattr(t, step), attr, shrinking(value))
    return t.transform(X)

def unknown_fitted():
    return ex.NumpyReplaceUnknownValues(known_values_list=[["ab", "c"], ["x"]])
"""

CASES = {}
for how in ("clear", "replace"):
    CASES.update({
        f"column_selector_cells_{how}": f"ex.ColumnSelector([0]).fit(tab('{how}')).transform(tab('{how}'))",
        f"numpy_column_selector_cells_{how}": f"ex.NumpyColumnSelector([0, 1]).fit(tab('{how}')).transform(tab('{how}'))",
        f"replace_missing_cells_{how}": f"ex.NumpyReplaceMissingValues(['x', 'b c']).fit(tab('{how}')).transform(tab('{how}'))",
        f"replace_missing_per_column_cells_{how}":
            f"ex.NumpyReplaceMissingValues([['b c'], ['x']]).fit(tab('{how}')).transform(tab('{how}'))",
        f"replace_unknown_fit_cells_{how}": f"ex.NumpyReplaceUnknownValues().fit(tab('{how}'))",
        f"replace_unknown_fit_then_transform_{how}":
            f"ex.NumpyReplaceUnknownValues().fit(plain()).transform(tab('{how}'))",
        f"replace_unknown_compressed_cells_{how}": f"unknown_fitted().transform(tab('{how}', 'a b'))",
        f"replace_unknown_number_cell_{how}": f"unknown_fitted().transform(ntab('{how}'))",
        f"compress_strings_string_{how}":
            f"ex.CompressStrings(dtypes_list=['char_str', 'char_str'], misslist_list=[['x'], []]).fit(tab('{how}')).transform(tab('{how}'))",
        f"compress_strings_hash_{how}":
            f"ex.CompressStrings('hash', ['char_str', 'char_str'], [['x'], []]).fit(tab('{how}')).transform(tab('{how}'))",
        f"floatstr2float_cells_{how}":
            f"ex.FloatStr2Float(['float_str', 'char_str'], ['?']).fit(ntab('{how}')).transform(ntab('{how}'))",
        f"float32_cells_{how}": f"ex.float32_transform().fit(ntab('{how}')).transform(ntab('{how}'))",
        f"boolean2float_cells_{how}": f"ex.boolean2float().fit(ntab('{how}')).transform(ntab('{how}'))",
        f"permute_cells_{how}": f"ex.NumpyPermuteArray([1, 0]).fit(tab('{how}')).transform(tab('{how}'))",
        f"scaler_cells_{how}": f"ex.OptStandardScaler().fit(ntab('{how}')).transform(ntab('{how}'))",
        f"cat_imputer_cells_{how}":
            f"ex.CatImputer('most_frequent', np.nan).fit(tab('{how}')).transform(tab('{how}'))",
        f"num_imputer_cells_{how}": f"ex.NumImputer('mean', np.nan).fit(ntab('{how}')).transform(ntab('{how}'))",
        f"cat_encoder_ordinal_cells_{how}":
            f"ex.CatEncoder('ordinal', 'auto', np.float64, 'error').fit(tab('{how}')).transform(tab('{how}'))",
        f"cat_encoder_onehot_fit_cells_{how}":
            f"ex.CatEncoder('onehot-dense', 'auto', np.float64, 'ignore').fit(tab('{how}'))",
        f"cat_encoder_onehot_transform_cells_{how}":
            f"ex.CatEncoder('onehot-dense', 'auto', np.float64, 'ignore').fit(plain()).transform(tab('{how}'))",
        # an unseen category before the spoiling cell, the encoder set to raise for it
        f"cat_encoder_onehot_unseen_cells_{how}":
            f"ex.CatEncoder('onehot', 'auto', np.float64, 'error').fit(plain()).transform(tab('{how}', rows=(('new', 'x'),) + ROWS[1:]))",
        f"is_all_missing_cells_{how}": f"ex.is_all_missing(tab('{how}')[:, 0], [np.nan, 'x'])",
        f"all_pass_cells_{how}": f"ex.AllPassPreprocessingTransformer().fit(tab('{how}')).transform(tab('{how}'))",
    })
for how in ("clear", "shrink", "grow"):
    CASES.update({
        # Parameters given as mutable lists holding an item that spoils the list.
        f"column_selector_indices_{how}": f"ex.ColumnSelector(hlist([0, 1], how='{how}')).fit(plain()).transform(plain())",
        f"numpy_column_selector_columns_{how}":
            f"ex.NumpyColumnSelector(hlist([1, 0], how='{how}')).fit(plain()).transform(plain())",
        f"apply_along_axis_index_list_{how}":
            f"ex.NumpyApplyAlongAxis(len, 0, hlist([0, 1], how='{how}')).fit(plain()).transform(plain())",
        f"permute_indices_{how}": f"ex.NumpyPermuteArray(hlist([1, 0], how='{how}')).fit(plain()).transform(plain())",
        f"replace_missing_markers_{how}":
            f"ex.NumpyReplaceMissingValues(hlist(['x', 'b c'], how='{how}')).fit(plain()).transform(plain())",
        f"replace_missing_column_lists_{how}":
            f"ex.NumpyReplaceMissingValues(hlist([['x'], ['y']], how='{how}', hooks=('len', 'iter', 'index', 'eq', 'hash'))).fit(plain()).transform(plain())",
        f"replace_unknown_known_{how}": f"ex.NumpyReplaceUnknownValues(hlist(['a b', 'c'], how='{how}')).transform(plain())",
        f"replace_unknown_known_column_{how}":
            f"ex.NumpyReplaceUnknownValues([hlist(['ab', 'c'], how='{how}'), ['x']]).transform(plain())",
        f"replace_unknown_missing_markers_{how}":
            f"ex.NumpyReplaceUnknownValues(missing_values_reference_list=hlist(['x', '?'], how='{how}')).fit(plain())",
        f"compress_strings_dtypes_{how}":
            f"ex.CompressStrings(dtypes_list=hlist(['char_str', 'char_str'], how='{how}'), misslist_list=[[], []]).fit(plain()).transform(plain())",
        f"compress_strings_misslist_{how}":
            f"ex.CompressStrings(dtypes_list=['char_str', 'char_str'], misslist_list=[hlist(['x', '?'], how='{how}'), []]).fit(plain()).transform(plain())",
        f"compress_strings_misslists_{how}":
            f"ex.CompressStrings('hash', ['char_str', 'char_str'], hlist([['x'], []], at=1, how='{how}')).fit(plain()).transform(plain())",
        f"floatstr2float_dtypes_{how}":
            f"ex.FloatStr2Float(hlist(['float_str', 'float_str'], how='{how}'), ['?']).fit(plain()).transform(plain())",
        f"floatstr2float_markers_{how}":
            f"ex.FloatStr2Float(['float_str', 'char_str'], hlist(['?', 'x'], how='{how}')).fit(plain()).transform(plain())",
        f"compress_strings_tags_{how}":
            f"ex.CompressStrings(dtypes_list=tags(['char_str', 'char_str'], '{how}'), misslist_list=[[], []]).fit(plain()).transform(plain())",
        f"floatstr2float_tags_{how}":
            f"ex.FloatStr2Float(tags(['float_str', 'float_str'], '{how}'), ['?']).fit(plain()).transform(plain())",
        f"is_all_missing_markers_{how}": f"ex.is_all_missing(plain()[:, 1], hlist(['x', 'y'], how='{how}'))",
        f"cat_encoder_categories_{how}":
            f"ex.CatEncoder('onehot-dense', [hlist(['a b', 'b c', 'c'], how='{how}'), ['x', 'y']], np.float64, 'ignore').fit(plain()).transform(plain())",
        f"cat_encoder_categories_outer_{how}":
            f"ex.CatEncoder('ordinal', hlist([['a b', 'b c', 'c'], ['x', 'y']], how='{how}', hooks=('len', 'iter', 'index')), np.float64, 'error').fit(plain()).transform(plain())",
    })
for how in ("widened", "narrowed"):
    CASES.update({
        # A fitted step's setting whose truth test resizes the table being transformed.
        f"scaler_with_std_{how}": f"fitted_step(ex.OptStandardScaler().fit(np.ones((2, 2))), 'scaler', 'with_std', {how}, True)",
        f"scaler_copy_{how}": f"fitted_step(ex.OptStandardScaler().fit(np.ones((2, 2))), 'scaler', 'copy', {how}, True)",
        f"num_imputer_indicator_{how}": f"fitted_step(ex.NumImputer('mean', np.nan).fit(ftab()), 'imputer', 'add_indicator', {how}, False)",
        f"num_imputer_copy_{how}": f"fitted_step(ex.NumImputer('mean', np.nan).fit(ftab()), 'imputer', 'copy', {how}, True)",
        f"cat_imputer_indicator_{how}": "t = ex.CatImputer('most_frequent', np.nan).fit(plain()); X = plain(); "
                                        f"t.imputer.add_indicator = {how}(X, value=False); t.transform(X)",
        f"onehot_infrequent_{how}": "t = ex.CatEncoder('onehot-dense', 'auto', np.float64, 'ignore').fit(plain()); X = plain(); "
                                    f"t.encoder._infrequent_enabled = {how}(X, value=False); t.transform(X)",
        # the output type read through an attribute (as numpy reads an object's `dtype`)
        f"onehot_dtype_{how}": "t = ex.CatEncoder('onehot-dense', 'auto', np.float64, 'error').fit(plain()); X = plain(); "
                               f"t.encoder.dtype = Hostile(lambda: X.resize({'(4, 64)' if how == 'widened' else '(1, 1)'}, "
                               "refcheck=False), hooks=('attr',), attrs=('dtype',), attr_value=np.dtype('float64')); t.transform(X)",
    })
CASES.update({
    # Views of a table that Python code run during the call shrinks in place.
    "view_compress_strings": "ex.CompressStrings('hash', ['char_str', 'char_str'], [['x'], []]).fit(plain()).transform(vtab())",
    "view_compress_strings_string": "ex.CompressStrings(dtypes_list=['char_str', 'char_str']).fit(plain()).transform(vtab())",
    "view_floatstr2float": "ex.FloatStr2Float(['float_str', 'float_str'], ['?']).fit(plain()).transform(vntab())",
    "view_num_imputer_fit": "ex.NumImputer('mean', np.nan).fit(vntab())",
    "view_scaler_setting": "fitted_view(ex.OptStandardScaler().fit(np.ones((2, 2))), 'scaler', 'with_std', True)",
    "view_num_imputer_setting": "fitted_view(ex.NumImputer('mean', np.nan).fit(ftab()), 'imputer', 'add_indicator', False)",
})
CASES.update({
    # Fitted state changed between fit and transform.
    "replace_unknown_fitted_list": "t = ex.NumpyReplaceUnknownValues().fit(plain()); "
                                   "t.known_values_list[0] = hlist(t.known_values_list[0]); t.transform(plain())",
    "replace_unknown_fitted_outer": "t = ex.NumpyReplaceUnknownValues().fit(plain()); "
                                    "t.known_values_list.append(Hostile(spoil(t.known_values_list), 'z')); t.transform(plain())",
    "onehot_fitted_categories": "t = ex.CatEncoder('onehot', 'auto', np.float64, 'ignore').fit(plain()); "
                                "c = t.encoder.categories_; c[0] = np.array(hlist(list(c[0])), dtype=object); t.transform(plain())",
    "onehot_fitted_categories_list": "t = ex.CatEncoder('onehot-dense', 'auto', np.float64, 'ignore').fit(plain()); "
                                     "c = t.encoder.categories_; c.append(Hostile(spoil(c), 0)); t.transform(plain())",
    "num_imputer_bad_columns": "t = ex.NumImputer('mean', np.nan).fit(np.array([[np.nan, 1.0], [np.nan, 2.0]])); "
                               "t.bad_columns = hlist(t.bad_columns + [1]); t.transform(np.array([[np.nan, 1.0]]))",
    "compress_strings_fitted_dtypes": "t = ex.CompressStrings(dtypes_list=['char_str', 'char_str']).fit(plain()); "
                                      "t.dtypes_list.append(Hostile(spoil(t.dtypes_list), 'char_str')); t.transform(plain())",
})
# A number cell whose null test runs Python code that frees the cells (the compressed-label check
# of the unknown-value transform reads such a cell after its null test).
for how in ("clear", "replace"):
    CASES[f"replace_unknown_null_test_{how}"] = f"unknown_fitted().transform(dec_tab('{how}'))"


# Outcomes that matter beyond finishing cleanly. The tag lists are read as they are when transform
# starts, whatever a tag's comparison does to the caller's list. A table resized while the
# fitted step's settings are read goes to the step itself, which refuses its new column count; a
# view of a table resized in place meanwhile is refused before it is read again.
EXPECTED = {f"{cls}_tags_{how}": "answered"
            for cls in ("compress_strings", "floatstr2float") for how in ("clear", "shrink", "grow")}
EXPECTED.update({name: "raised RuntimeError" for name in CASES if name.startswith("view_")})
EXPECTED.update({f"{step}_{how}": "raised ValueError"
                 for step in ("scaler_with_std", "scaler_copy", "num_imputer_indicator", "num_imputer_copy", "onehot_dtype")
                 for how in ("widened", "narrowed")})


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_case_finishes_cleanly(run_python, hostile, name):
    # One interpreter for the whole table, run by the first case that asks.
    run, results = hostile.run_table_once(run_python, CASES, prelude=PRELUDE)
    hostile.check(run, results, name, EXPECTED.get(name))
