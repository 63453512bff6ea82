/*
 * Gives indexed, bounds-checked access to the PyObject* slots of a 1-D or 2-D numpy object array.
 * The constructor checks the array and records its data pointer, shape and byte strides. cell()
 * turns an index pair into a slot address, get() reads a slot as a borrowed object, and set()
 * replaces a slot's object while keeping reference counts right.
 */
#include "orvane/object_cells.hpp"

#include "orvane/errors.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace orvane::kernels {

// True for any ndarray, subclasses included, whose dtype kind is 'O'.
bool ObjectCells::is_object_array(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) return false;
    return py::reinterpret_borrow<py::array>(obj).dtype().kind() == 'O';
}

ObjectCells::ObjectCells(py::handle array, bool writable) : writable_(writable) {
    if (!is_object_array(array)) raise(PyExc_TypeError, "expected a numpy array of dtype object");
    auto a = py::reinterpret_borrow<py::array>(array);
    if (a.ndim() != 1 && a.ndim() != 2) {
        raise(PyExc_ValueError, "expected a 1-D or 2-D array, got " + std::to_string(a.ndim()) +
                                    " dimensions");
    }
    if (writable && !a.writeable()) raise(PyExc_ValueError, "array is read-only");
    // Holding the array keeps alive the buffer that data_ points into.
    array_ = a;
    data_ = static_cast<char*>(const_cast<void*>(a.data()));
    rows_ = a.shape(0);
    s0_ = a.strides(0);
    if (a.ndim() == 2) {
        cols_ = a.shape(1);
        s1_ = a.strides(1);
    }
}

PyObject** ObjectCells::cell(py::ssize_t i, py::ssize_t j) const {
    if (i < 0 || i >= rows_ || j < 0 || j >= cols_) {
        raise(PyExc_IndexError, "cell (" + std::to_string(i) + ", " + std::to_string(j) +
                                    ") is outside the array");
    }
    // Strides are in bytes, so views with gaps or reversed axes are addressed correctly. A
    // C-ordered 3×4 object array of 8-byte pointers has strides 32 and 8, and cell (1, 2) lies 48
    // bytes in.
    return reinterpret_cast<PyObject**>(data_ + i * s0_ + j * s1_);
}

PyObject* ObjectCells::get(py::ssize_t i, py::ssize_t j) const {
    PyObject* v = *cell(i, j);
    // Borrowed; a null slot reads as None.
    return v ? v : Py_None;
}

void ObjectCells::set(py::ssize_t i, py::ssize_t j, py::handle value) {
    if (!writable_) raise(PyExc_ValueError, "cells opened read-only");
    PyObject** p = cell(i, j);
    PyObject* old = *p;
    // The new object gains its reference before the old one loses it, so storing the object a slot
    // already holds never frees it; the old slot may be null.
    Py_INCREF(value.ptr());
    *p = value.ptr();
    Py_XDECREF(old);
}

}  // namespace orvane::kernels
