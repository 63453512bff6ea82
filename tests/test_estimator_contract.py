"""The scikit-learn estimator contract of every estimator class of the library.

Each class is run through scikit-learn's `parametrize_with_checks`; the checks a class fails on
purpose (its deliberate departures from a plain scikit-learn estimator) are listed with the reason.
Fitted objects must also survive pickling (protocol 2 and the highest), copy and deepcopy.

To add a class: one row in ESTIMATORS, `row(<an instance>, {<check name>: <reason>, ...})`.
"""
import copy
import pickle

import numpy as np
import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from orvane_libs.sklearn.quick_code_mapper import QuickCodeMapper
from orvane_libs.transformers import exportable as ex

# The deliberate departures, shared by several classes.
MIXIN_ORDER = "BaseEstimator comes before TransformerMixin in the bases, as in the exported pipelines"
ANY_INPUT = ("takes any array as it comes (objects, texts, NaN, infinities, complex, lists, empty) and "
             "hands it on: validating it is left to the steps after it")
NO_FIT_NEEDED = "learns nothing: transform works without fit, as the exported pipelines use it"
OBJECT_OUTPUT = "returns an object array (replaced cells hold the filling value), not the input's dtype"
BUILT_IN_INIT = ("builds its wrapped scikit-learn object in __init__ from its parameters (and again in fit), "
                 "as the exported pipelines expect the attribute right after construction")
LIST_DEFAULTS = "None parameters become new lists in __init__, so the stored value differs from the default"
PASSING = {check: ANY_INPUT for check in (
    "check_complex_data", "check_dtype_object", "check_estimator_sparse_tag", "check_estimators_empty_data_messages",
    "check_estimators_nan_inf", "check_transformer_data_not_an_array")}
PASSING.update(check_mixin_order=MIXIN_ORDER, check_transformers_unfitted=NO_FIT_NEEDED)
REPLACING = dict(PASSING, **{check: OBJECT_OUTPUT for check in (
    "check_estimators_pickle", "check_fit_idempotent", "check_methods_sample_order_invariance",
    "check_methods_subset_invariance", "check_pipeline_consistency", "check_transformer_general",
    "check_transformer_preserve_dtypes")})
WRAPPING = {check: BUILT_IN_INIT for check in (
    "check_do_not_raise_errors_in_init_or_set_params", "check_dont_overwrite_parameters",
    "check_no_attributes_set_in_init")}
WRAPPING.update(check_mixin_order=MIXIN_ORDER, check_estimators_nan_inf=ANY_INPUT,
                check_transformer_data_not_an_array=ANY_INPUT)
NO_SPARSE = "puts the all-missing columns back with numpy.insert: dense input only"


def row(estimator, expected_failures=None, outside_contract=None):
    """One estimator class: an instance, the checks it fails on purpose ({check: reason}), or the
    reason it cannot go through scikit-learn's checks at all."""
    return pytest.param(estimator, expected_failures or {}, outside_contract, id=type(estimator).__name__)


