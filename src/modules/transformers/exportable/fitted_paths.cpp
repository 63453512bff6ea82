// Native transforms of fitted scikit-learn steps (one-hot encoder, simple imputer, standard
// scaler) for the plain inputs the exportable transformers meet most: a numpy array of two
// dimensions, exactly the fitted column count, default settings of the step's output. Each path
// gives exactly what the step's own transform gives, or nothing (a null object) when the input or
// the step is outside what it covers; the caller then runs the step's own transform, which also
// raises the step's own errors and warnings.
#include "exportable.hpp"

#include "orvane/cells.hpp"
#include "orvane/compat.hpp"
#include "orvane/kernels.hpp"
#include "orvane/matching.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace exportable {
namespace {

using orvane::kernels::CellCache;
using orvane::kernels::ObjectCells;

// `obj` is an instance of exactly `module.name` (a subclass may change transform).
bool exact_instance(py::handle obj, const char* module, const char* name) {
    py::object cls = orvane::import_from(module, name);
    return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls.ptr();
}

// X is a plain numpy array of two dimensions with at least one row and one column.
bool plain_table(py::handle X) {
    if (Py_TYPE(X.ptr()) != reinterpret_cast<PyTypeObject*>(orvane::numpy().attr("ndarray").ptr())) return false;
    auto a = py::reinterpret_borrow<py::array>(X);
    return a.ndim() == 2 && a.shape(0) > 0 && a.shape(1) > 0;
}

// X is still a plain table of `cols` columns: the reads of the step's settings may have run Python
// code (a setting's truth test, a property) that resized X in place, and the per-column values
// were read for `cols` columns. RuntimeError when X is a view of a table resized in place
// meanwhile (its memory is freed).
bool still_plain(py::handle X, py::ssize_t cols) {
    orvane::kernels::check_within_owner(X);
    return plain_table(X) && py::reinterpret_borrow<py::array>(X).shape(1) == cols;
}

// The step was fitted on `cols` columns without column names, and returns numpy output.
bool fitted_for(py::handle step, py::ssize_t cols) {
    if (has_attr(step, "feature_names_in_")) return false;
    py::object n = py::getattr(step, "n_features_in_", py::none());
    if (!PyLong_CheckExact(n.ptr())) return false;
    long long v = PyLong_AsLongLong(n.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v == cols && orvane::compat::default_transform_output(step);
}

bool is_float64(const py::dtype& d) { return d.equal(py::dtype::of<double>()); }
bool is_float32(const py::dtype& d) { return d.equal(py::dtype::of<float>()); }

// A fitted per-column vector of float64 (statistics, means, scales) of length `cols`.
bool column_values(py::handle v, py::ssize_t cols, std::vector<double>& out) {
    if (!py::isinstance<py::array>(v)) return false;
    auto a = py::reinterpret_borrow<py::array>(v);
    if (a.ndim() != 1 || a.shape(0) != cols || !is_float64(a.dtype())) return false;
    out.resize(static_cast<size_t>(cols));
    const char* base = static_cast<const char*>(a.data());
    for (py::ssize_t j = 0; j < cols; ++j) std::memcpy(&out[j], base + j * a.strides(0), sizeof(double));
    return true;
}

// A float64 table read through its strides. Its copies keep the order of its strides (numpy's
// "K" order, as the steps copy it): Fortran order when going down a column is the smaller step.
struct FloatTable {
    const char* data = nullptr;
    py::ssize_t rows = 0, cols = 0, s0 = 0, s1 = 0;
    bool fortran = false;
    bool ok = false;  // an order is told apart (no zero or equal steps)
    explicit FloatTable(const py::array& a)
        : data(static_cast<const char*>(a.data())), rows(a.shape(0)), cols(a.shape(1)), s0(a.strides(0)),
          s1(a.strides(1)) {
        if (rows == 1 || cols == 1) {
            ok = true;  // C and Fortran order at once
        } else if (s0 != 0 && s1 != 0 && std::llabs(s0) != std::llabs(s1)) {
            ok = true;
            fortran = std::llabs(s0) < std::llabs(s1);
        }
    }
    double at(py::ssize_t i, py::ssize_t j) const {
        double d;
        std::memcpy(&d, data + i * s0 + j * s1, sizeof d);
        return d;
    }
};

// A new float64 table of the input's shape and memory order, as the steps' copies keep it.
py::array new_like(const FloatTable& t) {
    const py::ssize_t e = static_cast<py::ssize_t>(sizeof(double));
    std::vector<py::ssize_t> strides = t.fortran ? std::vector<py::ssize_t>{e, t.rows * e}
                                                 : std::vector<py::ssize_t>{t.cols * e, e};
    return py::array(py::dtype::of<double>(), std::vector<py::ssize_t>{t.rows, t.cols}, strides);
}

// out = f(X[i, j], j) over the table in the output's memory order, without the GIL; false when
// the table holds an infinity (the step's own check raises for it). The loop has no early exit,
// so that it vectorises on contiguous tables.
template <typename F>
bool map_table(const FloatTable& t, double* out, F f) {
    bool inf = false;
    py::gil_scoped_release unlocked;
    if (t.fortran) {
        for (py::ssize_t j = 0; j < t.cols; ++j) {
            double* o = out + j * t.rows;
            for (py::ssize_t i = 0; i < t.rows; ++i) {
                const double x = t.at(i, j);
                inf |= std::isinf(x);
                o[i] = f(x, j);
            }
        }
    } else {
        for (py::ssize_t i = 0; i < t.rows; ++i) {
            double* o = out + i * t.cols;
            for (py::ssize_t j = 0; j < t.cols; ++j) {
                const double x = t.at(i, j);
                inf |= std::isinf(x);
                o[j] = f(x, j);
            }
        }
    }
    return !inf;
}

template <typename T>
bool any_infinity(const py::array& a) {
    const char* base = static_cast<const char*>(a.data());
    const py::ssize_t rows = a.shape(0), cols = a.shape(1), s0 = a.strides(0), s1 = a.strides(1);
    bool inf = false;
    py::gil_scoped_release unlocked;
    for (py::ssize_t i = 0; i < rows; ++i) {
        const char* row = base + i * s0;
        for (py::ssize_t j = 0; j < cols; ++j) {
            T x;
            std::memcpy(&x, row + j * s1, sizeof x);
            inf |= std::isinf(x);
        }
    }
    return inf;
}

}  // namespace

bool plain_table_passes_check(py::handle X) {
    if (!plain_table(X)) return false;
    auto a = py::reinterpret_borrow<py::array>(X);
    py::dtype d = a.dtype();
    switch (d.kind()) {
    case 'b':
    case 'i':
    case 'u':
    case 'O':
        return true;  // no finiteness check for these (objects are only checked for NaN when NaN is refused)
    case 'f':
        if (is_float64(d)) return !any_infinity<double>(a);
        if (is_float32(d)) return !any_infinity<float>(a);
        return false;
    default:
        return false;
    }
}

py::object onehot_transform_native(const py::object& encoder, const py::object& X) {
    if (!plain_table(X) || !orvane::kernels::is_object_array(X)) return py::object();
    if (!exact_instance(encoder, "sklearn.preprocessing", "OneHotEncoder")) return py::object();
    auto arr = py::reinterpret_borrow<py::array>(X);
    const py::ssize_t rows = arr.shape(0), cols = arr.shape(1);
    if (!fitted_for(encoder, cols) || !has_attr(encoder, "categories_")) return py::object();
    if (!py::getattr(encoder, "drop", py::none()).is_none()) return py::object();
    if (truth(py::getattr(encoder, "_infrequent_enabled", py::bool_(false)))) return py::object();
    py::dtype dtype = py::dtype::from_args(encoder.attr("dtype"));
    const bool f64 = is_float64(dtype), f32 = is_float32(dtype);
    if (!f64 && !f32) return py::object();
    // Sparse output is assembled by the encoder module's own last steps (a CSR array of ones,
    // its index narrowing, its sparse container choice): only where that module has them.
    const bool dense = orvane::compat::one_hot_dense(encoder);
    py::object csr, narrow_index, align_api;
    if (!dense) {
        py::object encoders = py::module_::import("sklearn.preprocessing._encoders");
        py::object sparse = py::getattr(encoders, "sparse", py::none());
        if (sparse.is_none() || !has_attr(sparse, "csr_array")) return py::object();
        narrow_index = py::getattr(encoders, "_ensure_sparse_index_int32", py::none());
        align_api = py::getattr(encoders, "_align_api_if_sparse", py::none());
        if (narrow_index.is_none() || align_api.is_none()) return py::object();
        csr = sparse.attr("csr_array");
    }
    // The categories of each column: exact texts only, each mapped to its output column.
    py::object categories = encoder.attr("categories_");
    if (!PyList_CheckExact(categories.ptr()) || PyList_GET_SIZE(categories.ptr()) != cols) return py::object();
    std::vector<py::dict> position(static_cast<size_t>(cols));
    std::vector<int64_t> offset(static_cast<size_t>(cols) + 1, 0);
    for (py::ssize_t j = 0; j < cols; ++j) {
        py::object cats = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(categories.ptr(), j));
        if (!orvane::kernels::is_object_array(cats) || py::reinterpret_borrow<py::array>(cats).ndim() != 1)
            return py::object();
        ObjectCells cc(cats);
        for (py::ssize_t k = 0; k < cc.size(); ++k) {
            PyObject* c = cc[k];
            if (!PyUnicode_CheckExact(c)) return py::object();
            py::int_ at(k);
            if (PyDict_SetItem(position[j].ptr(), c, at.ptr()) < 0) throw py::error_already_set();
        }
        offset[j + 1] = offset[j] + cc.size();
    }
    const int64_t width = offset[cols];
    if (width > INT32_MAX) return py::object();
    // The output column of every cell, row after row (the CSR column indices of the sparse form):
    // exact texts among the categories only (their hash and equality run no Python code, so the
    // table cannot change on the way).
    ObjectCells xs(X);
    py::array_t<int64_t> hot(rows * cols);
    int64_t* at_cell = hot.mutable_data();
    for (py::ssize_t j = 0; j < cols; ++j) {
        auto cache = std::make_unique<CellCache<int32_t>>();
        PyObject* pos = position[j].ptr();
        for (py::ssize_t i = 0; i < rows; ++i) {
            PyObject* c = xs.get(i, j);
            int32_t at;
            if (!cache->get(c, at)) {
                if (!PyUnicode_CheckExact(c)) return py::object();
                PyObject* k = PyDict_GetItemWithError(pos, c);
                if (!k) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    return py::object();  // an unknown category: the encoder's own handling
                }
                at = static_cast<int32_t>(offset[j] + PyLong_AsSsize_t(k));
                cache->put(c, at);
            }
            at_cell[i * cols + j] = at;
        }
    }
    if (!dense) {
        // One category per cell: every row holds `cols` ones, in column order.
        py::object data = orvane::numpy().attr("ones")(rows * cols);
        py::object indptr = orvane::numpy().attr("arange")(0, rows * cols + 1, cols, py::arg("dtype") = orvane::numpy().attr("int64"));
        py::object shape = py::make_tuple(rows, width);
        py::object out = csr(py::make_tuple(data, hot, indptr), py::arg("shape") = shape,
                             py::arg("dtype") = encoder.attr("dtype"));
        narrow_index(out);
        return align_api(out);
    }
    // np.zeros: pages the allocator gives zeroed are not written twice.
    py::array Y = orvane::numpy().attr("zeros")(py::make_tuple(rows, width), py::arg("dtype") = dtype);
    if (!Y.dtype().equal(dtype) || !(Y.flags() & py::array::c_style)) return py::object();
    {
        py::gil_scoped_release unlocked;
        if (f64) {
            double* out = static_cast<double*>(Y.mutable_data());
            for (py::ssize_t i = 0; i < rows; ++i)
                for (py::ssize_t j = 0; j < cols; ++j) out[i * width + at_cell[i * cols + j]] = 1.0;
        } else {
            float* out = static_cast<float*>(Y.mutable_data());
            for (py::ssize_t i = 0; i < rows; ++i)
                for (py::ssize_t j = 0; j < cols; ++j) out[i * width + at_cell[i * cols + j]] = 1.0f;
        }
    }
    return std::move(Y);
}

