// orvane_libs.detectors.date_time.calendar_finder: DateDatasetDetector, which finds the columns of
// a numpy array that hold dates (the pandas date parser accepts the whole column and the column
// typing sees text or date objects).
#include "orvane/core.hpp"
#include "orvane/dates.hpp"
#include "orvane/object_ops.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

namespace {

const char* const kClassDoc =
    "DateDatasetDetector class for detecting columns with date.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    X: numpy array\n"
    "        Input data.\n"
    "    y: numpy array\n"
    "        Target values.\n"
    "    column_headers_list: list\n"
    "        List with column names (strings).\n"
    "    missing_values_reference_list: list\n"
    "        List with missing values.\n";

// X[:, j]
py::object column_at(py::handle X, py::ssize_t j) {
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (!all) throw py::error_already_set();
    PyObject* r = PyObject_GetItem(X.ptr(), py::make_tuple(all, py::int_(j)).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::ssize_t as_size(py::handle v) {
    py::ssize_t n = PyNumber_AsSsize_t(v.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

constexpr py::ssize_t kFirstRows = 64;

enum class Verdict {
    Date,       // both tests pass
    NotDate,    // the column typing rejects it (and cannot fail on it)
    TextOnly,   // texts (and missing cells the markers set aside): the column typing cannot fail
                // on it, so the cheaper test goes first
    Unknown,    // both tests run, in their order
};

bool is_nan_float(PyObject* v) { return PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)); }

// The markers the shortcut understands: texts shorter than every text of the column, numbers
// and None (none of them equals a date text).
bool plain_markers(py::handle markers, std::size_t shorter_than, bool& nan_or_none, bool& empty) {
    nan_or_none = false;
    empty = true;
    if (!PyList_Check(markers.ptr()) && !PyTuple_Check(markers.ptr())) return false;
    for (py::handle m : markers) {
        empty = false;
        PyObject* v = m.ptr();
        if (PyUnicode_CheckExact(v)) {
            if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(v)) >= shorter_than) return false;
        } else if (v == Py_None || is_nan_float(v)) {
            nan_or_none = true;
        } else if (!PyFloat_CheckExact(v) && !PyLong_CheckExact(v)) {
            return false;
        }
    }
    return true;
}

Verdict classify(py::handle table_column, py::handle markers) {
    if (!py::isinstance<py::array>(table_column)) return Verdict::Unknown;
    py::array arr = py::reinterpret_borrow<py::array>(table_column);
    // A table of one column: that column (the data frame of the tests takes it the same way).
    // An array subclass may answer the indexing with anything: only an array is read here.
    if (arr.ndim() == 2 && arr.shape(1) == 1) {
        py::object first = py::reinterpret_steal<py::object>(
            PyObject_GetItem(arr.ptr(), py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0).ptr()));
        if (!first) throw py::error_already_set();
        if (!py::isinstance<py::array>(first))
            orvane::raise(PyExc_TypeError, std::string("DateDatasetDetector.detect: the table's column 0 (X[:, 0]) is a ") +
                                               Py_TYPE(first.ptr())->tp_name + ", not a numpy array");
        arr = py::reinterpret_borrow<py::array>(first);
    }
    if (arr.ndim() != 1) return Verdict::Unknown;
    py::handle column = arr;
    const char kind = arr.dtype().kind();
    if (kind == 'f' || kind == 'i' || kind == 'u') return Verdict::NotDate;
    if (kind == 'M') {
        // Date values themselves: a date column when it holds one (a column of missing instants
        // only has no date parts to give).
        orvane::dates::Parsed p;
        if (!orvane::dates::parse_natively(column, p)) return Verdict::Unknown;
        for (std::int64_t v : p.utc)
            if (v != INT64_MIN) return Verdict::Date;
        return Verdict::NotDate;
    }
    if (kind != 'O' || arr.itemsize() != sizeof(PyObject*)) return Verdict::Unknown;
    bool nan_or_none = false, no_markers = true;
    orvane::dates::NativeInfo info;
    if (orvane::dates::parsed_natively(column, &info)) {
        if (!plain_markers(markers, info.min_len, nan_or_none, no_markers)) return Verdict::Unknown;
        // A None or NaN cell that no marker sets aside reaches the distinct values as text.
        if ((info.has_none || info.has_nan || info.has_nat) && !no_markers && !nan_or_none) return Verdict::Unknown;
        return Verdict::Date;
    }
    // One pass over the cells: numbers only, or texts only.
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0);
    const char* base = static_cast<const char*>(arr.data());
    bool numbers = true, texts = true, nan_seen = false, none_seen = false;
    for (py::ssize_t i = 0; i < n && (numbers || texts); ++i) {
        PyObject* cell = *reinterpret_cast<PyObject* const*>(base + i * stride);
        if (cell == nullptr) return Verdict::Unknown;
        const bool text = PyUnicode_CheckExact(cell);
        const bool number = PyFloat_CheckExact(cell) || PyLong_CheckExact(cell);
        const bool nan = number && is_nan_float(cell);
        nan_seen = nan_seen || nan;
        none_seen = none_seen || cell == Py_None;
        numbers = numbers && number;
        texts = texts && (text || nan || cell == Py_None);
    }
    if (n == 0) return Verdict::Unknown;
    if (numbers) {
        if (!plain_markers(markers, static_cast<std::size_t>(-1), nan_or_none, no_markers)) return Verdict::Unknown;
        if (nan_seen && !no_markers && !nan_or_none) return Verdict::Unknown;
        return Verdict::NotDate;
    }
    if (!texts) return Verdict::Unknown;
    // Texts with None or NaN cells: the column typing sets those aside without failing when the
    // markers are empty or hold a NaN.
    if (nan_seen || none_seen) {
        bool empty = PySequence_Check(markers.ptr()) && PySequence_Size(markers.ptr()) == 0;
        if (PyErr_Occurred()) throw py::error_already_set();
        bool has_nan = false;
        if ((PyList_Check(markers.ptr()) || PyTuple_Check(markers.ptr())) && !empty)
            for (py::handle m : markers) has_nan = has_nan || is_nan_float(m.ptr());
        if (!empty && !has_nan) return Verdict::Unknown;
    }
    return Verdict::TextOnly;
}

}  // namespace

