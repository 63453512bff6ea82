// Date parsing differences between pandas releases, and the library's warning filters.
#include "orvane/cells.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

#include <pybind11/numpy.h>

#include <frameobject.h>

#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

namespace orvane::compat {

namespace ops = orvane::ops;
using orvane::kernels::ObjectCells;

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

// The messages of pandas' warnings that the library keeps from its callers where they cannot be
// avoided, each with its category.
void ignore_day_first(py::handle warnings) {
    // pandas' format guess of a text whose day comes before its month.
    ignore_warning(warnings, "Parsing dates in .* format when dayfirst=False", PyExc_UserWarning);
}
void ignore_zone_names(py::handle warnings) {
    // pandas' text reader, of zone names it does not read, or reads as the machine's zone.
    ignore_warning(warnings, "Parsed string .* included an un-recognized timezone", PyExc_FutureWarning);
    ignore_warning(warnings, "Parsing '.*' as tzlocal", PyExc_FutureWarning);
}

// The recorder that stands for warnings.showwarning while a filter block is open: it keeps the
// warnings shown meanwhile (by any thread) for the block to issue again once the lock is
// released. Should another thread's own catch_warnings block put it back after the block ended,
// it hands each warning to the showwarning it replaced.
struct Recorder {
    bool open = true;
    py::list shown;      // (message, category, filename, lineno) tuples
    py::object replaced;  // the showwarning the block found
};

py::object recorder_function(const std::shared_ptr<Recorder>& rec) {
    return py::cpp_function([rec](py::args args, py::kwargs kwargs) -> py::object {
        if (!rec->open || args.size() < 4) return rec->replaced(*args, **kwargs);
        rec->shown.append(py::make_tuple(args[0], args[1], args[2], args[3]));
        return py::none();
    });
}

// The globals of the innermost running frame of `filename` (where warnings.warn took a module
// name and registry from), or null.
py::object frame_globals(py::handle filename) {
    if (!PyUnicode_Check(filename.ptr())) return py::object();
    PyFrameObject* top = PyEval_GetFrame();  // borrowed
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(top));
    for (int depth = 0; frame && !frame.is_none() && depth < 1000; ++depth) {
        py::object code = frame.attr("f_code");
        py::object name = code.attr("co_filename");
        if (PyUnicode_Check(name.ptr())) {
            const int same = PyUnicode_Compare(name.ptr(), filename.ptr());
            if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (same == 0) return frame.attr("f_globals");
        }
        frame = frame.attr("f_back");
    }
    return py::object();
}

// Issues again, after the lock was released, the warnings a block recorded: through
// warnings.warn_explicit with their category, message, file and line, the module name and
// registry of the running frame of that file (as warnings.warn gave them), so that the caller's
// filters, registries and showwarning see them as if no block had been open. A "once" key that
// the block's own showing added to the once-registry is taken out first: the warning was not
// shown yet.
void issue_again(py::handle warnings, const py::list& shown, const py::object& once_before) {
    if (py::len(shown) == 0) return;
    py::object warn_explicit = warnings.attr("warn_explicit");
    for (py::handle entry : shown) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
        py::object message = t[0], category = t[1], filename = t[2], lineno = t[3];
        py::object module = py::none(), registry = py::none();
        if (py::object g = frame_globals(filename); g && PyDict_Check(g.ptr())) {
            PyObject* name = PyDict_GetItemWithError(g.ptr(), py::str("__name__").ptr());  // borrowed
            if (!name && PyErr_Occurred()) throw py::error_already_set();
            module = name ? py::reinterpret_borrow<py::object>(name) : py::object(py::str("<string>"));
            PyObject* reg = PyDict_SetDefault(g.ptr(), py::str("__warningregistry__").ptr(), py::dict().ptr());
            if (!reg) throw py::error_already_set();
            registry = py::reinterpret_borrow<py::object>(reg);
        }
        py::object once = warnings.attr("onceregistry");
        if (PyDict_Check(once.ptr()) && once_before && PyDict_Check(once_before.ptr())) {
            const int is_warning = PyObject_IsInstance(message.ptr(), PyExc_Warning);
            if (is_warning < 0) throw py::error_already_set();
            const bool instance = is_warning == 1;
            py::object text = instance ? py::object(ops::str(message)) : message;
            py::object cls = instance ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(message.ptr())))
                                      : category;
            py::tuple key = py::make_tuple(text, cls);
            const int added = PyDict_Contains(once.ptr(), key.ptr());
            const int had = PyDict_Contains(once_before.ptr(), key.ptr());
            if (added < 0 || had < 0) throw py::error_already_set();
            if (added == 1 && had == 0 && PyDict_DelItem(once.ptr(), key.ptr()) < 0) throw py::error_already_set();
        }
        warn_explicit(message, category, filename, lineno, module, registry);
    }
}

}  // namespace

