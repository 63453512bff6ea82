// Date columns: the native reader of the ISO forms, pandas for the rest, and the calendar parts.
#include "orvane/dates.hpp"

#include "orvane/cells.hpp"
#include "orvane/civil_date.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/kernels.hpp"
#include "orvane/module.hpp"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace orvane::dates {
namespace civil = orvane::civil;

namespace {

// The layout of one ISO text: 'd' marks a digit of a date or time field or of a UTC offset, the
// offset's sign may be '+' or '-' in each value, any other character must appear as it is
// (separators, the offset's colon, 'Z'). Each value states its own offset: texts of local times
// across a daylight-saving change have two.
struct Layout {
    bool month_day_year = false;  // m/d/yyyy (one or two digits for month and day); tmpl unused
    std::string tmpl;
    bool has_time = false;
    bool has_seconds = false;
    int frac_digits = 0;
    bool aware = false;
    std::size_t offset_at = 0;  // position of a (+|-)HH:MM offset's sign; 0 for none
    // The template as 8-byte words: the fixed characters (zero at digits and past the end) and
    // a mask of the digit positions, for a word-at-a-time check of each value.
    static constexpr std::size_t kWords = 5;
    std::uint64_t fixed[kWords] = {};
    std::uint64_t digits[kWords] = {};
    std::uint64_t free[kWords] = {};  // the offset's sign, checked by offset_of
    std::size_t words = 0;

    void prepare() {
        unsigned char f[kWords * 8] = {}, d[kWords * 8] = {}, v[kWords * 8] = {};
        for (std::size_t k = 0; k < tmpl.size() && k < kWords * 8; ++k) {
            if (tmpl[k] == 'd') d[k] = 0xFF;
            else if (offset_at && k == offset_at) v[k] = 0xFF;
            else f[k] = static_cast<unsigned char>(tmpl[k]);
        }
        std::memcpy(fixed, f, sizeof f);
        std::memcpy(digits, d, sizeof d);
        std::memcpy(free, v, sizeof v);
        words = (tmpl.size() + 7) / 8;
    }

    // True when the text (of the template's length) has a digit at every digit position and the
    // template's character everywhere else but at the offset's sign.
    bool matches(const char* s, std::size_t n) const {
        if (n != tmpl.size() || n > kWords * 8) return false;
        std::uint64_t buf[kWords] = {};
        std::memcpy(buf, s, n);
        constexpr std::uint64_t zeros = 0x3030303030303030ULL, high = 0x8080808080808080ULL;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t x = buf[w], m = digits[w];
            if ((x & ~m & ~free[w]) != fixed[w]) return false;
            // Every byte of y in '0'..'9' (ASCII texts only, so no carry crosses a byte).
            const std::uint64_t y = (x & m) | (zeros & ~m);
            if (((y + 0x4646464646464646ULL) | (y - zeros)) & high) return false;
        }
        return true;
    }

    // The UTC offset a text of the layout states (local time minus UTC), in seconds; false for a
    // sign other than '+' or '-' or hours and minutes out of range (pandas then decides). The
    // last offset read is kept: a column's texts mostly state one or two.
    bool offset_of(const char* s, std::int64_t& seconds);
    std::uint64_t last_offset_text = 0;  // the six characters of the last offset read; 0 for none
    std::int64_t last_offset_seconds = 0;
};

inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline int num2(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

bool Layout::offset_of(const char* s, std::int64_t& seconds) {
    seconds = 0;
    if (!offset_at) return true;
    std::uint64_t text = 0;
    std::memcpy(&text, s + offset_at, 6);
    if (text == last_offset_text) {
        seconds = last_offset_seconds;
        return true;
    }
    const char sign = s[offset_at];
    const int h = num2(s + offset_at + 1), m = num2(s + offset_at + 4);
    if ((sign != '+' && sign != '-') || h > 23 || m > 59) return false;
    seconds = (sign == '-' ? -1 : 1) * (h * 3600LL + m * 60LL);
    last_offset_text = text;
    last_offset_seconds = seconds;
    return true;
}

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

// Reads one value of the layout into wall-clock nanoseconds; false when a field is out of range
// (pandas then decides, and reports the error).
bool read_value(const Layout& l, const char* s, std::int64_t& wall) {
    const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + num2(s + 2);
    const int month = num2(s + 5), day = num2(s + 8);
    // Well inside the nanosecond range, so no value can overflow it.
    if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 ||
        day > civil::days_in_month(year, month))
        return false;
    std::int64_t secs = 0, frac = 0;
    if (l.has_time) {
        const int hour = num2(s + 11), minute = num2(s + 14);
        int second = 0;
        if (hour > 23 || minute > 59) return false;
        if (l.has_seconds) {
            second = num2(s + 17);
            if (second > 59) return false;
            if (l.frac_digits) {
                for (int i = 0; i < l.frac_digits; ++i) frac = frac * 10 + (s[20 + i] - '0');
                for (int i = l.frac_digits; i < 9; ++i) frac *= 10;
            }
        }
        secs = hour * 3600LL + minute * 60LL + second;
    }
    wall = civil::days_from_civil(year, month, day) * civil::kNanosPerDay + secs * civil::kNanosPerSecond + frac;
    return true;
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

bool is_object_column(py::handle column, py::array& arr) {
    if (!py::isinstance<py::array>(column)) return false;
    arr = py::reinterpret_borrow<py::array>(column);
    return arr.ndim() == 1 && arr.dtype().kind() == 'O' && arr.itemsize() == sizeof(PyObject*);
}

// The date-time cells the native reader takes: pandas' Timestamp and the standard datetime
// (exact types: their values cannot change), and pandas' missing instant NaT. Loaded on the first
// cell that is neither a text nor a float nor None; kept for the life of the process.
struct StampTypes {
    PyTypeObject* timestamp = nullptr;
    PyTypeObject* datetime = nullptr;
    PyObject* nat = nullptr;
    PyObject* nanosecond = nullptr;  // interned attribute names
    PyObject* value = nullptr;
};

const StampTypes& stamp_types() {
    static StampTypes* types = nullptr;
    if (types) return *types;
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    py::object pd = import("pandas");
    py::object timestamp = pd.attr("Timestamp"), nat = pd.attr("NaT");
    if (!PyType_Check(timestamp.ptr())) raise(PyExc_TypeError, "pandas.Timestamp is not a class");
    py::str nanosecond("nanosecond"), value("value");
    auto* t = new StampTypes();
    t->timestamp = reinterpret_cast<PyTypeObject*>(timestamp.release().ptr());
    t->datetime = PyDateTimeAPI->DateTimeType;
    t->nat = nat.release().ptr();
    t->nanosecond = nanosecond.release().ptr();
    t->value = value.release().ptr();
    types = t;
    return *types;
}

// True for an error the reader's checks may take as a "no" and clear: an ordinary one, but not a
// MemoryError (which, like KeyboardInterrupt and every other BaseException, goes on).
bool clearable(const py::error_already_set& e) { return is_ordinary(e) && !e.matches(PyExc_MemoryError); }

// Clears the pending error when it is clearable and answers false; rethrows it otherwise.
bool clear_ordinary() {
    py::error_already_set e;
    if (!clearable(e)) throw e;
    return false;
}

// An int attribute of a cell read as int64; false (no error pending) when there is none.
bool int64_attr(PyObject* cell, PyObject* name, std::int64_t& out) {
    py::object v = py::reinterpret_steal<py::object>(PyObject_GetAttr(cell, name));
    if (!v) return clear_ordinary();
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) return clear_ordinary();
    if (overflow) return false;
    out = x;
    return true;
}

