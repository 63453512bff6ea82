import os
import subprocess
import sys
import textwrap

import pytest

import orvane_libs


def _run_python(code, extra_path=None):
    """Runs `code` in a fresh interpreter that imports this orvane_libs (and `extra_path` first)."""
    paths = [os.path.dirname(os.path.dirname(orvane_libs.__file__))]
    if extra_path:
        paths.insert(0, str(extra_path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def run_python():
    return _run_python
