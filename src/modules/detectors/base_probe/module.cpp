// orvane_libs.detectors.base_probe: OrvaneDetector, the abstract root of the detectors.
#include "orvane/core.hpp"

namespace py = pybind11;
using orvane::Args;

ORVANE_MODULE(base_probe, m) {
    orvane::ModuleFrame f(m);
    py::object abc = f.import("abc");

    // The class derives from abc.ABC and carries the docstring given here.
    auto c = f.cls("OrvaneDetector", py::make_tuple(abc.attr("ABC")),
                   "A detector determines if the data has some particular feature, such as if it is sparse or dense",
                   orvane::abc_meta());
    // The body only raises NotImplementedError, so the actual test has to come from a subclass.
    c.abstractmethod("detect", {"self"}, [](const Args&) -> py::object {
        orvane::raise_object(PyExc_NotImplementedError);
    }, "Do detection.");
    // The annotation declares detect's result as a bool.
    c.returns(orvane::import("builtins").attr("bool"));
    c.build();
}
