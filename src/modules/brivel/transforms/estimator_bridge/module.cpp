// orvane_libs.brivel.transforms.estimator_bridge: BrivelTransformer, the base of the derivation
// transforms, selectors and frame transforms.
#include "orvane/core.hpp"
#include "orvane/estimator.hpp"
#include "orvane/object_ops.hpp"

#include <string>

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

namespace {

// The text between the first two single quotes of str(obj) ("<class 'a.b.C'>" gives a.b.C);
// objects whose text has no such pair give their module path and qualified name. Texts stay
// Python strings throughout, so any text the interpreter holds (lone surrogates included) passes.
py::str quoted_name(py::handle obj) {
    py::str text = ops::str(obj);
    py::str quote("'");
    Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    // PyUnicode_Find returns -1 when the quote is absent and -2 on error.
    Py_ssize_t first = PyUnicode_Find(text.ptr(), quote.ptr(), 0, len, 1);
    if (first == -2) throw py::error_already_set();
    // With no first quote, second stays -1, so the module-and-qualname fallback runs.
    Py_ssize_t second = first < 0 ? -1 : PyUnicode_Find(text.ptr(), quote.ptr(), first + 1, len, 1);
    if (second == -2) throw py::error_already_set();
    if (second >= 0)
        return py::reinterpret_steal<py::str>(ops::checked(PyUnicode_Substring(text.ptr(), first + 1, second)).release());
    // A class is named directly, and any other object is named by its type. For example, an
    // instance of a.b.C gives "a.b.C".
    py::object cls = PyType_Check(obj.ptr()) ? py::reinterpret_borrow<py::object>(obj) : ops::type_of(obj);
    return py::str(ops::add(ops::add(ops::str(cls.attr("__module__")), py::str(".")), ops::str(cls.attr("__qualname__"))));
}

// Keeps native recursion through nested estimators within the interpreter's recursion limit
// (a self-referencing parameter raises RecursionError instead of exhausting the C stack).
class RecursionGuard {
public:
    // A nonzero return means the limit is reached and RecursionError is already set. The
    // constructor then throws, so the destructor never runs an unmatched Leave.
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    // Copying is removed so that each Enter is matched by exactly one Leave.
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The pieces of the representation are joined as Python strings: a parameter text that UTF-8
// cannot hold (a lone surrogate) comes out as the interpreter would write it.
py::str representation(py::handle instance, const py::object& ufunc_type) {
    // The guard lives for this frame, so every nested representation() call counts one level.
    RecursionGuard guard(" while building the representation of an estimator");
    py::list pieces;
    pieces.append(quoted_name(ops::type_of(instance)));
    pieces.append(py::str("("));
    py::object params = instance.attr("get_params")();
    bool first = true;
    for (py::handle item : params.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (kv.size() != 2) orvane::raise(PyExc_ValueError, "get_params() items must be (name, value) pairs");
        py::str k = ops::str(kv[0]);
        py::object v = kv[1];
        if (!first) pieces.append(py::str(", "));
        first = false;
        pieces.append(k);
        // A ufunc value is tested first and is written by its bare quoted name. For example,
        // "<ufunc 'log'>" gives "f = numpy.log".
        if (ops::type_of(v).is(ufunc_type)) {
            pieces.append(py::str(" = numpy."));
            pieces.append(quoted_name(v));
        } else if (!PyType_Check(v.ptr()) && py::hasattr(v, "get_params")) {
            pieces.append(py::str("="));
            // Nested estimators are joined with "=" without spaces, unlike every other parameter.
            pieces.append(representation(v, ufunc_type));
        } else if (ops::is_exact_str(v)) {
            // Only exact str values get single quotes, without escaping. For example, {'a': 'b',
            // 'c': 3} gives "x.T(a = 'b', c = 3)".
            pieces.append(py::str(" = '"));
            pieces.append(v);
            pieces.append(py::str("'"));
        } else {
            pieces.append(py::str(" = "));
            pieces.append(ops::str(v));
        }
    }
    pieces.append(py::str(")"));
    return py::reinterpret_steal<py::str>(ops::checked(PyUnicode_Join(py::str("").ptr(), pieces.ptr())).release());
}

// The cap of the candidate sampling: any integral number except a boolean (Python or numpy
// integers alike). Returns false for no cap.
bool read_cap(py::handle cap, Py_ssize_t* out) {
    if (cap.is_none() || PyBool_Check(cap.ptr())) return false;
    // The import is done once per process and then cached in the static.
    static py::object integral = orvane::import_from("numbers", "Integral");
    int r = PyObject_IsInstance(cap.ptr(), integral.ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) return false;
    // PyNumber_Index accepts numpy integers as well as Python ints.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(cap.ptr()));
    if (!index) throw py::error_already_set();
    Py_ssize_t v = PyLong_AsSsize_t(index.ptr());
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        // beyond the native range: larger than any candidate count, or a negative size
        v = ops::gt(index, py::int_(0)) ? PY_SSIZE_T_MAX : -1;
    }
    *out = v;
    return true;
}

// cap distinct positions of 0 .. n-1 drawn with the instance's generator, ascending.
py::object draw_positions(py::handle self, Py_ssize_t n, Py_ssize_t cap) {
    // The draw without replacement needs cap <= n, which both callers ensure by returning early
    // when n <= cap. Sorting keeps the picks in their original order.
    py::object drawn = self.attr("rng").attr("choice")(n, cap, py::arg("replace") = false);
    drawn.attr("sort")();
    return drawn;
}

py::object join_columns(const py::object& numpy, py::handle new_cols, py::handle X, bool only_new) {
    // With no new columns, only_new gives an empty (rows, 0) float32 array so that callers still
    // get two dimensions. Otherwise X itself is returned.
    if (!ops::truth(new_cols)) {
        if (only_new) {
            py::object rows = X.attr("shape")[py::int_(0)];
            return numpy.attr("empty")(py::make_tuple(rows, 0), numpy.attr("float32"));
        }
        return py::reinterpret_borrow<py::object>(X);
    }
    py::object concatenate = numpy.attr("concatenate");
    // The new columns are placed side by side. For example, two (100, 1) columns give (100, 2),
    // and joining that with an X of (100, 5) gives (100, 7).
    py::object block = concatenate(py::tuple(py::reinterpret_borrow<py::object>(new_cols)), py::arg("axis") = 1);
    if (only_new) return block;
    return concatenate(py::make_tuple(X, block), py::arg("axis") = 1);
}

// The documentation of the candidate-space sampling method.
const char* const kDescriptorDoc =
    "\n"
    "        :param tree_desc:\n"
    "        :param max_feature_generate_one_node:\n"
    "        :return: returns list of candidates or None of this list should be generated explicitly by iterating through all combinations\n"
    "        ";

}  // namespace

