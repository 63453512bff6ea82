// QuickCodeMapper: scikit-learn's OrdinalEncoder with per-column lookup tables learned in fit
// and a native transform hook.
#include "quick_code_mapper.hpp"

#include "orvane/cells.hpp"

#include <string>

namespace quick_code_mapper {

using orvane::Args;
using orvane::P;

void build_encoder(orvane::ModuleFrame& f, const CallsPtr& calls) {
    py::object np = orvane::numpy();
    py::object base = f.get("OrdinalEncoder");
    auto cls = f.cls("QuickCodeMapper", py::make_tuple(base));
    orvane::ClassRef ref = cls.ref();

    cls.method("__init__",
               {"self", P("categories", py::str("auto")), P("dtype", np.attr("float64")),
                P("handle_unknown", py::str("error"))},
               [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::setattr(self, "categories", a["categories"]);
        py::setattr(self, "dtype", a["dtype"]);
        py::setattr(self, "handle_unknown", a["handle_unknown"]);
        if (orvane::ops::eq_text(self.attr("handle_unknown"), "error")) py::setattr(self, "unknown_value", py::none());
        return py::none();
    });

    cls.method("fit", {"self", "X", P("y", py::none())}, [ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        // scikit-learn's "use_encoded_value" reads the attribute `unknown_value`, which this class
        // takes as no parameter (the caller sets it on the encoder): refused without it, before
        // anything is learned (the constructor only stores its arguments). Other settings are
        // scikit-learn's to check.
        if (orvane::ops::eq_text(self.attr("handle_unknown"), "use_encoded_value") &&
            !orvane::ops::has_attr(self, "unknown_value"))
            orvane::raise(PyExc_ValueError,
                          "QuickCodeMapper.fit: handle_unknown takes 'error', or 'use_encoded_value' once the "
                          "attribute unknown_value is set on the encoder (QuickCodeMapper has no unknown_value "
                          "parameter: set encoder.unknown_value = -1, say, before fit); got 'use_encoded_value' "
                          "without unknown_value");
        orvane::compat::check_n_features(self, a["X"], true);
        orvane::compat::ordinal_encoder_fill_defaults(
            self, {"categories", "dtype", "handle_unknown", "unknown_value"});
        // scikit-learn's fit sorts and compares the cells, running their own Python code on the
        // array it is given; a private copy of an object array keeps that code from resizing the
        // array under it.
        orvane::super(ref, self).attr("fit")(orvane::kernels::unaliased(a["X"]));
        py::dict tables;
        py::object categories = self.attr("categories_");
        Py_ssize_t i = 0;
        for (py::handle cats : categories) {
            py::dict table;
            Py_ssize_t k = 0;
            for (py::handle c : cats) {
                if (PyDict_SetItem(table.ptr(), c.ptr(), py::int_(k).ptr()) < 0) throw py::error_already_set();
                ++k;
            }
            tables[py::int_(i)] = table;
            ++i;
        }
        py::setattr(self, "ordinalEncodingTables_", tables);
        return self;
    });

    cls.method("_transform",
               {"self", "X", P("handle_unknown", py::str("error")), P("force_all_finite", py::bool_(true)),
                P::varkw()},
               [np, calls](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        if (orvane::ops::has_attr(self, "n_features_in_")) orvane::compat::check_n_features(self, X, false);
        // The input check accepts what the caller's finiteness setting accepts (fit lets NaN in).
        py::object finite = orvane::compat::encoder_hook_finite(a["force_all_finite"], a.varkw());
        py::tuple checked_X = orvane::compat::encoder_check_X(self, X, finite);
        py::object X_list = checked_X[0];
        py::ssize_t n_samples = checked_X[1].cast<py::ssize_t>();
        py::ssize_t n_features = checked_X[2].cast<py::ssize_t>();

        py::object shape = py::make_tuple(n_samples, n_features);
        py::array X_int = np.attr("zeros")(shape, py::arg("dtype") = np.attr("int64"));
        py::array X_mask = np.attr("ones")(shape, py::arg("dtype") = py::type::of(py::bool_()));

        py::object categories = self.attr("categories_");
        py::ssize_t n_cats = py::len(categories);
        if (n_features != n_cats) {
            orvane::raise(PyExc_ValueError,
                          "The number of features in X is different to the number of features of the "
                          "fitted data. The fitted data had " + std::to_string(n_cats) +
                          " features and the X has " + std::to_string(n_features) + " features.");
        }
        bool error_on_unknown = orvane::ops::eq_text(self.attr("handle_unknown"), "error");
        py::object tables = self.attr("ordinalEncodingTables_");
        for (py::ssize_t i = 0; i < n_features; ++i) {
            py::object Xi = X_list[py::int_(i)];
            py::object cats = categories[py::int_(i)];
            // The columns are views of the caller's table, taken before the cells of the columns
            // before ran their own code (hash, ==), which may have resized the table in place.
            orvane::kernels::check_within_owner(Xi);
            orvane::kernels::check_within_owner(cats);
            py::object table = tables.is_none() ? py::none() : py::object(tables[py::int_(i)]);
            encode_column(*calls, Xi, cats, table, error_on_unknown, i, X_int, X_mask);
        }
        orvane::compat::encoder_map_infrequent(self, X_int, X_mask, a.varkw());
        return py::make_tuple(X_int, X_mask);
    });
    cls.build();
}

}  // namespace quick_code_mapper
