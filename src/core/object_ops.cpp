/*
 * Small helpers that follow Python's rules for native code: testing for an attribute, fetching
 * builtins through the import cache, and unpacking an iterable with Python's own error messages.
 */
#include "orvane/object_ops.hpp"

#include "orvane/errors.hpp"
#include "orvane/module.hpp"

namespace orvane::ops {

// Only AttributeError means absent; any other error from the lookup, such as a property that
// raises, propagates.
bool has_attr(py::handle o, const char* name) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object builtin(const char* name) { return import_from("builtins", name); }

// Works like `a, b = seq`. For n = 2, [1, 2, 3] raises "too many values to unpack (expected 2)" on
// reading the third item, without draining the rest of the iterator. [1] raises "not enough values
// to unpack (expected 2, got 1)".
std::vector<py::object> unpack(py::handle seq, size_t n) {
    PyObject* it = PyObject_GetIter(seq.ptr());
    if (!it) {
        // Only a TypeError from iter() is rewritten into Python's message; other errors propagate.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(seq.ptr())->tp_name + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(n);
    while (PyObject* v = PyIter_Next(iter.ptr())) {
        // The item is owned before the size check, so a surplus item is released when the error is
        // raised.
        py::object value = py::reinterpret_steal<py::object>(v);
        if (out.size() == n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        out.push_back(std::move(value));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (out.size() < n) {
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(out.size()) + ")");
    }
    return out;
}

}  // namespace orvane::ops
