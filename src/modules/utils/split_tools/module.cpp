// orvane_libs.utils.split_tools: module frame.
#include "split_tools.hpp"

namespace py = pybind11;

// Builds the split_tools module. It exports two names through `__all__` and fills the annotation
// objects from typing, numpy and pandas. It imports the helper names the functions look up later,
// then has the holdout and target-row sources define their functions with those annotations.
ORVANE_MODULE(split_tools, m) {
    orvane::ModuleFrame f(m);
    m.attr("__all__") = py::list(py::make_tuple("make_holdout_split", "numpy_remove_missing_target_rows"));
    split_tools::Annotations t;
    t.Dict = f.import_from("typing", "Dict");
    t.Tuple = f.import_from("typing", "Tuple");
    t.Union = f.import_from("typing", "Union");
    t.List = f.import_from("typing", "List");
    t.Optional = f.import_from("typing", "Optional");
    py::object np = f.import("numpy", "np");
    py::object pd = f.import("pandas", "pd");
    t.array = f.import_from("numpy", "array");
    t.ndarray = np.attr("ndarray");
    t.DataFrame = pd.attr("DataFrame");
    f.import_from("sklearn.model_selection", "train_test_split");
    // The target-row functions look these names up in the module globals when called, so they must
    // be imported before any function runs.
    f.import_from("orvane_libs.utils.pipeline_kit", "numpy_compute_missing_indicator");
    f.import_from("orvane_libs.utils.pipeline_kit", "global_missing_values_reference_list");

    split_tools::add_holdout(f, t);
    split_tools::add_target_rows(f, t);
}