ESTIMATORS = [
    row(QuickCodeMapper(), {
        "check_do_not_raise_errors_in_init_or_set_params": "sets unknown_value in __init__ (OrdinalEncoder reads it)",
        "check_dont_overwrite_parameters": "fit fills the OrdinalEncoder parameters its own __init__ does not take",
        "check_fit2d_predict1d": "OrdinalEncoder's own message for 1-D input differs from the one the check wants",
    }),
    row(ex.AllPassPreprocessingTransformer(), PASSING),
    row(ex.OptStandardScaler(), WRAPPING),
    row(ex.NumpyColumnSelector(), dict(PASSING, check_parameters_default_constructible=LIST_DEFAULTS)),
    row(ex.ColumnSelector([0]), dict(PASSING,
                                     check_dict_unchanged="transform records columns_selected_flag on the object",
                                     check_no_attributes_set_in_init="sets columns_selected_flag in __init__")),
    row(ex.NumpyReplaceMissingValues(["?"]), REPLACING),
    row(ex.NumpyReplaceUnknownValues(), dict(
        REPLACING, check_parameters_default_constructible=LIST_DEFAULTS,
        check_estimator_sparse_array="object columns of labels: no sparse input",
        check_estimator_sparse_matrix="object columns of labels: no sparse input",
        check_estimators_overwrite_params="fit fills the empty known_values_list in place with the learned labels")),
    row(ex.NumpyPermuteArray(), dict(PASSING, check_parameters_default_constructible=LIST_DEFAULTS)),
    row(ex.NumpyApplyAlongAxis(np.sum), outside_contract=(
        "its constructor takes *args and **kwargs for the applied function, which scikit-learn's "
        "get_params refuses; the exported pipelines rebuild it from its attributes instead")),
    row(ex.CatImputer("most_frequent", np.nan), dict(WRAPPING, check_dtype_object=ANY_INPUT,
                                                    check_estimator_sparse_tag=ANY_INPUT)),
    row(ex.CatEncoder("ordinal", "auto", np.float64, "error"), WRAPPING),
    row(ex.NumImputer("mean", np.nan), dict(WRAPPING, check_estimator_sparse_array=NO_SPARSE,
                                            check_estimator_sparse_matrix=NO_SPARSE, check_estimator_sparse_tag=NO_SPARSE)),
    row(ex.CompressStrings(), dict(PASSING, check_parameters_default_constructible=LIST_DEFAULTS)),
    row(ex.FloatStr2Float([]), dict(REPLACING, check_parameters_default_constructible=LIST_DEFAULTS)),
    row(ex.float32_transform(), dict(PASSING, check_transformer_preserve_dtypes="gives float32 whatever the input")),
    row(ex.boolean2float(), PASSING),
]

try:
    from orvane_libs.estimators.xgboost import XGBClassifier
except ImportError:  # the optional extra is not installed
    XGBClassifier = None
if XGBClassifier is not None:
    MULTILABEL = "the label encoder in front of the booster takes one label per row: no multilabel targets"
    ESTIMATORS.append(row(XGBClassifier(n_estimators=3, max_depth=2), {
        "check_classifiers_multilabel_output_format_decision_function": MULTILABEL,
        "check_classifiers_multilabel_output_format_predict": MULTILABEL,
        "check_classifiers_multilabel_output_format_predict_proba": MULTILABEL,
        "check_classifiers_multilabel_representation_invariance": MULTILABEL,
        "check_dont_overwrite_parameters": "fit refits the label encoder that __init__ creates",
        "check_estimators_overwrite_params": "fit refits the label encoder that __init__ creates",
    }))

CHECKED = [p.values[0] for p in ESTIMATORS if p.values[2] is None]
# A None reason marks a check listed by a shared table that the class passes.
_EXPECTED = {id(p.values[0]): {k: v for k, v in p.values[1].items() if v} for p in ESTIMATORS}


def _expected_failed_checks(estimator):
    return _EXPECTED.get(id(estimator), {})


@parametrize_with_checks(CHECKED, expected_failed_checks=_expected_failed_checks)
def test_scikit_learn_contract(estimator, check):
    check(estimator)


@pytest.mark.parametrize("estimator, expected, outside", [p for p in ESTIMATORS if p.values[2] is not None])
def test_classes_outside_the_contract_say_why(estimator, expected, outside):
    with pytest.raises(RuntimeError, match="varargs"):
        estimator.get_params()


def _data(estimator):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(30, 3))
    y = (X[:, 0] > 0).astype(int)
    return X, y


@pytest.mark.parametrize("estimator, expected, outside", ESTIMATORS)
@pytest.mark.parametrize("round_trip", [
    pytest.param(lambda o: pickle.loads(pickle.dumps(o, protocol=2)), id="pickle-2"),
    pytest.param(lambda o: pickle.loads(pickle.dumps(o, protocol=pickle.HIGHEST_PROTOCOL)), id="pickle-highest"),
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
])
def test_fitted_objects_round_trip(estimator, expected, outside, round_trip):
    X, y = _data(estimator)
    fitted = copy.deepcopy(estimator).fit(X, y)
    again = round_trip(fitted)
    assert type(again) is type(fitted)
    assert sorted(vars(again)) == sorted(vars(fitted))
    out, out_again = (fitted.predict(X), again.predict(X)) if hasattr(fitted, "predict") else \
        (fitted.transform(X), again.transform(X))
    np.testing.assert_array_equal(np.asarray(out_again), np.asarray(out))
