"""Side-by-side timings of the exportable transformers (not a test).

    PYTHONPATH=python python bench/bench_exportable.py [rows ...]      (default: 100000 1000000)

Object tables of 20 columns (8 text label columns, 6 columns of numbers written as text, 6 float
columns; markers, NaN and None mixed in). Each cleaning transformer runs against (a) a per-cell
Python implementation of the same behaviour and (b) a vectorised numpy/pandas one; a whole
exported pipeline runs against the same steps written with pandas and scikit-learn; the wrapped
scikit-learn steps run against scikit-learn called directly. Outputs are compared first.
"""
import os
import sys
import warnings

import numpy as np
import pandas as pd
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from orvane_libs.transformers import exportable as ex

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import timed  # noqa: E402

warnings.simplefilter("ignore")
MARKERS = ["?", "", "-"]
N_TEXT, N_NUMTEXT, N_FLOAT = 8, 6, 6
TAGS = ["char_str"] * N_TEXT + ["float_str"] * N_NUMTEXT + ["float_num"] * N_FLOAT


def make_table(rows, seed=7, unseen=False):
    rng = np.random.default_rng(seed)
    cols = []
    cities = np.array(["New York", "Los Angeles", "Paris", "Rome", "Sao Paulo", "Oslo", "Lima", "Cape Town",
                       "Berlin", "Kyoto"] + (["Atlantis", "El Dorado"] if unseen else []), dtype=object)
    for j in range(N_TEXT):
        c = cities[rng.integers(0, len(cities), rows)].copy()
        c[rng.random(rows) < 0.05] = "?"
        c[rng.random(rows) < 0.03] = np.nan
        c[rng.random(rows) < 0.02] = None
        cols.append(c)
    for j in range(N_NUMTEXT):
        c = np.round(rng.normal(50, 10, rows), 2).astype(str).astype(object)
        c[rng.random(rows) < 0.05] = "-"
        c[rng.random(rows) < 0.03] = np.nan
        cols.append(c)
    for j in range(N_FLOAT):
        c = rng.normal(0, 1, rows).astype(object)
        c[rng.random(rows) < 0.05] = np.nan
        cols.append(c)
    return np.column_stack(cols).astype(object)



def same_cells(a, b):
    a = np.asarray(a, dtype=object)
    b = np.asarray(b, dtype=object)
    if a.shape != b.shape:
        return False
    na, nb = pd.isnull(a), pd.isnull(b)
    return bool((na == nb).all() and (a[~na] == b[~nb]).all())


def report(name, rows, mine, others):
    line = f"{name:<34} {rows:>8}  exportable {mine:8.3f}s"
    for label, t in others:
        line += f"  | {label} {t:8.3f}s ({t / mine:6.1f}x)"
    print(line, flush=True)


# ----- straightforward implementations ---------------------------------------------------------

def is_missing_marker(v, markers):
    return (v is None or (isinstance(v, float) and v != v)) or any(v == m for m in markers if isinstance(m, str))


def py_replace_missing(X):
    Y = np.empty(X.shape, dtype=object)
    for i in range(X.shape[0]):
        for j in range(X.shape[1]):
            v = X[i, j]
            Y[i, j] = np.nan if is_missing_marker(v, MARKERS) else v
    return Y


def np_replace_missing(X):
    Y = X.copy()
    m = pd.isnull(X)
    for mk in MARKERS:
        m |= X == mk
    Y[m] = np.nan
    return Y


def py_replace_unknown(X, known):
    Y = np.empty(X.shape, dtype=object)
    sets = [set(k) for k in known]
    for i in range(X.shape[0]):
        for j in range(X.shape[1]):
            v = X[i, j]
            ok = not (v is None or (isinstance(v, float) and v != v)) and (
                v in sets[j] or (isinstance(v, str) and "".join(v.split()) in sets[j]))
            Y[i, j] = v if ok else np.nan
    return Y


def np_replace_unknown(X, known):
    Y = X.copy()
    for j in range(X.shape[1]):
        col = X[:, j]
        s = pd.Series(col)
        ok = s.isin(known[j]) | s.map(lambda v: isinstance(v, str) and "".join(v.split()) in known[j])
        Y[~ok.to_numpy() | pd.isnull(col), j] = np.nan
    return Y


def py_compress(X):
    Y = X.copy()
    for j, tag in enumerate(TAGS):
        if tag != "char_str":
            continue
        for i in range(X.shape[0]):
            t = str(X[i, j])
            if t in MARKERS or t.isalnum():
                continue
            Y[i, j] = "".join(t.split())
    return Y


