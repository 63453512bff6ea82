import re

import numpy as np
import pytest
from sklearn.cluster import FeatureAgglomeration
from sklearn.decomposition import PCA, FastICA
from sklearn.kernel_approximation import Nystroem
from sklearn.preprocessing import KBinsDiscretizer, MinMaxScaler, OneHotEncoder, StandardScaler

pytest.importorskip("orvane_libs.brivel.transforms.derivation_formulas")
addons = pytest.importorskip("orvane_libs.brivel.transforms.derivation_addons")
from orvane_libs.brivel.transforms import derivation_core as dc  # noqa: E402
from orvane_libs.brivel.transforms import derivation_formulas as fm  # noqa: E402
from orvane_libs.utils import column_probes as cp  # noqa: E402

TB = dc.TransformBase
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"

NC = [cp.is_not_categorical]
# name -> (class, first argument or a test of it, dtype codes, constraints)
CATALOGUE = {
    "sqrt": ("TA1", np.sqrt, ["numeric"], [cp.is_non_negative, cp.is_not_categorical]),
    "log": ("TA1", np.log, ["numeric"], [cp.is_positive, cp.is_not_categorical]),
    "exp": ("TA1", np.exp, ["numeric"], NC),
    "round": ("TA1", np.rint, ["numeric"], NC),
    "square": ("TA1", np.square, ["numeric"], NC),
    "cube": ("TA1", fm.cube, ["numeric"], NC),
    "cbrt": ("TA1", np.cbrt, ["numeric"], NC),
    "tanh": ("TA1", np.tanh, ["float"], NC),
    "sin": ("TA1", np.sin, ["float"], NC),
    "cos": ("TA1", np.cos, ["float"], NC),
    "tan": ("TA1", np.tan, ["float"], NC),
    "abs": ("TA1", np.absolute, ["numeric"], NC),
    "sigmoid": ("TA1", fm.sigmoid, ["numeric"], NC),
    "freq": ("TB1", addons.Frequency, ["int"], [cp.is_lt80pc_unique_int]),
    "product": ("TA2", np.multiply, (["numeric"], ["numeric"]), (NC, NC)),
    "sum": ("TA2", np.add, (["numeric"], ["numeric"]), (NC, NC)),
    "diff": ("TA2", np.subtract, (["numeric"], ["numeric"]), (NC, NC)),
    "min": ("TA2", np.fmin, (["numeric"], ["numeric"]), (NC, NC)),
    "max": ("TA2", np.fmax, (["numeric"], ["numeric"]), (NC, NC)),
    "divide": ("TA2", np.true_divide, (["numeric"], ["numeric"]), (NC, NC)),
    "onehot": ("TB1", OneHotEncoder, ["int"], [cp.is_categorical, cp.is_positive]),
    "stdscaler": ("TB1", StandardScaler, ["numeric"], NC),
    "minmaxscaler": ("TB1", MinMaxScaler, ["numeric"], NC),
    "dtextr": ("TA1", fm.date_extract, ["int64"], [cp.is_epoch]),
    "pair": ("TGen", fm.hash_pair, [["int"], ["int"]], [[cp.is_lt80pc_unique_int]] * 2),
    "pca": ("TAM", PCA, None, None),
    "ica": ("TAM", FastICA, None, None),
    "nystroem": ("TAM", Nystroem, None, None),
    "featureagglomeration": ("TAM", FeatureAgglomeration, None, None),
    "groupbymean": ("TGen", addons.GroupByMean, [["int"], ["numeric"]], [[cp.is_lt80pc_unique_int], NC]),
    "groupbystd": ("TGen", addons.GroupByStd, [["int"], ["numeric"]], [[cp.is_lt80pc_unique_int], NC]),
    "groupbymin": ("TGen", addons.GroupByMin, [["int"], ["numeric"]], [[cp.is_lt80pc_unique_int], NC]),
    "groupbymax": ("TGen", addons.GroupByMax, [["int"], ["numeric"]], [[cp.is_lt80pc_unique_int], NC]),
    "groupbymedian": ("TGen", addons.GroupByMedian, [["int"], ["numeric"]], [[cp.is_lt80pc_unique_int], NC]),
    "nxor": ("TGen", addons.NXOR, [["numeric"], ["numeric"]], [NC, NC]),
    "binning": ("TGen", KBinsDiscretizer, [["numeric"]], [NC]),
    "clusterdbscan": ("TAM", addons.ClusterDBSCAN, None, None),
    "isoforestanomaly": ("TAM", addons.IsolationForestAnomaly, None, None),
    "speed": ("TGen", fm.speed, [["numeric"], ["int64"], ["int64"]], [[cp.is_distance], [cp.is_epoch], [cp.is_epoch]]),
    "distance": ("TGen", fm.distance, [["float"]] * 4, [[cp.is_latitude], [cp.is_longitude]] * 2),
    "m_distance": ("TGen", fm.m_distance, [["float"]] * 4, [[cp.is_latitude], [cp.is_longitude]] * 2),
}
INSTANCES = {"pca", "ica", "nystroem", "featureagglomeration", "binning"}
PREFIX = {"TA1": "TA1-", "TA2": "TA2-", "TB1": "TB1-", "TGen": "Tgen-", "TAM": "TAM-"}


