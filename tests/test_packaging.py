"""The package names that pyproject.toml asks for are the ones constraints.txt pins, and each pin
lies within the range asked for: an install with the constraints then gets the tested set, and no
package slips in unpinned. The extras defined are the ones that install commands and texts name."""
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


def named_extras():
    """extra -> the files whose install commands (".[test]", "orvane-libs[xgboost-wrapper]") or
    text ("the extra `bench`") name it."""
    files = [ROOT / "README.md", ROOT / ".ci" / "run", ROOT / "constraints.txt"]
    for folder in ("bench", "examples", "dev", "src"):
        files += sorted(p for p in (ROOT / folder).rglob("*")
                        if p.is_file() and p.suffix in (".md", ".py", ".sh", ".cpp", ".hpp", ""))
    found = {}
    for path in files:
        text = path.read_text(encoding="utf-8", errors="replace")
        names = [n for m in re.finditer(r"(?:\.|orvane-libs)\[([\w,-]+)\]", text) for n in m.group(1).split(",")]
        names += re.findall(r"extra `([\w-]+)`", text)
        for name in names:
            found.setdefault(name, set()).add(str(path.relative_to(ROOT)))
    return found


def test_the_extras_defined_are_the_ones_install_commands_name():
    # pip only warns about an extra it does not know and installs without it; an extra that no
    # command or text names is one nobody installs.
    named = named_extras()
    defined = set(PROJECT["project"]["optional-dependencies"])
    assert not {n: w for n, w in named.items() if n not in defined}, "extras named but not defined"
    assert not defined - set(named), "extras defined that no install command or text names"


@pytest.mark.parametrize("where, text", REQUIREMENTS, ids=[f"{w}: {t}" for w, t in REQUIREMENTS])
def test_each_requirement_is_pinned_within_its_range(where, text):
    req = Requirement(text)
    pinned = pins()
    name = canonicalize_name(req.name)
    assert name in pinned, f"{where} asks for {req.name}, which constraints.txt does not pin"
    assert req.specifier.contains(pinned[name], prereleases=True), (
        f"{where} asks for {text}, but constraints.txt pins {req.name}=={pinned[name]}")
