// Raising and logging exceptions the way the interpreter does.
//
// Every helper here leaves the exception set in the interpreter and throws
// py::error_already_set, which the function-object trampoline hands back to Python unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane {
namespace py = pybind11;

// Builds an exception instance: type(msg), or type() when msg is null.
py::object make_exception(py::handle type, const char* msg);
py::object make_exception(py::handle type, const std::string& msg);

// raise type(msg)
[[noreturn]] void raise(py::handle type, const std::string& msg);
// The library's TypeError for an argument of the wrong type:
// "Argument '<name>' has incorrect type (expected <expected>, got <type(value).__name__>)".
[[noreturn]] void raise_argument_type(const char* name, const char* expected, py::handle value);
// The wording of every input-table error: "<where> expects <takes>, got <type(X).__name__>", or
// "..., got a <dims>-D <type(X).__name__>" when `dims` (the input's dimension count) is given.
extern const char* const kNumpyTable;  // "a 2-D numpy array", what most table methods take
std::string table_error_text(const std::string& where, py::handle X, const std::string& dims = "",
                             const std::string& takes = kNumpyTable);
// ValueError for an input of `ndim` dimensions where two are needed, with the text above and, for
// one dimension, scikit-learn's reshape hint (which its estimator checks look for).
[[noreturn]] void raise_table_dims(const std::string& where, py::handle X, py::handle ndim,
                                   const std::string& takes = kNumpyTable);
// X is a numpy array (an ndarray or a subclass) of two dimensions: else a TypeError for another
// kind of object (a list, None, a data frame) or the ValueError above for an array of other
// dimensions.
void require_numpy_table(const std::string& where, py::handle X);

// raise exc (an exception instance or class)
[[noreturn]] void raise_object(py::handle exc);
// raise exc from cause  (cause may be None to suppress the context)
[[noreturn]] void raise_from(py::handle exc, py::handle cause);
// raise exc while `handling` is being handled: the first becomes exc.__context__.
[[noreturn]] void raise_in_context(py::handle exc, const py::error_already_set& handling);
[[noreturn]] void raise_in_context(py::handle type, const std::string& msg,
                                   const py::error_already_set& handling);

// A bare `assert cond`: AssertionError without message; skipped under python -O.
void bare_assert(bool cond);
bool optimize_flag();

// True when the caught error is an ordinary exception (an instance of Exception), the set a
// Python `except Exception:` catches.
bool is_ordinary(const py::error_already_set& e);
// The exception instance carried by a caught error, with its traceback attached (so that
// exc_info=<exception> and re-raising keep the frames on every supported Python).
py::object exception_value(const py::error_already_set& e);

// logger.<level>(msg, exc_info=exc): log with the exception attached.
void log_with_exception(py::handle logger, const char* level, const std::string& msg,
                        py::handle exc);
void log_with_exception(py::handle logger, const char* level, const std::string& msg,
                        const py::error_already_set& e);

// Runs `body` as a call from C++ that must not crash: any C++ exception becomes the matching
// Python exception. Used by the function-object trampoline. (Only the forced unwind that ends a
// thread at interpreter exit passes through.)
template <typename F>
PyObject* guarded_call(F&& body);

}  // namespace orvane

#include "orvane/detail/guarded_call.hpp"
