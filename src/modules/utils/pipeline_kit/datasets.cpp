// DatasetS: the dataset holder, shared with the other modules that define it (the core builds it).
#include "pipeline_kit.hpp"
#include "orvane/dataset_holder.hpp"

namespace pipeline_kit {

py::object build_datasets(orvane::ModuleFrame& f, const CallsPtr&) { return orvane::build_dataset_class(f, "cp"); }

}  // namespace pipeline_kit
