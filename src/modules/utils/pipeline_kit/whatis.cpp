// The column type detector numpy_whatis: markers matched natively, the distinct values
// classified once each.
//
// The detector runs in named steps: the column is prepared (flattened, narrow floats widened),
// the markers are matched and the distinct non-missing values counted, each distinct value is
// classified (a tally of kinds, the running type, the texts taken as missing on the way), the
// two type answers are decided, and the datetime probe and the statistics finish the result.
#include "pipeline_kit.hpp"

#include "orvane/cells.hpp"
#include "orvane/kernels.hpp"
#include "orvane/object_ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace pipeline_kit {
namespace {

namespace ops = orvane::ops;

enum Kind { MISSING, CHAR_STR, DATE_STR, DATE_DATETIME, INT_STR, FLOAT_STR, FLOAT_NUM, FLOAT_INT_NUM, INT_NUM, BOOLEAN,
            UNKNOWN, N_KINDS };
const char* const kKindNames[N_KINDS] = {"missing",   "char_str",  "date_str",      "date_datetime",
                                         "int_str",   "float_str", "float_num",     "float_int_num",
                                         "int_num",   "boolean",   "Unknown"};

// Distinct values the datetime test reads.
constexpr py::ssize_t kDatetimeProbeValues = 50;

py::object now() { return orvane::import("time").attr("time")(); }
py::str S(const char* s) { return py::str(s); }
py::str elapsed_since(const py::object& start) { return ops::str(ops::sub(now(), start)); }

py::ssize_t rows_of(py::handle X) { return X.attr("shape")[py::int_(0)].cast<py::ssize_t>(); }

bool has_dot(PyObject* s) {
    Py_ssize_t r = PyUnicode_FindChar(s, '.', 0, PyUnicode_GET_LENGTH(s), 1);
    if (r == -2) throw py::error_already_set();
    return r >= 0;
}

// A float's kind: integral finite values are float_int_num, the others float_num.
int float_kind(double d) { return (std::isfinite(d) && std::floor(d) == d) ? FLOAT_INT_NUM : FLOAT_NUM; }

// The value tests: isint / isfloat through the module names (native while they are the
// module's own), and the type tests of the values that are not texts.
struct ValueTests {
    bool native_isint, native_isfloat;
    py::object isint_fn, isfloat_fn;
    py::object np_integer, np_bool, integral, date_type, timestamp;

