// Cell-level primitives for native loops over object columns: the interpreter's int() and
// float() acceptance of one value (and float()'s value), str.isalnum, and a strided view of a
// one-dimensional numpy object array whose cells can be read and replaced.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>

namespace orvane::kernels {
namespace py = pybind11;

// int(v) succeeds: 1. int(v) raises ValueError: 0 (the error is cleared). Any other error of
// int(v) (TypeError, OverflowError, ...): -1 with that error set.
int int_parses(PyObject* v);

// float(v) succeeds: 1 and, when `out` is given, *out = float(v). float(v) raises ValueError or
// TypeError: 0 (cleared). Any other error (OverflowError for huge integers): -1 with it set.
int float_parses(PyObject* v, double* out = nullptr);

// s.isalnum() for a str instance: 1 or 0; -1 with an error set when s is not a str.
int str_isalnum(PyObject* s);

// A one-dimensional numpy array of dtype object seen as PyObject* cells (any stride). The view
// keeps the array alive.
class ObjectCells {
public:
    // `arr` must be a 1-D numpy array of dtype object (checked: TypeError otherwise).
    explicit ObjectCells(py::handle arr);
    py::ssize_t size() const { return n_; }
    PyObject* operator[](py::ssize_t i) const {
        return *reinterpret_cast<PyObject**>(data_ + i * stride_);
    }
    // Replaces cell i by `value` (reference counts kept right). The array must be writeable.
    void set(py::ssize_t i, py::handle value) const;
    const py::array& array() const { return arr_; }

private:
    py::array arr_;
    char* data_ = nullptr;
    py::ssize_t stride_ = 0;
    py::ssize_t n_ = 0;
};

// True for a numpy array (ndarray or subclass) of dtype object.
bool is_object_array(py::handle obj);

}  // namespace orvane::kernels
