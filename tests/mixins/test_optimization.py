import inspect
import typing

import pytest

from orvane_libs.mixins import optimization
from orvane_libs.mixins.optimization import OptimizationParametersMixin
from orvane_libs.utils.hyper_specs import (CategoricalParameter, IntegerParameter, NullParameter,
                                           get_param_dist_from_objects, get_param_ranges_from_objects)


class Tunable(OptimizationParametersMixin):
    def __init__(self, objects):
        self.objects = objects

    def get_param_objects(self):
        return self.objects


def test_module_frame_and_class():
    assert [n for n in vars(optimization) if not n.startswith("__")] == [
        "Iterable", "Tuple", "get_param_dist_from_objects", "get_param_ranges_from_objects",
        "OptimizationParametersMixin"]
    assert optimization.Iterable is typing.Iterable and optimization.Tuple is typing.Tuple
    assert optimization.get_param_dist_from_objects is get_param_dist_from_objects
    assert OptimizationParametersMixin.__bases__ == (object,)
    assert OptimizationParametersMixin.__doc__ == (
        "Detailed description of the hyperparameters that are available to optimize, and the ability to set them")
    assert [n for n in vars(OptimizationParametersMixin) if not n.startswith("__")] == [
        "get_param_objects", "get_param_ranges", "get_param_dist", "set_params", "get_tags"]
    sig = inspect.signature(OptimizationParametersMixin.set_params)
    assert sig.parameters["params"].annotation is dict and sig.return_annotation is None
    assert inspect.signature(OptimizationParametersMixin.get_param_ranges).return_annotation == typing.Tuple[dict, dict]
    assert inspect.signature(OptimizationParametersMixin.get_tags).return_annotation == typing.Iterable[str]
    assert inspect.signature(OptimizationParametersMixin.get_param_objects).return_annotation is dict


def test_unimplemented_hooks():
    m = OptimizationParametersMixin()
    for call in (m.get_param_objects, m.get_param_ranges, m.get_param_dist, lambda: m.set_params({}),
                 lambda: m.set_params(None)):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()


@pytest.mark.parametrize("bad, name", [([1], "list"), (typing.OrderedDict(), "OrderedDict"), ("x", "str")])
def test_set_params_checks_type_first(bad, name):
    with pytest.raises(TypeError, match=rf"^Argument 'params' has incorrect type \(expected dict, got {name}\)$"):
        OptimizationParametersMixin().set_params(bad)


def test_ranges_and_candidates_of_the_mapping():
    c = CategoricalParameter("c", list("bac"), "c")
    t = Tunable({"n": IntegerParameter("n", 1, 10, 5), "z": NullParameter("z"), "c": c})
    ranges, indices = t.get_param_ranges()
    assert ranges == {"n": (1, 10, 5), "c": ["a", "b", "c"]} and ranges["c"] is c.list
    assert indices == {"c": (0, 2, 2)}
    dist = t.get_param_dist()
    assert list(dist) == ["n", "c"]
    assert dist["n"] == [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]   # 10 candidates requested


def test_none_mapping_gives_new_empty_results():
    t = Tunable(None)
    a, b = t.get_param_ranges(), t.get_param_ranges()
    assert a == ({}, {}) and a[0] is not b[0]
    assert t.get_param_dist() == {} and t.get_param_dist() is not t.get_param_dist()


def test_module_functions_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(optimization, "get_param_dist_from_objects", lambda objects: {"patched": objects})
    assert Tunable({"a": 1}).get_param_dist() == {"patched": {"a": 1}}


def test_get_tags():
    t = Tunable({})
    with pytest.raises(AttributeError):
        t.get_tags()
    tags = ["small", "numeric"]
    t.orvane_tags = tags
    assert t.get_tags() is tags
