// orvane_libs.utils.extreme_value_filter: interquartile-range outliers of the numeric columns of a
// data frame (plain or skewness-adjusted fences), blanked to NaN or their rows dropped, in place.
#include "orvane/call_checks.hpp"
#include "orvane/core.hpp"
#include "orvane/kernels.hpp"
#include "orvane/numeric.hpp"
#include "orvane/object_ops.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <string>
#include <vector>

namespace py = pybind11;
namespace ops = orvane::ops;
namespace compat = orvane::compat;
using orvane::Args;
using orvane::P;

namespace {

const char* const kNumerics[] = {"int16", "int32", "int64", "float16", "float32", "float64"};

py::object builtin(PyTypeObject* t) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
}

// The exponents of the adjusted fences for a skewness estimate: (a, b) = (-3.5, 4) when it is
// >= 0, (-4, 3.5) otherwise (NaN included).
std::pair<py::object, py::object> exponents(py::handle estimate) {
    if (ops::truth(ops::compare(estimate, py::int_(0), Py_GE))) return {py::float_(-3.5), py::int_(4)};
    return {py::int_(-4), py::float_(3.5)};
}

// Flags of one column against its fences (value < low or value > high; NaN never flagged),
// natively for numpy's real numeric columns in native byte order; false when the column is of
// another kind (the caller compares through pandas then).
bool flag_native(py::handle column_values, double low, double high, bool* out, py::ssize_t n) {
    if (!py::isinstance<py::array>(column_values)) return false;
    auto arr = py::reinterpret_borrow<py::array>(column_values);
    if (arr.ndim() != 1 || arr.shape(0) != n) return false;
    return orvane::kernels::visit_real(arr, [&](auto column) {
        orvane::kernels::without_gil([&] {
            for (py::ssize_t i = 0; i < column.size; ++i) {
                double v = static_cast<double>(column[i]);
                out[i] = v < low || v > high;
            }
        });
    });
}

double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// A per-column fence series in the order of `columns`: itself when its labels are the columns, a
// reindexed copy when they are the same distinct labels in another order; null for any other form.
py::object aligned_to(py::handle fence, py::handle columns) {
    if (!compat::is_series(fence)) return py::object();
    py::object index = fence.attr("index");
    if (ops::truth(index.attr("equals")(columns))) return py::reinterpret_borrow<py::object>(fence);
    if (ops::truth(index.attr("is_unique")) && ops::truth(columns.attr("is_unique")) &&
        py::len(index) == py::len(columns) && ops::truth(columns.attr("isin")(index).attr("all")()))
        return fence.attr("reindex")(columns);
    return py::object();
}

// The outlier flags of the selected columns, one row of `flags` per column: column j is compared
// with its own fences (matched by label, as pandas aligns a frame with a series).
py::array_t<bool> outlier_flags(py::handle sub, py::handle lower, py::handle upper) {
    py::object np = orvane::import("numpy");
    py::ssize_t n = py::len(sub.attr("index"));
    py::ssize_t k = py::len(sub.attr("columns"));
    py::array_t<bool> flags({k, n});
    bool* out = flags.mutable_data();
    py::object columns = sub.attr("columns");
    py::object lower_aligned = aligned_to(lower, columns), upper_aligned = aligned_to(upper, columns);
    bool aligned = lower_aligned && upper_aligned;
    if (aligned) {
        py::object lo = lower_aligned.attr("to_numpy")(py::arg("dtype") = "float64");
        py::object hi = upper_aligned.attr("to_numpy")(py::arg("dtype") = "float64");
        py::object iloc = sub.attr("iloc");
        for (py::ssize_t j = 0; j < k; ++j) {
            py::object values = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))]
                                    .attr("to_numpy")();
            py::object dtype = values.attr("dtype");
            if (ops::eq(dtype.attr("kind"), py::str("f")) && ops::eq(dtype.attr("itemsize"), py::int_(2)))
                values = values.attr("astype")(np.attr("float64"));
            double l = as_double(lo[py::int_(j)]), h = as_double(hi[py::int_(j)]);
            if (flags.shape(0) != k || flags.shape(1) != n) throw py::value_error("flag table changed shape");
            if (!flag_native(values, l, h, out + j * n, n)) {
                aligned = false;
                break;
            }
        }
        if (aligned) return flags;
    }
    // The general comparison of pandas (fences of another form, columns of other dtypes).
    py::object constrain = np.attr("logical_or")(ops::compare(sub, lower, Py_LT), ops::compare(sub, upper, Py_GT));
    py::object table = np.attr("ascontiguousarray")(constrain.attr("to_numpy")(py::arg("dtype") = "bool").attr("T"));
    auto t = py::reinterpret_borrow<py::array>(table);
    if (t.ndim() != 2 || t.shape(0) != k || t.shape(1) != n)
        orvane::raise(PyExc_ValueError, "the outlier mask does not match the selected columns");
    std::memcpy(out, t.data(), static_cast<size_t>(k * n));
    return flags;
}

