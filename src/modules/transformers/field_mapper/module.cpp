// orvane_libs.transformers.field_mapper: ColumnTransformer, the abstract transformer that applies a
// per-reference hook to each listed column (or tuple of columns) of a 2-D array.
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

namespace {

// Docstring of the class, describing the three arguments that `__init__` stores as attributes of
// the same names.
const char* const kColumnTransformerDoc =
    "A transformer that acts on columns or tuples of columns.\n"
    "\n"
    "cols_to_be_transformed: a list of column indices, or of tuples of column indices, to be\n"
    "    transformed.\n"
    "pass_x_and_col_ref_only: when True, perform_transformation passes X and the column reference\n"
    "    rather than the entire column.\n"
    "delete_source_columns: when True, the source columns of the transformation are deleted.";

// Shared body of the three abstract hooks: any call that reaches it raises NotImplementedError
// with no message, so a usable subclass has to supply its own perform_transformation,
// is_colref_valid and perform_delete.
py::object not_implemented(const Args&) { orvane::raise_object(PyExc_NotImplementedError); }

}  // namespace

ORVANE_MODULE(field_mapper, m) {
    orvane::ModuleFrame f(m);
    f.import("abc");
    py::object Union = f.import_from("typing", "Union");
    py::object np = f.import("numpy", "np");
    py::object base = f.import_from("orvane_libs.transformers.base_mapper", "OrvaneTransformer");

    py::object builtins = orvane::import("builtins");
    py::object ndarray = np.attr("ndarray");
    py::object bool_t = builtins.attr("bool");
    py::object list_or_int = Union[py::make_tuple(builtins.attr("list"), builtins.attr("int"))];
    py::object tuple_or_int = Union[py::make_tuple(builtins.attr("tuple"), builtins.attr("int"))];
    // Parameter list shared by the three hooks, so each override receives X and one column
    // reference (or, for perform_delete, the whole list) positionally in that order.
    const orvane::Params hook = {P("self"), P("X").ann(ndarray), P("column_ref").ann(tuple_or_int)};

    auto c = f.cls("ColumnTransformer", py::make_tuple(base), kColumnTransformerDoc, orvane::abc_meta());
    c.method("__init__",
             {P("self"), P("cols_to_be_transformed").ann(list_or_int),
              P("pass_x_and_col_ref_only", py::bool_(false)).ann(bool_t),
              P("delete_source_columns", py::bool_(false)).ann(bool_t)},
             [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object cols = a["cols_to_be_transformed"];
        // A bare int is wrapped so that `transform` and `is_valid` can always iterate: 3 becomes
        // [3]. PyLong_Check also accepts bool, so True becomes [True]. Lists and tuples are stored
        // as given.
        if (PyLong_Check(cols.ptr())) {
            py::list one;
            one.append(cols);
            cols = one;
        }
        py::setattr(self, "cols_to_be_transformed", cols);
        py::setattr(self, "pass_x_and_col_ref_only", a["pass_x_and_col_ref_only"]);
        py::setattr(self, "delete_source_columns", a["delete_source_columns"]);
        return py::none();
    });
    c.abstractmethod("perform_transformation", hook, not_implemented,
                     "Transforms one column reference; returns the array that replaces X.");
    c.returns(ndarray);
    c.abstractmethod("is_colref_valid", hook, not_implemented,
                     "Whether one column reference can be transformed on X.");
    c.returns(bool_t);
    c.abstractmethod("perform_delete", hook, not_implemented,
                     "Returns X without the source columns named by column_ref.");
    c.returns(ndarray);

    c.method("is_valid", {P("self"), P("X").ann(ndarray)}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        // Stops at the first reference that is_colref_valid rejects, so later references are never
        // asked. An empty list gives True.
        for (py::handle ref : self.attr("cols_to_be_transformed"))
            if (!ops::truth(self.attr("is_colref_valid")(X, ref))) return py::bool_(false);
        return py::bool_(true);
    }, "True when every column reference is accepted by is_colref_valid (asked in order).");
    c.returns(bool_t);

    // Nothing is fitted and y is ignored; returning self lets fit(X).transform(X) chain.
    c.method("fit", {P("self"), P("X").ann(ndarray), P("y", py::none()).ann(ndarray)},
             [](const Args& a) -> py::object { return a["self"]; },
             "Learns nothing; returns the transformer.");
    c.returns(py::str("ColumnTransformer"));

    c.method("transform", {P("self"), P("X").ann(ndarray)}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object X = a["X"];
        // Each hook call receives the array returned by the previous one, so the transformations
        // compose in list order. For [0, (1, 2)]: X1 = perform_transformation(X, 0), then X2 =
        // perform_transformation(X1, (1, 2)).
        for (py::handle ref : self.attr("cols_to_be_transformed"))
            X = self.attr("perform_transformation")(X, ref);
        // Deletion runs once, after every transformation, and gets the whole list, so each source
        // column is still in place while the transformations read it.
        if (ops::truth(self.attr("delete_source_columns")))
            X = self.attr("perform_delete")(X, self.attr("cols_to_be_transformed"));
        return X;
    }, "Applies perform_transformation to each column reference in order, then perform_delete "
       "when delete_source_columns is true.");
    c.returns(ndarray);
    c.build();
}
