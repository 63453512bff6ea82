#include "orvane/estimator.hpp"

#include "orvane/errors.hpp"
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

#include <string>

namespace orvane {

py::dict constructor_params(py::handle self) {
    py::dict out;
    // A class without a constructor of its own has no parameters (object.__init__ takes *args).
    if (ops::type_of(self).attr("__init__").is(import_from("builtins", "object").attr("__init__"))) return out;
    py::object signature = import_from("inspect", "signature")(self.attr("__init__"));
    py::object state = self.attr("__dict__");
    for (py::handle name : signature.attr("parameters")) {
        PyObject* v = PyObject_GetItem(state.ptr(), name.ptr());
        if (!v) throw py::error_already_set();
        out[name] = py::reinterpret_steal<py::object>(v);
    }
    return out;
}

void set_constructor_params(py::handle self, py::dict params) {
    py::object valid = constructor_params(self);
    // The (name, value) pairs held in a list of their own: the lookups and assignments below may
    // run Python code (a name's __hash__ or __eq__, a property setter) that changes the mapping
    // and frees what it held.
    py::list items = py::reinterpret_steal<py::list>(ops::checked(PyDict_Items(params.ptr())).release());
    for (py::handle item : items) {
        py::object name = ops::item(item, py::int_(0));
        if (!ops::contains(valid, name)) {
            py::object names = import_from("builtins", "sorted")(valid);
            raise(PyExc_ValueError, "Invalid parameter " + py::repr(name).cast<std::string>() +
                                        " for estimator " + ops::str(self).cast<std::string>() +
                                        ". Valid parameters are: " + py::repr(names).cast<std::string>() + ".");
        }
    }
    for (py::handle item : items) py::setattr(self, ops::item(item, py::int_(0)), ops::item(item, py::int_(1)));
}

}  // namespace orvane
