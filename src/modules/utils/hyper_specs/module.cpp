// orvane_libs.utils.hyper_specs: module frame and the functions that turn a mapping of parameter
// descriptions into the inputs of a hyper-parameter search.
#include "hyper_specs.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

namespace hyper_specs {

}  // namespace hyper_specs

namespace {

using hyper_specs::unpack;

// type(desc) is <module>.<name>
bool class_is(const py::module_& m, py::handle desc, const char* name) {
    // Compares exact types, so a subclass of the named class does not match.
    return ops::type_of(desc).is(m.attr(name));
}

}  // namespace

ORVANE_MODULE(hyper_specs, m) {
    orvane::ModuleFrame f(m);
    // uniform_integers and uniform become module attributes, which IntegerParameter and
    // FloatParameter look up when they sample.
    f.import_from("orvane_libs.utils.count_spans", "uniform_integers");
    f.import_from("scipy.stats", "uniform");
    f.bind_logger();

    // The order matters: each builder fetches classes that the earlier builders created from the
    // module's attributes.
    hyper_specs::build_parameter(f);
    hyper_specs::build_typed_parameters(f);
    hyper_specs::build_categorical_parameter(f);

    py::module_ mod = m;
    f.def("get_param_dist_from_objects", {P("param_objects", py::none()), P("size", py::int_(10))},
          [mod](const Args& a) -> py::object {
              py::dict param_dist;
              py::object items = a["param_objects"].attr("items")();
              for (py::handle pair : items) {
                  auto nd = unpack(pair, 2);
                  const py::object& name = nd[0];
                  const py::object& desc = nd[1];
                  if (class_is(mod, desc, "NullParameter")) {
                      if (param_dist.contains(name)) orvane::ops::del_item(param_dist, name);
                      continue;
                  }
                  // size is passed by keyword, so every get_as_values_list override must accept a
                  // size argument.
                  param_dist[name] = desc.attr("get_as_values_list")(py::arg("size") = a["size"]);
              }
              return std::move(param_dist);
          },
          "Candidate values per parameter: name -> description.get_as_values_list(size=size), "
          "leaving out the parameters described by a NullParameter.");

    f.def("get_param_ranges_from_objects", {P("param_objects", py::none())},
          [mod](const Args& a) -> py::object {
              py::dict param_ranges;
              py::dict param_categorical_indices;
              py::object items = a["param_objects"].attr("items")();
              for (py::handle pair : items) {
                  auto nd = unpack(pair, 2);
                  const py::object& name = nd[0];
                  const py::object& desc = nd[1];
                  // NullParameter entries are left out of both result dicts.
                  if (class_is(mod, desc, "NullParameter")) continue;
                  if (class_is(mod, desc, "CategoricalParameter")) {
                      // Stores the category list object itself rather than a copy, so later
                      // changes to the parameter show through this entry.
                      param_ranges[name] = desc.attr("list");
                      // For categories ['a', 'b', 'c'] with a default, the code range is (0, 2,
                      // 2).
                      param_categorical_indices[name] = desc.attr("get_min_max_default_tuple")();
                  } else {
                      param_ranges[name] = desc.attr("get_min_max_default_tuple")();
                  }
              }
              return py::make_tuple(param_ranges, param_categorical_indices);
          },
          "Ranges per parameter: (param_ranges, param_categorical_indices). param_ranges maps a name to "
          "the (min, max, default) tuple, or to the category list of a categorical parameter; "
          "param_categorical_indices maps each categorical parameter to its code range.");
}
