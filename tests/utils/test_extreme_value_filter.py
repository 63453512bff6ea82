import inspect
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes

from orvane_libs.utils import extreme_value_filter as evf
from orvane_libs.utils.extreme_value_filter import calculate_boundaries, calculate_IQR, remove_outliers

NUMERICS = ["int16", "int32", "int64", "float16", "float32", "float64"]


def reference_fences(data, lower_q=0.25, upper_q=0.75, adjusted=True):
    """The interquartile rule written with pandas, to compare with."""
    q3, q1 = data.quantile(upper_q), data.quantile(lower_q)
    iqr = q3 - q1
    if not adjusted:
        return q1 - 1.5 * iqr, q3 + 1.5 * iqr
    q2, q875, q125 = data.quantile(0.5), data.quantile(0.875), data.quantile(0.125)
    mc = (((q3 - q2) - (q2 - q1)) / (q3 - q1) + ((q875 - q2) - (q2 - q125)) / (q875 - q125)) / 2
    a = pd.Series([-3.5 if v >= 0 else -4 for v in mc.values], index=mc.index)
    b = pd.Series([4 if v >= 0 else 3.5 for v in mc.values], index=mc.index)
    return q1 - 1.5 * np.exp(a * mc) * iqr, q3 + 1.5 * np.exp(b * mc) * iqr


def reference_mask(data, columns, adjusted=True):
    sub = data[columns]
    low, high = reference_fences(sub, adjusted=adjusted)
    return np.logical_or(sub < low, sub > high)


@pytest.fixture(params=[load_diabetes, load_breast_cancer], ids=["diabetes", "breast_cancer"])
def real(request):
    return request.param(as_frame=True).frame


def test_module_frame():
    names = [k for k, v in vars(evf).items() if callable(v) and getattr(v, "__module__", "") == evf.__name__]
    assert names == ["calculate_IQR", "calculate_boundaries", "remove_outliers"]
    sig = inspect.signature(remove_outliers)
    assert list(sig.parameters) == ["data", "columns", "lower_q", "upper_q", "replace_with_nan", "IQR_adjusted"]
    assert sig.parameters["columns"].annotation is list and sig.return_annotation is pd.DataFrame
    assert inspect.signature(calculate_IQR).return_annotation is tuple


def test_iqr_frame_and_series():
    df = pd.DataFrame({"a": [1.0, 2, 3, 4, 5], "b": [0.0, 0, 0, 10, 20]})
    q1, q3, iqr = calculate_IQR(df)
    pd.testing.assert_series_equal(q1, df.quantile(0.25))
    pd.testing.assert_series_equal(iqr, df.quantile(0.75) - df.quantile(0.25))
    assert calculate_IQR(df["a"], 0.1, 0.9) == (df["a"].quantile(0.1), df["a"].quantile(0.9),
                                                 df["a"].quantile(0.9) - df["a"].quantile(0.1))


@pytest.mark.parametrize("adjusted", [True, False])
def test_fences_match_the_rule_on_real_tables(real, adjusted):
    low, high = calculate_boundaries(real, IQR_adjusted=adjusted)
    exp_low, exp_high = reference_fences(real, adjusted=adjusted)
    pd.testing.assert_series_equal(low, exp_low)
    pd.testing.assert_series_equal(high, exp_high)


def test_fences_of_a_series_are_scalars():
    s = pd.Series([1.0, 2, 3, 4, 10, 20])
    low, high = calculate_boundaries(s)
    assert np.isscalar(low) and np.isscalar(high)


def test_symmetric_column_gets_the_plain_fences_and_zero_estimate_uses_minus_3_5():
    sym = pd.DataFrame({"s": np.arange(-10.0, 11.0)})
    assert [f.iloc[0] for f in calculate_boundaries(sym)] == [f.iloc[0] for f in
                                                             calculate_boundaries(sym, IQR_adjusted=False)]
    skew = pd.DataFrame({"r": np.r_[np.zeros(10), np.arange(1.0, 12.0) ** 2], "l": -np.r_[np.zeros(10),
                                                                                          np.arange(1.0, 12.0) ** 2]})
    low, high = calculate_boundaries(skew)
    exp_low, exp_high = reference_fences(skew)
    pd.testing.assert_series_equal(low, exp_low)
    pd.testing.assert_series_equal(high, exp_high)


@pytest.mark.parametrize("adjusted", [True, False])
@pytest.mark.parametrize("drop", [False, True])
def test_remove_outliers_matches_the_rule_on_real_tables(real, adjusted, drop):
    columns = list(real.columns[:6])
    expected = reference_mask(real, columns, adjusted)
    assert expected.values.any()
    data = real.copy()
    out = remove_outliers(data, columns, replace_with_nan=not drop, IQR_adjusted=adjusted)
    assert out is data
    if drop:
        pd.testing.assert_frame_equal(data, real[~expected.any(axis=1)])
    else:
        pd.testing.assert_frame_equal(data, real.where(~expected.reindex(columns=real.columns, fill_value=False)))


