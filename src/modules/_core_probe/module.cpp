// orvane_libs._core_probe: a small private module that exercises the core layer (function
// objects, argument binding, class building, errors) for the core's own tests.
#include "orvane/core.hpp"

namespace py = pybind11;
using orvane::Args;
using orvane::P;

PYBIND11_MODULE(_core_probe, m) {
    orvane::ModuleFrame f(m);
    // Binds numpy as np in the module; the returned object is also captured by the Scaler methods
    // below.
    py::object np = f.import("numpy", "np");
    f.constant("SCALE_DEFAULT", py::float_(2.0));

    f.def("square", {"x"}, [](const Args& a) -> py::object {
        // PyNumber_Multiply uses the operand's own multiplication, so a numpy array or any type
        // with __mul__ keeps its own result type.
        PyObject* r = PyNumber_Multiply(a["x"].ptr(), a["x"].ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }, "Return x * x.");

    // A signature with every parameter kind: a is required, b defaults to 1, then extra
    // positionals, keyword-only c with no default, keyword-only d defaulting to 2, and extra
    // keywords. The returned dict shows how a call was bound.
    f.def("describe", {"a", P("b", py::int_(1)), P::varargs(), P::kwonly("c"),
                       P::kwonly("d", py::int_(2)), P::varkw()},
          [](const Args& a) -> py::object {
              py::dict d;
              d["a"] = a["a"]; d["b"] = a["b"]; d["args"] = a.varargs();
              d["c"] = a["c"]; d["d"] = a["d"]; d["kwargs"] = a.varkw();
              return d;
          });
    f.def("plain", {"x", "y", P("z", py::none())}, [](const Args& a) {
        return py::make_tuple(a["x"], a["y"], a["z"]);
    });
    // Picks one error path by name: a bare assert, an error raised from another (a set cause), one
    // raised while another is handled (a context), the same exception object logged and re-raised,
    // or a C++ standard exception. Any other value returns None.
    f.def("raising", {"how"}, [](const Args& a) -> py::object {
        std::string how = a["how"].cast<std::string>();
        if (how == "assert") orvane::bare_assert(false);
        if (how == "from") {
            try {
                orvane::raise(PyExc_KeyError, "inner");
            } catch (py::error_already_set& e) {
                orvane::raise_from(orvane::make_exception(PyExc_ValueError, "outer"), e.value());
            }
        }
        if (how == "context") {
            try {
                orvane::raise(PyExc_KeyError, "inner");
            } catch (py::error_already_set& e) {
                orvane::raise_in_context(PyExc_ValueError, "outer", e);
            }
        }
        if (how == "same") {
            py::object exc = orvane::make_exception(PyExc_RuntimeError, "kept");
            try {
                orvane::raise_object(exc);
            } catch (py::error_already_set& e) {
                // Any exception that is_ordinary rejects is rethrown at once, so only ordinary
                // ones are logged.
                if (!orvane::is_ordinary(e)) throw;
                orvane::log_with_exception(orvane::logger(), "error", "logged", e);
                throw;
            }
        }
        if (how == "cpp") throw std::out_of_range("index 7 is out of range");
        return py::none();
    });

    // A scikit-learn style transformer: multiplies its input by `factor`.
    py::object base = orvane::import_from("sklearn.base", "BaseEstimator");
    py::object mixin = orvane::import_from("sklearn.base", "TransformerMixin");
    // The mixin comes before the base, so its methods take precedence in the method order, the
    // usual scikit-learn arrangement.
    auto scaler = f.cls("Scaler", py::make_tuple(mixin, base), "Multiply every value by a factor.");
    // __init__ only stores its parameters under the same names, as scikit-learn's get_params and
    // clone expect.
    scaler.method("__init__", {"self", P("factor", py::float_(2.0)), P("copy", py::bool_(true))},
                  [](const Args& a) -> py::object {
                      a["self"].attr("factor") = a["factor"];
                      a["self"].attr("copy") = a["copy"];
                      return py::none();
                  });
    scaler.method("fit", {"self", "X", P("y", py::none())}, [np](const Args& a) -> py::object {
        py::object X = np.attr("asarray")(a["X"], py::arg("dtype") = np.attr("float64"));
        // Attributes with a trailing underscore are what scikit-learn treats as fitted state.
        a["self"].attr("n_features_in_") = X.attr("shape")[py::int_(1)];
        a["self"].attr("scale_") = a["self"].attr("factor");
        return a["self"];
    });
    scaler.method("transform", {"self", "X"}, [np](const Args& a) -> py::object {
        py::object X = np.attr("asarray")(a["X"], py::arg("dtype") = np.attr("float64"));
        PyObject* r = PyNumber_Multiply(X.ptr(), a["self"].attr("scale_").ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
    scaler.build();

    // An abstract base with one abstract hook and a concrete method that reaches it through self.
    auto abstract = f.cls("Runner", py::tuple(), "Runs a step twice.", orvane::abc_meta());
    abstract.method("__init__", {"self", P("label", py::str("runner"))}, [](const Args& a) -> py::object {
        a["self"].attr("label") = a["label"];
        return py::none();
    });
    abstract.abstractmethod("run", {"self", "x"}, [](const Args&) -> py::object {
        throw py::value_error("not implemented");
    });
    abstract.method("twice", {"self", "x"}, [](const Args& a) -> py::object {
        // run is looked up on self, so a subclass's override is what runs.
        py::object once = a["self"].attr("run")(a["x"]);
        return a["self"].attr("run")(once);
    });
    abstract.staticmethod("kind", {}, [](const Args&) { return py::str("runner"); });
    abstract.classmethod("make", {"cls", P::varargs()}, [](const Args& a) -> py::object {
        // cls is the class the method was called on, so make on a subclass builds the subclass.
        return a["cls"](*a.varargs());
    });
    abstract.build();
}
