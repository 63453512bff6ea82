// Fused paths of the function transforms: all new columns written into one preallocated output.
//
// TA2 over numpy's add, subtract, multiply, true_divide, fmin or fmax runs a native loop per row
// (the row's input cells are read once, the output row is written in order, NaN and infinities
// become 0 in the same pass) with the GIL released, on the calling thread only. The
// arithmetic is one IEEE operation per cell, so the values are those numpy gives.
// TA1 over any one-argument numpy ufunc calls the ufunc itself once per run of consecutive
// columns, writing into the output through `out=`, then zeroes NaN and infinities in place.
#include "mechanics.hpp"

#include "orvane/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace derivation_core {
namespace fused {
namespace {

namespace ops = orvane::ops;

enum class Op { Add, Sub, Mul, Div, Min, Max };

bool which_op(const py::module_& m, py::handle fun, Op* op) {
    py::object np = global(m, "np");
    const std::pair<const char*, Op> known[] = {{"add", Op::Add},         {"subtract", Op::Sub}, {"multiply", Op::Mul},
                                                {"true_divide", Op::Div}, {"fmin", Op::Min},     {"fmax", Op::Max}};
    for (const auto& k : known) {
        PyObject* v = PyObject_GetAttrString(np.ptr(), k.first);
        if (!v) {
            PyErr_Clear();
            continue;
        }
        bool same = v == fun.ptr();
        Py_DECREF(v);
        if (same) {
            *op = k.second;
            return true;
        }
    }
    return false;
}

// Native byte order, aligned, not an object array.
bool plain_numeric(const py::array& a) {
    char order = a.dtype().byteorder();
    bool native_order = order == '=' || order == '|' || (order == '<' && PY_LITTLE_ENDIAN) || (order == '>' && !PY_LITTLE_ENDIAN);
    int flags = py::detail::array_proxy(a.ptr())->flags;
    return native_order && (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_);
}

template <class T>
T apply(Op op, T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        switch (op) {
            case Op::Add: return a + b;
            case Op::Sub: return a - b;
            case Op::Mul: return a * b;
            case Op::Div: return a / b;
            case Op::Min: return std::fmin(a, b);
            case Op::Max: return std::fmax(a, b);
        }
    } else {
        using U = std::make_unsigned_t<T>;  // wrap around as numpy does, without undefined behaviour
        switch (op) {
            case Op::Add: return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
            case Op::Sub: return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
            case Op::Mul: return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
            case Op::Min: return std::min(a, b);
            case Op::Max: return std::max(a, b);
            case Op::Div: break;
        }
    }
    return T();
}

struct PairJob {
    const char* x;
    py::ssize_t row_stride, col_stride, n_in;
    const py::ssize_t* first;   // byte offsets of the first columns in a row
    const py::ssize_t* second;  // byte offsets of the second columns
    size_t k;
    char* out;
    py::ssize_t out_width;  // cells per output row
    bool copy_input;
};

// One new cell: the operation on two cells of an input row, a non-finite result made 0
// (branch-free).
template <class T, Op O>
inline T pair_cell(const char* row, py::ssize_t first, py::ssize_t second) {
    T a, b;
    std::memcpy(&a, row + first, sizeof(T));
    std::memcpy(&b, row + second, sizeof(T));
    T v = apply<T>(O, a, b);
    if constexpr (std::is_floating_point_v<T>) v = std::fabs(v) <= std::numeric_limits<T>::max() ? v : T(0);
    return v;
}

template <class T, Op O>
void pair_rows(const PairJob& j, py::ssize_t r0, py::ssize_t r1) {
    const size_t k = j.k;
    const py::ssize_t* first = j.first;
    const py::ssize_t* second = j.second;
    auto row_in = [&](py::ssize_t r) { return j.x + r * j.row_stride; };
    auto row_out = [&](py::ssize_t r) {
        T* o = reinterpret_cast<T*>(j.out) + r * j.out_width;
        if (j.copy_input) {
            const char* row = row_in(r);
            for (py::ssize_t c = 0; c < j.n_in; ++c) std::memcpy(o + c, row + c * j.col_stride, sizeof(T));
            o += j.n_in;
        }
        return o;
    };
    py::ssize_t r = r0;
    // Four rows at a time: each pair's offsets are read once for four cells.
    for (; r + 4 <= r1; r += 4) {
        const char *x0 = row_in(r), *x1 = row_in(r + 1), *x2 = row_in(r + 2), *x3 = row_in(r + 3);
        T *o0 = row_out(r), *o1 = row_out(r + 1), *o2 = row_out(r + 2), *o3 = row_out(r + 3);
        for (size_t p = 0; p < k; ++p) {
            const py::ssize_t a = first[p], b = second[p];
            o0[p] = pair_cell<T, O>(x0, a, b);
            o1[p] = pair_cell<T, O>(x1, a, b);
            o2[p] = pair_cell<T, O>(x2, a, b);
            o3[p] = pair_cell<T, O>(x3, a, b);
        }
    }
    for (; r < r1; ++r) {
        const char* x = row_in(r);
        T* o = row_out(r);
        for (size_t p = 0; p < k; ++p) o[p] = pair_cell<T, O>(x, first[p], second[p]);
    }
}

template <class T>
void pair_rows_dispatch(Op op, const PairJob& j, py::ssize_t r0, py::ssize_t r1) {
    switch (op) {
        case Op::Add: pair_rows<T, Op::Add>(j, r0, r1); break;
        case Op::Sub: pair_rows<T, Op::Sub>(j, r0, r1); break;
        case Op::Mul: pair_rows<T, Op::Mul>(j, r0, r1); break;
        case Op::Div:
            if constexpr (std::is_floating_point_v<T>) pair_rows<T, Op::Div>(j, r0, r1);
            break;
        case Op::Min: pair_rows<T, Op::Min>(j, r0, r1); break;
        case Op::Max: pair_rows<T, Op::Max>(j, r0, r1); break;
    }
}

// Non-finite cells of a contiguous run become 0 (branch-free, vectorised; the run is in cache).
template <class T>
void zero_run(T* p, py::ssize_t n) {
    const T top = std::numeric_limits<T>::max();
    for (py::ssize_t i = 0; i < n; ++i) {
        T v = p[i];
        p[i] = std::fabs(v) <= top ? v : T(0);
    }
}

}  // namespace

