// Column gathers of 2-D numpy arrays.
#include "orvane/kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orvane::kernels {
namespace {

// Rows per block of a gather from a row-ordered source: the block's rows stay in cache while each
// output column takes its part of them.
constexpr py::ssize_t kBlock = 256;

// Value types whose cells are plain bytes (no references): booleans, numbers, date-times and
// time spans, byte and unicode strings.
bool plain_kind(char kind) {
    return kind != '\0' && std::strchr("biufcmMSU", kind) != nullptr;
}

// dst[c * rows + r] = src cell (r, columns[c]) for fixed-size items of T.
template <typename T>
void gather_items(const char* src, py::ssize_t s0, py::ssize_t s1, const std::vector<py::ssize_t>& columns,
                  py::ssize_t rows, char* dst, bool rows_inner) {
    T* out = reinterpret_cast<T*>(dst);
    const py::ssize_t k = static_cast<py::ssize_t>(columns.size());
    if (rows_inner) {
        for (py::ssize_t c = 0; c < k; ++c) {
            const char* col = src + columns[static_cast<std::size_t>(c)] * s1;
            T* o = out + c * rows;
            for (py::ssize_t r = 0; r < rows; ++r) std::memcpy(o + r, col + r * s0, sizeof(T));
        }
    } else {
        for (py::ssize_t r0 = 0; r0 < rows; r0 += kBlock) {
            const py::ssize_t r1 = std::min(rows, r0 + kBlock);
            for (py::ssize_t c = 0; c < k; ++c) {
                const char* col = src + columns[static_cast<std::size_t>(c)] * s1;
                T* o = out + c * rows;
                for (py::ssize_t r = r0; r < r1; ++r) std::memcpy(o + r, col + r * s0, sizeof(T));
            }
        }
    }
}

void gather_bytes(const char* src, py::ssize_t s0, py::ssize_t s1, const std::vector<py::ssize_t>& columns,
                  py::ssize_t rows, char* dst, py::ssize_t item) {
    const py::ssize_t k = static_cast<py::ssize_t>(columns.size());
    for (py::ssize_t c = 0; c < k; ++c) {
        const char* col = src + columns[static_cast<std::size_t>(c)] * s1;
        char* o = dst + c * rows * item;
        for (py::ssize_t r = 0; r < rows; ++r) std::memcpy(o + r * item, col + r * s0, static_cast<std::size_t>(item));
    }
}

}  // namespace

py::object take_columns(py::handle X, const std::vector<py::ssize_t>& columns) {
    auto& api = py::detail::npy_api::get();
    if (X.ptr() == nullptr || Py_TYPE(X.ptr()) != reinterpret_cast<PyTypeObject*>(api.PyArray_Type_)) return {};
    py::array arr = py::reinterpret_borrow<py::array>(X);
    if (arr.ndim() != 2 || columns.empty()) return {};
    py::dtype dt = arr.dtype();
    const char kind = dt.kind();
    const bool objects = kind == 'O';
    if (objects) {
        if (arr.itemsize() != static_cast<py::ssize_t>(sizeof(PyObject*))) return {};
    } else {
        if (!plain_kind(kind) || !dt.attr("fields").is_none() || !dt.attr("subdtype").is_none()) return {};
        int has_objects = PyObject_IsTrue(dt.attr("hasobject").ptr());
        if (has_objects < 0) throw py::error_already_set();
        if (has_objects) return {};
    }
    const py::ssize_t item = arr.itemsize();
    if (item <= 0) return {};
    const py::ssize_t rows = arr.shape(0), ncols = arr.shape(1);
    if (rows <= 0) return {};
    for (py::ssize_t c : columns)
        if (c < 0 || c >= ncols) return {};
    const py::ssize_t k = static_cast<py::ssize_t>(columns.size());

    // numpy's result: a new C-ordered (k, rows) array, returned transposed.
    py::array base(dt, py::array::ShapeContainer{k, rows});
    // The allocation runs no Python code of the caller's, but the layout is read after it all
    // the same: nothing below calls back into Python.
    if (arr.ndim() != 2 || arr.shape(0) != rows || arr.shape(1) != ncols) return {};
    const char* src = static_cast<const char*>(arr.data());
    const py::ssize_t s0 = arr.strides(0), s1 = arr.strides(1);
    char* dst = static_cast<char*>(base.mutable_data());
    // Read the source in its own memory order.
    const bool rows_inner = std::llabs(static_cast<long long>(s0)) <= std::llabs(static_cast<long long>(s1));
    if (objects) {
        PyObject** out = reinterpret_cast<PyObject**>(dst);
        // Cells are copied as they are, an empty (NULL) cell included, as numpy copies them; the
        // new array's cells start empty, so no reference is dropped here.
        auto put = [&](py::ssize_t c, py::ssize_t r, PyObject* v) {
            Py_XINCREF(v);
            PyObject*& slot = out[c * rows + r];
            PyObject* old = slot;
            slot = v;
            Py_XDECREF(old);
        };
        if (rows_inner) {
            for (py::ssize_t c = 0; c < k; ++c) {
                const char* col = src + columns[static_cast<std::size_t>(c)] * s1;
                for (py::ssize_t r = 0; r < rows; ++r) put(c, r, *reinterpret_cast<PyObject* const*>(col + r * s0));
            }
        } else {
            // Blocks of rows, one output column at a time within a block: the block of the source
            // stays in cache and every output column is written in order.
            for (py::ssize_t r0 = 0; r0 < rows; r0 += kBlock) {
                const py::ssize_t r1 = std::min(rows, r0 + kBlock);
                for (py::ssize_t c = 0; c < k; ++c) {
                    const char* col = src + columns[static_cast<std::size_t>(c)] * s1;
                    for (py::ssize_t r = r0; r < r1; ++r) put(c, r, *reinterpret_cast<PyObject* const*>(col + r * s0));
                }
            }
        }
    } else {
        // With the GIL held: no other thread can resize the source while it is read.
        switch (item) {
            case 1: gather_items<std::uint8_t>(src, s0, s1, columns, rows, dst, rows_inner); break;
            case 2: gather_items<std::uint16_t>(src, s0, s1, columns, rows, dst, rows_inner); break;
            case 4: gather_items<std::uint32_t>(src, s0, s1, columns, rows, dst, rows_inner); break;
            case 8: gather_items<std::uint64_t>(src, s0, s1, columns, rows, dst, rows_inner); break;
            default: gather_bytes(src, s0, s1, columns, rows, dst, item); break;
        }
    }
    PyObject* t = PyObject_GetAttrString(base.ptr(), "T");
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

}  // namespace orvane::kernels
