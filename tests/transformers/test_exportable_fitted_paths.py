"""The encoder, imputer and scaler of the exportable transformers answer plain numpy tables
natively: the output must be exactly what the fitted scikit-learn step gives, and every input or
setting the native path does not cover must reach the step itself (its errors and warnings)."""
import warnings

import numpy as np
import pytest
import sklearn
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from orvane_libs.transformers import exportable as ex


def texts(rows, seed=0, fresh=False):
    rng = np.random.default_rng(seed)
    pools = [np.array(["a", "b b", "c", "Ideal", "é"], dtype=object), np.array(["x", "y"], dtype=object)]
    X = np.column_stack([p[rng.integers(0, len(p), rows)] for p in pools]).astype(object)
    if fresh:  # one new object per cell
        X = np.array([[(v + ".")[:-1] for v in row] for row in X.tolist()], dtype=object)
    return X


def floats(rows, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 3)) * [1.0, 100.0, 1e-3]
    X[rng.random(X.shape) < 0.2] = np.nan
    X[0, 1] = -0.0
    return X


def same(a, b):
    return type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and \
        np.array_equal(a, b, equal_nan=True) and np.array_equal(np.signbit(a), np.signbit(b)) and \
        a.flags.c_contiguous == b.flags.c_contiguous and a.flags.f_contiguous == b.flags.f_contiguous


@pytest.mark.parametrize("fresh", [False, True])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_one_hot_equals_the_encoder(fresh, dtype):
    X = texts(300, fresh=fresh)
    enc = ex.CatEncoder("onehot-dense", "auto", dtype, "error").fit(X)
    ref = OneHotEncoder(sparse_output=False, dtype=dtype).fit(X)
    assert same(enc.transform(X), ref.transform(X))
    assert same(enc.transform(X[::-3]), ref.transform(X[::-3]))  # strided rows


def test_one_hot_unknown_category_keeps_the_encoder_handling():
    X = texts(50)
    enc = ex.CatEncoder("onehot-dense", "auto", np.float64, "error").fit(X)
    new = X.copy()
    new[3, 0] = "never seen"
    with pytest.warns(Warning, match="Found unknown categories"):
        Y = enc.transform(new)
    assert Y[3, :5].sum() == 0 and Y[3, 5:].sum() == 1


@pytest.mark.parametrize("cell", [np.nan, None, 1, np.str_("a")])
def test_one_hot_cells_that_are_not_plain_texts_reach_the_encoder(cell):
    X = texts(40)
    enc = ex.CatEncoder("onehot-dense", "auto", np.float64, "ignore").fit(X)
    ref = OneHotEncoder(sparse_output=False, handle_unknown="ignore").fit(X)
    new = X.copy()
    new[5, 0] = cell

    def outcome(fn):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return fn(new)
        except Exception as e:  # the same error either way
            return type(e), str(e)

    ours, theirs = outcome(enc.transform), outcome(ref.transform)
    assert same(ours, theirs) if isinstance(theirs, np.ndarray) else ours == theirs


def test_one_hot_wrong_column_count_is_the_encoder_error():
    X = texts(20)
    enc = ex.CatEncoder("onehot-dense", "auto", np.float64, "error").fit(X)
    with pytest.raises(ValueError, match="features"):
        enc.transform(X[:, :1])


def test_sparse_one_hot_stays_sparse():
    X = texts(20)
    Y = ex.CatEncoder("onehot", "auto", np.float64, "error").fit(X).transform(X)
    assert not isinstance(Y, np.ndarray)


def same_sparse(a, b):
    return type(a) is type(b) and a.format == b.format and a.shape == b.shape and a.dtype == b.dtype and \
        all(same(getattr(a, k), getattr(b, k)) for k in ("data", "indices", "indptr")) and \
        a.has_sorted_indices == b.has_sorted_indices


