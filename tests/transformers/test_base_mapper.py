import abc
import inspect

import numpy as np
import pytest
from sklearn.base import TransformerMixin

from orvane_libs.mixins.optimization import OptimizationParametersMixin
from orvane_libs.transformers import base_mapper
from orvane_libs.transformers.base_mapper import OrvaneTransformer
from orvane_libs.utils.hyper_specs import IntegerParameter


class Doubler(OrvaneTransformer):
    def fit(self, X, y=None):
        self.fitted_ = super().fit(X, y)      # the abstract body answers None
        return self

    def transform(self, X):
        return X * 2

    def get_param_objects(self):
        return {"k": IntegerParameter("k", 1, 4, 2)}


def test_module_frame_and_bases():
    assert [n for n in vars(base_mapper) if not n.startswith("__")] == [
        "ABC", "abstractmethod", "sklearn", "np", "OptimizationParametersMixin", "OrvaneTransformer"]
    assert base_mapper.abstractmethod is abc.abstractmethod and base_mapper.np is np
    assert OrvaneTransformer.__bases__ == (abc.ABC, TransformerMixin, OptimizationParametersMixin)
    assert type(OrvaneTransformer) is abc.ABCMeta
    assert OrvaneTransformer.__abstractmethods__ == frozenset({"fit", "transform"})
    assert "fit()" in OrvaneTransformer.__doc__ and "transform()" in OrvaneTransformer.__doc__
    assert "TransformerMixin" in OrvaneTransformer.__doc__
    fit = inspect.signature(OrvaneTransformer.fit)
    assert str(fit) == "(self, X: numpy.ndarray, y: numpy.ndarray = None) -> 'OrvaneTransformer'"
    assert inspect.signature(OrvaneTransformer.transform).return_annotation is np.ndarray


@pytest.mark.parametrize("body", [{}, {"fit": lambda self, X, y=None: self}, {"transform": lambda self, X: X}])
def test_incomplete_subclass_is_refused(body):
    cls = type("Partial", (OrvaneTransformer,), body)
    with pytest.raises(TypeError, match="Can't instantiate abstract class Partial"):
        cls()
    with pytest.raises(TypeError, match="Can't instantiate abstract class OrvaneTransformer"):
        OrvaneTransformer()


def test_python_subclass_works():
    X = np.arange(6.0).reshape(3, 2)
    t = Doubler()
    assert t.fit(X) is t and t.fitted_ is None
    assert np.array_equal(t.transform(X), X * 2)
    assert np.array_equal(t.fit_transform(X), X * 2)
    assert OrvaneTransformer.transform(t, X) is None
    assert t.get_param_ranges() == ({"k": (1, 4, 2)}, {})
    assert t.get_param_dist() == {"k": [1, 2, 3, 4]}
    with pytest.raises(NotImplementedError):
        t.set_params({"k": 3})