    explicit ValueTests(const Calls& c) : native_isint(c.isint.native()), native_isfloat(c.isfloat.native()) {
        if (!native_isint) isint_fn = c.isint.target();
        if (!native_isfloat) isfloat_fn = c.isfloat.target();
        np_integer = orvane::numpy().attr("integer");
        np_bool = orvane::numpy().attr("bool_");
        integral = orvane::import_from("numbers", "Integral");
        date_type = orvane::import_from("datetime", "date");
        timestamp = orvane::import_from("pandas", "Timestamp");
    }
    bool isint(PyObject* v) const {
        if (native_isint) {
            int r = orvane::kernels::int_parses(v);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }
        return ops::truth(isint_fn(py::handle(v)));
    }
    bool isfloat(PyObject* v) const {
        if (native_isfloat) {
            int r = orvane::kernels::float_parses(v);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }
        return ops::truth(isfloat_fn(py::handle(v)));
    }
    static bool isinstance(PyObject* v, const py::object& t) {
        int r = PyObject_IsInstance(v, t.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    // The kind of a value that is not a text, or -1 when no test passes. Later tests win:
    // a float subclass, then integers, then anything bool-like, then anything date-like.
    int other_kind(PyObject* v) const {
        if (PyFloat_CheckExact(v)) return float_kind(PyFloat_AS_DOUBLE(v));
        if (PyLong_CheckExact(v)) return INT_NUM;
        if (PyBool_Check(v)) return BOOLEAN;
        int kind = -1;
        if (PyFloat_Check(v)) kind = ops::truth(py::handle(v).attr("is_integer")()) ? FLOAT_INT_NUM : FLOAT_NUM;
        if (isinstance(v, np_integer) || isinstance(v, integral)) kind = INT_NUM;
        std::string tname = ops::str(ops::type_of(v));
        if (tname.find("bool") != std::string::npos || isinstance(v, np_bool)) kind = BOOLEAN;
        std::string lower = tname;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("date") != std::string::npos || lower.find("time") != std::string::npos ||
            isinstance(v, date_type) || isinstance(v, timestamp))
            kind = DATE_DATETIME;
        return kind;
    }
};

// The column as the detector reads it: flattened through numpy_flatten_column, float32 and
// float16 widened to the interpreter's float.
py::object prepared_column(const Calls& names, py::handle X_in) {
    py::object X = names.numpy_flatten_column.call([&] { return flatten_column(names, X_in); }, X_in);
    py::object dtype = X.attr("dtype");
    if (ops::eq(dtype, S("float32")) || ops::eq(dtype, S("float16")))
        X = X.attr("astype")(ops::builtin("float"));
    return X;
}

// A one-column object table seen as its column (a view of its cells), for the one grouping pass:
// numpy_flatten_column would copy the same cells. Null for anything else, or when a name the
// flattening goes through is replaced.
py::object one_column_view(const Calls& names, py::handle X_in) {
    if (!names.numpy_flatten_column.native() || !names.numpy_remove_second_dim.native() ||
        Py_TYPE(X_in.ptr()) != reinterpret_cast<PyTypeObject*>(orvane::numpy().attr("ndarray").ptr()) ||
        !orvane::kernels::is_object_array(X_in))
        return py::object();
    auto a = py::reinterpret_borrow<py::array>(X_in);
    if (a.ndim() != 2 || a.shape(1) != 1 || a.shape(0) == 0) return py::object();
    return a.attr("reshape")(-1);
}

// The split by the missing indicator and the distinct values of the cells kept (the general path).
MarkerSplit split_missing(const Calls& names, const py::object& X, const py::list& markers, bool have_markers,
                          bool stop_at_one, bool debug) {
    MarkerSplit s;
    py::object uv;
    if (have_markers) {
        py::object r = names.numpy_compute_missing_indicator.call(
            [&] { return missing_indicator(names, X, markers, stop_at_one, debug); }, X, markers,
            py::arg("stop_at_one_missing_value_flag") = py::bool_(stop_at_one), py::arg("debug") = py::bool_(debug));
        s.missing_mask = r[py::int_(0)];
        orvane::kernels::check_within_owner(X);  // the cells' code run by the test may have resized its array
        // The markers found: a list as the module's own indicator gives it, any other sequence (a
        // replaced indicator's) read into a new list.
        py::object found = r[py::int_(2)];
        s.found = PyList_Check(found.ptr()) ? py::reinterpret_borrow<py::list>(found) : ops::to_list(found);
        py::object non_missing = X[ops::invert(s.missing_mask)];
        s.non_missing = rows_of(non_missing);
        uv = names.get_unique_values.call(
            [&] { return unique_values(names, non_missing, py::none(), false, false, true, true); }, non_missing,
            py::arg("return_counts") = true);
    } else {
        s.missing_mask = orvane::numpy().attr("zeros")(py::make_tuple(X.attr("shape")[py::int_(0)]), py::arg("dtype") = py::dtype("bool"));
        s.non_missing = rows_of(X);
        py::list excl;
        excl.append(orvane::numpy().attr("nan"));
        uv = names.get_unique_values.call([&] { return unique_values(names, X, excl, false, false, true, true); }, X,
                                          excl, py::arg("return_counts") = true);
    }
    s.values = uv[py::int_(0)];
    s.counts = uv[py::int_(1)];
    return s;
}

// The kinds met among the distinct values: how many distinct values of each kind, and how many
// cells (their counts summed).
struct Tally {
    std::array<long long, N_KINDS> distinct{}, cells{};
    std::array<bool, N_KINDS> seen{};  // a distinct value of the kind was counted