@pytest.mark.parametrize("fresh", [False, True])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_sparse_one_hot_is_built_natively_as_the_encoder_builds_it(fresh, dtype, monkeypatch):
    X = texts(300, fresh=fresh)
    enc = ex.CatEncoder("onehot", "auto", dtype, "error").fit(X)
    ref = OneHotEncoder(dtype=dtype).fit(X)
    expected = [ref.transform(X), ref.transform(X[::-3])]

    def not_reached(*args, **kwargs):
        raise AssertionError("the encoder's own cell matching ran")

    monkeypatch.setattr(OneHotEncoder, "_transform", not_reached)
    for got, want in zip([enc.transform(X), enc.transform(X[::-3])], expected):
        assert same_sparse(got, want)


# ----- one-hot of new data holding categories fit never saw ----------------------------------------
# The answer must be the encoder's: with "ignore" (and "infrequent_if_exist" without infrequent
# categories) its output; with "error" the fallback of CatEncoder: the encoder's error text with
# its value list cut out as the one warning, then the output with those categories ignored. The
# table itself never reaches the encoder's cell matching (only the small table that gives its error).

nan = float("nan")


def fresh(X):
    """One new object per cell, as JSON loading gives (texts of one character stay shared)."""
    out = np.empty(X.shape, dtype=object)
    for idx, v in np.ndenumerate(X):
        if type(v) is str:
            v = (v + ".")[:-1]
        elif type(v) is float:
            v = float(repr(v))
        elif type(v) is int:
            v = int(str(v))
        out[idx] = v
    return out


def table(rows):
    X = np.empty((len(rows), len(rows[0])), dtype=object)
    for i, row in enumerate(rows):
        for j, v in enumerate(row):
            X[i, j] = v
    return X


def tiled(rows, n=60):
    return table([rows[i % len(rows)] for i in range(n)])


UNSEEN = {
    # unseen texts in two columns, the first of them not the first column
    "texts": (table([["a", "x", "p"], ["b", "y", "q"], ["c", "x", "r"]]),
              tiled([["a", "x", "p"], ["b", "new", "q"], ["c", "y", "other"], ["a", "new", "p"], ["b", "z", "r"]])),
    # brackets inside the unseen texts: the cut-out of the value list depends on their order;
    # a "[" before the first "]" leaves no piece to cut out (the warning is the whole text)
    "brackets": (table([["a]", "x"], ["b", "y"]]),
                 tiled([["u1]1", "x"], ["a]", "y"], ["u2]]", "x"], ["u3]", "y"], ["u1]1", "[w]"], ["b", "x"]])),
    "open bracket": (table([["a]", "x"], ["b", "y"]]),
                     tiled([["u1]1", "x"], ["a]", "y"], ["[u2", "x"], ["u3]", "y"], ["b", "[w]"]])),
    # NaN and None as categories, and as unseen values where fit saw the other one
    "missing": (table([["a", nan, 1.5], ["b", "x", 2.5], ["b", None, nan]]),
                tiled([["a", nan, nan], [nan, None, 1.5], [None, "y", 2.5], ["b", "x", 3.5], ["a", float("nan"), nan]])),
    # numbers: ints, floats, bools matched by value (1 == 1.0 == True, 0.0 == -0.0), unseen numbers
    "numbers": (table([[1, 0.5, False], [2, 0.0, True], [3, 2.5, True]]),
                tiled([[1.0, -0.0, 1], [True, 0.5, 0], [4, 0.25, True], [2, 2.5, 2], [10 ** 20, 3.5, False]])),
    # ints, floats, bools and None in one column, texts, None and NaN in another; unseen values
    # of another type (a text among numbers)
    "mixed": (table([[1, "a"], [2.5, None], [None, nan], [False, "x"]]),
              tiled([[1, "a"], [True, None], [None, nan], [2.0, "x"], ["1", "y"], [nan, None], [0, 3]])),
    # categories given, not sorted, NaN last
    "given": (table([["a", "x"], ["b", "y"]]),
              tiled([["b", "x"], ["c", "y"], [nan, "x"], ["a", "z"]])),
    # every value of a column unseen, and rows with no known value at all
    "all unseen": (table([["a", "x"], ["b", "y"]]),
                   tiled([["c", "z"], ["d", "x"], ["c", "w"], ["e", "y"]])),
}
GIVEN_CATEGORIES = {"given": [["b", "c", "a", nan], ["y", "x"]]}