py::object impute_transform_native(const py::object& imputer, const py::object& X) {
    if (!plain_table(X)) return py::object();
    auto arr = py::reinterpret_borrow<py::array>(X);
    if (!is_float64(arr.dtype())) return py::object();
    if (!exact_instance(imputer, "sklearn.impute", "SimpleImputer")) return py::object();
    const py::ssize_t cols = arr.shape(1);
    if (!fitted_for(imputer, cols)) return py::object();
    // NaN marks the missing cells; no indicator columns; a copy is imputed (copy=True).
    if (!orvane::kernels::is_nan(py::getattr(imputer, "missing_values", py::none()).ptr())) return py::object();
    if (truth(py::getattr(imputer, "add_indicator", py::bool_(true)))) return py::object();
    if (!truth(py::getattr(imputer, "copy", py::bool_(false)))) return py::object();
    // Fitted on float64: the statistics are used as they are (no cast to another fill type).
    for (const char* fitted_dtype : {"_fit_dtype", "_fill_dtype"}) {
        py::object d = py::getattr(imputer, fitted_dtype, py::none());
        if (!d.is_none() && !is_float64(py::dtype::from_args(d))) return py::object();
    }
    std::vector<double> stat;
    if (!column_values(py::getattr(imputer, "statistics_", py::none()), cols, stat)) return py::object();
    for (double s : stat)
        if (std::isnan(s)) return py::object();  // the imputer drops such columns and warns
    if (!still_plain(X, cols) || !is_float64(arr.dtype())) return py::object();
    FloatTable t(arr);
    if (!t.ok) return py::object();
    py::array Y = new_like(t);
    const double* st = stat.data();
    bool ok = map_table(t, static_cast<double*>(Y.mutable_data()),
                        [st](double x, py::ssize_t j) { return std::isnan(x) ? st[j] : x; });
    return ok ? py::object(std::move(Y)) : py::object();
}