// The column's zone while the native reader reads Timestamp cells. pandas gives a column of
// zone-aware Timestamps one zone when its own zone test takes every cell's zone as the first
// one's, and then shows each value in the zone of the last zone-aware cell. The reader takes a
// zone other than the first object when pandas takes it as that zone and it is equal to it (or
// both are pytz objects of one zone, which pandas converts alike); the wall-clock times are then
// pandas' conversion of the instants into the last zone, unless every zone is a fixed offset of
// the standard library (where each cell's own fields are those times). Each distinct zone
// object is tested once. The zone objects are borrowed from cells the reader holds.
struct ZoneState {
    PyObject* first = nullptr;  // the first stamp's zone (None for naive stamps); null before
    PyObject* last = nullptr;   // the last stamp's zone
    std::unordered_set<PyObject*> taken;  // zone objects other than `first` already taken
    bool fixed_only = true;        // every zone an exact datetime.timezone
};

// The truth of a call's result (a new reference or null); false for a clearable error.
bool truth_of(PyObject* r) {
    if (!r) return clear_ordinary();
    py::object held = py::reinterpret_steal<py::object>(r);
    const int t = PyObject_IsTrue(r);
    if (t < 0) return clear_ordinary();
    return t == 1;
}

// Both zones pytz zone objects of one class (pytz makes one class per zone and one object per
// UTC offset of it). pytz is not imported here: a zone of it means it is loaded.
bool pytz_pair(PyObject* a, PyObject* b) {
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    py::object mod = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("pytz.tzinfo").ptr()));
    if (!mod) return PyErr_Occurred() ? clear_ordinary() : false;
    py::object base = py::reinterpret_steal<py::object>(PyObject_GetAttrString(mod.ptr(), "BaseTzInfo"));
    if (!base) return clear_ordinary();
    const int is = PyObject_IsInstance(a, base.ptr());
    if (is < 0) return clear_ordinary();
    return is == 1;
}

// Whether zone `z` (held by a cell the reader holds) is the column's zone; may run Python code
// (the zones' own equality and attributes).
bool take_zone(ZoneState& zs, PyObject* z) {
    if (!zs.first) {
        zs.first = zs.last = z;
        zs.fixed_only = z == Py_None || Py_TYPE(z) == Py_TYPE(PyDateTime_TimeZone_UTC);
        return true;
    }
    if (z == zs.first || z == zs.last) {
        zs.last = z;
        return true;
    }
    if (zs.first == Py_None || z == Py_None) return false;
    PyTypeObject* fixed = Py_TYPE(PyDateTime_TimeZone_UTC);
    if (Py_TYPE(zs.first) == fixed && Py_TYPE(z) == fixed) {
        // Two fixed offsets of the standard library (their comparison is the library's C code):
        // pandas takes UTC only as UTC, and other offsets when they are equal.
        const bool first_utc = zs.first == PyDateTime_TimeZone_UTC, utc = z == PyDateTime_TimeZone_UTC;
        if (first_utc || utc) return first_utc && utc;
        const int eq = PyObject_RichCompareBool(zs.first, z, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq == 0) return false;
        zs.last = z;
        return true;
    }
    if (!zs.taken.count(z)) {
        PyObject* compare = compat::zone_compare();
        if (!compare) return false;
        // The zones' own code runs below: both are held here as well as by the cells held.
        py::object first = py::reinterpret_borrow<py::object>(zs.first), zone = py::reinterpret_borrow<py::object>(z);
        if (!truth_of(PyObject_CallFunctionObjArgs(compare, first.ptr(), zone.ptr(), nullptr))) return false;
        const int eq = PyObject_RichCompareBool(first.ptr(), zone.ptr(), Py_EQ);
        if (eq < 0) return clear_ordinary();
        if (eq == 0 && !pytz_pair(first.ptr(), zone.ptr())) return false;
        zs.taken.insert(z);
        zs.fixed_only = zs.fixed_only && Py_TYPE(z) == Py_TYPE(PyDateTime_TimeZone_UTC);
    }
    zs.last = z;
    return true;
}

bool stamp_fields(PyObject* cell, const StampTypes& t, std::int64_t& wall);

// One Timestamp or datetime cell (held by the caller): its wall-clock time (the fields it shows,
// in its own zone) and its instant in UTC, in nanoseconds. Every stamp must carry the column's
// zone (see ZoneState) or none. False for what the reader leaves to pandas: other zones, zoned
// standard datetimes, values outside the range read natively.
bool read_stamp(PyObject* cell, const StampTypes& t, ZoneState& zones, std::int64_t& wall, std::int64_t& utc) {
    PyObject* tz = PyDateTime_DATE_GET_TZINFO(cell);
    const bool timestamp = Py_TYPE(cell) == t.timestamp;
    if (tz != Py_None && !timestamp) return false;
    if (!take_zone(zones, tz) || !stamp_fields(cell, t, wall)) return false;
    if (tz == Py_None) {
        utc = wall;
        return true;
    }
    return int64_attr(cell, t.value, utc) && utc != civil::kNaT;
}

// The nanoseconds since 1970-01-01 00:00:00 of a civil date, `secs` seconds into the day and
// `sub` nanoseconds more; false when they fall outside the nanosecond range (or on NaT).
bool civil_nanos(int year, int month, int day, std::int64_t secs, std::int64_t sub, std::int64_t& out) {
    if (month < 1 || month > 12 || day < 1 || day > civil::days_in_month(year, month)) return false;
    // The first day of the range starts before it: the sum is taken wider than int64.
    const __int128 ns = static_cast<__int128>(civil::days_from_civil(year, month, day)) * civil::kNanosPerDay +
                        secs * civil::kNanosPerSecond + sub;
    if (ns <= civil::kNaT || ns > INT64_MAX) return false;
    out = static_cast<std::int64_t>(ns);
    return true;
}