def test_fence_values_are_not_outliers_and_missing_values_stay():
    df = pd.DataFrame({"a": [0.0, 1, 2, 3, 4, 5, 6, 7, 8, np.nan, -9.0, 17.0, 100.0]})
    low, high = calculate_boundaries(df, IQR_adjusted=False)
    df.loc[10, "a"], df.loc[11, "a"] = low["a"], high["a"]
    low2, high2 = calculate_boundaries(df, IQR_adjusted=False)
    assert (low2["a"], high2["a"]) == (low["a"], high["a"])
    kept = remove_outliers(df.copy(), ["a"], IQR_adjusted=False)
    assert kept["a"].isna().tolist() == [False] * 9 + [True, False, False, True]
    dropped = remove_outliers(df.copy(), ["a"], replace_with_nan=False, IQR_adjusted=False)
    assert dropped.index.tolist() == list(range(12))


def test_equal_quartiles():
    df = pd.DataFrame({"a": [5.0] * 8 + [1.0, 9.0]})
    assert remove_outliers(df.copy(), ["a"], IQR_adjusted=False)["a"].isna().sum() == 2
    assert remove_outliers(df.copy(), ["a"])["a"].isna().sum() == 0


def test_integer_columns_are_blanked_without_warnings():
    df = pd.DataFrame({"i": np.array([1, 2, 3, 4, 5, 6, 7, 1000], dtype=np.int32),
                       "f": np.array([1, 2, 3, 4, 5, 6, 7, -1000], dtype=np.float32),
                       "h": np.array([1, 2, 3, 4, 5, 6, 7, 8], dtype=np.float16),
                       "k": np.arange(8, dtype=np.int64)})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        remove_outliers(df, ["i", "f", "h", "k"], IQR_adjusted=False)
    assert df.dtypes.astype(str).tolist() == ["float64", "float32", "float16", "int64"]
    assert df["i"].isna().tolist() == [False] * 7 + [True] and df["f"].isna().sum() == 1


def test_nullable_integer_column():
    df = pd.DataFrame({"a": pd.array([1, 2, 3, None, 5, 6, 7, 100], dtype="Int64")})
    remove_outliers(df, ["a"], IQR_adjusted=False)
    assert df["a"].isna().tolist() == [False, False, False, True, False, False, False, True]


def test_drop_by_position_with_repeated_labels():
    df = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6, 7, 100], "b": list("abcdefgh")},
                      index=pd.Index([0, 0, 1, 1, 2, 2, 3, 3], name="k"))
    out = remove_outliers(df, ["a"], replace_with_nan=False, IQR_adjusted=False)
    assert out is df
    assert df["a"].tolist() == [1.0, 2, 3, 4, 5, 6, 7] and df.index.tolist() == [0, 0, 1, 1, 2, 2, 3]
    assert df.index.name == "k"


@pytest.mark.parametrize("columns", [["a", "zz", "t"], ["a", "a"], ["t", "a"]])
def test_other_requested_columns_are_ignored(columns):
    df = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6, 7, 100], "t": list("abcdefgh"), "u": [1.0] * 7 + [100]})
    before = list(columns)
    remove_outliers(df, columns, IQR_adjusted=False)
    assert df["a"].isna().sum() == 1 and df["u"].isna().sum() == 0 and columns == before


@pytest.mark.parametrize("data, columns, error, words", [
    (pd.DataFrame({"a": [1]}), ("a",), TypeError, r"Argument 'columns' has incorrect type \(expected list, got tuple\)"),
    (None, ("a",), TypeError, "'columns'"),
    ([[1]], ["a"], TypeError, r"^Data type <class 'list'> is not supported. Use Pandas DataFrame.$"),
    (pd.DataFrame({"a": [1]}), None, TypeError, "not iterable"),
    (pd.DataFrame({"a": np.arange(3, dtype=np.uint8), "b": [True] * 3, "c": np.arange(3, dtype=np.int8)}),
     ["a", "b", "c"], ValueError, r"^Numerical columns names are missing.$"),
    (pd.DataFrame({"a": [1.0]}), ["b"], ValueError, "Numerical columns names are missing."),
])
def test_refusals_leave_the_frame(data, columns, error, words):
    before = data.copy() if isinstance(data, pd.DataFrame) else None
    with pytest.raises(error, match=words):
        remove_outliers(data, columns)
    if before is not None:
        pd.testing.assert_frame_equal(data, before)