    void add(int kind, int64_t count) {
        ++distinct[kind];
        cells[kind] += count;
        seen[kind] = true;
    }
};

// The classification of the distinct values, in their order. `running` is the column's type
// as it stands after each value (a later value may change it); texts met before the first
// number-like text, or between them, are gathered as the texts that may be missing markers.
class Classifier {
public:
    Classifier(const Calls& names, py::list& markers, py::list& found, Tally& tally, int running)
        : names_(names), markers_(markers), found_(found), tally_(tally), running_(running) {}

    void run(const py::object& values, py::ssize_t n_unique, const int64_t* counts) {
        counts_ = counts;
        values_ = py::reinterpret_borrow<py::array>(orvane::numpy().attr("asarray")(values));
        if (n_unique == 0) return;
        std::string dtype_name = ops::str(values_.attr("dtype"));
        if (dtype_name == "float64") classify_floats(n_unique);
        else if (values_.dtype().kind() == 'i' || values_.dtype().kind() == 'u') classify_ints(n_unique);
        else classify_objects(n_unique);
    }

    const py::array& values() const { return values_; }
    int running() const { return running_; }
    bool found_int_str() const { return found_int_str_; }
    bool found_float_str() const { return found_float_str_; }
    const py::list& start_missing() const { return start_missing_; }
    const py::list& weird() const { return weird_; }

private:
    void classify_floats(py::ssize_t n_unique) {
        auto data = py::reinterpret_borrow<py::array>(orvane::numpy().attr("ascontiguousarray")(values_));
        if (static_cast<py::ssize_t>(data.size()) < n_unique) throw py::value_error("unique values are missing");
        const double* d = static_cast<const double*>(data.data());
        for (py::ssize_t i = 0; i < n_unique; ++i) {
            int k = float_kind(d[i]);
            if (k == FLOAT_NUM) running_ = FLOAT_NUM;
            else if (running_ != FLOAT_NUM) running_ = FLOAT_INT_NUM;
            found_nonmissing_ = true;
            tally_.add(k, counts_[i]);
        }
    }

    void classify_ints(py::ssize_t n_unique) {
        for (py::ssize_t i = 0; i < n_unique; ++i) {
            running_ = INT_NUM;
            found_nonmissing_ = true;
            tally_.add(INT_NUM, counts_[i]);
        }
    }

    // Object, text and other arrays, value by value. A value that passes no test is counted
    // under the kind of the value before it (missing for the first).
    void classify_objects(py::ssize_t n_unique) {
        ValueTests tests(names_);
        const bool obj = values_.dtype().kind() == 'O' && values_.ndim() == 1;
        std::unique_ptr<orvane::kernels::ObjectCells> cells;
        if (obj) {
            cells = std::make_unique<orvane::kernels::ObjectCells>(values_);
            if (cells->size() < n_unique) throw py::value_error("unique values are missing");
        }
        // A text array is read through its texts as str (the native tests answer alike for
        // numpy's str_); the array's own element is made only for the values kept.
        py::list texts;
        bool via_texts = !obj && values_.dtype().kind() == 'U' && values_.ndim() == 1 && tests.native_isint &&
                         tests.native_isfloat;
        if (via_texts) {
            texts = values_.attr("tolist")();
            if (static_cast<py::ssize_t>(py::len(texts)) != n_unique) via_texts = false;
        }
        int kind = MISSING;
        for (py::ssize_t i = 0; i < n_unique; ++i) {
            py::object elt;
            PyObject* e;
            if (obj) {
                elt = py::reinterpret_borrow<py::object>((*cells)[i]);
                e = elt.ptr();
            } else if (via_texts) {
                e = PyList_GET_ITEM(texts.ptr(), i);
                if (!PyUnicode_Check(e)) throw py::type_error("numpy text array gave a value that is not a str");
            } else {
                elt = element(i);
                e = elt.ptr();
            }
            if (PyUnicode_Check(e)) {
                if (is_weird_text(e)) {
                    // An empty or one-symbol text after a real value: a new marker, and the end
                    // of the classification.
                    py::object w = elt ? elt : element(i);
                    markers_.append(w);
                    weird_.append(w);
                    break;
                }
                kind = classify_text(tests, e, i, elt);
            } else {
                int k = tests.other_kind(e);
                if (k >= 0) {
                    found_nonmissing_ = true;
                    kind = k;
                    if (k == FLOAT_INT_NUM) {
                        if (running_ != FLOAT_NUM) running_ = FLOAT_INT_NUM;
                    } else {
                        running_ = k;
                    }
                }
            }
            tally_.add(kind, counts_[i]);
            if (kind == MISSING) found_.append(elt ? elt : element(i));
        }
    }

