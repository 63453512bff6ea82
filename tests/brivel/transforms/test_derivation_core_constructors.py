import re

import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

pytest.importorskip("orvane_libs.brivel.transforms.derivation_formulas")
from orvane_libs.brivel.transforms import derivation_core as dc  # noqa: E402

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def test_ta1_defaults():
    t = dc.TA1(np.sqrt, datatypes=["numeric"])
    assert t.name == "sqrt" and re.fullmatch("TA1-sqrt_" + UUID, t.uid) and t.long_name == t.uid
    assert t.feat_constraints == [] and t.apply_all is True and t.tgraph is None and t.col_names is None
    assert list(t.get_params()) == ["fun", "name", "datatypes", "feat_constraints", "tgraph", "apply_all",
                                    "col_names", "col_dtypes", "col_as_json_objects"]
    assert isinstance(t.rng, np.random.Generator)
    assert list(vars(t))[1:10] == ["fun", "tgraph", "apply_all", "col_names", "col_dtypes", "col_as_json_objects",
                                   "name", "datatypes", "feat_constraints"]


@pytest.mark.parametrize("make, name, prefix", [
    (lambda: dc.TA2(np.add, None, ["numeric"], None, ["numeric"], None), "add", "TA2-None_"),
    (lambda: dc.TGen(np.add, None, 2, [["numeric"]] * 2, [[]] * 2), "add", "Tgen-None_"),
    (lambda: dc.TB1(StandardScaler, None, ["numeric"], None), "StandardScaler", "TB1-None_"),
    (lambda: dc.TB2(StandardScaler, None, ["numeric"], None, ["numeric"], None), "StandardScaler", "TB2-None_"),
    (lambda: dc.TAM(PCA(), None), "PCA", "TAM-None_"),
    (lambda: dc.TAM(PCA, None), "PCA", "TAM-None_"),
])
def test_name_defaults_and_uids(make, name, prefix):
    t = make()
    assert t.name == name and re.fullmatch(re.escape(prefix) + UUID, t.uid) and t.long_name == t.uid
    t.get_params()



@pytest.mark.parametrize("make, prefix", [
    (lambda: dc.TA1(np.sqrt, name="\udc80", datatypes=["numeric"]), "TA1-\udc80_"),
    (lambda: dc.TA2(np.add, "\udc80", ["numeric"], None, ["numeric"], None), "TA2-\udc80_"),
    (lambda: dc.TAM(PCA(), "\udc80"), "TAM-\udc80_"),
])
def test_uid_of_a_name_without_utf8_form(make, prefix):
    t = make()
    assert re.fullmatch(re.escape(prefix) + UUID, t.uid) and t.long_name == t.uid
    assert "name = '\udc80'" in repr(t)


def test_constraint_lists_and_flags():
    t = dc.TA2(np.add, "sum", ["numeric"], None, ["numeric"], None)
    assert t.feat_constraints1 == [] and t.feat_constraints2 == [] and t._datatypes_converted is False
    fcs = [len]
    assert dc.TB1(StandardScaler, "s", ["numeric"], fcs).feat_constraints is fcs
    g = dc.TGen(StandardScaler(), "s", 1, [["numeric"]], [None])
    assert g.transform_type == "B" and g.feat_constraints_list == [None]
    assert dc.TGen(np.add, "s", 1, [["numeric"]], [[]]).transform_type == "A"


def test_tgen_checks():
    with pytest.raises(ValueError, match="^Need at least 1 argument. Provided 0$"):
        dc.TGen(np.add, "s", 0, [], [])
    with pytest.raises(ValueError, match=re.escape("Argument count does not match datatype_list (1) or fc_list (2)")):
        dc.TGen(np.add, "s", 2, [["numeric"]], [[], []])
    with pytest.raises(TypeError):
        dc.TGen(np.add, "s", 1, None, [[]])
    with pytest.raises(AttributeError):
        dc.TGen(StandardScaler(), None, 1, [["numeric"]], [[]])

    class Odd:
        @property
        def fit(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError):
        dc.TGen(Odd(), "odd", 1, [["numeric"]], [[]])


def test_namestr():
    t = dc.TA1(np.sqrt)
    value = object()
    assert t.namestr(value, {"a": value, "b": 1, "c": value}) == ["a", "c"]
