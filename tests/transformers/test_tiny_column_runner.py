import copy
import logging

import numpy as np
import pytest

from orvane_libs.transformers import tiny_column_runner
from orvane_libs.transformers.base_mapper import OrvaneTransformer
from orvane_libs.transformers.field_mapper import ColumnTransformer
from orvane_libs.transformers.tiny_column_runner import SmallDataColumnTransformer
from orvane_libs.transformers.tiny_set_mapper import SmallDataTransformer
from orvane_libs.utils.hyper_specs import IntegerParameter


def record(*cols):
    record.calls.append(cols)
    return cols[0] * 10 if cols else np.zeros(3)


class Runner(SmallDataColumnTransformer):
    """A column transformer written outside the library: multiplies columns by 10."""

    def __init__(self, *args, **kwargs):
        super().__init__(record, *args, **kwargs)

    def get_param_objects(self):
        return {"scale": IntegerParameter("scale", 1, 10, 10)}


@pytest.fixture
def X():
    record.calls = []
    return np.arange(9.0).reshape(3, 3)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane_libs")
    return lambda: [r for r in caplog.records if r.name == "orvane_libs"]


def test_module_frame_and_resolution_order():
    assert [n for n in vars(tiny_column_runner) if not n.startswith("__")] == [
        "abc", "logging", "numpy", "ColumnTransformer", "SmallDataTransformer", "logger",
        "SmallDataColumnTransformer"]
    mro = SmallDataColumnTransformer.__mro__
    assert mro[:4] == (SmallDataColumnTransformer, ColumnTransformer, SmallDataTransformer, OrvaneTransformer)
    assert mro[-2].__name__ == "OptimizationParametersMixin" and mro[-1] is object
    assert SmallDataColumnTransformer.is_valid is ColumnTransformer.is_valid
    assert SmallDataColumnTransformer.__abstractmethods__ == frozenset({"__init__"})
    assert SmallDataColumnTransformer.__doc__ is None


def test_direct_instantiation_is_refused():
    with pytest.raises(TypeError, match="abstract class SmallDataColumnTransformer with abstract method __init__"):
        SmallDataColumnTransformer(record, 0)


