// The dataset holder class `DatasetS`, defined with the same behaviour in more than one module.
#pragma once

#include "orvane/module.hpp"

namespace orvane {

// Builds the class `DatasetS` in the frame's module and binds it there: `DatasetS(dataframe)`
// keeps the frame in `df`; `AddNewColumns(fun)` adds "log" + name for every column (through the
// frame's `withColumn`, or as a new pandas frame with the column assigned); the static
// `GetTargetType(y)` answers "regression" when `is_not_categorical(y)` of the column-probe module,
// read from the module attribute `probes_alias` at call time, holds, else "classification".
py::object build_dataset_class(ModuleFrame& f, const char* probes_alias);

}  // namespace orvane