// The wall-clock time a Timestamp or datetime cell (held by the caller) shows, in nanoseconds;
// false outside the nanosecond range.
bool stamp_fields(PyObject* cell, const StampTypes& t, std::int64_t& wall) {
    const bool timestamp = Py_TYPE(cell) == t.timestamp;
    std::int64_t nanosecond = 0;
    if (timestamp && (!int64_attr(cell, t.nanosecond, nanosecond) || nanosecond < 0 || nanosecond > 999)) return false;
    const std::int64_t secs = PyDateTime_DATE_GET_HOUR(cell) * 3600LL + PyDateTime_DATE_GET_MINUTE(cell) * 60LL +
                              PyDateTime_DATE_GET_SECOND(cell);
    return civil_nanos(PyDateTime_GET_YEAR(cell), PyDateTime_GET_MONTH(cell), PyDateTime_GET_DAY(cell), secs,
                       PyDateTime_DATE_GET_MICROSECOND(cell) * 1000LL + nanosecond, wall);
}

py::object pandas();
void copy_int64(py::handle values, std::vector<std::int64_t>& out);

// The wall-clock times of instants `utc` (nanoseconds, NaT kept) in `zone`, by pandas' own
// conversion; false on an ordinary error (pandas then decides).
bool pandas_walls(const std::vector<std::int64_t>& utc, py::handle zone, std::vector<std::int64_t>& wall) {
    try {
        py::array_t<std::int64_t> a(static_cast<py::ssize_t>(utc.size()));
        if (!utc.empty()) std::memcpy(a.mutable_data(), utc.data(), utc.size() * sizeof(std::int64_t));
        py::object idx = pandas().attr("DatetimeIndex")(a.attr("view")("M8[ns]"));
        idx = idx.attr("tz_localize")("UTC").attr("tz_convert")(zone).attr("tz_localize")(py::none());
        idx = compat::datetime_ns(idx);
        std::vector<std::int64_t> out;
        copy_int64(idx.attr("asi8"), out);
        if (out.size() != utc.size()) return false;
        wall = std::move(out);
        return true;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// True when the array still has the header read and holds the very cells held, in order.
bool holds_cells(const py::array& arr, const char* base, py::ssize_t n, py::ssize_t stride,
                 const kernels::HeldCells& held) {
    if (arr.data() != static_cast<const void*>(base) || arr.ndim() != 1 || arr.shape(0) != n ||
        arr.strides(0) != stride || held.size() != n)
        return false;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* c = *reinterpret_cast<PyObject* const*>(base + i * stride);
        if ((c ? c : Py_None) != held[i]) return false;
    }
    return true;
}

// The native reader: fills `p` and answers true when every value is an ISO text of one layout
// (or a missing value: None, NaN, the empty text) within the checked range, or when every value
// is a Timestamp or datetime cell of one zone (or a missing value: None, NaN, NaT). The cells
// are held for the whole read (Python code may run: pandas' format guess, the zones' own code,
// the garbage collector), and a read during which the array's cells changed is no read: pandas
// decides. `held_out`: the cells read, for the read cache.
bool read_native(py::handle column, Parsed& p, NativeInfo* info = nullptr,
                 std::shared_ptr<const kernels::HeldCells>* held_out = nullptr) {
    py::array arr;
    if (!is_object_column(column, arr)) return false;
    const py::ssize_t n = arr.shape(0);
    const py::ssize_t stride = arr.strides(0);
    const char* base = static_cast<const char*>(arr.data());
    auto held = std::make_shared<const kernels::HeldCells>(kernels::ObjectCells(arr));
    if (held->size() != n) return false;
    std::optional<Layout> layout;
    const StampTypes* stamps = nullptr;  // set once a date-time cell was met
    ZoneState zones;
    bool texts = false, nat_seen = false, python_ran = false;
    p.utc.assign(static_cast<std::size_t>(n), civil::kNaT);
    p.wall.assign(static_cast<std::size_t>(n), civil::kNaT);
    p.has_nat = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* cell = (*held)[i];
        if (cell == Py_None) {
            p.has_nat = true;
            if (info) info->has_none = true;
            continue;
        }
        if (PyFloat_Check(cell)) {
            if (!std::isnan(PyFloat_AS_DOUBLE(cell))) return false;
            p.has_nat = true;
            if (info) info->has_nan = true;
            continue;
        }
        if (!PyUnicode_Check(cell)) {
            if (texts) return false;
            python_ran = true;
            if (!stamps) stamps = &stamp_types();
            if (cell == stamps->nat) {
                p.has_nat = nat_seen = true;
                if (info) info->has_nat = true;
                continue;
            }
            if (Py_TYPE(cell) != stamps->timestamp && Py_TYPE(cell) != stamps->datetime) return false;
            std::int64_t wall, utc;
            if (!read_stamp(cell, *stamps, zones, wall, utc)) return false;
            p.wall[i] = wall;
            p.utc[i] = utc;
            continue;
        }
        if (zones.first || nat_seen) return false;  // texts among date-time cells: pandas decides
        texts = true;
        if (!PyUnicode_IS_READY(cell) || !PyUnicode_IS_ASCII(cell)) return false;
        const char* s = static_cast<const char*>(PyUnicode_DATA(cell));
        const std::size_t len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell));
        if (len == 0) {
            p.has_nat = true;
            if (info) info->has_empty = true;
            continue;
        }
        std::int64_t wall, offset_seconds = 0;
        if (!layout) {
            layout = layout_of(s, len);
            if (!layout) {
                int y, m, d;
                python_ran = true;  // the text stays valid: its cell is held
                if (!month_day_year_fields(s, len, y, m, d) || !pandas_reads_month_first(s, len)) return false;
                layout = Layout{};
                layout->month_day_year = true;
            }
            if (!layout->month_day_year) layout->prepare();
        } else if (!layout->month_day_year && !layout->matches(s, len)) {
            return false;
        }
        if (layout->month_day_year) {
            if (!read_month_day_year(s, len, wall)) return false;
        } else if (!read_value(*layout, s, wall) || !layout->offset_of(s, offset_seconds)) {
            return false;
        }
        if (info && len < info->min_len) info->min_len = len;
        p.wall[i] = wall;
        p.utc[i] = wall - offset_seconds * civil::kNanosPerSecond;
    }
    if (zones.first) {
        p.aware = zones.first != Py_None;
        // pandas' own conversion gives the wall-clock times of a zone with rules. Where it fails
        // on a zone (a zone library newer than this pandas) and every cell carries that one zone
        // object, the cells' own fields are the times they show.
        if (p.aware && !zones.fixed_only &&
            !pandas_walls(p.utc, py::reinterpret_borrow<py::object>(zones.last), p.wall) && !zones.taken.empty())
            return false;
    } else {
        if (!layout) return false;
        p.aware = layout->aware;
    }
    // Python code ran: the array must still hold the cells read.
    if (python_ran && !holds_cells(arr, base, n, stride, *held)) return false;
    if (held_out) *held_out = std::move(held);
    return true;
}

