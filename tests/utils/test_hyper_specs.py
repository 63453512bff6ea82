import copy
import logging
import pickle

import numpy as np
import pytest

from orvane_libs.utils import hyper_specs as hs
from orvane_libs.utils.hyper_specs import (BooleanParameter, CategoricalParameter, FloatParameter,
                                           IntegerParameter, NullParameter, Parameter,
                                           get_param_dist_from_objects, get_param_ranges_from_objects)


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.WARNING, logger="orvane_libs")
    return lambda: [r for r in caplog.records if r.name == "orvane_libs"]


def make(cls=Parameter, **attrs):
    p = cls()
    for k, v in attrs.items():
        setattr(p, k, v)
    return p


# ---------------------------------------------------------------- module frame and Parameter


def test_module_frame():
    from orvane_libs.utils.count_spans import uniform_integers
    from scipy.stats import uniform
    names = [n for n in vars(hs) if not n.startswith("__")]
    assert names == ["uniform_integers", "uniform", "logger", "Parameter", "NullParameter", "BooleanParameter",
                     "IntegerParameter", "FloatParameter", "CategoricalParameter",
                     "get_param_dist_from_objects", "get_param_ranges_from_objects"]
    assert hs.uniform_integers is uniform_integers and hs.uniform is uniform
    assert hs.logger is logging.getLogger("orvane_libs")
    assert [n for n in vars(Parameter) if not n.startswith("__") or n in ("__init__", "__repr__")] == [
        "__init__", "get_range", "__repr__", "keep_sorted", "set_default", "get_min_max_default_tuple",
        "get_as_values_list", "add", "surround", "encode", "decode", "get_type", "get_invocation",
        "construct_from_range"]
    assert isinstance(vars(Parameter)["construct_from_range"], classmethod)
    assert [n for n in vars(CategoricalParameter) if not n.startswith("__") or n in ("__init__", "__repr__")] == [
        "__init__", "get_as_values_list", "keep_sorted", "add", "extend", "__repr__",
        "get_min_max_default_tuple", "surround", "encode"]
    assert [n for n in vars(NullParameter) if not n.startswith("__")] == ["_NullParameter__init"]
    for cls in (NullParameter, BooleanParameter, IntegerParameter, FloatParameter, CategoricalParameter):
        assert cls.__bases__ == (Parameter,) and cls.__module__ == "orvane_libs.utils.hyper_specs"


def test_new_parameter():
    p = Parameter("n")
    assert vars(p) == {"type": None, "name": "n", "vmin": None, "vmax": None, "default": None}
    assert list(vars(p)) == ["type", "name", "vmin", "vmax", "default"]
    assert repr(p) == str(p) == "(None, None, None)"
    assert p.get_invocation() == "Parameter(vmin=None,vmax=None,default=None)"
    assert p.get_range() == (None, None)
    assert p.get_as_values_list() == [] and p.get_as_values_list(5) == []
    assert p.get_min_max_default_tuple() == (None, None, None)
    assert p.keep_sorted() is None and p.surround(3) is None and p.get_type() is None
    v = object()
    assert p.encode(v) is v and p.decode(v) is v


@pytest.mark.parametrize("obj, text, invocation", [
    (IntegerParameter(vmin=1, vmax=10, default=5), "(int(1), int(10), int(5))",
     "IntegerParameter(vmin=1,vmax=10,default=5)"),
    (FloatParameter(vmin=0.0, vmax=1.0, default=1), "(float(0.0), float(1.0), None)",
     "FloatParameter(vmin=0.0,vmax=1.0,default=1)"),
    (BooleanParameter(default=True), "(False, True, True)", "BooleanParameter(vmin=False,vmax=True,default=True)"),
    (make(vmin="a", vmax="z", default="m"), "(a, z, m)", "Parameter(vmin=a,vmax=z,default='m')"),
    (make(vmin=1, vmax=2.5, default=1.5), "(int(1), int(2.5), None)", "Parameter(vmin=1,vmax=2.5,default=1.5)"),
    (make(vmin=0.5, vmax=1.0, default=np.float64(0.7)), "(float(0.5), float(1.0), 0.7)",
     "Parameter(vmin=0.5,vmax=1.0,default=0.7)"),
    (make(vmin=np.float64(0.5), vmax=1.0, default=0.7), "(0.5, 1.0, None)",
     "Parameter(vmin=0.5,vmax=1.0,default=0.7)"),
])
def test_text_forms(obj, text, invocation):
    assert repr(obj) == text
    assert obj.get_invocation() == invocation


