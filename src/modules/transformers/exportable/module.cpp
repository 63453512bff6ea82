// orvane_libs.transformers.exportable: the exportable preprocessing transformers.
#include "exportable.hpp"

namespace py = pybind11;

// Runs in a fixed order: imports, then constants, then the logger, then the classes. Each
// transformer's methods read names such as `np`, `time`, `logger` and the helper functions from
// this module's globals.
ORVANE_MODULE(exportable, m) {
    orvane::ModuleFrame f(m);
    f.import("logging");
    f.import("warnings");
    f.import_from("time", "time");
    f.import("numpy", "np");
    // Kept only to read `__version__` below.
    py::object sklearn = f.import("sklearn");
    // The two bases make up the tuple that every class added at the end derives from.
    py::object BaseEstimator = f.import_from("sklearn.base", "BaseEstimator");
    py::object TransformerMixin = f.import_from("sklearn.base", "TransformerMixin");
    f.import_from("sklearn.impute", "SimpleImputer");
    f.import_from("sklearn.preprocessing", "StandardScaler");
    f.import_from("sklearn.utils.validation", "check_array");
    // Each helper is bound under its own name in the module. ColumnSelector and NumpyPermuteArray
    // look theirs up late, at transform time.
    for (const char* n : {"compress_str_column", "convert_float32", "global_missing_values_reference_list",
                          "numpy_boolean2float", "numpy_floatstr2float", "numpy_permute_array",
                          "numpy_replace_values", "numpy_select_columns", "numpy_whatis",
                          "setValueOrDefault"}) {
        f.import_from("orvane_libs.utils.pipeline_kit", n);
    }

    // The scikit-learn version family: the minor version, or "1" for any 1.x release.
    py::list version_list = sklearn.attr("__version__").attr("split")(".");
    f.constant("sklearn_version_list", version_list);
    // The family starts as the second component. For example, "0.24.2" splits into ["0", "24",
    // "2"] and gives "24", while "1.3.0" gives "1" through the test below.
    py::object family = orvane::ops::item(version_list, py::int_(1));
    if (orvane::ops::eq_text(orvane::ops::item(version_list, py::int_(0)), "1")) {
        family = orvane::ops::item(version_list, py::int_(0));
    }
    // The same family value is also handed to the categorical imputer and encoder builders.
    f.constant("global_sklearn_version_family", family);

    // Every debug switch starts off. Span reads `debug`, `debug_timings` and
    // `debug_transform_return` again on each call, so setting these module attributes later turns
    // the logging on.
    for (const char* s : {"debug_transform_return", "debug", "debug_timings", "debug_catnum",
                          "debug_date_transformer"}) {
        f.constant(s, py::bool_(false));
    }
    // Bound after the switches and before any class, because each Span writes through the module's
    // `logger`.
    f.bind_logger();

    py::tuple bases = py::make_tuple(BaseEstimator, TransformerMixin);
    exportable::add_column_selector(f, bases);
    exportable::add_numpy_column_selector(f, bases);
    exportable::add_apply_along_axis(f, bases);
    exportable::add_replace_missing(f, bases);
    exportable::add_replace_unknown(f, bases);
    exportable::add_permute_array(f, bases);
    exportable::add_opt_standard_scaler(f, bases);
    exportable::add_cat_imputer(f, bases, family);
    exportable::add_cat_encoder(f, bases, family);
    exportable::add_is_all_missing(f);
    exportable::add_num_imputer(f, bases);
    exportable::add_all_pass(f, bases);
    exportable::add_compress_strings(f, bases);
    exportable::add_floatstr2float(f, bases);
    exportable::add_dtype_converters(f, bases);
}
