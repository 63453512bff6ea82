import inspect

import numpy as np
import pytest

from orvane_libs.utils import count_spans
from orvane_libs.utils.count_spans import uniform_integers


@pytest.mark.parametrize("rmin, rmax, size, expected", [
    (0, 10, 5, [0, 2, 4, 6, 8, 10]),
    (0, 7, 4, [0, 2, 4, 6, 7]),
    (0, 3, 2, [0, 2, 3]),          # 2.5 rounds to the even 2
    (0, 11, 2, [0, 6, 11]),        # 6.5 rounds to the even 6
    (1, 10, 4, [1, 4, 7, 10]),
    (0, 10, 1, [0, 10]),
    (0, 1, 10, [0, 1]),
    (0, 10, 100, list(range(11))),
    (5, 5, 3, [5]),
    (-4, 4, 2, [-4, 1, 4]),
    (0, 10, 2.5, [0, 5, 10]),
])
def test_grid(rmin, rmax, size, expected):
    out = uniform_integers(rmin, rmax, size)
    assert out == expected
    assert type(out) is list and all(type(v) is int for v in out)
    assert len(out) <= rmax - rmin + 1


def test_keywords_numpy_integers_and_frame():
    assert uniform_integers(rmin=0, rmax=10, size=5) == [0, 2, 4, 6, 8, 10]
    assert uniform_integers(np.int64(0), np.int32(7), np.int64(4)) == [0, 2, 4, 6, 7]
    assert list(vars(count_spans))[-1] == "uniform_integers"
    assert str(inspect.signature(uniform_integers)) == "(rmin, rmax, size)"
    assert uniform_integers.__doc__.startswith(
        "This method returns an integer array of roughly evenly spaced integers including rmin and rmax.")


@pytest.mark.parametrize("args, error", [
    ((0, 10, None), TypeError),
    ((0, 10, 0), ValueError),
    ((0, 10, -3), ValueError),
    ((0, 10, float("nan")), ValueError),
    ((5, 3, 2), ValueError),
    ((0.5, 3, 2), TypeError),
    ((0, "3", 2), TypeError),
    ((0, 3, "2"), TypeError),
])
def test_outside_preconditions(args, error):
    with pytest.raises(error):
        uniform_integers(*args)


def test_missing_argument():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'size'"):
        uniform_integers(0, 3)