def test_invocation_without_attributes():
    p = Parameter()
    for name in ("vmin", "vmax", "default"):
        delattr(p, name)
    assert p.get_invocation() == "Parameter)"


def test_add_widens_range():
    p = Parameter()
    p.add(5)
    assert p.get_range() == (5, 5)
    p.vmin, p.vmax = 2, 8
    for value, expected in [(1, (1, 8)), (9, (1, 9)), (5, (1, 9))]:
        assert p.add(value) is None
        assert p.get_range() == expected
    with pytest.raises(TypeError):
        p.add("x")


def test_set_default_calls_keep_sorted():
    calls = []

    class Recording(Parameter):
        def keep_sorted(self):
            calls.append(self.default)

    p = Recording()
    assert p.set_default(3) is None
    assert p.default == 3 and calls == [3]


# ---------------------------------------------------------------- typed parameters


@pytest.mark.parametrize("cls, kind, defaults", [
    (BooleanParameter, bool, (False, True)),
    (IntegerParameter, int, (0, 1)),
    (FloatParameter, float, (0.0, 1.0)),
])
def test_typed_constructors(cls, kind, defaults):
    p = cls("p")
    assert (p.name, p.type, p.vmin, p.vmax, p.default) == ("p", kind, *defaults, None)
    q = cls(name="q", vmin="x", vmax=None, default=[1])   # stored unchanged, not validated
    assert (q.vmin, q.vmax, q.default) == ("x", None, [1])
    assert list(vars(q)) == ["type", "name", "vmin", "vmax", "default"]


def test_null_parameter():
    p = NullParameter("only")
    assert vars(p) == {"type": None, "name": "only", "vmin": None, "vmax": None, "default": None}
    assert NullParameter._NullParameter__init.__name__ == "__init"
    p._NullParameter__init(name="again")
    assert p.name == "again"


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [False, True]),
    ({"default": True}, [False, True]),
    ({"default": False}, [True, False]),
    ({"vmin": 0, "vmax": 1, "default": True}, [0, True]),
])
def test_boolean_values(kwargs, expected):
    values = BooleanParameter(**kwargs).get_as_values_list(size=7)
    assert values == expected and [type(v) for v in values] == [type(v) for v in expected]


def test_boolean_encode_decode():
    b = BooleanParameter()
    assert (b.encode(0), b.encode(1), b.encode(None)) == (0, 1, None)
    assert b.decode(True) is True and b.decode(0.0) is False and b.decode(2) is None
    assert BooleanParameter(vmin=True, vmax=True).encode(True) == 0


def test_integer_values():
    assert IntegerParameter(vmin=0, vmax=10).get_as_values_list(size=5) == [0, 2, 4, 6, 8, 10]
    assert IntegerParameter().get_as_values_list(size=10) == [0, 1]
    with pytest.raises(TypeError):
        IntegerParameter().get_as_values_list()
    with pytest.raises(ValueError):
        IntegerParameter(vmin=3, vmax=1).get_as_values_list(size=2)


def test_float_values():
    f = FloatParameter(vmin=2.0, vmax=4.0)
    a, b = f.get_as_values_list(size=10), f.get_as_values_list(size=10)
    assert isinstance(a, np.ndarray) and a.shape == (10,) and a.dtype == np.float64
    assert ((a >= 2.0) & (a <= 4.0)).all() and not np.array_equal(a, b)
    one = f.get_as_values_list()
    assert np.ndim(one) == 0 and 2.0 <= float(one) <= 4.0
    assert np.all(FloatParameter(vmin=1.5, vmax=1.5).get_as_values_list(size=3) == 1.5)
    with pytest.raises(ValueError):
        FloatParameter(vmin=2.0, vmax=1.0).get_as_values_list(size=3)


# ---------------------------------------------------------------- categorical parameter


@pytest.mark.parametrize("values, default, expected", [
    (list("bac"), None, list("bac")),
    (list("bac"), "c", list("abc")),
    (list("bac"), "a", list("bca")),
    (list("bac"), "z", list("abcz")),
    ("abc", None, list("abc")),
    (["a", "", "a", "b"], None, ["a", "b"]),
    ([3, 1, 2], 2, [1, 3, 2]),
    ([1, 1.0, True], None, [1]),
    ((x for x in "cb"), "b", ["c", "b"]),
    (7, None, [7]),
    (["", "b"], "", ["b", ""]),
])
def test_categories(values, default, expected, warnings_log):
    c = CategoricalParameter("c", values, default)
    assert c.list == expected
    assert (c.vmin, c.vmax, c.type, c.outliers) == (0, len(expected) - 1, int, [])
    assert warnings_log() == []


