import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import get_tags

from orvane_libs.brivel.transforms import estimator_bridge
from orvane_libs.brivel.transforms.estimator_bridge import SEED, BrivelTransformer

BASE_PATH = "orvane_libs.brivel.transforms.estimator_bridge.BrivelTransformer"


class Example(BrivelTransformer):
    def __init__(self, fun=np.sqrt, name="sqrt", cols=None, model=None):
        super().__init__()
        self.fun = fun
        self.name = name
        self.cols = cols
        self.model = model

    def fit(self, X, y=None):
        self.width_ = np.asarray(X).shape[1]
        return self

    def transform(self, X):
        return np.asarray(X) * 2


class Nested:
    def get_params(self):
        return {"copy": True}


class Descriptor:
    def __init__(self, size):
        self.size = size
        self.asked = []

    def get_size(self):
        return self.size

    def get_candidate(self, index):
        self.asked.append(index)
        return (int(index), int(index) + 1)


def test_module_frame():
    assert SEED == 33 and type(SEED) is int
    assert BrivelTransformer.__module__ == "orvane_libs.brivel.transforms.estimator_bridge"
    assert BrivelTransformer.__doc__ is None
    from sklearn.base import TransformerMixin
    assert BrivelTransformer.__bases__ == (TransformerMixin,)
    names = [n for n in vars(BrivelTransformer) if not n.startswith("__") or n in ("__init__", "__repr__")]
    assert names[:10] == ["__init__", "get_params", "set_params", "__repr__", "_get_repr",
                          "reduce_count_of_candidates",
                          "reduce_count_of_candidates_from_search_space_descriptor",
                          "get_obj_clone_or_new_class_obj", "safe_concat_columns", "safe_computed_columns"]
    doc = BrivelTransformer.reduce_count_of_candidates_from_search_space_descriptor.__doc__
    assert "tree_desc" in doc and "returns list of candidates or None" in doc


def test_bare_instance():
    b = BrivelTransformer()
    assert b.get_params() == {} and b.get_params(deep=False) == {}
    assert repr(b) == str(b) == BASE_PATH + "()"
    assert isinstance(b.rng, np.random.Generator)
    assert b.rng.random() == np.random.default_rng(33).random()


def test_seed_read_at_construction(monkeypatch):
    monkeypatch.setattr(estimator_bridge, "SEED", 5)
    assert BrivelTransformer().rng.integers(1 << 30) == np.random.default_rng(5).integers(1 << 30)


def test_params_and_representation():
    e = Example(cols=[0, 2], model=Nested())
    assert list(e.get_params()) == ["fun", "name", "cols", "model"]
    assert repr(e) == (f"{__name__}.Example(fun = numpy.sqrt, name = 'sqrt', cols = [0, 2], "
                       f"model={__name__}.Nested(copy = True))")


@pytest.mark.parametrize("value, piece", [
    ("sqrt", "name = 'sqrt'"),
    (np.str_("sqrt"), "name = sqrt"),
    (np.add, "name = numpy.add"),
    (None, "name = None"),
    (1.5, "name = 1.5"),
    (StandardScaler, "name = <class 'sklearn.preprocessing._data.StandardScaler'>"),
    # texts UTF-8 cannot hold are shown as the interpreter holds them
    ("\udc80", "name = '\udc80'"),
    ("a\ud800b\U0001f600", "name = 'a\ud800b\U0001f600'"),
    (np.str_("\udc80"), "name = \udc80"),
    (["\udc80"], "name = ['\\udc80']"),
    (Example(fun=None, name="\udc80"), f"name={__name__}.Example(fun = None, name = '\udc80', cols = None, model = None)"),
])
def test_representation_pieces(value, piece):
    assert repr(Example(fun=None, name=value)) == f"{__name__}.Example(fun = None, {piece}, cols = None, model = None)"
    assert str(Example(fun=None, name=value)) == repr(Example(fun=None, name=value))


def test_missing_attribute_and_set_params():
    class Forgetful(BrivelTransformer):
        def __init__(self, a=1):
            super().__init__()

    with pytest.raises(KeyError):
        Forgetful().get_params()
    with pytest.raises(KeyError):
        repr(Forgetful())
    for kwargs in ({}, {"name": "x"}):
        with pytest.raises(NotImplementedError, match="^set_params not implemented yet$"):
            Example().set_params(**kwargs)


def test_self_reference_is_a_recursion_error():
    e = Example()
    e.model = e
    with pytest.raises(RecursionError):
        repr(e)


