import importlib
import pathlib
import sys

import pytest

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"


def _forget_platform():
    for name in [n for n in sys.modules if n == "lumbra" or n.startswith("lumbra.")]:
        del sys.modules[name]


@pytest.fixture
def fair_platform(monkeypatch):
    """The stand-in of the caller's fairness-aware splitter, importable for one test."""
    _forget_platform()
    monkeypatch.syspath_prepend(str(SUPPORT))
    util = importlib.import_module("lumbra.lib.tolvik.util")
    util.calls.clear()
    yield util
    _forget_platform()


@pytest.fixture
def no_platform():
    """The caller's platform is absent (as on this machine)."""
    _forget_platform()
    yield
    _forget_platform()


@pytest.fixture
def splitter_spy(monkeypatch):
    """spy(module): records the keywords of every call of module.train_test_split (looked up at call time)."""
    from sklearn.model_selection import train_test_split

    def spy_on(module):
        seen = []

        def spy(*arrays, **kw):
            seen.append(kw)
            return train_test_split(*arrays, **kw)

        monkeypatch.setattr(module, "train_test_split", spy)
        return seen

    return spy_on
