import math
import sys

import numpy as np
import pandas as pd
import pytest

from orvane_libs.scorers.scorers import neg_root_mean_squared_error, neg_root_mean_squared_log_error


@pytest.mark.parametrize(
    "y_true, y_pred, expected",
    [
        (np.array([1, 3]), np.array([3, 1]), -math.log(2)),
        (pd.Series([2.0, 5.0]), pd.Series([2.0, 5.0]), 0.0),
        (np.array([[0, 1], [1, 0]]), np.array([[0, 1], [1, 0]]), 0.0),
    ],
)
def test_neg_rmsle(y_true, y_pred, expected):
    assert neg_root_mean_squared_log_error(y_true, y_pred) == pytest.approx(expected)


def test_neg_rmsle_equal_vectors_is_negative_zero():
    r = neg_root_mean_squared_log_error(y_true=np.array([1.0, 2.0]), y_pred=np.array([1.0, 2.0]))
    assert r == 0.0 and math.copysign(1.0, r) == -1.0


def test_neg_rmse():
    assert neg_root_mean_squared_error([0, 0], [3, 4]) == pytest.approx(-3.535534)
    assert neg_root_mean_squared_error(y_true=[0, 0], y_pred=[0, 0]) == 0.0


def test_two_dimensional_averaging():
    y_true = np.array([[0.0, 0.0], [0.0, 0.0]])
    y_pred = np.array([[3.0, 0.0], [4.0, 0.0]])
    # all elements at once for the log variant, per column then averaged for the other
    expected_log = -math.sqrt((math.log(4) ** 2 + math.log(5) ** 2) / 4)
    assert neg_root_mean_squared_log_error(y_true, y_pred) == pytest.approx(expected_log)
    assert neg_root_mean_squared_error(y_true, y_pred) == pytest.approx(-math.sqrt((12.5 + 0.0) / 2))


@pytest.mark.parametrize("value, check", [(-1.0, lambda r: r == -math.inf), (-2.0, math.isnan)])
def test_out_of_range_predictions_do_not_raise(value, check):
    with np.errstate(all="ignore"):
        r = neg_root_mean_squared_log_error(np.array([1.0, 1.0]), np.array([1.0, value]))
    assert check(r)


@pytest.mark.skipif(sys.flags.optimize > 0, reason="assertions are off under -O")
def test_errors():
    with pytest.raises(AssertionError) as info:
        neg_root_mean_squared_log_error(np.array([1, 2]), np.array([1, 2, 3]))
    assert info.value.args == ()
    with pytest.raises(ValueError):
        neg_root_mean_squared_error([1, 2], [1, 2, 3])
    with pytest.raises(TypeError):
        neg_root_mean_squared_log_error([1, 2], [1, 2])
    with pytest.raises(TypeError, match="unexpected keyword argument 'sample_weight'"):
        neg_root_mean_squared_error([1], [1], sample_weight=[1])
