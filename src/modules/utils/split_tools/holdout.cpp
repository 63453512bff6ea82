// make_holdout_split: training and holdout rows of a training table, stratified for the
// classification learning types (or cut by the caller's fairness-aware splitter), with the
// holdout share doubled until both parts hold more than one target value.
#include "split_tools.hpp"

#include "orvane/object_ops.hpp"

#include <string>
#include <vector>

namespace split_tools {
namespace {

namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

const char* kDoc = R"(This function is dedicated to have a backward compatibility for previous internal holdout split.

Parameters
----------
x: numpy array
    The training table, one row per sample.
y: numpy array
    The target, one label per row of x.
learning_type: str
    "classification", "binary", "multiclass" or "regression". The classification types get a
    stratified cut (or the fairness-aware cut when fairness_info is given), repeated with a doubled
    holdout share until the training and the holdout part both hold more than one label.
test_size: float
    The share of the rows reserved as holdout data.
random_state: int, default 33
    Seed of the splitter.
fairness_info: dict, default None
    {"favorable_labels": [...], "protected_attributes": [{"feature": ..., "reference_group": [...]}]},
    handed to the fairness-aware splitter of the caller's platform for the classification types.
return_only_holdout: bool, default True
    Return only the holdout part.
time_ordered_data: bool, default False
    The rows are a time series: split without shuffling (learning types other than classification).

Returns
-------
(x_holdout, y_holdout, holdout_indices) when return_only_holdout is true, else
(x_train, x_holdout, y_train, y_holdout, train_indices, holdout_indices). The indices are the 0-based
positions of the returned rows in x.)";

const char* kTooFewHoldoutRows =
    "The number of classes is greater than the number of rows reserved as holdout data. To resolve this, "
    "either increase the proportion of the holdout data, or increase the size of the data set.";

py::object positions_of(py::handle x) {
    Py_ssize_t n = PyObject_Length(x.ptr());
    if (n < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyRange_Type))(py::int_(n));
}

// float(test_size) for a number; TypeError for anything else (None included).
py::object share_of(py::handle v) {
    PyNumberMethods* nb = Py_TYPE(v.ptr())->tp_as_number;
    bool number = nb && (nb->nb_float || nb->nb_index);
    if (!number)
        orvane::raise_argument_type("test_size", "float", v);
    PyObject* r = PyNumber_Float(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool is_classification(py::handle learning_type) {
    if (!ops::is_exact_str(learning_type)) return false;
    std::string s = py::reinterpret_borrow<py::str>(learning_type);
    return s == "classification" || s == "binary" || s == "multiclass";
}

py::ssize_t distinct_count(py::handle np, py::handle labels) {
    py::object u = np.attr("unique")(labels);
    Py_ssize_t n = PyObject_Length(u.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// `from lumbra.lib.tolvik.util import fair_stratified_train_test_split`, on every call: the
// splitter belongs to the caller's platform, which may be absent (ImportError).
py::object fair_splitter() {
    const char* module = "lumbra.lib.tolvik.util";
    const char* name = "fair_stratified_train_test_split";
    py::object mod = py::module_::import(module);
    PyObject* fn = PyObject_GetAttrString(mod.ptr(), name);
    if (fn) return py::reinterpret_steal<py::object>(fn);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    orvane::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
}

}  // namespace

void add_holdout(orvane::ModuleFrame& f, const Annotations& t) {
    orvane::Globals g = f.globals();
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object float_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::object int_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    py::object bool_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object list_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
    py::object a = t.array;

    orvane::FunctionSpec spec;
    spec.qualname = "make_holdout_split";
    spec.params = {P::kwonly("x").ann(a),
                   P::kwonly("y").ann(a),
                   P::kwonly("learning_type").ann(str_t),
                   P::kwonly("test_size").ann(float_t),
                   P::kwonly("random_state", py::int_(33)).ann(int_t),
                   P::kwonly("fairness_info", py::none()).ann(t.Dict[py::make_tuple(str_t, list_t)]),
                   P::kwonly("return_only_holdout", py::bool_(true)).ann(bool_t),
                   P::kwonly("time_ordered_data", py::bool_(false)).ann(bool_t)};
    spec.return_annotation = t.Union[py::make_tuple(t.Tuple[py::make_tuple(a, a, a)],
                                                    t.Tuple[py::make_tuple(a, a, a, a, a, a)])];
    spec.doc = kDoc;
    spec.has_doc = true;
    spec.impl = [g](const Args& args) -> py::object {
        const py::object& x = args["x"];
        const py::object& y = args["y"];
        const py::object& learning_type = args["learning_type"];
        const py::object& random_state = args["random_state"];
        const py::object& fairness_info = args["fairness_info"];
        orvane::require_exact_type("learning_type", learning_type, &PyUnicode_Type);
        py::object share = share_of(args["test_size"]);
        py::object np = orvane::import("numpy");

        auto plain_cut = [&](py::handle stratify, bool shuffle, bool with_stratify) {
            py::dict kw;
            kw["test_size"] = share;
            kw["random_state"] = random_state;
            if (with_stratify) kw["stratify"] = stratify;
            kw["shuffle"] = py::bool_(shuffle);
            return orvane::unpack(g.late("train_test_split")(x, y, positions_of(x), **kw), 6);
        };

        std::vector<py::object> parts;
        if (!is_classification(learning_type)) {
            parts = plain_cut(py::none(), !ops::truth(args["time_ordered_data"]), false);
        } else {
            while (true) {
                try {
                    if (!fairness_info.is_none()) {
                        py::object splitter = fair_splitter();
                        py::dict kw;
                        kw["favorable_labels"] = fairness_info[py::str("favorable_labels")];
                        kw["protected_attributes"] = fairness_info[py::str("protected_attributes")];
                        kw["test_size"] = share;
                        kw["random_state"] = random_state;
                        parts = orvane::unpack(splitter(x, y, positions_of(x), **kw), 6);
                    } else {
                        parts = plain_cut(y, true, true);
                    }
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                    std::string text = ops::str(e.value());
                    if (text.find("test_size") != std::string::npos &&
                        text.find("should be greater or equal to the number of classes") != std::string::npos)
                        orvane::raise_from(orvane::make_exception(PyExc_ValueError, kTooFewHoldoutRows),
                                           orvane::exception_value(e));
                    if (!orvane::compat::is_too_few_class_members(text)) throw;
                    try {
                        parts = plain_cut(py::none(), true, true);
                    } catch (py::error_already_set& again) {
                        orvane::raise_in_context(orvane::exception_value(again), e);
                    }
                }
                if (distinct_count(np, parts[2]) > 1 && distinct_count(np, parts[3]) > 1) break;
                if (ops::truth(ops::compare(share, py::float_(0.5), Py_GE)))
                    orvane::raise(PyExc_ValueError, "Label distribution is too imbalanced to generate a holdout set");
                share = ops::add(share, share);
            }
        }
        if (ops::truth(args["return_only_holdout"])) return py::make_tuple(parts[1], parts[3], parts[5]);
        return py::make_tuple(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
    };
    f.def(std::move(spec));
}

}  // namespace split_tools
