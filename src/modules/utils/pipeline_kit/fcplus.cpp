// FCplus: static column and dataset tests.
#include "pipeline_kit.hpp"

namespace pipeline_kit {

py::object build_fcplus(orvane::ModuleFrame& f) { return f.cls("FCplus").build(); }

}  // namespace pipeline_kit
