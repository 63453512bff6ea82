// pandas' parse of the columns the native reader leaves to it.
#include "reader.hpp"

#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <string>
#include <vector>

namespace orvane::dates::detail {

py::object pandas() { return import("pandas"); }

void copy_int64(py::handle values, std::vector<std::int64_t>& out) {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> a(
        py::reinterpret_borrow<py::object>(values));
    out.assign(a.data(), a.data() + a.size());
}

// pandas' parse of a column classified as `zones` (a column of several UTC offsets that
// read_local_times did not read): a nanosecond DatetimeIndex, or for a column whose values state
// different UTC offsets, the Index of each value's own date-time (read_cells fills `read` from it).
// Any other column pandas leaves as objects is parsed again in UTC. pandas_index: the same for any
// column, those of several offsets read by read_local_times first.
py::object pandas_result(py::handle column, const ColumnZones& zones, Parsed& read) {
    py::object pd = pandas();
    // pandas' ISO reader gives a text without offset the zone of the others: it is tried first only
    // for texts of one zone (or none).
    const bool one_zone = zones.kind == ColumnZones::Kind::None || zones.kind == ColumnZones::Kind::One;
    py::object result = pandas_read(column, &zones, one_zone ? Retry::IsoThenMixed : Retry::Mixed, false);
    py::object dtindex = pd.attr("DatetimeIndex");
    if (!py::isinstance(result, dtindex)) {
        py::object is_dt = pd.attr("api").attr("types").attr("is_datetime64_any_dtype");
        if (py::bool_(is_dt(result))) {
            result = dtindex(result);
        } else if (read_cells(column, result, read)) {
            return read.index;
        } else if (py::hasattr(result, "dtype") && py::bool_(py::hasattr(result, "__len__"))) {
            result = utc_index(column);
        } else {
            raise(PyExc_TypeError, "expected a column of date values, got " +
                                       std::string(Py_TYPE(column.ptr())->tp_name));
        }
    }
    return compat::datetime_ns(result);
}

py::object pandas_index(py::handle column) {
    Parsed read;
    const ColumnZones zones = column_zones(column);
    if (zones.kind == ColumnZones::Kind::Several && read_local_times(zones, read, true)) return read.index;
    return pandas_result(column, zones, read);
}

// pandas' parse of the column in UTC, as a nanosecond DatetimeIndex.
py::object utc_index(py::handle column) {
    py::object result = pandas_read(column, nullptr, Retry::Mixed, true);
    py::object dtindex = pandas().attr("DatetimeIndex");
    if (!py::isinstance(result, dtindex)) result = dtindex(result);
    return compat::datetime_ns(result);
}

}  // namespace orvane::dates::detail
