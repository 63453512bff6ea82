import logging

import numpy as np
import pytest

from orvane_libs.transformers import tiny_set_mapper
from orvane_libs.transformers.base_mapper import OrvaneTransformer
from orvane_libs.transformers.tiny_set_mapper import SmallDataTransformer
from orvane_libs.utils.hyper_specs import BooleanParameter


class Doubler(SmallDataTransformer):
    def __init__(self, factor=2):
        super().__init__()
        self.factor = factor

    def fit(self, X, y=None):
        self.seen_ = X.shape
        return self

    def transform(self, X):
        return X * self.factor

    def get_param_objects(self):
        return {"flag": BooleanParameter("flag", default=True)}


class FailingFit(Doubler):
    def fit(self, X, y=None):
        raise ValueError("cannot fit this")


class FailingTransform(Doubler):
    def transform(self, X):
        raise ValueError("cannot transform this")


class Interrupted(Doubler):
    def transform(self, X):
        raise KeyboardInterrupt


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane_libs")
    return lambda: [r for r in caplog.records if r.name == "orvane_libs"]


def test_module_frame():
    assert [n for n in vars(tiny_set_mapper) if not n.startswith("__")] == [
        "np", "logging", "OrvaneTransformer", "logger", "SmallDataTransformer"]
    assert tiny_set_mapper.logger is logging.getLogger("orvane_libs")
    assert SmallDataTransformer.__bases__ == (OrvaneTransformer,)
    assert SmallDataTransformer.__doc__ is None
    assert SmallDataTransformer.__abstractmethods__ == frozenset({"fit", "transform"})
    with pytest.raises(TypeError, match="Can't instantiate abstract class SmallDataTransformer"):
        SmallDataTransformer()
    only_fit = type("OnlyFit", (SmallDataTransformer,), {"fit": lambda self, X, y=None: self})
    with pytest.raises(TypeError, match="abstract method transform"):
        only_fit()


def test_valid_subclass(records):
    X = np.arange(4.0).reshape(2, 2)
    t = Doubler(3)
    assert vars(t) == {"factor": 3}
    assert np.array_equal(t.fit_transform(X), X * 3)
    assert t.is_valid(X) is True and t.seen_ == (2, 2)      # the probe fitted the instance
    assert np.array_equal(t.transform(X), X * 3)
    assert records() == []
    assert t.get_param_dist() == {"flag": [False, True]}


@pytest.mark.parametrize("cls, text", [(FailingFit, "cannot fit this"), (FailingTransform, "cannot transform this")])
def test_failing_trial(cls, text, records):
    assert cls().is_valid(np.zeros((2, 2))) is False
    [r] = records()
    assert r.levelno == logging.WARNING
    assert r.getMessage() == (f"Transfomer {cls.__name__}, error in fit_transform, "
                              f"type(X): <class 'numpy.ndarray'>, error={text}")
    assert r.exc_info[0] is ValueError and str(r.exc_info[1]) == text
    assert r.exc_info[2] is not None          # the record carries the traceback


def test_interrupt_passes_through(records):
    with pytest.raises(KeyboardInterrupt):
        Interrupted().is_valid(np.zeros((1, 1)))
    assert records() == []
