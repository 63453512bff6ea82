"""An exported preprocessing pipeline: select, clean, impute, encode, convert and scale a mixed
table with missing values, then apply it to new rows that hold labels never seen in training."""
import numpy as np
from sklearn.pipeline import FeatureUnion, Pipeline

from orvane_libs.transformers.exportable import (
    CatEncoder, CatImputer, ColumnSelector, CompressStrings, FloatStr2Float, NumImputer,
    NumpyReplaceMissingValues, NumpyReplaceUnknownValues, OptStandardScaler, float32_transform)

markers = ["?", "", "-"]
# city, plan, age (written as text), income
train = np.array([
    ["New York", "gold", "34", 52000.0], ["Paris", "basic", "?", 31000.0],
    ["New York", "basic", "51", np.nan], ["Los Angeles", "gold", "28", 47000.0],
    ["Paris", "", "45", 39000.0], [None, "basic", "39", 35000.0],
    ["New York", "gold", "n/a", 61000.0], ["Los Angeles", "basic", "22", 28000.0],
], dtype=object)

categorical = Pipeline([
    ("select", ColumnSelector([0, 1])),
    ("unknown", NumpyReplaceUnknownValues()),            # labels unseen in training -> NaN
    ("compress", CompressStrings(dtypes_list=["char_str"] * 2, misslist_list=[markers] * 2)),
    ("impute", CatImputer("most_frequent", np.nan)),
    ("encode", CatEncoder("onehot-dense", "auto", np.float64, "error")),
])
numeric = Pipeline([
    ("select", ColumnSelector([2, 3])),
    ("to_float", FloatStr2Float(["float_str", "float_num"])),
    ("impute", NumImputer("mean", np.nan)),
    ("scale", OptStandardScaler()),
])
pipeline = Pipeline([
    ("missing", NumpyReplaceMissingValues(markers)),        # "?", "" and "-" -> NaN
    ("union", FeatureUnion([("cat", categorical), ("num", numeric)])),
    ("float32", float32_transform()),
])

pipeline.fit(train)
new_rows = np.array([["Berlin", "gold", "40", 50000.0], ["New York", "platinum", "?", np.nan]], dtype=object)
encoded = pipeline.transform(new_rows)
print("categories:", [list(c) for c in categorical.named_steps["encode"].categories_found])
print(encoded.dtype, encoded.shape)
print(np.round(encoded, 3))
