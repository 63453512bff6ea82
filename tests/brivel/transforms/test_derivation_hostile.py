"""The derivation modules' readers of caller containers against hostile objects: an item whose
__index__, ==, hash, str(), float() or comparison (or a property) empties, shrinks or grows the
list, mapping or array being read, or resizes in place (refcheck=False) an array read before it.
The readers are the candidate spaces' dict walks (path sets, choice counts, tree entries, the
admissible lists), the pair hash (object, sparse and numeric columns), the distance and speed
loops, the group aggregates, frequency and labelling operators, the date parts and the transforms'
position lists. Each call must answer or raise an ordinary exception: never crash, read freed
memory (the sanitizer pass sees that) or leave a SystemError. One interpreter runs each table."""
import pytest

PRELUDE = """
import numpy as np
import pandas as pd
from hostile import Hostile, spoil
from hostile_columns import HFloat
from orvane_libs.brivel.transforms import derivation_core as dc
from orvane_libs.brivel.transforms import derivation_formulas as dff
from orvane_libs.brivel.transforms import derivation_addons as da

def h(target, value, hook, how="clear"):
    # An item that spoils `target` at every call of its one hook, answering as `value` would.
    return Hostile(spoil(target, how), value, hooks=(hook,), times=None)

def cut(array):
    # An action that cuts `array` to one row in place, freeing the buffer under it.
    def run():
        if array.shape[0] > 1:
            array.resize((1,) + array.shape[1:], refcheck=False)
    return run

def resizer(array, value, hook):
    # An item whose hook cuts `array` to one row in place.
    return Hostile(cut(array), value, hooks=(hook,), times=None)

def space(*lists):
    d = dc.CandidatesSpaceDescriptor()
    for l in lists:
        d.add_dimension_spec(l)
    return d

def with_sets(sets, n=2):
    # A space of n arguments whose first leaf holds the caller's list `sets` as its path sets.
    d = space(*[[2 * k, 2 * k + 1] for k in range(n)])
    tree = d.get_tree_desc(); cumul = d.compute_cumul_left_tree_size(tree)
    leaf = d._get_node_id(cumul, (), 0)
    e = tree[leaf]; tree[leaf] = (e[0], e[1], sets, e[3])
    return d, cumul, tree

def with_counts(counts, depth=1):
    # A space of three arguments whose first node of the given depth holds the caller's list
    # `counts` as its choice counts; returns the space, the tree, the node's path sets and id.
    d = space([0, 1], [1, 2], [2, 3])
    tree = d._build_tree_desc(0, [], {}, None)
    node = min(k for k in tree if len(k) == depth)
    e = tree[node]; tree[node] = (e[0], e[1], e[2], counts)
    return d, tree, e[2], node

def with_entry(field, hook):
    # A cumulative tree whose (0,) entry holds a hostile offset or size that empties the tree.
    d = space([0, 1], [2, 3])
    tree = d.get_tree_desc(); cumul = d.compute_cumul_left_tree_size(tree)
    e = list(cumul[(0,)]); e[field] = h(cumul, e[field], hook); cumul[(0,)] = tuple(e)
    return d, cumul, tree

def obj_col(n=6):
    c = np.empty(n, dtype=object); c[:] = ["a", 1.5, "b", 2, None, -0.0][:n]
    return c

def intervals(left=0.5, n=4):
    # An object series of intervals (an interval series would keep plain float bounds) whose row 1
    # has the bound `left`; str() of an interval formats its bounds, which calls float() of a numpy
    # float.
    c = np.empty(n, dtype=object)
    c[:] = [pd.Interval(float(k), k + 1.0) for k in range(n)]
    c[1] = pd.Interval(left, 2.0)
    return pd.Series(c, dtype=object)

def hseries(target, values):
    # A series whose index, the first time it is read after construction, cuts `target` to one row.
    class HSeries(pd.Series):
        armed = False
        def __getattribute__(self, name):
            if name == "index" and type(self).armed:
                type(self).armed = False
                target.resize((1,), refcheck=False)
            return super().__getattribute__(name)
    s = HSeries(values)
    HSeries.armed = True
    return s
"""

