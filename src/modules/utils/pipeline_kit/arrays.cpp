// Missing-value matching, unique values, value kinds, the column type detector, selection and
// conversions.
#include "pipeline_kit.hpp"

namespace pipeline_kit {

void add_array_functions(orvane::ModuleFrame&, Defs&) {}

}  // namespace pipeline_kit