// A 1-D datetime64 array (either byte order) of a unit from years to nanoseconds: its values in
// nanoseconds (zone-naive), as pandas reads it (years, months and weeks are the instants they
// start at); false for other units or values beyond the range read natively (pandas decides).
bool read_datetime64(py::handle column, Parsed& p) {
    if (!py::isinstance<py::array>(column)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(column);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'M' || arr.itemsize() != 8) return false;
    const int native = PyObject_IsTrue(arr.dtype().attr("isnative").ptr());
    if (native < 0) throw py::error_already_set();
    py::tuple unit = numpy().attr("datetime_data")(arr.dtype());
    if (unit.size() != 2 || !py::isinstance<py::str>(unit[0]) || !PyLong_Check(unit[1].ptr())) return false;
    const std::string name = unit[0].cast<std::string>();
    const long long count = PyLong_AsLongLong(unit[1].ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (count < 1) return false;
    // Calendar units: the value counts years or months from 1970.
    enum class Cal { None, Years, Months } cal = Cal::None;
    std::int64_t scale = 0;
    if (name == "ns") scale = 1;
    else if (name == "us") scale = 1000;
    else if (name == "ms") scale = 1000000;
    else if (name == "s") scale = civil::kNanosPerSecond;
    else if (name == "m") scale = 60 * civil::kNanosPerSecond;
    else if (name == "h") scale = 3600 * civil::kNanosPerSecond;
    else if (name == "D") scale = civil::kNanosPerDay;
    else if (name == "W") scale = 7 * civil::kNanosPerDay;
    else if (name == "M") cal = Cal::Months;
    else if (name == "Y") cal = Cal::Years;
    else return false;
    if (cal == Cal::None && __builtin_mul_overflow(scale, static_cast<std::int64_t>(count), &scale)) return false;
    // The layout read after the calls above (they ran Python code).
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0);
    const char* base = static_cast<const char*>(arr.data());
    p.utc.assign(static_cast<std::size_t>(n), civil::kNaT);
    p.has_nat = false;
    bool ok = true;
    kernels::without_gil([&] {
        for (py::ssize_t i = 0; i < n && ok; ++i) {
            std::int64_t v;
            std::memcpy(&v, base + i * stride, sizeof v);
            if (!native) v = static_cast<std::int64_t>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
            if (v == civil::kNaT) {
                p.has_nat = true;
                continue;
            }
            std::int64_t ns;
            if (cal != Cal::None) {
                // Within the years read natively, so no step below can overflow.
                std::int64_t k;
                if (__builtin_mul_overflow(v, static_cast<std::int64_t>(count), &k) || k < -12 * 400 || k > 12 * 400) {
                    ok = false;
                    continue;
                }
                std::int64_t year = 1970, month = 1;
                if (cal == Cal::Years) {
                    year += k;
                } else {
                    const std::int64_t q = k >= 0 ? k / 12 : -((-k + 11) / 12);
                    year += q;
                    month += k - q * 12;
                }
                if (year < 1678 || year > 2261) {
                    ok = false;
                    continue;
                }
                ns = civil::days_from_civil(static_cast<int>(year), static_cast<int>(month), 1) * civil::kNanosPerDay;
            } else if (__builtin_mul_overflow(v, scale, &ns) || ns == civil::kNaT) {
                ok = false;
                continue;
            }
            p.utc[static_cast<std::size_t>(i)] = ns;
        }
    });
    if (!ok) return false;
    p.wall = p.utc;
    p.aware = false;
    return true;
}

py::object pandas() { return import("pandas"); }

py::object utc_index(py::handle column);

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
            stamp = timestamp(py::reinterpret_borrow<py::object>((*texts)[i]));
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

// The time zones that date texts state, told apart without pandas, so that a column of texts of
// several UTC offsets is read without pandas' warning about such columns (and without changing
// the process's warning filters, which other threads share). A text states a zone only by a
// designator at its end, after a time: 'Z' or (+|-)HH[[:]MM]. Texts that may state one in any
// other way (a zone name, an offset elsewhere, letters other than month and weekday names) leave
// the column to pandas. The word "UTC" after a time counts as a designator too (other zone words
// depend on the machine's own zone to pandas' text reader).
struct ColumnZones {
    enum class Kind { Unknown, None, One, Several } kind = Kind::Unknown;
    std::shared_ptr<const kernels::HeldCells> cells;  // the cells classified (held)
    std::vector<std::int64_t> offset;  // per row: the stated offset in seconds (0 without one)
    std::vector<std::size_t> cut;      // per row: the text's length without its designator
    std::vector<char> stated;          // per row: the text states an offset
};

// Alphabetic words that date texts hold besides zones: month and weekday names, and the small
// words and suffixes of written dates ("3rd of March 2021 at 10am").
bool date_word(const char* s, std::size_t n) {
    static constexpr std::string_view kWords[] = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec",
        "january", "february", "march", "april", "june", "july", "august", "september", "october",
        "november", "december", "mon", "tue", "tues", "wed", "thu", "thur", "thurs", "fri", "sat", "sun",
        "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
        "am", "pm", "st", "nd", "rd", "th", "of", "at", "on", "and"};
    if (n > 9) return false;
    char lower[10] = {};
    for (std::size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(s[i] | 0x20);
    const std::string_view word(lower, n);
    for (std::string_view w : kWords)
        if (w == word) return true;
    return false;
}

inline bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when the text (ASCII) cannot state a zone: no '+', no '-' once the time part may have
// begun (at the first blank, ':' or 'T'), and letters only in date words or as the 'T' between
// a date and a time.
bool zone_free(const char* s, std::size_t n) {
    bool time_part = false;
    for (std::size_t i = 0; i < n;) {
        const char c = s[i];
        if (c == '+') return false;
        if (c == '-' && time_part) return false;
        if (c == ' ' || c == ':') time_part = true;
        if (!letter(c)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && letter(s[j])) ++j;
        const bool separator = j - i == 1 && (c == 'T' || c == 't') && i > 0 && digit(s[i - 1]) && j < n && digit(s[j]);
        if (separator) time_part = true;
        else if (!date_word(s + i, j - i)) return false;
        i = j;
    }
    return true;
}

