// Date parsing differences between pandas releases, and the library's warning filters.
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <pybind11/numpy.h>

#include <functional>
#include <initializer_list>

namespace orvane::compat {

namespace {

// The one lock under which the library changes the process's warning filters. Every extension
// module links its own copy of this code, so the lock lives in the interpreter's shared dict: a
// re-entrant lock of the threading module, whose acquire gives up the GIL while it waits (the
// thread holding it runs pandas, which needs the GIL). A fork waits for the lock, so that the
// child never inherits it taken by a thread it does not have.
py::object filters_lock() {
    static const char* const kName = "orvane_libs.warning_filters_lock";
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!shared) raise(PyExc_RuntimeError, "the interpreter has no shared dict");
    PyObject* found = PyDict_GetItemWithError(shared, py::str(kName).ptr());  // borrowed
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object lock = import_from("threading", "RLock")();
    // setdefault: a lock another thread stored meanwhile (the call above ran Python code) wins.
    PyObject* kept = PyDict_SetDefault(shared, py::str(kName).ptr(), lock.ptr());  // borrowed
    if (!kept) throw py::error_already_set();
    if (kept == lock.ptr()) {
        py::dict hooks;
        hooks["before"] = lock.attr("acquire");
        hooks["after_in_parent"] = lock.attr("release");
        hooks["after_in_child"] = lock.attr("release");
        import_from("os", "register_at_fork")(**hooks);
    }
    return py::reinterpret_borrow<py::object>(kept);
}

// Holds the filters lock for its lifetime.
class FiltersLockHeld {
public:
    FiltersLockHeld() : lock_(filters_lock()) { lock_.attr("acquire")(); }
    ~FiltersLockHeld() {
        // Releasing a lock this thread holds cannot fail; an error here would have nowhere to go.
        PyObject* type = nullptr, * value = nullptr, * trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r) Py_DECREF(r);
        else PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    FiltersLockHeld(const FiltersLockHeld&) = delete;
    FiltersLockHeld& operator=(const FiltersLockHeld&) = delete;

private:
    py::object lock_;
};

// pandas' to_datetime(values, **kwargs), and where pandas 2 refuses a column that mixes forms
// (its error suggests format='mixed'), the same with each of `retry_formats` in turn ("ISO8601":
// any ISO 8601 layout per value, pandas' fast reader; "mixed": per-value format inference); the
// first error when every retry fails too, unless a retry found a value outside the nanosecond
// range.
py::object to_datetime_retried(py::handle values, const py::dict& kwargs,
                               std::initializer_list<const char*> retry_formats) {
    py::object to_dt = import_from("pandas", "to_datetime");
    try {
        return to_dt(values, **kwargs);
    } catch (py::error_already_set& first) {
        if (!first.matches(PyExc_ValueError)) throw;
        py::str text(first.value());
        if (!py::bool_(text.attr("__contains__")(py::str("format='mixed'")))) throw;
        for (const char* format : retry_formats) {
            try {
                py::dict retry(kwargs);
                retry["format"] = format;
                return to_dt(values, **retry);
            } catch (py::error_already_set& second) {
                // A value outside the nanosecond range says more than the first error's advice to
                // try another format.
                if (!is_ordinary(second) || second.matches(import_from("pandas.errors", "OutOfBoundsDatetime"))) throw;
            }
        }
        throw first;
    }
}

// True when pandas may warn that the values state several time zones: values of no datetime64
// or numeric dtype (texts, date-time objects) read without utc=True.
bool may_mix_zones(py::handle values, const py::dict& kwargs) {
    if (kwargs.contains("utc") && py::bool_(kwargs["utc"])) return false;
    if (!py::hasattr(values, "dtype")) return true;
    py::object kind = values.attr("dtype").attr("kind");
    return !py::isinstance<py::str>(kind) || kind.cast<std::string>() == "O";
}

}  // namespace

