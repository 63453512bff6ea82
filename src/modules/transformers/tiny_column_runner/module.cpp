// orvane_libs.transformers.tiny_column_runner: SmallDataColumnTransformer, the column transformer
// that applies one function to each referenced column (or tuple of columns) and appends the result
// as new right-hand columns.
#include "orvane/cells.hpp"
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

namespace {

// X[:, ref]
py::object column(py::handle X, py::handle ref) {
    // A slice with no start, stop or step is the full `:` slice. Ownership is stolen first, so the
    // null check below still releases nothing on failure.
    py::object slice_all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (!slice_all) throw py::error_already_set();
    // The key is the tuple (`:`, ref). An integer ref gives a 1-D column, and a list of positions
    // gives a 2-D block.
    PyObject* r = PyObject_GetItem(X.ptr(), py::make_tuple(slice_all, ref).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The 1-D columns of X at the positions of `refs`, each checked to lie in 0 .. ncols - 1.
py::object slice_into_tuple(const Args& a) {
    const py::object& X = a["X"];
    py::list columns;
    py::int_ zero(0);
    // Each position is checked with Python comparisons, so any object that compares with ints is
    // accepted. The column count is read only when 0 <= pos holds.
    for (py::handle pos : a["column_ref_tuple"]) {
        bool ok = ops::le(zero, pos);
        py::object ncols;
        if (ok) {
            ncols = X.attr("shape")[py::int_(1)];
            ok = ops::lt(pos, ncols);
        }
        if (!ok) {
            // When the first check failed, the count was never read, so it is read here for the
            // message. For example, position -1 on 5 columns fails 0 <= -1 and raises "Column out
            // of range: -1, X has 5 columns."; position 5 fails 5 < 5.
            if (!ncols) ncols = X.attr("shape")[py::int_(1)];
            orvane::raise(PyExc_AssertionError, "Column out of range: " + ops::str(pos).cast<std::string>() +
                                                    ", X has " + ops::str(ncols).cast<std::string>() +
                                                    " columns.");
        }
        // The comparisons above ran the position's own code, which may have resized the table X
        // is a view of.
        orvane::kernels::check_within_owner(X);
        columns.append(column(X, pos));
    }
    // A tuple is returned so that perform_transformation can pass the columns as separate
    // positional arguments to func.
    return py::tuple(columns);
}

}  // namespace

ORVANE_MODULE(tiny_column_runner, m) {
    orvane::ModuleFrame f(m);
    f.import("abc");
    f.import("logging");
    py::object np = f.import("numpy");
    py::object column_transformer = f.import_from("orvane_libs.transformers.field_mapper", "ColumnTransformer");
    py::object small_data = f.import_from("orvane_libs.transformers.tiny_set_mapper", "SmallDataTransformer");
    f.bind_logger();
    py::module_ mod = m;

    auto c = f.cls("SmallDataColumnTransformer", py::make_tuple(column_transformer, small_data), nullptr,
                   orvane::abc_meta());
    orvane::ClassRef r = c.ref();
    c.abstractmethod("__init__", {"self", "func", P::varargs(), P::varkw()}, [r](const Args& a) -> py::object {
        const py::object& self = a["self"];
        // func is stored before the base __init__ runs. Every other argument is forwarded
        // unchanged.
        py::setattr(self, "func", a["func"]);
        orvane::super(r, self).attr("__init__")(*a.varargs(), **a.varkw());
        return py::none();
    });

    c.method("is_colref_valid", {"self", "X", "column_ref"}, [mod](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        const py::object& ref = a["column_ref"];
        try {
            // The trial runs the full transformation, and its result is discarded.
            self.attr("perform_transformation")(X, ref);
        } catch (py::error_already_set& e) {
            // Only errors that orvane::is_ordinary accepts become False; any other error is
            // rethrown.
            if (!orvane::is_ordinary(e)) throw;
            py::object msg = py::str("Error accessing column reference {0}, X has type: {1}, error='{2}'")
                                 .attr("format")(ref, ops::type_of(X).attr("__name__"), e.value());
            mod.attr("logger").attr("warning")(msg, py::arg("exc_info") = orvane::exception_value(e));
            return py::bool_(false);
        }
        return py::bool_(true);
    }, "Whether the reference can be transformed on X, decided by a trial transformation; "
       "a failing trial is logged as a warning and gives False.");

    c.method("perform_transformation", {"self", "X", "column_ref"}, [np](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        const py::object& ref = a["column_ref"];
        py::object result;
        // There are three call forms. If the flag is true, func(X, ref) is called. A tuple ref
        // gives func(*columns), so (0, 2) calls func(X[:, 0], X[:, 2]). Any other ref gives
        // func(X[:, ref]).
        if (ops::truth(self.attr("pass_x_and_col_ref_only"))) {
            result = self.attr("func")(X, ref);
        } else if (PyTuple_Check(ref.ptr())) {
            // The call goes through self, so an override in a subclass is used. A non-tuple result
            // is converted, because PyObject_Call needs a tuple of arguments.
            py::object cols = self.attr("slice_into_tuple")(X, ref);
            if (!PyTuple_Check(cols.ptr())) {
                PyObject* t = PySequence_Tuple(cols.ptr());
                if (!t) throw py::error_already_set();
                cols = py::reinterpret_steal<py::object>(t);
            }
            PyObject* res = PyObject_Call(self.attr("func").ptr(), cols.ptr(), nullptr);
            if (!res) throw py::error_already_set();
            result = py::reinterpret_steal<py::object>(res);
        } else {
            py::object func = self.attr("func");
            orvane::kernels::check_within_owner(X);  // reading func may have run Python code
            result = func(column(X, ref));
        }
        // func is the caller's code, which may have resized the table X is a view of.
        orvane::kernels::check_within_owner(X);
        // column_stack appends the result on the right. A 1-D result adds one column, so 3 columns
        // become 4; a 2-D result adds all of its columns.
        return np.attr("column_stack")(py::make_tuple(X, result));
    }, "X with the result of func for this reference appended as new right-hand columns.");

    c.method("perform_delete", {"self", "X", "column_ref"}, [np](const Args& a) -> py::object {
        // column_ref may be one position or a list of them. axis=1 removes columns, not rows.
        return np.attr("delete")(a["X"], a["column_ref"], py::arg("axis") = 1);
    }, "X without the columns at the positions of column_ref.");

    c.method("slice_into_tuple", {"self", "X", "column_ref_tuple"}, slice_into_tuple,
             "The 1-D columns of X at the given positions, as a tuple; AssertionError for a position "
             "outside 0 .. column count - 1.");
    c.build();
}
