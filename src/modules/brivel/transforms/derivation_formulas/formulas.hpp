// The formulas of derivation_formulas (module.cpp binds them).
#pragma once

#include <pybind11/pybind11.h>

namespace formulas {
namespace py = pybind11;

py::object date_extract(const py::module_& mod, py::handle epoch);
py::object hash_pair(const py::module_& mod, py::handle x, py::handle y);
// manhattan selects |dlat| + |dlong| (m_distance); false gives the square root of the summed
// squares (distance).
py::object distance(const py::module_& mod, py::handle lat1, py::handle long1, py::handle lat2,
                    py::handle long2, bool manhattan);
// Divides d by time2 - time1 row by row; int64 time differences wrap around as numpy's do.
py::object speed(const py::module_& mod, py::handle d, py::handle time1, py::handle time2);
py::object cube(const py::module_& mod, py::handle x);
py::object sigmoid(const py::module_& mod, py::handle x);

}  // namespace formulas