// The designator at the end of a text: false when the text may state a zone some other way.
// `word`: the designator is the word "UTC" (which pandas reads as a zone of its own kind).
// `cut` is the length of the text before the designator (and a blank before a numeric one or
// the word).
bool text_zone(const char* s, std::size_t n, bool& stated, bool& word, std::int64_t& seconds, std::size_t& cut) {
    stated = word = false;
    seconds = 0;
    cut = n;
    std::size_t at = n;  // where the designator starts
    int hours = 0, minutes = 0;
    if (n > 0 && s[n - 1] == 'Z') {
        at = n - 1;
    } else if (n > 3 && std::memcmp(s + n - 3, "UTC", 3) == 0) {
        at = n - 3;
        word = true;
    } else {
        for (std::size_t len : {6, 5, 3}) {
            if (n <= len) continue;
            const char* d = s + n - len;
            if (d[0] != '+' && d[0] != '-') continue;
            bool ok = digit(d[1]) && digit(d[2]);
            if (len == 6) ok = ok && d[3] == ':' && digit(d[4]) && digit(d[5]);
            if (len == 5) ok = ok && digit(d[3]) && digit(d[4]);
            if (!ok) continue;
            hours = num2(d + 1);
            minutes = len == 3 ? 0 : num2(d + len - 2);
            at = n - len;
            break;
        }
    }
    if (at < n) {
        // A designator follows a time: digits with a ':' among them before it (a numeric one may
        // stand after a blank). Else the end is part of a date ("2021-03-13").
        std::size_t end = at;
        if (s[at] != 'Z' && end > 0 && s[end - 1] == ' ') --end;  // "09:30 -0500", "09:30 UTC"
        const bool after_time = end > 0 && digit(s[end - 1]) && std::memchr(s, ':', end) != nullptr;
        if (after_time) {
            if (hours > 23 || minutes > 59) return false;  // pandas decides (and refuses)
            stated = true;
            seconds = (s[at] == '-' ? -1 : 1) * (hours * 3600LL + minutes * 60LL);
            cut = end;
        }
    }
    return zone_free(s, cut);
}

// Classifies a 1-D object column of texts and missing values (None, NaN, NaT, the empty text).
ColumnZones column_zones(py::handle column) {
    ColumnZones z;
    py::object values = source_cells(column);
    if (!values) return z;
    z.cells = std::make_shared<const kernels::HeldCells>(kernels::ObjectCells(values));
    const kernels::HeldCells& cells = *z.cells;
    const std::size_t n = static_cast<std::size_t>(cells.size());
    z.offset.assign(n, 0);
    z.cut.assign(n, 0);
    z.stated.assign(n, 0);
    const StampTypes* types = nullptr;
    bool naive = false, any_stated = false, several = false, first_word = false;
    std::int64_t first = 0;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* c = cells[static_cast<py::ssize_t>(i)];
        if (c == Py_None || (PyFloat_Check(c) && std::isnan(PyFloat_AS_DOUBLE(c)))) continue;
        if (!PyUnicode_Check(c)) {
            if (!types) types = &stamp_types();
            if (c == types->nat) continue;
            return z;
        }
        if (!PyUnicode_IS_READY(c) || !PyUnicode_IS_ASCII(c)) return z;
        const char* s = static_cast<const char*>(PyUnicode_DATA(c));
        const std::size_t len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(c));
        if (len == 0) continue;
        bool stated, word;
        if (!text_zone(s, len, stated, word, z.offset[i], z.cut[i])) return z;
        z.stated[i] = stated;
        if (!stated) {
            naive = true;
            continue;
        }
        if (!any_stated) {
            first = z.offset[i];
            first_word = word;
        }
        // One zone to pandas: one offset, stated by numbers (or 'Z') in every text or by the word
        // in every text.
        several = several || z.offset[i] != first || word != first_word;
        any_stated = true;
    }
    if (!any_stated) z.kind = ColumnZones::Kind::None;
    else z.kind = several || naive ? ColumnZones::Kind::Several : ColumnZones::Kind::One;
    return z;
}

// The texts of a column classified as `z` without their designators, as a 1-D object array
// (missing cells as they are).
py::object local_texts(const ColumnZones& z) {
    const kernels::HeldCells& cells = *z.cells;
    const std::size_t n = static_cast<std::size_t>(cells.size());
    py::list local(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* c = cells[static_cast<py::ssize_t>(i)];
        py::object cell = py::reinterpret_borrow<py::object>(c);
        // column_zones read every text as ASCII: a cut is a cut of characters.
        if (PyUnicode_Check(c) && z.cut[i] < static_cast<std::size_t>(PyUnicode_GET_LENGTH(c)))
            cell = py::str(static_cast<const char*>(PyUnicode_DATA(c)), z.cut[i]);
        local[i] = cell;
    }
    py::dict as_objects;
    as_objects["dtype"] = py::str("object");
    return numpy().attr("array")(local, **as_objects);
}

// A column of texts of several UTC offsets (see ColumnZones), read without pandas' warning: pandas
// reads the texts without their designators (local times), and each text's instant is its local
// time less its own offset (a text without one is read as UTC). `p.index` (made `with_index`) is
// the Index of each text's own Timestamp (a text without offset in UTC). False when pandas does
// not read the local times as one naive column (the caller then asks pandas about the texts).
bool read_local_times(const ColumnZones& z, Parsed& p, bool with_index) {
    const kernels::HeldCells& cells = *z.cells;
    const std::size_t n = static_cast<std::size_t>(cells.size());
    py::object idx = compat::to_datetime_one_zone(local_texts(z));
    if (!py::isinstance(idx, pandas().attr("DatetimeIndex")) || !idx.attr("tz").is_none()) return false;
    idx = compat::datetime_ns(idx);
    copy_int64(idx.attr("asi8"), p.wall);
    if (p.wall.size() != n) return false;
    p.utc.assign(n, civil::kNaT);
    p.has_nat = false;
    p.aware = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (p.wall[i] == civil::kNaT) {
            p.has_nat = true;
            continue;
        }
        std::int64_t utc;
        if (__builtin_sub_overflow(p.wall[i], z.offset[i] * civil::kNanosPerSecond, &utc) || utc == civil::kNaT)
            out_of_bounds(cells[static_cast<py::ssize_t>(i)], static_cast<py::ssize_t>(i));
        p.utc[i] = utc;
    }
    if (!with_index) return true;
    // Each text's Timestamp in its own fixed offset (a text without one in UTC), made per offset.
    py::object pd = pandas();
    py::object dt_timezone = import_from("datetime", "timezone"), dt_timedelta = import_from("datetime", "timedelta");
    py::list stamps(n);
    std::map<std::int64_t, std::vector<std::size_t>> by_offset;
    for (std::size_t i = 0; i < n; ++i) {
        if (p.utc[i] == civil::kNaT) stamps[i] = pd.attr("NaT");
        else by_offset[z.offset[i]].push_back(i);
    }
    for (const auto& [off, rows] : by_offset) {
        py::array_t<std::int64_t> ns(static_cast<py::ssize_t>(rows.size()));
        for (std::size_t k = 0; k < rows.size(); ++k) ns.mutable_data()[k] = p.utc[rows[k]];
        py::object zone = off == 0 ? py::object(dt_timezone.attr("utc"))
                                   : dt_timezone(dt_timedelta(py::arg("seconds") = off));
        py::object group = pd.attr("DatetimeIndex")(ns.attr("view")("M8[ns]"))
                               .attr("tz_localize")("UTC").attr("tz_convert")(zone).attr("astype")(py::str("object"));
        py::list objs(group);
        if (py::len(objs) != rows.size()) return false;
        for (std::size_t k = 0; k < rows.size(); ++k) stamps[rows[k]] = objs[k];
    }
    py::dict as_objects;
    as_objects["dtype"] = py::str("object");
    p.index = pd.attr("Index")(stamps, **as_objects);
    return true;
}

