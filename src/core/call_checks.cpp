/*
 * Argument helpers for callable implementations: an exact-type check that lets None through, and a
 * fixed-count unpack of any iterable that raises the TypeError and ValueError wording of Python's
 * own tuple unpacking.
 */
#include "orvane/call_checks.hpp"

#include "orvane/errors.hpp"
#include "orvane/object_ops.hpp"

#include <string>

namespace orvane {

void require_exact_type(const char* param, py::handle value, PyTypeObject* type) {
    // Compares the type object itself, so an instance of a subclass is refused.
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return;
    raise_argument_type(param, type->tp_name, value);
}

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        // Only a TypeError from PyObject_GetIter is reworded; any other error propagates
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable " + ops::type_name(obj) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(n);
    while (true) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object held = py::reinterpret_steal<py::object>(item);
        // The surplus item is fetched before raising, so for n=2 and a five-item iterator exactly
        // three items are consumed.
        if (out.size() == n)
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        out.push_back(std::move(held));
    }
    if (out.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(out.size()) + ")");
    return out;
}

}  // namespace orvane