def test_quantile_errors_pass_through():
    with pytest.raises(ValueError):
        remove_outliers(pd.DataFrame({"a": [1.0, 2.0]}), ["a"], lower_q=1.5)


@pytest.mark.parametrize("fences, expected", [
    # per-column fences listed in another order than the columns: matched by label
    ((pd.Series({"b": 2.0, "a": 0.0}), pd.Series({"b": 6.0, "a": 8.0})),
     [[False, True], [False, False], [True, True]]),
    # one fence for every column: pandas' own comparison
    ((2.0, 6.0), [[True, True], [False, False], [True, True]]),
])
def test_fences_come_from_the_module_function_by_name(monkeypatch, fences, expected):
    df = pd.DataFrame({"a": [1.0, 5.0, 9.0], "b": [1.0, 5.0, 9.0]})
    monkeypatch.setattr(evf, "calculate_boundaries", lambda *a: fences)
    remove_outliers(df, ["a", "b"])
    assert df.isna().values.tolist() == expected


# Quantile levels: crossed or out-of-range levels would give crossed fences that flag every row.

@pytest.mark.parametrize("lower_q, upper_q, error, words", [
    (0.8, 0.2, ValueError, r"lower_q must not be above upper_q, got lower_q=0\.8 and upper_q=0\.2"),
    (0.75, 0.25, ValueError, "lower_q must not be above upper_q"),
    (-0.1, 0.75, ValueError, r"lower_q must be from 0 to 1, got -0\.1"),
    (0.25, 1.5, ValueError, r"upper_q must be from 0 to 1, got 1\.5"),
    (float("nan"), 0.75, ValueError, "lower_q must be from 0 to 1, got nan"),
    (0.25, 10**400, ValueError, "upper_q must be from 0 to 1, got 1000"),
    (True, 0.75, ValueError, "lower_q must be a number from 0 to 1, not a bool"),
    (0.25, np.True_, ValueError, "upper_q must be a number from 0 to 1, not a bool"),
    ("0.25", 0.75, TypeError, "lower_q must be a number from 0 to 1, not str"),
    (0.25, None, TypeError, "upper_q must be a number from 0 to 1, not NoneType"),
    (0.25, [0.75], TypeError, "upper_q must be a number from 0 to 1, not list"),
    (Decimal("NaN"), 0.75, ValueError, "lower_q must be from 0 to 1, got NaN"),
    (Decimal("sNaN"), 0.75, ValueError, "lower_q must be from 0 to 1, got sNaN"),
    (0.25, Fraction(5, 4), ValueError, "upper_q must be from 0 to 1, got 5/4"),
    (Decimal("0.8"), np.array(0.2), ValueError, r"lower_q must not be above upper_q, got lower_q=0\.8 and upper_q=0\.2"),
    (np.array(True), 0.75, ValueError, "lower_q must be a number from 0 to 1, not a bool"),
    (0.25, 0.75 + 0j, TypeError, "upper_q must be a number from 0 to 1, not complex"),
    (np.complex128(0.25), 0.75, TypeError, "lower_q must be a number from 0 to 1, not complex128"),
    (np.array(0.25 + 0j), 0.75, TypeError, "lower_q must be a number from 0 to 1, not an array of complex128"),
    (np.array("0.25"), 0.75, TypeError, "lower_q must be a number from 0 to 1, not an array of <U4"),
    (np.array(0.25, dtype=object), 0.75, TypeError, "lower_q must be a number from 0 to 1, not an array of object"),
    (0.25, np.array([0.75]), TypeError, r"upper_q must be a number from 0 to 1, not an array of 1 dimension\(s\)"),
])
@pytest.mark.parametrize("drop", [False, True])
def test_invalid_levels_are_refused_before_the_frame_is_touched(lower_q, upper_q, error, words, drop):
    df = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6, 7, 100], "i": np.arange(8)})
    before = df.copy()
    with pytest.raises(error, match=words):
        remove_outliers(df, ["a", "i"], lower_q=lower_q, upper_q=upper_q, replace_with_nan=not drop)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("lower_q, upper_q", [(0, 1), (0.5, 0.5), (np.float32(0.1), 0.9), (1, 1), (0.0, 0.25)])
def test_levels_at_the_edges_are_taken(lower_q, upper_q):
    df = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6, 7, 100]})
    expected = reference_mask_at(df, ["a"], lower_q, upper_q, adjusted=False)
    remove_outliers(df, ["a"], lower_q=lower_q, upper_q=upper_q, IQR_adjusted=False)
    assert df["a"].isna().tolist() == expected["a"].tolist()


