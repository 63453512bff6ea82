// orvane_libs.brivel.transforms.derivation_core: the derivation framework and the derivation
// transforms. The top level binds the imports in order, the lineage-record constants, the logger,
// resolve_basic_datatypes and the 21 classes in their definition order.
#include "derivation_core.hpp"

#include "orvane/dataset_holder.hpp"

namespace derivation_core {

namespace {
// Kept for the life of the process (never destroyed: it holds Python objects).
const LibraryCalls* g_calls = nullptr;
}  // namespace

// Sets up the derivation_core extension module. The module body imports its dependencies in order,
// defines the lineage-record constants and the logger, registers resolve_basic_datatypes, stores
// the late-bound library calls in a process-wide pointer and then builds the classes. calls()
// raises RuntimeError when read before bind_calls has run, so any helper that uses
// resolve_basic_datatypes, replace_nan_and_inf or get_json_for_name depends on that order. The
// small helpers give each transform a BrivelTransformer base, a no-argument super().__init__ call,
// uuid-suffixed identities and a marker that reports it as fitted.
const LibraryCalls& calls() {
    if (!g_calls) orvane::raise(PyExc_RuntimeError, "derivation_core is not initialised");
    return *g_calls;
}

void bind_calls(orvane::ModuleFrame& f) {
    // The object is allocated once and never freed, so the Python objects it holds outlive module
    // teardown.
    g_calls = new LibraryCalls{f.late("resolve_basic_datatypes"), f.late("DataUtils", "replace_nan_and_inf"),
                               f.late("DataUtils", "get_json_for_name")};
}

void base_init(const orvane::ClassRef& cls, py::handle self) {
    orvane::super(cls, self).attr("__init__")();
}

py::str uuid_text(const py::module_& m) {
    return orvane::ops::str(global(m, "uuid").attr("uuid4")());
}

// The result is prefix + str(middle) + "_" + a fresh uuid4 text; for example, prefix "TNoOp-" with
// middle "sq" gives "TNoOp-sq_" followed by the uuid, different on every call.
py::str identity_text(const py::module_& m, const char* prefix, py::handle middle) {
    // Joined as Python texts: a name holding a lone surrogate has no UTF-8 form.
    return py::reinterpret_borrow<py::str>(py::str(prefix) + orvane::ops::str(middle) + py::str("_") + uuid_text(m));
}

orvane::ClassBuilder brivel_class(orvane::ModuleFrame& f, const char* name) {
    // BrivelTransformer is read from the module globals, so its import must come before any class
    // is built.
    return f.cls(name, py::make_tuple(global(f.module(), "BrivelTransformer")));
}

void learns_nothing(orvane::ClassBuilder& c) {
    // Returning True makes scikit-learn's check_is_fitted accept the object without a call to fit.
    c.method("__sklearn_is_fitted__", {"self"}, [](const Args&) -> py::object { return py::bool_(true); });
}

}  // namespace derivation_core

ORVANE_MODULE(derivation_core, m) {
    using namespace derivation_core;
    orvane::ModuleFrame f(m);
    f.import("copy");
    f.import("inspect");
    f.import("logging");
    f.import("multiprocessing");
    f.import("operator");
    f.import("random");
    f.import("uuid");
    f.import_from("abc", "ABC");
    f.import_from("abc", "abstractmethod");
    f.import("numpy", "np");
    f.import("pandas", "pd");
    f.import_from("sklearn.cluster", "FeatureAgglomeration");
    f.import_from("sklearn.decomposition", "PCA");
    f.import_from("sklearn.decomposition", "FastICA");
    f.import_from("sklearn.feature_selection", "SelectKBest");
    f.import_from("sklearn.feature_selection", "f_classif");
    f.import_from("sklearn.feature_selection", "f_regression");
    f.import_from("sklearn.kernel_approximation", "Nystroem");
    f.import_from("sklearn.preprocessing", "KBinsDiscretizer");
    f.import_from("sklearn.preprocessing", "MinMaxScaler");
    f.import_from("sklearn.preprocessing", "OneHotEncoder");
    f.import_from("sklearn.preprocessing", "StandardScaler");
    f.import("orvane_libs.brivel.transforms.derivation_formulas", "fm");
    f.import("orvane_libs.utils.column_probes", "cp");
    f.import_from("orvane_libs.brivel.transforms.estimator_bridge", "BrivelTransformer");
    f.import_from("orvane_libs.utils.dtype_tools", "DataUtils");
    f.import_from("orvane_libs.utils.pipeline_kit", "VKR_raise_exception");

    f.constant("JSON_FUNCTION_NAME_TOKEN", py::str("functionName"));
    f.constant("JSON_PARAMETER_TOKEN", py::str("parameter"));
    f.constant("JSON_TYPE_TOKEN", py::str("type"));
    f.constant("JSON_TYPE_FEATURE_VALUE", py::str("feature"));
    f.constant("JSON_TYPE_FUNCTION_VALUE", py::str("function"));
    f.bind_logger();
    def_resolve_basic_datatypes(f);
    // Runs after def_resolve_basic_datatypes, whose function is one of the calls bound here.
    bind_calls(f);

    // Classes are built in this order, and each looks up earlier module globals such as
    // BrivelTransformer when it is built.
    build_abstract_space(f);
    build_singleton_space(f);
    build_candidates_space(f);
    orvane::build_dataset_class(f, "cp");
    build_make_df_ready(f);
    build_fs1(f);
    build_fs2(f);
    build_fs3(f);
    build_tproxy(f);
    build_data_utils(f);
    build_tnoop(f);
    build_ta1(f);
    build_ta2(f);
    build_nsfa(f);
    build_tgen(f);
    build_tb1(f);
    build_tb2(f);
    build_tam(f);
    build_drop_transform(f);
    build_transform_base(f);
    build_preprocess_df(f);
}
