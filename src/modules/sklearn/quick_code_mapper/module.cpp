// orvane_libs.sklearn.quick_code_mapper: the ordinal encoding functions and QuickCodeMapper.
#include "quick_code_mapper.hpp"

ORVANE_MODULE(quick_code_mapper, m) {
    orvane::ModuleFrame f(m);
    f.import_from("sklearn.preprocessing", "OrdinalEncoder");
    f.import("numpy", "np");
    // Built after the imports and shared by the four functions and `QuickCodeMapper`, which call
    // each other through it.
    auto calls = std::make_shared<const quick_code_mapper::Calls>(f);
    quick_code_mapper::add_functions(f, calls);
    quick_code_mapper::build_encoder(f, calls);
}