def test_categorical_defaults_and_empty():
    c = CategoricalParameter()
    assert c.list == [None] and c.get_min_max_default_tuple() == (0, 0, 0)
    for default in (None, "x"):
        e = CategoricalParameter(values=[], default=default)
        assert e.list == [] and (e.vmin, e.vmax) == (None, None)
        assert e.get_min_max_default_tuple() == (None, None, None)
    assert list(vars(CategoricalParameter())) == ["type", "name", "vmin", "vmax", "default", "list",
                                                "outliers"]


@pytest.mark.parametrize("values, default, expected, n_warnings", [
    # categories that cannot be ordered keep their given order, the default last
    ([1, "b"], 1, ["b", 1], 2),
    (None, "a", [None, "a"], 1),
    (["b", 2, "a"], None, ["b", 2, "a"], 0),
    (["b", 2, "a"], "z", ["b", 2, "a", "z"], 3),
])
def test_unorderable_categories_are_kept(values, default, expected, n_warnings, warnings_log):
    c = CategoricalParameter(values=values, default=default)
    assert c.list == expected and c.vmax == len(expected) - 1
    records = warnings_log()
    assert len(records) == n_warnings
    for r in records:
        assert r.levelno == logging.WARNING and r.getMessage() == "handled exception "
        assert r.exc_info[0] is TypeError


def test_keep_sorted_with_undecidable_equality(warnings_log):
    class Odd:
        def __eq__(self, other):
            raise RuntimeError("no equality")
        __ne__ = __eq__
        __hash__ = object.__hash__

    odd = Odd()
    c = CategoricalParameter(values=["a"])
    c.list.append(odd)
    c.vmax = 1
    c.set_default("z")
    assert len(c.list) == 3 and c.list[0] == "a" and c.list[1] is odd and c.list[2] == "z"
    assert len(warnings_log()) == 1


def test_keep_sorted_lets_non_ordinary_errors_through():
    class Stop:
        def __lt__(self, other):
            raise KeyboardInterrupt
        __gt__ = __lt__

    c = CategoricalParameter(values=[Stop(), Stop()])
    with pytest.raises(KeyboardInterrupt):
        c.set_default(Stop())


def test_extend_only_falls_back_for_non_iterables():
    c = CategoricalParameter(values=["a"])
    c.extend(5)
    c.extend(("b", "a"))
    assert c.list == ["a", 5, "b"]

    def broken():
        yield "q"
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        c.extend(broken())
    assert c.list == ["a", 5, "b", "q"]
    with pytest.raises(ValueError):          # a failing add is reported, not swallowed
        c.extend([np.array([1, 2])])

    class Interrupting:
        def __iter__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        c.extend(Interrupting())


def test_surround_and_encode():
    c = CategoricalParameter(values=["a", "b"])
    c.surround("c")
    assert c.outliers == ["c"]
    c.surround("c")
    c.surround("a")
    c.surround("")
    assert c.outliers == ["c", ""]
    assert (c.encode("c"), c.encode("b"), c.encode(""), c.encode("a")) == (2, 1, 3, 0)
    with pytest.raises(ValueError, match="neither a category nor a registered outlier"):
        c.encode("zz")
    assert c.decode(1) == 1


def test_add_set_default_and_values_copy():
    c = CategoricalParameter(values=list("abc"))
    c.set_default("b")
    assert c.list == ["a", "c", "b"]
    before = c.list
    c.add("")
    c.add("a")
    assert c.list is before and c.vmax == 2
    c.add("d")
    assert c.list == ["a", "c", "d", "b"] and c.vmax == 3
    values = c.get_as_values_list(size=3)
    values.append("x")
    assert values is not c.list and "x" not in c.list


def test_categorical_text_forms():
    c = CategoricalParameter(values=list("bac"), default="c")
    assert repr(c) == "(int(0), int(2), int(2)) # ['a', 'b', 'c']"
    assert c.get_invocation() == "CategoricalParameter(values=['a', 'b', 'c'],vmin=0,vmax=2,default='c')"
    assert repr(CategoricalParameter(values=[3, 1], default=1)) == "(int(0), int(1), None) # [3, 1]"
    c.default = "q"
    assert repr(c) == "(int(0), int(2), None) # ['a', 'b', 'c']"
    assert repr(CategoricalParameter(values=[], default="x")) == "(None, None, None) # []"

    class Sub(CategoricalParameter):
        pass

    assert repr(Sub(values=list("bac"), default="c")) == "(int(0), int(2), None) # ['a', 'b', 'c']"


