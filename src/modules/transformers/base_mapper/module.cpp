// orvane_libs.transformers.base_mapper: OrvaneTransformer, the abstract root of the transformers.
#include "orvane/core.hpp"

namespace py = pybind11;
using orvane::Args;
using orvane::P;

namespace {

const char* const kOrvaneTransformerDoc =
    "Base class of the library's transformers.\n"
    "\n"
    "It makes explicit the two methods that TransformerMixin leaves implicit:\n"
    "fit() tunes the transformer to match the data, and transform() manipulates the data\n"
    "based on what it decided in fit().";

}  // namespace

ORVANE_MODULE(base_mapper, m) {
    orvane::ModuleFrame f(m);
    py::object ABC = f.import_from("abc", "ABC");
    f.import_from("abc", "abstractmethod");
    py::object sklearn = f.import("sklearn.base");
    py::object np = f.import("numpy", "np");
    py::object mixin = f.import_from("orvane_libs.mixins.optimization", "OptimizationParametersMixin");

    py::object ndarray = np.attr("ndarray");
    // The base order sets the MRO: ABC, then TransformerMixin, then OptimizationParametersMixin.
    py::tuple bases = py::make_tuple(ABC, sklearn.attr("base").attr("TransformerMixin"), mixin);
    // With the abc metaclass, a subclass that does not override both abstract methods cannot be
    // instantiated.
    auto c = f.cls("OrvaneTransformer", bases, kOrvaneTransformerDoc, orvane::abc_meta());
    // The placeholder bodies only return None. Subclasses supply the real behaviour and must
    // return the transformer from `fit`.
    c.abstractmethod("fit", {P("self"), P("X").ann(ndarray), P("y", py::none()).ann(ndarray)},
                     [](const Args&) { return py::object(py::none()); },
                     "Tunes the transformer to match the data; returns the transformer.");
    // The return annotation is given as text because OrvaneTransformer is only created by
    // `c.build()` below.
    c.returns(py::str("OrvaneTransformer"));
    c.abstractmethod("transform", {P("self"), P("X").ann(ndarray)},
                     [](const Args&) { return py::object(py::none()); },
                     "Manipulates the data based on what fit() decided; returns the transformed data.");
    // `transform` is annotated to return an ndarray, matching the annotation of its `X`.
    c.returns(ndarray);
    c.build();
}
