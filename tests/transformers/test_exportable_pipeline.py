"""Exportable transformers inside scikit-learn pipelines: a complete preprocessing pipeline on a
mixed table with missing values, applied to new rows with unseen labels; cloning, parameter
search and pickling of the fitted pipeline."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import FeatureUnion, Pipeline

from orvane_libs.transformers import exportable as ex

nan = float("nan")
MARKERS = ["?", "", "-"]

# city, plan, age (numbers written as text), income
TRAIN = np.array([
    ["New York", "gold", "34", 52000.0],
    ["Paris", "basic", "?", 31000.0],
    ["New York", "basic", "51", nan],
    ["Los Angeles", "gold", "28", 47000.0],
    ["Paris", "", "45", 39000.0],
    [None, "basic", "39", 35000.0],
    ["New York", "gold", "n/a", 61000.0],
    ["Los Angeles", "basic", "22", 28000.0],
], dtype=object)
LABELS = np.array([1, 0, 1, 1, 0, 0, 1, 0])


def build():
    categorical = Pipeline([
        ("select", ex.ColumnSelector([0, 1])),
        ("unknown", ex.NumpyReplaceUnknownValues()),
        ("compress", ex.CompressStrings(dtypes_list=["char_str"] * 2, misslist_list=[MARKERS] * 2)),
        ("impute", ex.CatImputer("most_frequent", nan)),
        ("encode", ex.CatEncoder("onehot-dense", "auto", np.float64, "error")),
    ])
    numeric = Pipeline([
        ("select", ex.ColumnSelector([2, 3])),
        ("to_float", ex.FloatStr2Float(["float_str", "float_num"])),
        ("impute", ex.NumImputer("mean", nan)),
        ("scale", ex.OptStandardScaler()),
    ])
    return Pipeline([
        ("missing", ex.NumpyReplaceMissingValues(MARKERS)),
        ("union", FeatureUnion([("cat", categorical), ("num", numeric)])),
        ("float32", ex.float32_transform()),
    ])


def test_complete_pipeline_on_new_rows():
    pipe = build().fit(TRAIN)
    new = np.array([
        ["Berlin", "gold", "40", 50000.0],       # unseen city
        ["New York", "platinum", "?", nan],      # unseen plan, missing numbers
        ["Los Angeles", "basic", "30", 30000.0],
    ], dtype=object)
    Y = pipe.transform(new)
    assert Y.dtype == np.float32 and Y.shape == (3, 3 + 2 + 2)
    encoder = pipe.named_steps["union"].transformer_list[0][1].named_steps["encode"]
    cities, plans = [list(c) for c in encoder.categories_found]
    assert cities == ["LosAngeles", "NewYork", "Paris"] and plans == ["basic", "gold"]
    # unseen labels become the most frequent training label
    assert Y[0, :3].tolist() == [0, 1, 0] and Y[1, 3:5].tolist() == [1, 0]
    assert Y[2, :5].tolist() == [1, 0, 0, 1, 0]
    # missing numbers are imputed with the training means, then scaled
    num = pipe.named_steps["union"].transformer_list[1][1]
    scaler = num.named_steps["scale"].scaler
    ages = [34, 51, 28, 45, 39, 22]
    expect_age = (np.mean(ages) - scaler.mean_[0]) / scaler.scale_[0]
    assert Y[1, 5] == pytest.approx(expect_age, abs=1e-6)
    assert TRAIN[0, 0] == "New York"  # the caller's table is unchanged


def test_pipeline_clone_and_pickle():
    pipe = build()
    fitted = pipe.fit(TRAIN)
    again = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(again.transform(TRAIN), fitted.transform(TRAIN))
    fresh = clone(build())
    np.testing.assert_array_equal(fresh.fit_transform(TRAIN), build().fit_transform(TRAIN))
    assert repr(ex.CatEncoder("onehot", "auto", np.float64, "error")) == (
        "CatEncoder(categories='auto', dtype=<class 'numpy.float64'>, encoding='onehot',\n"
        "           handle_unknown='error')")


def test_grid_search_over_exportable_parameters():
    model = Pipeline([("prep", build()), ("clf", LogisticRegression())])
    grid = GridSearchCV(model, {
        "prep__union__num__scale__use_scaler_flag": [True, False],
        "prep__union__cat__encode__encoding": ["onehot-dense", "ordinal"],
    }, cv=2, error_score="raise")
    grid.fit(np.concatenate([TRAIN] * 3), np.concatenate([LABELS] * 3))
    assert len(grid.cv_results_["params"]) == 4
    best = grid.best_estimator_.named_steps["prep"]
    enc = best.named_steps["union"].transformer_list[0][1].named_steps["encode"]
    assert type(enc.encoder).__name__ == {"onehot-dense": "OneHotEncoder", "ordinal": "OrdinalEncoder"}[enc.encoding]


def test_sklearn_tags_and_params_of_every_class():
    from sklearn.utils import get_tags

    objs = [ex.ColumnSelector([0]), ex.NumpyColumnSelector(), ex.NumpyReplaceMissingValues(["?"]),
            ex.NumpyReplaceUnknownValues(), ex.NumpyPermuteArray(), ex.OptStandardScaler(),
            ex.CatImputer("most_frequent", "?"), ex.CatEncoder("ordinal", "auto", np.float64, "error"),
            ex.NumImputer("mean", nan), ex.AllPassPreprocessingTransformer(), ex.CompressStrings(),
            ex.FloatStr2Float([]), ex.float32_transform(), ex.boolean2float()]
    for o in objs:
        assert get_tags(o).transformer_tags is not None
        c = clone(o)
        assert type(c) is type(o) and c.get_params().keys() == o.get_params().keys()
        assert repr(o).startswith(type(o).__name__ + "(")
        o.set_params(**o.get_params(deep=False))
