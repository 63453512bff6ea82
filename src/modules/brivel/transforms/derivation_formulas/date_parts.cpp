// date_extract: day, ISO week, month, year, weekday and hour of epoch nanoseconds, as int64
// columns (float64 with NaN where a timestamp is missing).
#include "formulas.hpp"

#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include <pybind11/numpy.h>
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

namespace formulas {

namespace ops = orvane::ops;

namespace {

const char* const kFields[6] = {"day", "week", "month", "year", "dayofweek", "hour"};

// A field series as int64, or float64 with NaN when it has missing entries.
py::object as_field(const py::module_& mod, py::object field) {
    if (ops::truth(field.attr("isna")().attr("any")())) return field.attr("astype")(mod.attr("np").attr("float64"));
    return field.attr("astype")(mod.attr("np").attr("int64"));
}

// The pandas route: the datetime accessor on the converted series.
py::object date_extract_pandas(const py::module_& mod, py::handle epoch) {
    py::object pd = mod.attr("pd");
    py::object series = py::reinterpret_borrow<py::object>(epoch);
    static py::object ndarray = orvane::import_from("numpy", "ndarray");
    if (py::isinstance(epoch, ndarray)) {
        py::array arr = py::reinterpret_borrow<py::array>(epoch);
        if (arr.ndim() == 2 && arr.shape(1) == 1) {
            series = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        } else if (arr.ndim() != 1) {
            orvane::raise(PyExc_ValueError, "date_extract() takes one column (1-D, or 2-D with one column), got shape " +
                                                ops::str(arr.attr("shape")).cast<std::string>());
        }
        series = pd.attr("Series")(series);
    }
    py::object dates = pd.attr("to_datetime")(series);
    py::object dt = dates.attr("dt");
    py::dict data;
    data["day"] = as_field(mod, dt.attr("day"));
    data["week"] = as_field(mod, dt.attr("isocalendar")()["week"]);
    data["month"] = as_field(mod, dt.attr("month"));
    data["year"] = as_field(mod, dt.attr("year"));
    data["dayofweek"] = as_field(mod, dt.attr("dayofweek"));
    data["hour"] = as_field(mod, dt.attr("hour"));
    return pd.attr("DataFrame")(py::arg("data") = data);
}

}  // namespace

py::object date_extract(const py::module_& mod, py::handle epoch) {
    (void)kFields;
    return date_extract_pandas(mod, epoch);
}

}  // namespace formulas