def cut_out(text):
    """The warning text of CatEncoder's fallback: the error text without its value list (the
    whole text when it has no such list: no "[", or no "]" before the next "[")."""
    pieces = text.split("[")
    rest = pieces[1].split("]") if len(pieces) > 1 else []
    return pieces[0] + rest[1] if len(rest) > 1 else text


def expected(X_fit, X, sparse, dtype, handle_unknown, categories):
    """What CatEncoder's flow gives with the encoder alone: (output, warning texts)."""
    enc = OneHotEncoder(categories=categories, sparse_output=sparse, dtype=dtype,
                        handle_unknown=handle_unknown).fit(X_fit)
    try:
        return enc.transform(X), []
    except ValueError as e:
        enc.handle_unknown = "ignore"
        return enc.transform(X), [cut_out(str(e))]


def identical(a, b):
    if not isinstance(a, np.ndarray):
        return type(a) is type(b) and a.format == b.format and a.shape == b.shape and a.dtype == b.dtype and \
            all(identical(getattr(a, k), getattr(b, k)) for k in ("data", "indices", "indptr")) and \
            a.has_sorted_indices == b.has_sorted_indices
    return type(a) is type(b) and a.dtype == b.dtype and a.dtype.char == b.dtype.char and a.shape == b.shape and \
        a.flags.c_contiguous == b.flags.c_contiguous and a.flags.f_contiguous == b.flags.f_contiguous and \
        a.tobytes() == b.tobytes()


@pytest.fixture
def encoder_matching(monkeypatch):
    """The row counts of the tables the encoder's own cell matching receives."""
    seen = []
    original = OneHotEncoder._transform

    def spy(self, X, *args, **kwargs):
        seen.append(len(X))
        return original(self, X, *args, **kwargs)

    monkeypatch.setattr(OneHotEncoder, "_transform", spy)
    return seen


def run_case(name, form, sparse, handle_unknown, matching, dtype=np.float64):
    X_fit, X = UNSEEN[name]
    if form == "json":
        X_fit, X = fresh(X_fit), fresh(X)
    categories = GIVEN_CATEGORIES.get(name, "auto")
    want, want_warnings = expected(X_fit, X, sparse, dtype, handle_unknown, categories)
    enc = ex.CatEncoder("onehot" if sparse else "onehot-dense", categories, dtype, handle_unknown).fit(X_fit)
    matching.clear()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = enc.transform(X)
    return enc, got, want, caught, want_warnings, X


@pytest.mark.parametrize("handle_unknown", ["ignore", "infrequent_if_exist", "error"])
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
@pytest.mark.parametrize("form", ["csv", "json"])
@pytest.mark.parametrize("name", list(UNSEEN))
def test_one_hot_unseen_categories_equal_the_encoder(name, form, sparse, handle_unknown, encoder_matching):
    enc, got, want, caught, want_warnings, X = run_case(name, form, sparse, handle_unknown, encoder_matching)
    assert identical(got, want)
    assert [str(w.message) for w in caught] == want_warnings
    assert all(w.category is Warning for w in caught)
    assert enc.encoder.handle_unknown == handle_unknown
    # the table itself never went through the encoder's matching (with "error": only the small
    # table holding the distinct values of the column it reports)
    assert all(n < len(X) for n in encoder_matching)
    assert len(encoder_matching) == (1 if want_warnings else 0)


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int8, np.uint16, np.int32, np.longlong, bool,
                                   np.complex64, np.complex128])
def test_one_hot_unseen_categories_every_output_type(dtype, sparse, encoder_matching):
    for handle_unknown in ("ignore", "error"):
        _, got, want, caught, want_warnings, X = run_case("missing", "json", sparse, handle_unknown,
                                                          encoder_matching, dtype)
        assert identical(got, want)
        assert [str(w.message) for w in caught] == want_warnings
        assert all(n < len(X) for n in encoder_matching)