def test_catalogue_holds_41_names():
    assert len(CATALOGUE) == 41


@pytest.mark.parametrize("name", CATALOGUE)
def test_factory_builds_every_entry(name, make_graph):
    cls, first, dtypes, fcs = CATALOGUE[name]
    graph = make_graph(cap=3)
    obj = TB.GetTransformObj(name, graph, False)
    assert type(obj) is getattr(dc, cls) and obj.name == name
    assert obj.tgraph is graph and obj.apply_all is False
    assert re.fullmatch(re.escape(PREFIX[cls] + name) + "_" + UUID, obj.uid) and obj.long_name == obj.uid
    held = obj.fun if cls in ("TA1", "TA2", "TGen") else obj.tans_class
    if name in INSTANCES:
        assert type(held) is first
    else:
        assert held is first
    if cls in ("TA1", "TB1"):
        assert obj.datatypes == dtypes and obj.feat_constraints == fcs
    elif cls == "TA2":
        assert (obj.datatypes1, obj.datatypes2) == dtypes and (obj.feat_constraints1, obj.feat_constraints2) == fcs
    elif cls == "TGen":
        assert obj.arg_count == len(dtypes) and obj.datatypes_list == dtypes and obj.feat_constraints_list == fcs
        assert obj.transform_type == ("A" if name in ("pair", "speed", "distance", "m_distance") else "B")
    repr(obj)


def test_factory_defaults_and_misses():
    obj = TB.GetTransformObj("sqrt")
    assert obj.tgraph is None and obj.apply_all is True
    assert TB.GetTransformObj(trName="nystroem").tans_class.n_components == 10
    b = TB.GetTransformObj("binning").fun
    assert (b.n_bins, b.encode, b.strategy) == (10, "ordinal", "uniform")
    for miss in ("SQRT", "", None, 5, "pairs"):
        assert TB.GetTransformObj(miss) is None
    a, b = TB.GetTransformObj("pca"), TB.GetTransformObj("pca")
    assert a.tans_class is not b.tans_class
    a, b = TB.GetTransformObj("freq"), TB.GetTransformObj("freq")
    assert a.tans_class is b.tans_class and a.datatypes is not b.datatypes
    assert a.feat_constraints is not b.feat_constraints
    assert dc.TransformBase().GetTransformObj("sqrt").name == "sqrt"


def test_name_lists():
    all_names = TB.GetAllTransformNames()
    assert len(all_names) == 31 and all_names[:3] == ["sqrt", "log", "round"] and all_names[-1] == "isoforestanomaly"
    assert set(CATALOGUE) - set(all_names) == {"tanh", "dtextr", "min", "exp", "onehot", "pair", "ica", "speed",
                                                "distance", "m_distance"}
    assert TB.GetAllUnaryTransformNames() == ["sqrt", "log", "round", "square", "cbrt", "tanh", "sin", "cos", "tan",
                                              "abs", "sigmoid", "freq", "dtextr"]
    assert TB.GetAllBinaryTransformNames() == ["product", "min", "max", "diff", "sum", "divide", "groupbystd",
                                               "groupbymean", "groupbymin", "groupbymax", "groupbymedian"]
    got = TB.GetCommutativeTransformNames()
    got.append("x")
    assert TB.GetCommutativeTransformNames() == ["product", "min", "max", "sum"]
    with pytest.raises(TypeError):
        TB.GetAllTransformNames(1)


@pytest.mark.parametrize("names, expected", [
    (["sqrt", "tanh", "sqrt", "exp", "nope"], ["sqrt"]),
    (["pca", "log", "sqrt", "log"], ["pca", "log", "sqrt"]),
    (["tanh", "exp"], []),
    ([], []),
    ("sqrt", []),
])
def test_validated_transform_names_keep_first_occurrence_order(names, expected):
    assert TB.ValidatedTransformNames(names) == expected


def test_validated_transform_names_errors():
    with pytest.raises(TypeError):
        TB.ValidatedTransformNames(5)
    with pytest.raises(TypeError):
        TB.ValidatedTransformNames([["sqrt"]])


def test_validated_transform_names_same_in_every_process(run_python):
    code = """
        from orvane_libs.brivel.transforms.derivation_core import TransformBase
        print(TransformBase.ValidatedTransformNames(["sum", "pca", "sqrt", "log", "cube", "nxor", "freq"]))
    """
    outs = {run_python(code).stdout for _ in range(3)}
    assert outs == {"['sum', 'pca', 'sqrt', 'log', 'cube', 'nxor', 'freq']\n"}
