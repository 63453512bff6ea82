#include "orvane/kernels.hpp"

#include "orvane/module.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace orvane::kernels {
namespace {

struct NullTypes {
    PyTypeObject* np_floating = nullptr;
    PyTypeObject* np_datetime64 = nullptr;
    PyTypeObject* np_timedelta64 = nullptr;
    PyObject* pd_nat = nullptr;
    PyObject* pd_na = nullptr;
    PyTypeObject* np_complexfloating = nullptr;
    PyTypeObject* decimal = nullptr;
};

const NullTypes& null_types() {
    // Filled under the GIL, without a C++ static-initialisation guard: the imports below run Python
    // code, which can hand the GIL to another thread, and that thread must not then wait on a guard
    // while holding the GIL (a deadlock). Two threads may both fill a table; the last one is kept
    // and the other leaked, like the table itself (it lives as long as the process).
    static const NullTypes* table = nullptr;
    if (table) return *table;
    auto n = std::make_unique<NullTypes>();
    py::object np = import("numpy");
    py::object pd = import("pandas");
    n->np_floating = reinterpret_cast<PyTypeObject*>(py::object(np.attr("floating")).release().ptr());
    n->np_datetime64 = reinterpret_cast<PyTypeObject*>(py::object(np.attr("datetime64")).release().ptr());
    n->np_timedelta64 = reinterpret_cast<PyTypeObject*>(py::object(np.attr("timedelta64")).release().ptr());
    n->pd_nat = py::object(pd.attr("NaT")).release().ptr();
    n->pd_na = py::object(pd.attr("NA")).release().ptr();
    n->np_complexfloating = reinterpret_cast<PyTypeObject*>(py::object(np.attr("complexfloating")).release().ptr());
    n->decimal = reinterpret_cast<PyTypeObject*>(import_from("decimal", "Decimal").release().ptr());
    table = n.release();
    return *table;
}

}  // namespace

namespace detail {

void park_thread() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace detail

bool is_nan(PyObject* cell) {
    if (PyFloat_Check(cell)) return std::isnan(PyFloat_AS_DOUBLE(cell));
    const NullTypes& t = null_types();
    if (PyObject_TypeCheck(cell, t.np_floating)) {
        double v = PyFloat_AsDouble(cell);
        if (v == -1.0 && PyErr_Occurred()) { PyErr_Clear(); return false; }
        return std::isnan(v);
    }
    return false;
}

bool is_null(PyObject* cell) {
    if (cell == Py_None) return true;
    // Texts and ints first: their tests read the type's flags, where the float test of another
    // type walks its bases.
    if (PyUnicode_Check(cell) || PyLong_Check(cell)) return false;
    if (PyFloat_Check(cell)) return std::isnan(PyFloat_AS_DOUBLE(cell));
    const NullTypes& t = null_types();
    if (cell == t.pd_nat || cell == t.pd_na) return true;
    if (PyObject_TypeCheck(cell, t.np_floating)) return is_nan(cell);
    // Complex NaN and the Decimal NaN are null for pandas too (x != x).
    if (PyComplex_Check(cell) || PyObject_TypeCheck(cell, t.np_complexfloating) ||
        PyObject_TypeCheck(cell, t.decimal)) {
        PyObject* r = PyObject_RichCompare(cell, cell, Py_NE);  // no identity shortcut
        if (!r) { PyErr_Clear(); return false; }
        int ne = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (ne < 0) { PyErr_Clear(); return false; }
        return ne == 1;
    }
    if (PyObject_TypeCheck(cell, t.np_datetime64) || PyObject_TypeCheck(cell, t.np_timedelta64)) {
        PyObject* r = PyObject_CallMethod(import("numpy").ptr(), "isnat", "O", cell);
        if (!r) { PyErr_Clear(); return false; }
        int nat = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (nat < 0) { PyErr_Clear(); return false; }
        return nat == 1;
    }
    return false;
}

}  // namespace orvane::kernels
