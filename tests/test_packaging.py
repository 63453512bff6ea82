"""The package names that pyproject.toml asks for are the ones constraints.txt pins, and each pin
lies within the range asked for: an install with the constraints then gets the tested set, and no
package slips in unpinned."""
import pathlib
import re

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

tomllib = pytest.importorskip("tomllib")

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))


def pins():
    found = {}
    for line in (ROOT / "constraints.txt").read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            m = re.fullmatch(r"([A-Za-z0-9_.\-]+)==([^\s;]+)", line)
            assert m, f"constraints.txt: {line!r} is not an exact pin"
            found[canonicalize_name(m.group(1))] = m.group(2)
    return found


def requirement_lists():
    yield "build-system.requires", PROJECT["build-system"]["requires"]
    yield "project.dependencies", PROJECT["project"]["dependencies"]
    for extra, items in PROJECT["project"]["optional-dependencies"].items():
        yield f"extra {extra}", items


REQUIREMENTS = [(where, text) for where, items in requirement_lists() for text in items]


def test_every_extra_is_checked():
    assert {"xgboost-wrapper", "test", "bench"} <= set(PROJECT["project"]["optional-dependencies"])


@pytest.mark.parametrize("where, text", REQUIREMENTS, ids=[f"{w}: {t}" for w, t in REQUIREMENTS])
def test_each_requirement_is_pinned_within_its_range(where, text):
    req = Requirement(text)
    pinned = pins()
    name = canonicalize_name(req.name)
    assert name in pinned, f"{where} asks for {req.name}, which constraints.txt does not pin"
    assert req.specifier.contains(pinned[name], prereleases=True), (
        f"{where} asks for {text}, but constraints.txt pins {req.name}=={pinned[name]}")
