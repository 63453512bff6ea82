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

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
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

// The step transforms with its class's own methods (neither `transform` nor `_transform` set on
// the object itself).
bool own_transform(py::handle step) {
    py::object d = py::getattr(step, "__dict__", py::none());
    if (!PyDict_Check(d.ptr())) return false;
    for (const char* name : {"transform", "_transform"}) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), py::str(name).ptr());
        if (v) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return true;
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
    orvane::kernels::without_gil([&] {
        bool seen = false;
        if (t.fortran) {
            for (py::ssize_t j = 0; j < t.cols; ++j) {
                double* o = out + j * t.rows;
                for (py::ssize_t i = 0; i < t.rows; ++i) {
                    const double x = t.at(i, j);
                    seen |= std::isinf(x);
                    o[i] = f(x, j);
                }
            }
        } else {
            for (py::ssize_t i = 0; i < t.rows; ++i) {
                double* o = out + i * t.cols;
                for (py::ssize_t j = 0; j < t.cols; ++j) {
                    const double x = t.at(i, j);
                    seen |= std::isinf(x);
                    o[j] = f(x, j);
                }
            }
        }
        inf = seen;
    });
    return !inf;
}

template <typename T>
bool any_infinity(const py::array& a) {
    const char* base = static_cast<const char*>(a.data());
    const py::ssize_t rows = a.shape(0), cols = a.shape(1), s0 = a.strides(0), s1 = a.strides(1);
    bool inf = false;
    orvane::kernels::without_gil([&] {
        bool seen = false;
        for (py::ssize_t i = 0; i < rows; ++i) {
            const char* row = base + i * s0;
            for (py::ssize_t j = 0; j < cols; ++j) {
                T x;
                std::memcpy(&x, row + j * s1, sizeof x);
                seen |= std::isinf(x);
            }
        }
        inf = seen;
    });
    return inf;
}

// The bytes of the value one in an output type the encoder's sparse assembly supports (scipy's
// sparse value types, in native byte order), whose one is written by a fixed-size store: bools,
// integers of 1 to 8 bytes, float32, float64, complex64 and complex128. False for any other type
// (float16 and object, which the encoder refuses, and the long double types, whose padding bytes
// the encoder leaves as its own arithmetic writes them).
struct OneBytes {
    unsigned char bytes[16] = {};
};
bool one_of(const py::dtype& d, OneBytes& one) {
    const char c = d.char_();
    if (c == 0 || !std::strchr("?bBhHiIlLqQfdFD", c)) return false;
    if (!d.equal(py::dtype(std::string(1, c)))) return false;  // another byte order
    auto put = [&one](auto v) { std::memcpy(one.bytes, &v, sizeof v); };
    switch (d.kind()) {
    case 'b':
        put(static_cast<uint8_t>(1));
        break;
    case 'i':
    case 'u':
        switch (d.itemsize()) {
        case 1: put(static_cast<uint8_t>(1)); break;
        case 2: put(static_cast<uint16_t>(1)); break;
        case 4: put(static_cast<uint32_t>(1)); break;
        case 8: put(static_cast<uint64_t>(1)); break;
        default: return false;
        }
        break;
    case 'f':
        if (d.itemsize() == 4) put(1.0f);
        else if (d.itemsize() == 8) put(1.0);
        else return false;
        break;
    case 'c':
        if (d.itemsize() == 8) put(std::array<float, 2>{1.0f, 0.0f});
        else if (d.itemsize() == 16) put(std::array<double, 2>{1.0, 0.0});
        else return false;
        break;
    default:
        return false;
    }
    return true;
}

// One column's fitted categories, as the encoder matches cells with them: a dict from each
// category to its output column (a set's membership, then the last position of an equal
// category, as the encoder's own table has it), and the output column of NaN, which matches
// every NaN cell, when a NaN is among them. Plain categories only (exact str, int, float, bool,
// None): their hash and equality run no Python code.
struct FittedColumn {
    py::dict position;  // made with the others before any category is read
    int32_t nan_at = -1;
    py::ssize_t count = 0;
    py::object first;  // the first category, a value the column knows

