// The column type detector numpy_whatis: markers matched natively, the distinct values
// classified once each.
#include "pipeline_kit.hpp"

#include "orvane/cells.hpp"
#include "orvane/kernels.hpp"
#include "orvane/object_ops.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace pipeline_kit {
namespace {

py::object np() { return orvane::numpy(); }

enum Kind { MISSING, CHAR_STR, DATE_STR, DATE_DATETIME, INT_STR, FLOAT_STR, FLOAT_NUM, FLOAT_INT_NUM, INT_NUM, BOOLEAN,
            UNKNOWN, N_KINDS };
const char* const kKindNames[N_KINDS] = {"missing",   "char_str",  "date_str",      "date_datetime",
                                         "int_str",   "float_str", "float_num",     "float_int_num",
                                         "int_num",   "boolean",   "Unknown"};

// Distinct values the datetime test reads.
constexpr py::ssize_t kDatetimeProbeValues = 50;

py::object now() { return orvane::import("time").attr("time")(); }
py::str S(const char* s) { return py::str(s); }

py::ssize_t rows_of(py::handle X) { return X.attr("shape")[py::int_(0)].cast<py::ssize_t>(); }

bool has_dot(PyObject* s) {
    Py_ssize_t r = PyUnicode_FindChar(s, '.', 0, PyUnicode_GET_LENGTH(s), 1);
    if (r == -2) throw py::error_already_set();
    return r >= 0;
}

struct Scan {
    bool native_isint, native_isfloat;
    py::object isint_fn, isfloat_fn;
    py::object np_integer, np_bool, integral, date_type, timestamp;

