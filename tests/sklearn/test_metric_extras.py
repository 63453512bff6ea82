import math
import sys

import numpy as np
import pytest
import sklearn.metrics
from sklearn.linear_model import LinearRegression
from sklearn.metrics import get_scorer, get_scorer_names
from sklearn.model_selection import cross_val_score

from orvane_libs.sklearn import metric_extras
from orvane_libs.sklearn.metric_extras import MetricExtras

KEYS = ["neg_root_mean_squared_error", "neg_root_mean_squared_log_error", "normalized_gini_coefficient"]
FUNCTIONS = ["root_mean_squared_error", "root_mean_squared_log_error", "normalized_gini_coefficient"]



def test_registration_at_import():
    registry = metric_extras.SCORERS
    for key in KEYS:
        assert key in registry and key in get_scorer_names()
    assert "CompositeScorer" not in registry
    for name in FUNCTIONS:
        assert getattr(sklearn.metrics, name) is getattr(MetricExtras, name)
    assert isinstance(metric_extras.metricExtras, MetricExtras)


def test_second_construction_rebinds_the_same_names():
    registry = metric_extras.SCORERS
    before = {k: registry[k] for k in KEYS}
    keys_before = set(registry)
    MetricExtras()
    assert set(registry) == keys_before
    assert all(registry[k] is not before[k] for k in KEYS)
    for name in FUNCTIONS:
        assert getattr(sklearn.metrics, name) is getattr(MetricExtras, name)


def test_scorers_work_through_scikit_learn_lookup():
    X = np.array([[0.0], [1.0]])
    model = LinearRegression().fit(X, np.array([3.0, 4.0]))
    assert get_scorer("neg_root_mean_squared_error")(model, X, np.array([0.0, 0.0])) == pytest.approx(-math.sqrt(12.5))
    rng = np.random.RandomState(0)
    Xr = rng.rand(30, 2)
    yr = Xr @ np.array([2.0, 1.0]) + 1.0
    for key in KEYS:
        scores = cross_val_score(LinearRegression(), Xr, yr, cv=3, scoring=key)
        assert scores.shape == (3,) and np.isfinite(scores).all()
    gini = cross_val_score(LinearRegression(), Xr, yr, cv=3, scoring="normalized_gini_coefficient")
    np.testing.assert_allclose(gini, 1.0)


@pytest.mark.parametrize(
    "actual, pred, expected",
    [
        ([1, 0], [0.5, 0.5], 0.25),
        ([0, 1], [0.5, 0.5], -0.25),
        ([1, 0, 0, 1], [0.9, 0.1, 0.8, 0.3], 0.125),
        ([1, 0, 0, 1], [1, 0, 0, 1], 0.25),
    ],
)
def test_gini(actual, pred, expected):
    assert MetricExtras.gini(actual, pred) == pytest.approx(expected)
    assert MetricExtras.gini(actual=actual, pred=pred) == pytest.approx(expected)


@pytest.mark.parametrize(
    "a, p, expected",
    [
        ([1, 0, 0, 1], [0.9, 0.1, 0.8, 0.3], 0.5),
        ([1, 5, 3, 2], [10, 50, 30, 20], 1.0),
        ([1, 5, 3, 2], [50, 10, 20, 30], -1.0),
    ],
)
def test_normalized_gini(a, p, expected):
    assert MetricExtras.normalized_gini_coefficient(a, p) == pytest.approx(expected)


def test_exact_one_for_same_ranking():
    assert MetricExtras.normalized_gini_coefficient([1, 5, 3, 2], [10, 50, 30, 20]) == 1.0


def test_degenerate_gini_is_nan_without_raising():
    with np.errstate(all="ignore"):
        assert math.isnan(MetricExtras.normalized_gini_coefficient([1, 1, 1], [0.1, 0.2, 0.3]))
        assert math.isnan(MetricExtras.gini([0, 0], [0.1, 0.2]))


@pytest.mark.skipif(sys.flags.optimize > 0, reason="assertions are off under -O")
def test_gini_length_mismatch_is_bare_assertion():
    with pytest.raises(AssertionError) as info:
        MetricExtras.gini([1, 0], [1, 0, 1])
    assert info.value.args == ()
    with pytest.raises(AssertionError):
        MetricExtras.normalized_gini_coefficient([1, 0], [1, 0, 1])


def test_root_metrics():
    assert MetricExtras.root_mean_squared_error([0, 0], [3, 4]) == pytest.approx(3.535534)
    assert MetricExtras.root_mean_squared_log_error([1, 3], [3, 1]) == pytest.approx(math.log(2))
    raw = MetricExtras.root_mean_squared_error([[0, 0], [0, 0]], [[3, 0], [4, 0]], multioutput="raw_values")
    np.testing.assert_allclose(raw, [math.sqrt(12.5), 0.0])
    weighted = MetricExtras.root_mean_squared_error([0, 0], [3, 4], sample_weight=[1, 0])
    assert weighted == pytest.approx(3.0)
    with pytest.raises(ValueError):
        MetricExtras.root_mean_squared_error([0, 0], [1, 2, 3])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'y_pred'"):
        MetricExtras.root_mean_squared_error([0])


