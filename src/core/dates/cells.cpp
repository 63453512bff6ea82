// pandas' object results read value by value, and the out-of-range errors naming a column's value.
#include "reader.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <datetime.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace orvane::dates::detail {

// A 1-D object array of the cells of `column` (a numpy array or a pandas series), or null.
py::object source_cells(py::handle column) {
    py::object values = compat::is_series(column) ? py::object(column.attr("values"))
                                                  : py::reinterpret_borrow<py::object>(column);
    py::array arr;
    return is_object_column(values, arr) ? values : py::object();
}

[[noreturn]] void out_of_bounds(py::handle value, py::ssize_t at) {
    raise(import_from("pandas.errors", "OutOfBoundsDatetime"),
          "Out of bounds nanosecond timestamp: " + py::str(value).cast<std::string>() + ", at position " +
              std::to_string(at));
}

// The OutOfBoundsDatetime of row `at` of `column`, naming its value where the column holds objects.
[[noreturn]] void out_of_bounds_in(py::handle column, py::ssize_t at) {
    py::object cells = source_cells(column);
    if (cells && at < static_cast<py::ssize_t>(py::len(cells))) out_of_bounds(cells[py::int_(at)], at);
    out_of_bounds(py::str("a value"), at);
}

// The object result pandas gives a column whose values state different UTC offsets (or zone-aware
// values beside naive ones), read value by value: each value's wall-clock time is the one it
// states and its instant is that time less its own offset (a naive value's instant is its time,
// read as UTC). A text that pandas' per-value retry gave back as a standard datetime (which keeps
// microseconds only) is read again as pd.Timestamp(text). `p.index` is pandas' result, or an
// Index of objects of the values read. False when the result holds anything but date-times and
// NaT; OutOfBoundsDatetime for a value whose time or instant is outside the nanosecond range.
bool read_cells(py::handle column, py::handle result, Parsed& p) {
    if (!py::hasattr(result, "values")) return false;
    py::object values = result.attr("values");
    py::array arr;
    if (!is_object_column(values, arr)) return false;
    const StampTypes& t = stamp_types();
    // The datetime C API of this file (stamp_types loaded the one of its own file).
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    const kernels::HeldCells cells{kernels::ObjectCells(arr)};
    const py::ssize_t n = cells.size();
    py::object source = source_cells(column);
    std::optional<kernels::HeldCells> texts;
    if (source) texts.emplace(kernels::ObjectCells(source));
    if (texts && texts->size() != n) texts.reset();
    py::object timestamp = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t.timestamp));
    py::list stamps(n);
    std::vector<py::ssize_t> naive;  // positions of values without offset
    bool replaced = false;
    p.utc.assign(static_cast<std::size_t>(n), civil::kNaT);
    p.wall.assign(static_cast<std::size_t>(n), civil::kNaT);
    p.has_nat = false;
    p.aware = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* c = cells[i];
        // Missing values: NaT, and what pandas' per-value retry leaves of missing texts (None,
        // NaN, the text "NaT").
        if (c == t.nat || c == Py_None || (PyFloat_CheckExact(c) && std::isnan(PyFloat_AS_DOUBLE(c))) ||
            (PyUnicode_CheckExact(c) && PyUnicode_CompareWithASCIIString(c, "NaT") == 0)) {
            p.has_nat = true;
            stamps[static_cast<std::size_t>(i)] = py::reinterpret_borrow<py::object>(t.nat);
            continue;
        }
        if (!PyDateTime_Check(c)) return false;
        py::object stamp = py::reinterpret_borrow<py::object>(c);
        if (Py_TYPE(c) != t.timestamp && texts && PyUnicode_Check((*texts)[i])) {
            // pd.Timestamp takes exact str only: a str subclass's text (copied without its methods).
            PyObject* text = PyUnicode_FromObject((*texts)[i]);
            if (!text) throw py::error_already_set();
            stamp = timestamp(py::reinterpret_steal<py::object>(text));
            if (!PyDateTime_Check(stamp.ptr())) return false;
            replaced = true;
        }
        stamps[static_cast<std::size_t>(i)] = stamp;
        // The offset first: it may run a zone's own code, which reads nothing the loop holds.
        py::object offset = stamp.attr("utcoffset")();
        std::int64_t wall, utc;
        if (!stamp_fields(stamp.ptr(), t, wall)) out_of_bounds(stamp, i);
        if (offset.is_none()) {
            utc = wall;
            naive.push_back(i);
        } else {
            if (!PyDelta_Check(offset.ptr())) return false;
            const std::int64_t off = ((PyDateTime_DELTA_GET_DAYS(offset.ptr()) * 86400LL +
                                       PyDateTime_DELTA_GET_SECONDS(offset.ptr())) * 1000000LL +
                                      PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr())) * 1000LL;
            if (__builtin_sub_overflow(wall, off, &utc) || utc == civil::kNaT) out_of_bounds(stamp, i);
            p.aware = true;
        }
        p.wall[static_cast<std::size_t>(i)] = wall;
        p.utc[static_cast<std::size_t>(i)] = utc;
    }
    // Beside zone-aware values, a value without offset is read as UTC (which its own Timestamp
    // then states): the Timestamps of one column stay comparable with each other.
    if (p.aware && !naive.empty()) {
        py::str utc_zone("UTC");
        for (py::ssize_t i : naive)
            stamps[static_cast<std::size_t>(i)] = stamps[static_cast<std::size_t>(i)].attr("tz_localize")(utc_zone);
        replaced = true;
    }
    if (replaced || p.has_nat || !py::isinstance(result, pandas().attr("Index"))) {
        py::dict kw;
        kw["dtype"] = py::str("object");
        p.index = pandas().attr("Index")(stamps, **kw);
    } else {
        p.index = py::reinterpret_borrow<py::object>(result);
    }
    return true;
}

}  // namespace orvane::dates::detail