void ignore_warning(py::handle warnings, const char* message, PyObject* category) {
    py::dict kw;
    kw["message"] = message;
    kw["category"] = py::reinterpret_borrow<py::object>(category);
    warnings.attr("filterwarnings")("ignore", **kw);
}

void ignore_mixed_zones_warning(py::handle warnings) {
    // pandas 2: a column of several UTC offsets will need utc=True in a later release.
    ignore_warning(warnings, ".*mixed time zones", PyExc_FutureWarning);
}

void ignore_date_text_warnings(py::handle warnings) {
    ignore_day_first(warnings);
    ignore_zone_names(warnings);
    ignore_mixed_zones_warning(warnings);
}

py::object with_warning_filters(const std::function<void(py::handle warnings)>& filter,
                                const std::function<py::object()>& call) {
    py::object warnings = import("warnings");
    auto rec = std::make_shared<Recorder>();
    py::object result, once_before;
    std::exception_ptr failure;
    {
        // catch_warnings saves and restores the process's filter list: two such blocks of
        // different threads that overlap would restore each other's filters. The library's blocks
        // take turns.
        FiltersLockHeld held;
        py::object guard = warnings.attr("catch_warnings")();
        guard.attr("__enter__")();
        try {
            // The caller's showwarning runs after the lock is released (see issue_again).
            rec->replaced = warnings.attr("showwarning");
            warnings.attr("showwarning") = recorder_function(rec);
            py::object once = warnings.attr("onceregistry");
            if (PyDict_Check(once.ptr())) once_before = ops::checked(PyDict_Copy(once.ptr()));
            filter(warnings);
            result = call();
        } catch (...) {
            failure = std::current_exception();
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
    }
    rec->open = false;
    py::list shown = rec->shown;
    rec->shown = py::list();
    issue_again(warnings, shown, once_before);
    if (failure) std::rethrow_exception(failure);
    return result;
}

py::object plain_texts(py::handle values) {
    auto subclass = [](PyObject* c) { return PyUnicode_Check(c) && !PyUnicode_CheckExact(c); };
    auto text_of = [](PyObject* c) { return ops::checked(PyUnicode_FromObject(c)); };
    if (ObjectCells::is_object_array(values)) {
        py::array arr = py::reinterpret_borrow<py::array>(values);
        if (arr.ndim() != 1) return py::reinterpret_borrow<py::object>(values);
        const ObjectCells cells(arr);
        py::ssize_t first = -1;
        for (py::ssize_t i = 0; i < cells.size() && first < 0; ++i)
            if (subclass(cells[i])) first = i;
        if (first < 0) return arr;
        py::object copy = arr.attr("copy")();
        const ObjectCells out(copy, true);
        for (py::ssize_t i = first; i < out.size(); ++i) {
            PyObject* c = out[i];
            if (subclass(c)) out.set(i, text_of(c));
        }
        return copy;
    }
    if (is_series(values) || py::isinstance(values, import_from("pandas", "Index"))) {
        py::object inner = values.attr("values");
        if (!ObjectCells::is_object_array(inner)) return py::reinterpret_borrow<py::object>(values);
        py::object plain = plain_texts(inner);
        if (plain.is(inner)) return py::reinterpret_borrow<py::object>(values);
        py::dict kw;
        kw["name"] = values.attr("name");
        if (is_series(values)) {
            kw["index"] = values.attr("index");
            return import_from("pandas", "Series")(plain, **kw);
        }
        kw["dtype"] = py::str("object");
        return import_from("pandas", "Index")(plain, **kw);
    }
    if (PyList_CheckExact(values.ptr()) || PyTuple_CheckExact(values.ptr())) {
        py::list items = ops::to_list(values);
        bool any = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* c = PyList_GET_ITEM(items.ptr(), i);
            if (!subclass(c)) continue;
            py::object text = text_of(c);
            if (PyList_SetItem(items.ptr(), i, text.release().ptr()) < 0) throw py::error_already_set();
            any = true;
        }
        if (!any) return py::reinterpret_borrow<py::object>(values);
        if (PyTuple_CheckExact(values.ptr())) return ops::checked(PyList_AsTuple(items.ptr()));
        return std::move(items);
    }
    return py::reinterpret_borrow<py::object>(values);
}

