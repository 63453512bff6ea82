// orvane_libs.transformers.tiny_set_mapper: SmallDataTransformer, a transformer whose validity for a
// data set is probed by a trial fit_transform.
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

ORVANE_MODULE(tiny_set_mapper, m) {
    orvane::ModuleFrame f(m);
    py::object np = f.import("numpy", "np");
    f.import("logging");
    py::object base = f.import_from("orvane_libs.transformers.base_mapper", "OrvaneTransformer");
    f.bind_logger();

    py::module_ mod = m;
    py::object ndarray = np.attr("ndarray");
    py::object bool_t = orvane::import("builtins").attr("bool");

    auto c = f.cls("SmallDataTransformer", py::make_tuple(base), nullptr, orvane::abc_meta());
    orvane::ClassRef r = c.ref();
    c.method("__init__", {"self"}, [r](const Args& a) -> py::object {
        // The base initializer is called with no arguments.
        orvane::super(r, a["self"]).attr("__init__")();
        return py::none();
    });
    c.method("is_valid", {P("self"), P("X").ann(ndarray)}, [mod](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        try {
            // The probe is a real fit_transform on self, so whatever state it sets on self remains
            // after the check. Its output is discarded.
            self.attr("fit_transform")(X);
        } catch (py::error_already_set& e) {
            // Only errors that orvane::is_ordinary accepts become a warning and False; any other
            // error propagates to the caller.
            if (!orvane::is_ordinary(e)) throw;
            py::object msg = py::str("Transfomer {0}, error in fit_transform, type(X): {1}, error={2!s}")
                                 .attr("format")(ops::type_of(self).attr("__name__"), ops::type_of(X),
                                                 e.value());
            mod.attr("logger").attr("warning")(msg, py::arg("exc_info") = orvane::exception_value(e));
            return py::bool_(false);
        }
        return py::bool_(true);
    }, "True when a trial fit_transform(X) completes; on an error logs a warning and returns False.");
    // This sets is_valid's return annotation to bool.
    c.returns(bool_t);
    c.build();
}