ORVANE_MODULE(calendar_finder, m) {
    orvane::ModuleFrame f(m);
    f.import("logging");
    py::object List = f.import_from("typing", "List");
    py::object np = f.import("numpy", "np");
    py::object pd = f.import("pandas", "pd");
    f.import_from("orvane_libs.utils.pipeline_kit", "FCplus");
    f.import_from("orvane_libs.utils.pipeline_kit", "global_missing_values_reference_list");
    f.import_from("orvane_libs.utils.pipeline_kit", "numpy_whatis");
    f.import_from("orvane_libs.utils.pipeline_kit", "setValueOrDefault");
    py::object base = f.import_from("orvane_libs.detectors.tiny_set_probe", "SmallDataDetector");
    f.bind_logger();
    py::module_ mod = m;
    // The detector's shortcut answers for the column typing and the whole-column date test without
    // running them, where their answers are known from one pass over the cells. It holds while
    // every function those two tests reach is the one bound at load.
    auto watched = std::make_shared<orvane::WatchedNames>();
    {
        py::object pk = orvane::import("orvane_libs.utils.pipeline_kit");
        watched->add(m, "numpy_whatis");
        watched->add(m, "FCplus");
        for (const char* name : {"numpy_whatis", "FCplus", "cp", "numpy_flatten_column", "numpy_compute_missing_indicator",
                                 "get_unique_values", "isint", "isfloat", "numpy_isin", "numpy_putmask"})
            watched->add(pk, name);
        watched->add(pk.attr("FCplus"), "is_column_string_in_datetime_format");
        watched->add(pk.attr("cp"), "is_string_in_datetime_format");
    }
    py::object ndarray = np.attr("ndarray");
    py::object builtins = orvane::import("builtins");

    auto c = f.cls("DateDatasetDetector", py::make_tuple(base), kClassDoc);

    c.method("__init__",
             {"self", P("X").ann(ndarray), P("y", py::none()).ann(ndarray), P("column_headers_list", py::none()),
              P("missing_values_reference_list", py::none())},
             [mod](const Args& a) -> py::object {
                 const py::object& self = a["self"];
                 const py::object& X = a["X"];
                 py::setattr(self, "missing_values_reference_list",
                             mod.attr("setValueOrDefault")(a["missing_values_reference_list"],
                                                           mod.attr("global_missing_values_reference_list")));
                 if (a["column_headers_list"].is_none()) {
                     py::ssize_t n = as_size(X.attr("shape")[py::int_(1)]);
                     py::list headers;
                     for (py::ssize_t j = 0; j < n; ++j) headers.append(py::int_(j));
                     py::setattr(self, "column_headers_list", headers);
                 } else {
                     py::setattr(self, "column_headers_list", a["column_headers_list"]);
                 }
                 py::setattr(self, "X", X);
                 py::setattr(self, "y", a["y"]);
                 py::setattr(self, "flag", py::bool_(false));
                 py::setattr(self, "date_columns_indices", py::list());
                 if (ops::eq(X.attr("ndim"), py::int_(1)))
                     py::setattr(self, "num_columns", py::int_(1));
                 else
                     py::setattr(self, "num_columns", X.attr("shape")[py::int_(1)]);
                 py::setattr(self, "num_rows", X.attr("shape")[py::int_(0)]);
                 return py::none();
             });

    c.method("get_date_columns_indices", {"self"}, [](const Args& a) -> py::object {
        return a["self"].attr("date_columns_indices");
    }, "Returns columns indices where date was found.");
    c.returns(List[builtins.attr("int")]);

    c.method("get_date_columns", {"self"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object X = self.attr("X");
        py::object indices = self.attr("date_columns_indices");
        if (ops::eq(X.attr("ndim"), py::int_(1)))
            return ops::truth(indices) ? X : py::none();
        py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        if (!all) throw py::error_already_set();
        PyObject* r = PyObject_GetItem(X.ptr(), py::make_tuple(all, indices).ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }, "Returns columns where date was found.");
    c.returns(ndarray);

    // Each call starts afresh: the positions and the flag describe this call's findings only
    // (a second call, or is_valid() before detect(), does not list a column twice).
    c.method("detect", {"self"}, [mod, pd, watched](const Args& a) -> py::object {
        const py::object& self = a["self"];
        orvane::dates::ReadScope reads;  // the tests of one column share its read
        py::object logger = mod.attr("logger");
        logger.attr("debug")("DateDatasetDetector: Starting detection of columns with date values");
        py::list found;
        py::setattr(self, "date_columns_indices", found);
        py::setattr(self, "flag", py::bool_(false));
        if (as_size(self.attr("num_rows")) == 0)
            orvane::raise(PyExc_ValueError, "DateDatasetDetector.detect: the table has no rows");
        py::ssize_t n = as_size(self.attr("num_columns"));
        for (py::ssize_t j = 0; j < n; ++j) {
            py::object X = self.attr("X");
            py::object column = (n == 1) ? X : column_at(X, j);
            py::object markers = self.attr("missing_values_reference_list");
            // Both tests must pass. Where one pass over the cells tells the answers they give
            // (a column the native date reader takes whole, a column of numbers) they are not run;
            // otherwise the column typing goes first, as it is the cheaper test, except on a
            // column of texts only, where the whole-column parse fails fast on most columns.
            const Verdict verdict = watched->intact() ? classify(column, markers) : Verdict::Unknown;
            if (verdict == Verdict::NotDate) continue;
            if (verdict != Verdict::Date) {
                auto whole_column_test = [&] {
                    py::object frame_column = pd.attr("DataFrame")(orvane::compat::dates_for_pandas(column))[py::int_(0)];
                    return ops::truth(mod.attr("FCplus").attr("is_column_string_in_datetime_format")(frame_column));
                };
                auto typing_test = [&] {
                    py::object stats = mod.attr("numpy_whatis")(column, markers, py::arg("return_stats_flag") = true)[py::int_(2)];
                    return ops::truth(stats[py::str("datetime_column_flag")]);
                };
                if (verdict == Verdict::TextOnly) {
                    // A column pandas parses whole parses in its first rows as well (the format
                    // comes from the first value): those rows reject most columns of words at once.
                    const py::ssize_t rows = as_size(column.attr("shape")[py::int_(0)]);
                    if (rows > kFirstRows) {
                        py::object head = column[py::slice(0, kFirstRows, 1)];
                        py::object frame_head = pd.attr("DataFrame")(orvane::compat::dates_for_pandas(head))[py::int_(0)];
                        if (!ops::truth(mod.attr("FCplus").attr("is_column_string_in_datetime_format")(frame_head)))
                            continue;
                    }
                    if (!whole_column_test() || !typing_test()) continue;
                } else {
                    if (!typing_test() || !whole_column_test()) continue;
                }
            }
            py::setattr(self, "flag", py::bool_(true));
            found.append(py::int_(j));
        }
        logger.attr("debug")("DateDatasetDetector: Ending detection of columns with date values");
        return self.attr("flag");
    }, "Find out which columns are date columns. Returns True if date column is detected otherwise returns False.");
    c.returns(builtins.attr("bool"));
    c.build();
}