    py::object element(py::ssize_t i) const {
        auto elt = py::reinterpret_steal<py::object>(PySequence_GetItem(values_.ptr(), i));
        if (!elt) throw py::error_already_set();
        return elt;
    }

    bool is_weird_text(PyObject* e) const {
        if (!found_nonmissing_) return false;
        py::ssize_t len = PyUnicode_GET_LENGTH(e);
        return len == 0 || (len == 1 && orvane::kernels::str_isalnum(e) == 0);
    }

    // A text's kind: int_str (integer text without a dot), float_str (float text with a dot)
    // or char_str; char_str texts after a number-like text are gathered as possible markers.
    int classify_text(const ValueTests& tests, PyObject* e, py::ssize_t i, py::object& elt) {
        running_ = CHAR_STR;
        const bool dot = has_dot(e);
        if (tests.isint(e) && !dot) {
            running_ = INT_STR;
            take_texts_before(i);
            found_int_str_ = found_nonmissing_ = true;
        }
        if (tests.isfloat(e) && dot) {
            running_ = FLOAT_STR;
            take_texts_before(i);
            found_float_str_ = found_nonmissing_ = true;
        }
        if (running_ == CHAR_STR) {
            if ((found_int_str_ || found_float_str_) && !ops::contains(start_missing_seen_, py::handle(e))) {
                if (!elt) elt = element(i);
                start_missing_.append(elt);
                ops::set_add(start_missing_seen_, elt);
            }
            start_flag_ = true;
        }
        return running_;
    }

    // At the first number-like text after plain texts: the values before it are the texts that
    // may be missing markers.
    void take_texts_before(py::ssize_t i) {
        if (found_int_str_ || found_float_str_ || !start_flag_) return;
        start_missing_ = py::reinterpret_borrow<py::list>(values_[py::slice(0, i, 1)].attr("tolist")());
        start_missing_seen_ = py::set(start_missing_);
    }

