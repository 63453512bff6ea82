"""QuickCodeMapper, its encoding functions, the metrics, and the column transformers given cells,
categories, lookup tables and lists whose own Python code (__index__, __eq__, __hash__, __lt__,
__float__, ...) empties, shrinks or refills the very table, list or mapping being read. Each call
must answer or raise an ordinary error; none may read a freed cell, item or key. The whole table
runs in one fresh interpreter."""
import pytest

PRELUDE = """
import numpy as np
from hostile import HOOKS, Hostile, spoil, hlist, armed
from orvane_libs.sklearn import quick_code_mapper as qcm
from orvane_libs.sklearn.metric_extras import MetricExtras
from orvane_libs.scorers import scorers
from orvane_libs.mixins.optimization import OptimizationParametersMixin
from orvane_libs.transformers.tiny_column_runner import SmallDataColumnTransformer

ROWS = (("a b", "x"), ("b c", "y"), ("a b", "x"), ("c", "y"))

def tab(how="clear", value="b c", hooks=HOOKS, rows=ROWS):
    X = np.empty((len(rows), 2), dtype=object)
    for i, row in enumerate(rows):
        X[i, 0], X[i, 1] = row
    X[1, 0] = Hostile(spoil(X, how), value, hooks=hooks)
    return X

def plain():
    X = np.empty((len(ROWS), 2), dtype=object)
    for i, row in enumerate(ROWS):
        X[i, 0], X[i, 1] = row
    return X

def col(how="clear", value="b c", hooks=HOOKS):
    c = np.array(["a b", "b c", "c", "a b"], dtype=object)
    c[1] = Hostile(spoil(c, how), value, hooks=hooks)
    return c

def htable(how="clear"):
    # A lookup table whose key equal to "c" (stored before it is looked up) spoils the table.
    h = Hostile(lambda: None, "c", hooks=("eq",))
    t = {"a b": 0, "b c": 1, h: 2}
    armed(h, spoil(t, how))
    return t

def fitted():
    q = qcm.QuickCodeMapper(handle_unknown="use_encoded_value")
    q.unknown_value = -1
    return q.fit(plain())

def shrunk_during_transform():
    # The first column's cell shrinks X in place (freeing the memory its column views show) while
    # the first column is encoded; the second column then goes the general way.
    q = fitted()
    q.ordinalEncodingTables_[1] = {"w": 0, "x": 1, "z": 2}
    X = np.empty((4, 2), dtype=object)
    X[:] = plain()
    X[1, 0] = Hostile(lambda: X.resize((1, 1), refcheck=False), "b c", hooks=("hash", "eq"))
    return q.transform(X)

def text_table_shrunk_by_table_key():
    # A text table (numpy's fixed-width texts) with an unknown value, encoded through a fitted table
    # whose key equal to "a b" shrinks the table in place when compared.
    q = qcm.QuickCodeMapper().fit(plain())
    X = np.array([["a b", "x"], ["zz", "y"]])
    h = Hostile(lambda: None, "a b", hooks=("eq",))
    q.ordinalEncodingTables_[0] = {h: 0, "b c": 1, "c": 2}
    armed(h, lambda: X.resize((1, 1), refcheck=False))
    return q.transform(X)

UNIQUES = np.array(["a b", "b c", "c"], dtype=object)

def record(*cols):
    return cols[0]

class Runner(SmallDataColumnTransformer):
    def __init__(self, *args, **kwargs):
        super().__init__(record, *args, **kwargs)

def ftab():
    return np.arange(12.0).reshape(4, 3)

def shrinking_runner(refs, **kw):
    # A column function that shrinks, in place, the table whose view is being transformed.
    big = np.zeros((4, 5))
    X = big[:, :3]
    X[:] = ftab()

    def shrink(*cols):
        big.resize((1, 1), refcheck=False)
        return np.ones(4)

    class Shrinking(SmallDataColumnTransformer):
        def __init__(self, *args, **kwargs):
            super().__init__(shrink, *args, **kwargs)

    return Shrinking(refs, **kw).transform(X)
"""

CASES = {}
for how in ("clear", "replace"):
    CASES.update({
        f"fit_cells_{how}": f"qcm.QuickCodeMapper().fit(tab('{how}'))",
        f"transform_cells_{how}": f"fitted().transform(tab('{how}'))",
        f"transform_unknown_cell_{how}": f"fitted().transform(tab('{how}', 'zz'))",
        f"transform_error_unknown_{how}": f"qcm.QuickCodeMapper().fit(plain()).transform(tab('{how}', 'zz'))",
        f"numeric_cells_{how}":
            f"qcm.QuickCodeMapper().fit(tab('{how}', 2.5, rows=((1.5, 1), (2.5, 2), (1.5, 1), (3.0, 2))))",
        f"fast_encode_python_{how}": f"qcm._fast_encode_python(col('{how}'), UNIQUES, True)",
        f"fast_encode_{how}": f"qcm._fast_encode(col('{how}'), UNIQUES, True)",
        f"check_unknown_{how}": f"qcm._original_encode_check_unknown(col('{how}', 'zz'), UNIQUES, True)",
        f"encode_numpy_{how}": f"qcm._original_encode_numpy(col('{how}'), None, True)",
        f"fast_encode_derived_{how}": f"qcm._fast_encode_python(col('{how}'), None, True)",
        f"fitted_table_{how}": f"q = fitted(); q.ordinalEncodingTables_[0] = htable('{how}'); q.transform(plain())",
        f"table_given_{how}": f"qcm._fast_encode_python(np.array(['c', 'a b'], dtype=object), UNIQUES, True, htable('{how}'))",
    })
