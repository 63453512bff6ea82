// orvane_libs.mixins.optimization: the hyper-parameter interface of tunable transformers.
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

// Builds OptimizationParametersMixin with no bases. Its range and distribution methods both depend
// on get_param_objects, which subclasses must supply.
ORVANE_MODULE(optimization, m) {
    orvane::ModuleFrame f(m);
    py::object Iterable = f.import_from("typing", "Iterable");
    py::object Tuple = f.import_from("typing", "Tuple");
    // These helpers are bound into the module namespace, where get_param_ranges and get_param_dist
    // look them up on each call.
    f.import_from("orvane_libs.utils.hyper_specs", "get_param_dist_from_objects");
    f.import_from("orvane_libs.utils.hyper_specs", "get_param_ranges_from_objects");

    py::module_ mod = m;
    py::object builtins = orvane::import("builtins");
    py::object dict_t = builtins.attr("dict");
    py::object str_t = builtins.attr("str");

    auto c = f.cls("OptimizationParametersMixin", py::tuple(),
                   "Detailed description of the hyperparameters that are available to optimize, "
                   "and the ability to set them");
    // Always raises NotImplementedError. get_param_ranges and get_param_dist call it first, so
    // neither works until a subclass overrides it.
    c.method("get_param_objects", {"self"}, [](const Args&) -> py::object {
        orvane::raise_object(PyExc_NotImplementedError);
    }, "The parameter mapping: parameter name -> description object (hyper_specs.Parameter family), "
       "or None. Subclasses override it.");
    c.returns(dict_t);

    // The two empty dicts are returned only when get_param_objects gives None. Otherwise the
    // helper's result is returned as it is, with no check that it is a pair.
    c.method("get_param_ranges", {"self"}, [mod](const Args& a) -> py::object {
        py::dict param_ranges;
        py::dict param_categorical_indices;
        py::object objects = a["self"].attr("get_param_objects")();
        if (!objects.is_none()) return mod.attr("get_param_ranges_from_objects")(objects);
        return py::make_tuple(param_ranges, param_categorical_indices);
    }, "(param_ranges, param_categorical_indices) of the parameter mapping.");
    c.returns(Tuple[py::make_tuple(dict_t, dict_t)]);

    // A None mapping yields an empty dict. Any other value is handed whole to
    // get_param_dist_from_objects.
    c.method("get_param_dist", {"self"}, [mod](const Args& a) -> py::object {
        py::object result = py::dict();
        py::object objects = a["self"].attr("get_param_objects")();
        if (!objects.is_none()) result = mod.attr("get_param_dist_from_objects")(objects);
        return result;
    }, "The candidate values of every parameter of the mapping (10 requested per parameter).");
    c.returns(dict_t);

    // The type check accepts None or an exact dict and refuses a dict subclass. Either way the
    // method then raises NotImplementedError.
    c.method("set_params", {P("self"), P("params").ann(dict_t)}, [](const Args& a) -> py::object {
        const py::object& params = a["params"];
        if (!params.is_none() && !ops::is_exact_dict(params))
            orvane::raise_argument_type("params", "dict", params);
        orvane::raise_object(PyExc_NotImplementedError);
    }, "Takes the hyper-parameter values to use. Subclasses override it.");
    c.returns(py::none());

    // An instance without an orvane_tags attribute gets Python's AttributeError here.
    c.method("get_tags", {"self"}, [](const Args& a) -> py::object {
        return a["self"].attr("orvane_tags");
    }, "The descriptive tags of the object (its attribute orvane_tags).");
    c.returns(Iterable[str_t]);
    c.build();
}
