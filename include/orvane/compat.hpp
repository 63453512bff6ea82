// Dependency compatibility: every call whose form differs between supported versions of numpy,
// pandas and scikit-learn goes through here, so that module code never tests versions itself.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::compat {
namespace py = pybind11;

// numpy's `min` of a column with the answers of the pandas 1 era: a data frame gives the minimum
// of each column (a series; pandas 2 reduces a frame to one scalar), a series its skip-NaN minimum,
// anything else numpy.min.
py::object numpy_min(py::handle column);

// The single boolean of a one-element pandas series or frame (the removed `.bool()`): ValueError
// for other sizes or a non-boolean element, AttributeError for objects that are not pandas
// series or frames (as the method lookup would fail).
bool pandas_bool(py::handle obj);

// True for pandas.DataFrame / pandas.Series instances.
bool is_dataframe(py::handle obj);
bool is_series(py::handle obj);

// scikit-learn's version text and (major, minor).
std::string sklearn_version();
std::pair<int, int> sklearn_version_tuple();

}  // namespace orvane::compat
