// Argument checks and tuple unpacking with the interpreter's wording.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace orvane {
namespace py = pybind11;

// A parameter declared with a built-in type (str, list, dict, ...): None or an object of exactly
// that type passes; anything else, an instance of a subclass included, raises the library's
// TypeError for an argument of the wrong type (raise_argument_type).
void require_exact_type(const char* param, py::handle value, PyTypeObject* type);

// `a, b, ... = obj` for exactly n items: TypeError "cannot unpack non-iterable <type> object",
// ValueError "not enough values to unpack (expected n, got k)" / "too many values to unpack
// (expected n)"; errors of the iteration itself pass through.
std::vector<py::object> unpack(py::handle obj, std::size_t n);

}  // namespace orvane
