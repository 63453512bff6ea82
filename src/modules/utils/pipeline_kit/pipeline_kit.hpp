// orvane_libs.utils.pipeline_kit: shared declarations of the module's source files.
//
// The module functions are created by the groups below and bound by module.cpp in the module's
// published definition order.
#pragma once

#include "orvane/core.hpp"

#include <map>
#include <string>

namespace pipeline_kit {
namespace py = pybind11;

using Defs = std::map<std::string, py::object>;

// Missing-value matching, unique values, value-kind tests, the column type detector, selection,
// permutation, replacement and conversions, the error function (arrays.cpp and its kernels).
void add_array_functions(orvane::ModuleFrame& f, Defs& defs);

// String compression, categories and constant columns, transform_row, numpy_is_column_datetime
// (columns.cpp).
void add_column_functions(orvane::ModuleFrame& f, Defs& defs);

// The static column classifier (fcplus.cpp) and the dataset holder (datasets.cpp): each builds its
// class and binds it in the module.
py::object build_fcplus(orvane::ModuleFrame& f);
py::object build_datasets(orvane::ModuleFrame& f);

}  // namespace pipeline_kit
