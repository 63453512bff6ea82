// The scikit-learn estimator protocol for classes built in C++ without scikit-learn's
// BaseEstimator: parameters read from the constructor's own signature.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane {
namespace py = pybind11;

// {name: value} for each parameter of the instance's constructor as reached through the instance
// (`self.__init__`, so without self), in declaration order, each value taken from the instance's
// own __dict__: KeyError for a parameter that is not kept under its name.
py::dict constructor_params(py::handle self);

// set_params(**params) of scikit-learn's estimators for such a class: every key must name a
// constructor parameter (ValueError otherwise, nothing changed); the values are set as
// attributes of the same names.
void set_constructor_params(py::handle self, py::dict params);

}  // namespace orvane