// pandas' parse of a column classified as `zones` (a column of several UTC offsets that
// read_local_times did not read): a nanosecond DatetimeIndex, or for a column whose values state
// different UTC offsets, the Index of each value's own date-time (read_cells fills `read` from it).
// Any other column pandas leaves as objects is parsed again in UTC. pandas_index: the same for any
// column, those of several offsets read by read_local_times first.
py::object pandas_result(py::handle column, const ColumnZones& zones, Parsed& read) {
    py::object pd = pandas();
    // Texts of one zone (or none) give pandas nothing to warn about.
    const bool one_zone = zones.kind == ColumnZones::Kind::None || zones.kind == ColumnZones::Kind::One;
    py::object result = one_zone ? compat::to_datetime_one_zone(column) : compat::to_datetime(column);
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
    py::dict kw;
    kw["utc"] = true;
    py::object result = compat::to_datetime(column, kw);
    py::object dtindex = pandas().attr("DatetimeIndex");
    if (!py::isinstance(result, dtindex)) result = dtindex(result);
    return compat::datetime_ns(result);
}

void copy_int64(py::handle values, std::vector<std::int64_t>& out) {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> a(
        py::reinterpret_borrow<py::object>(values));
    out.assign(a.data(), a.data() + a.size());
}

py::object new_array(const char* dtype, std::size_t n) {
    return py::array(py::dtype(dtype), py::array::ShapeContainer{static_cast<py::ssize_t>(n)});
}

template <typename T>
T* data_of(py::object& arr) {
    return static_cast<T*>(py::reinterpret_borrow<py::array>(arr).mutable_data());
}

// The native reads of the last columns read, so that a column read by the date detection, then
// by a transformer's fit, is read once. An entry holds a reference to every cell it read, in
// order: a column whose cells are the very same objects (which cannot have been replaced by
// others at the same addresses while the entry holds them) holds the same values, as the cells
// the reader accepts (texts, floats, None, Timestamps, datetimes) are immutable, so its read is
// the entry's. An entry is dropped when the array owning the cells' buffer is freed (a weak
// reference's callback), when a transformer's parse takes it, or when newer reads push it out.
// Reads kept beyond the library call that made them stay within kRetainedBytes.
struct CachedRead {
    std::shared_ptr<const kernels::HeldCells> cells;  // the cells read, in order
    py::object owner_ref;                      // weak reference to the array owning the buffer
    Parsed parsed;                             // `wall` left empty: it is `utc` moved by wall_shift
    std::int64_t wall_shift = 0;
    NativeInfo info;

    std::size_t held() const { return cells ? static_cast<std::size_t>(cells->size()) : 0; }
    std::size_t bytes() const {
        return held() * sizeof(PyObject*) + (parsed.utc.size() + parsed.wall.size()) * sizeof(std::int64_t);
    }

    // Keeps `p`; false when its wall-clock times are not its instants moved by one shift.
    bool keep(const Parsed& p) {
        if (p.wall.size() != p.utc.size() || p.fields || p.index) return false;
        std::optional<std::int64_t> shift;
        for (std::size_t i = 0; i < p.utc.size(); ++i) {
            if (p.utc[i] == civil::kNaT) continue;
            const std::int64_t d = p.wall[i] - p.utc[i];
            if (!shift) shift = d;
            else if (d != *shift) return false;
        }
        wall_shift = shift.value_or(0);
        parsed.utc = p.utc;
        parsed.aware = p.aware;
        parsed.has_nat = p.has_nat;
        return true;
    }

    // The read kept, whole again.
    void restore(Parsed& p, bool move) {
        if (move) p.utc = std::move(parsed.utc);
        else p.utc = parsed.utc;
        p.aware = parsed.aware;
        p.has_nat = parsed.has_nat;
        p.wall = p.utc;
        if (wall_shift != 0)
            for (std::int64_t& w : p.wall)
                if (w != civil::kNaT) w += wall_shift;
    }
};

constexpr std::size_t kCachedColumns = 32;
constexpr std::size_t kCachedCells = std::size_t(1) << 23;  // within one call: about 130 MB of reads at most
constexpr std::size_t kRetainedBytes = std::size_t(8) << 20;  // kept past the outermost call

struct ReadCache {
    std::vector<std::unique_ptr<CachedRead>> entries;
    int depth = 0;  // ReadScopes open
};

ReadCache& read_cache() {
    static ReadCache* cache = nullptr;
    if (cache) return *cache;
    static const char* const kName = "orvane_libs.dates.read_cache/2";
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (shared) {
        PyObject* capsule = PyDict_GetItemString(shared, kName);  // borrowed, no error raised
        if (capsule && PyCapsule_IsValid(capsule, kName)) {
            cache = static_cast<ReadCache*>(PyCapsule_GetPointer(capsule, kName));
            if (cache) return *cache;
            PyErr_Clear();
        }
    }
    auto* own = new ReadCache();
    if (shared) {
        PyObject* capsule = PyCapsule_New(own, kName, nullptr);
        if (!capsule || PyDict_SetItemString(shared, kName, capsule) < 0) PyErr_Clear();  // a cache of this module only
        Py_XDECREF(capsule);
    }
    cache = own;
    return *cache;
}

// Whether the array a weak reference points at has been freed (PyWeakref_GetObject is
// deprecated from Python 3.13, which brings PyWeakref_GetRef).
bool owner_gone(const py::object& ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    const int found = PyWeakref_GetRef(ref.ptr(), &target);
    if (found < 0) {
        PyErr_Clear();
        return false;
    }
    Py_XDECREF(target);  // the owner is alive and held elsewhere: this frees nothing
    return found == 0;
#else
    return PyWeakref_GetObject(ref.ptr()) == Py_None;
#endif
}

