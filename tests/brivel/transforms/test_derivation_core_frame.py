import inspect
import logging

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("orvane_libs.brivel.transforms.derivation_formulas")
from orvane_libs.brivel.transforms import derivation_core as dc  # noqa: E402
from orvane_libs.brivel.transforms.estimator_bridge import BrivelTransformer  # noqa: E402
from orvane_libs.utils import column_probes, dtype_tools, pipeline_kit  # noqa: E402

MODULE = "orvane_libs.brivel.transforms.derivation_core"

CLASSES = ["AbstractCandidatesSpaceDescriptor", "SingletonCandidateSpaceDescriptor", "CandidatesSpaceDescriptor",
           "DatasetS", "MakeDFReady", "FS1", "FS2", "FS3", "Tproxy", "DataUtils", "TNoOp", "TA1", "TA2", "NSFA",
           "TGen", "TB1", "TB2", "TAM", "DropTransform", "TransformBase", "PreprocessDF"]


def test_namespace_order_and_bindings():
    names = list(vars(dc))
    imports = ["copy", "inspect", "logging", "multiprocessing", "operator", "random", "uuid", "ABC",
               "abstractmethod", "np", "pd", "FeatureAgglomeration", "PCA", "FastICA", "SelectKBest", "f_classif",
               "f_regression", "Nystroem", "KBinsDiscretizer", "MinMaxScaler", "OneHotEncoder", "StandardScaler"]
    tail = ["BrivelTransformer", "DataUtils", "VKR_raise_exception", "JSON_FUNCTION_NAME_TOKEN", "JSON_PARAMETER_TOKEN",
            "JSON_TYPE_TOKEN", "JSON_TYPE_FEATURE_VALUE", "JSON_TYPE_FUNCTION_VALUE", "logger",
            "resolve_basic_datatypes"] + [c for c in CLASSES if c != "DataUtils"]
    ordered = [n for n in names if n in set(imports + tail)]
    assert ordered == imports + tail
    assert dc.np is np and dc.pd is pd and dc.BrivelTransformer is BrivelTransformer
    assert dc.VKR_raise_exception is pipeline_kit.VKR_raise_exception
    assert column_probes in vars(dc).values()
    assert dc.DataUtils is not dtype_tools.DataUtils and hasattr(dc.DataUtils, "build_json_objects")
    assert not hasattr(dc, "__all__")
    assert dc.logger is logging.getLogger("orvane_libs")


def test_tokens():
    assert (dc.JSON_FUNCTION_NAME_TOKEN, dc.JSON_PARAMETER_TOKEN, dc.JSON_TYPE_TOKEN, dc.JSON_TYPE_FEATURE_VALUE,
            dc.JSON_TYPE_FUNCTION_VALUE) == ("functionName", "parameter", "type", "feature", "function")


BRIVEL = ["FS1", "FS2", "FS3", "Tproxy", "TNoOp", "TA1", "TA2", "NSFA", "TGen", "TB1", "TB2", "TAM", "DropTransform",
          "PreprocessDF"]


@pytest.mark.parametrize("name", CLASSES)
def test_classes_belong_to_the_module(name):
    cls = getattr(dc, name)
    assert cls.__module__ == MODULE and cls.__qualname__ == name
    assert issubclass(cls, BrivelTransformer) == (name in BRIVEL)


SIGNATURES = {
    "TA1": "(fun, name=None, datatypes=None, feat_constraints=None, tgraph=None, apply_all=True, col_names=None, "
           "col_dtypes=None, col_as_json_objects=None)",
    "TA2": "(fun, name, datatypes1, feat_constraints1, datatypes2, feat_constraints2, tgraph=None, apply_all=True, "
           "col_names=None, col_dtypes=None, col_as_json_objects=None)",
    "TGen": "(fun, name, arg_count, datatypes_list, feat_constraints_list, tgraph=None, apply_all=True, col_names=None, "
            "col_dtypes=None, col_as_json_objects=None)",
    "TB1": "(tans_class, name, datatypes, feat_constraints, tgraph=None, apply_all=True, col_names=None, "
           "col_dtypes=None, col_as_json_objects=None)",
    "TB2": "(tans_class, name, datatypes1, feat_constraints1, datatypes2, feat_constraints2, tgraph=None, "
           "apply_all=True)",
    "TAM": "(tans_class, name, tgraph=None, apply_all=True, col_names=None, col_dtypes=None, col_as_json_objects=None)",
    "TNoOp": "(fun, name, datatypes, feat_constraints, tgraph=None)",
    "NSFA": "(significance, protected_cols=None, analyzer=None)",
    "FS2": "(cols_ids_must_keep, additional_col_count_to_keep, ptype, eval_algo)",
    "Tproxy": "(trobj)",
}