py::object impute_objects_transform_native(const py::object& imputer, const py::object& X) {
    if (!plain_table(X) || !orvane::kernels::is_object_array(X)) return py::object();
    if (!exact_instance(imputer, "sklearn.impute", "SimpleImputer")) return py::object();
    const py::ssize_t cols = py::reinterpret_borrow<py::array>(X).shape(1);
    if (!fitted_for(imputer, cols)) return py::object();
    if (truth(py::getattr(imputer, "add_indicator", py::bool_(true)))) return py::object();
    if (!truth(py::getattr(imputer, "copy", py::bool_(false)))) return py::object();
    // Fitted on objects: the table is read as objects and the statistics fill it as they are.
    for (const char* fitted_dtype : {"_fit_dtype", "_fill_dtype"}) {
        py::object d = py::getattr(imputer, fitted_dtype, py::none());
        if (d.is_none() || py::dtype::from_args(d).kind() != 'O') return py::object();
    }
    // The missing cells: NaN ones (cell != cell), or those equal to a text marker.
    py::object missing = py::getattr(imputer, "missing_values", py::none());
    const bool nan_marker = PyFloat_CheckExact(missing.ptr()) && std::isnan(PyFloat_AS_DOUBLE(missing.ptr()));
    if (!nan_marker && !PyUnicode_CheckExact(missing.ptr())) return py::object();
    // One statistic per column, each a text or a number that is not NaN (no column is dropped).
    py::object stats = py::getattr(imputer, "statistics_", py::none());
    if (!orvane::kernels::is_object_array(stats)) return py::object();
    ObjectCells st(stats);
    if (st.cols() != 1 || py::reinterpret_borrow<py::array>(stats).ndim() != 1 || st.size() != cols)
        return py::object();
    std::vector<py::object> fill(static_cast<size_t>(cols));
    for (py::ssize_t j = 0; j < cols; ++j) {
        PyObject* s = st[j];
        const bool number = PyLong_CheckExact(s) || (PyFloat_CheckExact(s) && !std::isnan(PyFloat_AS_DOUBLE(s)));
        if (!PyUnicode_CheckExact(s) && !number) return py::object();
        fill[static_cast<size_t>(j)] = py::reinterpret_borrow<py::object>(s);
    }
    // The cells, told apart without running Python code: texts, floats, ints, bools and None
    // only (any other cell: the imputer's own comparisons). With a text marker a NaN cell is an
    // error of the imputer's input check.
    ObjectCells xs(X);
    const py::ssize_t rows = xs.rows();
    std::vector<bool> hole_at(static_cast<size_t>(rows * cols));  // column after column
    bool any_hole = false;
    for (py::ssize_t j = 0; j < cols; ++j) {
        for (py::ssize_t i = 0; i < rows; ++i) {
            PyObject* c = xs.get(i, j);
            PyTypeObject* t = Py_TYPE(c);
            bool hole;
            if (t == &PyUnicode_Type) {
                hole = !nan_marker && (c == missing.ptr() || (PyUnicode_GET_LENGTH(c) == PyUnicode_GET_LENGTH(missing.ptr()) &&
                                                            PyUnicode_Compare(c, missing.ptr()) == 0));
                if (PyErr_Occurred()) throw py::error_already_set();
            } else if (t == &PyFloat_Type) {
                if (std::isnan(PyFloat_AS_DOUBLE(c)) && !nan_marker) return py::object();
                hole = nan_marker && std::isnan(PyFloat_AS_DOUBLE(c));
            } else if (t == &PyLong_Type || t == &PyBool_Type || c == Py_None) {
                hole = false;
            } else {
                return py::object();
            }
            if (hole) {
                hole_at[static_cast<size_t>(j * rows + i)] = true;
                any_hole = true;
            }
        }
    }
    // The imputer's copy keeps the table's memory order (numpy's "K" order).
    py::object Y = X.attr("copy")(py::arg("order") = "K");
    ObjectCells ys(Y, true);
    if (ys.rows() != rows || ys.cols() != cols) return py::object();
    if (any_hole) {
        for (py::ssize_t j = 0; j < cols; ++j)
            for (py::ssize_t i = 0; i < rows; ++i)
                if (hole_at[static_cast<size_t>(j * rows + i)]) ys.set(i, j, fill[static_cast<size_t>(j)]);
    }
    return Y;
}

