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
    for (auto item : params) {
        if (!ops::contains(valid, item.first)) {
            py::object names = import_from("builtins", "sorted")(valid);
            raise(PyExc_ValueError, "Invalid parameter " + py::repr(item.first).cast<std::string>() +
                                        " for estimator " + ops::str(self).cast<std::string>() +
                                        ". Valid parameters are: " + py::repr(names).cast<std::string>() + ".");
        }
    }
    for (auto item : params) py::setattr(self, item.first, item.second);
}

}  // namespace orvane