@pytest.mark.parametrize("name, sig", SIGNATURES.items())
def test_constructor_signatures(name, sig):
    assert str(inspect.signature(getattr(dc, name))) == sig


def test_method_order_of_the_transforms():
    assert [k for k in vars(dc.TGen) if not k.startswith("_") or k == "__init__"] == [
        "__init__", "transform", "get_candidates_space_descriptor", "get_candidates", "get_candidates_sub",
        "combined_param_name", "namestr", "get_df_from_tuple_of_series", "fit", "all_fc_satisifed"]
    assert isinstance(vars(dc.TGen)["get_df_from_tuple_of_series"], staticmethod)
    assert str(inspect.signature(dc.TB2.fit)) == "(self, X, y)"
    assert str(inspect.signature(dc.TB2.get_candidates)) == "(self, df)"
    assert str(inspect.signature(dc.Tproxy.fit)) == "(self, X, y, col_names, col_dtypes)"
    with pytest.raises(TypeError):
        dc.TA2(np.add)


def test_resolve_basic_datatypes():
    assert len(dc.resolve_basic_datatypes(["numeric", "float"])) == 20
    assert dc.resolve_basic_datatypes(["numeric", "float"])[17:] == ["float16", "float32", "float64"]
    assert dc.resolve_basic_datatypes([]) == []
    assert dc.resolve_basic_datatypes(["int64"]) == ["int64"]
    assert dc.resolve_basic_datatypes(("Numeric", "int")) == ["Numeric"] + dc.DataUtils.IntDataTypes()
    with pytest.raises(TypeError):
        dc.resolve_basic_datatypes(None)


def test_dtype_lists_and_categories():
    du = dc.DataUtils
    assert len(du.NumericDataTypes()) == 17 and du.IntDataTypes() == du.NumericDataTypes()[:14]
    assert du.FloatDataTypes() == ["float16", "float32", "float64"]
    first = du.NumericDataTypes()
    first.append("x")
    assert du.NumericDataTypes() is not first and "x" not in du.NumericDataTypes()
    assert du.get_basic_types("integer") == du.get_basic_types("int") == du.IntDataTypes()
    assert du.get_basic_types("int64") == ["int64"]
    assert dc.DataUtils().get_basic_types("float") == du.FloatDataTypes()
    with pytest.raises(TypeError):
        du.get_basic_types()


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.longdouble, np.complex64, np.complex128])
def test_replace_nan_and_inf_in_place(dtype):
    a = np.array([1, np.nan, np.inf, -np.inf, 2], dtype=dtype)
    assert dc.DataUtils.replace_nan_and_inf(a) is a
    assert a.tolist() == np.array([1, 0, 0, 0, 2], dtype=dtype).tolist()


def test_replace_nan_and_inf_shapes_and_strides():
    rng = np.random.default_rng(1)
    big = rng.normal(size=(300, 200))
    big[rng.random(big.shape) < 0.05] = np.nan
    big[rng.random(big.shape) < 0.05] = -np.inf
    expected = np.where(np.isfinite(big), big, 0.0)
    for view in (big[:, ::3], big.T, big[::2], big[:, 5:6]):
        dc.DataUtils.replace_nan_and_inf(view)
    assert np.array_equal(big[:, ::3], expected[:, ::3]) and np.array_equal(big[::2], expected[::2])
    dc.DataUtils.replace_nan_and_inf(big)
    assert np.array_equal(big, expected)
    col = np.array([[np.nan], [1.0]])
    dc.DataUtils.replace_nan_and_inf(col)
    assert col.shape == (2, 1) and col.tolist() == [[0.0], [1.0]]
    zero_d = np.array(np.inf)
    dc.DataUtils.replace_nan_and_inf(zero_d)
    assert zero_d == 0
    swapped = np.array([np.nan, 1.0], dtype=">f8")
    dc.DataUtils.replace_nan_and_inf(swapped)
    assert swapped.tolist() == [0.0, 1.0]
    dc.DataUtils.replace_nan_and_inf(np.empty((0, 3)))


