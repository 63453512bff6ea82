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
