// orvane_libs.transformers.date_time.calendar_expander: DateTransformer, which finds the date
// columns of a table, appends their date parts with generated headers and drops the new columns
// that turn out constant.
#include "orvane/compat.hpp"
#include "orvane/core.hpp"
#include "orvane/dates.hpp"
#include "orvane/object_ops.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace ops = orvane::ops;
namespace dates = orvane::dates;
using orvane::Args;
using orvane::P;

namespace {

const char* const kInitDoc =
    "Parameters\n"
    "    ----------\n"
    "    options: list\n"
    "        List containing the types of new feature columns to add for each detected datetime column.\n"
    "        Default: ['all'], or any of: 'Datetime', 'DateToFloatTimestamp', 'DateToTimestamp', 'Timestamp',\n"
    "        'FloatTimestamp', 'Year', 'Month', 'Week', 'DayOfYear', 'DayOfMonth', 'DayOfWeek', 'Hour', 'Minute',\n"
    "        'Second'.\n"
    "    delete_source_columns: bool\n"
    "        Whether the input's date columns are deleted.\n"
    "    column_headers_list: list\n"
    "        List containing the column names of the input array\n"
    "    missing_values_reference_list: list\n"
    "        List containing missing values of the input array\n"
    "    activate_flag: bool\n"
    "        Flag that determines whether the transformer will be applied or not\n"
    "    float32_processing_flag: bool\n"
    "        Flag that determines whether timestamps will be float32-compatible. Default True.\n";

py::ssize_t as_size(py::handle v) {
    py::ssize_t n = PyNumber_AsSsize_t(v.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// True when X has a `shape` of two entries (a 2-D array or a data frame).
bool has_2d_shape(py::handle X) {
    if (!ops::has_attr(X, "shape")) return false;
    py::object shape = X.attr("shape");
    return PyTuple_Check(shape.ptr()) && PyTuple_GET_SIZE(shape.ptr()) == 2;
}

// The distinct in-range positions of the date columns of a 2-D array with `ncols` columns.
std::set<py::ssize_t> positions_of(py::handle indices, py::ssize_t ncols) {
    std::set<py::ssize_t> out;
    for (py::handle h : indices) {
        if (!PyLong_Check(h.ptr())) continue;
        py::ssize_t p = PyLong_AsSsize_t(h.ptr());
        if (p == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (p >= 0 && p < ncols) out.insert(p);
    }
    return out;
}

// A copy of X in which the cells of the date columns that equal a text marker ("?", "-", ...)
// are None, so that they parse as missing dates; X itself when there is no such cell.
py::object without_markers(py::handle X, py::handle indices, py::handle markers) {
    if (!py::isinstance<py::array>(X)) return py::reinterpret_borrow<py::object>(X);
    py::array arr = py::reinterpret_borrow<py::array>(X);
    if (arr.ndim() != 2 || arr.dtype().kind() != 'O' || arr.itemsize() != sizeof(PyObject*))
        return py::reinterpret_borrow<py::object>(X);
    std::vector<py::object> text_markers;
    for (py::handle mk : markers)
        if (PyUnicode_Check(mk.ptr())) text_markers.push_back(py::reinterpret_borrow<py::object>(mk));
    if (text_markers.empty()) return py::reinterpret_borrow<py::object>(X);
    std::vector<py::ssize_t> lengths;
    for (auto& mk : text_markers) lengths.push_back(PyUnicode_GET_LENGTH(mk.ptr()));
    const py::ssize_t rows = arr.shape(0), cols = arr.shape(1);
    std::vector<std::pair<py::ssize_t, py::ssize_t>> hits;
    for (py::ssize_t c : positions_of(indices, cols)) {
        // A column the date reader read before, whose cells are still the objects it read:
        // no cell equals a marker when every text marker is shorter than its shortest
        // non-empty text and not empty while the column holds no empty text.
        dates::NativeInfo info;
        if (dates::cached_read_info(ops::column(arr, py::int_(c)), info)) {
            bool none = true;
            for (py::ssize_t len : lengths)
                none = none && (len == 0 ? !info.has_empty : static_cast<std::size_t>(len) < info.min_len);
            if (none) continue;
        }
        for (py::ssize_t r = 0; r < rows; ++r) {
            // Re-read the layout on each cell: nothing here calls back into Python, but the
            // comparison below is the interpreter's.
            const char* base = static_cast<const char*>(arr.data());
            PyObject* cell = *reinterpret_cast<PyObject* const*>(base + r * arr.strides(0) + c * arr.strides(1));
            if (cell == nullptr || !PyUnicode_Check(cell)) continue;
            const py::ssize_t len = PyUnicode_GET_LENGTH(cell);
            for (std::size_t k = 0; k < text_markers.size(); ++k) {
                if (len != lengths[k]) continue;
                int cmp = PyUnicode_Compare(cell, text_markers[k].ptr());
                if (cmp == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (cmp == 0) {
                    hits.emplace_back(r, c);
                    break;
                }
            }
        }
    }
    if (hits.empty()) return py::reinterpret_borrow<py::object>(X);
    py::object copy = arr.attr("copy")();
    for (auto& rc : hits) {
        if (PyObject_SetItem(copy.ptr(), py::make_tuple(py::int_(rc.first), py::int_(rc.second)).ptr(), Py_None) < 0)
            throw py::error_already_set();
    }
    return copy;
}

py::object all_slice() {
    py::object s = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (!s) throw py::error_already_set();
    return s;
}

// Rows of `cleaned` on which the date aggregation and the constant-column test decide for the
// new columns exactly as on the whole table, or nothing when that cannot be shown: every date
// column is read natively (its values, and so its parts, are row by row), and the rows kept are
// the first, the first row with a missing date, and for every date part its first non-missing
// value and the first value that differs from it. A part column is then constant on these rows exactly
// when it is on all rows, as no marker can equal a number (markers: texts, None and NaN only).
std::optional<std::vector<py::ssize_t>> deciding_rows(const py::object& cleaned, const std::set<py::ssize_t>& cols,
                                                     py::handle markers) {
    if (!py::isinstance<py::array>(cleaned) || cols.empty()) return std::nullopt;
    py::array arr = py::reinterpret_borrow<py::array>(cleaned);
    const bool stamps = arr.ndim() == 2 && arr.dtype().kind() == 'M';
    if (!stamps && (arr.ndim() != 2 || arr.dtype().kind() != 'O' || arr.itemsize() != sizeof(PyObject*))) return std::nullopt;
    if (!PyList_Check(markers.ptr()) && !PyTuple_Check(markers.ptr())) return std::nullopt;
    for (py::handle m : markers) {
        PyObject* v = m.ptr();
        if (!PyUnicode_CheckExact(v) && v != Py_None && !PyFloat_CheckExact(v)) return std::nullopt;
        if (PyFloat_CheckExact(v) && !std::isnan(PyFloat_AS_DOUBLE(v))) return std::nullopt;
    }
    const py::ssize_t rows = arr.shape(0);
    if (rows == 0) return std::nullopt;
    std::vector<bool> keep(static_cast<std::size_t>(rows), false);
    keep[0] = true;
    using dates::Part;
    for (py::ssize_t c : cols) {
        py::object column = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c))];
        dates::Parsed p;
        if (!dates::parse_natively(column, p) || static_cast<py::ssize_t>(p.utc.size()) != rows) return std::nullopt;
        // Every missing date gives the same parts (missing values, markers to the constant test):
        // the first one stands for all.
        for (py::ssize_t i = 0; i < rows; ++i) {
            if (p.utc[static_cast<std::size_t>(i)] == INT64_MIN) {
                keep[static_cast<std::size_t>(i)] = true;
                break;
            }
        }
        std::vector<Part> kinds = {Part::Day, Part::Hour, Part::DayOfWeek, Part::DayOfYear, Part::Week,
                                   Part::Month, Part::Year, Part::Second, Part::Minute, Part::DateToFloatTimestamp,
                                   Part::DateToTimestamp, Part::FloatTimestamp32};
        if (!p.aware) kinds.push_back(Part::DateToSeconds);
        py::ssize_t first_valid = -1;
        for (py::ssize_t i = 0; i < rows && first_valid < 0; ++i)
            if (p.utc[static_cast<std::size_t>(i)] != INT64_MIN) first_valid = i;
        if (first_valid >= 0) keep[static_cast<std::size_t>(first_valid)] = true;
        for (Part k : kinds) {
            const std::ptrdiff_t at = dates::first_change(p, k);
            if (at >= 0 && at < rows) keep[static_cast<std::size_t>(at)] = true;
        }
    }
    std::vector<py::ssize_t> out;
    for (py::ssize_t i = 0; i < rows; ++i)
        if (keep[static_cast<std::size_t>(i)]) out.push_back(i);
    return out;
}

// The aggregation of the transformer's settings on X (marker cells of date columns as missing).
// Returns (Y, H, produced, surviving input columns). With `rows`, the aggregation runs on those
// rows of the cleaned X only.
struct Aggregated {
    py::object Y, H, cleaned;
    bool produced;
    py::ssize_t surviving;
    bool selected = false;   // Y holds only the columns of `select`
    py::ssize_t width = 0;   // then: the column count of the full aggregated table
};

// The input columns left of the new ones once the aggregation produced a table: all `ncols`
// of them, less the date columns when the sources are deleted.
void count_surviving(Aggregated& a, const py::object& self, py::handle indices, py::ssize_t ncols) {
    if (!a.produced) return;
    a.surviving = ncols;
    if (ops::truth(self.attr("delete_source_columns")))
        a.surviving -= static_cast<py::ssize_t>(positions_of(indices, ncols).size());
}

// The selection of transform's shortcut: the aggregation module (whose date-part classes are the
// library's own), the positions to keep in the full table's layout.
struct Selection {
    py::object aggregates;
    std::vector<py::ssize_t> positions;
};

Aggregated aggregate(const py::module_& mod, const py::object& self, const py::object& X,
                     const orvane::WatchedNames* watched = nullptr, const Selection* selection = nullptr) {
    py::object indices = self.attr("date_column_indices");
    py::object cleaned = without_markers(X, indices, self.attr("missing_values_reference_list"));
    if (selection) {
        // apply_date_aggregations itself (the bound one is the library's), writing only the
        // selected columns; their input cells are X's own, as the plain path restores them.
        dates::AggregationCall call;
        call.X = cleaned;
        call.date_column_indices = indices;
        call.options = self.attr("options");
        call.delete_source_columns = self.attr("delete_source_columns");
        call.column_headers_list = self.attr("column_headers_list");
        call.one_timestamp_type_flag = py::bool_(true);
        call.float32_processing_flag = self.attr("float32_processing_flag");
        call.module = selection->aggregates;
        call.library_class = [](const char*) { return true; };
        call.select = &selection->positions;
        call.cells = X;
        dates::AggregationResult r = dates::apply_aggregations(call);
        Aggregated a{r.Y, r.H, cleaned, !r.Y.is(cleaned), 0, r.selected, r.width};
        if (a.produced) count_surviving(a, self, indices, as_size(X.attr("shape")[py::int_(1)]));
        return a;
    }
    if (watched && py::isinstance<py::array>(X) && watched->intact()) {
        py::ssize_t ncols = py::reinterpret_borrow<py::array>(X).ndim() == 2 ? as_size(X.attr("shape")[py::int_(1)]) : 0;
        std::optional<std::vector<py::ssize_t>> rows;
        // Plain in-range positions only: the aggregation reads any other entry its own way.
        bool plain = ncols > 0 && PyList_Check(indices.ptr());
        if (plain) for (py::handle h : indices) {
            if (!plain) break;
            if (!PyLong_CheckExact(h.ptr())) {
                plain = false;
                break;
            }
            const long long v = PyLong_AsLongLong(h.ptr());
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                plain = false;
                break;
            }
            plain = v >= 0 && v < ncols;
        }
        if (plain)
            rows = deciding_rows(cleaned, positions_of(indices, ncols), self.attr("missing_values_reference_list"));
        if (rows) {
            py::list take;
            for (py::ssize_t r : *rows) take.append(py::int_(r));
            py::object sub = cleaned[take];
            Aggregated a = aggregate(mod, self, sub);
            a.cleaned = cleaned;
            count_surviving(a, self, indices, ncols);
            return a;
        }
    }
    py::tuple r = mod.attr("apply_date_aggregations")(
        py::arg("X") = cleaned, py::arg("date_column_indices") = indices, py::arg("options") = self.attr("options"),
        py::arg("delete_source_columns") = self.attr("delete_source_columns"),
        py::arg("column_headers_list") = self.attr("column_headers_list"),
        py::arg("float32_processing_flag") = self.attr("float32_processing_flag"));
    if (r.size() != 2) orvane::raise(PyExc_ValueError, "the date aggregation did not return a pair");
    py::object Y = r[0], H = r[1];
    Aggregated a{Y, H, cleaned, !Y.is(cleaned), 0};
    if (a.produced) count_surviving(a, self, indices, as_size(X.attr("shape")[py::int_(1)]));
    return a;
}

const char* const kPartClasses[] = {
    "DatetimeExtractTransformer", "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
    "DayExtractTransformer", "DayOfWeekExtractTransformer", "DayOfYearExtractTransformer",
    "FloatTimestampExtractTransformer", "FloatTimestampExtractTransformer32", "HourExtractTransformer",
    "MinuteExtractTransformer", "MonthExtractTransformer", "SecondExtractTransformer",
    "TimestampExtractTransformer", "WeekExtractTransformer", "YearExtractTransformer"};

struct TransformWatch {
    orvane::WatchedNames names;
    py::object exportable, aggregates, selector_class;
};

// True when a plain object says true (a bool or an int), false for anything else.
bool plainly_true(py::handle v) {
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    if (!PyLong_CheckExact(v.ptr())) return false;
    return ops::truth(v);
}

// The selection of transform's shortcut, when `selector.fit_transform(Y)` would be the library's
// ColumnSelector fitting itself on Y and gathering plain positions of it, silently: the class and
// everything its fit_transform calls are the library's (`watch`), the instance overrides none
// of its methods, is switched on, the exportable module logs nothing, and the positions are a
// non-empty list of ints (their range is checked against the aggregated table).
std::optional<Selection> shortcut_selection(const TransformWatch& watch, const py::object& selector) {
    if (!watch.names.intact() || Py_TYPE(selector.ptr()) != reinterpret_cast<PyTypeObject*>(watch.selector_class.ptr()))
        return std::nullopt;
    PyObject* d = PyObject_GenericGetDict(selector.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object state_object = py::reinterpret_steal<py::object>(d);
    if (!PyDict_CheckExact(d)) return std::nullopt;
    py::dict state = py::reinterpret_borrow<py::dict>(d);
    for (const char* name : {"fit", "transform", "fit_transform"})
        if (state.contains(name)) return std::nullopt;
    for (const char* name : {"debug", "debug_transform_return"}) {
        py::object sw = py::getattr(watch.exportable, name, py::none());
        if (!(sw.ptr() == Py_False || sw.ptr() == Py_None)) return std::nullopt;
    }
    if (!state.contains("activate_flag") || !plainly_true(state["activate_flag"])) return std::nullopt;
    if (!state.contains("columns_indices_list")) return std::nullopt;
    py::object idx = state["columns_indices_list"];
    if (!PyList_CheckExact(idx.ptr()) || PyList_GET_SIZE(idx.ptr()) == 0) return std::nullopt;
    Selection sel{watch.aggregates, {}};
    for (py::handle h : idx) {
        if (!PyLong_CheckExact(h.ptr())) return std::nullopt;
        const py::ssize_t v = PyLong_AsSsize_t(h.ptr());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        sel.positions.push_back(v);
    }
    return sel;
}

}  // namespace

ORVANE_MODULE(calendar_expander, m) {
    orvane::ModuleFrame f(m);
    py::object np = f.import("numpy", "np");
    py::object base_estimator = f.import_from("sklearn.base", "BaseEstimator");
    py::object transformer_mixin = f.import_from("sklearn.base", "TransformerMixin");
    f.import_from("orvane_libs.detectors.date_time.calendar_finder", "DateDatasetDetector");
    py::object aggregations =
        f.import_from("orvane_libs.transformers.date_time.calendar_aggregates", "apply_date_aggregations");
    py::object column_selector = f.import_from("orvane_libs.transformers.exportable", "ColumnSelector");
    py::object defaults = f.import_from("orvane_libs.utils.pipeline_kit", "global_missing_values_reference_list");
    py::object constant_columns =
        f.import_from("orvane_libs.utils.pipeline_kit", "get_constant_column_indices_missingvalues");
    f.import_from("orvane_libs.utils.pipeline_kit", "transform_row");
    py::module_ mod = m;
    // What fit's shortcut relies on: the aggregation and the constant-column test of the library,
    // with the date-part classes and the helpers they call.
    // Names whose functions the fit shortcut relies on, with the objects bound at load.
    auto watched = std::make_shared<orvane::WatchedNames>();
    {
        watched->add(m, "apply_date_aggregations", aggregations);
        watched->add(m, "get_constant_column_indices_missingvalues", constant_columns);
        py::object agg_mod = orvane::import("orvane_libs.transformers.date_time.calendar_aggregates");
        py::object parts_mod = orvane::import("orvane_libs.transformers.date_time.calendar_parts");
        for (const char* name : kPartClasses)
            watched->add(agg_mod, name, parts_mod.attr(name));
        py::object pk = orvane::import("orvane_libs.utils.pipeline_kit");
        for (const char* name : {"numpy_isin", "get_unique_values"}) watched->add(pk, name, pk.attr(name));
    }
    // What transform's shortcut (only the selected columns written) relies on: the aggregation
    // with the library's date-part classes, and ColumnSelector's fit_transform as the library
    // defines it (the class, its methods and the selection function its transform calls).
    auto transform_watch = std::make_shared<TransformWatch>();
    {
        transform_watch->names.add(m, "apply_date_aggregations", aggregations);
        py::object agg_mod = orvane::import("orvane_libs.transformers.date_time.calendar_aggregates");
        py::object parts_mod = orvane::import("orvane_libs.transformers.date_time.calendar_parts");
        for (const char* name : kPartClasses) transform_watch->names.add(agg_mod, name, parts_mod.attr(name));
        transform_watch->names.add(m, "ColumnSelector", column_selector);
        for (const char* name : {"fit", "transform", "fit_transform"}) transform_watch->names.add(column_selector, name);
        transform_watch->exportable = orvane::import("orvane_libs.transformers.exportable");
        transform_watch->names.add(transform_watch->exportable, "numpy_select_columns");
        transform_watch->aggregates = agg_mod;
        transform_watch->selector_class = column_selector;
    }
    py::object ndarray = np.attr("ndarray");

    auto c = f.cls("DateTransformer", py::make_tuple(base_estimator, transformer_mixin),
                   "Detects date columns on an input array and adds new feature columns for each detected date column");

    c.method("__init__",
             {"self", P("options", py::none()), P("delete_source_columns", py::bool_(true)),
              P("column_headers_list", py::none()), P("missing_values_reference_list", py::none()),
              P("activate_flag", py::bool_(true)), P("float32_processing_flag", py::bool_(true))},
             [mod](const Args& a) -> py::object {
                 const py::object& self = a["self"];
                 py::setattr(self, "float32_processing_flag", a["float32_processing_flag"]);
                 py::setattr(self, "missing_values_reference_list",
                             a["missing_values_reference_list"].is_none()
                                 ? mod.attr("global_missing_values_reference_list")
                                 : a["missing_values_reference_list"]);
                 py::setattr(self, "column_headers_list",
                             a["column_headers_list"].is_none() ? py::object(py::list()) : a["column_headers_list"]);
                 py::setattr(self, "columns_added_flag", py::bool_(false));
                 if (a["options"].is_none()) {
                     py::list all;
                     all.append("all");
                     py::setattr(self, "options", all);
                 } else {
                     py::setattr(self, "options", a["options"]);
                 }
                 py::setattr(self, "delete_source_columns", a["delete_source_columns"]);
                 py::setattr(self, "activate_flag", a["activate_flag"]);
                 py::setattr(self, "date_column_indices", py::list());
                 py::setattr(self, "new_column_headers_list", py::list());
                 return py::none();
             }, kInitDoc);

    c.method("fit",
             {"self", P("X").ann(ndarray), P("y", py::none()).ann(ndarray),
              P("column_headers_list", py::none()).ann(py::str("list")),
              P("missing_values_reference_list", py::none()).ann(py::str("list"))},
             [mod, watched](const Args& a) -> py::object {
                 const py::object& self = a["self"];
                 const py::object& X = a["X"];
                 for (const char* name : {"column_headers_list", "missing_values_reference_list"}) {
                     const py::object& v = a[name];
                     if (!v.is_none() && !PyList_CheckExact(v.ptr())) orvane::raise_argument_type(name, "list", v);
                 }
                 // Switched off, fit only records the sizes and the lists: any table with a 2-D
                 // shape will do (a data frame too), whatever the header list holds.
                 const bool active = ops::truth(self.attr("activate_flag"));
                 if (active || !has_2d_shape(X)) orvane::require_numpy_table("DateTransformer.fit", X);
                 const py::ssize_t ncols = as_size(X.attr("shape")[py::int_(1)]);
                 // One header per column, or none at all: the aggregation names each column's
                 // parts after the header at the column's position.
                 py::object headers = a["column_headers_list"].is_none() ? py::object(self.attr("column_headers_list"))
                                                                         : a["column_headers_list"];
                 if (active && (PyList_Check(headers.ptr()) || PyTuple_Check(headers.ptr()))) {
                     const py::ssize_t n = Py_SIZE(headers.ptr());
                     if (n != 0 && n != ncols)
                         orvane::raise(PyExc_ValueError,
                                       "DateTransformer.fit: column_headers_list holds " + std::to_string(n) +
                                           (n == 1 ? " name" : " names") + " but X has " + std::to_string(ncols) +
                                           " columns (give one name per column, or none)");
                 }
                 for (const char* name : {"column_headers_list", "missing_values_reference_list"})
                     if (!a[name].is_none()) py::setattr(self, name, a[name]);
                 py::object shape = X.attr("shape");
                 py::setattr(self, "num_rows", shape[py::int_(0)]);
                 py::setattr(self, "num_columns", shape[py::int_(1)]);
                 // The column count transform holds its tables to.
                 orvane::compat::check_n_features(self, X, true);
                 if (!active) return self;
                 if (as_size(shape[py::int_(0)]) == 0)
                     orvane::raise(PyExc_ValueError, "DateTransformer.fit: the table has no rows");

                 dates::ReadScope reads;  // detection and the aggregation below share the reads
                 py::object detector = mod.attr("DateDatasetDetector")(
                     X, a["y"], py::arg("missing_values_reference_list") = self.attr("missing_values_reference_list"));
                 detector.attr("detect")();
                 py::setattr(self, "date_column_indices", detector.attr("get_date_columns_indices")());

                 // Only the new columns' constancy is kept from this aggregation: the rows that decide
                 // it are enough where they can be found.
                 Aggregated agg = aggregate(mod, self, X, watched.get());
                 // A selector from an earlier fit would pick columns of another layout.
                 if (py::hasattr(self, "column_selector")) py::delattr(self, "column_selector");
                 if (!agg.produced) return self;
                 // The new columns are those right of the surviving input columns.
                 py::ssize_t total = as_size(agg.Y.attr("shape")[py::int_(1)]);
                 py::list new_positions;
                 for (py::ssize_t i = agg.surviving; i < total; ++i) new_positions.append(py::int_(i));
                 py::object sub = agg.Y[py::make_tuple(all_slice(), new_positions)];
                 py::object varying = mod.attr("get_constant_column_indices_missingvalues")(
                     py::arg("X") = sub, py::arg("missing_values_reference_list") = self.attr("missing_values_reference_list"),
                     py::arg("reverse_flag") = true);
                 py::list kept;
                 for (py::ssize_t i = 0; i < agg.surviving; ++i) kept.append(py::int_(i));
                 for (py::handle k : varying) kept.append(new_positions[k]);
                 py::setattr(self, "column_selector", mod.attr("ColumnSelector")(py::arg("columns_indices_list") = kept));
                 return self;
             }, "Detect which columns are date ones, save the results.\n\nIn addition save number of X rows and columns.");
    c.returns(py::str("DateTransformer"));

    c.method("transform", {"self", P("X").ann(ndarray)}, [mod, transform_watch](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        // An input without `ndim` (a list, None) is no table: refused where the assertion runs.
        auto refuse_non_table = [&] {
            if (!ops::has_attr(X, "ndim"))
                orvane::raise(PyExc_TypeError, orvane::table_error_text("DateTransformer.transform", X));
        };
        if (!orvane::optimize_flag()) {
            refuse_non_table();
            py::object ndim = X.attr("ndim");
            if (!ops::eq(ndim, py::int_(2)))
                orvane::raise(PyExc_AssertionError, "X should be 2 dimentional but given: " +
                                                        ops::str(ndim).cast<std::string>() + " dimentions.");
        }
        if (!ops::truth(self.attr("activate_flag"))) return X;
        // Switched on, transform takes what fit takes: a 2-D numpy array (a data frame is refused
        // here, as in fit).
        orvane::require_numpy_table("DateTransformer.transform", X);
        // The date positions and the selection describe the fitted table's columns only.
        if (ops::has_attr(self, "n_features_in_")) orvane::compat::check_n_features(self, X, false);
        if (py::isinstance<py::array>(X) && py::reinterpret_borrow<py::array>(X).ndim() == 2 &&
            py::reinterpret_borrow<py::array>(X).shape(0) == 0)
            orvane::raise(PyExc_ValueError, "DateTransformer.transform: the table has no rows");
        std::optional<Selection> selection;
        if (py::hasattr(self, "column_selector"))
            selection = shortcut_selection(*transform_watch, self.attr("column_selector"));
        Aggregated agg = aggregate(mod, self, X, nullptr, selection ? &*selection : nullptr);
        py::object headers = self.attr("column_headers_list");
        if (!agg.produced) {
            py::setattr(self, "new_column_headers_list", headers);
            py::setattr(self, "columns_added_flag", py::bool_(false));
            return X;
        }
        py::object Y = agg.Y;
        py::object H = agg.H;
        // Marker cells of kept source columns come back as they were given (the selected table
        // took them from X).
        if (!agg.selected && !agg.cleaned.is(X) && !ops::truth(self.attr("delete_source_columns"))) {
            for (py::handle p : self.attr("date_column_indices")) {
                py::object col = X[py::make_tuple(all_slice(), p)];
                Y[py::make_tuple(all_slice(), p)] = col;
            }
        }
        py::ssize_t kept_new = agg.selected ? agg.width - agg.surviving : as_size(Y.attr("shape")[py::int_(1)]) - agg.surviving;
        bool nothing_kept = false;
        if (agg.selected || py::hasattr(self, "column_selector")) {
            py::object selector = self.attr("column_selector");
            if (agg.selected) {
                // What the selector's fit_transform on the full table leaves: fit records the full
                // column count, transform its selection.
                py::setattr(selector, "n_features_in_", py::int_(agg.width));
                py::setattr(selector, "columns_selected_flag", py::bool_(true));
            } else {
                Y = selector.attr("fit_transform")(Y);
            }
            py::object row = mod.attr("transform_row")(selector, H);
            H = py::list(row);
            kept_new = 0;
            py::object kept = selector.attr("columns_indices_list");
            // The selector passes every column through for an empty list; here that list means
            // that no column is kept (every input column a deleted date column, every part constant).
            nothing_kept = (PyList_CheckExact(kept.ptr()) || PyTuple_CheckExact(kept.ptr())) && py::len(kept) == 0;
            if (nothing_kept) {
                Y = Y[py::make_tuple(all_slice(), py::slice(0, 0, 1))];
                H = py::list();
            }
            for (py::handle k : kept)
                if (as_size(k) >= agg.surviving) ++kept_new;
        }
        const bool same_columns = kept_new == 0 && !nothing_kept && !ops::truth(self.attr("delete_source_columns"));
        if (same_columns) {
            py::setattr(self, "new_column_headers_list", headers);
            py::setattr(self, "columns_added_flag", py::bool_(false));
        } else {
            // Columns were added when new ones are kept or when the header list changed length
            // (without headers: when the table's width changed, as it would have with them).
            bool resized;
            if ((PyList_Check(headers.ptr()) || PyTuple_Check(headers.ptr())) && Py_SIZE(headers.ptr()) != 0)
                resized = py::len(H) != static_cast<std::size_t>(Py_SIZE(headers.ptr()));
            else
                resized = as_size(Y.attr("shape")[py::int_(1)]) != as_size(X.attr("shape")[py::int_(1)]);
            py::setattr(self, "new_column_headers_list", H);
            py::setattr(self, "columns_added_flag", py::bool_(kept_new > 0 || resized));
        }
        return Y;
    }, "Do transformation, apply date aggregations and return transformed data.");
    c.returns(ndarray);

    // Fitted once fit has run (scikit-learn's check_is_fitted; the state has no trailing-underscore
    // names).
    c.method("__sklearn_is_fitted__", {"self"}, [](const Args& a) -> py::object {
        return py::bool_(py::hasattr(a["self"], "num_rows"));
    });
    c.build();
    (void)defaults;
}
