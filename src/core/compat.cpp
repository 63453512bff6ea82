#include "orvane/compat.hpp"

#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <cstdio>

namespace orvane::compat {

bool is_dataframe(py::handle obj) {
    return py::isinstance(obj, import_from("pandas", "DataFrame"));
}

bool is_series(py::handle obj) { return py::isinstance(obj, import_from("pandas", "Series")); }

py::object numpy_min(py::handle column) {
    if (is_dataframe(column)) return column.attr("min")(py::arg("axis") = 0);
    return import("numpy").attr("min")(column);
}

bool pandas_bool(py::handle obj) {
    bool series = is_series(obj);
    if (!series && !is_dataframe(obj)) {
        std::string tn = py::str(py::type::handle_of(obj).attr("__name__"));
        raise(PyExc_AttributeError, "'" + tn + "' object has no attribute 'bool'");
    }
    py::object values = obj.attr("values");
    if (py::len(values.attr("ravel")()) != 1) {
        std::string tn = series ? "Series" : "DataFrame";
        raise(PyExc_ValueError, "The truth value of a " + tn +
                                    " is ambiguous. Use a.empty, a.bool(), a.item(), a.any() or a.all().");
    }
    py::object v = values.attr("ravel")()[py::int_(0)];
    py::object np = import("numpy");
    if (!py::isinstance<py::bool_>(v) && !py::isinstance(v, np.attr("bool_"))) {
        raise(PyExc_ValueError, std::string("bool cannot act on a non-boolean single element ") +
                                    (series ? "Series" : "DataFrame"));
    }
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string sklearn_version() { return import("sklearn").attr("__version__").cast<std::string>(); }

std::pair<int, int> sklearn_version_tuple() {
    std::string v = sklearn_version();
    int major = 0, minor = 0;
    std::sscanf(v.c_str(), "%d.%d", &major, &minor);
    return {major, minor};
}

}  // namespace orvane::compat
