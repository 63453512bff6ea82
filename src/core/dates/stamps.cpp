// Timestamp and datetime cells and their zones, as the native reader takes them.
#include "reader.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <datetime.h>

#include <cstring>
#include <vector>

namespace orvane::dates::detail {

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


namespace {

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

}  // namespace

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

bool is_datetime(PyObject* cell) {
    stamp_types();  // the datetime C API of this file
    return PyDateTime_Check(cell);
}

bool delta_nanos(PyObject* delta, std::int64_t& ns) {
    stamp_types();
    if (!PyDelta_Check(delta)) return false;
    ns = ((PyDateTime_DELTA_GET_DAYS(delta) * 86400LL + PyDateTime_DELTA_GET_SECONDS(delta)) * 1000000LL +
          PyDateTime_DELTA_GET_MICROSECONDS(delta)) * 1000LL;
    return true;
}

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

}  // namespace orvane::dates::detail
