// The calendar fields and date parts of a parsed column, computed natively from its instants.
#include "orvane/civil_date.hpp"
#include "orvane/dates.hpp"
#include "orvane/errors.hpp"
#include "orvane/kernels.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace orvane::dates {
namespace civil = orvane::civil;

namespace {

py::object new_array(const char* dtype, std::size_t n) {
    return py::array(py::dtype(dtype), py::array::ShapeContainer{static_cast<py::ssize_t>(n)});
}

template <typename T>
T* data_of(py::object& arr) {
    return static_cast<T*>(py::reinterpret_borrow<py::array>(arr).mutable_data());
}

// field_value of one field, for loops over many values (the field known when compiled).
template <Field F>
inline int field_of(std::int64_t ns) {
    // Splits the stamp into whole days and nanoseconds since midnight; for 13:45:30, nanos_of_day
    // is 49530 seconds' worth, giving hour 49530/3600 = 13, minute 49530/60 % 60 = 45 and second
    // 49530 % 60 = 30.
    const civil::DayTime dt = civil::split_nanos(ns);
    if constexpr (F == Field::Hour) return static_cast<int>(dt.nanos_of_day / (3600 * civil::kNanosPerSecond));
    if constexpr (F == Field::Minute) return static_cast<int>(dt.nanos_of_day / (60 * civil::kNanosPerSecond) % 60);
    if constexpr (F == Field::Second) return static_cast<int>(dt.nanos_of_day / civil::kNanosPerSecond % 60);
    if constexpr (F == Field::DayOfWeek) return civil::weekday(dt.days);
    if constexpr (F == Field::Week) return civil::iso_week(dt.days).week;
    // Only the date fields pay for the conversion from a day count to year, month and day.
    if constexpr (F == Field::Year || F == Field::Month || F == Field::Day || F == Field::DayOfYear) {
        const civil::Date d = civil::civil_from_days(dt.days);
        if constexpr (F == Field::Year) return static_cast<int>(d.year);
        if constexpr (F == Field::Month) return d.month;
        if constexpr (F == Field::Day) return d.day;
        // Day of year counts from January 1 of the value's own year, one-based: February 1 gives
        // 31 + 1 = 32.
        if constexpr (F == Field::DayOfYear) return static_cast<int>(dt.days - civil::days_from_civil(d.year, 1, 1) + 1);
    }
    // Reached only by a field not listed above.
    return 0;
}

// The run-time counterpart of field_of; the two, and both loops of prepare_fields, must give the
// same numbers for the cached and uncached paths to agree.
int field_value(std::int64_t ns, Field f) {
    const civil::DayTime dt = civil::split_nanos(ns);
    switch (f) {
        case Field::Hour: return static_cast<int>(dt.nanos_of_day / (3600 * civil::kNanosPerSecond));
        case Field::Minute: return static_cast<int>(dt.nanos_of_day / (60 * civil::kNanosPerSecond) % 60);
        case Field::Second: return static_cast<int>(dt.nanos_of_day / civil::kNanosPerSecond % 60);
        case Field::DayOfWeek: return civil::weekday(dt.days);
        case Field::Week: return civil::iso_week(dt.days).week;
        default: break;
    }
    const civil::Date d = civil::civil_from_days(dt.days);
    switch (f) {
        case Field::Year: return static_cast<int>(d.year);
        case Field::Month: return d.month;
        case Field::Day: return d.day;
        // Every field not handled earlier lands here and gets the day of year.
        default: return static_cast<int>(dt.days - civil::days_from_civil(d.year, 1, 1) + 1);
    }
}

double seconds_of(std::int64_t utc) { return static_cast<double>(utc) / 1e9; }
// The result is rounded to float32, whose 24-bit significand spaces values around 1.7e9 seconds
// 128 seconds apart, so nearby stamps become equal.
float wall_seconds_of(std::int64_t wall) { return static_cast<float>(static_cast<double>(wall) / 1e9); }

// The first row from `from` on whose value differs from that of row `from` (-1 when none);
// missing rows are skipped.
template <typename F>
std::ptrdiff_t first_change_by(const std::vector<std::int64_t>& v, std::size_t from, F value) {
    // Precondition: row `from` is not missing, which first_change guarantees. Rows are compared
    // through `value`, so two stamps that map to the same number count as unchanged.
    const auto first = value(v[from]);
    for (std::size_t i = from + 1; i < v.size(); ++i) {
        if (v[i] == civil::kNaT) continue;
        if (value(v[i]) != first) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

}  // namespace

std::ptrdiff_t first_change(const Parsed& p, Part k) {
    std::size_t from = 0;
    while (from < p.utc.size() && p.utc[from] == civil::kNaT) ++from;
    // Answers -1 when every row is missing, or when wall does not line up with utc and the wall
    // fields cannot be read row by row.
    if (from >= p.utc.size() || p.wall.size() != p.utc.size()) return -1;
    switch (k) {
        case Part::Day: return first_change_by(p.wall, from, field_of<Field::Day>);
        case Part::Hour: return first_change_by(p.wall, from, field_of<Field::Hour>);
        case Part::DayOfWeek: return first_change_by(p.wall, from, field_of<Field::DayOfWeek>);
        case Part::DayOfYear: return first_change_by(p.wall, from, field_of<Field::DayOfYear>);
        case Part::Week: return first_change_by(p.wall, from, field_of<Field::Week>);
        case Part::Month: return first_change_by(p.wall, from, field_of<Field::Month>);
        case Part::Year: return first_change_by(p.wall, from, field_of<Field::Year>);
        case Part::Second: return first_change_by(p.wall, from, field_of<Field::Second>);
        case Part::Minute: return first_change_by(p.wall, from, field_of<Field::Minute>);
        // Compared as the same doubles seconds_float64 returns, so stamps closer than a double's
        // step count as one value.
        case Part::DateToSeconds: return first_change_by(p.utc, from, seconds_of);
        case Part::DateToFloatTimestamp:
        case Part::FloatTimestamp: return first_change_by(p.utc, from, [](std::int64_t u) { return static_cast<double>(u); });
        case Part::DateToTimestamp:
        case Part::Timestamp: return first_change_by(p.utc, from, [](std::int64_t u) { return u; });
        // Uses wall-clock stamps and float32 rounding, matching wall_seconds_float32, which part
        // returns for this kind.
        case Part::FloatTimestamp32: return first_change_by(p.wall, from, wall_seconds_of);
        // Datetime has no per-row value to compare and falls through to the error below.
        case Part::Datetime: break;
    }
    raise(PyExc_ValueError, "no first change for this date part");
}

void prepare_fields(Parsed& p) {
    // Computed once per Parsed; later calls keep the existing table.
    if (p.fields) return;
    const std::size_t n = p.wall.size();
    // One int32 column per field, indexed by the Field's value, so every Field used below must
    // fall in 0..8.
    auto table = std::make_shared<std::array<std::vector<std::int32_t>, 9>>();
    // Zero-filled, so missing rows keep 0; field reads them through the has_nat flag instead.
    for (auto& column : *table) column.assign(n, 0);
    const std::int64_t* w = p.wall.data();
    auto& t = *table;
    // The calendar fields of a day, computed once per day of the column's range when the range
    // is not much wider than the column (dates repeat: a table lookup instead of the arithmetic).
    struct DayFields {
        std::int32_t year, day_of_year, week;
        std::int8_t month, day, weekday;
    };
    // The smallest and largest day number over the present rows; with no present rows lo stays
    // above hi.
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (std::size_t i = 0; i < n; ++i) {
        if (w[i] == civil::kNaT) continue;
        const std::int64_t d = civil::split_nanos(w[i]).days;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    std::vector<DayFields> by_day;
    // A per-day table is built only when the day span is under four times the row count and under
    // 2^24 entries. For example, 1000 rows over 1095 days tabulate 1096 days, while 10 rows across
    // a century use the arithmetic per row.
    const bool tabled = lo <= hi && static_cast<std::uint64_t>(hi - lo) < 4 * static_cast<std::uint64_t>(n) &&
                        hi - lo < (std::int64_t(1) << 24);
    // Allocated before the GIL is released.
    if (tabled) by_day.resize(static_cast<std::size_t>(hi - lo + 1));
    // Only plain C++ data is touched inside, so the GIL can be released for both the table and the
    // rows.
    kernels::without_gil([&] {
        if (tabled) {
            for (std::int64_t d = lo; d <= hi; ++d) {
                const civil::Date c = civil::civil_from_days(d);
                by_day[static_cast<std::size_t>(d - lo)] = DayFields{
                    static_cast<std::int32_t>(c.year), static_cast<std::int32_t>(d - civil::days_from_civil(c.year, 1, 1) + 1),
                    static_cast<std::int32_t>(civil::iso_week(d).week), static_cast<std::int8_t>(c.month),
                    static_cast<std::int8_t>(c.day), static_cast<std::int8_t>(civil::weekday(d))};
            }
        }
        // The `tabled` test in each loop's condition runs exactly one of the two loops.
        for (std::size_t i = 0; i < n && tabled; ++i) {
            if (w[i] == civil::kNaT) continue;
            const civil::DayTime dt = civil::split_nanos(w[i]);
            // In range: every present row's day lies in lo..hi.
            const DayFields& f = by_day[static_cast<std::size_t>(dt.days - lo)];
            t[static_cast<int>(Field::Year)][i] = f.year;
            t[static_cast<int>(Field::Month)][i] = f.month;
            t[static_cast<int>(Field::Day)][i] = f.day;
            t[static_cast<int>(Field::Hour)][i] = static_cast<int>(dt.nanos_of_day / (3600 * civil::kNanosPerSecond));
            t[static_cast<int>(Field::Minute)][i] = static_cast<int>(dt.nanos_of_day / (60 * civil::kNanosPerSecond) % 60);
            t[static_cast<int>(Field::Second)][i] = static_cast<int>(dt.nanos_of_day / civil::kNanosPerSecond % 60);
            t[static_cast<int>(Field::DayOfWeek)][i] = f.weekday;
            t[static_cast<int>(Field::DayOfYear)][i] = f.day_of_year;
            t[static_cast<int>(Field::Week)][i] = f.week;
        }
        for (std::size_t i = 0; i < n && !tabled; ++i) {
            if (w[i] == civil::kNaT) continue;
            // The arithmetic of field_value, shared by all fields of the value.
            const civil::DayTime dt = civil::split_nanos(w[i]);
            const civil::Date d = civil::civil_from_days(dt.days);
            t[static_cast<int>(Field::Year)][i] = static_cast<int>(d.year);
            t[static_cast<int>(Field::Month)][i] = d.month;
            t[static_cast<int>(Field::Day)][i] = d.day;
            t[static_cast<int>(Field::Hour)][i] = static_cast<int>(dt.nanos_of_day / (3600 * civil::kNanosPerSecond));
            t[static_cast<int>(Field::Minute)][i] = static_cast<int>(dt.nanos_of_day / (60 * civil::kNanosPerSecond) % 60);
            t[static_cast<int>(Field::Second)][i] = static_cast<int>(dt.nanos_of_day / civil::kNanosPerSecond % 60);
            t[static_cast<int>(Field::DayOfWeek)][i] = civil::weekday(dt.days);
            t[static_cast<int>(Field::DayOfYear)][i] =
                static_cast<int>(dt.days - civil::days_from_civil(d.year, 1, 1) + 1);
            t[static_cast<int>(Field::Week)][i] = civil::iso_week(dt.days).week;
        }
    });
    // Published only once complete, so field either sees a full table or none.
    p.fields = std::move(table);
}

// A new 1-D array of `dtype` with value(x) for every stamp x of `stamps`, NaN where x is NaT; the
// loop runs without the GIL.
template <typename T, typename F>
py::object map_stamps(const char* dtype, const std::vector<std::int64_t>& stamps, F value) {
    // `value` gets each stamp and its row, so a precomputed column can be read by row; missing
    // rows become NaN, which limits T to floating types.
    const std::size_t n = stamps.size();
    py::object out = new_array(dtype, n);
    T* o = data_of<T>(out);
    const std::int64_t* s = stamps.data();
    kernels::without_gil([&] {
        for (std::size_t i = 0; i < n; ++i)
            o[i] = s[i] == civil::kNaT ? std::numeric_limits<T>::quiet_NaN() : static_cast<T>(value(s[i], i));
    });
    return out;
}

py::object field(const Parsed& p, Field f) {
    const std::size_t n = p.wall.size();
    const std::int64_t* w = p.wall.data();
    const std::int32_t* ready = nullptr;
    if (p.fields) {
        const auto& column = (*p.fields)[static_cast<std::size_t>(f)];
        // The cached column is used only when its length matches the column's.
        if (column.size() == n) ready = column.data();
    }
    auto value = [f](std::int64_t ns) -> int { return field_value(ns, f); };
    if (ready) {
        // Without missing rows the result is int32; with them it is float64 so that missing rows
        // can hold NaN.
        if (!p.has_nat) {
            py::object out = new_array("int32", n);
            if (n) std::memcpy(data_of<std::int32_t>(out), ready, n * sizeof(std::int32_t));
            return out;
        }
        // Missing rows become NaN through map_stamps, not the 0 stored in the cache.
        return map_stamps<double>("float64", p.wall, [ready](std::int64_t, std::size_t i) { return ready[i]; });
    }
    if (!p.has_nat) {
        py::object out = new_array("int32", n);
        std::int32_t* o = data_of<std::int32_t>(out);
        kernels::without_gil([&] {
            // Every row is present here, as has_nat is false.
            for (std::size_t i = 0; i < n; ++i) o[i] = value(w[i]);
        });
        return out;
    }
    return map_stamps<double>("float64", p.wall, [&](std::int64_t ns, std::size_t) { return value(ns); });
}

py::object nanos_int64(const Parsed& p) {
    py::object out = new_array("int64", p.utc.size());
    // Skipped for an empty column, whose data pointer may be null. Missing rows keep the kNaT
    // value as it is.
    if (!p.utc.empty()) std::memcpy(data_of<std::int64_t>(out), p.utc.data(), p.utc.size() * sizeof(std::int64_t));
    return out;
}

py::object nanos_float64(const Parsed& p) {
    // Missing rows become NaN; present ones are nanoseconds rounded to double.
    return map_stamps<double>("float64", p.utc, [](std::int64_t ns, std::size_t) { return static_cast<double>(ns); });
}

py::object seconds_float64(const Parsed& p) {
    // A zone-aware column is refused with the TypeError text pandas gives for this case.
    if (p.aware) raise(PyExc_TypeError, "Cannot subtract tz-naive and tz-aware datetime-like objects.");
    return map_stamps<double>("float64", p.utc, [](std::int64_t ns, std::size_t) { return seconds_of(ns); });
}

py::object wall_seconds_float32(const Parsed& p) {
    // Uses wall-clock stamps, unlike the utc-based parts above.
    return map_stamps<float>("float32", p.wall, [](std::int64_t ns, std::size_t) { return wall_seconds_of(ns); });
}

py::object part(const Parsed& p, Part k, py::handle column) {
    switch (k) {
        case Part::Day: return field(p, Field::Day);
        case Part::Hour: return field(p, Field::Hour);
        case Part::DayOfWeek: return field(p, Field::DayOfWeek);
        case Part::DayOfYear: return field(p, Field::DayOfYear);
        case Part::Week: return field(p, Field::Week);
        case Part::Month: return field(p, Field::Month);
        case Part::Year: return field(p, Field::Year);
        case Part::Second: return field(p, Field::Second);
        case Part::Minute: return field(p, Field::Minute);
        case Part::DateToSeconds: return seconds_float64(p);
        case Part::DateToFloatTimestamp:
        case Part::FloatTimestamp: return nanos_float64(p);
        case Part::DateToTimestamp:
        case Part::Timestamp: return nanos_int64(p);
        // The index stored in the Parsed is returned when present; otherwise one is built from the
        // column.
        case Part::Datetime: return p.index ? p.index : datetime_index(column);
        case Part::FloatTimestamp32: return wall_seconds_float32(p);
    }
    raise(PyExc_ValueError, "unknown date part");
}

}  // namespace orvane::dates
