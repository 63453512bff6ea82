import logging

import numpy as np
import pytest

from orvane_libs.detectors import tiny_set_probe
from orvane_libs.detectors.base_probe import OrvaneDetector
from orvane_libs.detectors.tiny_set_probe import SmallDataDetector


class ColumnsWithNaN(SmallDataDetector):
    """A detector written outside the library: finds the columns holding NaN."""

    def __init__(self, X):
        self.X = X
        self.columns = None

    def detect(self, limit=None):
        self.columns = [int(i) for i in np.flatnonzero(np.isnan(self.X).any(axis=0))][:limit]
        return bool(self.columns)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane_libs")
    return lambda: [r for r in caplog.records if r.name == "orvane_libs"]


def test_module_frame_and_class():
    assert [n for n in vars(tiny_set_probe) if not n.startswith("__")] == [
        "logging", "OrvaneDetector", "logger", "SmallDataDetector"]
    assert tiny_set_probe.logger is logging.getLogger("orvane_libs")
    assert SmallDataDetector.__bases__ == (OrvaneDetector,) and SmallDataDetector.__doc__ is None
    with pytest.raises(TypeError, match="Can't instantiate abstract class SmallDataDetector with abstract method detect"):
        SmallDataDetector()


def test_python_detector(records):
    d = ColumnsWithNaN(np.array([[1.0, np.nan], [2.0, 3.0]]))
    assert d.detect() is True and d.columns == [1]
    clean = ColumnsWithNaN(np.zeros((2, 2)))
    assert clean.is_valid() is True and clean.columns == []     # a detector finding nothing is valid
    assert d.is_valid(limit=0) is True and d.columns == []      # arguments reach detect
    assert records() == []


def test_no_constructor_needed():
    class Plain(SmallDataDetector):
        def detect(self):
            return False

    assert Plain().is_valid() is True


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),                 # isnan of an object array fails inside detect
    ((1, 2), {}),             # too many arguments for detect
    ((), {"flag": True}),     # an argument detect does not take
])
def test_invalid_detection(args, kwargs, records):
    d = ColumnsWithNaN(np.array(["a", "b"], dtype=object))
    assert d.is_valid(*args, **kwargs) is False
    [r] = records()
    assert r.levelno == logging.WARNING and r.getMessage() == "The detector is invalid."
    assert r.exc_info[0] is TypeError
    if not args and not kwargs:
        assert r.exc_info[2] is not None       # the record carries the traceback of detect


def test_value_error_is_logged(records):
    class Failing(SmallDataDetector):
        def detect(self):
            raise ValueError("no data")

    assert Failing().is_valid() is False
    [r] = records()
    assert r.exc_info[0] is ValueError and str(r.exc_info[1]) == "no data"


def test_interrupt_passes_through(records):
    class Interrupted(SmallDataDetector):
        def detect(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Interrupted().is_valid()
    assert records() == []


def test_loading_chain(run_python):
    code = ("import sys\nimport orvane_libs.detectors.tiny_set_probe\n"
            "print('orvane_libs.detectors.base_probe' in sys.modules)\n")
    out = run_python(code, check=True)
    assert out.stdout.strip() == "True"