for how in ("clear", "shrink", "grow"):
    CASES.update({
        f"categories_{how}": f"qcm.QuickCodeMapper(categories=[hlist(['a b', 'b c', 'c'], how='{how}'), ['x', 'y']]).fit(plain()).transform(plain())",
        f"categories_outer_{how}": f"qcm.QuickCodeMapper(categories=hlist([['a b', 'b c', 'c'], ['x', 'y']], how='{how}', hooks=('len', 'iter', 'index'))).fit(plain())",
        f"fitted_categories_{how}": f"q = fitted(); q.categories_[0] = np.array(hlist(['a b', 'b c', 'c'], how='{how}'), dtype=object); q.transform(plain())",
        f"fitted_categories_list_{how}": f"q = fitted(); q.categories_[1] = hlist(['x', 'y'], how='{how}'); q.transform(plain())",
        f"fitted_categories_outer_{how}": f"q = fitted(); q.categories_.append(Hostile(spoil(q.categories_, '{how}'), 0)); q.transform(plain())",
        f"uniques_list_{how}": f"qcm._original_encode_check_unknown(col(), hlist(['a b', 'b c', 'c'], how='{how}'), True)",
        f"gini_{how}": f"MetricExtras.gini(hlist([1.0, 0.0, 1.0, 0.0], how='{how}'), [0.1, 0.4, 0.3, 0.2])",
        f"normalized_gini_{how}": f"MetricExtras.normalized_gini_coefficient([1.0, 0.0, 1.0], hlist([0.1, 0.4, 0.3], how='{how}'))",
        f"rmse_{how}": f"MetricExtras.root_mean_squared_error(hlist([1.0, 2.0, 3.0], how='{how}'), [1.0, 2.5, 3.0])",
        f"rmsle_weights_{how}": f"MetricExtras.root_mean_squared_log_error([[1.0, 2.0]], [[1.0, 2.5]], multioutput=hlist([0.5, 0.5], how='{how}'))",
        f"scorer_rmsle_{how}": f"scorers.neg_root_mean_squared_log_error(hlist([1.0, 2.0], how='{how}'), [1.0, 2.5])",
        f"scorer_rmse_{how}": f"scorers.neg_root_mean_squared_error([1.0, 2.0], hlist([1.0, 2.5], how='{how}'))",
        f"column_refs_{how}": f"Runner(hlist([0, 2], how='{how}')).fit(ftab()).transform(ftab())",
        f"column_ref_tuple_{how}": f"Runner([tuple(hlist([0, 2], how='{how}'))]).transform(ftab())",
        f"column_refs_valid_{how}": f"Runner(hlist([0, 2], how='{how}')).is_valid(ftab())",
        f"column_refs_deleted_{how}": f"Runner(hlist([0, 2], how='{how}'), delete_source_columns=True).transform(ftab())",
        f"slice_into_tuple_{how}": f"Runner([0]).slice_into_tuple(ftab(), hlist([0, 1], how='{how}'))",
    })
CASES.update({
    "column_views_after_shrink": "shrunk_during_transform()",
    "column_function_shrinks_view": "shrinking_runner([0, 1])",
    "column_function_shrinks_view_tuple": "shrinking_runner([(0, 1), 2])",
    "column_function_shrinks_view_x_and_ref": "shrinking_runner([0], pass_x_and_col_ref_only=True)",
    "text_column_after_shrink": "text_table_shrunk_by_table_key()",
    "set_params_mapping": "d = {}; d[Hostile(spoil(d), 'x', hooks=('hash',))] = 1; OptimizationParametersMixin().set_params(d)",
})


# Column views of a table resized in place by the cells of an earlier column are refused.
EXPECTED = {name: "raised RuntimeError" for name in CASES
            if name.startswith(("column_views", "text_column_after", "column_function_shrinks"))}


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_case_finishes_cleanly(run_python, hostile, name):
    # One interpreter for the whole table, run by the first case that asks.
    run, results = hostile.run_table_once(run_python, CASES, prelude=PRELUDE)
    hostile.check(run, results, name, EXPECTED.get(name))
