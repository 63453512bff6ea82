// DatasetS: the dataset holder.
#include "pipeline_kit.hpp"

namespace pipeline_kit {

py::object build_datasets(orvane::ModuleFrame& f) { return f.cls("DatasetS").build(); }

}  // namespace pipeline_kit
