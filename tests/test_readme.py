"""Every Python block of the README runs as written, each in a fresh interpreter (a user pastes one
block into a file), and none star-imports a module. The README's test command is the one CI runs."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
CI_RUN = README.parent / ".ci" / "run"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), flags=re.S | re.M)


def test_readme_has_an_example_per_feature_group():
    assert len(BLOCKS) >= 7


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_block_runs(run_python, code):
    assert "import *" not in code
    run_python(code, timeout=300, check=True)


def test_the_readme_test_command_is_the_one_ci_runs():
    # The install and test command of the set-up commands, as .ci/run runs it in its fresh
    # environment (where pip is quiet).
    readme = re.findall(r"^ +python3 -m venv \.venv && \. \.venv/bin/activate && (.*\.\[test\].*)$",
                        README.read_text(encoding="utf-8"), flags=re.M)
    ci = re.findall(r"^(ORVANE_TEST_MODULES=ON .*)$", CI_RUN.read_text(encoding="utf-8"), flags=re.M)
    assert len(readme) == 1 and len(ci) == 1, (readme, ci)
    assert ci[0].replace("pip install -q ", "pip install ") == readme[0]