py::object with_warning_filters(const std::function<void(py::handle warnings)>& filter,
                                const std::function<py::object()>& call) {
    // catch_warnings saves and restores the process's filter list: two such blocks of different
    // threads that overlap would restore each other's filters. The library's blocks take turns.
    FiltersLockHeld held;
    py::object warnings = import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object result;
    try {
        filter(warnings);
        result = call();
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

py::object to_datetime(py::handle column, py::dict kwargs) {
    py::object values = dates_for_pandas(column);
    if (!may_mix_zones(values, kwargs)) return to_datetime_retried(values, kwargs, {"mixed"});
    // pandas 2 warns that a column of several UTC offsets will need utc=True in a later release;
    // such a column is read here on purpose, each value in its own offset.
    auto quiet = [](py::handle warnings) {
        py::dict kw;
        kw["message"] = ".*mixed time zones";
        kw["category"] = py::reinterpret_borrow<py::object>(PyExc_FutureWarning);
        warnings.attr("filterwarnings")("ignore", **kw);
    };
    return with_warning_filters(quiet, [&]() -> py::object { return to_datetime_retried(values, kwargs, {"mixed"}); });
}

py::object to_datetime_one_zone(py::handle column, py::dict kwargs) {
    // Values of one zone (or none) read alike in both retries where both read them (pandas' ISO
    // reader gives a text without offset the zone of the others, so it is not tried first in
    // general).
    return to_datetime_retried(dates_for_pandas(column), kwargs, {"ISO8601", "mixed"});
}

py::object to_datetime_trial(py::handle column) {
    py::object values = dates_for_pandas(column);
    // ISO 8601 texts whose layouts differ (a fraction of a second in some, 'T' or a blank, 'Z' or
    // an offset) are dates whatever the first one's layout; other forms must share the first one's.
    return with_warning_filters([](py::handle warnings) { warnings.attr("simplefilter")("ignore"); },
                                [&]() -> py::object { return to_datetime_retried(values, py::dict(), {"ISO8601"}); });
}

py::object dates_for_pandas(py::handle values) {
    if (!py::isinstance<py::array>(values)) return py::reinterpret_borrow<py::object>(values);
    py::array arr = py::reinterpret_borrow<py::array>(values);
    py::dtype dt = arr.dtype();
    if (dt.kind() != 'M') return arr;
    py::object np = import("numpy");
    py::tuple unit = np.attr("datetime_data")(dt);
    if (unit.size() != 2 || !PyLong_Check(unit[1].ptr()) || !py::isinstance<py::str>(unit[0])) return arr;
    const long long count = PyLong_AsLongLong(unit[1].ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    const std::string base_unit = unit[0].cast<std::string>();
    // pandas reads units finer than nanoseconds as seconds, dropping the fractions: such values go
    // over in nanoseconds (which hold every one of them; the cast floors, as numpy's does).
    const bool finer = base_unit == "ps" || base_unit == "fs" || base_unit == "as";
    if (count == 1) return finer ? arr.attr("astype")(py::str("M8[ns]")) : py::object(arr);
    py::str base_name(py::str("M8[{}]").attr("format")(unit[0]));
    py::object base = np.attr("dtype")(base_name);
    py::object converted = arr.attr("astype")(base);
    // numpy's cast wraps a value that does not fit the base unit: such a value does not come
    // back unchanged.
    py::dict kw;
    kw["equal_nan"] = true;
    if (!py::bool_(np.attr("array_equal")(converted.attr("astype")(dt), arr, **kw)))
        raise(PyExc_ValueError, "a value of the " + std::string(py::str(dt)) + " array does not fit " +
                                    std::string(py::str(base)));
    return finer ? converted.attr("astype")(py::str("M8[ns]")) : converted;
}

py::object datetime_ns(py::handle values) {
    if (py::hasattr(values, "as_unit")) return values.attr("as_unit")("ns");
    if (py::hasattr(values, "dt") && py::hasattr(values.attr("dt"), "as_unit"))
        return values.attr("dt").attr("as_unit")("ns");
    return py::reinterpret_borrow<py::object>(values);
}

PyObject* zone_compare() {
    // A private function of pandas' zone module (pandas 1.x and 2.x); it is looked up once.
    static PyObject* fn = [] () -> PyObject* {
        try {
            return import_from("pandas._libs.tslibs.timezones", "tz_compare").release().ptr();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            return nullptr;
        }
    }();
    return fn;
}

}  // namespace orvane::compat
