import inspect
import json
import os
import pickle
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.special

from orvane_libs.brivel.transforms import derivation_formulas as F

FIELDS = ["day", "week", "month", "year", "dayofweek", "hour"]


def test_module_frame():
    names = [n for n in vars(F) if not n.startswith("__")]
    assert names == ["scipy", "pd", "np", "date_extract", "dummyret2", "hash_pair", "distance",
                     "m_distance", "speed", "cube", "sigmoid"]
    assert list(inspect.signature(F.speed).parameters) == ["distance", "time1", "time2"]
    assert F.distance(lat1=0, long1=0, lat2=3, long2=4) == 5.0
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        F.cube()
    assert pickle.loads(pickle.dumps(F.hash_pair)) is F.hash_pair


def test_scalar_formulas():
    assert F.distance(0, 0, 3, 4) == 5.0 and F.distance(1.5, 2, 1.5, 2) == 0.0
    assert F.m_distance(0, 0, 3, 4) == 7
    assert F.speed(10, 2, 4) == 5.0 and F.speed(10, 4, 2) == -5.0
    with pytest.raises(ZeroDivisionError):
        F.speed(1, 2, 2)
    assert F.cube(1.5) == 3.375 and F.sigmoid(0) == 0.5
    x = np.arange(3)
    pair = F.dummyret2(x)
    assert pair[0] is x and pair[1].tolist() == [0, 2, 4] and F.dummyret2(3) == (3, 6)


@pytest.fixture
def coords():
    rng = np.random.default_rng(7)
    return [rng.normal(size=500) * 50 for _ in range(4)]


def test_distances_match_numpy(coords):
    a, b, c, d = coords
    np.testing.assert_array_equal(F.distance(a, b, c, d), ((a - c) * (a - c) + (b - d) * (b - d)) ** 0.5)
    np.testing.assert_array_equal(F.m_distance(a, b, c, d), abs(a - c) + abs(b - d))
    f = [v.astype(np.float32) for v in coords]
    got = F.distance(*f)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, ((f[0] - f[2]) * (f[0] - f[2]) + (f[1] - f[3]) * (f[1] - f[3])) ** 0.5)
    mixed = F.distance(f[0], b, c, d)
    assert mixed.dtype == np.float64
    # column slices of a 2-D table (strided views), as the derivation transforms hand them
    X = np.column_stack(coords)
    np.testing.assert_array_equal(F.m_distance(X[:, 0], X[:, 1], X[:, 2], X[:, 3]), abs(a - c) + abs(b - d))
    ints = [np.array([0, 1]), np.array([0, 1]), np.array([3, 1]), np.array([4, 2])]
    np.testing.assert_array_equal(F.m_distance(*ints), np.array([7, 1]))
    with pytest.raises(ValueError):
        F.distance(a, b, c, d[:3])


def test_series_keep_pandas_semantics(coords):
    a, b, c, d = (pd.Series(v, index=np.arange(500) + 10, name="p") for v in coords)
    got = F.distance(a, b, c, d)
    pd.testing.assert_series_equal(got, ((a - c) * (a - c) + (b - d) * (b - d)) ** 0.5)
    b2 = b.rename("q")
    pd.testing.assert_series_equal(F.m_distance(a, b2, c, d), abs(a - c) + abs(b2 - d))
    shifted = c.copy()
    shifted.index = shifted.index + 1  # aligned by label: NaN where a label is missing
    pd.testing.assert_series_equal(F.distance(a, b, shifted, d), ((a - shifted) ** 2 + (b - d) ** 2) ** 0.5)


@pytest.mark.parametrize("dist, t1, t2", [
    (np.array([10.0, 3.0, 0.0]), np.array([2, 5, 7]), np.array([4, 2, 7])),
    (np.array([10, 3, 0]), np.array([2, 5, 7]), np.array([4, 2, 7])),
    (np.array([10.0, 3.0, 0.0], np.float32), np.array([2, 5, 7]), np.array([4, 2, 7])),
    (np.array([10.0, 3.0, 0.0]), np.array([2.0, 5.0, 7.0]), np.array([4.0, 2.0, 7.0])),
    (np.array([10, 3, 0], np.int16), np.array([2, 5, 7], np.int32), np.array([4, 2, 7], np.int32)),
])
def test_speed(dist, t1, t2):
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = dist / (t2 - t1)
    got = F.speed(dist, t1, t2)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)
    s = F.speed(pd.Series(dist, name="d"), pd.Series(t1, name="t"), pd.Series(t2, name="t"))
    assert isinstance(s, pd.Series) and s.name is None
    np.testing.assert_array_equal(s.values, expected)


