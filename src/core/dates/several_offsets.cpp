// pandas' parse kept for its callers, except columns of several UTC offsets, read by the date parse.
#include "reader.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/compat.hpp"
#include "orvane/dates.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::dates {

namespace {

// True when the values' offsets from UTC (wall-clock time less instant) are not all one.
bool offsets_differ(const Parsed& p) {
    if (p.wall.size() != p.utc.size()) return false;
    bool seen = false;
    std::int64_t first = 0;
    for (std::size_t i = 0; i < p.utc.size(); ++i) {
        if (p.utc[i] == civil::kNaT || p.wall[i] == civil::kNaT) continue;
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

// pandas reads a text of the instant one nanosecond before the range as a missing value, and
// wraps the instant of a zone-aware text whose local time is within the range and whose instant is
// not (its local time then lies centuries from its instant instead of less than a day):
// OutOfBoundsDatetime for the first such row, as pd.Timestamp(text) refuses it.
void refuse_out_of_range(py::handle cells, py::handle result) {
    py::object idx = compat::datetime_ns(detail::pandas().attr("DatetimeIndex")(result));
    std::vector<std::int64_t> utc, wall;
    detail::copy_int64(idx.attr("asi8"), utc);
    std::size_t wrapped = utc.size();
    // A wrapped instant lies within a day of an end of the range (its local time is within the
    // range and less than a day from its true instant): only then are the local times needed,
    // which pandas cannot give in every zone (a dateutil zone file it no longer reads).
    bool near_ends = false;
    for (std::int64_t v : utc)
        near_ends = near_ends || (v != civil::kNaT && (v < civil::kNaT + civil::kNanosPerDay || v > INT64_MAX - civil::kNanosPerDay));
    if (near_ends && !idx.attr("tz").is_none()) {
        detail::copy_int64(idx.attr("tz_localize")(py::none()).attr("asi8"), wall);
        for (std::size_t i = 0; i < utc.size() && i < wall.size(); ++i) {
            if (utc[i] == civil::kNaT) continue;
            std::int64_t shift;
            if (__builtin_sub_overflow(wall[i], utc[i], &shift) || shift <= -civil::kNanosPerDay ||
                shift >= civil::kNanosPerDay) {
                wrapped = i;
                break;
            }
        }
    }
    detail::refuse_nat_texts(cells, utc, wrapped);
    if (wrapped < utc.size()) detail::out_of_bounds_in(cells, static_cast<py::ssize_t>(wrapped));
}

}  // namespace

py::object to_datetime_or_several(py::handle column, Parsed& several) {
    py::object cells = detail::source_cells(column);
    auto pandas_read = [](py::handle values) -> py::object { return pandas_to_datetime(values); };
    // Values of a datetime64 or numeric dtype state one zone or none; their instants are given in
    // nanoseconds (pandas keeps a coarser unit, and names no row for a value beyond the range).
    const char kind = cells ? 'O' : dtype_kind(column);
    if (kind != '\0' && kind != 'O' && kind != 'U' && kind != 'S') {
        try {
            return compat::datetime_ns(pandas_read(column));
        } catch (py::error_already_set& e) {
            detail::raise_naming_row(e, column, [&](py::handle rows) { compat::datetime_ns(pandas_read(rows)); });
        }
    }
    // A column the native reader reads is of one layout: its values' offsets tell whether they
    // state one zone (the read is kept for the parse to take).
    if (cells && parsed_natively(cells)) {
        Parsed read = parse(cells);
        if (read.aware && offsets_differ(read)) {
            several = std::move(read);
            return py::object();
        }
        return pandas_read(column);
    }
    // pandas' own parse; a column of several offsets is given as each value in its own zone.
    py::object result;
    try {
        result = pandas_read(column);
    } catch (py::error_already_set& e) {
        // pandas 2 refuses texts without offset among texts of offsets, and ISO 8601 texts whose
        // layouts differ (which pandas 1 read): read by the parse where the date detection takes
        // the column (whose own error, about a value beyond the range, names its text and row).
        // Where detection refuses the column, its error names the row it refuses.
        if (cells && e.matches(PyExc_ValueError)) {
            Parsed taken;
            bool read = false;
            std::optional<py::error_already_set> refused;
            try {
                trial_parse(cells);
            } catch (py::error_already_set& again) {
                // A value beyond the range refuses the trial too: the parse names it.
                if (!is_ordinary(again)) throw;
                if (!is_out_of_bounds(again)) refused.emplace(std::move(again));
            }
            if (refused) detail::raise_naming_row(*refused, column, [](py::handle rows) { trial_parse(rows); });
            try {
                taken = parse(cells);
                read = true;
            } catch (py::error_already_set& again) {
                if (!is_ordinary(again) || is_out_of_bounds(again)) throw;
            }
            if (read) {
                several = std::move(taken);
                return py::object();
            }
        }
        // pandas' error, naming the row and the cell it is about.
        detail::raise_naming_row(e, column, [&](py::handle rows) { pandas_read(rows); });
    }
    if (cells && dtype_kind(result) == 'M') refuse_out_of_range(cells, result);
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
