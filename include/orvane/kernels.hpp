// Native loops over numpy arrays. Object cells are walked as PyObject* with the GIL held, keeping
// the interpreter's semantics; purely numeric loops may release the GIL.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace orvane::kernels {
namespace py = pybind11;

// The null test of pandas' isna for one object cell: None, float NaN (any float type, numpy
// scalars included), NaT (pandas and numpy datetime/timedelta) and pandas' NA.
bool is_null(PyObject* cell);

// True for a float NaN of any float type (interpreter float, numpy float scalars).
bool is_nan(PyObject* cell);

}  // namespace orvane::kernels