// Quantile levels handed to remove_outliers: real numbers with 0 <= lower_q <= upper_q <= 1. A
// real number is an instance of numbers.Real (int, float, numpy's integer and floating scalars,
// Fraction), a decimal.Decimal, or a numpy array of no dimensions holding an integer or a float;
// bools (Python's and numpy's) are refused, as are NaN, texts and complex numbers. Crossed or
// out-of-range levels would give crossed fences, which flag (and drop) every row; they are
// refused before the frame is touched. The levels are returned as floats, which is what the
// quantiles are computed at.
std::pair<double, double> checked_levels(py::handle lower, py::handle upper) {
    py::object real = orvane::import("numbers").attr("Real");
    py::object decimal = orvane::import("decimal").attr("Decimal");
    py::object np_bool = orvane::import("numpy").attr("bool_");
    double level[2];
    const char* names[2] = {"lower_q", "upper_q"};
    py::handle values[2] = {lower, upper};
    for (int i = 0; i < 2; ++i) {
        py::handle v = values[i];
        const std::string name = names[i];
        char kind = 0;
        if (py::isinstance<py::array>(v) && py::reinterpret_borrow<py::array>(v).ndim() == 0)
            kind = py::reinterpret_borrow<py::array>(v).dtype().kind();
        if (PyBool_Check(v.ptr()) || py::isinstance(v, np_bool) || kind == 'b')
            orvane::raise(PyExc_ValueError, name + " must be a number from 0 to 1, not a bool");
        const bool number = kind ? (kind == 'i' || kind == 'u' || kind == 'f')
                                 : (py::isinstance(v, real) || py::isinstance(v, decimal));
        if (!number) {
            std::string what = std::string(py::str(ops::type_of(v).attr("__name__")));
            if (py::isinstance<py::array>(v)) {
                what = py::reinterpret_borrow<py::array>(v).ndim() == 0
                           ? "an array of " + std::string(py::str(py::reinterpret_borrow<py::array>(v).dtype()))
                           : "an array of " + std::to_string(py::reinterpret_borrow<py::array>(v).ndim()) +
                                 " dimension(s)";
            }
            orvane::raise(PyExc_TypeError, name + " must be a number from 0 to 1, not " + what);
        }
        level[i] = PyFloat_AsDouble(v.ptr());
        if (level[i] == -1.0 && PyErr_Occurred()) {
            // A number too large for a float is out of range too, and so is a Decimal that has no
            // float (a signalling NaN).
            if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_ValueError))
                throw py::error_already_set();
            PyErr_Clear();
            level[i] = std::nan("");
        }
        if (!(level[i] >= 0.0 && level[i] <= 1.0))
            orvane::raise(PyExc_ValueError, name + " must be from 0 to 1, got " +
                                                std::string(ops::str(py::reinterpret_borrow<py::object>(v))));
    }
    if (level[0] > level[1])
        orvane::raise(PyExc_ValueError, "lower_q must not be above upper_q, got lower_q=" +
                                            std::string(ops::str(py::reinterpret_borrow<py::object>(lower))) +
                                            " and upper_q=" +
                                            std::string(ops::str(py::reinterpret_borrow<py::object>(upper))));
    return {level[0], level[1]};
}