py::object to_datetime(py::handle column, py::dict kwargs) {
    // Texts are made plain before the lock is taken (no str subclass's code runs under it).
    py::object values = plain_texts(dates_for_pandas(column));
    if (!may_mix_zones(values, kwargs)) return to_datetime_retried(values, kwargs, {"mixed"});
    // Such a column is read here on purpose, each value in its own offset.
    return with_warning_filters(ignore_mixed_zones_warning,
                                [&]() -> py::object { return to_datetime_retried(values, kwargs, {"mixed"}); });
}

py::object to_datetime_one_zone(py::handle column, py::dict kwargs) {
    // Values of one zone (or none) read alike in both retries where both read them (pandas' ISO
    // reader gives a text without offset the zone of the others, so it is not tried first in
    // general).
    return to_datetime_retried(plain_texts(dates_for_pandas(column)), kwargs, {"ISO8601", "mixed"});
}

namespace {

// pandas 2's first-non-missing test and format guess (those of its to_datetime), or null for
// releases without them (pandas 1 infers no format by default).
struct FormatGuess {
    py::object first_non_null;
    py::object guess;
};
const FormatGuess* format_guess() {
    static const FormatGuess* found = []() -> const FormatGuess* {
        try {
            auto* g = new FormatGuess;  // kept for the process
            g->first_non_null = import_from("pandas._libs.tslib", "first_non_null");
            g->guess = import_from("pandas._libs.tslibs.parsing", "guess_datetime_format");
            return g;
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            return nullptr;
        }
    }();
    return found;
}

// The values as the 1-D object array whose first value pandas guesses a format from (a copy for
// numpy texts), or null for values whose first value is never a str to it (numbers, dates, other
// shapes).
py::object object_view(py::handle values) {
    py::object kind;
    if (py::isinstance<py::array>(values)) {
        if (py::reinterpret_borrow<py::array>(values).ndim() != 1) return py::object();
        kind = values.attr("dtype").attr("kind");
    } else if (is_series(values) || py::isinstance(values, import_from("pandas", "Index"))) {
        kind = values.attr("dtype").attr("kind");
    } else if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) {
        return py::object();
    }
    if (kind && !(PyUnicode_Check(kind.ptr()) && (ops::eq_text(kind, "O") || ops::eq_text(kind, "U") ||
                                                 ops::eq_text(kind, "S"))))
        return py::object();
    py::dict kw;
    kw["dtype"] = py::str("object");
    py::object view = numpy().attr("asarray")(values, **kw);
    if (!ObjectCells::is_object_array(view) || py::reinterpret_borrow<py::array>(view).ndim() != 1) return py::object();
    return view;
}

// True when any cell of the object view is a text.
bool holds_text(const py::object& view) {
    if (!view) return false;
    const ObjectCells cells(view);
    for (py::ssize_t i = 0; i < cells.size(); ++i)
        if (PyUnicode_Check(cells[i])) return true;
    return false;
}

