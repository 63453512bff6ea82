"""Every Python block of the README runs as written, each in a fresh interpreter (a user pastes one
block into a file), and none star-imports a module."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), flags=re.S | re.M)


def test_readme_has_an_example_per_feature_group():
    assert len(BLOCKS) >= 7


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_block_runs(run_python, code):
    assert "import *" not in code
    run_python(code, timeout=300, check=True)
