// Arguments of the column formulas as the native loops see them: one-dimensional numpy arrays,
// or pandas series backed by one, all of one length and (for series) one index.
#pragma once

#include "orvane/numeric.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

namespace formulas {
namespace py = pybind11;
using orvane::kernels::Real;

struct Operand {
    py::array arr;        // the one-dimensional values
    Real kind = Real::None;
    bool series = false;
    py::object index;     // series only
    py::object name;      // series only
};

// Reads a plain numpy array (ndarray itself, not a subclass) or a series whose values are one;
// false for anything else (scalars, lists, extension arrays, other dimensions).
bool read_operand(py::handle obj, Operand& out);

// The arguments of one formula call, when all of them read as operands of one length and the
// series among them share their index.
struct Operands {
    std::vector<Operand> items;
    py::ssize_t size = 0;
    bool any_series = false;
    py::object index;
};
bool read_operands(std::initializer_list<py::handle> args, Operands& out);

// The name pandas gives the result of a binary operation: the common name of the two series,
// None when they differ; an array operand (null name) takes the other's.
py::object match_name(const py::object& a, const py::object& b);

// The result column: a series with the operands' index and `name` when any operand was a series,
// else the array itself.
py::object finish(const py::module_& mod, const Operands& ops, py::array result, const py::object& name);

// The values converted with astype(dtype_name) (a new array).
py::array as_type(const py::module_& mod, const py::array& arr, const char* dtype_name);

}  // namespace formulas