// True unless pandas' format guess of `text` (an exact str) cannot warn that it reads the day
// before the month ("Parsing dates in %d/%m/%Y format when dayfirst=False"): it gives such a
// format only where the text's day, read as dateutil reads it (which the guess starts from), is a
// field of one or two digits before the first such field of its month. Fields beside a '.' or
// ',' and a digit (which dateutil may read as a decimal) and texts that are not ASCII count as
// maybe.
bool may_guess_day_first(PyObject* text) {
    if (!PyUnicode_IS_ASCII(text)) return true;
    py::object parsed;
    try {
        py::dict kw;
        kw["dayfirst"] = false;
        kw["yearfirst"] = false;
        kw["ignoretz"] = true;
        parsed = import_from("dateutil.parser", "parse")(py::reinterpret_borrow<py::object>(text), **kw);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // What the guess's own reading refuses too: it infers no format then.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) || e.matches(PyExc_ArithmeticError))
            return false;
        return true;
    }
    const long day = PyLong_AsLong(parsed.attr("day").ptr());
    if (day == -1 && PyErr_Occurred()) throw py::error_already_set();
    const long month = PyLong_AsLong(parsed.attr("month").ptr());
    if (month == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (day == month) return false;  // the first field of that value is taken as the month
    const char* s = static_cast<const char*>(PyUnicode_DATA(text));
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    auto digit = [&](std::size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
    std::size_t day_at = n, month_at = n;
    for (std::size_t i = 0; i < n;) {
        if (!digit(i)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (digit(j)) ++j;
        if (j - i <= 2) {
            const long v = j - i == 1 ? s[i] - '0' : (s[i] - '0') * 10 + (s[i + 1] - '0');
            if (v == day || v == month) {
                const bool decimal = (i >= 2 && (s[i - 1] == '.' || s[i - 1] == ',') && digit(i - 2)) ||
                                     (j + 1 < n && (s[j] == '.' || s[j] == ',') && digit(j + 1));
                if (decimal) return true;
                if (v == day && day_at == n) day_at = i;
                if (v == month && month_at == n) month_at = i;
            }
        }
        i = j;
    }
    return day_at < month_at && month_at < n;
}

// The format argument that gives pandas 2's default reading of the object view without its
// warning that it cannot infer a format: {} where pandas guesses nothing (no non-missing value,
// or a first one that is not an exact str), {"format": its guess}, or {"format": "mixed"} (the
// per-text reading it falls back to). `filtered`: the caller's filter block already hides the
// guess's day-first warning.
py::dict trial_format(const py::object& view, const FormatGuess& g, bool filtered) {
    py::dict kw;
    if (!view) return kw;
    const long long first = py::cast<long long>(g.first_non_null(view));
    const ObjectCells cells(view);
    if (first < 0 || first >= cells.size()) return kw;
    py::object text = py::reinterpret_borrow<py::object>(cells[static_cast<py::ssize_t>(first)]);
    if (!PyUnicode_CheckExact(text.ptr())) return kw;
    auto guess = [&]() -> py::object { return g.guess(text, py::arg("dayfirst") = false); };
    py::object format = !filtered && may_guess_day_first(text.ptr()) ? with_warning_filters(ignore_day_first, guess)
                                                                       : guess();
    kw["format"] = format.is_none() ? py::object(py::str("mixed")) : format;
    return kw;
}

}  // namespace

py::object to_datetime_trial(py::handle column, TrialTexts texts) {
    // Texts are made plain before any lock is taken (and pandas' guess takes exact str only).
    py::object values = plain_texts(dates_for_pandas(column));
    // ISO 8601 texts whose layouts differ (a fraction of a second in some, 'T' or a blank, 'Z' or
    // an offset) are dates whatever the first one's layout; other forms must share the first one's.
    auto parse = [&](const py::dict& kw) { return to_datetime_retried(values, kw, {"ISO8601"}); };
    const FormatGuess* g = format_guess();
    if (!g) {
        // pandas 1 infers no format; its per-text reader warns of day-first texts and of zones.
        return with_warning_filters(
            ignore_date_text_warnings,
            [&]() -> py::object { return parse(py::dict()); });
    }
    py::object view = object_view(values);
    if (texts == TrialTexts::Any && holds_text(view)) {
        // Texts that may name zones (or state offsets pandas reads): its reader may warn of them
        // on the first text already (the guess).
        return with_warning_filters(
            ignore_date_text_warnings,
            [&]() -> py::object { return parse(trial_format(view, *g, true)); });
    }
    py::dict kw = trial_format(view, *g, false);
    if (texts == TrialTexts::SeveralOffsets)
        return with_warning_filters(ignore_mixed_zones_warning, [&]() -> py::object { return parse(kw); });
    return parse(kw);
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
