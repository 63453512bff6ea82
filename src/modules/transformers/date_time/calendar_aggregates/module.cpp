// orvane_libs.transformers.date_time.calendar_aggregates: apply_date_aggregations, which appends
// the selected date parts of every date column in a fixed order, deletes the source columns on
// request and names the new columns in a copy of the header list.
//
// While the date-part classes bound in this module are the ones of calendar_parts, every date
// column of an object table is parsed once and all its parts are extracted from that one parse
// (the result is the one the date-part objects give, built in one step); otherwise the date-part
// objects bound under those names are built and applied one after the other.
#include "orvane/core.hpp"
#include "orvane/dates.hpp"
#include "orvane/object_ops.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace py = pybind11;
namespace ops = orvane::ops;
namespace dates = orvane::dates;
using orvane::Args;
using orvane::P;

namespace {

struct Option {
    const char* name;
    const char* cls;       // class bound in the module for this option
    dates::Part part;
};

// The full option list, in the order of application; the reduced list is its last ten.
const Option kOptions[] = {
    {"Datetime", "DatetimeExtractTransformer", dates::Part::Datetime},
    {"DateToFloatTimestamp", "DateToFloatTimestampTransformer", dates::Part::DateToFloatTimestamp},
    {"DateToTimestamp", "DateToTimestampTransformer", dates::Part::DateToTimestamp},
    {"Timestamp", "TimestampExtractTransformer", dates::Part::Timestamp},
    {"FloatTimestamp", nullptr, dates::Part::FloatTimestamp32},
    {"Year", "YearExtractTransformer", dates::Part::Year},
    {"Month", "MonthExtractTransformer", dates::Part::Month},
    {"Week", "WeekExtractTransformer", dates::Part::Week},
    {"DayOfYear", "DayOfYearExtractTransformer", dates::Part::DayOfYear},
    {"DayOfMonth", "DayExtractTransformer", dates::Part::Day},
    {"DayOfWeek", "DayOfWeekExtractTransformer", dates::Part::DayOfWeek},
    {"Hour", "HourExtractTransformer", dates::Part::Hour},
    {"Minute", "MinuteExtractTransformer", dates::Part::Minute},
    {"Second", "SecondExtractTransformer", dates::Part::Second},
};
constexpr int kFull = 14;
constexpr int kReducedFrom = 4;

const char* const kImported[] = {
    "DatetimeExtractTransformer", "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
    "DayExtractTransformer", "DayOfWeekExtractTransformer", "DayOfYearExtractTransformer",
    "FloatTimestampExtractTransformer", "FloatTimestampExtractTransformer32", "HourExtractTransformer",
    "MinuteExtractTransformer", "MonthExtractTransformer", "SecondExtractTransformer",
    "TimestampExtractTransformer", "WeekExtractTransformer", "YearExtractTransformer",
};

const char* const kDoc =
    "Transform date columns from X based on date_column_indices.\n"
    "Transformations that could be applied (options):\n"
    "- 'Datetime'\n- 'DateToFloatTimestamp'\n- 'DateToTimestamp'\n- 'Timestamp'\n- 'FloatTimestamp'\n"
    "- 'Year'\n- 'Month'\n- 'Week'\n- 'DayOfYear'\n- 'DayOfMonth'\n- 'DayOfWeek'\n- 'Hour'\n- 'Minute'\n"
    "- 'Second'\n"
    "\n"
    "or:\n"
    "- 'all' that indicates that all transformations should be applied.";

bool list_contains(py::handle seq, const char* name) {
    return ops::contains(seq, py::str(name));
}

py::object all_slice() {
    py::object s = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (!s) throw py::error_already_set();
    return s;
}

py::object column_at(py::handle X, py::handle pos) {
    PyObject* r = PyObject_GetItem(X.ptr(), py::make_tuple(all_slice(), pos).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// np.column_stack([X] + parts) without the input columns in `dropped`, built in one pass: X a
// 2-D object array, every part a 1-D int32, int64, float32 or float64 array of X's length (the
// cells hold what numpy's object cast gives: Python ints and floats). Equal small whole numbers
// (every calendar field) share one int or float object, and the NaNs of one call one float
// object (a new one, never a caller's), as cells read from a file do, so that later passes over
// the table touch few objects. None when a part is of another kind; the caller then
// stacks with numpy.
py::object stack_object(const py::array& X, const std::vector<py::object>& parts, const std::vector<bool>& dropped) {
    const py::ssize_t rows = X.shape(0), cols = X.shape(1);
    if (static_cast<py::ssize_t>(dropped.size()) != cols) return py::none();
    std::vector<py::array> arrays;
    for (const py::object& part : parts) {
        if (!py::isinstance<py::array>(part)) return py::none();
        py::array a = py::reinterpret_borrow<py::array>(part);
        const char kind = a.dtype().kind();
        const py::ssize_t size = a.itemsize();
        const bool known = (kind == 'i' && (size == 4 || size == 8)) || (kind == 'f' && (size == 4 || size == 8));
        if (!known || a.ndim() != 1 || a.shape(0) != rows || !a.dtype().attr("isnative").cast<bool>())
            return py::none();
        arrays.push_back(a);
    }
    std::vector<py::ssize_t> kept;
    for (py::ssize_t c = 0; c < cols; ++c)
        if (!dropped[static_cast<std::size_t>(c)]) kept.push_back(c);
    const py::ssize_t width = static_cast<py::ssize_t>(kept.size() + arrays.size());
    constexpr long kShared = 4096;
    std::vector<py::object> shared(kShared);
    auto boxed_int = [&](long long v) -> PyObject* {
        if (v >= 0 && v < kShared) {
            py::object& o = shared[static_cast<std::size_t>(v)];
            if (!o) {
                o = py::reinterpret_steal<py::object>(PyLong_FromLongLong(v));
                if (!o) throw py::error_already_set();
            }
            return o.inc_ref().ptr();
        }
        return PyLong_FromLongLong(v);
    };
    std::vector<py::object> shared_floats(kShared);
    py::object nan_object;
    auto boxed_float = [&](double v) -> PyObject* {
        if (std::isnan(v)) {
            if (!nan_object) {
                nan_object = py::reinterpret_steal<py::object>(PyFloat_FromDouble(v));
                if (!nan_object) throw py::error_already_set();
            }
            return nan_object.inc_ref().ptr();
        }
        if (v >= 0 && v < kShared && v == std::floor(v) && !(v == 0 && std::signbit(v))) {
            py::object& o = shared_floats[static_cast<std::size_t>(v)];
            if (!o) {
                o = py::reinterpret_steal<py::object>(PyFloat_FromDouble(v));
                if (!o) throw py::error_already_set();
            }
            return o.inc_ref().ptr();
        }
        return PyFloat_FromDouble(v);
    };
    py::array out(py::dtype("O"), py::array::ShapeContainer{rows, width});
    auto** cells = static_cast<PyObject**>(out.mutable_data());
    auto put = [&](py::ssize_t at, PyObject* value) {
        PyObject* old = cells[at];
        cells[at] = value;
        Py_XDECREF(old);
    };
    struct Column {
        const char* data;
        py::ssize_t stride;
        bool integer, wide;
    };
    std::vector<Column> columns;
    for (const py::array& a : arrays)
        columns.push_back({static_cast<const char*>(a.data()), a.strides(0), a.dtype().kind() == 'i', a.itemsize() == 8});
    // Nothing below calls back into Python (the boxing only allocates), so X's layout and the
    // parts' buffers stay as read here.
    const char* xbase = static_cast<const char*>(X.data());
    const py::ssize_t xs0 = X.strides(0), xs1 = X.strides(1);
    // Blocks of rows, one column at a time within a block: every source is read in order and
    // the block of the table being written stays in cache (a row at a time would read all the
    // part arrays at once, more streams than the cache follows).
    constexpr py::ssize_t kBlock = 256;
    for (py::ssize_t r0 = 0; r0 < rows; r0 += kBlock) {
        const py::ssize_t r1 = std::min(rows, r0 + kBlock);
        py::ssize_t at = 0;
        for (py::ssize_t c : kept) {
            for (py::ssize_t r = r0; r < r1; ++r) {
                PyObject* v = *reinterpret_cast<PyObject* const*>(xbase + r * xs0 + c * xs1);
                if (!v) v = Py_None;
                Py_INCREF(v);
                put(r * width + at, v);
            }
            ++at;
        }
        for (const Column& col : columns) {
            for (py::ssize_t r = r0; r < r1; ++r) {
                const char* p = col.data + r * col.stride;
                PyObject* v;
                if (col.integer)
                    v = boxed_int(col.wide ? *reinterpret_cast<const std::int64_t*>(p)
                                           : *reinterpret_cast<const std::int32_t*>(p));
                else
                    v = boxed_float(col.wide ? *reinterpret_cast<const double*>(p)
                                             : static_cast<double>(*reinterpret_cast<const float*>(p)));
                if (!v) throw py::error_already_set();
                put(r * width + at, v);
            }
            ++at;
        }
    }
    return std::move(out);
}

}  // namespace

ORVANE_MODULE(calendar_aggregates, m) {
    orvane::ModuleFrame f(m);
    py::list all_names;
    all_names.append("apply_date_aggregations");
    f.constant("__all__", all_names);
    f.import("logging");
    py::object List = f.import_from("typing", "List");
    py::object Tuple = f.import_from("typing", "Tuple");
    py::object np = f.import("numpy", "np");
    py::dict originals;
    for (const char* name : kImported)
        originals[py::str(name)] = f.import_from("orvane_libs.transformers.date_time.calendar_parts", name);
    f.bind_logger();
    py::module_ mod = m;

    py::object builtins = orvane::import("builtins");
    py::object str_t = builtins.attr("str"), int_t = builtins.attr("int"), bool_t = builtins.attr("bool");
    py::object ndarray = np.attr("ndarray");

    orvane::FunctionSpec spec;
    spec.module = f.name();
    spec.qualname = "apply_date_aggregations";
    spec.params = {P("X").ann(ndarray), P("date_column_indices").ann(List[int_t]), P("options").ann(List[str_t]),
                   P("delete_source_columns", py::bool_(true)).ann(bool_t),
                   P("column_headers_list", py::none()).ann(List[str_t]),
                   P("one_timestamp_type_flag", py::bool_(true)).ann(bool_t),
                   P("float32_processing_flag", py::bool_(true)).ann(bool_t)};
    spec.doc = kDoc;
    spec.has_doc = true;
    spec.return_annotation = Tuple[py::make_tuple(ndarray, builtins.attr("list"))];
    spec.impl = [mod, np, originals](const Args& a) -> py::object {
        const py::object& X = a["X"];
        const py::object& indices = a["date_column_indices"];
        const py::object& options = a["options"];
        const bool delete_source = ops::truth(a["delete_source_columns"]);
        const py::object& headers = a["column_headers_list"];
        const bool float32 = ops::truth(a["float32_processing_flag"]);
        py::object logger = mod.attr("logger");

        // 1. The selectable options.
        py::list all_supported;
        for (const Option& o : kOptions) all_supported.append(o.name);
        const bool has_all = list_contains(options, "all");
        const int first = (has_all && ops::truth(a["one_timestamp_type_flag"])) ? kReducedFrom : 0;
        const int n_supported = kFull - first;

        // 2. The header copy.
        const bool have_headers = !headers.is_none() && ops::truth(headers);
        py::object headers_copy = have_headers ? headers.attr("copy")() : py::object(py::list());

        // 3.
        if (indices.is_none() || !ops::truth(indices)) return py::make_tuple(X, headers_copy);

        // 5. Which date part deletes the source columns.
        long agg_counter;
        if (delete_source && has_all) {
            agg_counter = n_supported;
        } else if (delete_source) {
            std::vector<bool> seen(kFull, false);
            long count = 0;
            for (py::handle entry : options) {
                int found = -1;
                for (int k = 0; k < kFull; ++k) {
                    if (ops::eq(entry, py::str(kOptions[k].name))) {
                        found = k;
                        break;
                    }
                }
                if (found < 0) {
                    logger.attr("warning")(py::str("\n") + py::str(entry) + py::str(": Invalid aggregation"));
                } else if (!seen[found]) {
                    seen[found] = true;
                    ++count;
                }
            }
            if (count == 0) {
                logger.attr("warning")("Valid date aggregations:");
                logger.attr("warning")(all_supported);
                logger.attr("warning")("No valid date aggregations were found in options. No transforms are applied");
                return py::make_tuple(X, headers_copy);
            }
            agg_counter = count;
        } else {
            agg_counter = -1;
        }

        // 6, 7. The options applied, in the fixed order, with their deletion flags.
        struct Applied {
            int option;
            bool remove;
        };
        std::vector<Applied> applied;
        for (int k = first; k < kFull; ++k) {
            if (!has_all && !list_contains(options, kOptions[k].name)) continue;
            --agg_counter;
            applied.push_back({k, delete_source && agg_counter == 0});
        }
        auto class_name = [float32](int k) -> const char* {
            if (kOptions[k].cls) return kOptions[k].cls;
            return float32 ? "FloatTimestampExtractTransformer32" : "FloatTimestampExtractTransformer";
        };
        auto part_of = [float32](int k) {
            if (kOptions[k].cls) return kOptions[k].part;
            return float32 ? dates::Part::FloatTimestamp32 : dates::Part::FloatTimestamp;
        };

        // One parse per date column when the date-part classes are the library's own, the
        // table is an object array and the references are plain positions of it.
        bool fast = !applied.empty() && py::isinstance<py::array>(X);
        py::ssize_t ncols = 0;
        if (fast) {
            py::array arr = py::reinterpret_borrow<py::array>(X);
            fast = arr.ndim() == 2 && arr.dtype().kind() == 'O' && arr.itemsize() == sizeof(PyObject*);
            if (fast) ncols = arr.shape(1);
        }
        for (std::size_t i = 0; fast && i < applied.size(); ++i) {
            const char* cname = class_name(applied[i].option);
            py::object bound = mod.attr(cname), original = originals[py::str(cname)];
            fast = bound.is(original) && (!applied[i].remove || i + 1 == applied.size());
        }
        std::vector<py::object> refs;
        if (fast) {
            if (!PyList_Check(indices.ptr())) fast = false;
            for (py::handle h : indices) {
                if (!fast) break;
                if (!ops::is_exact_int(h)) {
                    fast = false;
                    break;
                }
                long long v = PyLong_AsLongLong(h.ptr());
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (v < 0 || v >= ncols) fast = false;
                refs.push_back(py::reinterpret_borrow<py::object>(h));
            }
        }

        py::object y = X;
        if (fast) {
            bool need_index = false;
            for (const Applied& ap : applied) need_index = need_index || part_of(ap.option) == dates::Part::Datetime;
            int field_parts = 0;
            for (const Applied& ap : applied) {
                switch (part_of(ap.option)) {
                    case dates::Part::Day: case dates::Part::Hour: case dates::Part::DayOfWeek:
                    case dates::Part::DayOfYear: case dates::Part::Week: case dates::Part::Month:
                    case dates::Part::Year: case dates::Part::Second: case dates::Part::Minute: ++field_parts; break;
                    default: break;
                }
            }
            std::map<long long, dates::Parsed> parsed;
            std::map<long long, py::object> columns;
            std::vector<py::object> parts;
            for (const Applied& ap : applied) {
                for (const py::object& ref : refs) {
                    long long pos = PyLong_AsLongLong(ref.ptr());
                    auto it = parsed.find(pos);
                    if (it == parsed.end()) {
                        py::object col = column_at(X, ref);
                        columns[pos] = col;
                        it = parsed.emplace(pos, dates::parse(col, need_index)).first;
                        if (field_parts > 1) dates::prepare_fields(it->second);
                    }
                    parts.push_back(dates::part(it->second, part_of(ap.option), columns[pos]));
                }
            }
            std::vector<bool> dropped(static_cast<std::size_t>(ncols), false);
            if (applied.back().remove)
                for (const py::object& ref : refs) dropped[static_cast<std::size_t>(PyLong_AsLongLong(ref.ptr()))] = true;
            y = stack_object(py::reinterpret_borrow<py::array>(X), parts, dropped);
            if (y.is_none()) {
                py::list pieces;
                pieces.append(X);
                for (const py::object& part : parts) pieces.append(part);
                y = np.attr("column_stack")(py::tuple(pieces));
                if (applied.back().remove) y = np.attr("delete")(y, indices, py::arg("axis") = 1);
            }
        } else {
            for (const Applied& ap : applied) {
                py::object transformer = mod.attr(class_name(ap.option))(
                    py::arg("cols_to_be_transformed") = indices, py::arg("delete_source_columns") = py::bool_(ap.remove));
                y = transformer.attr("fit_transform")(y);
            }
        }

        // 8, 9. Header names.
        if (have_headers) {
            py::list positions(indices);
            const py::ssize_t n = static_cast<py::ssize_t>(positions.size());
            py::str pattern("NewDateFeature_{}_{}({})");
            for (std::size_t i = 0; i < applied.size(); ++i) {
                py::ssize_t j = 0;
                for (py::handle p : positions) {
                    py::object source = headers_copy[p];
                    headers_copy.attr("append")(pattern.attr("format")(
                        py::int_(static_cast<py::ssize_t>(i) * n + j), kOptions[applied[i].option].name, source));
                    ++j;
                }
            }
            if (delete_source) {
                py::list kept;
                py::ssize_t pos = 0;
                for (py::handle h : headers_copy) {
                    if (!ops::contains(indices, py::int_(pos))) kept.append(h);
                    ++pos;
                }
                headers_copy = kept;
            }
        }
        return py::make_tuple(y, headers_copy);
    };
    f.def(std::move(spec));
}
