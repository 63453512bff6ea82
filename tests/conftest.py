import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

import orvane_libs


class Run(subprocess.CompletedProcess):
    """The result of a fresh interpreter: its repr shows the command, the code and the output, so a
    failing `assert run.returncode == 0` tells what ran and what it printed."""

    def __init__(self, done, code):
        super().__init__(done.args, done.returncode, done.stdout, done.stderr)
        self.code = code

    def __repr__(self):
        flags = " ".join(self.args[1:-2])
        return (f"\n--- python {flags} -c <code> exited with {self.returncode}\n--- code:\n{self.code}"
                f"--- stdout:\n{self.stdout[-4000:]}\n--- stderr:\n{self.stderr[-4000:]}")


def _run_python(code, extra_path=None, flags=(), timeout=120, check=False):
    """Runs `code` in a fresh interpreter that imports this orvane_libs (and `extra_path` first).

    `flags` are interpreter options placed before -c (e.g. ("-O",) or ("-X", "faulthandler")).
    With `check`, a non-zero exit fails the test, showing the code and its output."""
    code = textwrap.dedent(code)
    paths = [os.path.dirname(os.path.dirname(orvane_libs.__file__))]
    if extra_path:
        paths.insert(0, str(extra_path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, *flags, "-c", code], env=env, capture_output=True, text=True,
                          timeout=timeout)
    run = Run(done, code)
    if check:
        assert run.returncode == 0, repr(run)
    return run


@pytest.fixture
def run_python():
    return _run_python


def _load_support(name):
    # Test files are imported by path (--import-mode=importlib), and tests/support is kept off
    # sys.path (its stand-in packages must stay absent unless a test asks for them): a helper module
    # of tests/support is registered under its own name, for test files to import as they are
    # collected.
    if name not in sys.modules:
        path = os.path.join(os.path.dirname(__file__), "support", f"{name}.py")
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


_load_support("hostile")


@pytest.fixture(scope="session")
def hostile():
    """tests/support/hostile.py: objects whose hooks spoil the container a native loop is reading,
    and a driver that runs a table of such calls in a fresh interpreter."""
    return _load_support("hostile")
