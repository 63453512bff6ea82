// Date parsing differences between pandas releases: the mixed-format retry, the format pandas 2
// infers, the values pandas must be given.
#include "orvane/cells.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

#include <pybind11/numpy.h>

#include <initializer_list>
#include <string>

namespace orvane::compat {

namespace ops = orvane::ops;
using orvane::kernels::ObjectCells;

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
                py::dict retry = py::reinterpret_borrow<py::dict>(ops::checked(PyDict_Copy(kwargs.ptr())));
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

// True when pandas' format guess of `text` (an exact str) with dayfirst=False gives a format that
// reads the day before the month (and warns "Parsing dates in %d/%m/%Y format when dayfirst=False"):
// the text's day, read as dateutil reads it (which the guess starts from), is above 12 and its
// first field of one or two digits comes before the first such field of its month. dateutil reads
// such a text alike with dayfirst=True (a first field above 12 cannot be a month), so the guess with
// dayfirst=True gives the same format without the warning. False wherever that is not certain (a
// field that dateutil may read as part of a decimal number; texts that are not
// ASCII; texts dateutil does not read): the guess then runs as pandas runs it.
// Calls `field(at, end, value)` for each field of one or two digits of the ASCII text [s, s + n),
// in order, until it returns false.
template <class Field>
void short_fields(const char* s, std::size_t n, Field&& field) {
    auto digit = [&](std::size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
    for (std::size_t i = 0; i < n;) {
        if (!digit(i)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (digit(j)) ++j;
        if (j - i <= 2) {
            const long v = j - i == 1 ? s[i] - '0' : (s[i] - '0') * 10 + (s[i + 1] - '0');
            if (!field(i, j, v)) return;
        }
        i = j;
    }
}

bool reads_day_first(PyObject* text) {
    if (!PyUnicode_IS_ASCII(text)) return false;
    const char* s = static_cast<const char*>(PyUnicode_DATA(text));
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    auto digit = [&](std::size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
    // A text that starts with a year ("2021-03-13", "2021/03/13 09:30") reads its month before its
    // day (or is no date to dateutil): no need to ask.
    if (n >= 5 && digit(0) && digit(1) && digit(2) && digit(3) && (s[4] == '-' || s[4] == '/' || s[4] == '.'))
        return false;
    // The answer below needs a field from 13 to 31 (the day) before one from 1 to 12 (the month):
    // a text without such a pair (a word, a code, a number) is not given to dateutil.
    bool day_seen = false, pair = false;
    short_fields(s, n, [&](std::size_t, std::size_t, long v) {
        pair = day_seen && v >= 1 && v <= 12;
        day_seen = day_seen || (v >= 13 && v <= 31);
        return !pair;
    });
    if (!pair) return false;
    py::object parsed;
    try {
        py::dict kw;
        kw["dayfirst"] = false;
        kw["yearfirst"] = false;
        kw["ignoretz"] = true;
        parsed = import_from("dateutil.parser", "parse")(py::reinterpret_borrow<py::object>(text), **kw);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    const long day = PyLong_AsLong(py::object(parsed.attr("day")).ptr());
    if (day == -1 && PyErr_Occurred()) throw py::error_already_set();
    const long month = PyLong_AsLong(py::object(parsed.attr("month")).ptr());
    if (month == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (day <= 12 || day == month) return false;
    // dateutil reads digits joined by one '.' (or by ',') as a decimal number, and splits a run
    // of digits joined by several dots ("13.03.2021") into its numbers: a field [i, j) within
    // such a run of one separator is not certain to be a field of its own.
    auto decimal_part = [&](std::size_t i, std::size_t j) {
        std::size_t a = i, b = j;
        while (a > 0 && (digit(a - 1) || s[a - 1] == '.' || s[a - 1] == ',')) --a;
        while (b < n && (digit(b) || s[b] == '.' || s[b] == ',')) ++b;
        std::size_t dots = 0, commas = 0;
        for (std::size_t k = a; k < b; ++k) {
            dots += s[k] == '.';
            commas += s[k] == ',';
        }
        return commas > 0 || dots == 1;
    };
    std::size_t day_at = n, month_at = n;
    bool uncertain = false;
    short_fields(s, n, [&](std::size_t i, std::size_t j, long v) {
        if (v != day && v != month) return true;
        if (decimal_part(i, j)) {
            uncertain = true;
            return false;
        }
        if (v == day && day_at == n) day_at = i;
        if (v == month && month_at == n) month_at = i;
        return true;
    });
    return !uncertain && day_at < month_at && month_at < n;
}

}  // namespace

py::dict inferred_format(py::handle values) {
    py::dict kw;
    const FormatGuess* g = format_guess();
    if (!g) return kw;
    py::object view = object_view(values);
    if (!view) return kw;
    const long long first = py::cast<long long>(g->first_non_null(view));
    const ObjectCells cells(view);
    if (first < 0 || first >= cells.size()) return kw;
    py::object text = py::reinterpret_borrow<py::object>(cells[static_cast<py::ssize_t>(first)]);
    if (!PyUnicode_CheckExact(text.ptr())) return kw;
    py::object format = g->guess(text, py::arg("dayfirst") = reads_day_first(text.ptr()));
    kw["format"] = format.is_none() ? py::object(py::str("mixed")) : format;
    return kw;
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