// The quantiles of one column at the given levels, as pandas' quantile computes them: missing
// values skipped, then numpy's linear method on the remaining n values (virtual index
// (n - 1) * level of the level read as a percentage, the two neighbouring order statistics found
// by selection, and the same interpolation arithmetic, integer differences in the column's own
// type included). NaN for a column without values. False when the column holds a negative zero:
// which zero an order statistic then is depends on the selection algorithm, so the caller leaves
// such columns to pandas.
template <typename T>
bool column_quantiles(orvane::kernels::Column<T> column, const std::vector<double>& levels, std::vector<T>& buffer,
                      double* out) {
    buffer.clear();
    buffer.reserve(static_cast<size_t>(column.size));
    for (py::ssize_t i = 0; i < column.size; ++i) {
        T v = column[i];
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) continue;
            if (v == 0 && std::signbit(v)) return false;
        }
        buffer.push_back(v);
    }
    const py::ssize_t n = static_cast<py::ssize_t>(buffer.size());
    const size_t k = levels.size();
    if (n == 0) {
        for (size_t j = 0; j < k; ++j) out[j] = std::nan("");
        return true;
    }
    std::vector<py::ssize_t> previous(k), next(k), wanted;
    std::vector<double> gamma(k);
    for (size_t j = 0; j < k; ++j) {
        double q = (levels[j] * 100.0) / 100.0;
        double virtual_index = static_cast<double>(n - 1) * q;
        py::ssize_t p = static_cast<py::ssize_t>(std::floor(virtual_index)), nx = p + 1;
        if (virtual_index >= static_cast<double>(n - 1)) p = nx = -1;
        gamma[j] = virtual_index - static_cast<double>(p);
        previous[j] = p < 0 ? n - 1 : p;
        next[j] = nx < 0 ? n - 1 : nx;
        wanted.push_back(previous[j]);
        wanted.push_back(next[j]);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    auto first = buffer.begin();
    py::ssize_t from = 0;
    for (py::ssize_t w : wanted) {
        std::nth_element(first + from, first + w, buffer.end());
        from = w + 1;
    }
    for (size_t j = 0; j < k; ++j) {
        T a = buffer[static_cast<size_t>(previous[j])], b = buffer[static_cast<size_t>(next[j])];
        double diff;
        if constexpr (std::is_floating_point_v<T>) {
            diff = b - a;
        } else {
            using U = std::make_unsigned_t<T>;
            diff = static_cast<double>(static_cast<T>(static_cast<U>(static_cast<U>(b) - static_cast<U>(a))));
        }
        double t = gamma[j];
        out[j] = t >= 0.5 ? static_cast<double>(b) - diff * (1 - t) : static_cast<double>(a) + diff * t;
    }
    return true;
}

// The fences of the selected columns computed here instead of through pandas' quantile, with the
// same values: lower[j] and upper[j] for column j. False (nothing computed) when a column is not
// an int16, int32, int64 or float64 numpy column, or holds a negative zero.
bool native_fences(const std::vector<py::array>& columns, double lower_q, double upper_q, bool adjusted,
                   std::vector<double>& lower, std::vector<double>& upper) {
    using orvane::kernels::Real;
    for (const py::array& c : columns) {
        Real kind = orvane::kernels::real_kind(c);
        if (c.ndim() != 1 || !(kind == Real::I16 || kind == Real::I32 || kind == Real::I64 || kind == Real::F64))
            return false;
    }
    // Levels in the order q1, q3, q2, q875, q125.
    std::vector<double> levels{lower_q, upper_q};
    if (adjusted) levels.insert(levels.end(), {0.5, 0.875, 0.125});
    const size_t k = columns.size(), m = levels.size();
    std::vector<double> q(k * m);
    bool ok = true;
    for (size_t j = 0; j < k && ok; ++j) {
        orvane::kernels::visit_real(columns[j], [&](auto column) {
            using T = std::remove_cv_t<std::remove_reference_t<decltype(column[0])>>;
            if constexpr (std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> ||
                          std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
                std::vector<T> buffer;
                orvane::kernels::without_gil([&] { ok = column_quantiles(column, levels, buffer, q.data() + j * m); });
            } else {
                ok = false;
            }
        });
    }
    if (!ok) return false;
    lower.assign(k, 0.0);
    upper.assign(k, 0.0);
    if (!adjusted) {
        for (size_t j = 0; j < k; ++j) {
            double q1 = q[j * m], q3 = q[j * m + 1], iqr = q3 - q1;
            lower[j] = q1 - 1.5 * iqr;
            upper[j] = q3 + 1.5 * iqr;
        }
        return true;
    }
    // The exponentials go through numpy's exp on arrays shaped as the per-column series are, so
    // that they round as they do there.
    py::array_t<double> a_mc(static_cast<py::ssize_t>(k)), b_mc(static_cast<py::ssize_t>(k));
    for (size_t j = 0; j < k; ++j) {
        const double* r = q.data() + j * m;
        double q1 = r[0], q3 = r[1], q2 = r[2], q875 = r[3], q125 = r[4];
        double q_s = ((q3 - q2) - (q2 - q1)) / (q3 - q1);
        double o_s = ((q875 - q2) - (q2 - q125)) / (q875 - q125);
        double mc = (q_s + o_s) / 2;
        bool non_negative = mc >= 0;
        a_mc.mutable_data()[j] = (non_negative ? -3.5 : -4.0) * mc;
        b_mc.mutable_data()[j] = (non_negative ? 4.0 : 3.5) * mc;
    }
    py::object exp = orvane::import("numpy").attr("exp");
    py::array_t<double> ea = py::reinterpret_borrow<py::array_t<double>>(exp(a_mc));
    py::array_t<double> eb = py::reinterpret_borrow<py::array_t<double>>(exp(b_mc));
    if (ea.ndim() != 1 || eb.ndim() != 1 || ea.shape(0) != static_cast<py::ssize_t>(k) ||
        eb.shape(0) != static_cast<py::ssize_t>(k))
        orvane::raise(PyExc_ValueError, "numpy's exp gave an array of another shape");
    for (size_t j = 0; j < k; ++j) {
        double q1 = q[j * m], q3 = q[j * m + 1], iqr = q3 - q1;
        lower[j] = q1 - (1.5 * ea.at(static_cast<py::ssize_t>(j))) * iqr;
        upper[j] = q3 + (1.5 * eb.at(static_cast<py::ssize_t>(j))) * iqr;
    }
    return true;
}