py::object pair_block(const py::module_& m, py::handle fun, py::handle X, const std::vector<std::pair<Py_ssize_t, Py_ssize_t>>& pairs,
                      bool only_new) {
    Op op;
    if (pairs.empty() || !which_op(m, fun, &op)) return py::none();
    if (!py::isinstance<py::array>(X)) return py::none();
    py::array x = py::reinterpret_borrow<py::array>(X);
    if (x.ndim() != 2 || !plain_numeric(x)) return py::none();
    char kind = x.dtype().kind();
    py::ssize_t size = x.dtype().itemsize();
    bool is_float = kind == 'f' && (size == 4 || size == 8);
    bool is_int = (kind == 'i') && size == 8;
    if (!is_float && !(is_int && op != Op::Div)) return py::none();
    const py::ssize_t rows = x.shape(0), n = x.shape(1);
    std::vector<py::ssize_t> first, second;
    first.reserve(pairs.size());
    second.reserve(pairs.size());
    for (const auto& p : pairs) {
        py::ssize_t a = p.first < 0 ? p.first + n : p.first;
        py::ssize_t b = p.second < 0 ? p.second + n : p.second;
        if (a < 0 || a >= n || b < 0 || b >= n) return py::none();  // the general path raises numpy's error
        first.push_back(a);
        second.push_back(b);
    }
    const py::ssize_t k = static_cast<py::ssize_t>(pairs.size());
    const py::ssize_t width = (only_new ? 0 : n) + k;
    py::object out_obj = global(m, "np").attr("empty")(py::make_tuple(rows, width), x.dtype());
    py::array out = py::reinterpret_borrow<py::array>(out_obj);
    if (out.ndim() != 2 || out.shape(0) != rows || out.shape(1) != width || !out.writeable()) {
        orvane::raise(PyExc_RuntimeError, "numpy.empty gave an unexpected array");
    }
    // Re-read the input's layout after the call into numpy: the byte offsets of the columns come
    // from the strides as they are now.
    if (x.ndim() != 2 || x.shape(0) != rows || x.shape(1) != n) orvane::raise(PyExc_RuntimeError, "the input changed shape");
    for (size_t p = 0; p < first.size(); ++p) {
        first[p] *= x.strides(1);
        second[p] *= x.strides(1);
    }
    PairJob job{static_cast<const char*>(x.data()), x.strides(0), x.strides(1), n, first.data(), second.data(),
                pairs.size(), static_cast<char*>(out.mutable_data()), width, !only_new};
    orvane::kernels::without_gil([&] {
        if (kind == 'f' && size == 8) pair_rows_dispatch<double>(op, job, 0, rows);
        else if (kind == 'f') pair_rows_dispatch<float>(op, job, 0, rows);
        else pair_rows_dispatch<std::int64_t>(op, job, 0, rows);
    });
    return out_obj;
}