@pytest.mark.parametrize("cap", [None, 5.0, True, False, np.bool_(True), 5, 7])
def test_uncapped(cap):
    b = BrivelTransformer()
    cands = list("abcde")
    assert b.reduce_count_of_candidates(cands, cap) is cands
    d = Descriptor(5)
    assert b.reduce_count_of_candidates_from_search_space_descriptor(d, cap) is None
    assert d.asked == []


@pytest.mark.parametrize("cap", [2, np.int64(2), np.uint8(2)])
def test_capped_keeps_order_and_matches_numpy(cap):
    cands = list("abcde")
    expected = np.random.default_rng(33).choice(range(5), 2, replace=False)
    expected.sort()
    b = BrivelTransformer()
    got = b.reduce_count_of_candidates(cands, cap)
    assert got == [cands[i] for i in expected] and got is not cands
    again = b.reduce_count_of_candidates(cands, cap)
    rng = np.random.default_rng(33)
    rng.choice(5, 2, replace=False)
    second = np.sort(rng.choice(5, 2, replace=False))
    assert again == [cands[i] for i in second]
    d = Descriptor(5)
    assert BrivelTransformer().reduce_count_of_candidates_from_search_space_descriptor(d, cap) == \
        [(int(i), int(i) + 1) for i in expected]
    assert all(type(i) is np.int64 for i in d.asked)


def test_cap_zero_and_negative():
    b = BrivelTransformer()
    d = Descriptor(3)
    assert b.reduce_count_of_candidates([1], 0) == []
    assert b.reduce_count_of_candidates_from_search_space_descriptor(d, 0) == [] and d.asked == []
    empty = []
    assert b.reduce_count_of_candidates(empty, 0) is empty
    assert b.reduce_count_of_candidates_from_search_space_descriptor(Descriptor(0), 0) is None
    with pytest.raises(ValueError):
        b.reduce_count_of_candidates([1, 2], -1)
    cands = [1, 2]
    assert b.reduce_count_of_candidates(cands, 2 ** 70) is cands  # beyond the native range
    with pytest.raises(ValueError):
        b.reduce_count_of_candidates(cands, -(2 ** 70))


def test_large_space_draws_without_listing():
    d = Descriptor(10 ** 12)
    got = BrivelTransformer().reduce_count_of_candidates_from_search_space_descriptor(d, 3)
    assert len(got) == 3 and d.asked == sorted(d.asked)


def test_clone_or_new():
    b = BrivelTransformer()
    made = b.get_obj_clone_or_new_class_obj(StandardScaler)
    assert type(made) is StandardScaler
    obj = StandardScaler(with_mean=False)
    dup = b.get_obj_clone_or_new_class_obj(obj)
    assert dup is not obj and dup.with_mean is False
    assert b.get_obj_clone_or_new_class_obj(np.sqrt) is np.sqrt
    with pytest.raises(TypeError):
        b.get_obj_clone_or_new_class_obj(Descriptor)


def test_column_joining():
    X = np.arange(6.0).reshape(3, 2)
    assert BrivelTransformer.safe_computed_columns([], X, False) is X
    empty = BrivelTransformer.safe_computed_columns(None, X, True)
    assert empty.shape == (3, 0) and empty.dtype == np.float32
    block = np.ones((3, 2))
    joined = BrivelTransformer.safe_computed_columns([block], X, False)
    np.testing.assert_array_equal(joined, np.hstack([X, block]))
    only = BrivelTransformer.safe_computed_columns([block, block[:, :1]], X, 1)
    assert only.shape == (3, 3)
    np.testing.assert_array_equal(BrivelTransformer().safe_concat_columns([block], X), block)
    with pytest.raises(ValueError):
        BrivelTransformer.safe_computed_columns([np.ones((2, 1))], X, False)


def test_clone_pickle_pipeline_tags():
    e = Example(name="double")
    c = clone(e)
    assert type(c) is Example and c.get_params() == e.get_params()
    e.rng.random()
    p = pickle.loads(pickle.dumps(e))
    assert p.rng.random() == e.rng.random()
    assert copy.deepcopy(e).get_params()["name"] == "double"
    X = np.arange(6.0).reshape(3, 2)
    pipe = Pipeline([("scale", StandardScaler()), ("double", Example())]).fit(X)
    np.testing.assert_allclose(pipe.transform(X), StandardScaler().fit_transform(X) * 2)
    assert get_tags(e).transformer_tags is not None
    np.testing.assert_array_equal(Example().fit_transform(X), X * 2)
