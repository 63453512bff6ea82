// Native loops over numpy arrays. Object cells are walked as PyObject* with the GIL held, keeping
// the interpreter's semantics; purely numeric loops may release the GIL.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace orvane::kernels {
namespace py = pybind11;

// The null test of pandas' isna for one object cell: None, float NaN (any float type, numpy
// scalars included), NaT (pandas and numpy datetime/timedelta) and pandas' NA. For a subclass of
// complex, Decimal or numpy's number types it may run the cell's own Python code (`cell != cell`,
// float()), which may drop the cell from the array it came from: a caller that reads the cell
// after the test holds a reference to it first.
bool is_null(PyObject* cell);

// True for a float NaN of any float type (interpreter float, numpy float scalars).
bool is_nan(PyObject* cell);

// X[:, columns] for a 2-D numpy array (exactly numpy's ndarray type) whose dtype is object or
// a plain (unstructured) value type, with `columns` plain positions already known to lie in
// 0 .. X.shape[1] - 1: the array numpy's integer-list indexing gives, in numpy's layout (a
// Fortran-ordered view of a new C-ordered (len(columns), rows) array, its base), filled in the
// source's memory order. A null object when X or the request is of another kind (no rows,
// other types, other dimensions): the caller then indexes with numpy.
py::object take_columns(py::handle X, const std::vector<py::ssize_t>& columns);

namespace detail {

// Blocks the calling thread for good (it ends with the process).
[[noreturn]] void park_thread();

// Takes the GIL back. At interpreter exit the interpreter ends a daemon thread that asks for the
// GIL by unwinding its stack; that unwind would run the destructors of the Python objects held by
// the C++ frames above, without the GIL, while the main thread tears the interpreter down (a
// crash). The thread is parked instead, as the interpreter itself does in later releases.
inline void take_gil_back(PyThreadState* state) {
#ifdef __GLIBCXX__
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
#else
    PyEval_RestoreThread(state);
#endif
}

}  // namespace detail

// Runs `body` with the GIL released; `body` must touch no Python object. Use this instead of
// py::gil_scoped_release: that one takes the GIL back in its destructor, and at interpreter exit
// taking the GIL back ends a daemon thread by unwinding its stack, which a destructor (noexcept)
// turns into an abort of the process. Here the GIL is taken back in ordinary code, and a thread
// that may no longer have it is parked rather than unwound.
template <typename F>
void without_gil(F&& body) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        body();
    } catch (...) {
        detail::take_gil_back(state);
        throw;
    }
    detail::take_gil_back(state);
}

}  // namespace orvane::kernels
