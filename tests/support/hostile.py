"""Hostile objects for the native loops that read a caller's containers.

A native loop that reads a list item, an array cell, a mapping value or an attribute and then calls
something that can run Python code (`__index__`, `__eq__`, `__hash__`, `__str__`, `__float__`, a
property) must not trust what it read before that call: the Python code may empty the container,
resize it or replace its items, which frees the objects the loop still points at.

`Hostile(action, value)` is such an object: each of its hooks first runs `action` (once, unless
`times` says otherwise) and then answers as `value` would (`__index__` returns `value`, `__str__`
returns `str(value)`, `__eq__` compares `value`, ...). `spoil(container)` builds the usual actions:
clear a list or mapping, set every cell of an object array to None, shrink or grow a list.

`run_table(run_python, cases, prelude=...)` runs a table of calls in one fresh interpreter (a fault
takes the interpreter down, and the sanitizer pass reports from there too) and returns each call's
outcome: "answered", "raised <Type>" or the interpreter died before it. A SystemError counts as a
fault of its own (a C API call left unchecked), never as a clean refusal.

`expand(entries, builders)` makes such a table from a list of calls, each container of a call
built hostile in turn with every kind of tests/support/hostile_columns.py.

Tests get this module from the `hostile` fixture of tests/conftest.py, or import it as `hostile`
where they build their tables (tests/conftest.py registers it under that name):

    def test_x(run_python, hostile):
        run, results = hostile.run_table(run_python, {"case": "f(Hostile(spoil(items), 0))"},
                                         prelude="items = [...]")
        hostile.check(run, results, "case")
"""
import pathlib
import re
import textwrap

HERE = pathlib.Path(__file__).resolve().parent

HOOKS = ("index", "int", "float", "bool", "eq", "ne", "lt", "hash", "str", "repr", "len", "iter", "attr")


class Hostile:
    """An object whose hooks run `action` before answering like `value`.

    hooks: the hooks that fire (all of HOOKS by default); the others answer without running action.
    times: how many hook calls run the action (1: only the first; None: every call).
    attrs: attribute names that fire when read (as a property would), answering `attr_value`.
    """

    def __init__(self, action, value=0, hooks=HOOKS, times=1, attrs=(), attr_value=None):
        object.__setattr__(self, "_action", action)
        object.__setattr__(self, "_value", value)
        object.__setattr__(self, "_hooks", frozenset(hooks))
        object.__setattr__(self, "_times", times)
        object.__setattr__(self, "_attrs", frozenset(attrs))
        object.__setattr__(self, "_attr_value", attr_value)
        object.__setattr__(self, "fired", 0)

    def _fire(self, hook):
        if hook not in self._hooks:
            return
        if self._times is not None and self.fired >= self._times:
            return
        object.__setattr__(self, "fired", self.fired + 1)
        self._action()

    def __index__(self):
        self._fire("index")
        return self._value.__index__() if hasattr(self._value, "__index__") else self._value

    def __int__(self):
        self._fire("int")
        return int(self._value)

    def __float__(self):
        self._fire("float")
        return float(self._value)

    def __bool__(self):
        self._fire("bool")
        return bool(self._value)

    def __eq__(self, other):
        self._fire("eq")
        return self._value == other

    def __ne__(self, other):
        self._fire("ne")
        return self._value != other

    def __lt__(self, other):
        self._fire("lt")
        return self._value < other

    def __gt__(self, other):
        self._fire("lt")
        return self._value > other

    def __le__(self, other):
        self._fire("lt")
        return self._value <= other

    def __ge__(self, other):
        self._fire("lt")
        return self._value >= other

    def __hash__(self):
        self._fire("hash")
        return hash(self._value)

    def __str__(self):
        self._fire("str")
        return str(self._value)

    def __repr__(self):
        self._fire("repr")
        return repr(self._value)

    def __len__(self):
        self._fire("len")
        return len(self._value)

    def __iter__(self):
        self._fire("iter")
        return iter(self._value)

    def __getattr__(self, name):
        # Only names not found the ordinary way arrive here.
        if name in self._attrs:
            self._fire("attr")
            return self._attr_value
        raise AttributeError(name)


def spoil(container, how="clear"):
    """An action that spoils `container` when run.

    how: "clear" empties a list or mapping, or sets every cell of an object array to None (which
    frees the cells the array held); "shrink" keeps only the first item of a list; "grow" appends
    a thousand items to a list; "replace" puts fresh objects of the same values into every list item
    or array cell (the old ones are freed, the values stay equal)."""
    def clear():
        if hasattr(container, "dtype"):
            container[...] = None
        else:
            container.clear()

    def shrink():
        del container[1:]

    def grow():
        container.extend([None] * 1000)

    def replace():
        if hasattr(container, "dtype"):
            import numpy as np
            for idx in np.ndindex(container.shape):
                container[idx] = _fresh(container[idx])
        else:
            container[:] = [_fresh(c) for c in container]

    return {"clear": clear, "shrink": shrink, "grow": grow, "replace": replace}[how]


