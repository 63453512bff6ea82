// orvane_libs.utils.row_picker: row samples of a training table (the test part of one
// train_test_split), stratified on the labels when asked.
#include "orvane/call_checks.hpp"
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

#include <string>

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

namespace {

const char* kSampleDoc = R"(Performs sampling of data matrix X based on labels y using stratified sampling and shuffling options

Parameters
----------
X: pandas DataFrame or numpy array
    The table, one row per sample.
y: pandas DataFrame, Series or numpy array, default None
    The labels, one per row of X.
test_size: int or float, default None
    The size of the sample: a share of the rows (a float in (0, 1)), a number of rows (an int in
    (0, number of rows)), or None for no sampling.
random_state: int, default 33
    Seed of the splitter.
shuffle: bool, default True
    Shuffle before sampling (read only when y is None; with labels the rows are always shuffled).
stratify_flag: bool, default True
    Stratify the sample on y. When the stratified split fails because a class is too small or a
    label is infinite, an unstratified sample is drawn instead.

Returns
-------
(X_sample, y_sample, indices) when y is given, else (X_sample, indices): indices are the 0-based
positions of the sampled rows in X.)";

const char* kRowsDoc = R"(Performs sampling of data matrix X based on labels y.

Parameters
----------
X: pandas DataFrame or numpy array
    The table, one row per sample.
y: pandas DataFrame, Series or numpy array
    The labels, one per row of X (required).
train_sample_rows_test_size: int or float
    The size of the sample (see sample); None, 0 or a negative number: no sampling.
learning_type: str
    "classification" (the sample is stratified on y) or "regression".
random_state: int, default 33
    Seed of the splitter.
return_sampled_indices: bool, default True
    Also return the positions of the sampled rows.

Returns
-------
(X, y, sampled_indices) when return_sampled_indices is true, else (X, y).)";

// Wraps a built-in type object as a borrowed py::object so it can be subscripted into typing
// annotations such as Optional[int].
py::object builtin(PyTypeObject* t) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
}

// isinstance through the C API. A negative result means Python raised, for instance from an
// __instancecheck__, and that error is rethrown as a C++ exception.
bool is_instance(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `low < v < high`, as the interpreter chains it.
bool strictly_between(py::handle low, py::handle v, py::handle high) {
    // This short-circuits like the chained comparison: high is never compared when low < v is
    // already false.
    return ops::lt(low, v) && ops::lt(v, high);
}

std::string text(py::handle o) { return ops::str(o); }

// Validates test_size before any split. A float must lie strictly in (0, 1), and a Python, numpy
// or numbers.Integral integer must lie strictly in (0, num_rows). With 100 rows, 0.3 and 30 pass,
// while 1.0, 0 and 100 raise ValueError. Values of other types pass unchecked.
void check_size(py::handle test_size, py::handle num_rows, py::handle np, py::handle numbers) {
    std::string head = "Parameter 'test_size' is of type: " + text(ops::type_of(test_size));
    if (PyFloat_Check(test_size.ptr()) && !strictly_between(py::int_(0), test_size, py::int_(1)))
        orvane::raise(PyExc_ValueError,
                      head + ".It should be between 0 and 1. Its current value is: " + text(test_size));
    // A Python float fails PyLong_Check, so a value already checked as a float is not
    // range-checked a second time here.
    bool integral = PyLong_Check(test_size.ptr()) || is_instance(test_size, np.attr("integer")) ||
                    is_instance(test_size, numbers.attr("Integral"));
    if (integral && !strictly_between(py::int_(0), test_size, num_rows))
        orvane::raise(PyExc_ValueError, head + ".It should be between 0 and maximum number of 'X' rows. Its current "
                                               "value is: " + text(test_size) + ". Maximum number of rows is: " +
                                               text(num_rows));
}

// Decides whether a failed stratified split earns one unstratified retry. That happens only when
// the error text mentions "member" (a class with too few members) or "infinity".
bool has_retry_word(const py::error_already_set& e) {
    std::string t = ops::str(e.value());
    return t.find("member") != std::string::npos || t.find("infinity") != std::string::npos;
}

}  // namespace

