// orvane_libs.utils.hyper_specs: descriptions of tunable hyper-parameters.
#pragma once

#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

#include <vector>

namespace hyper_specs {
namespace py = pybind11;

// The n elements of `obj`, unpacked as `a, b, ... = obj` would (same errors and wording).
std::vector<py::object> unpack(py::handle obj, size_t n);

// hasattr(obj, name): only AttributeError means "no such attribute"; other errors propagate.
bool has_attr(py::handle obj, const char* name);

// The six classes, in definition order.
void build_parameter(orvane::ModuleFrame& f);
void build_typed_parameters(orvane::ModuleFrame& f);
void build_categorical_parameter(orvane::ModuleFrame& f);

}  // namespace hyper_specs