def test_copies_keep_state():
    c = CategoricalParameter("c", list("bac"), "c")
    c.surround("x")
    for other in (copy.deepcopy(c), pickle.loads(pickle.dumps(c))):
        assert type(other) is CategoricalParameter and vars(other) == vars(c)


# ---------------------------------------------------------------- factory and parameter sets


@pytest.mark.parametrize("mmd, categories, cls", [
    ((1, 10, 3), None, IntegerParameter),
    ((0.0, 1.0, 0.5), None, FloatParameter),
    ((False, True, True), None, BooleanParameter),
    ((0, 2, "b"), list("abc"), CategoricalParameter),
    (None, list("abc"), NullParameter),
    ([1, 10, 3], None, NullParameter),
    (None, None, NullParameter),
])
def test_construct_from_range(mmd, categories, cls):
    p = IntegerParameter.construct_from_range(name="p", min_max_default=mmd, categories=categories)
    assert type(p) is cls and p.name == "p"
    if cls is CategoricalParameter:
        assert p.list == ["a", "c", "b"] and p.default == "b"
    elif cls is not NullParameter:
        assert (p.vmin, p.vmax, p.default) == mmd


@pytest.mark.parametrize("mmd, error, message", [
    (("a", "z", "m"), TypeError, "No parameter_type for type <class 'str'>"),
    ((np.int64(1), 3, 2), TypeError, "No parameter_type for type <class 'numpy.int64'>"),
    ((1, 2), ValueError, "not enough values to unpack"),
    ((1, 2, 3, 4), ValueError, "too many values to unpack"),
])
def test_construct_from_range_errors(mmd, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        Parameter.construct_from_range("p", mmd)


def test_parameter_sets():
    n = IntegerParameter("n", vmin=1, vmax=10, default=5)
    c = CategoricalParameter("c", list("bac"), "c")
    dist = get_param_dist_from_objects({"n": n, "c": c}, size=4)
    assert list(dist) == ["n", "c"] and dist == {"n": [1, 4, 7, 10], "c": ["a", "b", "c"]}
    ranges, indices = get_param_ranges_from_objects({"n": n, "z": NullParameter("z"), "c": c})
    assert ranges == {"n": (1, 10, 5), "c": ["a", "b", "c"]} and ranges["c"] is c.list
    assert indices == {"c": (0, 2, 2)}
    assert get_param_dist_from_objects({}) == {} and get_param_ranges_from_objects({}) == ({}, {})
    assert get_param_dist_from_objects({"z": NullParameter()}) == {}
    assert get_param_ranges_from_objects({"z": NullParameter()}) == ({}, {})


def test_parameter_sets_by_class_identity_and_repeats():
    class SubCat(CategoricalParameter):
        pass

    class SubNull(NullParameter):
        pass

    s = SubCat(values=list("ab"))
    ranges, indices = get_param_ranges_from_objects({"s": s, "u": SubNull()})
    assert ranges == {"s": (0, 1, 1), "u": (None, None, None)} and indices == {}

    class Pairs:
        def items(self):
            return [("a", IntegerParameter(vmin=0, vmax=3)), ("a", BooleanParameter()),
                    ("b", BooleanParameter()), ("b", NullParameter())]

    assert get_param_dist_from_objects(Pairs(), size=2) == {"a": [False, True]}


def test_size_passed_by_keyword():
    seen = []

    class Recording(Parameter):
        def get_as_values_list(self, *, size):
            seen.append(size)
            return [size]

    assert get_param_dist_from_objects({"r": Recording()}, size=3) == {"r": [3]}
    assert get_param_dist_from_objects({"r": Recording()}) == {"r": [10]}
    assert seen == [3, 10]


@pytest.mark.parametrize("bad, error", [
    (None, AttributeError),
    ({"a": 1}.items(), AttributeError),
])
def test_parameter_sets_need_a_mapping(bad, error):
    with pytest.raises(error):
        get_param_dist_from_objects(bad)
    with pytest.raises(error):
        get_param_ranges_from_objects(bad)


def test_parameter_sets_bad_pairs():
    class Bad:
        def items(self):
            return [("a",)]

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        get_param_dist_from_objects(Bad())