SPACES = {
    # decode_dicts: the path sets of a leaf, read once per item of the caller's list
    "path sets: item's __index__ clears the sets": "S = [None, [2, 3]]; S[0] = [h(S, 0, 'index'), 1]; d, c, t = with_sets(S); assert d._get_candidate(c, t, 0) == (0, 2)",
    "path sets: item's __index__ shrinks the sets": "S = [None, [2, 3]]; S[0] = [h(S, 0, 'index', 'shrink'), 1]; d, c, t = with_sets(S); assert d._get_candidate(c, t, 0) == (0, 2)",
    "path sets: item's __index__ grows the sets": "S = [None, [2, 3]]; S[0] = [h(S, 0, 'index', 'grow'), 1]; d, c, t = with_sets(S); assert d._get_candidate(c, t, 0) == (0, 2)",
    "path sets: item's __index__ clears its own set": "P = [0, 1]; P[0] = h(P, 0, 'index'); d, c, t = with_sets([P, [2, 3]]); assert d._get_candidate(c, t, 0) == (0, 2)",
    "path sets of three: item's __index__ clears the sets": "S = [[0, 1], None, [4, 5]]; S[1] = [h(S, 2, 'index'), 3]; d, c, t = with_sets(S, 3); assert d._get_candidate(c, t, 1) == (0, 2, 5)",
    # _build_tree_desc: the choice counts and the path of a node
    "choice counts: __index__ clears the counts, answers an int": "C = [None, 2]; C[0] = h(C, 2, 'index'); d, t, p, k = with_counts(C, 2); d._build_tree_desc(2, p, t, k)",
    "choice counts: __index__ clears the counts, answers a text": "C = [None, 2, 3]; C[0] = h(C, 'x', 'index'); d, t, p, k = with_counts(C); d._build_tree_desc(1, p, t, k)",
    "choice counts: __index__ shrinks the counts": "C = [2, None]; C[1] = h(C, 1, 'index', 'shrink'); d, t, p, k = with_counts(C, 2); d._build_tree_desc(2, p, t, k)",
    "path of a node: __index__ clears the path": "d, t, p, k = with_counts((2,)); P = [[0, 1]]; P[0] = [h(P, 0, 'index'), 1]; d._build_tree_desc(1, P, t, k)",
    "tree entry offset: __index__ clears the cumulative tree": "d, c, t = with_entry(0, 'index'); d._get_candidate(c, t, 1)",
    "tree entry size: __index__ clears the cumulative tree": "d, c, t = with_entry(1, 'index'); d._get_node_id(c, (), 1)",
    "tree entry count: __index__ clears the description": "d = space([0, 1], [2, 3]); t = d.get_tree_desc(); k = max(t, key=len); e = list(t[k]); e[1] = h(t, e[1], 'index'); t[k] = tuple(e); d.compute_cumul_left_tree_size(t)",
    # the admissible lists themselves (native tree and memo)
    "admissible list: __index__ clears it (get_size)": "L = [0, 1, 2]; L[1] = h(L, 1, 'index'); d = space(L, [1, 2]); d.get_size()",
    "admissible list: __index__ clears it (get_candidate)": "L = [0, 1, 2]; L[1] = h(L, 1, 'index'); d = space([1, 2], L); d.get_candidate(1)",
    "admissible list: __index__ grows it (tree description)": "L = [0, 1, 2]; L[1] = h(L, 1, 'index', 'grow'); d = space(L, [1, 2]); d.get_tree_desc()",
    "argument mapping: key's hash clears it": "d = space([0, 1], [1, 2]); M = d.matching_colids_by_arg; M[h(M, 5, 'hash')] = [3]; d.get_size()",
    "candidate index: __index__ clears the admissible lists": "d = space([0, 1], [1, 2]); L = d.matching_colids_by_arg[0]; d.get_candidate(h(L, 1, 'index'))",
}

