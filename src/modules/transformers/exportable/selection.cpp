// Column selection and reshaping: ColumnSelector, NumpyColumnSelector, NumpyApplyAlongAxis,
// NumpyPermuteArray.
#include "exportable.hpp"

#include <vector>

namespace exportable {

// Fit requires a table with `ndim` of two dimensions. Transform also takes lists or tuples of
// rows, which it logs as len(X)x1. Transform checks the column count only while activate_flag is
// true.
void add_column_selector(orvane::ModuleFrame& f, py::tuple bases) {
    // The flag is tested by the body itself: switched off, transform also clears columns_selected_flag.
    Transformer t(f, "ColumnSelector", bases, assert_in_fit | logs_fit | list_rows | check_when_active,
                  {"Selects a subset of columns for a given numpy array or subset of elements of a list"});
    // Captured so the transform can resolve `numpy_select_columns` by name when it runs.
    orvane::Globals m = t.globals();
    t.init({"self", "columns_indices_list", P("activate_flag", py::bool_(true))}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("activate_flag") = a["activate_flag"];
        self.attr("columns_indices_list") = a["columns_indices_list"];
        // Stays false until a transform runs.
        self.attr("columns_selected_flag") = py::bool_(false);
        return py::none();
    });
    // Without a body the fit only records `n_features_in_`, after its 2-D check.
    t.fit();
    t.transform([m](const py::object& self, const py::object& X) -> py::object {
        if (!truth(self.attr("activate_flag"))) {
            self.attr("columns_selected_flag") = py::bool_(false);
            return X;
        }
        // Rows given as a tuple are picked as rows given as a list are.
        py::object rows = PyTuple_Check(X.ptr()) ? py::object(py::list(X)) : X;
        // The helper must return exactly two items: the selection, then the flag kept as
        // columns_selected_flag.
        py::object pair = m.late("numpy_select_columns")(
            rows, py::arg("columns_indices_list") = self.attr("columns_indices_list"));
        std::vector<py::object> r = orvane::ops::unpack(pair, 2);
        self.attr("columns_selected_flag") = r[1];
        return r[0];
    });
    t.build();
}

// With no fit body and no assertion, fit accepts a 2-D table or equal-length rows and only counts
// columns. Transform requires a 2-D table with `ndim`.
void add_numpy_column_selector(orvane::ModuleFrame& f, py::tuple bases) {
    Transformer t(f, "NumpyColumnSelector", bases, plain, {"Selects a subset of columns of a numpy array"});
    t.init({"self", P("columns", py::none())}, [](const Args& a) -> py::object {
        // None turns into an empty list, and an empty list makes transform return X unchanged.
        a["self"].attr("columns") = or_default(a["columns"], py::list());
        return py::none();
    });
    t.fit();
    t.transform([](const py::object& self, const py::object& X) -> py::object {
        py::object columns = self.attr("columns");
        return truth(columns) ? column(X, columns) : X;
    });
    t.build();
}

// Untimed: the end line closes with ")" and shows no elapsed time.
void add_apply_along_axis(orvane::ModuleFrame& f, py::tuple bases) {
    Transformer t(f, "NumpyApplyAlongAxis", bases, untimed,
                  {"Transformer that applies a function to 1-D slices along the given axis on a subset of rows or columns"});
    orvane::Globals m = t.globals();
    t.init({"self", "func1d", P("axis", py::none()), P("index_list", py::none()), P::varargs(), P::varkw()},
           [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("func1d") = a["func1d"];
        self.attr("axis") = or_default(a["axis"], py::int_(0));
        self.attr("index_list") = or_default(a["index_list"], py::list());
        self.attr("args") = a.varargs();
        self.attr("kwargs") = a.varkw();
        return py::none();
    });
    t.fit();
    t.transform([m](const py::object& self, const py::object& X) -> py::object {
        py::object index_list = self.attr("index_list");
        py::object axis = self.attr("axis");
        // An empty index_list returns X itself, and func1d is never called.
        if (!truth(index_list)) return X;
        py::object part;
        if (eq(axis, py::int_(0))) {
            part = column(X, index_list);
        } else if (eq(axis, py::int_(1))) {
            // For example, X of shape (5, 4) with index_list [1, 3] gives a part of shape (2, 4).
            // The result covers only the listed rows, not all of X.
            part = item(X, py::make_tuple(index_list, all_slice()));
        } else {
            orvane::raise(PyExc_ValueError,
                          "NumpyApplyAlongAxis: axis must be 0 (listed columns) or 1 (listed rows), got " +
                              py::repr(axis).cast<std::string>());
        }
        py::tuple args = self.attr("args");
        py::dict kwargs = self.attr("kwargs");
        // The arguments follow np.apply_along_axis order: func1d, axis, the part, then the stored
        // extra positionals. The stored kwargs go to func1d through numpy. Using the same axis
        // means func1d sees each listed column for axis 0 and each listed row for axis 1.
        py::list call_args;
        call_args.append(self.attr("func1d"));
        call_args.append(axis);
        call_args.append(part);
        for (py::handle v : args) call_args.append(v);
        return m["np"].attr("apply_along_axis")(*py::tuple(call_args), **kwargs);
    });
    t.build();
}

void add_permute_array(orvane::ModuleFrame& f, py::tuple bases) {
    // The end line shows X's dimensions rather than the result's and ends with a newline.
    Transformer t(f, "NumpyPermuteArray", bases, newline_end | end_shows_input,
                  {"Rearranges columns or rows of a numpy array based on a list of indices"});
    orvane::Globals m = t.globals();
    t.init({"self", P("permutation_indices", py::none()), P("axis", py::none())}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("permutation_indices") = or_default(a["permutation_indices"], py::list());
        self.attr("axis") = or_default(a["axis"], py::int_(0));
        return py::none();
    });
    t.fit();
    t.transform(
        [m](const py::object& self, const py::object& X) -> py::object {
            return m.late("numpy_permute_array")(X, self.attr("permutation_indices"), self.attr("axis"));
        },
        // Always two-dimensional, reshaped after the end line.
        [](const py::object&, const py::object&, const py::object& Y) -> py::object {
            // Keeps the row count and folds the rest into columns. A result of shape (6,) becomes
            // (6, 1), and (4, 3) stays as it is.
            return Y.attr("reshape")(item(Y.attr("shape"), py::int_(0)), -1);
        });
    // Adds `__sklearn_tags__` when the installed scikit-learn supports it, then creates the class.
    t.build();
}

}  // namespace exportable
