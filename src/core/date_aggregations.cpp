// The date aggregation: the selected date parts of every date column appended in a fixed order,
// the source columns deleted on request and the new columns named in a copy of the header list.
//
// While the date-part classes are the library's own, every date column of an object table is
// parsed once and all its parts are extracted from that one parse (the result is the one the
// date-part objects give, built in one step); otherwise the date-part objects bound under those
// names are built and applied one after the other.
#include "orvane/compat.hpp"
#include "orvane/dates.hpp"

#include "orvane/errors.hpp"
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <map>
#include <vector>

namespace orvane::dates {
namespace ops = orvane::ops;

namespace {

struct Option {
    const char* name;
    const char* cls;  // class bound in the module for this option
    Part part;
};

// The full option list, in the order of application; the reduced list is its last ten.
const Option kOptions[] = {
    {"Datetime", "DatetimeExtractTransformer", Part::Datetime},
    {"DateToFloatTimestamp", "DateToFloatTimestampTransformer", Part::DateToFloatTimestamp},
    {"DateToTimestamp", "DateToTimestampTransformer", Part::DateToTimestamp},
    {"Timestamp", "TimestampExtractTransformer", Part::Timestamp},
    {"FloatTimestamp", nullptr, Part::FloatTimestamp32},
    {"Year", "YearExtractTransformer", Part::Year},
    {"Month", "MonthExtractTransformer", Part::Month},
    {"Week", "WeekExtractTransformer", Part::Week},
    {"DayOfYear", "DayOfYearExtractTransformer", Part::DayOfYear},
    {"DayOfMonth", "DayExtractTransformer", Part::Day},
    {"DayOfWeek", "DayOfWeekExtractTransformer", Part::DayOfWeek},
    {"Hour", "HourExtractTransformer", Part::Hour},
    {"Minute", "MinuteExtractTransformer", Part::Minute},
    {"Second", "SecondExtractTransformer", Part::Second},
};
constexpr int kFull = 14;
constexpr int kReducedFrom = 4;

bool list_contains(py::handle seq, const char* name) { return ops::contains(seq, py::str(name)); }

py::object column_at(py::handle X, py::handle pos) {
    PyObject* r = PyObject_GetItem(X.ptr(), py::make_tuple(ops::all_slice(), pos).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A column of the table being written: an object column of the input (its cells copied) or a
// 1-D numeric part (its values boxed).
struct Source {
    const char* data;
    py::ssize_t stride;
    bool object, integer, wide;
    // A calendar field read from the parse itself (int32 values, `data` with a stride of 4): the
    // value is missing where `stamps` holds NaT, and the cells are what numpy's object cast of
    // field() gives: floats when `as_float` (the column has missing values), else ints.
    const std::int64_t* stamps = nullptr;
    bool as_float = false;
};

// True when every part is a 1-D int32, int64, float32 or float64 array of `rows` values in
// native byte order (the parts stack_object writes); null parts are skipped.
bool stackable(const std::vector<py::object>& parts, py::ssize_t rows) {
    for (const py::object& part : parts) {
        if (!part) continue;
        if (!py::isinstance<py::array>(part)) return false;
        py::array a = py::reinterpret_borrow<py::array>(part);
        const char kind = a.dtype().kind();
        const py::ssize_t size = a.itemsize();
        const bool known = (kind == 'i' && (size == 4 || size == 8)) || (kind == 'f' && (size == 4 || size == 8));
        if (!known || a.ndim() != 1 || a.shape(0) != rows || !a.dtype().attr("isnative").cast<bool>()) return false;
    }
    return true;
}

// A new reference to the object of `slot`, made by `make` on first use.
template <class Make>
PyObject* shared_object(py::object& slot, Make make) {
    if (!slot) {
        slot = py::reinterpret_steal<py::object>(make());
        if (!slot) throw py::error_already_set();
    }
    return slot.inc_ref().ptr();
}

// The object table of `sources` (rows x sources.size()), written in one pass. The cells hold
// what numpy's object cast of the parts gives: Python ints and floats. Equal small whole numbers
// (every calendar field) share one int or float object, and the NaNs of one call one float
// object (a new one, never a caller's), as cells read from a file do, so that later passes over
// the table touch few objects. The caller keeps every source's buffer alive; nothing here calls
// back into Python (the boxing only allocates), so the layouts read stay valid.
// `columns_first`: the table in column order (each column's cells side by side), as numpy's
// gather of columns X[:, positions] lays out its result.
py::object write_table(py::ssize_t rows, const std::vector<Source>& sources, bool columns_first = false) {
    const py::ssize_t width = static_cast<py::ssize_t>(sources.size());
    constexpr long kShared = 4096;
    std::vector<py::object> shared(kShared);
    auto boxed_int = [&](long long v) -> PyObject* {
        if (v >= 0 && v < kShared)
            return shared_object(shared[static_cast<std::size_t>(v)], [v] { return PyLong_FromLongLong(v); });
        return PyLong_FromLongLong(v);
    };
    std::vector<py::object> shared_floats(kShared);
    py::object nan_object;
    auto boxed_float = [&](double v) -> PyObject* {
        auto make = [v] { return PyFloat_FromDouble(v); };
        if (std::isnan(v)) return shared_object(nan_object, make);
        if (v >= 0 && v < kShared && v == std::floor(v) && !(v == 0 && std::signbit(v)))
            return shared_object(shared_floats[static_cast<std::size_t>(v)], make);
        return PyFloat_FromDouble(v);
    };
    const py::ssize_t item = static_cast<py::ssize_t>(sizeof(PyObject*));
    py::array out = columns_first
                        ? py::array(py::dtype("O"), py::array::ShapeContainer{rows, width},
                                    py::array::StridesContainer{item, item * std::max<py::ssize_t>(rows, 1)})
                        : py::array(py::dtype("O"), py::array::ShapeContainer{rows, width});
    auto** cells = static_cast<PyObject**>(out.mutable_data());
    // Position of row r, column c in the buffer.
    const py::ssize_t row_step = columns_first ? 1 : width, col_step = columns_first ? rows : 1;
    auto put = [&](py::ssize_t at, PyObject* value) {
        PyObject* old = cells[at];
        cells[at] = value;
        Py_XDECREF(old);
    };
    // Blocks of rows, one column at a time within a block: every source is read in order and
    // the block of the table being written stays in cache (a row at a time would read all the
    // part arrays at once, more streams than the cache follows).
    constexpr py::ssize_t kBlock = 256;
    for (py::ssize_t r0 = 0; r0 < rows; r0 += kBlock) {
        const py::ssize_t r1 = std::min(rows, r0 + kBlock);
        py::ssize_t at = 0;
        for (const Source& s : sources) {
            if (s.stamps) {
                const auto* values = reinterpret_cast<const std::int32_t*>(s.data);
                for (py::ssize_t r = r0; r < r1; ++r) {
                    PyObject* v;
                    if (s.stamps[r] == INT64_MIN)
                        v = boxed_float(std::numeric_limits<double>::quiet_NaN());
                    else if (s.as_float)
                        v = boxed_float(static_cast<double>(values[r]));
                    else
                        v = boxed_int(values[r]);
                    if (!v) throw py::error_already_set();
                    put(r * row_step + at * col_step, v);
                }
            } else if (s.object) {
                for (py::ssize_t r = r0; r < r1; ++r) {
                    PyObject* v = *reinterpret_cast<PyObject* const*>(s.data + r * s.stride);
                    if (!v) v = Py_None;
                    Py_INCREF(v);
                    put(r * row_step + at * col_step, v);
                }
            } else {
                for (py::ssize_t r = r0; r < r1; ++r) {
                    const char* p = s.data + r * s.stride;
                    PyObject* v;
                    if (s.integer)
                        v = boxed_int(s.wide ? *reinterpret_cast<const std::int64_t*>(p)
                                             : *reinterpret_cast<const std::int32_t*>(p));
                    else
                        v = boxed_float(s.wide ? *reinterpret_cast<const double*>(p)
                                               : static_cast<double>(*reinterpret_cast<const float*>(p)));
                    if (!v) throw py::error_already_set();
                    put(r * row_step + at * col_step, v);
                }
            }
            ++at;
        }
    }
    return std::move(out);
}

Source object_source(const py::array& X, py::ssize_t c) {
    return {static_cast<const char*>(X.data()) + c * X.strides(1), X.strides(0), true, false, false};
}

Source part_source(const py::object& part) {
    py::array a = py::reinterpret_borrow<py::array>(part);
    return {static_cast<const char*>(a.data()), a.strides(0), false, a.dtype().kind() == 'i', a.itemsize() == 8};
}

// The calendar field a date part is, if it is one.
std::optional<Field> field_of_part(Part k) {
    switch (k) {
        case Part::Day: return Field::Day;
        case Part::Hour: return Field::Hour;
        case Part::DayOfWeek: return Field::DayOfWeek;
        case Part::DayOfYear: return Field::DayOfYear;
        case Part::Week: return Field::Week;
        case Part::Month: return Field::Month;
        case Part::Year: return Field::Year;
        case Part::Second: return Field::Second;
        case Part::Minute: return Field::Minute;
        default: return std::nullopt;
    }
}

bool is_object_table(py::handle X) {
    if (!X || !py::isinstance<py::array>(X)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(X);
    return arr.ndim() == 2 && arr.dtype().kind() == 'O' && arr.itemsize() == sizeof(PyObject*);
}

bool is_datetime_table(py::handle X) {
    if (!X || !py::isinstance<py::array>(X)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(X);
    return arr.ndim() == 2 && arr.dtype().kind() == 'M';
}

// The cells of a table for the result: a datetime64 table as objects (one Timestamp per cell,
// NaT where missing, as a data frame's to_numpy(dtype=object) gives them), so that its columns
// stand beside the numeric date parts; any other table itself.
py::object table_cells(const py::object& X) {
    if (!is_datetime_table(X)) return X;
    py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return import("pandas").attr("DataFrame")(compat::dates_for_pandas(X)).attr("to_numpy")(py::arg("dtype") = object_type);
}

}  // namespace

AggregationResult apply_aggregations(const AggregationCall& call) {
    const py::object& X = call.X;
    const py::object& indices = call.date_column_indices;
    const py::object& options = call.options;
    const bool delete_source = ops::truth(call.delete_source_columns);
    const py::object& headers = call.column_headers_list;
    const bool float32 = ops::truth(call.float32_processing_flag);
    const py::object& mod = call.module;
    py::object logger = mod.attr("logger");
    AggregationResult result;

    // 1. The selectable options.
    py::list all_supported;
    for (const Option& o : kOptions) all_supported.append(o.name);
    const bool has_all = list_contains(options, "all");
    const int first = (has_all && ops::truth(call.one_timestamp_type_flag)) ? kReducedFrom : 0;
    const int n_supported = kFull - first;

    // 2. The header copy.
    const bool have_headers = !headers.is_none() && ops::truth(headers);
    py::object headers_copy = have_headers ? headers.attr("copy")() : py::object(py::list());

    // 3.
    if (indices.is_none() || !ops::truth(indices)) {
        result.Y = X;
        result.H = headers_copy;
        return result;
    }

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
            result.Y = X;
            result.H = headers_copy;
            return result;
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
        return float32 ? Part::FloatTimestamp32 : Part::FloatTimestamp;
    };

    // One parse per date column when the date-part classes are the library's own, the table is
    // an object array and the references are plain positions of it.
    bool fast = !applied.empty() && (is_object_table(X) || is_datetime_table(X));
    const py::ssize_t ncols = fast ? py::reinterpret_borrow<py::array>(X).shape(1) : 0;
    for (std::size_t i = 0; fast && i < applied.size(); ++i)
        fast = call.library_class(class_name(applied[i].option)) && (!applied[i].remove || i + 1 == applied.size());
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
        py::array arr = py::reinterpret_borrow<py::array>(X);
        const py::ssize_t rows = arr.shape(0);
        std::vector<bool> dropped(static_cast<std::size_t>(ncols), false);
        if (applied.back().remove)
            for (const py::object& ref : refs) dropped[static_cast<std::size_t>(PyLong_AsLongLong(ref.ptr()))] = true;
        std::vector<py::ssize_t> kept;
        for (py::ssize_t c = 0; c < ncols; ++c)
            if (!dropped[static_cast<std::size_t>(c)]) kept.push_back(c);
        const py::ssize_t n_kept = static_cast<py::ssize_t>(kept.size());
        const py::ssize_t width = n_kept + static_cast<py::ssize_t>(applied.size() * refs.size());
        // The columns asked for, when every one is a column of the result and the cell table
        // matches X.
        bool selecting = call.select != nullptr && !call.select->empty() && rows > 0 &&
                         (is_object_table(call.cells) || is_datetime_table(call.cells));
        if (selecting) {
            py::array cells = py::reinterpret_borrow<py::array>(call.cells);
            selecting = cells.shape(0) == rows && cells.shape(1) == ncols;
            for (py::ssize_t s : *call.select) selecting = selecting && s >= 0 && s < width;
        }
        std::vector<bool> wanted(static_cast<std::size_t>(width), !selecting);
        if (selecting)
            for (py::ssize_t s : *call.select) wanted[static_cast<std::size_t>(s)] = true;

        bool need_index = false;
        for (const Applied& ap : applied) need_index = need_index || part_of(ap.option) == Part::Datetime;
        int field_parts = 0;
        for (const Applied& ap : applied) {
            switch (part_of(ap.option)) {
                case Part::Day: case Part::Hour: case Part::DayOfWeek: case Part::DayOfYear: case Part::Week:
                case Part::Month: case Part::Year: case Part::Second: case Part::Minute: ++field_parts; break;
                default: break;
            }
        }
        std::map<long long, Parsed> parsed;
        std::map<long long, py::object> columns;
        // Every part in the full layout's order (null where not wanted, or where a calendar
        // field is read from its parse directly).
        std::vector<py::object> parts;
        struct Direct {
            const Parsed* parsed;
            Field field;
        };
        std::vector<std::optional<Direct>> direct;
        py::ssize_t at = n_kept;
        for (const Applied& ap : applied) {
            for (const py::object& ref : refs) {
                long long pos = PyLong_AsLongLong(ref.ptr());
                auto it = parsed.find(pos);
                if (it == parsed.end()) {
                    py::object col = column_at(X, ref);
                    columns[pos] = col;
                    it = parsed.emplace(pos, parse(col, need_index)).first;
                    if (field_parts > 1) prepare_fields(it->second);
                }
                std::optional<Field> f = field_of_part(part_of(ap.option));
                const Parsed& pp = it->second;
                const bool ready = f && pp.fields && pp.wall.size() == static_cast<std::size_t>(rows) &&
                                   (*pp.fields)[static_cast<std::size_t>(*f)].size() == pp.wall.size();
                if (!wanted[static_cast<std::size_t>(at)]) {
                    parts.emplace_back();
                    direct.emplace_back();
                } else if (ready) {
                    parts.emplace_back();
                    direct.push_back(Direct{&pp, *f});
                } else {
                    parts.push_back(part(pp, part_of(ap.option), columns[pos]));
                    direct.emplace_back();
                }
                ++at;
            }
        }
        if (stackable(parts, rows)) {
            // The input columns kept, as objects (a datetime64 table's only when one is written).
            py::object table = selecting ? call.cells : X;
            bool input_written = false;
            if (selecting) {
                for (py::ssize_t s : *call.select) input_written = input_written || s < n_kept;
            } else {
                input_written = n_kept > 0;
            }
            if (input_written) table = table_cells(table);
            // Re-read the tables' layouts here: the parse above may have called into pandas.
            py::array cells = py::reinterpret_borrow<py::array>(table);
            if (cells.ndim() != 2 || cells.shape(0) != rows || cells.shape(1) != ncols)
                orvane::raise(PyExc_RuntimeError, "the table changed shape during the date aggregation");
            std::vector<Source> sources;
            auto source_of = [&](py::ssize_t s) {
                if (s < n_kept) return object_source(cells, kept[static_cast<std::size_t>(s)]);
                const std::size_t k = static_cast<std::size_t>(s - n_kept);
                if (direct[k]) {
                    const Parsed& pp = *direct[k]->parsed;
                    Source src{reinterpret_cast<const char*>((*pp.fields)[static_cast<std::size_t>(direct[k]->field)].data()),
                               4, false, true, false};
                    src.stamps = pp.wall.data();
                    src.as_float = pp.has_nat;
                    return src;
                }
                return part_source(parts[k]);
            };
            if (selecting) {
                for (py::ssize_t s : *call.select) sources.push_back(source_of(s));
            } else {
                for (py::ssize_t s = 0; s < width; ++s) sources.push_back(source_of(s));
            }
            y = write_table(rows, sources, selecting);
            result.selected = selecting;
            result.width = width;
        } else {
            // Parts of other kinds (pandas' own objects): numpy stacks them.
            {
                for (std::size_t k = 0; k < parts.size(); ++k) {
                    if (parts[k]) continue;
                    const Applied& ap = applied[k / refs.size()];
                    const py::object& ref = refs[k % refs.size()];
                    parts[k] = part(parsed.at(PyLong_AsLongLong(ref.ptr())), part_of(ap.option),
                                    columns[PyLong_AsLongLong(ref.ptr())]);
                }
            }
            py::list pieces;
            pieces.append(table_cells(X));
            for (const py::object& p : parts) pieces.append(p);
            py::object np = orvane::numpy();
            y = np.attr("column_stack")(py::tuple(pieces));
            if (applied.back().remove) y = np.attr("delete")(y, indices, py::arg("axis") = 1);
        }
    } else {
        y = table_cells(X);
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
                headers_copy.attr("append")(pattern.attr("format")(py::int_(static_cast<py::ssize_t>(i) * n + j),
                                                                   kOptions[applied[i].option].name, source));
                ++j;
            }
        }
        if (delete_source) {
            py::list kept_headers;
            py::ssize_t pos = 0;
            for (py::handle h : headers_copy) {
                if (!ops::contains(indices, py::int_(pos))) kept_headers.append(h);
                ++pos;
            }
            headers_copy = kept_headers;
        }
    }
    result.Y = y;
    result.H = headers_copy;
    return result;
}

}  // namespace orvane::dates
