import logging
import re
import warnings

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.decomposition import PCA
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeClassifier

pytest.importorskip("orvane_libs.brivel.transforms.derivation_formulas")
from orvane_libs.brivel.transforms import derivation_core as dc  # noqa: E402

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def picked(must, k, scores):
    s = dc.FS1(must, 0, "classification")
    s.k_ = k
    s.find_k_top_indices(scores)
    return s.cols_to_keep_final_


@pytest.mark.parametrize("must, k, scores, expected", [
    ([], 2, [0.5, 0.9, 0.9, 0.1], [1, 2]),
    ([3, 0], 1, [5, 1, 7, 9], [0, 2, 3]),
    ([3], 2, [5, 5, 1, 9], [0, 1, 3]),
    ([], 0, [1, 2, 3], []),
    ([1], 10, [1, 2, 3], [0, 1, 2]),
    ([1, 1], 0, [1, 2], [1, 1]),
    ([-1], 1, [3, 2, 1], [-1, 0]),
    ([], 3, [float("-inf"), 1.0, float("-inf")], [1]),
])
def test_find_k_top_indices(must, k, scores, expected):
    assert picked(must, k, scores) == expected


def test_find_k_top_indices_errors():
    scores = np.array([1.0, 2.0])
    assert picked([], 1, scores) == [1] and scores.tolist() == [1.0, 2.0]
    s = dc.FS1([0, 5], 0, "x")
    s.k_ = 1
    with pytest.raises(IndexError):
        s.find_k_top_indices([1.0, 2.0])
    assert s.cols_to_keep_final_ == [0, 5]
    s = dc.FS1([], 0, "x")
    s.k_ = 1.5
    with pytest.raises(TypeError):
        s.find_k_top_indices([1.0])


def test_fs1_identity_and_params():
    s = dc.FS1([0], 2, "classification")
    assert re.fullmatch("FS1-" + UUID, s.uid) and s.long_name == s.uid and s.name == "FS1"
    assert s.get_params() == {"cols_ids_must_keep": [0], "additional_col_count_to_keep": 2,
                              "ptype": "classification"}
    assert dc.FS1([0], 2, "c").uid != s.uid


@pytest.mark.parametrize("a, expected_k", [(3, 3), (0.25, 7), (0.5, 14)])
def test_fs1_count_rule(a, expected_k):
    data = load_breast_cancer()
    s = dc.FS1([0, 1], a, "classification").fit(data.data, data.target)
    assert s.k_ == expected_k
    assert len(s.cols_to_keep_final_) == expected_k + 2 and {0, 1} <= set(s.cols_to_keep_final_)
    assert s.cols_to_keep_final_ == sorted(s.cols_to_keep_final_)
    out = s.transform(data.data, n_jobs=4)
    assert np.array_equal(out, data.data[:, s.cols_to_keep_final_])


def test_fs1_above_mean_ignores_nan_scores():
    data = load_diabetes()
    X = np.column_stack([data.data, np.ones(len(data.data))])  # a constant column scores NaN
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = dc.FS1([], 0, "regression").fit(X, data.target)
        scores = __import__("sklearn.feature_selection", fromlist=["f_regression"]).f_regression(X, data.target)[0]
    finite = scores[~np.isnan(scores)]
    assert s.k_ == int((finite > finite.mean()).sum()) > 0
    assert 10 not in s.cols_to_keep_final_


