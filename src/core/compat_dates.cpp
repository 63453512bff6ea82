// Date parsing differences between pandas releases.
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

namespace orvane::compat {

py::object to_datetime(py::handle column, py::dict kwargs) {
    py::object to_dt = import_from("pandas", "to_datetime");
    try {
        return to_dt(column, **kwargs);
    } catch (py::error_already_set& first) {
        if (!first.matches(PyExc_ValueError)) throw;
        py::str text(first.value());
        if (!py::bool_(text.attr("__contains__")(py::str("format='mixed'")))) throw;
        try {
            py::dict retry(kwargs);
            retry["format"] = "mixed";
            return to_dt(column, **retry);
        } catch (py::error_already_set& second) {
            if (!is_ordinary(second)) throw;
            throw first;
        }
    }
}

py::object datetime_ns(py::handle values) {
    if (py::hasattr(values, "as_unit")) return values.attr("as_unit")("ns");
    if (py::hasattr(values, "dt") && py::hasattr(values.attr("dt"), "as_unit"))
        return values.attr("dt").attr("as_unit")("ns");
    return py::reinterpret_borrow<py::object>(values);
}

PyObject* zone_compare() {
    // A private function of pandas' zone module (pandas 1.x and 2.x); it is looked up once.
    static PyObject* fn = [] () -> PyObject* {
        try {
            return import_from("pandas._libs.tslibs.timezones", "tz_compare").release().ptr();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            return nullptr;
        }
    }();
    return fn;
}

}  // namespace orvane::compat
