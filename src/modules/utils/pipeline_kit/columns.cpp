// String compression, categories and constant columns.
#include "pipeline_kit.hpp"

namespace pipeline_kit {

void add_column_functions(orvane::ModuleFrame&, Defs&) {}

}  // namespace pipeline_kit
