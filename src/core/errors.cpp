/*
 * Builds and raises Python exceptions from C++. Each raise sets Python's error indicator and
 * throws py::error_already_set, so that pybind11 carries the error back to Python. The file also
 * composes the messages for wrong argument types and for tables that are not 2-D numpy arrays, and
 * it chains exceptions by cause or by context. It mirrors a bare assert that honours python -O and
 * logs with exc_info. exception_value is the shared step that turns a caught error into an
 * exception object that still carries its traceback; raise_in_context and log_with_exception both
 * go through it.
 */
#include "orvane/errors.hpp"

#include "orvane/module.hpp"

#include <pybind11/numpy.h>

namespace orvane {

// A null message calls the type with no arguments, so the exception's args are empty rather than
// holding an empty text.
py::object make_exception(py::handle type, const char* msg) {
    if (!msg) return py::reinterpret_borrow<py::object>(type)();
    return py::reinterpret_borrow<py::object>(type)(py::str(msg));
}

py::object make_exception(py::handle type, const std::string& msg) {
    return py::reinterpret_borrow<py::object>(type)(py::str(msg));
}

void raise(py::handle type, const std::string& msg) {
    PyErr_SetString(type.ptr(), msg.c_str());
    throw py::error_already_set();
}

// The message names the argument, the expected type and the class name of the value, e.g.
// "Argument 'n' has incorrect type (expected int, got str)".
void raise_argument_type(const char* name, const char* expected, py::handle value) {
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    std::string got = py::str(type.attr("__name__")).cast<std::string>();
    raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                               ", got " + got + ")");
}

const char* const kNumpyTable = "a 2-D numpy array";

std::string table_error_text(const std::string& where, py::handle X, const std::string& dims, const std::string& takes) {
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(X.ptr())));
    std::string name = py::str(type.attr("__name__")).cast<std::string>();
    return where + " expects " + takes + ", got " + (dims.empty() ? name : "a " + dims + "-D " + name);
}

// The reshape hint is added only when ndim compares equal to 1; if the comparison itself fails,
// the Python error it set is raised instead.
void raise_table_dims(const std::string& where, py::handle X, py::handle ndim, const std::string& takes) {
    std::string text = table_error_text(where, X, py::str(ndim).cast<std::string>(), takes);
    py::int_ one(1);
    int is_one = PyObject_RichCompareBool(ndim.ptr(), one.ptr(), Py_EQ);
    if (is_one < 0) throw py::error_already_set();
    if (is_one)
        text += ". Reshape your data with array.reshape(-1, 1) for a single column or array.reshape(1, -1) for a single row";
    raise(PyExc_ValueError, text);
}

// A value that is not an array raises TypeError; an array of any rank other than 2 raises
// ValueError through raise_table_dims.
void require_numpy_table(const std::string& where, py::handle X) {
    if (!py::isinstance<py::array>(X)) raise(PyExc_TypeError, table_error_text(where, X));
    const py::ssize_t nd = py::reinterpret_borrow<py::array>(X).ndim();
    if (nd != 2) raise_table_dims(where, X, py::int_(nd));
}

// An exception instance is raised with its own type; anything else is taken as an exception type
// and raised without a value.
void raise_object(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetNone(exc.ptr());
    }
    throw py::error_already_set();
}

// A cause of None clears the cause and suppresses the context, as "raise exc from None" does; an
// exception class is first instantiated with no arguments.
void raise_from(py::handle exc, py::handle cause) {
    py::object e = PyExceptionInstance_Check(exc.ptr()) ? py::reinterpret_borrow<py::object>(exc)
                                                        : py::reinterpret_borrow<py::object>(exc)();
    // PyException_SetCause steals a reference and sets __suppress_context__.
    PyException_SetCause(e.ptr(), cause.is_none() ? nullptr : cause.inc_ref().ptr());
    if (cause.is_none()) e.attr("__suppress_context__") = true;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

// The exception being handled becomes the new exception's __context__, unless it is the same
// object, which would otherwise become its own context.
void raise_in_context(py::handle exc, const py::error_already_set& handling) {
    py::object e = PyExceptionInstance_Check(exc.ptr()) ? py::reinterpret_borrow<py::object>(exc)
                                                        : py::reinterpret_borrow<py::object>(exc)();
    py::object ctx = exception_value(handling);
    if (ctx && ctx.ptr() != e.ptr()) PyException_SetContext(e.ptr(), ctx.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

void raise_in_context(py::handle type, const std::string& msg, const py::error_already_set& handling) {
    raise_in_context(make_exception(type, msg), handling);
}

bool optimize_flag() {
    return import_from("sys", "flags").attr("optimize").cast<long>() > 0;
}

// Like a bare assert statement, the check is skipped when Python runs with -O; otherwise a false
// condition raises AssertionError without a message.
void bare_assert(bool cond) {
    if (cond || optimize_flag()) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// True only for subclasses of Exception, so KeyboardInterrupt and SystemExit count as not
// ordinary.
bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object exception_value(const py::error_already_set& e) {
    // Before Python 3.12 the traceback of a fetched error travels beside the exception object, not
    // on it: put it back, so that exc_info=<exception> and re-raising keep the frames.
    py::object value = e.value();
    const py::object& tb = e.trace();
    // A traceback already on the exception is kept; PyException_GetTraceback returns a new
    // reference, hence the release.
    if (value && tb && PyExceptionInstance_Check(value.ptr())) {
        PyObject* current = PyException_GetTraceback(value.ptr());
        if (current) Py_DECREF(current);
        else if (PyException_SetTraceback(value.ptr(), tb.ptr()) < 0) throw py::error_already_set();
    }
    return value;
}

// `level` names a logger method such as "warning", and passing the exception as exc_info makes the
// log record carry its traceback.
void log_with_exception(py::handle logger, const char* level, const std::string& msg, py::handle exc) {
    logger.attr(level)(msg, py::arg("exc_info") = exc);
}

void log_with_exception(py::handle logger, const char* level, const std::string& msg,
                        const py::error_already_set& e) {
    log_with_exception(logger, level, msg, exception_value(e));
}

}  // namespace orvane
