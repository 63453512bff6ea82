// Numeric numpy columns seen from native loops: a strided one-dimensional view of any real numeric
// dtype (signed and unsigned integers, float32, float64; bool and other kinds excluded) and a
// dispatch on the element type, so a kernel is written once as a template over T.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>

namespace orvane::kernels {
namespace py = pybind11;

// Cells i = 0 .. size-1 of a one-dimensional strided column of T. Reads go through memcpy, so
// unaligned arrays are read safely. Holds raw pointers only: usable without the GIL while the
// caller keeps the array alive.
template <typename T>
struct Column {
    const char* data = nullptr;
    py::ssize_t stride = 0;
    py::ssize_t size = 0;
    T operator[](py::ssize_t i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof(T));
        return v;
    }
};

// The element kind of a real numeric array in native byte order, or None for any other array
// (bool, complex, float16, object, text, datetime, byte-swapped...).
enum class Real { None, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

inline Real real_kind(const py::array& a) {
    py::dtype dt = a.dtype();
    char kind = dt.kind();
    char order = dt.byteorder();
    if (order == '>') return Real::None;  // not native on the little-endian hosts we build for
    py::ssize_t size = dt.itemsize();
    if (kind == 'i') {
        switch (size) { case 1: return Real::I8; case 2: return Real::I16; case 4: return Real::I32; case 8: return Real::I64; }
    } else if (kind == 'u') {
        switch (size) { case 1: return Real::U8; case 2: return Real::U16; case 4: return Real::U32; case 8: return Real::U64; }
    } else if (kind == 'f') {
        switch (size) { case 4: return Real::F32; case 8: return Real::F64; }
    }
    return Real::None;
}

inline bool is_float(Real k) { return k == Real::F32 || k == Real::F64; }
inline bool is_integer(Real k) { return k != Real::None && !is_float(k); }

// The view of a one-dimensional array as a Column<T> (T must match the array's element type).
template <typename T>
Column<T> column_of(const py::array& a) {
    Column<T> c;
    c.data = static_cast<const char*>(a.data());
    c.size = a.ndim() == 0 ? 1 : a.shape(0);
    c.stride = a.ndim() == 0 ? 0 : a.strides(0);
    return c;
}

// Calls f(Column<T>{...}) with T the element type of the one-dimensional real numeric array `a`;
// returns false (without calling f) for any other array.
template <typename F>
bool visit_real(const py::array& a, F&& f) {
    switch (real_kind(a)) {
        case Real::I8: f(column_of<std::int8_t>(a)); return true;
        case Real::I16: f(column_of<std::int16_t>(a)); return true;
        case Real::I32: f(column_of<std::int32_t>(a)); return true;
        case Real::I64: f(column_of<std::int64_t>(a)); return true;
        case Real::U8: f(column_of<std::uint8_t>(a)); return true;
        case Real::U16: f(column_of<std::uint16_t>(a)); return true;
        case Real::U32: f(column_of<std::uint32_t>(a)); return true;
        case Real::U64: f(column_of<std::uint64_t>(a)); return true;
        case Real::F32: f(column_of<float>(a)); return true;
        case Real::F64: f(column_of<double>(a)); return true;
        case Real::None: return false;
    }
    return false;
}

// A new contiguous one-dimensional array of n elements of T.
template <typename T>
py::array_t<T> new_column(py::ssize_t n) {
    return py::array_t<T>(n);
}

}  // namespace orvane::kernels
