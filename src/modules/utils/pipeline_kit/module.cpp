// orvane_libs.utils.pipeline_kit: module frame.
#include "pipeline_kit.hpp"

namespace py = pybind11;
using orvane::Args;

ORVANE_MODULE(pipeline_kit, m) {
    orvane::ModuleFrame f(m);
    f.import("datetime");
    f.import("orvane_libs.utils.column_probes", "cp");
    f.import("numbers");
    f.import("time");
    f.import("traceback");
    f.import_from("collections", "Counter");
    // The numpy module is kept here only to take its nan for the constant below.
    py::object np = f.import("numpy", "np");
    f.import("pandas", "pd");
    f.import("six");
    f.import("logging");
    f.import("hashlib");
    f.constant("global_missing_values_reference_list",
               py::make_tuple(py::str("?"), py::str(""), py::str("-"), np.attr("nan")));
    f.bind_logger();

    // The calls are made after the imports and the constant, and are shared by every function
    // group that follows; names are looked up when a function runs, not now.
    auto calls = std::make_shared<const pipeline_kit::Calls>(f);
    f.make("setValueOrDefault", {"variable", "def_value"}, [](const Args& a) -> py::object {
        // Only None falls back to the default, so a falsy value such as 0 or an empty string is
        // returned as it is.
        return a["variable"].is_none() ? a["def_value"] : a["variable"];
    });
    pipeline_kit::add_array_functions(f, calls);
    pipeline_kit::add_column_functions(f, calls);

    auto bind = [&](std::initializer_list<const char*> names) {
        for (const char* n : names) f.bind(n);
    };
    // Functions are made before they are bound, and the binding order below gives the module's
    // definition order.
    bind({"numpy_select_columns", "numpy_flatten_column", "numpy_replace_values",
          "numpy_permute_array", "numpy_floatstr2float", "setValueOrDefault", "numpy_boolean2float",
          "compress_string", "compress_str_column", "convert_float32", "numpy_whatis",
          "numpy_get_categories", "numpy_remove_second_dim", "isint",
          "numpy_is_column_monotonic_increasing", "numpy_is_column_monotonic_decreasing",
          "numpy_isintstr", "numpy_compute_missing_indicator", "numpy_isin", "indicator_mask",
          "get_unique_values", "isfloat", "numpy_column_float2str", "VKR_raise_exception",
          "numpy_putmask"});
    // The class builders bind their own classes, so the names bound after each one follow it in
    // that order.
    pipeline_kit::build_fcplus(f, calls);
    bind({"numpy_is_column_datetime"});
    pipeline_kit::build_datasets(f, calls);
    bind({"get_constant_column_indices_missingvalues", "transform_row"});
}
