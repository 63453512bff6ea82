// A date column's parse: the native reader, texts of several offsets, else pandas.
#include "reader.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/compat.hpp"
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

Parsed parse(py::handle column, bool need_index) {
    Parsed p;
    if (!need_index && (detail::read_datetime64(column, p) || detail::read_native_cached(column, p, nullptr, true))) return p;
    // Values of different UTC offsets: read value by value, each with the fields it states.
    const detail::ColumnZones zones = detail::column_zones(column);
    if (zones.kind == detail::ColumnZones::Kind::Several && detail::read_local_times(zones, p, need_index)) return p;
    py::object idx = detail::pandas_result(column, zones, p);
    if (!py::isinstance(idx, detail::pandas().attr("DatetimeIndex"))) return p;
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
    for (std::size_t i = 0; p.aware && i < p.utc.size(); ++i) {
        if (p.utc[i] == civil::kNaT) continue;
        std::int64_t shift;
        if (__builtin_sub_overflow(p.wall[i], p.utc[i], &shift) || shift <= -civil::kNanosPerDay ||
            shift >= civil::kNanosPerDay)
            detail::out_of_bounds_in(column, static_cast<py::ssize_t>(i));
    }
    p.has_nat = false;
    for (std::int64_t v : p.utc) p.has_nat = p.has_nat || v == civil::kNaT;
    p.index = idx;
    return p;
}

py::object datetime_index(py::handle column) { return detail::pandas_index(column); }

py::object trial_parse(py::handle column, bool local_times) {
    const detail::ColumnZones zones = detail::column_zones(column);
    switch (zones.kind) {
    case detail::ColumnZones::Kind::None:
    case detail::ColumnZones::Kind::One:
        return compat::to_datetime_trial(column, compat::TrialTexts::OneZone);
    case detail::ColumnZones::Kind::Several:
        // pandas reads texts of several offsets one by one, slowly (and warns of them): their local
        // times are what it must accept (each designator was read here).
        if (local_times) return compat::to_datetime_trial(detail::local_texts(zones), compat::TrialTexts::OneZone);
        return compat::to_datetime_trial(column, compat::TrialTexts::SeveralOffsets);
    default:
        return compat::to_datetime_trial(column, compat::TrialTexts::Any);
    }
}

}  // namespace orvane::dates
