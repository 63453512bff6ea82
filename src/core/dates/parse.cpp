// A date column's parse: the native reader, texts of several offsets, else pandas.
#include "reader.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/errors.hpp"

#include <vector>

namespace orvane::dates {
namespace civil = orvane::civil;

bool parsed_natively(py::handle column, NativeInfo* info) {
    Parsed p;
    if (info) *info = NativeInfo{};
    if (compat::is_series(column)) {
        py::object values = column.attr("values");
        return detail::read_datetime64(values, p) || detail::read_native_cached(values, p, info, false);
    }
    return detail::read_datetime64(column, p) || detail::read_native_cached(column, p, info, false);
}

bool parse_natively(py::handle column, Parsed& p) {
    return detail::read_datetime64(column, p) || detail::read_native_cached(column, p, nullptr, false);
}

namespace {

// A column's parse (see parse). `cached`: the native read goes through the read cache (the
// reads of a column's first rows, which name the row of an error, do not).
Parsed read_column(py::handle column, bool need_index, bool cached) {
    Parsed p;
    if (!need_index && (detail::read_datetime64(column, p) ||
                        (cached ? detail::read_native_cached(column, p, nullptr, true) : detail::read_native(column, p))))
        return p;
    // Values of different UTC offsets: read value by value, each with the fields it states.
    const detail::ColumnZones zones = detail::column_zones(column);
    if (zones.kind == detail::ColumnZones::Kind::Several && detail::read_local_times(zones, p, need_index)) {
        // pandas reads a text of the instant one nanosecond before the range as a missing value.
        detail::refuse_nat_texts(column, p.utc);
        return p;
    }
    py::object idx = detail::pandas_result(column, zones, p);
    if (!py::isinstance(idx, detail::pandas().attr("DatetimeIndex"))) {
        detail::refuse_nat_texts(column, p.utc);
        return p;
    }
    detail::copy_int64(idx.attr("asi8"), p.utc);
    p.aware = !idx.attr("tz").is_none();
    if (p.aware)
        detail::copy_int64(idx.attr("tz_localize")(py::none()).attr("asi8"), p.wall);
    else
        p.wall = p.utc;
    if (p.wall.size() != p.utc.size()) raise(PyExc_ValueError, "inconsistent date parse");
    // pandas wraps the instant of a zone-aware value whose local time is within the nanosecond
    // range and whose instant is not (a text of 1677 or 2262 beside others): its local time then
    // lies about 584 years from its instant instead of less than a day.
    std::size_t wrapped = p.utc.size();
    for (std::size_t i = 0; p.aware && i < p.utc.size(); ++i) {
        if (p.utc[i] == civil::kNaT) continue;
        std::int64_t shift;
        if (__builtin_sub_overflow(p.wall[i], p.utc[i], &shift) || shift <= -civil::kNanosPerDay ||
            shift >= civil::kNanosPerDay) {
            wrapped = i;
            break;
        }
    }
    // The first row refused of either kind is the one named.
    detail::refuse_nat_texts(column, p.utc, wrapped);
    if (wrapped < p.utc.size()) detail::out_of_bounds_in(column, static_cast<py::ssize_t>(wrapped));
    p.has_nat = false;
    for (std::int64_t v : p.utc) p.has_nat = p.has_nat || v == civil::kNaT;
    p.index = idx;
    return p;
}

}  // namespace

// An error about one value (pandas' names its position) is raised again naming the value as the
// column holds it and its row, found only once the error is known.
Parsed parse(py::handle column, bool need_index) {
    try {
        return read_column(column, need_index, true);
    } catch (py::error_already_set& e) {
        detail::raise_naming_row(e, column, [need_index](py::handle rows) { read_column(rows, need_index, false); });
    }
}

py::object datetime_index(py::handle column) {
    try {
        return detail::pandas_index(column);
    } catch (py::error_already_set& e) {
        detail::raise_naming_row(e, column, [](py::handle rows) { detail::pandas_index(rows); });
    }
}

py::object trial_parse(py::handle column, bool local_times) {
    const detail::ColumnZones zones = detail::column_zones(column);
    switch (zones.kind) {
    case detail::ColumnZones::Kind::Several:
        // pandas reads texts of several offsets one by one, slowly: their local times are what it
        // must accept (each designator was read here).
        if (local_times) return detail::zone_free_to_datetime(detail::local_texts(zones), Retry::Iso);
        break;
    case detail::ColumnZones::Kind::Named:
        // A zone word that pandas drops, in every text: the texts without it read the same.
        if (zones.dropped) return detail::zone_free_to_datetime(detail::local_texts(zones), Retry::Iso);
        break;
    default:
        break;
    }
    return detail::pandas_read(column, &zones, Retry::Iso, false);
}

}  // namespace orvane::dates
