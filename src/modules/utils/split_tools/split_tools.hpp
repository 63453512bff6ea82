// orvane_libs.utils.split_tools: shared declarations of the module's source files.
#pragma once

#include "orvane/call_checks.hpp"
#include "orvane/core.hpp"

namespace split_tools {
namespace py = pybind11;

// The annotation objects of the module frame (typing, numpy and pandas names).
struct Annotations {
    py::object Dict, Tuple, Union, List, Optional, array, ndarray, DataFrame;
};

// make_holdout_split (holdout.cpp).
void add_holdout(orvane::ModuleFrame& f, const Annotations& t);

// The target-row indicators and splits (target_rows.cpp), in definition order.
void add_target_rows(orvane::ModuleFrame& f, const Annotations& t);

}  // namespace split_tools