void drop_dead_reads() {
    auto& entries = read_cache().entries;
    // Moved out first: releasing the cells runs no Python code, but keep the list consistent
    // while it happens.
    std::vector<std::unique_ptr<CachedRead>> dead;
    for (auto it = entries.begin(); it != entries.end();) {
        if (owner_gone((*it)->owner_ref)) {
            dead.push_back(std::move(*it));
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

PyObject* owner_gone_callback() {
    static PyObject* callback = [] {
        py::cpp_function f([](py::handle) { drop_dead_reads(); });
        return f.release().ptr();
    }();
    return callback;
}

// The array owning the buffer of a view (numpy keeps a view's base at the owner).
py::object buffer_owner(const py::array& arr) {
    py::array cur = arr;
    for (int depth = 0; depth < 64; ++depth) {
        py::object base = cur.base();
        if (!base || !py::isinstance<py::array>(base)) break;
        cur = py::reinterpret_borrow<py::array>(base);
    }
    return std::move(cur);
}

// Drops the oldest reads until those left take at most kRetainedBytes (no Python code runs:
// the cells released are texts, floats and date-time values held by their array as well, or
// freed without callbacks).
void trim_reads() noexcept {
    auto& entries = read_cache().entries;
    std::size_t total = 0;
    for (const auto& e : entries) total += e->bytes();
    std::vector<std::unique_ptr<CachedRead>> dropped;
    while (!entries.empty() && total > kRetainedBytes) {
        total -= entries.front()->bytes();
        dropped.push_back(std::move(entries.front()));
        entries.erase(entries.begin());
    }
}

// The cached entry whose cells are the column's cells, or the end of the list.
std::vector<std::unique_ptr<CachedRead>>::iterator find_read(const py::array& arr) {
    auto& entries = read_cache().entries;
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0);
    const char* base = static_cast<const char*>(arr.data());
    for (auto it = entries.end(); it != entries.begin();) {
        --it;
        if (!(*it)->cells || (*it)->cells->size() != n) continue;
        const kernels::HeldCells& cells = *(*it)->cells;
        bool same = true;
        for (py::ssize_t i = 0; i < n && same; ++i)
            same = *reinterpret_cast<PyObject* const*>(base + i * stride) == cells[i];
        if (same) return it;
    }
    return entries.end();
}

// The native read of a 1-D object column, through the cache. `take`: the entry found is
// removed (the caller is the read's last user).
bool read_native_cached(py::handle column, Parsed& p, NativeInfo* info, bool take) {
    py::array arr;
    if (!is_object_column(column, arr)) return false;
    const py::ssize_t n = arr.shape(0);
    if (n == 0) return read_native(column, p, info);
    auto& entries = read_cache().entries;
    auto it = find_read(arr);
    if (it != entries.end()) {
        if (info) *info = (*it)->info;
        if (take) {
            std::unique_ptr<CachedRead> entry = std::move(*it);
            entries.erase(it);
            entry->restore(p, true);
        } else {
            (*it)->restore(p, false);
        }
        return true;
    }
    NativeInfo own;
    std::shared_ptr<const kernels::HeldCells> held;
    if (!read_native(column, p, &own, &held)) return false;
    if (info) *info = own;
    if (take || static_cast<std::size_t>(n) > kCachedCells || !held) return true;
    auto entry = std::make_unique<CachedRead>();
    py::object owner = buffer_owner(arr);
    PyObject* ref = PyWeakref_NewRef(owner.ptr(), owner_gone_callback());
    if (!ref) {
        PyErr_Clear();  // an owner without weak references: no caching
        return true;
    }
    entry->owner_ref = py::reinterpret_steal<py::object>(ref);
    // Creating the reference may have run the garbage collector: the entry is kept only while
    // the array holds the very cells read.
    if (!is_object_column(column, arr) ||
        !holds_cells(arr, static_cast<const char*>(arr.data()), arr.shape(0), arr.strides(0), *held))
        return true;
    if (!entry->keep(p)) return true;
    entry->cells = std::move(held);
    entry->info = own;
    std::size_t total = static_cast<std::size_t>(n);
    for (const auto& e : entries) total += e->held();
    std::vector<std::unique_ptr<CachedRead>> evicted;
    while (!entries.empty() && (entries.size() >= kCachedColumns || total > kCachedCells)) {
        total -= entries.front()->held();
        evicted.push_back(std::move(entries.front()));
        entries.erase(entries.begin());
    }
    entries.push_back(std::move(entry));
    if (read_cache().depth == 0) trim_reads();
    return true;
}

}  // namespace

ReadScope::ReadScope() { ++read_cache().depth; }

ReadScope::~ReadScope() {
    ReadCache& cache = read_cache();
    if (--cache.depth <= 0) {
        cache.depth = 0;
        trim_reads();
    }
}

bool cached_read_info(py::handle column, NativeInfo& info) {
    py::array arr;
    if (!is_object_column(column, arr) || arr.shape(0) == 0) return false;
    auto it = find_read(arr);
    if (it == read_cache().entries.end()) return false;
    info = (*it)->info;
    return true;
}

bool parsed_natively(py::handle column, NativeInfo* info) {
    Parsed p;
    if (info) *info = NativeInfo{};
    if (compat::is_series(column)) {
        py::object values = column.attr("values");
        return read_datetime64(values, p) || read_native_cached(values, p, info, false);
    }
    return read_datetime64(column, p) || read_native_cached(column, p, info, false);
}

Parsed parse(py::handle column, bool need_index) {
    Parsed p;
    if (!need_index && (read_datetime64(column, p) || read_native_cached(column, p, nullptr, true))) return p;
    // Values of different UTC offsets: read value by value, each with the fields it states.
    const ColumnZones zones = column_zones(column);
    if (zones.kind == ColumnZones::Kind::Several && read_local_times(zones, p, need_index)) return p;
    py::object idx = pandas_result(column, zones, p);
    if (!py::isinstance(idx, pandas().attr("DatetimeIndex"))) return p;
    copy_int64(idx.attr("asi8"), p.utc);
    p.aware = !idx.attr("tz").is_none();
    if (p.aware)
        copy_int64(idx.attr("tz_localize")(py::none()).attr("asi8"), p.wall);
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
            out_of_bounds_in(column, static_cast<py::ssize_t>(i));
    }
    p.has_nat = false;
    for (std::int64_t v : p.utc) p.has_nat = p.has_nat || v == civil::kNaT;
    p.index = idx;
    return p;
}

py::object datetime_index(py::handle column) { return pandas_index(column); }

py::object trial_parse(py::handle column) {
    const ColumnZones zones = column_zones(column);
    // pandas reads texts of several offsets one by one, slowly: their local times are what it must
    // accept (each designator was read here).
    if (zones.kind == ColumnZones::Kind::Several) return compat::to_datetime_trial(local_texts(zones));
    return compat::to_datetime_trial(column);
}

