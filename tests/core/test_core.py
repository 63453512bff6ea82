"""The core layer seen from Python: function objects, argument binding, classes and errors."""
import abc
import inspect
import logging
import multiprocessing
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from orvane_libs import _core_probe as probe


def test_function_metadata():
    f = probe.square
    assert f.__name__ == "square"
    assert f.__qualname__ == "square"
    assert f.__module__ == "orvane_libs._core_probe"
    assert f.__doc__ == "Return x * x."
    assert str(inspect.signature(f)) == "(x)"
    assert f(7) == 49
    sig = inspect.signature(probe.describe)
    assert str(sig) == "(a, b=1, *args, c, d=2, **kwargs)"
    assert probe.describe.__defaults__ == (1,)
    assert probe.describe.__kwdefaults__ == {"d": 2}
    f.custom = "kept"
    assert f.__dict__["custom"] == "kept"


def test_binding_of_every_parameter_kind():
    got = probe.describe(1, 2, 3, 4, c=5, e=6)
    assert got == {"a": 1, "b": 2, "args": (3, 4), "c": 5, "d": 2, "kwargs": {"e": 6}}
    assert probe.describe(a=0, c=1)["b"] == 1
    assert probe.plain(1, y=2) == (1, 2, None)


def _python_twin(x, y, z=None):
    return x, y, z


_python_twin.__qualname__ = "plain"


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3, 4), {}),
    ((1,), {"x": 1}),
    ((1, 2), {"w": 3}),
    ((), {"y": 1}),
    ((1, 2, 3, 4), {"x": 1}),
])
def test_argument_errors_read_like_the_interpreters(args, kwargs):
    with pytest.raises(TypeError) as ours:
        probe.plain(*args, **kwargs)
    with pytest.raises(TypeError) as theirs:
        _python_twin(*args, **kwargs)
    assert str(ours.value) == str(theirs.value)


def test_keyword_only_errors():
    def describe(a, b=1, *args, c, d=2, **kwargs):
        pass
    describe.__qualname__ = "describe"
    for call in (lambda f: f(1), lambda f: f()):
        with pytest.raises(TypeError) as ours:
            call(probe.describe)
        with pytest.raises(TypeError) as theirs:
            call(describe)
        assert str(ours.value) == str(theirs.value)


def test_module_function_pickles_and_runs_in_a_pool(run_python):
    assert pickle.loads(pickle.dumps(probe.square)) is probe.square
    code = (
        "import multiprocessing as mp\n"
        "from orvane_libs._core_probe import square\n"
        "if __name__ == '__main__':\n"
        "    with mp.get_context('spawn').Pool(2) as pool:\n"
        "        print(pool.map(square, [1, 2, 3]))\n"
    )
    out = run_python(code, check=True)
    assert out.stdout.strip() == "[1, 4, 9]"


def test_estimator_protocol():
    s = probe.Scaler(factor=3.0)
    assert type(s).__module__ == "orvane_libs._core_probe"
    assert probe.Scaler.__doc__ == "Multiply every value by a factor."
    assert isinstance(s, BaseEstimator) and isinstance(s, TransformerMixin)
    assert str(inspect.signature(probe.Scaler)) == "(factor=2.0, copy=True)"
    assert s.get_params() == {"factor": 3.0, "copy": True}
    assert repr(s) == "Scaler(factor=3.0)"
    s.set_params(factor=4.0)
    c = clone(s)
    assert c is not s and c.get_params() == s.get_params()
    X = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(s.fit_transform(X), X * 4.0)
    assert vars(s) == {"factor": 4.0, "copy": True, "n_features_in_": 2, "scale_": 4.0}
    restored = pickle.loads(pickle.dumps(s))
    np.testing.assert_array_equal(restored.transform(X), X * 4.0)
    pipe = Pipeline([("scale", probe.Scaler(factor=0.5)), ("std", StandardScaler())])
    assert pipe.fit_transform(X).shape == (3, 2)
    pipe.set_params(scale__factor=10.0)
    assert pipe.named_steps["scale"].factor == 10.0


def test_python_subclass_calls_super():
    class Doubled(probe.Scaler):
        def __init__(self, factor=2.0, copy=True, extra=1):
            super().__init__(factor=factor, copy=copy)
            self.extra = extra

        def transform(self, X):
            return super().transform(X) * 2

    d = Doubled(factor=1.5, extra=3)
    assert d.get_params() == {"factor": 1.5, "copy": True, "extra": 3}
    np.testing.assert_array_equal(d.fit(np.ones((2, 2))).transform(np.ones((2, 2))), np.full((2, 2), 3.0))


def test_abstract_base():
    assert isinstance(probe.Runner, abc.ABCMeta)
    assert probe.Runner.__abstractmethods__ == frozenset({"run"})
    with pytest.raises(TypeError, match="Can't instantiate abstract class Runner"):
        probe.Runner()

    class Incr(probe.Runner):
        def run(self, x):
            return x + 1

    r = Incr.make("mine")
    assert r.label == "mine" and r.twice(1) == 3
    assert probe.Runner.kind() == "runner" and r.kind() == "runner"


def test_errors(caplog):
    with pytest.raises(AssertionError) as e:
        probe.raising("assert")
    assert e.value.args == ()
    with pytest.raises(ValueError) as e:
        probe.raising("from")
    assert isinstance(e.value.__cause__, KeyError)
    with pytest.raises(ValueError) as e:
        probe.raising("context")
    assert isinstance(e.value.__context__, KeyError) and e.value.__cause__ is None
    with caplog.at_level(logging.ERROR, logger="orvane_libs"):
        with pytest.raises(RuntimeError) as e:
            probe.raising("same")
    rec = caplog.records[-1]
    assert rec.getMessage() == "logged" and rec.exc_info[1] is e.value
    with pytest.raises(IndexError, match="index 7"):
        probe.raising("cpp")


def test_bare_assert_is_skipped_under_optimize(run_python):
    code = "from orvane_libs._core_probe import raising; print(raising('assert'))"
    out = run_python(code, flags=("-O",), check=True)
    assert out.stdout.strip() == "None"


def test_deep_recursion_raises_instead_of_crashing():
    class Loop(probe.Runner):
        def run(self, x):
            return self.twice(x)

    with pytest.raises(RecursionError):
        Loop().run(1)


def test_function_objects_support_weak_references():
    import weakref
    ref = weakref.ref(probe.square)
    assert ref() is probe.square
    s = probe.Scaler()
    method = weakref.WeakMethod(s.fit)
    assert method()(np.ones((1, 1))) is s


@pytest.mark.parametrize("configure, shown", [("", False), ("logging.basicConfig()", True)])
def test_log_records_reach_stderr_only_through_the_applications_handlers(run_python, configure, shown):
    out = run_python(f"""
        import logging
        {configure}
        from orvane_libs._core_probe import raising
        try:
            raising("same")
        except RuntimeError:
            pass
        assert logging.getLogger("orvane_libs").hasHandlers()
        """)
    assert out.returncode == 0, out.stderr
    assert ("logged" in out.stderr) is shown, out.stderr
