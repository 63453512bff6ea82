// The interpreter's object operations, spelled the way Python code reads: truth value, rich
// comparisons (`a == b` taken by its truth value), membership (`x in seq`), exact type tests,
// str(), item access, unpacking and set insertion. Every failure leaves the Python error set and
// throws py::error_already_set: modules use these instead of calling the C API unchecked.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace orvane::ops {
namespace py = pybind11;

// The new reference a C API call returned, owned; a NULL result (the call failed) throws the
// error the call set. For every call that returns a new reference: `checked(PyNumber_Or(a, b))`.
inline py::object checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// bool(o)
inline bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// a <op> b, the result object itself.
inline py::object compare(py::handle a, py::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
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
inline py::str str(py::handle o) { return py::reinterpret_steal<py::str>(checked(PyObject_Str(o.ptr())).release()); }

// o == "text", by its truth value
inline bool eq_text(py::handle o, const char* text) { return eq(o, py::str(text)); }

// isinstance(o, str)
inline bool is_text(py::handle o) { return PyUnicode_Check(o.ptr()); }

// hasattr(o, name), as the interpreter answers it: AttributeError means False, any other error
// of the lookup propagates (pybind11's hasattr swallows every error).
bool has_attr(py::handle o, const char* name);

// builtins.<name> (object, float, set, ...)
py::object builtin(const char* name);

// s.add(v) for a set s (TypeError for an unhashable v). pybind11's set::add does not check.
inline void set_add(py::handle s, py::handle v) {
    if (PySet_Add(s.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// o[key] and o[key] = v through the mapping protocol (numpy indexing included).
inline py::object item(py::handle o, py::handle key) { return checked(PyObject_GetItem(o.ptr(), key.ptr())); }
inline void set_item(py::handle o, py::handle key, py::handle v) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
}
// del d[key] for a dict d
inline void del_item(py::handle d, py::handle key) {
    if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// The slice `:`
inline py::object all_slice() { return checked(PySlice_New(nullptr, nullptr, nullptr)); }
// X[:, j]
inline py::object column(py::handle X, py::handle j) { return item(X, py::make_tuple(all_slice(), j)); }

// a, b, ... = seq: exactly n items, with the interpreter's unpacking errors ("cannot unpack
// non-iterable int object", "not enough values to unpack (expected 3, got 2)", "too many
// values to unpack (expected 2)").
std::vector<py::object> unpack(py::handle seq, size_t n);

// operator.index(o); when o is no integer, TypeError: `what` followed by the name of o's type.
// o is held across the call: its __index__ may drop the last other reference to it (emptying the
// list it was read from), and the message is built from it afterwards.
inline py::object index(py::handle o, const std::string& what) {
    py::object held = py::reinterpret_borrow<py::object>(o);
    PyObject* r = PyNumber_Index(held.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, (what + type_name(held)).c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// for item in iterable: fn(item)   (fn takes a py::object; errors of the iteration are raised)
template <typename F>
void for_each(py::handle iterable, F&& fn) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()));
    if (!it) throw py::error_already_set();
    while (PyObject* raw = PyIter_Next(it.ptr())) fn(py::reinterpret_steal<py::object>(raw));
    if (PyErr_Occurred()) throw py::error_already_set();
}

// a + b, a - b
inline py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
// a | b, ~a, -a
inline py::object or_(py::handle a, py::handle b) { return checked(PyNumber_Or(a.ptr(), b.ptr())); }
inline py::object invert(py::handle a) { return checked(PyNumber_Invert(a.ptr())); }
inline py::object neg(py::handle a) { return checked(PyNumber_Negative(a.ptr())); }
// list(o)
inline py::list to_list(py::handle o) { return py::reinterpret_steal<py::list>(checked(PySequence_List(o.ptr())).release()); }

// a * b, a / b
inline py::object mul(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

}  // namespace orvane::ops