def test_fs1_infinite_score_is_picked():
    rng = np.random.default_rng(0)
    y = rng.normal(size=50)
    X = np.column_stack([rng.normal(size=50), y, rng.normal(size=50)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = dc.FS1([], 0, "regression").fit(X, y)
    assert 1 in s.cols_to_keep_final_


def test_fs1_transform_failures_are_logged(caplog):
    s = dc.FS1([0, 7], 0, "classification")
    s.cols_to_keep_final_ = [0, 7]
    with caplog.at_level(logging.DEBUG, logger="orvane_libs"), pytest.raises(IndexError):
        s.transform(np.zeros((3, 2)))
    messages = [r.getMessage() for r in caplog.records]
    assert messages == ["Error in executing FS", "columns to keep[0, 7]", "# of columns in df : 2"]
    assert caplog.records[0].exc_info is not None
    with pytest.raises(AttributeError):
        dc.FS1([], 0, "c").transform(np.zeros((2, 2)))


def test_fs2_with_a_class_and_an_instance():
    data = load_breast_cancer()
    s = dc.FS2([0], 3, "classification", RandomForestClassifier)
    assert re.fullmatch("FS2-" + UUID, s.uid) and s.name == "FS2"
    assert dc.FS2.score_percentile_threshold == 10 and s.score_percentile_threshold == 10
    s.fit(data.data, data.target)
    first = list(s.cols_to_keep_final_)
    assert not hasattr(s, "eval_algo_") and s.k_ == 3 and len(first) == 4
    assert s.fit(data.data, data.target).cols_to_keep_final_ == first
    model = DecisionTreeClassifier(random_state=0)
    s2 = dc.FS2([], 0, None, model).fit(data.data, data.target)
    assert not hasattr(model, "tree_") and s2.get_params()["eval_algo"] is model
    assert np.array_equal(s2.fit_transform(data.data, data.target), data.data[:, s2.cols_to_keep_final_])


def test_fs2_failures():
    class NoImportances:
        def __init__(self, random_state=None):
            pass

        def fit(self, X, y):
            return self

    s = dc.FS2([], 1, "c", NoImportances)
    with pytest.raises(AttributeError):
        s.fit(np.zeros((4, 2)), [0, 1, 0, 1])
    assert not hasattr(s, "eval_algo_")
    with pytest.raises(TypeError):
        dc.FS2([], 1, "c", LinearRegression).fit(np.zeros((4, 2)), [0, 1, 0, 1])


def test_fs3():
    X = np.arange(12).reshape(3, 4)
    s = dc.FS3([2, 0])
    assert s.fit(X, None) is s
    assert np.array_equal(s.transform(X), X[:, [1, 3]])
    with pytest.raises(ValueError):
        dc.FS3([5]).transform(X)
    copy = dc.FS3([]).transform(X)
    assert np.array_equal(copy, X) and copy is not X
    assert not hasattr(s, "uid")
    # the last step of a pipeline, without learning anything
    pipe = Pipeline([("drop", dc.FS3([0]))])
    assert np.array_equal(pipe.transform(X), X[:, 1:])


def test_nsfa_selection_and_components():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 4))
    n = dc.NSFA([0.5, 0.0, -1.0, 2.0], [2])
    n.fit(X)
    assert (n.significant_columns, n.nonsignificant_columns) == ([0, 2, 3], [1])
    out = n.transform(X)
    assert n.protected_cols_transformed_ == {2: 1}
    assert out.shape == (60, 3 + n.num_of_additional_columns)
    assert np.array_equal(out[:, :3], X[:, [0, 2, 3]])
    assert np.allclose(n.fit_transform(X), out)


class FixedRatios:
    def __init__(self, ratios):
        self.explained_variance_ratio_ = np.array(ratios)
        self.n_components_ = len(ratios)

    def fit(self, X):
        return self

    def transform(self, X):
        return np.tile(np.arange(self.n_components_, dtype=float), (len(X), 1))


@pytest.mark.parametrize("ratios, kept", [([0.6, 0.25, 0.1, 0.05], 3), ([0.9, 0.1], 1), ([0.5, 0.2, 0.1], 3)])
def test_nsfa_component_choice(ratios, kept):
    X = np.zeros((5, 3))
    n = dc.NSFA([0, 0, 1], analyzer=FixedRatios(ratios)).fit(X)
    out = n.transform(X)
    assert n.num_of_additional_columns == kept
    assert out[0, 1:].tolist() == list(range(kept))


def test_nsfa_mended_cases():
    X = np.arange(12.0).reshape(4, 3)
    n = dc.NSFA([1, 1, 0], protected_cols=[2])  # every column significant or protected
    assert n.fit(X) is n
    assert not hasattr(n.analyzer, "components_")
    out = n.transform(X)
    assert np.array_equal(out, X) and n.num_of_additional_columns == 0

    class NoRatios:
        def fit(self, X):
            return self

        def transform(self, X):
            return X * 10

    n = dc.NSFA([1, 0, 0], analyzer=NoRatios()).fit(X)
    out = n.transform(X)
    assert out.shape == (4, 2) and np.array_equal(out[:, 1], X[:, 1] * 10)


def test_nsfa_errors(caplog):
    n = dc.NSFA([1, 0])
    assert n.protected_cols == [] and isinstance(n.analyzer, PCA)
    assert dc.NSFA([1]).analyzer is not n.analyzer
    with caplog.at_level(logging.ERROR, logger="orvane_libs"), pytest.raises(TypeError) as err:
        n.fit([[1, 2]])
    assert str(err.value) == "Insufficient parameter type X (required: <class 'numpy.ndarray'>)."
    assert caplog.records[-1].getMessage() == str(err.value)
    with pytest.raises(Exception, match="Missing column indices - transformer needs to be fitted before "
                                        "transformation.") as err:
        n.transform(np.zeros((2, 2)))
    assert type(err.value) is Exception
    with pytest.raises(IndexError):
        dc.NSFA([1]).fit(np.zeros((3, 2)))
    with pytest.raises(ValueError):
        dc.NSFA([1, 0, 1], protected_cols=[7]).fit(np.eye(3)).transform(np.eye(3))