// The outlier flags of columns already read, against fences already computed.
py::array_t<bool> native_flags(const std::vector<py::array>& columns, const std::vector<double>& lower,
                               const std::vector<double>& upper, py::ssize_t n) {
    py::ssize_t k = static_cast<py::ssize_t>(columns.size());
    py::array_t<bool> flags({k, n});
    bool* out = flags.mutable_data();
    for (py::ssize_t j = 0; j < k; ++j)
        if (!flag_native(columns[static_cast<size_t>(j)], lower[static_cast<size_t>(j)],
                         upper[static_cast<size_t>(j)], out + j * n, n))
            orvane::raise(PyExc_ValueError, "a selected column changed while its outliers were flagged");
    return flags;
}

// Flagged cells of the selected columns become NaN, column by column: a column with a flag is
// replaced by a float copy (integers as float64, floats keep their width), so that no integer
// column is asked to hold NaN in place.
void blank(py::handle data, const std::vector<py::ssize_t>& positions, const py::array_t<bool>& flags) {
    py::object np = orvane::import("numpy");
    py::ssize_t n = flags.shape(1);
    for (size_t j = 0; j < positions.size(); ++j) {
        const bool* f = flags.data() + j * n;
        bool any = false;
        for (py::ssize_t i = 0; i < n && !any; ++i) any = f[i];
        if (!any) continue;
        py::object column = data.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                            py::int_(positions[j]))];
        py::object dtype = column.attr("dtype");
        bool numpy_float = py::isinstance(dtype, np.attr("dtype")) && ops::eq(dtype.attr("kind"), py::str("f"));
        py::object target = numpy_float ? dtype : np.attr("float64");
        py::array copy = py::reinterpret_borrow<py::array>(column.attr("to_numpy")(
            py::arg("dtype") = target, py::arg("copy") = true, py::arg("na_value") = np.attr("nan")));
        py::array_t<bool> mask(n);
        std::memcpy(mask.mutable_data(), f, static_cast<size_t>(n));
        np.attr("putmask")(copy, mask, np.attr("nan"));
        data.attr("isetitem")(py::int_(positions[j]), copy);
    }
}

// Rows with a flag leave the frame in place, by position. With a unique index one drop by label
// does it; with repeated labels the rows are dropped under a temporary positional index, and the
// frame then gets back the labels of its remaining rows.
void drop_rows(py::handle data, const py::array_t<bool>& flags) {
    py::object np = orvane::import("numpy");
    py::ssize_t k = flags.shape(0), n = flags.shape(1);
    py::array_t<bool> row_mask(n);
    bool* rm = row_mask.mutable_data();
    const bool* f = flags.data();
    bool any = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        bool r = false;
        for (py::ssize_t j = 0; j < k && !r; ++j) r = f[j * n + i];
        rm[i] = r;
        any = any || r;
    }
    if (!any) return;
    py::object index = data.attr("index");
    if (ops::truth(index.attr("is_unique"))) {
        data.attr("drop")(index[row_mask], py::arg("inplace") = true, py::arg("axis") = 0);
        return;
    }
    py::object positions = np.attr("flatnonzero")(row_mask);
    py::object keep = np.attr("logical_not")(row_mask);
    data.attr("index") = orvane::import("pandas").attr("RangeIndex")(n);
    try {
        data.attr("drop")(positions, py::arg("inplace") = true, py::arg("axis") = 0);
    } catch (py::error_already_set&) {
        data.attr("index") = index;
        throw;
    }
    data.attr("index") = index[keep];
}