@pytest.mark.parametrize("lower_q, upper_q", [
    (Decimal("0.25"), np.array(0.75)), (Fraction(1, 4), Fraction(3, 4)), (np.array(0), np.array(1)),
    (np.int64(0), np.uint8(1)), (np.float16(0.25), Decimal("0.75")), (np.array(0.1, dtype=np.float32), 0.9),
    (Decimal(0), Decimal(1))])
@pytest.mark.parametrize("path", ["native", "module function"])
@pytest.mark.parametrize("drop", [False, True])
def test_any_real_level_is_taken(monkeypatch, lower_q, upper_q, path, drop):
    """Real numbers of any kind within [0, 1], and numeric arrays of no dimensions, are levels: the
    result is the one of the same levels as floats."""
    df = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6, 7, 100, -40], "i": np.arange(9)})
    expected = df.copy()
    remove_outliers(expected, ["a", "i"], float(lower_q), float(upper_q), not drop)
    if path == "module function":
        own = evf.calculate_boundaries
        monkeypatch.setattr(evf, "calculate_boundaries", lambda *a: own(*a))
    remove_outliers(df, ["a", "i"], lower_q, upper_q, not drop)
    pd.testing.assert_frame_equal(df, expected)


def reference_mask_at(data, columns, lower_q, upper_q, adjusted):
    sub = data[columns]
    low, high = reference_fences(sub, lower_q, upper_q, adjusted)
    return np.logical_or(sub < low, sub > high)


def reference_remove(data, columns, lower_q, upper_q, drop, adjusted):
    """What remove_outliers gives, written with pandas' quantile (NaN skipped, linear interpolation)."""
    mask = reference_mask_at(data, columns, lower_q, upper_q, adjusted)
    if drop:
        return data[~mask.any(axis=1).to_numpy()]
    out = data.copy()
    for c in columns:
        if mask[c].any():
            kind = out[c].dtype
            out[c] = out[c].astype(kind if kind.kind == "f" else "float64").where(~mask[c])
    return out


def awkward_frame(n, seed):
    """Columns that test the quantile arithmetic: ties, NaN, infinities, heavy tails, integer
    differences that wrap in their own type, an all-missing column, a constant column."""
    rng = np.random.default_rng(seed)
    f = rng.standard_t(2, n)
    f[rng.random(n) < 0.1] = np.nan
    ties = rng.integers(0, 4, n).astype(np.float64)
    inf = rng.standard_normal(n)
    inf[rng.random(n) < 0.05] = np.inf
    inf[rng.random(n) < 0.05] = -np.inf
    return pd.DataFrame({
        "f": f,
        "ties": ties,
        "inf": inf,
        "i16": rng.choice(np.array([-32768, -30000, 0, 30000, 32767], dtype=np.int16), n),
        "i32": rng.integers(-2**31, 2**31 - 1, n, dtype=np.int32),
        "i64": rng.choice(np.array([-2**63, -2**62, 0, 2**62, 2**63 - 1], dtype=np.int64), n),
        "big": rng.integers(-2**62, 2**62, n, dtype=np.int64) * 2 + 1,
        "none": np.full(n, np.nan),
        "const": np.full(n, 3.0),
        "text": rng.choice(["x", "y"], n),
    })


@pytest.mark.parametrize("n", [0, 1, 2, 5, 97, 1000])
@pytest.mark.parametrize("lower_q, upper_q", [(0.25, 0.75), (0.1, 0.9), (1 / 3, 0.7), (0.0, 1.0), (0.05, 0.05)])
@pytest.mark.parametrize("adjusted", [True, False])
@pytest.mark.parametrize("drop", [False, True])
def test_results_are_those_of_pandas_quantile(n, lower_q, upper_q, adjusted, drop):
    data = awkward_frame(n, seed=n)
    columns = [c for c in data.columns if c != "text"]
    expected = reference_remove(data, columns, lower_q, upper_q, drop, adjusted)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        out = remove_outliers(data, list(data.columns), lower_q, upper_q, not drop, adjusted)
    assert out is data
    pd.testing.assert_frame_equal(data, expected)


@pytest.mark.parametrize("make", [
    lambda: pd.DataFrame({"a": [-0.0, 0.0, 0.0, -0.0, 1.0, -1.0, 50.0, -0.0]}),        # zeros of both signs
    lambda: pd.DataFrame({"a": np.array([1, 2, 3, 4, 5, 6, 7, 90], dtype=np.float32)}),
])
def test_other_column_forms_give_pandas_results(make):
    data = make()
    expected = reference_remove(data, ["a"], 0.25, 0.75, False, True)
    remove_outliers(data, ["a"])
    pd.testing.assert_frame_equal(data, expected)