FORMULAS = {
    # hash_pair: cells read one by one, str() of each runs Python code
    "pair hash: object cell's str() clears its column": "X = obj_col(); X[1] = h(X, 1.5, 'str'); dff.hash_pair(X, np.arange(6))",
    "pair hash: object cell's str() cuts the numeric side": "Y = np.arange(6.0); X = obj_col(); X[1] = resizer(Y, 1.5, 'str'); dff.hash_pair(X, Y)",
    "pair hash: object cell's str() cuts the numeric series": "Y = pd.Series(np.arange(6)); X = obj_col(); X[1] = resizer(Y.values, 1.5, 'str'); dff.hash_pair(Y, X)",
    "pair hash: sparse value's str() clears the stored values": "V = pd.arrays.SparseArray([1, None, 1.0, True], dtype=object); sv = V.sp_values; V.sp_values[0] = h(sv, 1, 'str'); dff.hash_pair(pd.Series(V), pd.Series(range(4)))",
    "pair hash: interval column whose bound's str() clears a column": "E = dff.hash_pair(intervals(), pd.Series(obj_col(4))); X = obj_col(4); r = dff.hash_pair(intervals(HFloat(spoil(X), 0.5)), pd.Series(X)); assert X[0] is None and r.equals(E)",
    "pair hash: interval column whose bound's str() clears its own column": "Y = pd.Series(pd.arrays.IntervalArray.from_tuples([(0.0, 1.0)] * 4)); E = dff.hash_pair(Y, intervals()); I = intervals(); I.values[1] = pd.Interval(HFloat(spoil(I.values), 0.5), 2.0); r = dff.hash_pair(Y, I); assert I.values[0] is None and r.equals(E)",
    "pair hash: interval column whose bound's str() cuts the numeric side": "E = dff.hash_pair(intervals(), np.arange(4.0)); Y = np.arange(4.0); r = dff.hash_pair(intervals(HFloat(cut(Y), 0.5)), Y); assert Y.shape == (1,) and r.equals(E)",
    "pair hash: series index property cuts the other side": "Y = np.arange(6.0); dff.hash_pair(Y, hseries(Y, np.arange(6.0)))",
    # the fused loops of distance / speed / cube
    "distance: series index property cuts an array read before it": "A = np.arange(6.0); dff.distance(A, np.arange(6.0), hseries(A, np.arange(6.0)), np.arange(6.0))",
    "m_distance: series index property cuts an array read before it": "A = np.arange(6.0); dff.m_distance(A, np.arange(6.0), np.arange(6.0), hseries(A, np.arange(6.0)))",
    "speed: series index property cuts the distances": "A = np.arange(6.0); dff.speed(A, np.arange(6), hseries(A, np.arange(6) + 1))",
    "speed: series index property cuts the first times": "T = np.arange(6); dff.speed(np.arange(6.0), T, hseries(T, np.arange(6) + 1))",
    "cube: object cell's float() clears the column": "X = obj_col(); X[:] = 1.5; X[2] = h(X, 2.0, 'float'); dff.cube(X)",
    "sigmoid: object cell's float() clears the column": "X = obj_col(); X[:] = 1.5; X[2] = h(X, 2.0, 'float'); dff.sigmoid(X)",
    "date parts: object cell's str() clears the column": "X = obj_col(); X[:] = '2021-01-02'; X[2] = h(X, '2021-03-04', 'str'); dff.date_extract(pd.Series(X))",
}