// A module function with its result annotation and documentation.
void define(orvane::ModuleFrame& f, const char* name, orvane::Params params, py::object returns, const char* doc,
            orvane::Impl impl) {
    orvane::FunctionSpec spec;
    spec.qualname = name;
    spec.params = std::move(params);
    spec.return_annotation = std::move(returns);
    spec.doc = doc;
    spec.has_doc = true;
    spec.impl = std::move(impl);
    f.def(std::move(spec));
}

}  // namespace

ORVANE_MODULE(extreme_value_filter, m) {
    orvane::ModuleFrame f(m);
    orvane::Globals g = f.globals();
    py::object np = f.import("numpy", "np");
    py::object pd = f.import("pandas", "pd");
    py::object frame_t = pd.attr("DataFrame");
    py::object tuple_t = builtin(&PyTuple_Type);

    py::object lower_q = py::float_(0.25), upper_q = py::float_(0.75);
    define(f, "calculate_IQR", {P("data").ann(frame_t), P("lower_q", lower_q), P("upper_q", upper_q)}, tuple_t,
           "The lower quantile q1, the upper quantile q3 and the interquartile range q3 - q1 of data "
           "(per column for a data frame).",
           [](const Args& a) -> py::object {
            const py::object& data = a["data"];
            py::object q3 = data.attr("quantile")(a["upper_q"]);
            py::object q1 = data.attr("quantile")(a["lower_q"]);
            return py::make_tuple(q1, q3, ops::sub(q3, q1));
        });

    define(f, "calculate_boundaries",
           {P("data").ann(frame_t), P("lower_q", lower_q), P("upper_q", upper_q), P("IQR_adjusted", py::bool_(true))},
           tuple_t,
           "The lower and upper outlier fences of data (per column for a data frame): q1 - 1.5 * IQR and "
           "q3 + 1.5 * IQR, or, adjusted for skewness, the margins scaled by exp(a * MC) and exp(b * MC), MC "
           "being the mean of the quartile and octile skewness (an approximation of the medcouple).",
           [g](const Args& a) -> py::object {
            const py::object& data = a["data"];
            auto q = orvane::unpack(g.late("calculate_IQR")(data, a["lower_q"], a["upper_q"]), 3);
            py::object q1 = q[0], q3 = q[1], iqr = q[2];
            py::float_ margin(1.5);
            if (!ops::truth(a["IQR_adjusted"]))
                return py::make_tuple(ops::sub(q1, ops::mul(margin, iqr)), ops::add(q3, ops::mul(margin, iqr)));
            py::object q2 = data.attr("quantile")(0.5);
            py::object q875 = data.attr("quantile")(0.875);
            py::object q125 = data.attr("quantile")(0.125);
            py::object q_s = ops::truediv(ops::sub(ops::sub(q3, q2), ops::sub(q2, q1)), ops::sub(q3, q1));
            py::object o_s = ops::truediv(ops::sub(ops::sub(q875, q2), ops::sub(q2, q125)), ops::sub(q875, q125));
            py::object mc = ops::truediv(ops::add(q_s, o_s), py::int_(2));
            py::object ea, eb;
            py::object np = orvane::import("numpy");
            if (compat::is_series(mc)) {
                py::list av, bv;
                for (py::handle v : mc.attr("values")) {
                    auto e = exponents(v);
                    av.append(e.first);
                    bv.append(e.second);
                }
                py::object Series = orvane::import("pandas").attr("Series");
                py::object index = mc.attr("index");
                ea = Series(av, py::arg("index") = index, py::arg("dtype") = "float64");
                eb = Series(bv, py::arg("index") = index, py::arg("dtype") = "float64");
            } else {
                auto e = exponents(mc);
                ea = e.first;
                eb = e.second;
            }
            py::object exp = np.attr("exp");
            py::object lower = ops::sub(q1, ops::mul(ops::mul(margin, exp(ops::mul(ea, mc))), iqr));
            py::object upper = ops::add(q3, ops::mul(ops::mul(margin, exp(ops::mul(eb, mc))), iqr));
            return py::make_tuple(lower, upper);
        });

    define(f, "remove_outliers",
           {P("data").ann(frame_t), P("columns").ann(builtin(&PyList_Type)), P("lower_q", lower_q),
            P("upper_q", upper_q), P("replace_with_nan", py::bool_(true)), P("IQR_adjusted", py::bool_(true))},
           frame_t,
           "Finds the outliers of the listed numeric columns (int16 to int64, float16 to float64) of a data "
           "frame by the interquartile-range rule and, in place, sets them to NaN (replace_with_nan) or drops "
           "the rows that hold one (by position; the other rows keep their labels). Returns the frame.",
           [g, late_boundaries = g.late("calculate_boundaries"), late_iqr = g.late("calculate_IQR")](
               const Args& a) -> py::object {
            const py::object& data = a["data"];
            const py::object& requested = a["columns"];
            orvane::require_exact_type("columns", requested, &PyList_Type);
            if (!compat::is_dataframe(data))
                orvane::raise(PyExc_TypeError, "Data type " + std::string(ops::str(ops::type_of(data))) +
                                                   " is not supported. Use Pandas DataFrame.");
            py::object wanted = py::reinterpret_steal<py::object>(PySet_New(requested.ptr()));
            if (!wanted) throw py::error_already_set();
            // Positions of the requested columns whose dtype select_dtypes counts as one of the
            // numeric names (its scalar type a subclass of numpy's int16 ... float64, nullable and
            // byte-swapped dtypes included), in the frame's order.
            py::object np = orvane::import("numpy");
            py::list types;
            for (const char* t : kNumerics) types.append(np.attr(t));
            py::tuple numeric_types(types);
            std::vector<py::ssize_t> positions;
            py::object dtypes = data.attr("dtypes");
            py::ssize_t pos = 0;
            for (py::handle label : data.attr("columns")) {
                int in_wanted = PySet_Contains(wanted.ptr(), label.ptr());
                if (in_wanted < 0) throw py::error_already_set();
                if (in_wanted) {
                    py::object type = dtypes.attr("iloc")[py::int_(pos)].attr("type");
                    int numeric = PyType_Check(type.ptr()) ? PyObject_IsSubclass(type.ptr(), numeric_types.ptr()) : 0;
                    if (numeric < 0) throw py::error_already_set();
                    if (numeric) positions.push_back(pos);
                }
                ++pos;
            }
            if (positions.empty()) orvane::raise(PyExc_ValueError, "Numerical columns names are missing.");
            auto levels = checked_levels(a["lower_q"], a["upper_q"]);
            // The fences natively while both calculations are the library's own and the frame is a
            // plain DataFrame (whose quantile is pandas' own); else through the calculations.
            if (late_boundaries.native() && late_iqr.native() &&
                ops::type_of(data).is(orvane::import("pandas").attr("DataFrame"))) {
                std::vector<py::array> columns;
                py::object iloc = data.attr("iloc");
                py::object dtypes_now = data.attr("dtypes");
                bool plain = true;
                for (auto p : positions) {
                    if (!py::isinstance(dtypes_now.attr("iloc")[py::int_(p)], np.attr("dtype"))) {
                        plain = false;
                        break;
                    }
                    py::object values = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(p))]
                                            .attr("to_numpy")();
                    if (!py::isinstance<py::array>(values)) {
                        plain = false;
                        break;
                    }
                    columns.push_back(py::reinterpret_borrow<py::array>(values));
                }
                std::vector<double> lower, upper;
                if (plain && native_fences(columns, levels.first, levels.second, ops::truth(a["IQR_adjusted"]), lower,
                                           upper)) {
                    py::ssize_t n = py::len(data.attr("index"));
                    py::array_t<bool> flags = native_flags(columns, lower, upper, n);
                    columns.clear();
                    if (ops::truth(a["replace_with_nan"]))
                        blank(data, positions, flags);
                    else
                        drop_rows(data, flags);
                    return data;
                }
            }
            py::list pos_list;
            for (auto p : positions) pos_list.append(py::int_(p));
            py::object sub = data.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), pos_list)];
            auto fences = orvane::unpack(g.late("calculate_boundaries")(sub, py::float_(levels.first),
                                                                        py::float_(levels.second), a["IQR_adjusted"]),
                                         2);
            py::array_t<bool> flags = outlier_flags(sub, fences[0], fences[1]);
            if (ops::truth(a["replace_with_nan"]))
                blank(data, positions, flags);
            else
                drop_rows(data, flags);
            return data;
        });
}