py::object scale_transform_native(const py::object& scaler, const py::object& X) {
    if (!plain_table(X)) return py::object();
    auto arr = py::reinterpret_borrow<py::array>(X);
    if (!is_float64(arr.dtype())) return py::object();
    if (!exact_instance(scaler, "sklearn.preprocessing", "StandardScaler")) return py::object();
    const py::ssize_t cols = arr.shape(1);
    if (!fitted_for(scaler, cols) || !truth(py::getattr(scaler, "copy", py::bool_(false)))) return py::object();
    const bool with_mean = truth(scaler.attr("with_mean")), with_std = truth(scaler.attr("with_std"));
    std::vector<double> mean(static_cast<size_t>(cols), 0.0), scale(static_cast<size_t>(cols), 1.0);
    if (with_mean && !column_values(py::getattr(scaler, "mean_", py::none()), cols, mean)) return py::object();
    if (with_std && !column_values(py::getattr(scaler, "scale_", py::none()), cols, scale)) return py::object();
    if (!still_plain(X, cols) || !is_float64(arr.dtype())) return py::object();
    FloatTable t(arr);
    if (!t.ok) return py::object();
    py::array Y = new_like(t);
    // The step's own order: the mean taken off, then the division by the scale. A step left out
    // is the exact identity (x - 0.0 and x / 1.0 are x, signed zeros and NaN included).
    const double* m = mean.data();
    const double* sc = scale.data();
    bool ok = map_table(t, static_cast<double*>(Y.mutable_data()),
                        [m, sc](double x, py::ssize_t j) { return (x - m[j]) / sc[j]; });
    return ok ? py::object(std::move(Y)) : py::object();
}

}  // namespace exportable
