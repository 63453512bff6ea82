// The interpreter's object operations, spelled the way Python code reads: truth value, rich
// comparisons (`a == b` taken by its truth value), membership (`x in seq`), exact type tests and
// str(). Every failure leaves the Python error set and throws py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::ops {
namespace py = pybind11;

// bool(o)
inline bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// a <op> b, the result object itself.
inline py::object compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// bool(a <op> b), without the identity shortcut of containers.
inline bool eq(py::handle a, py::handle b) { return truth(compare(a, b, Py_EQ)); }
inline bool ne(py::handle a, py::handle b) { return truth(compare(a, b, Py_NE)); }
inline bool lt(py::handle a, py::handle b) { return truth(compare(a, b, Py_LT)); }
inline bool le(py::handle a, py::handle b) { return truth(compare(a, b, Py_LE)); }
inline bool gt(py::handle a, py::handle b) { return truth(compare(a, b, Py_GT)); }

// item in container (identity first, then equality, as list and tuple do).
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// type(o) is t
inline bool is_exact(py::handle o, PyTypeObject* t) { return Py_TYPE(o.ptr()) == t; }
inline bool is_exact_int(py::handle o) { return is_exact(o, &PyLong_Type); }
inline bool is_exact_float(py::handle o) { return is_exact(o, &PyFloat_Type); }
inline bool is_exact_bool(py::handle o) { return is_exact(o, &PyBool_Type); }
inline bool is_exact_str(py::handle o) { return is_exact(o, &PyUnicode_Type); }
inline bool is_exact_tuple(py::handle o) { return is_exact(o, &PyTuple_Type); }
inline bool is_exact_dict(py::handle o) { return is_exact(o, &PyDict_Type); }

// type(o)
inline py::object type_of(py::handle o) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())));
}

// type(o).__name__
inline std::string type_name(py::handle o) {
    return type_of(o).attr("__name__").cast<std::string>();
}

// str(o)
inline py::str str(py::handle o) {
    PyObject* r = PyObject_Str(o.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// A new reference from a C API call, or the Python error it set.
inline py::object checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// a + b, a - b
inline py::object add(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object sub(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// a * b, a / b, ~a
inline py::object mul(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object invert(py::handle a) { return checked(PyNumber_Invert(a.ptr())); }

}  // namespace orvane::ops
