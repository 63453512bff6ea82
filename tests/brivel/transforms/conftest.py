import importlib.util
import pathlib
import sys

import pytest


def _load_graph_stub():
    # Test files are imported by path (--import-mode=importlib), so the stand-in is registered
    # under its own name for the tests (and worker processes started by fork) to import.
    if "graph_stub" not in sys.modules:
        path = pathlib.Path(__file__).with_name("graph_stub.py")
        spec = importlib.util.spec_from_file_location("graph_stub", path)
        module = importlib.util.module_from_spec(spec)
        sys.modules["graph_stub"] = module
        spec.loader.exec_module(module)
    return sys.modules["graph_stub"]


@pytest.fixture
def make_graph():
    """make_graph(cap=None, multiprocessing=False, verdicts=None): a new transformation graph."""
    TransformationGraph = _load_graph_stub().TransformationGraph

    def make(cap=None, multiprocessing=False, verdicts=None):
        return TransformationGraph(cap, multiprocessing, verdicts)

    return make
