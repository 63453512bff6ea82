// orvane_libs.estimators.xgboost: xgboost's gradient-boosting classifier taking and giving back
// the caller's own class labels through a LabelEncoder in front of the booster.
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
using orvane::Args;
using orvane::P;

namespace {

const char* const kUnavailable =
    "orvane_libs.estimators.XGBClassifier will be unavailable. To install, run:\n"
    "pip install 'orvane-libs[xgboost-wrapper]'";

// What reading one of the wrapper's names says when xgboost cannot be imported (after the name).
const char* const kNeedsXgboost =
    " needs the xgboost package, which is not installed. To install, run:\n"
    "pip install 'orvane-libs[xgboost-wrapper]'";

// Set in the instance while the base classifier fits on the label codes: its fit checks the codes
// it is given against `classes_`, which must then answer with the codes too.
const char* const kFittingCodes = "_fitting_label_codes";

const char* const kDoc =
    "XGBoost's gradient-boosting classifier with a label encoder in front of it.\n"
    "\n"
    "From xgboost 1.6 on, ``XGBClassifier`` no longer label-encodes its target: ``fit``\n"
    "expects the classes coded as 0 to n-1 and ``predict`` returns those codes. This class\n"
    "puts a scikit-learn ``LabelEncoder`` in front of the classifier, so that ``fit`` accepts\n"
    "unencoded labels and ``predict`` returns them, as xgboost releases before 1.6 did.\n"
    "``classes_`` holds the labels, in the order of the ``predict_proba`` columns, and the\n"
    "labels of an ``eval_set`` are encoded like the training labels.\n"
    "\n"
    "See the xgboost 1.6.0 release notes and the xgboost change that removed the built-in\n"
    "label encoder (the ``use_label_encoder`` parameter).\n";

using orvane::ops::truth;

// xgboost reads a text or a path given as data as the location of a file to load (and crashes
// on some, the empty text for one): the data must be given itself.
void refuse_location(py::handle X) {
    bool location = PyUnicode_Check(X.ptr()) || PyBytes_Check(X.ptr());
    if (!location) {
        int r = PyObject_IsInstance(X.ptr(), orvane::import_from("os", "PathLike").ptr());
        if (r < 0) throw py::error_already_set();
        location = r == 1;
    }
    if (location) orvane::raise_argument_type("X", "array-like", X);
}

// eval_set with the labels of every (X, y) pair encoded by `le`; items that are not pairs are
// left as they are, for the base classifier to report.
py::object encode_eval_set(py::handle eval_set, py::handle le) {
    if (eval_set.is_none()) return py::reinterpret_borrow<py::object>(eval_set);
    py::list out;
    for (py::handle item : eval_set) {
        if (PySequence_Check(item.ptr()) && !PyUnicode_Check(item.ptr()) && py::len(item) == 2) {
            py::object pair = py::reinterpret_borrow<py::object>(item);
            refuse_location(pair[py::int_(0)]);
            out.append(py::make_tuple(pair[py::int_(0)], le.attr("transform")(pair[py::int_(1)])));
        } else {
            out.append(item);
        }
    }
    return out;
}

// Without xgboost the names XGBClassifier and XGBClassifierBase stay out of the namespace, and the
// module's __getattr__ answers for them: an ImportError naming the extra to install, raised from
// the failed import of xgboost (a from-import passes it on as it is). Any other name gets the
// interpreter's own AttributeError.
void add_missing_wrapper(orvane::ModuleFrame& f, py::object import_error) {
    py::str module_name(f.name());
    f.def("__getattr__", {"name"}, [module_name, import_error](const Args& a) -> py::object {
        PyObject* name = a["name"].ptr();
        if (PyUnicode_Check(name)) {
            for (const char* wrapper : {"XGBClassifier", "XGBClassifierBase"}) {
                if (PyUnicode_CompareWithASCIIString(name, wrapper) == 0)
                    orvane::raise_from(orvane::make_exception(PyExc_ImportError, std::string(wrapper) + kNeedsXgboost),
                                       import_error);
            }
        }
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("module '%U' has no attribute '%S'", module_name.ptr(), name));
        if (!text) throw py::error_already_set();
        orvane::raise_object(py::reinterpret_borrow<py::object>(PyExc_AttributeError)(text));
    });
}

}  // namespace

ORVANE_MODULE(xgboost, m) {
    orvane::ModuleFrame f(m);
    f.import("logging");
    py::object label_encoder = f.import_from("sklearn.preprocessing", "LabelEncoder");
    py::object logger = f.bind_logger();

    // Absolute import of the top-level xgboost package (this module shares its name).
    py::object base;
    try {
        py::object xgb = orvane::import("xgboost");
        if (!py::hasattr(xgb, "XGBClassifier")) {
            orvane::raise(PyExc_ImportError, "cannot import name 'XGBClassifier' from 'xgboost'");
        }
        base = xgb.attr("XGBClassifier");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        orvane::log_with_exception(logger, "warning", kUnavailable, e);
        add_missing_wrapper(f, orvane::exception_value(e));
        return;
    }
    f.constant("XGBClassifierBase", base);

    auto cls = f.cls("XGBClassifier", py::make_tuple(base), kDoc);
    orvane::ClassRef ref = cls.ref();

    cls.method("__init__", {"self", P::varkw()}, [ref, label_encoder](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::setattr(self, "_le_transformer", label_encoder());
        orvane::super(ref, self).attr("__init__")(**a.varkw());
        return py::none();
    });

    cls.method("fit", {"self", "X", "y", P::varkw("fit_params")}, [ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        refuse_location(a["X"]);
        py::object le = self.attr("_le_transformer");
        le.attr("fit")(a["y"]);
        py::object codes = le.attr("transform")(a["y"]);
        py::dict fit_params = a.varkw();
        if (fit_params.contains("eval_set")) {
            fit_params["eval_set"] = encode_eval_set(fit_params["eval_set"], le);
        }
        py::dict state = self.attr("__dict__");
        state[kFittingCodes] = py::bool_(true);
        try {
            orvane::super(ref, self).attr("fit")(a["X"], codes, **fit_params);
        } catch (...) {
            if (state.contains(kFittingCodes)) orvane::ops::del_item(state, py::str(kFittingCodes));
            throw;
        }
        if (state.contains(kFittingCodes)) orvane::ops::del_item(state, py::str(kFittingCodes));
        return self;
    });

    cls.method("predict", {"self", "X", P::varkw("predict_params")}, [ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::dict predict_params = a.varkw();
        refuse_location(a["X"]);
        py::object encoded = orvane::super(ref, self).attr("predict")(a["X"], **predict_params);
        // Margins are scores, not class codes.
        if (predict_params.contains("output_margin") && truth(predict_params["output_margin"])) {
            return encoded;
        }
        return self.attr("_le_transformer").attr("inverse_transform")(encoded);
    });

    // The base's other methods that read data, with the same check in front.
    for (const char* name : {"predict_proba", "apply"}) {
        std::string method = name;
        cls.method(name, {"self", "X", P::varkw()}, [ref, method](const Args& a) -> py::object {
            refuse_location(a["X"]);
            return orvane::super(ref, a["self"]).attr(method.c_str())(a["X"], **a.varkw());
        });
    }

    cls.property("classes_", [ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::dict state = self.attr("__dict__");
        if (!state.contains(kFittingCodes) && state.contains("_le_transformer")) {
            py::object le = state["_le_transformer"];
            if (py::hasattr(le, "classes_")) return le.attr("classes_");
        }
        return orvane::super(ref, self).attr("classes_");
    });
    cls.build();
}
