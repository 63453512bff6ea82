// orvane_libs.utils.hyper_specs: descriptions of tunable hyper-parameters.
#pragma once

#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

#include <vector>

namespace hyper_specs {
namespace py = pybind11;

using orvane::ops::has_attr;
using orvane::ops::unpack;

// A new reference to None, as a default value and a result.
inline py::object none() { return py::none(); }

// The six classes, in definition order.
void build_parameter(orvane::ModuleFrame& f);
void build_typed_parameters(orvane::ModuleFrame& f);
void build_categorical_parameter(orvane::ModuleFrame& f);

}  // namespace hyper_specs
