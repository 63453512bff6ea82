import inspect
import typing

import numpy as np
import pytest

from orvane_libs.transformers import field_mapper
from orvane_libs.transformers.base_mapper import OrvaneTransformer
from orvane_libs.transformers.field_mapper import ColumnTransformer
from orvane_libs.utils.hyper_specs import CategoricalParameter


class Recorder(ColumnTransformer):
    """Hooks that record their calls: a transformation appends the reference to a list."""

    def __init__(self, *args, answers=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []
        self.answers = answers

    def perform_transformation(self, X, column_ref):
        self.calls.append(("transform", X, column_ref))
        return X + [column_ref]

    def is_colref_valid(self, X, column_ref):
        self.calls.append(("valid", X, column_ref))
        return self.answers[column_ref] if self.answers else True

    def perform_delete(self, X, column_ref):
        self.calls.append(("delete", X, column_ref))
        return X + ["deleted"]

    def get_param_objects(self):
        return {"mode": CategoricalParameter("mode", ["b", "a"], "b")}


def test_module_frame_and_class():
    assert [n for n in vars(field_mapper) if not n.startswith("__")] == [
        "abc", "Union", "np", "OrvaneTransformer", "ColumnTransformer"]
    assert ColumnTransformer.__bases__ == (OrvaneTransformer,)
    assert ColumnTransformer.__abstractmethods__ == frozenset(
        {"perform_transformation", "is_colref_valid", "perform_delete"})
    assert "cols_to_be_transformed" in ColumnTransformer.__doc__
    assert "pass_x_and_col_ref_only" in ColumnTransformer.__doc__ and "delete_source_columns" in ColumnTransformer.__doc__
    sig = inspect.signature(ColumnTransformer.__init__)
    assert sig.parameters["cols_to_be_transformed"].annotation == typing.Union[list, int]
    assert [p.default for p in sig.parameters.values()][2:] == [False, False]
    assert inspect.signature(ColumnTransformer.fit).return_annotation == "ColumnTransformer"
    with pytest.raises(TypeError, match="Can't instantiate abstract class ColumnTransformer"):
        ColumnTransformer(0)
    partial = type("Partial", (ColumnTransformer,), {"perform_transformation": lambda self, X, c: X,
                                                      "is_colref_valid": lambda self, X, c: True})
    with pytest.raises(TypeError, match="abstract method perform_delete"):
        partial(0)


@pytest.mark.parametrize("cols, expected", [(3, [3]), (True, [True]), (np.int64(3), np.int64(3)), ((1, 2), (1, 2))])
def test_constructor(cols, expected):
    t = Recorder(cols)
    assert t.cols_to_be_transformed == expected and type(t.cols_to_be_transformed) is type(expected)
    assert (t.pass_x_and_col_ref_only, t.delete_source_columns) == (False, False)
    refs = [0, (1, 2)]
    assert Recorder(refs).cols_to_be_transformed is refs


def test_transform_chains_the_hooks():
    refs = [0, (1, 2), 5]
    t = Recorder(refs, delete_source_columns=True)
    X = []
    out = t.transform(X)
    assert out == [0, (1, 2), 5, "deleted"]
    inputs = [c[1] for c in t.calls]
    assert inputs[0] is X and inputs[1] == [0] and inputs[2] == [0, (1, 2)]
    assert t.calls[3][0] == "delete" and t.calls[3][2] is refs
    assert t.fit(X) is t and t.fit(X, [1]) is t
    t.calls.clear()
    assert t.fit_transform([]) == out


def test_tuple_references_are_iterated_and_deletion_switch():
    t = Recorder((1, 2), delete_source_columns=True)
    assert t.transform([]) == [1, 2, "deleted"]
    assert t.calls[-1][2] == (1, 2)
    X = []
    empty = Recorder([])
    assert empty.transform(X) is X and empty.calls == []
    for switch, deleted in [(0, False), (None, False), ([], False), (1, True), ([0], True)]:
        empty.delete_source_columns = switch
        assert (empty.transform(X) == ["deleted"]) is deleted


def test_is_valid_stops_at_first_refusal():
    t = Recorder([0, 1, 2], answers={0: True, 1: 0, 2: True})
    X = []
    assert t.is_valid(X) is False
    assert [c[2] for c in t.calls] == [0, 1] and all(c[1] is X for c in t.calls)
    assert Recorder([]).is_valid(X) is True
    assert Recorder([0, 1], answers={0: 1, 1: "yes"}).is_valid(X) is True


def test_hook_errors_propagate_and_base_hooks():
    t = Recorder(None)
    with pytest.raises(TypeError, match="not iterable"):
        t.transform([])
    for hook in ("perform_transformation", "is_colref_valid", "perform_delete"):
        with pytest.raises(NotImplementedError):
            getattr(ColumnTransformer, hook)(t, [], 0)


def test_hyper_parameters_of_a_column_transformer():
    t = Recorder([0])
    assert t.get_param_ranges() == ({"mode": ["a", "b"]}, {"mode": (0, 1, 1)})
    assert t.get_param_dist() == {"mode": ["a", "b"]}
