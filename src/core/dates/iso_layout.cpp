// The ISO layout reader: the layout of the first ISO text of a column, and the m/d/yyyy shape.
#include "iso_layout.hpp"

#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <pybind11/pybind11.h>

namespace orvane::dates::detail {
namespace py = pybind11;

// YYYY-MM-DD[(' '|'T')HH:MM[:SS[.f{1,9}]][Z|(+|-)HH:MM]]
std::optional<Layout> layout_of(const char* s, std::size_t n) {
    if (n < 10) return std::nullopt;
    Layout l;
    l.tmpl.assign(s, n);
    auto digits = [&](std::size_t from, std::size_t count) {
        if (from + count > n) return false;
        for (std::size_t i = from; i < from + count; ++i) {
            if (!digit(s[i])) return false;
            l.tmpl[i] = 'd';
        }
        return true;
    };
    if (!digits(0, 4) || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2)) return std::nullopt;
    std::size_t pos = 10;
    if (pos == n) return l;
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    if (!digits(pos + 1, 2) || pos + 3 >= n || s[pos + 3] != ':' || !digits(pos + 4, 2)) return std::nullopt;
    l.has_time = true;
    pos += 6;
    if (pos < n && s[pos] == ':') {
        if (!digits(pos + 1, 2)) return std::nullopt;
        l.has_seconds = true;
        pos += 3;
        if (pos < n && s[pos] == '.') {
            std::size_t k = 0;
            while (pos + 1 + k < n && digit(s[pos + 1 + k])) ++k;
            if (k < 1 || k > 9) return std::nullopt;
            digits(pos + 1, k);
            l.frac_digits = static_cast<int>(k);
            pos += 1 + k;
        }
    }
    if (pos == n) return l;
    if (s[pos] == 'Z' && pos + 1 == n) {
        l.aware = true;
        return l;
    }
    if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == n && digit(s[pos + 1]) && digit(s[pos + 2]) &&
        s[pos + 3] == ':' && digit(s[pos + 4]) && digit(s[pos + 5])) {
        if (num2(s + pos + 1) > 23 || num2(s + pos + 4) > 59) return std::nullopt;
        l.aware = true;
        l.offset_at = pos;
        for (std::size_t k : {pos + 1, pos + 2, pos + 4, pos + 5}) l.tmpl[k] = 'd';
        return l;
    }
    return std::nullopt;
}

// m/d/yyyy with one or two digits for month and day and four for the year, the shape that
// pandas' %m/%d/%Y reads (it also takes a space before a one-digit day: pandas decides those).
bool month_day_year_fields(const char* s, std::size_t n, int& year, int& month, int& day) {
    std::size_t i = 0;
    auto number = [&](std::size_t max_digits, int& out) {
        const std::size_t start = i;
        int v = 0;
        while (i < n && i - start < max_digits && digit(s[i])) v = v * 10 + (s[i++] - '0');
        out = v;
        return i > start;
    };
    if (!number(2, month) || i >= n || s[i++] != '/') return false;
    if (!number(2, day) || i >= n || s[i++] != '/') return false;
    const std::size_t year_at = i;
    return number(4, year) && i - year_at == 4 && i == n;
}

// True when pandas takes month/day/year order from this first value (it infers the format of a
// column from its first value; a first field above 12 makes it read day first instead).
bool pandas_reads_month_first(const char* s, std::size_t n) {
    // A first field above 12 is no month: pandas would guess day first (and warn that it does).
    int year, month, day;
    if (month_day_year_fields(s, n, year, month, day) && month > 12) return false;
    py::object fmt;
    try {
        fmt = import_from("pandas.tseries.api", "guess_datetime_format")(py::str(s, n));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    return py::isinstance<py::str>(fmt) && fmt.cast<std::string>() == "%m/%d/%Y";
}

bool read_month_day_year(const char* s, std::size_t n, std::int64_t& wall) {
    int year, month, day;
    if (!month_day_year_fields(s, n, year, month, day)) return false;
    if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 || day > civil::days_in_month(year, month))
        return false;
    wall = civil::days_from_civil(year, month, day) * civil::kNanosPerDay;
    return true;
}

}  // namespace orvane::dates::detail
