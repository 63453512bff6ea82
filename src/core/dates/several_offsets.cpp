// pandas' parse kept for its callers, except columns of several UTC offsets, read by the date parse.
#include "orvane/compat.hpp"
#include "orvane/dates.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace orvane::dates {

namespace {

constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();

// The 1-D object array of a column (itself, or a series' values), or null.
py::object object_cells(py::handle column) {
    py::object values = compat::is_series(column) ? py::object(column.attr("values"))
                                                  : py::reinterpret_borrow<py::object>(column);
    if (!py::isinstance<py::array>(values)) return py::object();
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O') return py::object();
    return values;
}

// True when the values' offsets from UTC (wall-clock time less instant) are not all one.
bool offsets_differ(const Parsed& p) {
    if (p.wall.size() != p.utc.size()) return false;
    bool seen = false;
    std::int64_t first = 0;
    for (std::size_t i = 0; i < p.utc.size(); ++i) {
        if (p.utc[i] == kMissing || p.wall[i] == kMissing) continue;
        std::int64_t shift;
        if (__builtin_sub_overflow(p.wall[i], p.utc[i], &shift)) return true;
        if (!seen) {
            first = shift;
            seen = true;
        } else if (shift != first) {
            return true;
        }
    }
    return false;
}

// True when parse() read the column as one of several UTC offsets: pandas' result of it is no
// DatetimeIndex, or it was read without pandas (as the local times of texts whose designators
// the parse read itself).
bool read_as_several(const Parsed& p) {
    if (p.index) return !py::isinstance(p.index, import_from("pandas", "DatetimeIndex"));
    return p.aware;
}

// The kind character of obj.dtype, or '\0' where there is none.
char dtype_kind(py::handle obj) {
    py::object dtype = py::getattr(obj, "dtype", py::none());
    if (dtype.is_none()) return '\0';
    py::object kind = py::getattr(dtype, "kind", py::none());
    if (!py::isinstance<py::str>(kind)) return '\0';
    const std::string k = kind.cast<std::string>();
    return k.size() == 1 ? k[0] : '\0';
}

bool is_out_of_bounds(const py::error_already_set& e) {
    return e.matches(import_from("pandas.errors", "OutOfBoundsDatetime"));
}

}  // namespace

py::object to_datetime_or_several(py::handle column, Parsed& several) {
    py::object to_datetime = import_from("pandas", "to_datetime");
    py::object cells = object_cells(column);
    // Values of a datetime64 or numeric dtype state one zone or none: pandas has nothing to warn about.
    const char kind = cells ? 'O' : dtype_kind(column);
    if (kind != '\0' && kind != 'O') return to_datetime(column);
    // A column the native reader reads is of one layout: its values' offsets tell whether they
    // state one zone (the read is kept for the parse to take).
    if (cells && parsed_natively(cells)) {
        Parsed read = parse(cells);
        if (read.aware && offsets_differ(read)) {
            several = std::move(read);
            return py::object();
        }
        return to_datetime(column);
    }
    py::object result;
    try {
        result = compat::with_warning_filters(compat::ignore_mixed_zones_warning,
                                              [&]() -> py::object { return to_datetime(column); });
    } catch (py::error_already_set& e) {
        // pandas refuses texts without offset among texts of offsets (and layouts that differ
        // among such texts): read by the parse where the date detection takes the column.
        if (!cells || !e.matches(PyExc_ValueError) || is_out_of_bounds(e)) throw;
        Parsed read;
        try {
            trial_parse(cells);
            read = parse(cells);
        } catch (py::error_already_set& again) {
            if (!is_ordinary(again) || is_out_of_bounds(again)) throw;
            throw e;
        }
        if (!read_as_several(read)) throw e;
        several = std::move(read);
        return py::object();
    }
    // pandas gives values of several offsets as an Index (or series) of objects.
    if (dtype_kind(result) != 'O') return result;
    Parsed read;
    try {
        read = parse(cells ? cells : py::reinterpret_borrow<py::object>(column));
    } catch (py::error_already_set& e) {
        // Objects the parse does not take (date-time objects of several zones in a series): pandas'
        // result as it is.
        if (!is_ordinary(e) || is_out_of_bounds(e)) throw;
        return result;
    }
    if (!read_as_several(read)) return result;
    several = std::move(read);
    return py::object();
}

}  // namespace orvane::dates
