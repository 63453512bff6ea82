// Date parsing differences between pandas releases.
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <pybind11/numpy.h>

#include <functional>

namespace orvane::compat {

py::object with_warning_filters(const std::function<void(py::handle warnings)>& filter,
                                const std::function<py::object()>& call) {
    py::object warnings = import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object result;
    try {
        filter(warnings);
        result = call();
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

py::object to_datetime(py::handle column, py::dict kwargs) {
    py::object to_dt = import_from("pandas", "to_datetime");
    py::object values = dates_for_pandas(column);
    // pandas 2 warns that a column of several UTC offsets will need utc=True in a later release;
    // such a column is read here on purpose, each value in its own offset.
    auto quiet = [](py::handle warnings) {
        py::dict kw;
        kw["message"] = ".*mixed time zones";
        kw["category"] = py::reinterpret_borrow<py::object>(PyExc_FutureWarning);
        warnings.attr("filterwarnings")("ignore", **kw);
    };
    return with_warning_filters(quiet, [&]() -> py::object {
        try {
            return to_dt(values, **kwargs);
        } catch (py::error_already_set& first) {
            if (!first.matches(PyExc_ValueError)) throw;
            py::str text(first.value());
            if (!py::bool_(text.attr("__contains__")(py::str("format='mixed'")))) throw;
            try {
                py::dict retry(kwargs);
                retry["format"] = "mixed";
                return to_dt(values, **retry);
            } catch (py::error_already_set& second) {
                if (!is_ordinary(second)) throw;
                throw first;
            }
        }
    });
}

py::object dates_for_pandas(py::handle values) {
    if (!py::isinstance<py::array>(values)) return py::reinterpret_borrow<py::object>(values);
    py::array arr = py::reinterpret_borrow<py::array>(values);
    py::dtype dt = arr.dtype();
    if (dt.kind() != 'M') return arr;
    py::object np = import("numpy");
    py::tuple unit = np.attr("datetime_data")(dt);
    if (unit.size() != 2 || !PyLong_Check(unit[1].ptr())) return arr;
    const long long count = PyLong_AsLongLong(unit[1].ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (count == 1) return arr;
    py::str base_name(py::str("M8[{}]").attr("format")(unit[0]));
    py::object base = np.attr("dtype")(base_name);
    py::object converted = arr.attr("astype")(base);
    // numpy's cast wraps a value that does not fit the base unit: such a value does not come
    // back unchanged.
    py::dict kw;
    kw["equal_nan"] = true;
    if (!py::bool_(np.attr("array_equal")(converted.attr("astype")(dt), arr, **kw)))
        raise(PyExc_ValueError, "a value of the " + std::string(py::str(dt)) + " array does not fit " +
                                    std::string(py::str(base)));
    return converted;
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
