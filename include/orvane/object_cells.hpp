// Checked access to the cells of a numpy object array (1-D or 2-D), for native loops that read
// and replace Python objects in place. Reference counts of replaced cells are handled here.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::kernels {
namespace py = pybind11;

class ObjectCells {
public:
    // TypeError unless `array` is a numpy array of dtype object with one or two dimensions;
    // ValueError when `writable` is asked for a read-only array. A 1-D array is one column.
    explicit ObjectCells(py::handle array, bool writable = false);

    py::ssize_t rows() const { return rows_; }
    py::ssize_t cols() const { return cols_; }

    // The object in cell (i, j), borrowed (None for an empty cell); IndexError out of range.
    PyObject* get(py::ssize_t i, py::ssize_t j) const;
    // Replaces cell (i, j) by `value`; IndexError out of range.
    void set(py::ssize_t i, py::ssize_t j, py::handle value);

    // True when `obj` is a numpy array of dtype object.
    static bool is_object_array(py::handle obj);

private:
    PyObject** cell(py::ssize_t i, py::ssize_t j) const;
    py::object array_;
    char* data_ = nullptr;
    py::ssize_t rows_ = 0, cols_ = 1;
    py::ssize_t s0_ = 0, s1_ = 0;
    bool writable_ = false;
};

}  // namespace orvane::kernels
