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

// numpy's str_ type (its instances are str instances whose int(), float(), split(), isalnum()
// and encode() are str's own).
PyTypeObject* numpy_str_type();
// True for an exact str or a numpy str_.
inline bool is_plain_text(PyObject* v) {
    return PyUnicode_CheckExact(v) || (PyUnicode_Check(v) && Py_TYPE(v) == numpy_str_type());
}

// s.isalnum() for a str instance: 1 or 0; -1 with an error set when s is not a str.
int str_isalnum(PyObject* s);
// s.isalnum() for a str instance, as a bool; TypeError thrown for other objects.
inline bool text_isalnum(PyObject* s) {
    int r = str_isalnum(s);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// "".join(s.split()) for a str instance: s with every whitespace character removed; s itself
// when it has none and is an exact str.
py::object remove_whitespace(PyObject* s);

// A numpy array of dtype object with one or two dimensions seen as PyObject* cells (any
// strides), for native loops that read and replace Python objects in place. The view keeps the
// array alive; reference counts of replaced cells are handled here.
class ObjectCells {
public:
    // TypeError unless `arr` is a numpy array of dtype object; ValueError for other than one or
    // two dimensions, or when `writable` is asked of a read-only array. A 1-D array is one column.
    explicit ObjectCells(py::handle arr, bool writable = false);

    py::ssize_t rows() const { return rows_; }
    py::ssize_t cols() const { return cols_; }
    // Cells of a 1-D array (the first column of a 2-D one).
    py::ssize_t size() const { return rows_; }
    // Cell i of the first column, borrowed and unchecked (for hot loops bounded by size()); an
    // empty cell (NULL, as arrays made over a zeroed buffer hold) is None, as numpy reads it.
    // A loop that runs Python code on the cell (hash, ==, str(), calls) holds a reference to it
    // first: that code may replace the cell in the array and drop the cell's last reference.
    PyObject* operator[](py::ssize_t i) const {
        PyObject* v = *reinterpret_cast<PyObject**>(data_ + i * s0_);
        return v ? v : Py_None;
    }
    // The object in cell (i, j), borrowed (None for an empty cell); IndexError out of range.
    PyObject* get(py::ssize_t i, py::ssize_t j) const;
    // Replaces cell i of the first column, or cell (i, j); IndexError out of range, ValueError
    // for a read-only array.
    void set(py::ssize_t i, py::handle value) const { set(i, 0, value); }
    void set(py::ssize_t i, py::ssize_t j, py::handle value) const;
    const py::array& array() const { return arr_; }

    static bool is_object_array(py::handle obj);

private:
    PyObject** cell(py::ssize_t i, py::ssize_t j) const;
    py::array arr_;
    char* data_ = nullptr;
    py::ssize_t rows_ = 0, cols_ = 1;
    py::ssize_t s0_ = 0, s1_ = 0;
};

// True for a numpy array (ndarray or subclass) of dtype object.
bool is_object_array(py::handle obj);

}  // namespace orvane::kernels