    // `offset`: the output column of the first category. False when `cats` is not a
    // one-dimensional object array of plain categories, holds none, holds two NaN (the encoder
    // then tells them apart by identity), or ends past the 32-bit column indices.
    bool read(const py::object& cats, int64_t offset) {
        if (!orvane::kernels::is_object_array(cats) || py::reinterpret_borrow<py::array>(cats).ndim() != 1)
            return false;
        ObjectCells cc(cats);
        count = cc.size();
        if (count == 0 || offset + count > INT32_MAX) return false;
        for (py::ssize_t k = 0; k < count; ++k) {
            PyObject* c = cc[k];
            if (!orvane::kernels::plain_cell(c)) return false;
            const int32_t at = static_cast<int32_t>(offset + k);
            if (PyFloat_CheckExact(c) && std::isnan(PyFloat_AS_DOUBLE(c))) {
                if (nan_at >= 0) return false;
                nan_at = at;
                continue;
            }
            py::int_ value(at);
            if (PyDict_SetItem(position.ptr(), c, value.ptr()) < 0) throw py::error_already_set();
        }
        first = py::reinterpret_borrow<py::object>(cc[0]);
        return true;
    }
    // The output column of the plain cell c, or -1 for a category fit never saw.
    int32_t lookup(PyObject* c) const {
        if (PyFloat_CheckExact(c) && std::isnan(PyFloat_AS_DOUBLE(c))) return nan_at;
        PyObject* v = PyDict_GetItemWithError(position.ptr(), c);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return -1;
        }
        return static_cast<int32_t>(PyLong_AsLong(v));
    }
};

// The encoder's own output width per column (`_n_features_outs`, where the release keeps it)
// agrees with the categories read: fitted state changed after fit goes to the encoder itself.
bool outputs_per_column(const py::object& encoder, const std::vector<FittedColumn>& fitted) {
    py::object outs = py::getattr(encoder, "_n_features_outs", py::none());
    if (outs.is_none()) return !has_attr(encoder, "_n_features_outs");
    if (!PyList_CheckExact(outs.ptr()) || PyList_GET_SIZE(outs.ptr()) != static_cast<py::ssize_t>(fitted.size()))
        return false;
    for (size_t j = 0; j < fitted.size(); ++j) {
        PyObject* n = PyList_GET_ITEM(outs.ptr(), static_cast<py::ssize_t>(j));
        if (!PyLong_CheckExact(n)) return false;
        long long v = PyLong_AsLongLong(n);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (v != fitted[j].count) return false;
    }
    return true;
}

// The one-hot scan of a table, row after row: each cell's output column, remembered per cell
// object and column. It runs no Python code: a cell that is not plain stops it (false).
class Scan {
public:
    explicit Scan(const std::vector<FittedColumn>& fitted) : fitted_(fitted), caches_(fitted.size()) {
        for (auto& c : caches_) c = std::make_unique<CellCache<int32_t>>();
    }

    // Ones written into the zeroed rows of `out` (`row_bytes` apart), N bytes each.
    template <size_t N>
    bool dense(const ObjectCells& xs, char* out, py::ssize_t row_bytes, const OneBytes& one,
               py::ssize_t& unknown_column) {
        return walk(
            xs, unknown_column,
            [&](py::ssize_t i, int32_t at) {
                std::memcpy(out + i * row_bytes + static_cast<py::ssize_t>(at) * static_cast<py::ssize_t>(N),
                            one.bytes, N);
            },
            [](py::ssize_t) {});
    }

    // The CSR column indices (room for one per cell) and row starts (rows + 1).
    template <typename Index>
    bool sparse(const ObjectCells& xs, int32_t* indices, Index* indptr, py::ssize_t& unknown_column) {
        int64_t k = 0;
        indptr[0] = 0;
        return walk(
            xs, unknown_column, [&](py::ssize_t, int32_t at) { indices[k++] = at; },
            [&](py::ssize_t i) { indptr[i + 1] = static_cast<Index>(k); });
    }

private:
    // Every cell row after row: known(i, column) for a cell of a known category, row_end(i) after
    // row i; the first column holding a category fit never saw goes to `unknown_column`. False as
    // soon as a cell is not plain.
    template <typename Known, typename RowEnd>
    bool walk(const ObjectCells& xs, py::ssize_t& unknown_column, Known known, RowEnd row_end) {
        const py::ssize_t rows = xs.rows(), cols = xs.cols();
        for (py::ssize_t i = 0; i < rows; ++i) {
            for (py::ssize_t j = 0; j < cols; ++j) {
                int32_t at;
                if (!column_of(xs.get(i, j), j, at)) return false;
                if (at < 0) {
                    if (j < unknown_column) unknown_column = j;
                    continue;
                }
                known(i, at);
            }
            row_end(i);
        }
        return true;
    }

