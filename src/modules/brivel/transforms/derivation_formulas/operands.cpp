/*
 * Reads formula arguments into the plain one-dimensional arrays that the native loops in
 * numeric_formulas.cpp index directly, and wraps their results back up. read_operands takes each
 * argument through read_operand, requiring one length and one shared series index, then checks
 * every shape again once all arguments are read. A false return sends the caller to the Python
 * expression. match_name and finish give the result the name and index that pandas would give.
 */
#include "operands.hpp"

#include "orvane/compat.hpp"
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

namespace formulas {

namespace ops = orvane::ops;

bool read_operand(py::handle obj, Operand& out) {
    static py::object ndarray = orvane::import_from("numpy", "ndarray");
    py::object values;
    if (orvane::compat::is_series(obj)) {
        values = obj.attr("values");
        out.series = true;
        out.index = obj.attr("index");
        out.name = obj.attr("name");
    } else {
        values = py::reinterpret_borrow<py::object>(obj);
    }
    // is() on the exact type rejects subclasses such as masked arrays, which take the expression
    // route.
    if (!ops::type_of(values).is(ndarray)) return false;
    out.arr = py::reinterpret_borrow<py::array>(values);
    if (out.arr.ndim() != 1) return false;
    // Set even when it is Real::None; distance and speed check the kinds themselves.
    out.kind = orvane::kernels::real_kind(out.arr);
    return true;
}

bool read_operands(std::initializer_list<py::handle> args, Operands& out) {
    for (py::handle a : args) {
        Operand op;
        if (!read_operand(a, op)) return false;
        py::ssize_t n = op.arr.shape(0);
        // The first argument fixes the length: lengths 5, 5 and 4 fail at the third.
        if (out.items.empty()) out.size = n;
        else if (n != out.size) return false;
        if (op.series) {
            if (!out.any_series) {
                out.any_series = true;
                out.index = op.index;
            } else if (!op.index.is(out.index) && !ops::truth(out.index.attr("equals")(op.index))) {
                return false;  // pandas aligns these by label
            }
        }
        out.items.push_back(std::move(op));
    }
    // Reading a later argument runs Python code (a series' attributes, an index's equals), which
    // may have resized an array read before it in place: the native loops trust these shapes.
    for (const Operand& op : out.items) {
        if (op.arr.ndim() != 1 || op.arr.shape(0) != out.size) return false;
    }
    return true;
}

py::object match_name(const py::object& a, const py::object& b) {
    if (!a) return b;
    if (!b) return a;
    if (a.is(b)) return a;
    try {
        // Names that cannot be compared (TypeError or ValueError) count as different and give
        // None; other errors propagate.
        if (ops::eq(a, b)) return a;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    return py::none();
}

py::object finish(const py::module_& mod, const Operands& operands, py::array result, const py::object& name) {
    if (!operands.any_series) return std::move(result);
    return mod.attr("pd").attr("Series")(result, py::arg("index") = operands.index,
                                         py::arg("name") = name ? name : py::none(),
                                         py::arg("copy") = false);
}

py::array as_type(const py::module_& mod, const py::array& arr, const char* dtype_name) {
    return py::reinterpret_steal<py::array>(arr.attr("astype")(mod.attr("np").attr(dtype_name)).release());
}

}  // namespace formulas
