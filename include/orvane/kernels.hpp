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

// Runs `body` with the GIL released; `body` must touch no Python object. Use this instead of
// py::gil_scoped_release: that one takes the GIL back in its destructor, and at interpreter exit
// taking the GIL back ends a daemon thread by unwinding its stack, which a destructor (noexcept)
// turns into an abort of the process. Here the GIL is taken back in ordinary code.
template <typename F>
void without_gil(F&& body) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        body();
    } catch (...) {
        PyEval_RestoreThread(state);
        throw;
    }
    PyEval_RestoreThread(state);
}

}  // namespace orvane::kernels