    explicit Scan(const Calls& c) : native_isint(c.isint.native()), native_isfloat(c.isfloat.native()) {
        if (!native_isint) isint_fn = c.isint.target();
        if (!native_isfloat) isfloat_fn = c.isfloat.target();
        np_integer = np().attr("integer");
        np_bool = np().attr("bool_");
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
        return orvane::ops::truth(isint_fn(py::handle(v)));
    }
    bool isfloat(PyObject* v) const {
        if (native_isfloat) {
            int r = orvane::kernels::float_parses(v);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }
        return orvane::ops::truth(isfloat_fn(py::handle(v)));
    }
    static bool isinstance(PyObject* v, const py::object& t) {
        int r = PyObject_IsInstance(v, t.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    // The tests for values that are not texts; returns the kind or -1 when none passes.
    int other_kind(PyObject* v, int dtype_str) const {
        if (PyFloat_CheckExact(v)) return float_kind(PyFloat_AS_DOUBLE(v), dtype_str);
        if (PyLong_CheckExact(v)) return INT_NUM;
        if (PyBool_Check(v)) return BOOLEAN;
        int kind = -1;
        if (PyFloat_Check(v)) {
            py::object r = py::handle(v).attr("is_integer")();
            kind = orvane::ops::truth(r) ? (dtype_str == FLOAT_NUM ? FLOAT_INT_NUM : FLOAT_INT_NUM) : FLOAT_NUM;
        }
        if (isinstance(v, np_integer) || isinstance(v, integral)) kind = INT_NUM;
        std::string tname = orvane::ops::str(orvane::ops::type_of(v));
        if (tname.find("bool") != std::string::npos || isinstance(v, np_bool)) kind = BOOLEAN;
        std::string lower = tname;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("date") != std::string::npos || lower.find("time") != std::string::npos ||
            isinstance(v, date_type) || isinstance(v, timestamp))
            kind = DATE_DATETIME;
        return kind;
    }
    static int float_kind(double d, int) { return (std::isfinite(d) && std::floor(d) == d) ? FLOAT_INT_NUM : FLOAT_NUM; }
};

}  // namespace

py::tuple whatis(const Calls& names, py::handle X_in, py::handle markers_in, bool stop_at_one, bool debug,
                 bool use_dtype_str1, bool return_stats) {
    py::object logger = orvane::logger();
    py::object start_time;
    if (debug) {
        py::ssize_t rows = rows_of(X_in);
        py::ssize_t limit = std::min(rows, kPreviewRows);
        logger.attr("debug")(S("numpy_whatis(): Starting. Column: ") + py::str(rows_text(X_in, limit)) + S("\n\n"));
        start_time = now();
    }
    py::object X = names.numpy_flatten_column.call([&] { return flatten_column(names, X_in); }, X_in);
    // The markers are worked on as a list copy: the caller's sequence (often the module's tuple)
    // is left alone, and the statistics carry the list with any marker found on the way.
    py::object markers_obj = markers_in.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(markers_in);
    int dtype_str = UNKNOWN, dtype_str1 = UNKNOWN;
    py::object dtype = X.attr("dtype");
    if (orvane::ops::eq(dtype, S("float32")) || orvane::ops::eq(dtype, S("float16")))
        X = X.attr("astype")(py::module_::import("builtins").attr("float"));
    bool have_markers = orvane::ops::truth(markers_obj);
    py::list markers = py::reinterpret_steal<py::list>(PySequence_List(markers_obj.ptr()));
    if (!markers) throw py::error_already_set();

    py::object cum_missing, X_non_missing, uv;
    py::list found;
    if (have_markers) {
        py::object r = names.numpy_compute_missing_indicator.call(
            [&] { return missing_indicator(names, X, markers, stop_at_one, debug); }, X, markers,
            py::arg("stop_at_one_missing_value_flag") = py::bool_(stop_at_one), py::arg("debug") = py::bool_(debug));
        cum_missing = r[py::int_(0)];
        orvane::kernels::check_within_owner(X);  // the cells' code run by the test may have resized its array
        found = py::reinterpret_borrow<py::list>(r[py::int_(2)]);
        PyObject* inv = PyNumber_Invert(cum_missing.ptr());
        if (!inv) throw py::error_already_set();
        X_non_missing = X[py::reinterpret_steal<py::object>(inv)];
        uv = names.get_unique_values.call(
            [&] { return unique_values(names, X_non_missing, py::none(), false, false, true, true); }, X_non_missing,
            py::arg("return_counts") = true);
    } else {
        cum_missing = np().attr("zeros")(py::make_tuple(X.attr("shape")[py::int_(0)]), py::arg("dtype") = py::dtype("bool"));
        found = py::list();
        X_non_missing = X;
        py::list excl;
        excl.append(np().attr("nan"));
        uv = names.get_unique_values.call([&] { return unique_values(names, X, excl, false, false, true, true); }, X,
                                          excl, py::arg("return_counts") = true);
    }
    py::object XX = uv[py::int_(0)];
    py::object counts_obj = uv[py::int_(1)];
    py::ssize_t n_rows = rows_of(X);
    py::ssize_t n_non_missing = rows_of(X_non_missing);
    if (n_non_missing == 0) dtype_str = dtype_str1 = MISSING;
    py::ssize_t n_unique = static_cast<py::ssize_t>(py::len(XX));
    bool unique_values_column_flag = n_unique == n_non_missing;
    bool constant_column_flag = n_unique == 1 || dtype_str == MISSING;

    std::array<long long, N_KINDS> cnt{}, wcnt{};
    std::array<bool, N_KINDS> wadded{};
    cnt[MISSING] = wcnt[MISSING] = n_rows - n_non_missing;
    py::list start_missing, weird;
    py::set start_missing_seen;  // membership of start_missing (texts only), without a linear search
    int kind = MISSING;
    bool found_nonmissing = false, found_int_str = false, found_float_str = false, start_flag = false;

    py::object dtype_start;
    if (debug) {
        dtype_start = now();
        logger.attr("debug")(S("numpy_whatis():Start finding dtype on") + py::str(py::int_(n_unique)) + S(" rows"));
    }
    auto counts_arr = py::reinterpret_borrow<py::array>(
        np().attr("ascontiguousarray")(counts_obj, py::arg("dtype") = py::dtype("int64")));
    const int64_t* counts = static_cast<const int64_t*>(counts_arr.data());
    if (static_cast<py::ssize_t>(counts_arr.size()) < n_unique) throw py::value_error("unique value counts are missing");
    auto count = [&](int k, py::ssize_t i, py::handle elt) {
        ++cnt[k];
        wcnt[k] += counts[i];
        wadded[k] = true;
        if (k == MISSING) found.append(elt);
    };
    auto XX_arr = py::reinterpret_borrow<py::array>(np().attr("asarray")(XX));
    std::string XX_dtype = orvane::ops::str(XX_arr.attr("dtype"));
    if (XX_dtype == "float64" && n_unique > 0) {
        auto data = py::reinterpret_borrow<py::array>(np().attr("ascontiguousarray")(XX_arr));
        if (static_cast<py::ssize_t>(data.size()) < n_unique) throw py::value_error("unique values are missing");
        const double* d = static_cast<const double*>(data.data());
        for (py::ssize_t i = 0; i < n_unique; ++i) {
            int k = Scan::float_kind(d[i], dtype_str);
            kind = k;
            if (k == FLOAT_NUM) dtype_str = FLOAT_NUM;
            else if (dtype_str != FLOAT_NUM) dtype_str = FLOAT_INT_NUM;
            found_nonmissing = true;
            ++cnt[kind];
            wcnt[kind] += counts[i];
            wadded[kind] = true;
        }
    } else if ((XX_arr.dtype().kind() == 'i' || XX_arr.dtype().kind() == 'u') && n_unique > 0) {
        for (py::ssize_t i = 0; i < n_unique; ++i) {
            kind = dtype_str = INT_NUM;
            found_nonmissing = true;
            ++cnt[kind];
            wcnt[kind] += counts[i];
            wadded[kind] = true;
        }
    } else if (n_unique > 0) {
        Scan scan(names);
        bool obj = XX_arr.dtype().kind() == 'O' && XX_arr.ndim() == 1;
        std::unique_ptr<orvane::kernels::ObjectCells> cells;
        if (obj) {
            cells = std::make_unique<orvane::kernels::ObjectCells>(XX_arr);
            if (cells->size() < n_unique) throw py::value_error("unique values are missing");
        }
        // A text array is read through its texts as str (the native tests answer alike for
        // numpy's str_); the array's own element is made only for the values kept.
        py::list texts;
        bool via_texts = !obj && XX_arr.dtype().kind() == 'U' && XX_arr.ndim() == 1 && scan.native_isint &&
                         scan.native_isfloat;
        if (via_texts) {
            texts = XX_arr.attr("tolist")();
            if (static_cast<py::ssize_t>(py::len(texts)) != n_unique) via_texts = false;
        }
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
                elt = py::reinterpret_steal<py::object>(PySequence_GetItem(XX_arr.ptr(), i));
                if (!elt) throw py::error_already_set();
                e = elt.ptr();
            }
            auto element = [&]() -> py::object {
                if (!elt) {
                    elt = py::reinterpret_steal<py::object>(PySequence_GetItem(XX_arr.ptr(), i));
                    if (!elt) throw py::error_already_set();
                }
                return elt;
            };
            if (PyUnicode_Check(e)) {
                py::ssize_t len = PyUnicode_GET_LENGTH(e);
                if (found_nonmissing && (len == 0 || (len == 1 && orvane::kernels::str_isalnum(e) == 0))) {
                    markers.append(element());
                    weird.append(element());
                    break;
                }
                kind = dtype_str = CHAR_STR;
                bool dot = has_dot(e);
                auto take_start = [&]() {
                    if (!found_int_str && !found_float_str && start_flag)
                    {
                        start_missing = py::reinterpret_borrow<py::list>(
                            XX_arr[py::slice(0, i, 1)].attr("tolist")());
                        start_missing_seen = py::set(start_missing);
                    }
                };
                if (scan.isint(e) && !dot) {
                    kind = dtype_str = INT_STR;
                    take_start();
                    found_int_str = found_nonmissing = true;
                }
                if (scan.isfloat(e) && dot) {
                    kind = dtype_str = FLOAT_STR;
                    take_start();
                    found_float_str = found_nonmissing = true;
                }
                if (dtype_str == CHAR_STR) {
                    if ((found_int_str || found_float_str) &&
                        !orvane::ops::contains(start_missing_seen, py::handle(e))) {
                        start_missing.append(element());
                        orvane::ops::set_add(start_missing_seen, element());
                    }
                    start_flag = true;
                }
            } else {
                int k = scan.other_kind(e, dtype_str);
                if (k >= 0) {
                    found_nonmissing = true;
                    kind = k;
                    if (k == FLOAT_INT_NUM) {
                        if (dtype_str != FLOAT_NUM) dtype_str = FLOAT_INT_NUM;
                    } else {
                        dtype_str = k;
                    }
                }
            }
            count(kind, i, kind == MISSING ? element() : py::object());
        }
    }
    if (debug) {
        logger.attr("debug")(S("numpy_whatis():Ending finding dtype on") + py::str(py::int_(n_unique)) + S(" rows") +
                             S("\nelapsed_time: numpy_isin_elapsed_end(s): ") +
                             orvane::ops::str(orvane::ops::sub(now(), dtype_start)));
    }
    // Decision.
    if (found_float_str && found_int_str) dtype_str = FLOAT_STR;
    std::vector<int> kinds_found;
    for (int k = 0; k < N_KINDS; ++k)
        if (k != MISSING && cnt[k] > 0) kinds_found.push_back(k);
    auto has = [&](int k) { return std::find(kinds_found.begin(), kinds_found.end(), k) != kinds_found.end(); };
    bool text_as_missing = false;
    if (kinds_found.empty()) {
        if (dtype_str1 != MISSING || cnt[MISSING] > 0) dtype_str1 = cnt[MISSING] > 0 ? MISSING : UNKNOWN;
    } else if (kinds_found.size() == 1) {
        dtype_str1 = kinds_found[0];
    } else {
        if (has(CHAR_STR)) {
            dtype_str1 = CHAR_STR;
            if (cnt[CHAR_STR] == 1 || py::len(weird) > 0) {
                if (has(FLOAT_STR)) { dtype_str1 = FLOAT_STR; text_as_missing = true; }
                else if (has(INT_STR)) { dtype_str1 = INT_STR; text_as_missing = true; }
            }
        } else {
            dtype_str1 = has(FLOAT_STR) ? FLOAT_STR : UNKNOWN;
        }
        if (has(FLOAT_NUM)) dtype_str1 = FLOAT_NUM;
    }
    int final_kind;
    py::list missing_values;
    auto extend = [&](const py::list& l) { for (py::handle h : l) missing_values.append(h); };
    if (use_dtype_str1) {
        final_kind = dtype_str1;
        extend(found);
        if (text_as_missing) extend(start_missing);
        extend(weird);
    } else {
        final_kind = dtype_str;
        extend(found);
        extend(start_missing);
        extend(weird);
    }
    // Datetime test on the first distinct values.
    py::ssize_t check_limit = std::min(n_unique, kDatetimeProbeValues);
    py::object dt_start;
    if (debug) {
        logger.attr("debug")(S("numpy_whatis():Starting checking datetime property  on") + py::str(py::int_(check_limit)) +
                             S(" rows"));
        dt_start = now();
    }
    py::list pos;
    for (py::ssize_t i = 0; i < check_limit; ++i) pos.append(py::int_(i));
    py::object head = XX_arr[pos];
    py::object probe;
    if (names.fcplus_datetime_format.bound())
        probe = names.fcplus_datetime_format.target();
    else  // while the module is loading
        probe = names.cp_datetime_format.target();
    bool datetime_column_flag = orvane::ops::truth(probe(head)) && (dtype_str == CHAR_STR || dtype_str == DATE_DATETIME);
    if (debug) {
        logger.attr("debug")(S("numpy_whatis():Ending checking datetime property  on") + py::str(py::int_(check_limit)) +
                             S(" rows") + S("\nelapsed_time(s): ") + orvane::ops::str(orvane::ops::sub(now(), dt_start)));
        py::ssize_t lim = std::min(n_non_missing, kPreviewRows);
        py::str l = py::str(py::int_(lim));
        py::object t = now();
        logger.attr("debug")(S("numpy_whatis():Starting checking monotonic property  on ") + l + S(" rows"));
        logger.attr("debug")(S("numpy_whatis():Ending checking monotonic property on ") + l + S(" rows") +
                             S("\nelapsed_time(s): ") + orvane::ops::str(orvane::ops::sub(now(), t)));
        t = now();
        logger.attr("debug")(S("numpy_whatis():Starting checking contiguous property  on ") + l + S(" rows"));
        logger.attr("debug")(S("numpy_whatis():Ending checking contiguous property on ") + l + S(" rows") +
                             S("\nelapsed_time(s): ") + orvane::ops::str(orvane::ops::sub(now(), t)));
        logger.attr("debug")(S("numpy_whatis():Ending_\nelapsed_time(s): ") +
                             orvane::ops::str(orvane::ops::sub(now(), start_time)));
    }
    py::str final_name(kKindNames[final_kind]);
    if (!return_stats) return py::make_tuple(missing_values, final_name);
    py::dict cnt_d, wcnt_d;
    py::object intp = np().attr("intp");
    for (int k = 0; k < N_KINDS; ++k) {
        cnt_d[S(kKindNames[k])] = py::int_(cnt[k]);
        wcnt_d[S(kKindNames[k])] = wadded[k] ? intp(wcnt[k]) : py::object(py::int_(wcnt[k]));
    }
    py::dict stats;
    stats["dtype_str"] = final_name;
    stats["missing_values"] = missing_values;
    stats["unique_values"] = XX;
    stats["unique_values_counts"] = counts_obj;
    stats["missing_mask"] = cum_missing;
    stats["dtypes_cnt"] = cnt_d;
    stats["dtypes_weighted_cnt_dict"] = wcnt_d;
    stats["weird_new_missing_values_list"] = weird;
    stats["unique_values_column_flag"] = py::bool_(unique_values_column_flag);
    stats["constant_column_flag"] = py::bool_(constant_column_flag);
    stats["datetime_column_flag"] = py::bool_(datetime_column_flag);
    stats["monotonic_column_flag"] = py::bool_(false);
    stats["contiguous_column_flag"] = py::bool_(false);
    stats["missing_values_reference_list"] = markers;
    return py::make_tuple(missing_values, final_name, stats);
}

}  // namespace pipeline_kit