def np_compress(X):
    Y = X.copy()
    for j, tag in enumerate(TAGS):
        if tag != "char_str":
            continue
        t = X[:, j].astype(str)
        keep = np.isin(t, MARKERS) | np.char.isalnum(t)
        Y[~keep, j] = np.char.replace(np.char.replace(t[~keep], " ", ""), "\t", "")
    return Y


def py_floatstr(X):
    Y = np.empty(X.shape, dtype=object)
    for j, tag in enumerate(TAGS):
        for i in range(X.shape[0]):
            v = X[i, j]
            if tag != "float_str":
                Y[i, j] = v
                continue
            if v in MARKERS or (isinstance(v, float) and v != v):
                Y[i, j] = np.nan
                continue
            try:
                Y[i, j] = float(v)
            except (TypeError, ValueError):
                Y[i, j] = np.nan
    return Y


def np_floatstr(X):
    Y = X.copy()
    for j, tag in enumerate(TAGS):
        if tag == "float_str":
            Y[:, j] = pd.to_numeric(pd.Series(X[:, j]), errors="coerce").to_numpy()
    return Y


# ----- whole pipelines --------------------------------------------------------------------------

CAT = list(range(N_TEXT))
NUM = list(range(N_TEXT, 20))


def exported_pipeline():
    from sklearn.pipeline import FeatureUnion, Pipeline

    cat = Pipeline([
        ("select", ex.ColumnSelector(CAT)),
        ("unknown", ex.NumpyReplaceUnknownValues()),
        ("compress", ex.CompressStrings(dtypes_list=TAGS[:N_TEXT], misslist_list=[MARKERS] * N_TEXT)),
        ("impute", ex.CatImputer("most_frequent", np.nan)),
        ("encode", ex.CatEncoder("onehot-dense", "auto", np.float64, "error")),
    ])
    num = Pipeline([
        ("select", ex.ColumnSelector(NUM)),
        ("to_float", ex.FloatStr2Float(TAGS[N_TEXT:])),
        ("impute", ex.NumImputer("mean", np.nan)),
    ])
    return Pipeline([
        ("missing", ex.NumpyReplaceMissingValues(MARKERS)),
        ("union", FeatureUnion([("cat", cat), ("num", num)])),
        ("float32", ex.float32_transform()),
    ])


class PandasPipeline:
    """The same steps as a user would write them with pandas and scikit-learn."""

    def fit(self, X):
        df = self._clean(X)
        self.known = [set(df[c].dropna()) for c in df.columns[CAT]]
        cat = self._categorical(df)
        self.cat_imputer = SimpleImputer(strategy="most_frequent").fit(cat)
        self.encoder = OneHotEncoder(sparse_output=False).fit(self.cat_imputer.transform(cat))
        self.num_imputer = SimpleImputer(strategy="mean").fit(self._numeric(df))
        return self

    def _clean(self, X):
        return pd.DataFrame(X).replace(MARKERS, np.nan)

    def _categorical(self, df):
        cat = df.iloc[:, CAT]
        cat = pd.concat([cat[c].where(cat[c].isin(k)) for c, k in zip(cat.columns, self.known)], axis=1)
        cat = cat.apply(lambda s: s.str.replace(r"\s+", "", regex=True))
        return cat.to_numpy(dtype=object)

    def _numeric(self, df):
        return df.iloc[:, NUM].apply(pd.to_numeric, errors="coerce").to_numpy(dtype=float)

    def transform(self, X):
        df = self._clean(X)
        enc = self.encoder.transform(self.cat_imputer.transform(self._categorical(df)))
        num = self.num_imputer.transform(self._numeric(df))
        return np.hstack([enc, num]).astype(np.float32)


