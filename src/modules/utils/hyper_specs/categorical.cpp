// CategoricalParameter: a parameter whose value is one of a list of categories, each coded by its
// position in the list (default last once set); outliers registered later take the codes after them.
#include "hyper_specs.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

namespace hyper_specs {
namespace {

// list(seq): always a new list (py::list(obj) would hand back a list argument itself).
py::list new_list(py::handle seq) {
    // PySequence_List builds a fresh list from any sequence or iterable. A null result means a
    // Python exception is pending, and it is rethrown as error_already_set.
    PyObject* r = PySequence_List(seq.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(r);
}

// Logs a caught Python exception at warning level through the module logger, so an unorderable
// category list is reported instead of stopping the call.
void warn_handled(const py::error_already_set& e) {
    orvane::log_with_exception(orvane::logger(), "warning", "handled exception ", e);
}

// Sorted categories with the default moved to the end. Categories that cannot be ordered against
// each other keep their given order; none of them is dropped.
py::object keep_sorted(const Args& a) {
    const py::object& self = a["self"];
    py::object def = self.attr("default");
    // Nothing is reordered until a default exists, so a parameter without a default keeps its
    // insertion order.
    if (def.is_none()) return none();
    py::object current = self.attr("list");
    // An empty category list is left as it is, and the default is not appended to it. That is how
    // bracketed() can meet a default that is not among the categories.
    if (!ops::truth(current)) return none();

    // Ensures at most one warning per call, whether the failure came from sorting or from
    // comparing with the default.
    bool warned = false;
    py::list ordered;
    try {
        // Example: list [3, 1, 2] with default 1 sorts to [1, 2, 3] and ends as [2, 3, 1], with
        // vmax 2.
        ordered = orvane::import_from("builtins", "sorted")(current);
    } catch (py::error_already_set& e) {
        // Only exceptions that is_ordinary accepts are absorbed; any other exception propagates
        // unchanged.
        if (!orvane::is_ordinary(e)) throw;
        warn_handled(e);
        warned = true;
        // Fallback: the categories keep their given order, copied into a new list.
        ordered = new_list(current);
    }
    py::list result;
    for (py::handle item : ordered) {
        // The identity test skips the default object itself without calling its comparison.
        if (item.is(def)) continue;
        bool differs = true;
        try {
            // Items equal to the default but not identical to it are dropped too, so duplicates
            // collapse into the one default appended at the end.
            differs = ops::ne(item, def);
        } catch (py::error_already_set& e) {
            // Equality with the default cannot be decided: keep the category.
            if (!orvane::is_ordinary(e)) throw;
            if (!warned) warn_handled(e);
            warned = true;
        }
        if (differs) result.append(item);
    }
    // The default always ends up last, even if it was not a category before, so its code is
    // len(list) - 1.
    result.append(def);
    py::setattr(self, "list", result);
    // Codes run from 0 to vmax after the rewrite. vmin is left as it is.
    py::setattr(self, "vmax", py::int_(static_cast<Py_ssize_t>(result.size()) - 1));
    return none();
}

py::object add(const Args& a) {
    const py::object& self = a["self"];
    const py::object& value = a["value"];
    // An empty string is never added as a category.
    if (ops::eq(value, py::str(""))) return none();
    py::object categories = self.attr("list");
    // A repeated value is ignored, so each category has exactly one code.
    if (ops::contains(categories, value)) return none();
    categories.attr("append")(value);
    // The first category sets the code range to (0, 0), and each later one raises vmax by one.
    // Example: adding 'a', 'b', 'c' gives vmin 0 and vmax 2.
    if (self.attr("vmin").is_none()) {
        py::setattr(self, "vmin", py::int_(0));
        py::setattr(self, "vmax", py::int_(0));
    } else {
        py::setattr(self, "vmax", ops::add(self.attr("vmax"), py::int_(1)));
    }
    self.attr("keep_sorted")();
    return none();
}

// Adds every element of an iterable, or the value itself when it cannot be iterated.
py::object extend(const Args& a) {
    const py::object& self = a["self"];
    const py::object& values = a["value_or_iterable"];
    // Only a TypeError from PyObject_GetIter counts as "not iterable"; then the whole value
    // becomes one category. A str is iterable, so "ab" adds 'a' and 'b' separately.
    PyObject* it = PyObject_GetIter(values.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        self.attr("add")(values);
    } else {
        py::object iter = py::reinterpret_steal<py::object>(it);
        py::object add_ = self.attr("add");
        while (PyObject* item = PyIter_Next(iter.ptr())) add_(py::reinterpret_steal<py::object>(item));
        // PyIter_Next returns null both at the end and on error; PyErr_Occurred tells the two
        // apart.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    self.attr("keep_sorted")();
    return none();
}

py::object encode(const Args& a) {
    const py::object& self = a["self"];
    const py::object& value = a["value"];
    py::object categories = self.attr("list");
    // A category encodes to its position in the list.
    if (ops::contains(categories, value)) return categories.attr("index")(value);
    py::object outliers = self.attr("outliers");
    // Outliers take the codes after the categories. Example: with 3 categories and outliers ['x',
    // 'y'], 'y' encodes to 3 + 1 = 4.
    if (ops::contains(outliers, value))
        return ops::add(py::int_(py::len(categories)), outliers.attr("index")(value));
    orvane::raise(PyExc_ValueError, py::repr(value).cast<std::string>() +
                                        " is neither a category nor a registered outlier");
}

}  // namespace

void build_categorical_parameter(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    // Takes the module's Parameter as its base, so build_parameter must already have run.
    auto c = f.cls("CategoricalParameter", py::make_tuple(m.attr("Parameter")));
    orvane::ClassRef r = c.ref();
    py::object int_type = orvane::import("builtins").attr("int");
    c.method("__init__", {"self", P("name", none()), P("values", none()), P("default", none())},
             [r, int_type](const Args& a) -> py::object {
        const py::object& self = a["self"];
        // The base constructor sets type, vmin, vmax and default to None; they are overwritten
        // below.
        orvane::super(r, self).attr("__init__")(a["name"]);
        py::setattr(self, "name", a["name"]);
        py::setattr(self, "type", int_type);
        py::setattr(self, "vmin", none());
        py::setattr(self, "vmax", none());
        py::setattr(self, "list", py::list());
        py::setattr(self, "outliers", py::list());
        // The default is set before extend, so each keep_sorted that add and extend trigger
        // already moves it to the end.
        py::setattr(self, "default", a["default"]);
        self.attr("extend")(a["values"]);
        return none();
    });
    c.method("get_as_values_list", {"self", P("size", none())}, [](const Args& a) -> py::object {
        // Returns a copy of the categories; size is ignored.
        return new_list(a["self"].attr("list"));
    });
    c.method("keep_sorted", {"self"}, keep_sorted);
    c.method("add", {"self", "value"}, add);
    c.method("extend", {"self", P("value_or_iterable", none())}, extend);
    c.method("__repr__", {"self"}, [r](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object base = orvane::super(r, self).attr("__repr__")();
        return ops::add(ops::add(base, py::str(" # ")), ops::str(self.attr("list")));
    });
    c.method("get_min_max_default_tuple", {"self"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        // The third element is vmax, not the default. Once keep_sorted has run, the default sits
        // last and its code equals vmax. Example: 3 categories with a default give (0, 2, 2).
        return py::make_tuple(self.attr("vmin"), self.attr("vmax"), self.attr("vmax"));
    });
    c.method("surround", {"self", "value"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& value = a["value"];
        // Registers an unseen value as an outlier without touching vmin or vmax. The order of
        // registration fixes each outlier's code in encode.
        if (ops::contains(self.attr("list"), value)) return none();
        py::object outliers = self.attr("outliers");
        if (ops::contains(outliers, value)) return none();
        outliers.attr("append")(value);
        return none();
    });
    c.method("encode", {"self", "value"}, encode);
    c.build();
}

}  // namespace hyper_specs