ORVANE_MODULE(estimator_bridge, m) {
    orvane::ModuleFrame f(m);
    f.import("copy");
    f.import("inspect");
    f.import("numpy");
    py::object mixin = f.import_from("sklearn.base", "TransformerMixin");
    // Every instance seeds its generator from this value, so fresh instances draw the same
    // positions.
    f.constant("SEED", py::int_(33));

    py::module_ mod = m;
    auto c = f.cls("BrivelTransformer", py::make_tuple(mixin));
    orvane::ClassRef ref = c.ref();

    c.method("__init__", {"self"}, [mod, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        orvane::super(ref, self).attr("__init__")();
        py::object numpy = mod.attr("numpy");
        // SEED is read from the module at call time, so reassigning it affects only instances
        // created later.
        self.attr("rng") = numpy.attr("random").attr("default_rng")(py::arg("seed") = mod.attr("SEED"));
        return py::none();
    });

    c.method("get_params", {P("self"), P("deep", py::bool_(true))}, [](const Args& a) -> py::object {
        return orvane::constructor_params(a["self"]);
    });

    // Every call raises, whatever keyword arguments it receives.
    c.method("set_params", {"self", P::varkw("params")}, [](const Args&) -> py::object {
        orvane::raise(PyExc_NotImplementedError, "set_params not implemented yet");
    });

    c.method("__repr__", {"self"}, [ref](const Args& a) -> py::object {
        return (*ref).attr("_get_repr")(a["self"]);
    });

    c.classmethod("_get_repr", {"cls", "instance"}, [mod](const Args& a) -> py::object {
        // numpy.ufunc is looked up again on each call.
        py::object ufunc_type = mod.attr("numpy").attr("ufunc");
        return representation(a["instance"], ufunc_type);
    });

    c.method("reduce_count_of_candidates", {"self", "candidates", "max_feature_generate_one_node"},
             [](const Args& a) -> py::object {
        const py::object& candidates = a["candidates"];
        Py_ssize_t cap = 0;
        // No cap (None, a bool or a non-integral value) returns the same candidates object.
        if (!read_cap(a["max_feature_generate_one_node"], &cap)) return candidates;
        Py_ssize_t n = py::len(candidates);
        // A cap at or above the count returns the input as is. Otherwise a new list is built. For
        // example, 10 candidates and cap 3 give three items in their original order.
        if (n <= cap) return candidates;
        py::object drawn = draw_positions(a["self"], n, cap);
        py::list out;
        for (py::handle p : drawn) out.append(candidates[p]);
        return out;
    });

    c.method("reduce_count_of_candidates_from_search_space_descriptor",
             {"self", "tree_desc", "max_feature_generate_one_node"}, [](const Args& a) -> py::object {
        const py::object& desc = a["tree_desc"];
        Py_ssize_t cap = 0;
        // None here tells the caller to iterate every combination itself, as the docstring says.
        if (!read_cap(a["max_feature_generate_one_node"], &cap)) return py::none();
        py::object size = desc.attr("get_size")();
        py::object n_index = py::reinterpret_steal<py::object>(PyNumber_Index(size.ptr()));
        if (!n_index) throw py::error_already_set();
        Py_ssize_t n = PyLong_AsSsize_t(n_index.ptr());
        // A size beyond Py_ssize_t raises OverflowError here, whereas an oversized cap is clamped.
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (n <= cap) return py::none();
        py::object drawn = draw_positions(a["self"], n, cap);
        py::object get_candidate = desc.attr("get_candidate");
        py::list out;
        for (py::handle p : drawn) out.append(get_candidate(p));
        return out;
    }, kDescriptorDoc);

    c.method("get_obj_clone_or_new_class_obj", {"self", "class_or_obj"}, [mod](const Args& a) -> py::object {
        const py::object& obj = a["class_or_obj"];
        // A class is instantiated with no arguments. Any other object is deep-copied, so changes
        // to the result leave the argument untouched.
        if (PyType_Check(obj.ptr())) return obj();
        return mod.attr("copy").attr("deepcopy")(obj);
    });

    c.classmethod("safe_concat_columns", {"cls", "new_cols", "X"}, [mod](const Args& a) -> py::object {
        return join_columns(mod.attr("numpy"), a["new_cols"], a["X"], true);
    });

    c.classmethod("safe_computed_columns", {"cls", "new_cols", "X", "return_only_new"},
                  [mod](const Args& a) -> py::object {
        // Like safe_concat_columns, but return_only_new decides, by its truth value, whether X is
        // kept.
        return join_columns(mod.attr("numpy"), a["new_cols"], a["X"], ops::truth(a["return_only_new"]));
    });

    // Tags of their own: the mixin alone has none to extend in releases with tags.
    if (orvane::compat::has_sklearn_tags()) {
        // This method is defined only when the installed scikit-learn has tags.
        c.method("__sklearn_tags__", {"self"}, [](const Args&) -> py::object {
            return orvane::compat::default_transformer_tags();
        });
    }
    c.build();
}