py::object one_column_block(const py::module_& m, py::handle fun, py::handle X, const std::vector<Py_ssize_t>& cols,
                            bool only_new) {
    if (cols.empty()) return py::none();
    py::object np = global(m, "np");
    if (!ops::type_of(fun).is(np.attr("ufunc"))) return py::none();
    if (ops::ne(fun.attr("nin"), py::int_(1)) || ops::ne(fun.attr("nout"), py::int_(1))) return py::none();
    if (!py::isinstance<py::array>(X)) return py::none();
    py::array x = py::reinterpret_borrow<py::array>(X);
    if (x.ndim() != 2) return py::none();
    char in_kind = x.dtype().kind();
    if (in_kind != 'b' && in_kind != 'i' && in_kind != 'u' && in_kind != 'f') return py::none();
    const py::ssize_t rows = x.shape(0), n = x.shape(1);
    for (Py_ssize_t c : cols) {
        if (c < 0 || c >= n) return py::none();
    }
    // The ufunc's own result type for this input: one call on an empty slice.
    auto slice = [](py::ssize_t a, py::ssize_t b) { return py::slice(py::int_(a), py::int_(b), py::none()); };
    auto all_rows = py::slice(py::none(), py::none(), py::none());
    py::object probe;
    try {
        probe = fun(ops::checked(PyObject_GetItem(X.ptr(), py::make_tuple(slice(0, 0), slice(0, 1)).ptr())));
    } catch (py::error_already_set&) {
        return py::none();  // the general path calls the function as given and raises its error
    }
    if (!py::isinstance<py::array>(probe)) return py::none();
    py::dtype out_type = py::reinterpret_borrow<py::array>(probe).dtype();
    char out_kind = out_type.kind();
    if (out_kind != 'b' && out_kind != 'i' && out_kind != 'u' && out_kind != 'f' && out_kind != 'c') return py::none();
    if (!only_new && !out_type.is(x.dtype()) && ops::ne(out_type, x.dtype())) return py::none();
    const py::ssize_t k = static_cast<py::ssize_t>(cols.size());
    const py::ssize_t offset = only_new ? 0 : n;
    py::object out = np.attr("empty")(py::make_tuple(rows, offset + k), out_type);
    if (!only_new) {
        py::object head = ops::checked(PyObject_GetItem(out.ptr(), py::make_tuple(all_rows, slice(0, n)).ptr()));
        np.attr("copyto")(head, X);
    }
    // Runs of consecutive columns: one ufunc call per run and row block; each block is zeroed
    // while it is still in cache.
    std::vector<std::pair<size_t, size_t>> runs;  // [i, j) in cols
    for (size_t i = 0; i < cols.size();) {
        size_t j = i + 1;
        while (j < cols.size() && cols[j] == cols[j - 1] + 1) ++j;
        runs.emplace_back(i, j);
        i = j;
    }
    const py::ssize_t item = out_type.itemsize();
    const py::ssize_t block_rows = std::max<py::ssize_t>(64, (py::ssize_t(1) << 20) / std::max<py::ssize_t>(1, k * item));
    py::object zero = calls().replace_nan_and_inf.target();
    const bool inexact = out_kind == 'f' || out_kind == 'c';
    py::array out_arr = py::reinterpret_borrow<py::array>(out);
    if (out_arr.ndim() != 2 || out_arr.shape(0) != rows || out_arr.shape(1) != offset + k || !out_arr.writeable()) {
        orvane::raise(PyExc_RuntimeError, "numpy.empty gave an unexpected array");
    }
    const py::ssize_t row_bytes = out_arr.strides(0);
    const bool native_zero = out_kind == 'f' && (item == 8 || item == 4) && plain_numeric(out_arr) &&
                             out_arr.strides(1) == item && row_bytes == (offset + k) * item;
    for (py::ssize_t r0 = 0; r0 < rows; r0 += block_rows) {
        py::ssize_t r1 = std::min(rows, r0 + block_rows);
        for (const auto& run : runs) {
            py::ssize_t c0 = cols[run.first], len = static_cast<py::ssize_t>(run.second - run.first);
            py::object src = ops::checked(PyObject_GetItem(X.ptr(), py::make_tuple(slice(r0, r1), slice(c0, c0 + len)).ptr()));
            py::object dst = ops::checked(PyObject_GetItem(
                out.ptr(), py::make_tuple(slice(r0, r1), slice(offset + static_cast<py::ssize_t>(run.first),
                                                                offset + static_cast<py::ssize_t>(run.second)))
                               .ptr()));
            fun(src, py::arg("out") = dst);
        }
        if (native_zero) {
            // The output is ours (fresh, C-ordered); the ufunc calls hand views of it to the
            // caller's code (an input's __array_ufunc__), so its layout is checked again first.
            if (out_arr.ndim() != 2 || out_arr.shape(0) != rows || out_arr.shape(1) != offset + k ||
                out_arr.strides(0) != row_bytes || out_arr.strides(1) != item || !out_arr.writeable()) {
                orvane::raise(PyExc_RuntimeError, "the output block changed layout during the ufunc calls");
            }
            char* base = static_cast<char*>(out_arr.mutable_data()) + offset * item;
            for (py::ssize_t r = r0; r < r1; ++r) {
                if (item == 8) zero_run(reinterpret_cast<double*>(base + r * row_bytes), k);
                else zero_run(reinterpret_cast<float*>(base + r * row_bytes), k);
            }
        } else if (inexact) {
            zero(ops::checked(PyObject_GetItem(out.ptr(), py::make_tuple(slice(r0, r1), slice(offset, offset + k)).ptr())));
        }
    }
    return out;
}

}  // namespace fused
}  // namespace derivation_core