TRANSFORMS = {
    # operators of derivation_addons
    "group mean: key cell's hash clears the table": "T = np.empty((6, 2), dtype=object); T[:, 0] = [1, 2, 1, 2, 3, 3]; T[:, 1] = 1.5; T[1, 0] = h(T, 2, 'hash'); da.GroupByMean().fit(T)",
    "group max: value cell's comparison clears the table": "T = np.empty((6, 2), dtype=object); T[:, 0] = [1, 2, 1, 2, 3, 3]; T[:, 1] = 1.5; T[1, 1] = h(T, 2.5, 'lt'); da.GroupByMax().fit(T)",
    "group lookup: query item's hash clears the query": "g = da.GroupByMean().fit(np.array([[1, 2.0], [2, 3.0]])); Q = [1, 2, 5]; Q[1] = h(Q, 2, 'hash'); g.get_val(Q)",
    "frequency: cell's eq clears the column": "X = obj_col(); X[1] = h(X, 'a', 'eq'); da.Frequency().fit(X.reshape(-1, 1))",
    "labels: cell's hash clears the column": "X = obj_col(); X[1] = h(X, 'a', 'hash'); da.StringLabeler.get_labels(X, {'a': 0, 2: 1})",
    "labels: cell's eq cuts the column": "X = obj_col(); X[1] = resizer(X, 'a', 'eq'); da.StringLabeler.get_labels(X, {'a': 0, 'b': 1})",
    "label map: cell's hash clears the column": "X = obj_col(); X[1] = h(X, 'a', 'hash'); da.StringLabeler.get_label_map(X)",
    # the transforms' position lists
    "TA1: column position's __index__ clears the positions": "t = dc.TA1(np.sqrt, 'sqrt', ['numeric'], []); X = np.arange(6.0).reshape(3, 2); t.fit(X, None, ['a', 'b'], ['float64', 'float64']); C = [0, None]; C[1] = h(C, 1, 'index'); t.colids_ = C; t.transform(X)",
    "TA2: pair position's __index__ clears the pairs": "t = dc.TA2(np.add, 'sum', ['numeric'], [], ['numeric'], []); X = np.arange(6.0).reshape(3, 2); t.fit(X, None, ['a', 'b'], ['float64', 'float64']); P = [(0, 1), None]; P[1] = (h(P, 1, 'index'), 0); t.colid_pairs_ = P; t.transform(X)",
    "TGen: candidate position's __index__ clears the candidates": "t = dc.TGen(dff.hash_pair, 'pair', 2, [['int'], ['int']], [[], []]); X = np.array([[1, 2], [3, 4]]); t.fit(X, None, ['a', 'b'], ['int64', 'int64']); C = [(0, 1), None]; C[1] = (h(C, 1, 'index'), 0); t.candidates_ = C; t.transform(X)",
    "TB1: column position's __index__ clears the positions": "t = dc.TB1(da.Frequency, 'freq', ['int'], []); X = np.array([[1, 2], [3, 4]]); C = [0, None]; C[1] = h(C, 1, 'index'); t.fit(X, None, ['a', 'b'], ['int64', 'int64']); t.colids_ = C; t.tobjects_ = [da.Frequency().fit(X[:, :1])] * 2; t.transform(X)",
    "FS1: kept position's __index__ clears the kept list": "f = dc.FS1([0, None], 1, 'regression'); f.cols_ids_must_keep[1] = h(f.cols_ids_must_keep, 1, 'index'); f.k_ = 1; f.find_k_top_indices([1.0, 2.0, 3.0])",
    "FS1: score's float() clears the scores": "f = dc.FS1([0], 1, 'regression'); f.k_ = 1; S = [1.0, None, 3.0]; S[1] = h(S, 2.0, 'float'); f.find_k_top_indices(S)",
    "NSFA: significance's comparison clears the list": "S = [1.0, None, 0.0]; S[1] = h(S, 0.0, 'lt'); dc.NSFA(S).fit(np.arange(12.0).reshape(4, 3))",
    "names: text's hash clears the names": "N = ['a', None, 'c']; N[1] = h(N, 'b', 'hash'); dc.TransformBase.ValidatedTransformNames(N)",
    "json records: name's hash clears the names": "N = ['a', None]; N[1] = h(N, 'b', 'hash'); dc.DataUtils.build_json_objects(N, {'a': 1})",
    "datatypes: item's hash clears the list": "N = ['int', None]; N[1] = h(N, 'float', 'hash'); dc.resolve_basic_datatypes(N)",
    "fixed names: input name's str() clears the names": "t = dc.TA1(np.sqrt, 'sqrt', ['numeric'], []); X = np.arange(6.0).reshape(3, 2); N = ['a', None]; N[1] = h(N, 'b', 'str'); t.fit(X, None, N, ['float64', 'float64']); t.transform(X)",
}

# The outcomes of the cases that once crashed or read freed memory, where the answer is known.
EXPECTED = {
    "spaces": {
        "path sets: item's __index__ clears the sets": "answered",
        "path sets: item's __index__ shrinks the sets": "answered",
        "path sets: item's __index__ grows the sets": "answered",
        "path sets: item's __index__ clears its own set": "answered",
        "path sets of three: item's __index__ clears the sets": "answered",
        "choice counts: __index__ clears the counts, answers an int": "answered",
        "choice counts: __index__ clears the counts, answers a text": "raised TypeError",
        "choice counts: __index__ shrinks the counts": "answered",
        "path of a node: __index__ clears the path": "answered",
    },
    "formulas": {
        "pair hash: object cell's str() cuts the numeric side": "answered",
        "pair hash: object cell's str() cuts the numeric series": "answered",
        "pair hash: sparse value's str() clears the stored values": "answered",
        "pair hash: interval column whose bound's str() clears a column": "answered",
        "pair hash: interval column whose bound's str() clears its own column": "answered",
        "pair hash: interval column whose bound's str() cuts the numeric side": "answered",
    },
    "transforms": {},
}

TABLES = {"spaces": SPACES, "formulas": FORMULAS, "transforms": TRANSFORMS}


@pytest.mark.parametrize("table, name", [(t, n) for t, cases in TABLES.items() for n in cases])
def test_hostile_objects_in_derivation_readers(table, name, run_python, hostile):
    run, results = hostile.run_table_once(run_python, TABLES[table], prelude=PRELUDE)
    hostile.check(run, results, name, EXPECTED[table].get(name))
