// orvane_libs.detectors.tiny_set_probe: SmallDataDetector, a detector that can tell whether its
// detection runs at all on its data.
#include "orvane/core.hpp"

namespace py = pybind11;
using orvane::Args;
using orvane::P;

// Loads logging and the base detector class, binds the module logger, then builds
// SmallDataDetector as a subclass of that base with an abstract-base metaclass.
ORVANE_MODULE(tiny_set_probe, m) {
    orvane::ModuleFrame f(m);
    f.import("logging");
    py::object base = f.import_from("orvane_libs.detectors.base_probe", "OrvaneDetector");
    f.bind_logger();
    py::module_ mod = m;

    auto c = f.cls("SmallDataDetector", py::make_tuple(base), nullptr, orvane::abc_meta());
    // Every positional and keyword argument goes to self.detect unchanged. Only whether detect
    // raises matters; its return value is thrown away.
    c.method("is_valid", {"self", P::varargs(), P::varkw()}, [mod](const Args& a) -> py::object {
        try {
            a["self"].attr("detect")(*a.varargs(), **a.varkw());
        } catch (py::error_already_set& e) {
            // An error that is_ordinary does not accept propagates as it is. Only accepted errors
            // are logged with their exception and turned into False.
            if (!orvane::is_ordinary(e)) throw;
            mod.attr("logger").attr("warning")("The detector is invalid.", py::arg("exc_info") = orvane::exception_value(e));
            return py::bool_(false);
        }
        return py::bool_(true);
    }, "True when detect(*args, **kwargs) runs without an error (its answer is not used); "
       "on an error logs a warning and returns False.");
    c.returns(orvane::import("builtins").attr("bool"));
    c.build();
}