def hlist(items, at=0, how="clear", **kw):
    """The list `items` whose item `at` spoils that same list (by `how`) when its hooks run."""
    lst = list(items)
    lst[at] = Hostile(spoil(lst, how), lst[at], **kw)
    return lst


def armed(h, action):
    """Arms a Hostile built with a harmless action (its hooks ran while it was put in place)."""
    object.__setattr__(h, "_action", action)
    object.__setattr__(h, "fired", 0)
    return h


def _fresh(value):
    # A new object equal to value: a text or number built anew, anything else as it is.
    if isinstance(value, str) and len(value) > 1:
        return value[:1] + value[1:]
    if type(value) is float:
        return float(repr(value))
    if type(value) is int:
        return int(str(value))
    return value


# The code run in the fresh interpreter: the prelude, then each case printed as soon as it ends, so
# that a case that takes the interpreter down still leaves the ones before it readable.
_DRIVER = """
import sys, warnings
warnings.simplefilter("ignore")
from hostile import Hostile, spoil, hlist, armed

def _outcome(code):
    env = dict(globals())
    try:
        exec(code, env)
        return "answered"
    except SystemError as e:
        return f"SystemError {e}"
    except Exception as e:
        return f"raised {type(e).__name__}"

for _name, _code in CASES.items():
    print(_name, "|", _outcome(_code), flush=True)
print("survived", flush=True)
"""


def run_table(run_python, cases, prelude="", timeout=600):
    """Runs every case (a name -> Python statements) in one fresh interpreter after `prelude`.

    Returns (run, results): the finished process and a mapping name -> outcome ("answered",
    "raised <Type>", "SystemError <message>"); a name missing from results did not finish (the
    interpreter died at or before it)."""
    code = textwrap.dedent(prelude) + f"\nCASES = {dict(cases)!r}\n" + _DRIVER
    run = run_python(code, extra_path=HERE, timeout=timeout)
    results = dict(line.split(" | ", 1) for line in run.stdout.splitlines() if " | " in line)
    return run, results


# The kinds of tests/support/hostile_columns.py that each of its builders takes.
ARRAY_KINDS = ("clear", "replace", "always", "dec", "dec-nan", "float", "tall")
LIST_KINDS = ("clear", "shrink", "replace", "dec", "dec-nan", "float")
COLUMN_KINDS = {"col": ARRAY_KINDS, "table": ARRAY_KINDS, "view": ARRAY_KINDS,
                "values": LIST_KINDS, "floats": LIST_KINDS, "indexes": LIST_KINDS}


def expand(entries, builders, kinds=COLUMN_KINDS):
    """The cases of a table of calls, each container of a call made hostile in turn.

    entries: name -> a call in which each capital letter of `builders` that appears as a word stands
    for a container; builders: letter -> the name of the builder that makes it (one of
    hostile_columns or of the prelude, called with a kind); kinds: builder name -> its kinds.
    For each letter of a call and each kind of its builder, the case "name[letter=kind]" builds that
    container of that kind and the others "plain", then makes the call."""
    cases = {}
    for name, call in entries.items():
        used = [c for c in builders if re.search(rf"\b{c}\b", call)]
        for hostile_one in used:
            for kind in kinds[builders[hostile_one]]:
                setup = "; ".join(f"{c} = {builders[c]}({kind if c == hostile_one else 'plain'!r})" for c in used)
                cases[f"{name}[{hostile_one}={kind}]"] = f"{setup}; {call}"
    return cases


_TABLES = {}


def run_table_once(run_python, cases, prelude="", timeout=600):
    """run_table for a table whose cases are separate tests: the first call runs the whole table in
    one interpreter, and every later call with the same table and prelude gets that run's results
    (in the same process: the tests of a table stay in one test file, which pytest-xdist's
    --dist loadfile hands to one worker)."""
    key = (prelude, tuple(cases.items()))
    if key not in _TABLES:
        _TABLES[key] = run_table(run_python, cases, prelude=prelude, timeout=timeout)
    return _TABLES[key]


def check(run, results, name, expected=None):
    """Asserts that case `name` finished cleanly: it answered or raised an ordinary exception (never
    a SystemError), and, with `expected`, that its outcome starts with that text."""
    assert name in results, f"the interpreter died at or before {name}:\n{run!r}"
    outcome = results[name]
    assert not outcome.startswith("SystemError"), outcome
    if expected is not None:
        assert outcome.startswith(expected), f"{name}: {outcome}"
