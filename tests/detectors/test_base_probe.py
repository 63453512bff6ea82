import abc
import inspect

import pytest

from orvane_libs.detectors import base_probe
from orvane_libs.detectors.base_probe import OrvaneDetector


def test_module_frame_and_class():
    assert [n for n in vars(base_probe) if not n.startswith("__")] == ["abc", "OrvaneDetector"]
    assert OrvaneDetector.__bases__ == (abc.ABC,) and type(OrvaneDetector) is abc.ABCMeta
    assert OrvaneDetector.__doc__ == (
        "A detector determines if the data has some particular feature, such as if it is sparse or dense")
    assert OrvaneDetector.__abstractmethods__ == frozenset({"detect"})
    assert OrvaneDetector.detect.__doc__ == "Do detection."
    assert inspect.signature(OrvaneDetector.detect).return_annotation is bool


def test_abstract_detect():
    with pytest.raises(TypeError, match="Can't instantiate abstract class OrvaneDetector with abstract method detect"):
        OrvaneDetector()
    with pytest.raises(TypeError, match="abstract method detect"):
        type("NoDetect", (OrvaneDetector,), {})()

    class Sparse(OrvaneDetector):
        def detect(self):
            return True

    d = Sparse()
    assert d.detect() is True
    with pytest.raises(NotImplementedError) as info:
        super(Sparse, d).detect()
    assert info.value.args == ()
