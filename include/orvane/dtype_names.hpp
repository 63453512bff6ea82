// The dtype-name lists of the DataUtils classes, their category words, and unique column names.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane {
namespace py = pybind11;

// New lists of numpy dtype names: the 17 numeric ones ("intc" ... "float64"), the first 14
// (integers) and the last 3 (floats).
py::list numeric_dtype_names();
py::list int_dtype_names();
py::list float_dtype_names();

// DataUtils.get_basic_types(cat) of a DataUtils class `data_utils` (its list members are called
// through the class, so a module's own class answers): "numeric", "float", "int"/"integer" give
// the class's lists, any other value a one-element list of itself.
py::object basic_dtype_names(py::handle data_utils, py::handle cat);

// `proposed`, or while it is in `existing`, `proposed` + "-" + str(randint(0, 9)) again and again.
py::object unique_column_name(py::handle proposed, py::handle existing, py::handle randint);

}  // namespace orvane
