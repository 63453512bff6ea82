// FCplus: static column and dataset tests.
#include "pipeline_kit.hpp"

#include "orvane/kernels.hpp"
#include "orvane/matching.hpp"
#include "orvane/object_ops.hpp"

#include <vector>

namespace pipeline_kit {

using orvane::Args;
using orvane::P;
using orvane::ops::checked;
using orvane::ops::compare;
using orvane::ops::eq_text;
using orvane::ops::truth;

namespace {

// The module-level names the class's methods call, looked up at the time of the call.
struct Names {
    // Every method lambda copies Names, so the shared call table lives as long as any registered
    // method.
    CallsPtr calls;
    // FCplus.<name>
    py::object fc(const char* name) const { return calls->fcplus(name).target(); }
    // cp.<predicate> (column_probes)
    py::object cp(const char* predicate) const { return calls->cp(predicate).target(); }
    // Returns either the given marker list or the module's global markers, as setValueOrDefault
    // chooses between them.
    py::object markers(const py::object& given) const {
        return calls->setValueOrDefault(given, calls->global_markers.target());
    }
    // (missing values found, type name) of numpy_whatis(column, markers)
    std::vector<py::object> whatis(const py::object& column, const py::object& markers) const {
        // Called without return_stats_flag, numpy_whatis must yield exactly two items, the missing
        // values found and the type tag.
        return orvane::ops::unpack(calls->numpy_whatis(column, markers), 2);
    }
};

// Only frame.values[0, 0] is looked at. A column whose first value is a number and whose later
// values are text therefore counts as non-text, and an empty frame raises from the indexing.
bool first_value_is_text(const py::object& frame) {
    return orvane::ops::is_text(orvane::ops::item(frame.attr("values"), py::make_tuple(0, 0)));
}

// MissingTest uses this to learn whether a missing list holds any null marker; for example, [NaN,
// "?"] gives true. An error raised while iterating surfaces after the loop ends.
bool any_null(const py::object& seq) {
    py::object it = checked(PyObject_GetIter(seq.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object o = py::reinterpret_steal<py::object>(item);
        if (orvane::kernels::is_null(o.ptr())) return true;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

// Membership in the list of missing values found in a column; a null marker matches every null
// entry (NaN is unequal to itself, so the plain `in` test would miss the column's own NaNs).
struct MissingTest {
    orvane::kernels::MarkerMatcher markers;
    bool null_marker;
    explicit MissingTest(const py::object& m) : markers(m), null_marker(any_null(m)) {}
    // Nulls are matched first with is_null, so a NaN cell matches a NaN marker even though NaN !=
    // NaN. Every other value goes through MarkerMatcher.
    bool operator()(py::handle v) const {
        if (null_marker && orvane::kernels::is_null(v.ptr())) return true;
        return markers.contains(v);
    }
};

// The row values of y as y[i] gives them, for i in range(y.shape[0]).
std::vector<py::object> rows(const py::object& y) {
    // shape[0] only sizes the reservation. An array with at least one dimension is iterated, which
    // gives the same items as y[i]; any other object is indexed with y[i] for each i below
    // shape[0].
    Py_ssize_t n = py::cast<Py_ssize_t>(y.attr("shape")[py::int_(0)]);
    std::vector<py::object> out;
    out.reserve(static_cast<size_t>(n));
    if (py::isinstance<py::array>(y) && py::reinterpret_borrow<py::array>(y).ndim() >= 1) {
        py::object it = checked(PyObject_GetIter(y.ptr()));
        while (PyObject* item = PyIter_Next(it.ptr())) out.push_back(py::reinterpret_steal<py::object>(item));
        if (PyErr_Occurred()) throw py::error_already_set();
        return out;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(y[py::int_(i)]);
    return out;
}

// ndim is compared with Python's ==, so any ndim value that equals 1 qualifies.
bool ndim_is_1(const py::object& X) { return truth(compare(X.attr("ndim"), py::int_(1), Py_EQ)); }

py::object column_j(const py::object& X, Py_ssize_t j) { return orvane::ops::column(X, py::int_(j)); }

Py_ssize_t second_dim(const py::object& X) { return py::cast<Py_ssize_t>(X.attr("shape")[py::int_(1)]); }

// These are the numpy_whatis tags of text columns. Texts holding numbers ("int_str", "float_str")
// still count as non-numeric.
bool is_text_tag(const py::object& dtype_str) {
    return eq_text(dtype_str, "char_str") || eq_text(dtype_str, "int_str") || eq_text(dtype_str, "float_str");
}

// check_statistics on a numeric numpy array with plain numbers as figures: the same arithmetic
// as the value-by-value walk, done by numpy over the whole array. -1 when not applicable.
int check_statistics_vectorized(const py::object& X, const std::vector<py::object>& figs,
                                const py::object& factors) {
    // Only float64 arrays and signed or unsigned integer arrays of one or two dimensions qualify.
    // Returns 1 for pass, 0 for fail, and -1 to leave the case to the value-by-value walk.
    if (!py::isinstance<py::array>(X)) return -1;
    py::array arr = py::reinterpret_borrow<py::array>(X);
    char kind = arr.dtype().kind();
    bool ok_kind = (kind == 'f' && arr.itemsize() == 8) || kind == 'i' || kind == 'u';
    if (!ok_kind || arr.ndim() < 1 || arr.ndim() > 2) return -1;
    auto plain = [](py::handle o) {
        if (PyFloat_CheckExact(o.ptr())) return true;
        if (!PyLong_CheckExact(o.ptr())) return false;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        // An exact int within ±2**53 stays exact as float64. Past that bound, numpy's conversion
        // could round, and the vectorized path might then disagree with Python's exact int
        // arithmetic.
        return overflow == 0 && v > -(1LL << 53) && v < (1LL << 53);
    };
    for (const auto& f : figs) if (!plain(f)) return -1;
    // factors must be an exact list or tuple, so that reading it twice (once for the plain check,
    // once for the loop) yields the same items.
    if (!PyList_CheckExact(factors.ptr()) && !PyTuple_CheckExact(factors.ptr())) return -1;
    for (py::handle k : factors) if (!plain(k)) return -1;
    py::object np = orvane::import("numpy");
    const py::object &mean = figs[0], &sd = figs[1], &lo = figs[2], &hi = figs[3], &ns = figs[4];
    py::object flat = arr.attr("ravel")();
    // An empty array, or one holding only NaNs, gives 0, which is the same answer as the walk's
    // any_value rule.
    if (py::len(flat) == 0) return 0;
    bool any_value = truth(np.attr("logical_not")(np.attr("isnan")(flat)).attr("any")());
    if (!any_value) return 0;
    for (py::handle k : factors) {
        // A zero factor would make the walk raise ZeroDivisionError, while numpy would only warn
        // and produce inf, so that case is left to the walk.
        if (truth(compare(k, py::int_(0), Py_EQ))) return -1;  // the walk raises or warns
        py::object elt = checked(PyNumber_TrueDivide(flat.ptr(), k.ptr()));
        py::object band = checked(PyNumber_Multiply(ns.ptr(), sd.ptr()));
        py::object dev = np.attr("abs")(checked(PyNumber_Subtract(elt.ptr(), mean.ptr())));
        // For a factor k, each value x becomes elt = x / k and fails when |elt - mean| > num_stds
        // * sd or elt lies outside [lo, hi]. NaN compares False everywhere, so it never fails. For
        // example, with the height figures, 170 fails at k = 1 (170 > 107.08), but at k = 2.54 it
        // gives about 66.9, which passes.
        py::object fail = np.attr("logical_or")(compare(dev, band, Py_GT), compare(elt, hi, Py_GT));
        fail = np.attr("logical_or")(fail, compare(elt, lo, Py_LT));
        if (!truth(fail.attr("any")())) return 1;
    }
    return 0;
}

}  // namespace

// Each static method looks up its siblings through n.fc at call time, so replacing an FCplus
// attribute changes every method that calls it.
py::object build_fcplus(orvane::ModuleFrame& f, const CallsPtr& calls) {
    Names n{calls};
    py::object nd = orvane::import_from("numpy", "ndarray");
    py::object boolean = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    auto mvrl = [&] { return P("missing_values_reference_list", py::none()); };

    auto cls = f.cls("FCplus");

    cls.staticmethod("is_column_datetime", {"column"}, [n](const Args& a) -> py::object {
        return n.calls->numpy_is_column_datetime(a["column"]);
    });

    // The column is categorical when it has fewer than uni_max distinct values and a
    // distinct-to-rows ratio below uni_ratio, or exactly two distinct values, or fewer than 5
    // distinct values in fewer than 30 rows. For example, 1000 rows with 40 distinct values give
    // True, while 20 rows with 6 distinct values give False.
    cls.staticmethod(
        "is_num_column_categorical",
        {"dfc", P("uni_max", py::int_(100)), P("uni_ratio", py::float_(0.1))},
        [n](const Args& a) -> py::object {
            const py::object& dfc = a["dfc"];
            py::object np = orvane::import("numpy");
            py::object uni;
            // When numpy.unique fails with an ordinary exception, the column's type, its contents
            // and whether it holds nulls are logged before the exception is rethrown.
            try {
                uni = np.attr("unique")(dfc);
            } catch (py::error_already_set& e) {
                if (!orvane::is_ordinary(e)) throw;
                py::object logger = n.calls->globals["logger"];
                orvane::log_with_exception(logger, "error", "exception ", e);
                logger.attr("debug")(py::type::of(dfc));
                logger.attr("debug")(dfc);
                logger.attr("debug")(np.attr("any")(orvane::import("pandas").attr("isnull")(dfc)));
                throw;
            }
            Py_ssize_t u = static_cast<Py_ssize_t>(py::len(uni));
            Py_ssize_t rows_n = static_cast<Py_ssize_t>(py::len(dfc));
            // This is reached only after unique has succeeded, and it mirrors Python's error for
            // float division by zero rows.
            if (rows_n == 0) orvane::raise(PyExc_ZeroDivisionError, "float division");
            py::float_ r(static_cast<double>(u) / static_cast<double>(rows_n));
            py::int_ pu(u);
            if (truth(compare(pu, a["uni_max"], Py_LT)) && truth(compare(r, a["uni_ratio"], Py_LT)))
                return py::bool_(true);
            if (u == 2) return py::bool_(true);
            return py::bool_(u < 5 && rows_n < 30);
        });

    // The tags int_str and char_str are categorical outright. The tags int_num and float_int_num
    // are decided by is_num_column_categorical; any other tag gives False.
    cls.staticmethod("is_column_categorical", {P("y").ann(nd), mvrl()},
                     [n](const Args& a) -> py::object {
        const py::object& y = a["y"];
        py::object flag = py::bool_(false);
        auto r = n.whatis(y, n.markers(a["missing_values_reference_list"]));
        const py::object &misslist = r[0], &dtype_str = r[1];
        if (eq_text(dtype_str, "int_str") || eq_text(dtype_str, "char_str")) flag = py::bool_(true);
        if (eq_text(dtype_str, "int_num") || eq_text(dtype_str, "float_int_num")) {
            py::object column = y;
            // Missing entries are dropped first so that a marker such as -999 does not count as a
            // distinct value. The remaining rows are rebuilt into a numpy array.
            if (truth(misslist)) {
                MissingTest missing(misslist);
                py::list ylist;
                for (auto& v : rows(y)) if (!missing(v)) ylist.append(v);
                column = orvane::import("numpy").attr("asarray")(ylist);
            }
            flag = n.fc("is_num_column_categorical")(column, py::arg("uni_max") = 100,
                                                            py::arg("uni_ratio") = 0.1);
        }
        return flag;
    }).returns(boolean);

    // A 1-D X is reshaped into a single (n, 1) column and reported as index 0. Otherwise each
    // column j is listed when the test returns a truthy result. The marker argument is passed
    // through unchanged.
    auto find_columns = [n](const char* test) {
        return [n, test](const Args& a) -> py::object {
            const py::object& X = a["X"];
            const py::object& kw = a["missing_values_reference_list"];
            py::object fn = n.fc(test);
            py::list out;
            if (ndim_is_1(X)) {
                if (truth(fn(X.attr("reshape")(-1, 1), py::arg("missing_values_reference_list") = kw)))
                    out.append(0);
                return std::move(out);
            }
            Py_ssize_t cols = second_dim(X);
            for (Py_ssize_t j = 0; j < cols; ++j) {
                if (truth(fn(column_j(X, j), py::arg("missing_values_reference_list") = kw)))
                    out.append(j);
            }
            return std::move(out);
        };
    };
    // Negates is_column_categorical as looked up at call time; param names the argument that holds
    // the column.
    auto not_categorical = [n](const char* param) {
        return [n, param](const Args& a) -> py::object {
            py::object c = n.fc("is_column_categorical")(
                a[param], py::arg("missing_values_reference_list") = a["missing_values_reference_list"]);
            return py::bool_(!truth(c));
        };
    };

    cls.staticmethod("find_categorical_columns", {P("X").ann(nd), mvrl()},
                     find_columns("is_column_categorical"));
    cls.staticmethod("is_numerical", {P("y").ann(nd), mvrl()}, not_categorical("y")).returns(boolean);
    cls.staticmethod("find_numerical_columns", {P("X").ann(nd), mvrl()}, find_columns("is_numerical"));
    // The answer is whatever is_column_categorical returns for y.
    cls.staticmethod("is_dataset_for_classification", {P("y").ann(nd), P("X", py::none()).ann(nd), mvrl()},
                     [n](const Args& a) -> py::object {
        return n.fc("is_column_categorical")(
            a["y"], py::arg("missing_values_reference_list") = a["missing_values_reference_list"]);
    }).returns(boolean);

    // Dataset-level predicates: walk the columns with numpy_whatis; `test` tells whether a column
    // fails (is listed); `stop` ends the walk with False at the first failing column.
    using ColumnTest = bool (*)(const std::vector<py::object>&);
    // With stop, the walk returns False at the first column for which `test` is true, and True
    // when no column matches. Without stop, it returns the indices of every matching column. For
    // example, a 3-column X with missing values only in column 1 makes get_dataset_missing_columns
    // return [1].
    auto dataset = [n](ColumnTest test, bool stop) {
        return [n, test, stop](const Args& a) -> py::object {
            const py::object& X = a["X"];
            py::object markers = n.markers(a["missing_values_reference_list"]);
            py::list listed;
            auto visit = [&](const py::object& column, Py_ssize_t j) {
                if (!test(n.whatis(column, markers))) return false;
                if (!stop) listed.append(j);
                return stop;
            };
            if (ndim_is_1(X)) {
                if (visit(X, 0)) return py::bool_(false);
            } else {
                Py_ssize_t cols = second_dim(X);
                for (Py_ssize_t j = 0; j < cols; ++j) {
                    if (visit(column_j(X, j), j)) return py::bool_(false);
                }
            }
            if (stop) return py::bool_(true);
            return std::move(listed);
        };
    };
    // Each test reads the pair from numpy_whatis: r[0] is the missing values found, r[1] is the
    // type tag.
    ColumnTest has_missing = [](const std::vector<py::object>& r) { return truth(r[0]); };
    ColumnTest text_tag = [](const std::vector<py::object>& r) { return is_text_tag(r[1]); };
    ColumnTest missing_or_text = [](const std::vector<py::object>& r) {
        return truth(r[0]) || is_text_tag(r[1]);
    };
    cls.staticmethod("is_dataset_preprocessed", {P("X").ann(nd), mvrl()}, dataset(missing_or_text, true))
        .returns(boolean);
    cls.staticmethod("is_dataset_missing", {P("X").ann(nd), mvrl()}, dataset(has_missing, true))
        .returns(boolean);
    cls.staticmethod("get_dataset_missing_columns", {P("X").ann(nd), mvrl()}, dataset(has_missing, false));
    cls.staticmethod("is_dataset_numeric", {P("X").ann(nd), mvrl()}, dataset(text_tag, true))
        .returns(boolean);
    cls.staticmethod("get_dataset_non_numeric_columns", {P("X").ann(nd), mvrl()}, dataset(text_tag, false));

    cls.staticmethod(
        "check_statistics",
        {"dfc", "mean_value", "std_value", "min_value", "max_value", "num_stds", "unit_factors_list"},
        [](const Args& a) -> py::object {
            // A value x passes with unit factor k when x / k (x converted to the reference unit)
            // lies inside the band. NaN values never fail, but a column without any other value
            // does not pass.
            py::object X = a["dfc"].attr("values");
            // Values from all columns are pooled. A 2-D frame is read row by row, so the band test
            // applies to every cell.
            const py::object &mean = a["mean_value"], &sd = a["std_value"], &lo = a["min_value"],
                             &hi = a["max_value"], &ns = a["num_stds"];
            const py::object& factors = a["unit_factors_list"];
            // The vectorized path answers first; the walk below handles the other dtypes, figures
            // and factors.
            int fast = check_statistics_vectorized(X, {mean, sd, lo, hi, ns}, factors);
            if (fast >= 0) return py::bool_(fast == 1);
            std::vector<py::object> values;
            if (ndim_is_1(X)) {
                values = rows(X);
            } else {
                Py_ssize_t cols = second_dim(X);
                for (auto& row : rows(X)) {
                    std::vector<py::object> cells = rows(row);
                    // Each row must have at least cols cells; any cells past cols are ignored.
                    if (static_cast<Py_ssize_t>(cells.size()) < cols)
                        orvane::raise(PyExc_IndexError, "row shorter than the column count");
                    for (Py_ssize_t j = 0; j < cols; ++j) values.push_back(cells[static_cast<size_t>(j)]);
                }
            }
            bool any_value = false;
            // any_value is computed once, and it is the answer for a passing factor. An all-NaN
            // column therefore returns False even though no value failed.
            for (auto& x : values) any_value = any_value || !orvane::kernels::is_nan(x.ptr());
            py::object it = checked(PyObject_GetIter(factors.ptr()));
            while (PyObject* kp = PyIter_Next(it.ptr())) {
                py::object k = py::reinterpret_steal<py::object>(kp);
                bool failed = false;
                for (auto& x : values) {
                    py::object elt = checked(PyNumber_TrueDivide(x.ptr(), k.ptr()));
                    py::object band = checked(PyNumber_Multiply(ns.ptr(), sd.ptr()));
                    py::object dev = checked(PyNumber_Absolute(checked(PyNumber_Subtract(elt.ptr(), mean.ptr())).ptr()));
                    if (truth(compare(dev, band, Py_GT)) || truth(compare(elt, hi, Py_GT)) ||
                        truth(compare(elt, lo, Py_LT))) {
                        failed = true;
                        break;
                    }
                }
                // Factors are tried in order, and the first one under which no value fails ends
                // the walk.
                if (!failed) return py::bool_(any_value);
            }
            // PyIter_Next returns null both at the end and on an error; this check tells the two
            // apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::bool_(false);
        });

    cls.staticmethod("is_column_missing", {"column", mvrl()}, [n](const Args& a) -> py::object {
        auto r = n.whatis(a["column"], n.markers(a["missing_values_reference_list"]));
        return py::bool_(truth(r[0]));
    }).returns(boolean);

    // dfc[0].unique() must give exactly two values whose lower-case forms are male/female or m/f,
    // in either order. For example, ["F", "M"] passes and ["Male", "Unknown"] fails.
    cls.staticmethod("is_column_sex", {"dfc"}, [](const Args& a) -> py::object {
        const py::object& dfc = a["dfc"];
        if (!first_value_is_text(dfc)) return py::bool_(false);
        py::object values = dfc[py::int_(0)].attr("unique")();
        if (py::len(values) != 2) return py::bool_(false);
        auto is = [&](int i, const char* text) { return eq_text(values[py::int_(i)].attr("lower")(), text); };
        bool r = (is(0, "male") && is(1, "female")) || (is(1, "male") && is(0, "female")) ||
                 (is(0, "m") && is(1, "f")) || (is(1, "m") && is(0, "f"));
        return py::bool_(r);
    });

    // Text at values[0, 0] gives False before any statistics are computed. Otherwise fixed figures
    // are checked with the unit factors 1 and 2.54.
    cls.staticmethod("is_column_height", {"dfc"}, [n](const Args& a) -> py::object {
        const py::object& dfc = a["dfc"];
        if (first_value_is_text(dfc)) return py::bool_(false);
        py::list factors;
        factors.append(1);
        factors.append(2.54);
        return n.fc("check_statistics")(dfc, 66.4, 3.9250000000000003, 21.49, 107.08, 3, factors);
    });

    cls.staticmethod("is_column_weight", {"dfc"}, [n](const Args& a) -> py::object {
        const py::object& dfc = a["dfc"];
        if (first_value_is_text(dfc)) return py::bool_(false);
        py::list factors;
        factors.append(1);
        factors.append(0.453592);
        return n.fc("check_statistics")(dfc, 177.9, 40.9, 102, 300, 3, factors);
    });

    // The type test runs numpy_whatis on the first row, dfc.values[0], and requires the tag
    // int_num. The band is 2 * 20 = 40 around 40, so 85 fails (|85 - 40| = 45) even though it is
    // at most 100.
    cls.staticmethod("is_column_age", {"dfc", mvrl()}, [n](const Args& a) -> py::object {
        const py::object& dfc = a["dfc"];
        py::object markers = n.markers(a["missing_values_reference_list"]);
        auto r = n.whatis(dfc.attr("values")[py::int_(0)], markers);
        if (first_value_is_text(dfc) || !eq_text(r[1], "int_num")) return py::bool_(false);
        py::list factors;
        factors.append(1);
        return n.fc("check_statistics")(dfc, 40, 20, 0, 100, 2, factors);
    });

    // True when the column's dtype is datetime64[ns] or timedelta64[ns]. The two pandas answers
    // are combined with Python's |.
    cls.staticmethod("is_column_timestamp", {"series"}, [](const Args& a) -> py::object {
        const py::object& series = a["series"];
        if (first_value_is_text(series)) return py::bool_(false);
        // The dtype tests look at the column itself: a one-column frame has no dtype of its own.
        py::object column = series;
        if (orvane::compat::is_dataframe(series)) {
            column = series.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        }
        py::object common = orvane::import("pandas.core.dtypes.common");
        py::object dt = common.attr("is_datetime64_ns_dtype")(column);
        py::object td = common.attr("is_timedelta64_ns_dtype")(column);
        return checked(PyNumber_Or(dt.ptr(), td.ptr()));
    });

    // Forwarders to the column predicates of column_probes.
    auto guarded = [n](const char* predicate, bool to_bool) {
        // Text at values[0, 0] short-circuits to False. With to_bool, the probe's result is
        // converted with pandas_bool; otherwise it is returned raw.
        return [n, predicate, to_bool](const Args& a) -> py::object {
            const py::object& dfc = a["dfc"];
            if (first_value_is_text(dfc)) return py::bool_(false);
            py::object r = n.cp(predicate)(dfc);
            if (to_bool) return py::bool_(orvane::compat::pandas_bool(r));
            return r;
        };
    };
    cls.staticmethod("is_column_positive", {"dfc"}, guarded("is_positive", true)).returns(boolean);
    cls.staticmethod("is_column_non_negative", {"dfc"}, guarded("is_non_negative", true));
    cls.staticmethod("is_column_not_all_non_negative", {"dfc"}, guarded("is_not_all_non_negative", false));
    cls.staticmethod("is_column_lt80pc_unique_int", {"dfc"}, guarded("is_lt80pc_unique_int", false));
    cls.staticmethod("is_column_constant", {"dfc"}, [n](const Args& a) -> py::object {
        return n.cp("is_constant")(a["dfc"]);
    });

    // When the column is not categorical, the falsy result of is_column_categorical is returned as
    // is. Otherwise all cells are flattened and nulls, reported missing values and markers are
    // skipped; the column qualifies once a third distinct value appears. For example, ["a", "b",
    // "?", "c"] with marker "?" gives True, while ["a", "b", "?"] gives False.
    cls.staticmethod("is_column_categorical_mult_cats", {"dfc", mvrl()}, [n](const Args& a) -> py::object {
        const py::object& dfc = a["dfc"];
        const py::object& given = a["missing_values_reference_list"];
        py::object c = n.fc("is_column_categorical")(dfc, py::arg("missing_values_reference_list") = given);
        if (!truth(c)) return c;
        // More than two distinct values besides the missing ones (markers, values that
        // numpy_whatis reads as missing, nulls).
        py::object markers = n.markers(given);
        auto r = n.whatis(dfc, markers);
        MissingTest found(r[0]);
        // The markers are copied into a list before both any_null and MarkerMatcher read them.
        MissingTest marker{py::list(markers)};
        py::object np = orvane::import("numpy");
        py::object values = np.attr("asarray")(dfc, py::arg("dtype") = py::str("object")).attr("ravel")();
        py::set distinct;
        for (auto& v : rows(values)) {
            if (orvane::kernels::is_null(v.ptr()) || found(v) || marker(v)) continue;
            orvane::ops::set_add(distinct, v);
            if (py::len(distinct) > 2) return py::bool_(true);
        }
        return py::bool_(false);
    });
    cls.staticmethod("is_column_not_categorical", {"dfc", mvrl()}, not_categorical("dfc"));

    // Only the tag "char_str" counts; int_str and float_str do not.
    cls.staticmethod("is_column_string", {"column", mvrl()}, [n](const Args& a) -> py::object {
        auto r = n.whatis(a["column"], n.markers(a["missing_values_reference_list"]));
        return py::bool_(eq_text(r[1], "char_str"));
    });

    cls.staticmethod("is_column_string_in_datetime_format", {"column"}, [n](const Args& a) -> py::object {
        return n.cp("is_string_in_datetime_format")(a["column"]);
    });
    cls.staticmethod("is_column_epoch", {"column"}, [n](const Args& a) -> py::object {
        return n.cp("is_epoch")(a["column"]);
    });
    cls.staticmethod("is_column_longitude", {"column", P("name", py::none())}, [n](const Args& a) -> py::object {
        return n.cp("is_longitude")(a["column"], a["name"]);
    });
    cls.staticmethod("is_column_latitude", {"column", P("name", py::none())}, [n](const Args& a) -> py::object {
        return n.cp("is_latitude")(a["column"], a["name"]);
    });
    cls.staticmethod("is_column_distance", {"column"}, [n](const Args& a) -> py::object {
        return n.cp("is_distance")(a["column"]);
    });

    // Each value is counted with the module's Counter, and the result is a list of (value,
    // float(count)) pairs in items() order. Missing values are dropped only when some were found
    // and the exclude flag is truthy. For example, with the standard Counter, [1, 1, 0, NaN],
    // where NaN is reported missing, gives [(1, 2.0), (0, 1.0)].
    cls.staticmethod(
        "getClasses",
        {P("y").ann(nd), P("exclude_missing_class_flag", py::bool_(true)), mvrl()},
        [n](const Args& a) -> py::object {
            const py::object& y = a["y"];
            auto r = n.whatis(y, n.markers(a["missing_values_reference_list"]));
            py::list seq;
            if (truth(r[0]) && truth(a["exclude_missing_class_flag"])) {
                MissingTest missing(r[0]);
                for (auto& v : rows(y)) if (!missing(v)) seq.append(v);
            } else {
                for (auto& v : rows(y)) seq.append(v);
            }
            py::object counter = n.calls->Counter(seq);
            py::list classes;
            for (py::handle item : counter.attr("items")()) {
                // (value, count) pairs; a replaced Counter's items are unpacked as the interpreter
                // unpacks them.
                std::vector<py::object> kv = orvane::ops::unpack(item, 2);
                // float() turns each count into a float, so a count of 2 becomes 2.0.
                py::object count = checked(PyNumber_Float(kv[1].ptr()));
                classes.append(py::make_tuple(kv[0], count));
            }
            return std::move(classes);
        });

    return cls.build();
}

}  // namespace pipeline_kit