ORVANE_MODULE(row_picker, m) {
    orvane::ModuleFrame f(m);
    orvane::Globals g = f.globals();
    // Limits star-imports of the module to the two functions defined below.
    m.attr("__all__") = py::list(py::make_tuple("sample", "numpy_sample_rows"));
    py::object numbers = f.import("numbers");
    py::object Optional = f.import_from("typing", "Optional");
    py::object Union = f.import_from("typing", "Union");
    py::object np = f.import("numpy", "np");
    py::object pd = f.import("pandas", "pd");
    // Binds train_test_split into the module globals. Both impls fetch it by name through g.late
    // inside each call.
    f.import_from("sklearn.model_selection", "train_test_split");

    // Annotation objects are built once at import and attached to the parameter specs below.
    py::object table_t = Union[py::make_tuple(pd.attr("DataFrame"), np.attr("array"))];
    py::object size_t_ = Optional[Union[py::make_tuple(builtin(&PyLong_Type), builtin(&PyFloat_Type))]];
    py::object int_t = Optional[builtin(&PyLong_Type)];
    py::object bool_t = Optional[builtin(&PyBool_Type)];

    {
        orvane::FunctionSpec spec;
        spec.qualname = "sample";
        spec.params = {P("X").ann(table_t), P("y", py::none()).ann(Optional[table_t]),
                       P("test_size", py::none()).ann(size_t_), P("random_state", py::int_(33)).ann(int_t),
                       P("shuffle", py::bool_(true)).ann(bool_t), P("stratify_flag", py::bool_(true)).ann(bool_t)};
        spec.doc = kSampleDoc;
        spec.has_doc = true;
        spec.impl = [g, np, numbers](const Args& a) -> py::object {
            py::object X = a["X"], y = a["y"], indices;
            const py::object& test_size = a["test_size"];
            const py::object& random_state = a["random_state"];
            // The row count comes from the first dimension of shape. indices starts as
            // 0..num_rows-1 so the split carries each row's original position along with it.
            py::object num_rows = X.attr("shape")[py::int_(0)];
            indices = np.attr("arange")(num_rows);
            // With no test_size nothing is split, and X and y come back whole with every index.
            if (!test_size.is_none()) {
                check_size(test_size, num_rows, np, numbers);
                if (y.is_none()) {
                    // Splitting X and indices gives (X_train, X_test, idx_train, idx_test), and
                    // the test halves at positions 1 and 3 are the sample. For example, 10 rows
                    // with test_size 0.3 give 3 rows and their 3 positions.
                    auto parts = orvane::unpack(
                        g.late("train_test_split")(X, indices, py::arg("test_size") = test_size,
                                                   py::arg("random_state") = random_state,
                                                   py::arg("shuffle") = a["shuffle"]),
                        4);
                    X = parts[1];
                    indices = parts[3];
                } else {
                    bool stratify = ops::truth(a["stratify_flag"]);
                    // Splits X, y and indices together into six parts. Shuffling is forced on,
                    // because scikit-learn's train_test_split rejects stratify when shuffle is
                    // False.
                    auto cut = [&](py::handle stratify_on) {
                        return orvane::unpack(g.late("train_test_split")(
                                                  X, y, indices, py::arg("test_size") = test_size,
                                                  py::arg("random_state") = random_state, py::arg("shuffle") = true,
                                                  py::arg("stratify") = stratify_on),
                                              6);
                    };
                    std::vector<py::object> parts;
                    try {
                        // The first attempt is stratified on y only when stratify_flag is truthy.
                        parts = cut(stratify ? py::handle(y) : py::handle(py::none()));
                    } catch (py::error_already_set& e) {
                        // A class too small to stratify, or infinite labels: one unstratified
                        // sample. Any other error is the caller's to see.
                        if (!stratify || !orvane::is_ordinary(e) || !has_retry_word(e)) throw;
                        // The retry drops stratify. If it fails too, its error is raised with the
                        // first error as context, so both appear in the traceback.
                        try {
                            parts = cut(py::none());
                        } catch (py::error_already_set& again) {
                            orvane::raise_in_context(orvane::exception_value(again), e);
                        }
                    }
                    // The test parts sit at odd positions: X_test at 1, y_test at 3 and the
                    // indices at 5.
                    X = parts[1];
                    y = parts[3];
                    indices = parts[5];
                }
            }
            // The tuple holds three items when labels were given and two otherwise, matching the
            // two documented return forms.
            if (!y.is_none()) return py::make_tuple(X, y, indices);
            return py::make_tuple(X, indices);
        };
        f.def(std::move(spec));
    }

    {
        orvane::FunctionSpec spec;
        spec.qualname = "numpy_sample_rows";
        spec.params = {P("X").ann(table_t), P("y").ann(table_t), P("train_sample_rows_test_size").ann(size_t_),
                       P("learning_type").ann(builtin(&PyUnicode_Type)), P("random_state", py::int_(33)).ann(int_t),
                       P("return_sampled_indices", py::bool_(true)).ann(builtin(&PyBool_Type))};
        spec.doc = kRowsDoc;
        spec.has_doc = true;
        spec.impl = [g](const Args& a) -> py::object {
            py::object X = a["X"], y = a["y"], sampled;
            const py::object& size = a["train_sample_rows_test_size"];
            const py::object& learning_type = a["learning_type"];
            // learning_type must be exactly str; str subclasses are rejected.
            orvane::require_exact_type("learning_type", learning_type, &PyUnicode_Type);
            // Unlike sample, this function cannot run without labels, so None is refused before
            // any work.
            if (y.is_none())
                orvane::raise(PyExc_ValueError,
                              "numpy_sample_rows() needs the labels 'y' of the rows of 'X'; got None");
            // Sampling happens only for a positive size. None, 0 or a negative value keeps every
            // row unchanged.
            if (!size.is_none() && ops::gt(size, py::int_(0))) {
                // Only the exact text "classification" stratifies. Any other string, "regression"
                // included, samples without stratification.
                bool classification = ops::eq(learning_type, py::str("classification"));
                // Calls the module's own sample by keyword, so shuffle keeps its default and
                // sample's unstratified fallback applies. Because y is never None here, exactly
                // three parts come back.
                auto parts = orvane::unpack(
                    g.late("sample")(py::arg("X") = X, py::arg("y") = y, py::arg("test_size") = size,
                                     py::arg("random_state") = a["random_state"],
                                     py::arg("stratify_flag") = classification),
                    3);
                X = parts[0];
                y = parts[1];
                sampled = parts[2];
            } else {
                // Without sampling, the positions are 0..n-1 as a plain list of ints, with n read
                // from y's row count rather than X's.
                py::ssize_t n = y.attr("shape")[py::int_(0)].cast<py::ssize_t>();
                py::list rows(n);
                for (py::ssize_t i = 0; i < n; ++i) {
                    // PyList_SET_ITEM steals the new reference into a slot of the preallocated
                    // list. Each v is therefore owned by rows and needs no decref.
                    PyObject* v = PyLong_FromSsize_t(i);
                    if (!v) throw py::error_already_set();
                    PyList_SET_ITEM(rows.ptr(), i, v);
                }
                sampled = rows;
            }
            // The positions are returned only when asked for, either sampled positions or the full
            // 0..n-1 list.
            if (ops::truth(a["return_sampled_indices"])) return py::make_tuple(X, y, sampled);
            return py::make_tuple(X, y);
        };
        f.def(std::move(spec));
    }
}