namespace {

// field_value of one field, for loops over many values (the field known when compiled).
template <Field F>
inline int field_of(std::int64_t ns) {
    const civil::DayTime dt = civil::split_nanos(ns);
    if constexpr (F == Field::Hour) return static_cast<int>(dt.nanos_of_day / (3600 * civil::kNanosPerSecond));
    if constexpr (F == Field::Minute) return static_cast<int>(dt.nanos_of_day / (60 * civil::kNanosPerSecond) % 60);
    if constexpr (F == Field::Second) return static_cast<int>(dt.nanos_of_day / civil::kNanosPerSecond % 60);
    if constexpr (F == Field::DayOfWeek) return civil::weekday(dt.days);
    if constexpr (F == Field::Week) return civil::iso_week(dt.days).week;
    if constexpr (F == Field::Year || F == Field::Month || F == Field::Day || F == Field::DayOfYear) {
        const civil::Date d = civil::civil_from_days(dt.days);
        if constexpr (F == Field::Year) return static_cast<int>(d.year);
        if constexpr (F == Field::Month) return d.month;
        if constexpr (F == Field::Day) return d.day;
        if constexpr (F == Field::DayOfYear) return static_cast<int>(dt.days - civil::days_from_civil(d.year, 1, 1) + 1);
    }
    return 0;
}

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
        default: return static_cast<int>(dt.days - civil::days_from_civil(d.year, 1, 1) + 1);
    }
}

double seconds_of(std::int64_t utc) { return static_cast<double>(utc) / 1e9; }
float wall_seconds_of(std::int64_t wall) { return static_cast<float>(static_cast<double>(wall) / 1e9); }

// The first row from `from` on whose value differs from that of row `from` (-1 when none);
// missing rows are skipped.
template <typename F>
std::ptrdiff_t first_change_by(const std::vector<std::int64_t>& v, std::size_t from, F value) {
    const auto first = value(v[from]);
    for (std::size_t i = from + 1; i < v.size(); ++i) {
        if (v[i] == civil::kNaT) continue;
        if (value(v[i]) != first) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

}  // namespace

bool parse_natively(py::handle column, Parsed& p) {
    return read_datetime64(column, p) || read_native_cached(column, p, nullptr, false);
}

std::ptrdiff_t first_change(const Parsed& p, Part k) {
    std::size_t from = 0;
    while (from < p.utc.size() && p.utc[from] == civil::kNaT) ++from;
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
        case Part::DateToSeconds: return first_change_by(p.utc, from, seconds_of);
        case Part::DateToFloatTimestamp:
        case Part::FloatTimestamp: return first_change_by(p.utc, from, [](std::int64_t u) { return static_cast<double>(u); });
        case Part::DateToTimestamp:
        case Part::Timestamp: return first_change_by(p.utc, from, [](std::int64_t u) { return u; });
        case Part::FloatTimestamp32: return first_change_by(p.wall, from, wall_seconds_of);
        case Part::Datetime: break;
    }
    raise(PyExc_ValueError, "no first change for this date part");
}

void prepare_fields(Parsed& p) {
    if (p.fields) return;
    const std::size_t n = p.wall.size();
    auto table = std::make_shared<std::array<std::vector<std::int32_t>, 9>>();
    for (auto& column : *table) column.assign(n, 0);
    const std::int64_t* w = p.wall.data();
    auto& t = *table;
    // The calendar fields of a day, computed once per day of the column's range when the range
    // is not much wider than the column (dates repeat: a table lookup instead of the arithmetic).
    struct DayFields {
        std::int32_t year, day_of_year, week;
        std::int8_t month, day, weekday;
    };
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (std::size_t i = 0; i < n; ++i) {
        if (w[i] == civil::kNaT) continue;
        const std::int64_t d = civil::split_nanos(w[i]).days;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    std::vector<DayFields> by_day;
    const bool tabled = lo <= hi && static_cast<std::uint64_t>(hi - lo) < 4 * static_cast<std::uint64_t>(n) &&
                        hi - lo < (std::int64_t(1) << 24);
    if (tabled) by_day.resize(static_cast<std::size_t>(hi - lo + 1));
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
        for (std::size_t i = 0; i < n && tabled; ++i) {
            if (w[i] == civil::kNaT) continue;
            const civil::DayTime dt = civil::split_nanos(w[i]);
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
    p.fields = std::move(table);
}

// A new 1-D array of `dtype` with value(x) for every stamp x of `stamps`, NaN where x is NaT; the
// loop runs without the GIL.
template <typename T, typename F>
py::object map_stamps(const char* dtype, const std::vector<std::int64_t>& stamps, F value) {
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
        if (column.size() == n) ready = column.data();
    }
    auto value = [f](std::int64_t ns) -> int { return field_value(ns, f); };
    if (ready) {
        if (!p.has_nat) {
            py::object out = new_array("int32", n);
            if (n) std::memcpy(data_of<std::int32_t>(out), ready, n * sizeof(std::int32_t));
            return out;
        }
        return map_stamps<double>("float64", p.wall, [ready](std::int64_t, std::size_t i) { return ready[i]; });
    }
    if (!p.has_nat) {
        py::object out = new_array("int32", n);
        std::int32_t* o = data_of<std::int32_t>(out);
        kernels::without_gil([&] {
            for (std::size_t i = 0; i < n; ++i) o[i] = value(w[i]);
        });
        return out;
    }
    return map_stamps<double>("float64", p.wall, [&](std::int64_t ns, std::size_t) { return value(ns); });
}

py::object nanos_int64(const Parsed& p) {
    py::object out = new_array("int64", p.utc.size());
    if (!p.utc.empty()) std::memcpy(data_of<std::int64_t>(out), p.utc.data(), p.utc.size() * sizeof(std::int64_t));
    return out;
}

py::object nanos_float64(const Parsed& p) {
    return map_stamps<double>("float64", p.utc, [](std::int64_t ns, std::size_t) { return static_cast<double>(ns); });
}

py::object seconds_float64(const Parsed& p) {
    if (p.aware) raise(PyExc_TypeError, "Cannot subtract tz-naive and tz-aware datetime-like objects.");
    return map_stamps<double>("float64", p.utc, [](std::int64_t ns, std::size_t) { return seconds_of(ns); });
}

py::object wall_seconds_float32(const Parsed& p) {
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
        case Part::Datetime: return p.index ? p.index : datetime_index(column);
        case Part::FloatTimestamp32: return wall_seconds_float32(p);
    }
    raise(PyExc_ValueError, "unknown date part");
}

}  // namespace orvane::dates
