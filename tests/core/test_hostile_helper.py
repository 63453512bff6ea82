"""The hostile-object helper itself: its objects fire as told and its driver reports each case."""
import numpy as np


def test_hooks_fire_once_and_answer_like_the_value(hostile):
    items = [1, 2, 3]
    h = hostile.Hostile(hostile.spoil(items), 2)
    assert h.__index__() == 2 and items == []
    items.extend([4, 5])
    assert h == 2 and hash(h) == hash(2) and str(h) == "2" and items == [4, 5]
    assert h.fired == 1


def test_spoil_actions(hostile):
    cells = np.array(["ab", 1.5, 7], dtype=object)
    before = [id(c) for c in cells]
    hostile.spoil(cells, "replace")()
    assert cells.tolist() == ["ab", 1.5, 7] and [id(c) for c in cells] != before
    hostile.spoil(cells)()
    assert cells.tolist() == [None] * 3
    items = [1, 2, 3]
    hostile.spoil(items, "shrink")()
    assert items == [1]
    hostile.spoil(items, "grow")()
    assert len(items) == 1001


def test_driver_reports_each_case(run_python, hostile):
    cases = {"answers": "sorted([Hostile(spoil(items), 1), 0])",
             "raises": "int(Hostile(spoil(items), 'x'))",
             "attr": "assert Hostile(spoil(items), attrs=('zone',), attr_value='Z').zone == 'Z' and not items"}
    run, results = hostile.run_table(run_python, cases, prelude="items = [1, 2]")
    for name in cases:
        hostile.check(run, results, name)
    assert results == {"answers": "answered", "raises": "raised ValueError", "attr": "answered"}
    assert run.stdout.splitlines()[-1] == "survived"