def test_replace_nan_and_inf_other_inputs():
    ints = np.array([1, 2])
    assert dc.DataUtils.replace_nan_and_inf(ints) is ints and ints.tolist() == [1, 2]
    objs = np.array([1.0, np.nan], dtype=object)
    with pytest.raises(TypeError):
        dc.DataUtils.replace_nan_and_inf(objs)
    assert objs[1] != objs[1]
    ro = np.array([1.0, np.nan])
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        dc.DataUtils.replace_nan_and_inf(ro)
    clean_ro = np.array([1.0, 2.0])
    clean_ro.flags.writeable = False
    assert dc.DataUtils.replace_nan_and_inf(clean_ro) is clean_ro
    s = pd.Series([1.0, np.nan, np.inf])
    assert dc.DataUtils.replace_nan_and_inf(s) is s and s.tolist() == [1.0, 0.0, 0.0]
    with pytest.raises(ValueError):
        dc.DataUtils.replace_nan_and_inf(pd.DataFrame({"a": [np.nan]}))


def test_all_feats_numeric(caplog):
    du = dc.DataUtils
    assert du.all_feats_numeric(np.zeros((2, 3))) is True
    assert du.all_feats_numeric(np.zeros((2, 3), dtype=np.int64)) is True
    assert du.all_feats_numeric(np.zeros((2, 0))) is True
    for dtype in (object, bool, complex):
        assert du.all_feats_numeric(np.zeros((2, 2), dtype=dtype)) is False
    with pytest.raises(IndexError):
        du.all_feats_numeric(np.zeros(3))
    with caplog.at_level(logging.DEBUG, logger="orvane_libs"), pytest.raises(Exception):
        du.all_feats_numeric(pd.DataFrame({"a": [1.0]}))


def test_unique_column_names(monkeypatch):
    du = dc.DataUtils
    name = "fresh"
    assert du.get_unique_column_name(name, ["a"]) is name
    got = du.get_unique_column_name("a", ["a"])
    assert got[:2] == "a-" and got[2:].isdigit() and len(got) == 3
    taken = ["a"] + ["a-%d" % i for i in range(10)]
    got = du.get_unique_column_name("a", taken)
    assert len(got) == 5 and got not in taken
    monkeypatch.setattr(dc.random, "randint", lambda a, b: 4)
    assert du.get_unique_column_name("a", ["a"]) == "a-4"
    with pytest.raises(TypeError):
        du.get_unique_column_name(5, [5])
    assert du.get_unique_column_name(5, []) == 5


def test_lineage_records():
    du = dc.DataUtils
    assert du.get_json_for_name(5) == {"featureName": "5", "type": "feature"}
    assert list(du.get_json_for_name(None)) == ["featureName", "type"]
    assert du.get_json_for_name(None)["featureName"] == "None"
    r = {"functionName": "sqrt", "type": "function", "parameter": [du.get_json_for_name("x")]}
    out = du.build_json_objects(["a", "b"], {"a": r})
    assert out[0] is r and out[1] == {"featureName": "b", "type": "feature"}
    assert du.build_json_objects([], {}) == []
    with pytest.raises(AttributeError):
        du.build_json_objects(["a"], None)
    with pytest.raises(TypeError):
        du.build_json_objects(5, {})


def test_dataset_holder_shares_the_pipeline_kit_behaviour():
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    for cls in (dc.DatasetS, pipeline_kit.DatasetS):
        d = cls(frame)
        assert d.df is frame
        d.AddNewColumns(np.log)
        assert list(d.df.columns) == ["a", "loga"]
        assert cls.GetTargetType(np.arange(100.0)) == "regression"
        assert cls.GetTargetType(np.array([0, 1] * 50)) == "classification"
    assert dc.DatasetS.__module__ == MODULE and dc.DatasetS is not pipeline_kit.DatasetS
