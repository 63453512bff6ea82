"""Every C API call whose result can signal failure is checked at once: an ignored failure leaves
a pending exception that surfaces later as SystemError or inside unrelated code. This test reads
the C++ sources (include/, src/) and lists the calls whose failure result is not tested."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SOURCES = sorted(p for d in ("include", "src") for p in (ROOT / d).rglob("*") if p.suffix in (".cpp", ".hpp"))

# Calls that return 0 on success and -1 on failure.
STATUS_CALLS = (
    "PySet_Add PySet_Discard PySet_Clear PyDict_SetItem PyDict_SetItemString PyDict_DelItem "
    "PyDict_DelItemString PyDict_Merge PyDict_Update PyList_Append PyList_Insert PyList_SetItem "
    "PyList_SetSlice PyList_Sort PyList_Reverse PyObject_SetItem PyObject_DelItem PyObject_SetAttr "
    "PyObject_SetAttrString PyObject_DelAttr PyObject_DelAttrString PyModule_AddObject "
    "PyModule_AddObjectRef PyModule_AddIntConstant PyModule_AddStringConstant PyType_Ready PyUnicode_READY"
).split()
# Predicates: 1 yes, 0 no, -1 failure (a test of == 1 or != 0 alone loses the failure).
PREDICATE_CALLS = (
    "PySet_Contains PyDict_Contains PySequence_Contains PyObject_IsTrue PyObject_Not PyObject_RichCompareBool "
    "PyObject_IsInstance PyObject_IsSubclass"
).split()
# Calls that report failure by returning NULL, where the new reference is owned at once.
NULL_CALLS_RE = re.compile(r"reinterpret_steal<[^>]*>\(\s*(Py\w+)\(")
STATUS_RE = re.compile(r"\b(%s)\(" % "|".join(STATUS_CALLS + PREDICATE_CALLS))
SET_DECL_RE = re.compile(r"\bpy::set\s*&?\s+(\w+)")
FAILURE_TEST = r"(<\s*0|==\s*-1|>=\s*0)"
STATUS_TEST = r"(<\s*0|==\s*-1|>=\s*0|!=\s*0|==\s*0)"


def _statement(text, start):
    """The text of the statement holding position `start`: from the line's start to its ';'."""
    line_start = text.rfind("\n", 0, start) + 1
    end = text.find(";", start)
    return text[line_start:end + 1]


def _assigned_name(stmt, call):
    m = re.search(r"(\w+)\s*=\s*[^=;]*?\b%s[(<]" % re.escape(call), stmt)
    return m.group(1) if m else None


def _followed_by_check(text, after, name, pattern):
    window = "\n".join(text[after:].split("\n")[:4])
    return re.search(pattern % re.escape(name), window) is not None


def unchecked_calls(path):
    text = path.read_text()
    code = re.sub(r"//[^\n]*", "", text)  # comments say things like "set.add(v)"
    found = []

    def where(pos):
        return f"{path.relative_to(ROOT)}:{code.count(chr(10), 0, pos) + 1}"

    for m in STATUS_RE.finditer(code):
        stmt = _statement(code, m.start())
        test = FAILURE_TEST if m.group(1) in PREDICATE_CALLS else STATUS_TEST
        # Tested in the statement, or handed on to the caller as the function's own status.
        if re.search(test, stmt) or re.search(r"\breturn\s+%s\(" % m.group(1), stmt):
            continue
        name = _assigned_name(stmt, m.group(1))
        end = code.find(";", m.start())
        if name and _followed_by_check(code, end, name, r"\b%s\s*" + test):
            continue
        found.append(f"{where(m.start())}: {m.group(1)} result not tested")
    for m in NULL_CALLS_RE.finditer(code):
        stmt = _statement(code, m.start())
        name = _assigned_name(stmt, "reinterpret_steal")
        end = code.find(";", m.start())
        if name and _followed_by_check(code, end, name, r"if \(!%s\b"):
            continue
        found.append(f"{where(m.start())}: NULL result of {m.group(1)} not tested (use ops::checked)")
    for name in set(SET_DECL_RE.findall(code)):
        for m in re.finditer(r"\b%s\.add\(" % re.escape(name), code):
            found.append(f"{where(m.start())}: pybind11's set::add does not check (use ops::set_add)")
    return found


def test_the_sources_are_found():
    if not (ROOT / "src").is_dir():
        pytest.skip("the C++ sources are not beside the tests")
    assert any(p.name == "module.cpp" for p in SOURCES)


def test_every_failure_result_is_tested():
    if not (ROOT / "src").is_dir():
        pytest.skip("the C++ sources are not beside the tests")
    problems = [p for path in SOURCES for p in unchecked_calls(path)]
    assert not problems, "unchecked C API calls:\n" + "\n".join(problems)


@pytest.mark.parametrize("snippet, bad", [
    ("if (PySet_Add(s, v) < 0) throw x;", False),
    ("PySet_Add(s, v);", True),
    ("int r = PyObject_IsTrue(o);\nif (r < 0) throw x;", False),
    ("bool t = PyObject_IsTrue(o) == 1;", True),
    ("if (PyList_Append(l, v) != 0) throw x;", False),
    ("int r = PyObject_IsTrue(o);\nreturn r;", True),
    ("py::object v = py::reinterpret_steal<py::object>(PyNumber_Add(a, b));", True),
    ("py::object v = py::reinterpret_steal<py::object>(PyNumber_Add(a, b));\nif (!v) throw x;", False),
    ("py::set seen;\nseen.add(v);", True),
    ("Groups g;\ng.add(v);", False),
])
def test_the_check_itself(tmp_path, snippet, bad):
    global ROOT
    path = tmp_path / "x.cpp"
    path.write_text(snippet + "\n")
    saved, ROOT = ROOT, tmp_path
    try:
        assert bool(unchecked_calls(path)) == bad
    finally:
        ROOT = saved
