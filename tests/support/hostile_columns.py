"""Columns, tables and value lists holding one hostile object, for the hostile case tables.

Each builder returns a new container whose hostile item spoils that very container (see
hostile.Hostile and hostile.spoil) the first time a hook of it runs (`times` says otherwise for the
"...-always" kinds):

    col(kind)      a 1-D object column of 8 cells (texts, numbers, a marker "?" and None)
    table(kind)    an (8, 2) object table; the hostile item is cell (1, 0)
    view(kind)     column 0 of such a table, a view of it (the spoil acts on the table)
    values(kind)   a list of markers / reference values / exclusions
    floats(kind)   a list of float reference values
    indexes(kind)  a list of column positions [0, 1, hostile 1]

Kinds: "plain" (no hostile item), "clear" (the container emptied: a list cleared, every cell of an
array set to None), "replace" (every item replaced by a fresh equal one), "shrink" (lists only: cut
to the first item), "always" (clear, at every hook call), "dec" / "dec-nan" (a Decimal subclass whose
comparisons run the spoil: pandas' null test compares a Decimal with itself, so a native null test
runs Python code for it; "dec-nan" is a NaN, null to that test), "float" (a numpy float64 subclass
whose comparisons and conversions run the spoil), "tall" (a column whose `shape` attribute claims far
more rows than its cells).
"""
import decimal

import numpy as np

from hostile import Hostile, spoil

CELLS = ["a", "b c", "?", "1.5", 2, 2.5, None, "d"]
ROWS = len(CELLS)


class HDec(decimal.Decimal):
    """A Decimal whose == and != first run `action` (the hash is Decimal's own)."""

    def __new__(cls, action, value="1"):
        self = super().__new__(cls, value)
        self.action = action
        return self

    def __eq__(self, other):
        self.action()
        return super().__eq__(other)

    def __ne__(self, other):
        self.action()
        return super().__ne__(other)

    __hash__ = decimal.Decimal.__hash__


class HFloat(np.float64):
    """A numpy float64 whose comparisons and float() first run `action`."""

    def __new__(cls, action, value=1.5):
        self = super().__new__(cls, value)
        self.action = action
        return self

    def _run(self):
        self.action()

    def __eq__(self, other):
        self._run()
        return super().__eq__(other)

    def __ne__(self, other):
        self._run()
        return super().__ne__(other)

    def __lt__(self, other):
        self._run()
        return super().__lt__(other)

    def __float__(self):
        self._run()
        return super().__float__()

    __hash__ = np.float64.__hash__


class Tall(np.ndarray):
    """An array whose `shape` attribute claims 100000 rows more than it has (its cells are as numpy
    holds them): a native loop must take its row count from the cells it reads."""

    @property
    def shape(self):
        real = np.ndarray.shape.__get__(self)
        return (real[0] + 100000,) + real[1:]


def _hostile(target, kind, value):
    if kind == "clear":
        return Hostile(spoil(target), value)
    if kind == "replace":
        return Hostile(spoil(target, "replace"), value)
    if kind == "shrink":
        return Hostile(spoil(target, "shrink"), value)
    if kind == "always":
        return Hostile(spoil(target), value, times=None)
    if kind == "dec":
        return HDec(spoil(target), "1.5")
    if kind == "dec-nan":
        return HDec(spoil(target), "NaN")
    if kind == "float":
        return HFloat(spoil(target), 1.5)
    raise ValueError(kind)


def col(kind="plain", cells=CELLS, value="b c"):
    a = np.empty(len(cells), dtype=object)
    a[:] = list(cells)
    if kind == "tall":
        return a.view(Tall)
    if kind != "plain":
        a[1] = _hostile(a, kind, value)
    return a


def table(kind="plain", cells=CELLS, value="b c"):
    t = np.empty((len(cells), 2), dtype=object)
    t[:, 0] = list(cells)
    t[:, 1] = list(reversed(cells))
    if kind == "tall":
        return t.view(Tall)
    if kind != "plain":
        t[1, 0] = _hostile(t, kind, value)
    return t


def view(kind="plain", cells=CELLS, value="b c"):
    return table(kind, cells, value)[:, 0]


def values(kind="plain", items=("?", "-"), value="?"):
    m = list(items)
    if kind in ("plain", "tall"):
        return m
    h = _hostile(m, kind, value)
    # A null Decimal goes first: it is read before the others.
    if kind in ("dec", "dec-nan"):
        m.insert(0, h)
    else:
        m.append(h)
    return m


def floats(kind="plain"):
    return values(kind, items=(2.5, 3.5), value=2.5)


def indexes(kind="plain"):
    i = [0, 1]
    if kind not in ("plain", "tall", "dec", "dec-nan", "float"):
        i.append(_hostile(i, kind, 1))
    return i
