// The native reader: ISO and m/d/yyyy texts, date-time cells of one zone, datetime64 arrays.
#include "iso_layout.hpp"
#include "reader.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace orvane::dates::detail {

bool is_object_column(py::handle column, py::array& arr) {
    if (!py::isinstance<py::array>(column)) return false;
    arr = py::reinterpret_borrow<py::array>(column);
    return arr.ndim() == 1 && arr.dtype().kind() == 'O' && arr.itemsize() == sizeof(PyObject*);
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
bool read_native(py::handle column, Parsed& p, NativeInfo* info, std::shared_ptr<const kernels::HeldCells>* held_out) {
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

namespace {

// The unit of a 1-D datetime64 array of 8-byte values: nanoseconds per unit (`scale`, 0 for the
// calendar units, whose values count years or months from 1970), its multiple and byte order.
struct Datetime64Unit {
    enum class Cal { None, Years, Months } cal = Cal::None;
    std::int64_t scale = 0;
    long long count = 1;
    bool native = true;
};

// False for anything else, and for units finer than nanoseconds.
bool datetime64_unit(const py::array& arr, Datetime64Unit& u) {
    if (arr.ndim() != 1 || arr.dtype().kind() != 'M' || arr.itemsize() != 8) return false;
    const int native = PyObject_IsTrue(arr.dtype().attr("isnative").ptr());
    if (native < 0) throw py::error_already_set();
    u.native = native == 1;
    py::tuple unit = numpy().attr("datetime_data")(arr.dtype());
    if (unit.size() != 2 || !py::isinstance<py::str>(unit[0]) || !PyLong_Check(unit[1].ptr())) return false;
    const std::string name = unit[0].cast<std::string>();
    u.count = PyLong_AsLongLong(unit[1].ptr());
    if (u.count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (u.count < 1) return false;
    if (name == "ns") u.scale = 1;
    else if (name == "us") u.scale = 1000;
    else if (name == "ms") u.scale = 1000000;
    else if (name == "s") u.scale = civil::kNanosPerSecond;
    else if (name == "m") u.scale = 60 * civil::kNanosPerSecond;
    else if (name == "h") u.scale = 3600 * civil::kNanosPerSecond;
    else if (name == "D") u.scale = civil::kNanosPerDay;
    else if (name == "W") u.scale = 7 * civil::kNanosPerDay;
    else if (name == "M") u.cal = Datetime64Unit::Cal::Months;
    else if (name == "Y") u.cal = Datetime64Unit::Cal::Years;
    else return false;
    return true;
}

}  // namespace

// A 1-D datetime64 array (either byte order) of a unit from years to nanoseconds: its values in
// nanoseconds (zone-naive), as pandas reads it (years, months and weeks are the instants they
// start at); false for other units or values beyond the range read natively (pandas decides).
bool read_datetime64(py::handle column, Parsed& p) {
    if (!py::isinstance<py::array>(column)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(column);
    Datetime64Unit u;
    if (!datetime64_unit(arr, u)) return false;
    using Cal = Datetime64Unit::Cal;
    const Cal cal = u.cal;
    const bool native = u.native;
    const long long count = u.count;
    std::int64_t scale = u.scale;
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

}  // namespace orvane::dates::detail

namespace orvane::dates::detail {

py::ssize_t first_beyond_nanos(py::handle column) {
    py::object values = compat::is_series(column) ? py::object(column.attr("values")) : py::reinterpret_borrow<py::object>(column);
    if (!py::isinstance<py::array>(values)) return -1;
    py::array arr = py::reinterpret_borrow<py::array>(values);
    Datetime64Unit u;
    if (!datetime64_unit(arr, u)) return -1;  // finer than nanoseconds: every value fits
    const __int128 scale = u.scale;
    const long long count = u.count;
    const bool native = u.native, years = u.cal == Datetime64Unit::Cal::Years;
    // The layout read after the calls above (they ran Python code); no Python code runs below.
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0);
    const char* base = static_cast<const char*>(arr.data());
    for (py::ssize_t i = 0; i < n; ++i) {
        std::int64_t v;
        std::memcpy(&v, base + i * stride, sizeof v);
        if (!native) v = static_cast<std::int64_t>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
        if (v == civil::kNaT) continue;
        __int128 ns;
        const __int128 k = static_cast<__int128>(v) * count;  // units from 1970 (|k| < 2^126)
        if (scale != 0) {
            if (k < -static_cast<__int128>(INT64_MAX) || k > INT64_MAX) return i;  // scale >= 1
            ns = k * scale;
        } else {
            // Years or months from 1970: far beyond the range at once, else the first day's instant.
            if (k < -12 * 1000 || k > 12 * 1000) return i;
            std::int64_t year = 1970, month = 1;
            const std::int64_t k64 = static_cast<std::int64_t>(k);
            if (years) {
                year += k64;
            } else {
                const std::int64_t q = k64 >= 0 ? k64 / 12 : -((-k64 + 11) / 12);
                year += q;
                month += k64 - q * 12;
            }
            ns = static_cast<__int128>(civil::days_from_civil(year, static_cast<int>(month), 1)) * civil::kNanosPerDay;
        }
        if (ns <= civil::kNaT || ns > INT64_MAX) return i;
    }
    return -1;
}

}  // namespace orvane::dates::detail