def test_constructor_chain():
    t = Runner(0)
    assert vars(t) == {"func": record, "cols_to_be_transformed": [0], "pass_x_and_col_ref_only": False,
                       "delete_source_columns": False}
    kwargs = {"delete_source_columns": True}
    t = Runner(cols_to_be_transformed=[1], **kwargs)
    assert t.delete_source_columns is True and kwargs == {"delete_source_columns": True}
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'cols_to_be_transformed'"):
        Runner()
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        Runner(0, bogus=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'func'"):
        SmallDataColumnTransformer.__init__(t)


def test_int_reference(X):
    t = Runner(1)
    out = t.fit_transform(X)
    assert out.shape == (3, 4) and np.array_equal(out[:, :3], X) and np.array_equal(out[:, 3], X[:, 1] * 10)
    assert len(record.calls) == 1 and np.array_equal(record.calls[0][0], X[:, 1])
    assert np.array_equal(Runner(-1).transform(X)[:, 3], X[:, 2] * 10)


@pytest.mark.parametrize("ref, positions", [((0, 2), [0, 2]), ((2, 0), [2, 0]), ((1,), [1]), ((), [])])
def test_tuple_reference(X, ref, positions):
    out = Runner([ref]).transform(X)
    [args] = record.calls
    assert len(args) == len(positions)
    for got, pos in zip(args, positions):
        assert got.ndim == 1 and np.array_equal(got, X[:, pos])
    assert out.shape == (3, 4)


@pytest.mark.parametrize("ref, pos", [((0, 3), 3), ((-1,), -1)])
def test_tuple_reference_out_of_range(X, ref, pos):
    with pytest.raises(AssertionError, match=rf"^Column out of range: {pos}, X has 3 columns\.$"):
        Runner([ref]).transform(X)
    assert record.calls == []


def test_pass_x_and_col_ref_only(X):
    seen = []

    def func(x, ref):
        seen.append((x, ref))
        return np.ones((x.shape[0], 2))

    class WholeX(SmallDataColumnTransformer):
        def __init__(self, *args, **kwargs):
            super().__init__(func, *args, pass_x_and_col_ref_only=True, **kwargs)

    out = WholeX([1, (0, 7)]).transform(X)
    assert out.shape == (3, 7)
    assert seen[0][0] is X and seen[0][1] == 1 and seen[1][1] == (0, 7)


def test_delete_source_columns(X):
    wide = np.arange(10.0).reshape(2, 5)
    assert np.array_equal(Runner(0).perform_delete(wide, [0, 2]), wide[:, [1, 3, 4]])
    out = Runner([0, 2], delete_source_columns=True).transform(X)
    assert np.array_equal(out, np.column_stack([X[:, 1], X[:, 0] * 10, X[:, 2] * 10]))


def test_custom_slice_into_tuple(X):
    class ListSlicer(Runner):
        def slice_into_tuple(self, X, column_ref_tuple):
            return [X[:, 0]]

    ListSlicer([(1, 2)]).transform(X)
    assert len(record.calls[0]) == 1


def test_is_valid_probes_each_reference(X, records):
    t = Runner([0, (0, 1)])
    assert t.is_valid(X) is True and len(record.calls) == 2 and records() == []
    assert Runner([(0, 3), 1]).is_valid(X) is False
    [r] = records()
    assert r.levelno == logging.WARNING
    assert r.getMessage() == ("Error accessing column reference (0, 3), X has type: ndarray, "
                              "error='Column out of range: 3, X has 3 columns.'")
    assert r.exc_info[0] is AssertionError


def test_failing_function_logs_one_warning(X, records):
    def bad(col):
        raise ValueError("bad")

    class Bad(SmallDataColumnTransformer):
        def __init__(self, *args, **kwargs):
            super().__init__(bad, *args, **kwargs)

    t = Bad([1, 2])
    assert t.is_colref_valid(X, 1) is False
    assert t.is_valid(X) is False
    rs = records()
    assert len(rs) == 2
    assert rs[0].getMessage() == "Error accessing column reference 1, X has type: ndarray, error='bad'"
    assert rs[0].exc_info[0] is ValueError and rs[0].exc_info[2] is not None
    with pytest.raises(ValueError, match="bad"):
        t.transform(X)


def test_short_result_is_invalid(X, records):
    class Short(SmallDataColumnTransformer):
        def __init__(self, *args, **kwargs):
            super().__init__(lambda col: col[:1], *args, **kwargs)

    assert Short(0).is_valid(X) is False and len(records()) == 1
    with pytest.raises(ValueError):
        Short(0).transform(X)


def test_interrupt_in_probe_passes_through(X, records):
    def stop(col):
        raise KeyboardInterrupt

    class Stop(SmallDataColumnTransformer):
        def __init__(self, *args, **kwargs):
            super().__init__(stop, *args, **kwargs)

    with pytest.raises(KeyboardInterrupt):
        Stop(0).is_valid(X)
    assert records() == []


def test_hyper_parameters_and_copies(X):
    t = Runner([0, (1, 2)])
    assert t.get_param_ranges() == ({"scale": (1, 10, 10)}, {})
    assert t.get_param_dist() == {"scale": list(range(1, 11))}
    c = copy.deepcopy(t)
    assert type(c) is Runner and vars(c) == vars(t)
    assert np.array_equal(c.transform(X), t.transform(X))


def test_loading_chain(run_python):
    code = (
        "import sys\n"
        "import orvane_libs.transformers.tiny_column_runner\n"
        "names = ['transformers.field_mapper', 'transformers.tiny_set_mapper', 'transformers.base_mapper',"
        " 'mixins.optimization', 'utils.hyper_specs', 'utils.count_spans']\n"
        "print(all('orvane_libs.' + n in sys.modules for n in names))\n"
    )
    out = run_python(code, check=True)
    assert out.stdout.strip() == "True"