def _reference_root(y_true, y_pred, sample_weight=None, multioutput="uniform_average", log=False):
    # The root of each output's (weighted) mean squared error, then the outputs combined.
    t, p = np.asarray(y_true, float), np.asarray(y_pred, float)
    if log:
        t, p = np.log1p(t), np.log1p(p)
    t, p = t.reshape(len(t), -1), p.reshape(len(p), -1)
    per_output = np.sqrt(np.average((t - p) ** 2, axis=0, weights=sample_weight))
    if isinstance(multioutput, str):
        return per_output if multioutput == "raw_values" else per_output.mean()
    return np.average(per_output, weights=multioutput)


@pytest.mark.parametrize("log", [False, True])
@pytest.mark.parametrize("sample_weight", [None, [1.0, 3.0, 0.5]])
@pytest.mark.parametrize("multioutput", ["uniform_average", "raw_values", [0.25, 0.75]])
def test_root_metrics_give_scikit_learns_multi_output_values(log, sample_weight, multioutput):
    rng = np.random.default_rng(3)
    y_true, y_pred = rng.uniform(0, 20, (3, 2)), rng.uniform(0, 20, (3, 2))
    ours = MetricExtras.root_mean_squared_log_error if log else MetricExtras.root_mean_squared_error
    got = ours(y_true, y_pred, sample_weight=sample_weight, multioutput=multioutput)
    expected = _reference_root(y_true, y_pred, sample_weight, multioutput, log)
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert isinstance(got, np.ndarray if multioutput == "raw_values" else float)
    # scikit-learn's own functions, which ours replace in sklearn.metrics, agree.
    from sklearn.metrics import _regression
    theirs = getattr(_regression, ours.__name__, None)
    if theirs is not None:
        np.testing.assert_allclose(got, theirs(y_true, y_pred, sample_weight=sample_weight,
                                               multioutput=multioutput), rtol=1e-12)


def test_multi_output_scorer_and_published_functions_keep_scikit_learns_values():
    y, predicted = np.zeros((2, 2)), np.array([[1.0, 10.0], [1.0, 10.0]])
    assert sklearn.metrics.root_mean_squared_error(y, predicted) == pytest.approx(5.5)
    assert sklearn.metrics.root_mean_squared_log_error(y, predicted) == pytest.approx(
        (math.log(2) + math.log(11)) / 2)

    fitted = LinearRegression().fit(np.array([[0.0], [1.0]]), predicted)  # predicts `predicted` on these rows
    rows = np.array([[0.5], [0.5]])
    np.testing.assert_allclose(fitted.predict(rows), [[1.0, 10.0], [1.0, 10.0]])
    assert get_scorer("neg_root_mean_squared_error")(fitted, rows, y) == pytest.approx(-5.5)


def test_unknown_multi_output_mode_is_refused_by_scikit_learn():
    with pytest.raises(ValueError, match="multioutput"):
        MetricExtras.root_mean_squared_error([[0, 0]], [[1, 1]], multioutput="variance_weighted")


STAND_IN = """
class CompositeScorer:
    def __init__(self, *args, **kwargs):
        {body}
        self.args, self.kwargs = args, kwargs

    def __call__(self, estimator, X, y, sample_weight=None):
        return 42.0
"""

CHECK = """
    import logging, sys
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)
    logging.getLogger().addHandler(Keep())
    logging.getLogger().setLevel(logging.DEBUG)
    try:
        from orvane_libs.sklearn import metric_extras as me
    except BaseException as e:
        cause = e.__cause__ or e
        print("failed", type(cause).__name__)
        raise SystemExit(0)
    registry = me.SCORERS
    present = "CompositeScorer" in registry
    extra = ""
    if present:
        s = registry["CompositeScorer"]
        from sklearn.metrics import get_scorer
        extra = "%s %s %s" % (s.args, s.kwargs, get_scorer("CompositeScorer")(None, None, None))
    print("loaded", present, len(records), extra)
"""


@pytest.mark.parametrize(
    "module_text, expected",
    [
        (None, "loaded False 0"),
        (STAND_IN.format(body="pass"), "loaded True 0 () {'use_cache': False} 42.0"),
        (STAND_IN.format(body="raise RuntimeError('no platform')"), "loaded False 0"),
        ("raise RuntimeError('broken')\n", "loaded False 0"),
        ("raise KeyboardInterrupt\n", "failed KeyboardInterrupt"),
    ],
    ids=["absent", "present", "constructor-fails", "import-fails", "import-interrupted"],
)
def test_optional_composite_scorer(tmp_path, module_text, expected, run_python):
    if module_text is not None:
        pkg = tmp_path / "orvane_common" / "sklearn"
        pkg.mkdir(parents=True)
        (tmp_path / "orvane_common" / "__init__.py").write_text("")
        (pkg / "__init__.py").write_text("")
        (pkg / "composite_scorer.py").write_text(module_text)
    result = run_python(CHECK, extra_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


def test_module_names():
    import inspect

    for name in ["np", "me", "SCORERS", "make_scorer", "mean_squared_log_error", "mean_squared_error",
                 "MetricExtras", "metricExtras"]:
        assert hasattr(metric_extras, name), name
    assert metric_extras.me is sklearn.metrics
    assert list(inspect.signature(MetricExtras.root_mean_squared_log_error).parameters) == [
        "y_true", "y_pred", "sample_weight", "multioutput"]
    assert MetricExtras.__bases__ == (object,) and MetricExtras.__doc__ is None