def test_one_hot_unseen_category_warning_filtered_into_an_error(encoder_matching):
    X_fit, X = UNSEEN["texts"]
    enc = ex.CatEncoder("onehot-dense", "auto", np.float64, "error").fit(X_fit)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Warning, match="^Found unknown categories  in column 1 during transform$"):
            enc.transform(X)
    assert enc.encoder.handle_unknown == "error"
    assert encoder_matching == [4]  # the four distinct values of column 1, not the table





def test_num_imputer_equals_the_imputer():
    X = floats(200)
    for strategy in ("mean", "median", "most_frequent"):
        imp = ex.NumImputer(strategy, np.nan).fit(X)
        ref = SimpleImputer(strategy=strategy).fit(X)
        assert same(imp.transform(X), ref.transform(X))
        F = np.asfortranarray(X)
        assert same(imp.transform(F), ref.transform(F))
        assert same(imp.transform(X[::2]), ref.transform(X[::2]))  # neither C nor Fortran order
        assert same(imp.transform(F[10:60]), ref.transform(F[10:60]))  # Fortran-like steps
        assert same(imp.transform(F[::-1]), ref.transform(F[::-1]))


def test_num_imputer_infinity_is_the_imputer_error():
    X = floats(30)
    imp = ex.NumImputer("mean", np.nan).fit(X)
    X[4, 2] = np.inf
    with pytest.raises(ValueError, match="infinity"):
        imp.transform(X)


def test_num_imputer_empty_column_still_put_back():
    X = floats(30)
    X[:, 1] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        Y = ex.NumImputer("mean", np.nan).fit(X).transform(X)
    assert Y.shape == X.shape and (Y[:, 1] == 0).all()


@pytest.mark.parametrize("with_mean, with_std", [(True, True), (False, True), (True, False), (False, False)])
def test_scaler_equals_the_scaler(with_mean, with_std):
    X = np.nan_to_num(floats(200), nan=1.5)
    X[:, 2] = 7.0  # a constant column (scale 1)
    sc = ex.OptStandardScaler(num_scaler_with_mean=with_mean, num_scaler_with_std=with_std).fit(X)
    ref = StandardScaler(with_mean=with_mean, with_std=with_std).fit(X)
    assert same(sc.transform(X), ref.transform(X))
    assert same(sc.transform(floats(50, seed=3)), ref.transform(floats(50, seed=3)))  # NaN passes
    F = np.asfortranarray(X)
    assert same(sc.transform(F), ref.transform(F))
    assert same(sc.transform(X[::2]), ref.transform(X[::2]))  # neither C nor Fortran order


def test_scaler_infinity_is_the_scaler_error():
    X = np.ones((5, 2))
    sc = ex.OptStandardScaler().fit(X)
    X[1, 1] = -np.inf
    with pytest.raises(ValueError, match="infinity"):
        sc.transform(X)


def test_pandas_output_setting_is_honoured():
    X = np.nan_to_num(floats(20), nan=0.0)
    sc = ex.OptStandardScaler().fit(X)
    with sklearn.config_context(transform_output="pandas"):
        Y = sc.transform(X)
    assert not isinstance(Y, np.ndarray)


def test_the_input_is_left_alone():
    X = floats(40)
    keep = X.copy()
    ex.NumImputer("mean", np.nan).fit(X).transform(X)
    G = np.nan_to_num(X)
    keep_g = G.copy()
    ex.OptStandardScaler().fit(G).transform(G)
    assert same(X, keep) and same(G, keep_g)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_input_check_still_refuses_infinity(dtype):
    X = np.ones((4, 2), dtype=dtype)
    t = ex.OptStandardScaler(use_scaler_flag=False).fit(X)
    assert t.transform(X) is X
    X[2, 0] = np.inf
    with pytest.raises(ValueError, match="infinity"):
        t.transform(X)


@pytest.mark.parametrize("X, error", [
    (np.ones((0, 2)), "0 sample"),
    (np.ones((3, 0)), "0 feature"),
    (np.array([[1 + 2j]]), "omplex"),
])
def test_input_check_errors_of_unusual_tables(X, error):
    t = ex.AllPassPreprocessingTransformer().fit(np.ones((3, 2)))
    with pytest.raises(ValueError, match=error):
        t.transform(X)