def main(sizes):
    for rows in sizes:
        reps = 3 if rows <= 200_000 else 1
        slow = rows <= 200_000  # per-cell Python references only on the smaller table
        X = make_table(rows)
        X_new = make_table(rows, seed=8, unseen=True)
        print(f"--- {rows} rows x 20 columns ---", flush=True)

        t_mine, Y = timed(lambda: ex.NumpyReplaceMissingValues(MARKERS).transform(X), reps)
        t_np, Yn = timed(lambda: np_replace_missing(X), reps)
        assert same_cells(Y, Yn)
        others = [("numpy", t_np)]
        if slow:
            t_py, Yp = timed(lambda: py_replace_missing(X), 1)
            assert same_cells(Y, Yp)
            others.insert(0, ("per-cell", t_py))
        report("NumpyReplaceMissingValues", rows, t_mine, others)

        clean = np_replace_missing(X)
        ru = ex.NumpyReplaceUnknownValues().fit(clean)
        known = [set(k) for k in ru.known_values_list]
        clean_new = np_replace_missing(X_new)
        t_mine, Y = timed(lambda: ru.transform(clean_new), reps)
        t_np, Yn = timed(lambda: np_replace_unknown(clean_new, known), reps)
        assert same_cells(Y, Yn)
        others = [("numpy", t_np)]
        if slow:
            t_py, Yp = timed(lambda: py_replace_unknown(clean_new, known), 1)
            assert same_cells(Y, Yp)
            others.insert(0, ("per-cell", t_py))
        report("NumpyReplaceUnknownValues", rows, t_mine, others)

        cs = ex.CompressStrings(dtypes_list=TAGS, misslist_list=[MARKERS] * 20)
        t_mine, Y = timed(lambda: cs.transform(X), reps)
        t_np, Yn = timed(lambda: np_compress(X), reps)
        assert same_cells(Y[:, :N_TEXT], Yn[:, :N_TEXT])
        others = [("numpy", t_np)]
        if slow:
            t_py, Yp = timed(lambda: py_compress(X), 1)
            assert same_cells(Y, Yp)
            others.insert(0, ("per-cell", t_py))
        report("CompressStrings", rows, t_mine, others)

        fs = ex.FloatStr2Float(TAGS)
        t_mine, Y = timed(lambda: fs.transform(X), reps)
        t_np, Yn = timed(lambda: np_floatstr(X), reps)
        assert same_cells(Y, Yn)
        others = [("pandas", t_np)]
        if slow:
            t_py, Yp = timed(lambda: py_floatstr(X), 1)
            assert same_cells(Y, Yp)
            others.insert(0, ("per-cell", t_py))
        report("FloatStr2Float", rows, t_mine, others)

        # wrapped scikit-learn steps
        cats = np_compress(np_replace_missing(X))[:, :N_TEXT]
        nums = np.asarray(np_floatstr(np_replace_missing(X))[:, N_TEXT:], dtype=float)
        for name, mine, direct, data in [
            ("CatImputer", ex.CatImputer("most_frequent", np.nan), SimpleImputer(strategy="most_frequent"), cats),
            ("NumImputer", ex.NumImputer("mean", np.nan), SimpleImputer(strategy="mean"), nums),
            ("OptStandardScaler", ex.OptStandardScaler(), StandardScaler(), np.nan_to_num(nums)),
        ]:
            mine.fit(data)
            direct.fit(data)
            mine.transform(data), direct.transform(data)  # warm-up
            t_mine, Y = timed(lambda: mine.transform(data), reps)
            t_dir, Yd = timed(lambda: direct.transform(data), reps)
            assert same_cells(Y, Yd)
            report(name + ".transform", rows, t_mine, [("sklearn", t_dir)])
        imputed = SimpleImputer(strategy="most_frequent").fit_transform(cats)
        enc = ex.CatEncoder("onehot-dense", "auto", np.float64, "error").fit(imputed)
        direct = OneHotEncoder(sparse_output=False).fit(imputed)
        enc.transform(imputed), direct.transform(imputed)  # warm-up
        t_mine, Y = timed(lambda: enc.transform(imputed), reps)
        t_dir, Yd = timed(lambda: direct.transform(imputed), reps)
        assert (Y == Yd).all()
        report("CatEncoder.transform", rows, t_mine, [("sklearn", t_dir)])

        # whole pipelines
        pipe = exported_pipeline()
        t_fit, _ = timed(lambda: pipe.fit(X), 1)
        user = PandasPipeline()
        t_ufit, _ = timed(lambda: user.fit(X), 1)
        t_mine, Y = timed(lambda: pipe.transform(X_new), reps)
        t_user, Yu = timed(lambda: user.transform(X_new), reps)
        assert Y.shape == Yu.shape and np.allclose(Y, Yu, equal_nan=True)
        report("exported pipeline fit", rows, t_fit, [("pandas+sklearn", t_ufit)])
        report("exported pipeline transform", rows, t_mine, [("pandas+sklearn", t_user)])


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100_000, 1_000_000])