    bool column_of(PyObject* c, py::ssize_t j, int32_t& at) {
        CellCache<int32_t>& cache = *caches_[static_cast<size_t>(j)];
        if (cache.get(c, at)) return true;
        if (!orvane::kernels::plain_cell(c)) return false;
        at = fitted_[static_cast<size_t>(j)].lookup(c);
        cache.put(c, at);
        return true;
    }

    const std::vector<FittedColumn>& fitted_;
    std::vector<std::unique_ptr<CellCache<int32_t>>> caches_;
};

// A table for the encoder of as many columns as it was fitted on: column `column` holds `values`,
// every other column its first category (known, so the encoder's check passes it).
py::object probe_table(const py::list& values, py::ssize_t column, const std::vector<FittedColumn>& fitted) {
    const py::ssize_t n = PyList_GET_SIZE(values.ptr()), cols = static_cast<py::ssize_t>(fitted.size());
    py::object P = orvane::numpy().attr("empty")(py::make_tuple(n, cols), py::arg("dtype") = py::dtype("O"));
    ObjectCells ps(P, true);
    if (ps.rows() != n || ps.cols() != cols) return py::object();
    for (py::ssize_t i = 0; i < n; ++i) {
        for (py::ssize_t j = 0; j < cols; ++j) {
            ps.set(i, j, j == column ? py::handle(PyList_GET_ITEM(values.ptr(), i)) : py::handle(fitted[static_cast<size_t>(j)].first));
        }
    }
    return P;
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

OneHotNative onehot_transform_native(const py::object& encoder, const py::object& X) {
    OneHotNative none;
    if (!plain_table(X) || !orvane::kernels::is_object_array(X)) return none;
    if (!exact_instance(encoder, "sklearn.preprocessing", "OneHotEncoder") || !own_transform(encoder)) return none;
    const py::ssize_t cols = py::reinterpret_borrow<py::array>(X).shape(1);
    if (!fitted_for(encoder, cols) || !has_attr(encoder, "categories_")) return none;
    if (!py::getattr(encoder, "drop", py::none()).is_none()) return none;
    if (truth(py::getattr(encoder, "_infrequent_enabled", py::bool_(false)))) return none;
    // Unknown categories: "error" raises (the caller asks the encoder for its error), "ignore"
    // gives them no column; "infrequent_if_exist" without infrequent categories is "ignore".
    py::object handle_unknown = py::getattr(encoder, "handle_unknown", py::none());
    if (!PyUnicode_CheckExact(handle_unknown.ptr())) return none;
    const bool raises = eq_text(handle_unknown, "error");
    if (!(raises || eq_text(handle_unknown, "ignore") || eq_text(handle_unknown, "infrequent_if_exist"))) return none;
    py::object dtype_arg = encoder.attr("dtype");
    py::dtype dtype = py::dtype::from_args(dtype_arg);
    OneBytes one;
    if (!one_of(dtype, one)) return none;
    // Sparse output is assembled by the encoder module's own last steps (a CSR array of ones,
    // its index narrowing, its sparse container choice): only where that module has them.
    const bool dense = orvane::compat::one_hot_dense(encoder);
    py::object csr, narrow_index, align_api;
    if (!dense) {
        py::object encoders = py::module_::import("sklearn.preprocessing._encoders");
        py::object sparse = py::getattr(encoders, "sparse", py::none());
        if (sparse.is_none() || !has_attr(sparse, "csr_array")) return none;
        narrow_index = py::getattr(encoders, "_ensure_sparse_index_int32", py::none());
        align_api = py::getattr(encoders, "_align_api_if_sparse", py::none());
        if (narrow_index.is_none() || align_api.is_none()) return none;
        csr = sparse.attr("csr_array");
    }
    // The categories of each column, each mapped to its output column.
    py::object categories = encoder.attr("categories_");
    if (!PyList_CheckExact(categories.ptr()) || PyList_GET_SIZE(categories.ptr()) != cols) return none;
    std::vector<FittedColumn> fitted(static_cast<size_t>(cols));
    int64_t width = 0;
    for (py::ssize_t j = 0; j < cols; ++j) {
        if (PyList_GET_SIZE(categories.ptr()) != cols) return none;  // the dicts made above may run the collector
        py::object cats = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(categories.ptr(), j));
        if (!fitted[static_cast<size_t>(j)].read(cats, width)) return none;
        width += fitted[static_cast<size_t>(j)].count;
    }
    if (!outputs_per_column(encoder, fitted)) return none;
    // Python code may have run since X was looked at (the settings' reads, the collector): X is
    // checked again, and its cells are read only once the buffers below are made (their
    // allocation may run the collector too).
    if (!still_plain(X, cols)) return none;
    const py::ssize_t rows = py::reinterpret_borrow<py::array>(X).shape(0);
    py::object np = orvane::numpy();
    py::array Y, indices, indptr;
    // Row starts of 32 bits when every cell's one fits them (with more, the encoder's narrowing
    // refuses the output: the same error here).
    const bool narrow_rows = rows * cols <= INT32_MAX;
    if (dense) {
        // np.zeros: pages the allocator gives zeroed are not written twice.
        Y = np.attr("zeros")(py::make_tuple(rows, width), py::arg("dtype") = dtype);
        if (!Y.dtype().equal(dtype) || !(Y.flags() & py::array::c_style)) return none;
    } else {
        // The CSR column indices, row after row, and the row starts, in the 32-bit type the
        // encoder narrows its own to (every column index fits it): the CSR array takes them as
        // they are and the narrowing copies nothing (the sparse array would widen 32-bit
        // indices beside 64-bit row starts, and 64-bit ones are copied when narrowed).
        indices = py::array_t<int32_t>(rows * cols);
        indptr = narrow_rows ? py::array(py::array_t<int32_t>(rows + 1)) : py::array(py::array_t<int64_t>(rows + 1));
    }
    py::set seen;
    py::list first_seen;
    ObjectCells xs(X);
    if (xs.rows() != rows || xs.cols() != cols) return none;
    // The scan runs no Python code: only plain cells (exact str, int, float, bool, None) are
    // looked up, and their hash and equality are the interpreter's own C code, as are those of
    // the plain categories. Any other cell: the encoder's own matching.
    Scan scan(fitted);
    py::ssize_t unknown_column = cols;  // the first column holding an unknown category
    if (dense) {
        char* out = static_cast<char*>(Y.mutable_data());
        const py::ssize_t row_bytes = width * static_cast<py::ssize_t>(dtype.itemsize());
        bool ok = false;
        switch (dtype.itemsize()) {
        case 1: ok = scan.dense<1>(xs, out, row_bytes, one, unknown_column); break;
        case 2: ok = scan.dense<2>(xs, out, row_bytes, one, unknown_column); break;
        case 4: ok = scan.dense<4>(xs, out, row_bytes, one, unknown_column); break;
        case 8: ok = scan.dense<8>(xs, out, row_bytes, one, unknown_column); break;
        case 16: ok = scan.dense<16>(xs, out, row_bytes, one, unknown_column); break;
        default: return none;
        }
        if (!ok) return none;
    } else {
        int32_t* at = static_cast<int32_t*>(indices.mutable_data());
        bool ok = narrow_rows ? scan.sparse(xs, at, static_cast<int32_t*>(indptr.mutable_data()), unknown_column)
                              : scan.sparse(xs, at, static_cast<int64_t*>(indptr.mutable_data()), unknown_column);
        if (!ok) return none;
    }
    OneHotNative answer;
    if (raises && unknown_column < cols) {
        // The encoder's error names the values of the first such column that fit never saw, as
        // the interpreter's set of that column's values lists them: its order follows the order
        // in which the distinct values were first added. Those values, in that order, make the
        // probe column (the set built from it is laid out as the column's own).
        for (py::ssize_t i = 0; i < rows; ++i) {
            PyObject* c = xs.get(i, unknown_column);
            const Py_ssize_t before = PySet_GET_SIZE(seen.ptr());
            if (PySet_Add(seen.ptr(), c) < 0) throw py::error_already_set();
            if (PySet_GET_SIZE(seen.ptr()) != before && PyList_Append(first_seen.ptr(), c) < 0)
                throw py::error_already_set();
        }
        answer.probe = probe_table(first_seen, unknown_column, fitted);
        if (!answer.probe) return none;
    }
    if (!dense) {
        const int64_t nnz = narrow_rows ? static_cast<const int32_t*>(indptr.data())[rows]
                                        : static_cast<const int64_t*>(indptr.data())[rows];
        if (nnz < rows * cols) indices.attr("resize")(nnz, py::arg("refcheck") = false);
        py::object data = np.attr("ones")(nnz, py::arg("dtype") = dtype);
        py::object shape = py::make_tuple(rows, width);
        py::object out = csr(py::make_tuple(data, indices, indptr), py::arg("shape") = shape,
                             py::arg("dtype") = dtype_arg);
        narrow_index(out);
        answer.Y = align_api(out);
    } else {
        answer.Y = std::move(Y);
    }
    return answer;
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