    const Calls& names_;
    py::list& markers_;
    py::list& found_;
    Tally& tally_;
    int running_;
    const int64_t* counts_ = nullptr;
    py::array values_;
    bool found_nonmissing_ = false, found_int_str_ = false, found_float_str_ = false, start_flag_ = false;
    py::list start_missing_, weird_;
    py::set start_missing_seen_;  // membership of start_missing_ (texts only), without a linear search
};

// The type by the kinds met (dtype_str1), and whether the texts gathered before the numbers
// count as missing values under it.
struct KindDecision {
    int kind;
    bool texts_as_missing;
};

KindDecision decide_by_kinds(const Tally& tally, int initial, bool any_weird) {
    std::vector<int> kinds_found;
    for (int k = 0; k < N_KINDS; ++k)
        if (k != MISSING && tally.distinct[k] > 0) kinds_found.push_back(k);
    auto has = [&](int k) { return std::find(kinds_found.begin(), kinds_found.end(), k) != kinds_found.end(); };
    KindDecision d{initial, false};
    if (kinds_found.empty()) {
        if (d.kind != MISSING || tally.distinct[MISSING] > 0) d.kind = tally.distinct[MISSING] > 0 ? MISSING : UNKNOWN;
    } else if (kinds_found.size() == 1) {
        d.kind = kinds_found[0];
    } else {
        if (has(CHAR_STR)) {
            d.kind = CHAR_STR;
            if (tally.distinct[CHAR_STR] == 1 || any_weird) {
                if (has(FLOAT_STR)) d = {FLOAT_STR, true};
                else if (has(INT_STR)) d = {INT_STR, true};
            }
        } else {
            d.kind = has(FLOAT_STR) ? FLOAT_STR : UNKNOWN;
        }
        if (has(FLOAT_NUM)) d.kind = FLOAT_NUM;
    }
    return d;
}

// The datetime probe (FCplus.is_column_string_in_datetime_format, or column_probes' own while the
// module is loading) on the first distinct values.
bool probe_datetime(const Calls& names, const py::array& values, py::ssize_t limit) {
    py::list pos;
    for (py::ssize_t i = 0; i < limit; ++i) pos.append(py::int_(i));
    py::object head = values[pos];
    py::object probe = names.fcplus_datetime_format.bound() ? names.fcplus_datetime_format.target()
                                                            : names.cp_datetime_format.target();
    return ops::truth(probe(head));
}

// The debug lines of the monotonic and contiguous properties (both are reported, neither is
// computed) and the total time.
void log_end(const py::object& logger, py::ssize_t n_non_missing, const py::object& start_time) {
    py::str l = py::str(py::int_(std::min(n_non_missing, kPreviewRows)));
    py::object t = now();
    logger.attr("debug")(S("numpy_whatis():Starting checking monotonic property  on ") + l + S(" rows"));
    logger.attr("debug")(S("numpy_whatis():Ending checking monotonic property on ") + l + S(" rows") +
                         S("\nelapsed_time(s): ") + elapsed_since(t));
    t = now();
    logger.attr("debug")(S("numpy_whatis():Starting checking contiguous property  on ") + l + S(" rows"));
    logger.attr("debug")(S("numpy_whatis():Ending checking contiguous property on ") + l + S(" rows") +
                         S("\nelapsed_time(s): ") + elapsed_since(t));
    logger.attr("debug")(S("numpy_whatis():Ending_\nelapsed_time(s): ") + elapsed_since(start_time));
}

py::dict kind_counts(const std::array<long long, N_KINDS>& counts, const std::array<bool, N_KINDS>* as_intp) {
    py::dict d;
    py::object intp = orvane::numpy().attr("intp");
    for (int k = 0; k < N_KINDS; ++k) {
        // Counts summed from numpy counts are numpy integers, the others plain ints.
        d[S(kKindNames[k])] = (as_intp && (*as_intp)[k]) ? intp(counts[k]) : py::object(py::int_(counts[k]));
    }
    return d;
}

}  // namespace

py::tuple whatis(const Calls& names, py::handle X_in, py::handle markers_in, bool stop_at_one, bool debug,
                 bool use_dtype_str1, bool return_stats) {
    py::object logger = orvane::logger();
    py::object start_time;
    if (debug) {
        py::ssize_t limit = std::min(rows_of(X_in), kPreviewRows);
        logger.attr("debug")(S("numpy_whatis(): Starting. Column: ") + py::str(rows_text(X_in, limit)) + S("\n\n"));
        start_time = now();
    }
    // The column flattened, narrow floats widened; a one-column object table is first read
    // through a view of its cells (see one_column_view).
    py::object view = debug ? py::object() : one_column_view(names, X_in);
    py::object X = view ? view : prepared_column(names, X_in);
    // The markers are worked on as a list copy: the caller's sequence (often the module's tuple)
    // is left alone, and the statistics carry the list with any marker found on the way.
    py::object markers_obj = markers_in.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(markers_in);
    bool have_markers = ops::truth(markers_obj);
    py::list markers = py::reinterpret_steal<py::list>(PySequence_List(markers_obj.ptr()));
    if (!markers) throw py::error_already_set();

    // The column split by the markers: in one grouping pass when it can be, else by the missing
    // indicator and the distinct values of the cells kept (on the flattened copy of a table).
    MarkerSplit split;
    const bool fused = !debug && split_by_markers(names, X, markers, have_markers, stop_at_one, split);
    if (!fused) {
        if (view) X = prepared_column(names, X_in);
        split = split_missing(names, X, markers, have_markers, stop_at_one, debug);
    }
    const py::ssize_t n_rows = rows_of(X);
    const py::ssize_t n_non_missing = split.non_missing;
    const py::ssize_t n_unique = static_cast<py::ssize_t>(py::len(split.values));
    const int initial = n_non_missing == 0 ? MISSING : UNKNOWN;

    Tally tally;
    tally.distinct[MISSING] = tally.cells[MISSING] = n_rows - n_non_missing;
    py::object dtype_start;
    if (debug) {
        dtype_start = now();
        logger.attr("debug")(S("numpy_whatis():Start finding dtype on") + py::str(py::int_(n_unique)) + S(" rows"));
    }
    // A copy of the counts: they are read while the values' own Python code runs (a float
    // subclass's is_integer, say), and counts a replaced get_unique_values handed back may be
    // within that code's reach.
    auto counts_arr = py::reinterpret_borrow<py::array>(
        orvane::numpy().attr("array")(split.counts, py::arg("dtype") = py::dtype("int64"), py::arg("order") = "C",
                                      py::arg("ndmin") = 1));
    if (static_cast<py::ssize_t>(counts_arr.size()) < n_unique) throw py::value_error("unique value counts are missing");
    Classifier cls(names, markers, split.found, tally, initial);
    cls.run(split.values, n_unique, static_cast<const int64_t*>(counts_arr.data()));
    if (debug) {
        logger.attr("debug")(S("numpy_whatis():Ending finding dtype on") + py::str(py::int_(n_unique)) + S(" rows") +
                             S("\nelapsed_time: numpy_isin_elapsed_end(s): ") + elapsed_since(dtype_start));
    }

    // The running type (dtype_str) with int and float texts together read as float texts, and
    // the type by kinds (dtype_str1); each takes its own share of the gathered texts.
    int dtype_str = cls.running();
    if (cls.found_float_str() && cls.found_int_str()) dtype_str = FLOAT_STR;
    KindDecision by_kinds = decide_by_kinds(tally, initial, py::len(cls.weird()) > 0);
    const int final_kind = use_dtype_str1 ? by_kinds.kind : dtype_str;
    py::list missing_values;
    auto extend = [&](const py::list& l) { for (py::handle h : l) missing_values.append(h); };
    extend(split.found);
    if (!use_dtype_str1 || by_kinds.texts_as_missing) extend(cls.start_missing());
    extend(cls.weird());

    const py::ssize_t check_limit = std::min(n_unique, kDatetimeProbeValues);
    py::object dt_start;
    if (debug) {
        logger.attr("debug")(S("numpy_whatis():Starting checking datetime property  on") + py::str(py::int_(check_limit)) +
                             S(" rows"));
        dt_start = now();
    }
    bool datetime_column_flag = probe_datetime(names, cls.values(), check_limit) &&
                                (dtype_str == CHAR_STR || dtype_str == DATE_DATETIME);
    if (debug) {
        logger.attr("debug")(S("numpy_whatis():Ending checking datetime property  on") + py::str(py::int_(check_limit)) +
                             S(" rows") + S("\nelapsed_time(s): ") + elapsed_since(dt_start));
        log_end(logger, n_non_missing, start_time);
    }
    py::str final_name(kKindNames[final_kind]);
    if (!return_stats) return py::make_tuple(missing_values, final_name);
    py::dict stats;
    stats["dtype_str"] = final_name;
    stats["missing_values"] = missing_values;
    stats["unique_values"] = split.values;
    stats["unique_values_counts"] = split.counts;
    stats["missing_mask"] = split.missing_mask;
    stats["dtypes_cnt"] = kind_counts(tally.distinct, nullptr);
    stats["dtypes_weighted_cnt_dict"] = kind_counts(tally.cells, &tally.seen);
    stats["weird_new_missing_values_list"] = cls.weird();
    stats["unique_values_column_flag"] = py::bool_(n_unique == n_non_missing);
    stats["constant_column_flag"] = py::bool_(n_unique == 1 || initial == MISSING);
    stats["datetime_column_flag"] = py::bool_(datetime_column_flag);
    stats["monotonic_column_flag"] = py::bool_(false);
    stats["contiguous_column_flag"] = py::bool_(false);
    stats["missing_values_reference_list"] = markers;
    return py::make_tuple(missing_values, final_name, stats);
}

}  // namespace pipeline_kit