def _cube_values(dtype):
    rng = np.random.default_rng(11)
    if np.dtype(dtype).kind == "f":
        scale = 10.0 ** rng.integers(-110, 110, 20000)
        x = rng.normal(size=20000) * scale
        special = [0.0, -0.0, np.inf, -np.inf, np.nan, 1.5, -2.0, 5e-324, 1e-110, 5.6e102, 1.7e308, 2.0 ** 40 + 1]
        x = np.concatenate([x, special, rng.integers(-2 ** 20, 2 ** 20, 2000)])
        with np.errstate(over="ignore"):
            return x.astype(dtype)
    info = np.iinfo(dtype)
    x = rng.integers(info.min, info.max, 5000, dtype=dtype, endpoint=True)
    return np.concatenate([x, np.array([0, 1, info.min, info.max, info.max // 2], dtype)])


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                                   np.int64, np.uint64, np.float32, np.float64])
def test_cube_is_numpy_power(dtype):
    x = _cube_values(dtype)
    with np.errstate(all="ignore"):
        expected = np.power(x, 3)
        got = F.cube(x)
    assert got.dtype == expected.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(got, expected)
    # the sign of zeros too
    assert np.array_equal(np.signbit(got), np.signbit(expected))


@pytest.mark.parametrize("values, dtype, expected", [
    ([2, -3], np.int64, [8, -27]),
    ([2, -3], np.int8, [8, -27]),
    ([100, -120], np.int8, [64, 0]),              # wraps around, as numpy's int8 does
    ([2097152, 1], np.int64, [-(2 ** 63), 1]),    # the dtype never depends on the values
    ([3000000], np.uint32, [3000000 ** 3 % 2 ** 32]),
    ([1.5, -2.0], np.float64, [3.375, -8.0]),
    ([1.5, -2.0], np.float32, [3.375, -8.0]),
    ([1.5, -2.0], np.float16, [3.375, -8.0]),
    ([True, False], np.bool_, [1, 0]),
])
def test_cube_examples(values, dtype, expected):
    got = F.cube(np.array(values, dtype))
    want = np.power(np.array(values, dtype), 3)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    assert got.tolist() == expected


def test_cube_shapes_series_and_fallbacks():
    x = np.random.default_rng(3).normal(size=1000)
    np.testing.assert_array_equal(F.cube(x), np.power(x, 3))
    np.testing.assert_array_equal(F.cube(x[::3]), np.power(x[::3], 3))
    np.testing.assert_array_equal(F.cube(np.arange(6).reshape(2, 3)), np.arange(6).reshape(2, 3) ** 3)
    s = pd.Series([1, 2], index=[5, 6], name="z")
    pd.testing.assert_series_equal(F.cube(s), pd.Series([1, 8], index=[5, 6], name="z"))
    s32 = pd.Series(np.array([1, 2], np.int32), name="w")
    pd.testing.assert_series_equal(F.cube(s32), np.power(s32, 3))
    assert F.cube(np.array([True, False])).tolist() == [1, 0]
    assert F.cube([1, 2]).tolist() == [1, 8]
    assert F.cube(0.1) == np.power(0.1, 3) and type(F.cube(0.1)) is np.float64
    assert F.cube(3) == 27 and type(F.cube(3)) is type(np.power(3, 3))
    with pytest.raises(OverflowError):
        F.cube(2 ** 70)


@pytest.mark.parametrize("formula, reference", [
    (F.cube, lambda x: np.power(x, 3)),
    (F.sigmoid, lambda x: scipy.special.expit(x)),
], ids=["cube", "sigmoid"])
@pytest.mark.parametrize("value", [np.array(2.5), np.array(-3, np.int32), np.array(0.5, np.float32),
                                   np.array([[1.5, 2.0]]), np.array([2.5])], ids=repr)
def test_formulas_give_what_numpy_gives_for_each_shape(formula, reference, value):
    got, want = formula(value), reference(value)
    assert type(got) is type(want)
    assert np.asarray(got).dtype == np.asarray(want).dtype and np.shape(got) == np.shape(want)
    np.testing.assert_array_equal(got, want)


def test_sigmoid():
    x = np.random.default_rng(5).normal(size=2000) * 20
    np.testing.assert_array_equal(F.sigmoid(x), scipy.special.expit(x))
    edge = np.array([-800, -745, -709.8, -709.5, -40, -37, 0, 36, 40, 800, np.inf, -np.inf])
    np.testing.assert_allclose(F.sigmoid(edge), scipy.special.expit(edge), rtol=1e-14, atol=0)
    assert np.isnan(F.sigmoid(np.array([np.nan]))[0])
    f32 = x.astype(np.float32)
    got = F.sigmoid(f32)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, scipy.special.expit(f32))
    assert F.sigmoid(np.array([1, 2])).dtype == np.float64
    s = pd.Series([0.0, 1.0], index=[3, 4], name="v")
    pd.testing.assert_series_equal(F.sigmoid(s), scipy.special.expit(s))
    assert F.sigmoid(np.float16(0)) == 0.5


def _reference_hash(texts):
    return [hash(t) for t in texts]


def test_hash_pair_texts_and_index():
    x = pd.Series([1, 2], index=[7, 8], name="a")
    y = pd.Series([3.0, np.nan], index=[7, 8], name="a")
    got = F.hash_pair(x, y)
    assert got.dtype == np.int64 and got.index.tolist() == [7, 8] and got.name == "a"
    assert got.tolist() == F.hash_pair(np.array(["1", "2"], object), np.array(["3.0", "nan"], object)).tolist()
    swapped = F.hash_pair(y, x)
    assert swapped.tolist() != got.tolist()
    # 1 and 1.0 are different texts
    assert F.hash_pair(np.array([1]), np.array([1]))[0] != F.hash_pair(np.array([1.0]), np.array([1]))[0]


def _seed0_hashes(texts, run_python):
    """The interpreter's hash of each text in a process with hash randomisation off."""
    code = f"import json; print(json.dumps([hash(t) for t in {list(texts)!r}]))"
    old = os.environ.get("PYTHONHASHSEED")
    os.environ["PYTHONHASHSEED"] = "0"
    try:
        out = run_python(code)
    finally:
        if old is None:
            del os.environ["PYTHONHASHSEED"]
        else:
            os.environ["PYTHONHASHSEED"] = old
    assert out.returncode == 0, out
    return json.loads(out.stdout)


@pytest.mark.parametrize("values", [
    np.array([0, -5, 2 ** 62, -(2 ** 63)], np.int64),
    np.array([0, 7, 2 ** 64 - 1], np.uint64),
    np.array([0.0, -0.0, 1.5, 1e16, 1e-5, 123456789.125, 1e-4, 5e-324, 1.7976931348623157e308,
              np.nan, np.inf, -np.inf, 0.1, 1 / 3, 2.5e15, 9.999999999999999e15]),
    np.array([0.1, 3.4e38, 1e-8], np.float32),
    np.array([True, False]),
    np.array(["é", "x", None, 3], object),
])
def test_hash_pair_text_forms_match_str(values, run_python):
    if sys.version_info < (3, 11):
        pytest.skip("the interpreter hashes texts with SipHash-1-3 from 3.11 on")
    ours = F.hash_pair(values, values[::-1].copy()).tolist()
    texts = [f"{a},{b}" for a, b in zip(pd.Series(values).apply(str), pd.Series(values[::-1].copy()).apply(str))]
    assert ours == _seed0_hashes(texts, run_python)


@pytest.mark.parametrize("column", [
    pd.Series(pd.to_datetime(["2020-01-01 00:00:00", "2021-06-30 12:34:56.789", None], format="ISO8601")),
    pd.Series(pd.to_datetime(["2020-01-01", "2021-06-30"]).as_unit("s")),
    pd.Series(pd.to_timedelta(["1 days 02:00:00", "-3s", None])),
    pd.Series(pd.to_datetime(["2021-01-01 02:30", "2021-07-01 00:00"]).tz_localize("Asia/Kolkata")),
    pd.Series([1, None, 3], dtype="Int64"),
    pd.Series([1.5, None, 3.0], dtype="Float64"),
    pd.Series([True, None, False], dtype="boolean"),
    pd.Series(["a", None, "b"], dtype="string"),
    pd.Series(["x", "y", "x"], dtype="category"),
    pd.Series(pd.period_range("2020-01", periods=3, freq="M")),
    # equal values of different texts: each row hashes its own text
    pd.Series(pd.array([0.0, -0.0, None, 0.1, 1e16], dtype="Float64")),
    pd.Series(pd.array([0.0, -0.0, None, 0.1], dtype="Float32")),
    pd.Series(pd.arrays.SparseArray([1, 1.0, True, None, 0, -0.0, 0.0], dtype=object)),
    pd.Series(pd.arrays.SparseArray([0.0, -0.0, 1.0, np.nan, 0.0])),
    pd.Series(pd.arrays.SparseArray(np.array([0.1, 0, 0.1], np.float32), fill_value=0)),
    pd.Series(pd.arrays.SparseArray([0, 0, 1, 2, 0, 3], fill_value=0, kind="block")),
    pd.Series(pd.arrays.SparseArray([False, True, False], fill_value=False)),
    pd.Series(pd.Categorical([0.0, -0.0, 1])),
    pd.Series(pd.arrays.IntervalArray.from_tuples([(-0.0, 1.0), (0.0, 1.0), (1.0, 2.0)])),
], ids=lambda s: str(s.dtype))
def test_hash_pair_hashes_the_texts_of_apply_str(column, run_python):
    if sys.version_info < (3, 11):
        pytest.skip("the interpreter hashes texts with SipHash-1-3 from 3.11 on")
    other = pd.Series(range(len(column)))
    texts = (column.apply(str).astype(object) + "," + other.apply(str)).tolist()
    expected = _seed0_hashes(texts, run_python)
    assert F.hash_pair(column, other).tolist() == expected
    assert F.hash_pair(other, column).tolist() == _seed0_hashes(
        (other.apply(str) + "," + column.apply(str).astype(object)).tolist(), run_python)
    if isinstance(column.dtype, np.dtype):  # a bare date or duration array hashes as its series
        values = column.values
        assert F.hash_pair(values, other.values).tolist() == expected


def test_hash_pair_is_stable_across_processes(run_python):
    code = """
        import numpy as np
        from orvane_libs.brivel.transforms.derivation_formulas import hash_pair
        print(hash_pair(np.array([1, 2]), np.array(['a', 'b'], object)).tolist())
    """
    first, second = run_python(code), run_python(code)
    assert first.returncode == 0, first.stderr
    assert first.stdout == second.stdout
    assert first.stdout.strip() == str(F.hash_pair(np.array([1, 2]), np.array(["a", "b"], object)).tolist())


def test_hash_pair_inputs():
    X = np.array([[1, 3], [2, 4]])
    by_cols = F.hash_pair(X[:, 0], X[:, 1])
    assert isinstance(by_cols, pd.Series) and by_cols.index.tolist() == [0, 1]
    assert F.hash_pair(X[:, :1], X[:, 1:]).tolist() == by_cols.tolist()
    s = pd.Series([1, 2], index=["p", "q"])
    t = pd.Series([4, 3], index=["q", "p"])
    assert F.hash_pair(s, t).tolist() == by_cols.tolist()  # paired by label
    with pytest.raises(ValueError, match="same index labels"):
        F.hash_pair(s, pd.Series([3, 4], index=["p", "r"]))
    with pytest.raises(ValueError, match="same length"):
        F.hash_pair(np.array([1, 2]), np.array([1]))
    with pytest.raises(ValueError, match="one column"):
        F.hash_pair(X, X)
    with pytest.raises(TypeError, match="pandas series or a numpy array"):
        F.hash_pair([1, 2], [3, 4])
    assert F.hash_pair(np.array([], np.int64), np.array([], np.int64)).tolist() == []


EPOCHS = [0, 1_600_000_000_000_000_000, 1_609_459_200_000_000_000, 1_600_000_000,
          -1, 1_609_372_800_000_000_000, 951_782_400_000_000_000]


def _reference_dates(series):
    d = pd.to_datetime(series)
    return pd.DataFrame({"day": d.dt.day, "week": d.dt.isocalendar().week, "month": d.dt.month,
                         "year": d.dt.year, "dayofweek": d.dt.dayofweek, "hour": d.dt.hour}).astype(np.int64)


def test_date_extract_examples():
    got = F.date_extract(pd.Series(EPOCHS[:4], index=[10, 11, 12, 13]))
    assert list(got.columns) == FIELDS and got.index.tolist() == [10, 11, 12, 13]
    assert all(got[c].dtype == np.int64 for c in FIELDS)
    assert got.loc[10].tolist() == [1, 1, 1, 1970, 3, 0]
    assert got.loc[11].tolist() == [13, 37, 9, 2020, 6, 12]
    assert got.loc[12, ["day", "week", "month", "year", "dayofweek"]].tolist() == [1, 53, 1, 2021, 4]
    assert got.loc[13].tolist() == [1, 1, 1, 1970, 3, 0]


@pytest.mark.parametrize("make", [
    lambda v: pd.Series(v),
    lambda v: np.array(v),
    lambda v: np.array(v).reshape(-1, 1),
    lambda v: np.array(v, dtype="datetime64[ns]"),
    lambda v: pd.Series(np.array(v, np.float64)),
])
def test_date_extract_inputs(make):
    rng = np.random.default_rng(1)
    values = EPOCHS + rng.integers(-3 * 10 ** 18, 4 * 10 ** 18, 300).tolist()
    if make(values[:1]).dtype == np.float64:
        values = [v - v % 1024 for v in values]  # exactly representable as float64
    got = F.date_extract(make(values))
    pd.testing.assert_frame_equal(got, _reference_dates(pd.Series(values)))


@pytest.mark.parametrize("zone", ["Asia/Kolkata", "America/New_York", "UTC", "Pacific/Chatham", "Etc/GMT+12"])
def test_date_extract_zone_aware_reads_local_time(zone):
    local = pd.Series(pd.date_range("2020-12-28", periods=400, freq="7h13min", tz="UTC").tz_convert(zone),
                      index=range(100, 500))
    got = F.date_extract(local)
    pd.testing.assert_frame_equal(got, _reference_dates(local))
    second = pd.Series(pd.to_datetime(["2021-01-01 02:30"]).tz_localize(zone).as_unit("s"))
    pd.testing.assert_frame_equal(F.date_extract(second), _reference_dates(second))


def test_date_extract_zone_aware_examples():
    kolkata = pd.Series(pd.to_datetime(["2021-01-01 02:30"]).tz_localize("Asia/Kolkata"))
    assert F.date_extract(kolkata).loc[0].tolist() == [1, 53, 1, 2021, 4, 2]
    with_missing = pd.Series([pd.Timestamp("2021-03-14 03:30", tz="America/New_York"), pd.NaT],
                             dtype="datetime64[ns, America/New_York]")
    assert F.date_extract(with_missing).loc[0].tolist() == [14, 10, 3, 2021, 6, 3]


def test_date_extract_missing_and_empty():
    got = F.date_extract(pd.Series([0, np.iinfo(np.int64).min]))
    assert got.dtypes.tolist() == [np.float64] * 6
    assert got.loc[0].tolist() == [1, 1, 1, 1970, 3, 0] and got.loc[1].isna().all()
    empty = F.date_extract(pd.Series([], dtype=np.int64))
    assert list(empty.columns) == FIELDS and len(empty) == 0
    with pytest.raises(ValueError, match="one column"):
        F.date_extract(np.zeros((2, 2), np.int64))
