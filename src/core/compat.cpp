/*
 * Version bridges between this library and whichever pandas, numpy and scikit-learn releases are
 * installed. Most functions probe the installed release at call time, by attribute presence, by a
 * callable's signature or by a small fit. They then rename keywords, pick an entry point or fill
 * attributes, so that one code path serves several releases. Probes whose answer cannot change
 * within a process cache it in function-local static ints that start at -1, meaning not yet
 * probed. Other helpers reproduce pandas truth-value checks, recognise text-comparison errors and
 * widen the scoring options that scikit-learn's parameter validation accepts.
 */
#include "orvane/compat.hpp"

#include "orvane/object_ops.hpp"

#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <cstdio>

namespace orvane::compat {

bool is_dataframe(py::handle obj) {
    return py::isinstance(obj, import_from("pandas", "DataFrame"));
}

bool is_series(py::handle obj) { return py::isinstance(obj, import_from("pandas", "Series")); }

py::object numpy_min(py::handle column) {
    // A DataFrame reduces per column through its own min(axis=0); anything else goes to numpy.min,
    // which with no axis reduces all elements to one value.
    if (is_dataframe(column)) return column.attr("min")(py::arg("axis") = 0);
    return import("numpy").attr("min")(column);
}

// Gives a truth value only for a Series or DataFrame holding exactly one element that is a Python
// or numpy bool; other object types get an AttributeError worded like a missing bool attribute.
bool pandas_bool(py::handle obj) {
    bool series = is_series(obj);
    if (!series && !is_dataframe(obj)) {
        std::string tn = py::str(py::type::handle_of(obj).attr("__name__"));
        raise(PyExc_AttributeError, "'" + tn + "' object has no attribute 'bool'");
    }
    py::object values = obj.attr("values");
    // Counts the elements after flattening: a 1x1 DataFrame passes, while a two-element Series or
    // an empty one raises the ambiguity error.
    if (py::len(values.attr("ravel")()) != 1) {
        std::string tn = series ? "Series" : "DataFrame";
        raise(PyExc_ValueError, "The truth value of a " + tn +
                                    " is ambiguous. Use a.empty, a.bool(), a.item(), a.any() or a.all().");
    }
    py::object v = values.attr("ravel")()[py::int_(0)];
    py::object np = import("numpy");
    // A numeric single element such as 1 or 1.0 is refused even though it has a truth value.
    if (!py::isinstance<py::bool_>(v) && !py::isinstance(v, np.attr("bool_"))) {
        raise(PyExc_ValueError, std::string("bool cannot act on a non-boolean single element ") +
                                    (series ? "Series" : "DataFrame"));
    }
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string sklearn_version() { return import("sklearn").attr("__version__").cast<std::string>(); }

std::pair<int, int> sklearn_version_tuple() {
    std::string v = sklearn_version();
    int major = 0, minor = 0;
    // Fields that fail to parse stay 0: "1.4.2" gives (1, 4), "1.5.dev0" gives (1, 5), and a text
    // with no leading number gives (0, 0).
    std::sscanf(v.c_str(), "%d.%d", &major, &minor);
    return {major, minor};
}

namespace {

// 1 when the callable's signature has a parameter `name`, 0 when not.
bool has_parameter(py::handle callable, const char* name) {
    py::object params = import_from("inspect", "signature")(callable).attr("parameters");
    // The containment test on the parameters mapping checks parameter names.
    int r = PySequence_Contains(params.ptr(), py::str(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Renames keyword `from` to `to` in kwargs when the callable lacks `from` but has `to`.
void rename_keyword(py::handle callable, py::dict& kwargs, const char* from, const char* to,
                    int& cache) {
    if (!kwargs.contains(from)) return;
    // The probe runs once per cache variable, the first time the keyword appears. For example,
    // force_all_finite passed to a check_array that only knows ensure_all_finite sets cache to 1,
    // and the value moves to the new key.
    if (cache < 0) cache = (!has_parameter(callable, from) && has_parameter(callable, to)) ? 1 : 0;
    if (cache == 1) {
        py::object v = kwargs[from];
        // The old key is removed before the new one is set, so the callable never receives both.
        if (PyDict_DelItemString(kwargs.ptr(), from) < 0) throw py::error_already_set();
        kwargs[to] = v;
    }
}

// The caller's dict is never changed; renames apply to this shallow copy.
py::dict copy_dict(const py::dict& d) {
    PyObject* c = PyDict_Copy(d.ptr());
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(c);
}

}  // namespace

void check_n_features(py::handle estimator, py::handle X, bool reset) {
    py::object validation = import("sklearn.utils.validation");
    // The module-level helper is tried first, and the estimator's own method otherwise.
    if (py::hasattr(validation, "_check_n_features")) {
        validation.attr("_check_n_features")(estimator, X, py::arg("reset") = reset);
    } else {
        estimator.attr("_check_n_features")(X, py::arg("reset") = reset);
    }
}

py::object check_array(py::handle X, py::dict kwargs) {
    // There is one flag per direction, and at most one rename can fire, because each needs the
    // callable to lack the source keyword and have the target.
    static int to_ensure = -1, to_force = -1;  // plain flags: the installed release never changes
    py::object fn = import_from("sklearn.utils.validation", "check_array");
    py::dict kw = copy_dict(kwargs);
    rename_keyword(fn, kw, "force_all_finite", "ensure_all_finite", to_ensure);
    rename_keyword(fn, kw, "ensure_all_finite", "force_all_finite", to_force);
    return fn(X, **kw);
}

py::object one_hot_encoder(py::dict kwargs) {
    static int to_output = -1, to_sparse = -1;
    py::object cls = import_from("sklearn.preprocessing", "OneHotEncoder");
    py::dict kw = copy_dict(kwargs);
    rename_keyword(cls, kw, "sparse", "sparse_output", to_output);
    rename_keyword(cls, kw, "sparse_output", "sparse", to_sparse);
    return cls(**kw);
}

bool one_hot_dense(py::handle encoder) {
    // Whichever attribute the encoder has decides the name; dense means the flag is falsy, e.g.
    // sparse_output=False gives true.
    const char* name = py::hasattr(encoder, "sparse_output") ? "sparse_output" : "sparse";
    int r = PyObject_Not(encoder.attr(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// True when transform output is "default". The estimator's own per-instance setting wins over the
// global config, and a release without get_config or without the setting counts as default.
bool default_transform_output(py::handle estimator) {
    py::module_ sklearn = py::module_::import("sklearn");
    if (!py::hasattr(sklearn, "get_config")) return true;
    py::object setting;
    py::object own = py::getattr(estimator, "_sklearn_output_config", py::none());
    if (PyDict_Check(own.ptr())) {
        PyObject* v = PyDict_GetItemString(own.ptr(), "transform");  // borrowed; no error for a str key
        if (v) setting = py::reinterpret_borrow<py::object>(v);
    }
    if (!setting) {
        py::object config = sklearn.attr("get_config")();
        // A config that is not a dict counts as non-default.
        if (!PyDict_Check(config.ptr())) return false;
        PyObject* v = PyDict_GetItemString(config.ptr(), "transform_output");
        if (!v) return true;  // a release without the setting
        setting = py::reinterpret_borrow<py::object>(v);
    }
    return PyUnicode_Check(setting.ptr()) && PyUnicode_CompareWithASCIIString(setting.ptr(), "default") == 0;
}

py::object get_handle_unknown(py::handle encoder) { return encoder.attr("handle_unknown"); }

void set_handle_unknown(py::handle encoder, py::handle value) {
    // Every supported release reads the attribute itself when it transforms.
    encoder.attr("handle_unknown") = value;
}

namespace {

// 1 when the installed SimpleImputer drops all-missing columns under the "constant" strategy. The
// probe only fits: releases that drop such a column record NaN as its fill value (their transform
// then skips it, with a warning), the others the fill value itself.
int constant_drops_empty_columns() {
    static int drops = -1;  // a plain flag: the installed release never changes
    if (drops >= 0) return drops;
    py::object np = import("numpy");
    py::object imputer_cls = import_from("sklearn.impute", "SimpleImputer");
    py::list row;
    row.append(np.attr("nan"));
    row.append(py::float_(1.0));
    py::list rows;
    rows.append(row);
    // The probe data is the single row [nan, 1.0], so column 0 is entirely missing.
    py::object X = np.attr("array")(rows);
    py::object fitted = imputer_cls(py::arg("strategy") = "constant").attr("fit")(X);
    py::object statistics = np.attr("asarray")(fitted.attr("statistics_"), py::arg("dtype") = np.attr("float64"));
    // A NaN fill value for that column marks a release that drops it, which sets drops to 1.
    drops = ops::truth(np.attr("isnan")(statistics[py::int_(0)])) ? 1 : 0;
    return drops;
}

}  // namespace

py::object simple_imputer(py::dict kwargs) {
    py::object cls = import_from("sklearn.impute", "SimpleImputer");
    py::dict kw = copy_dict(kwargs);
    // An explicit keep_empty_features from the caller is left as given.
    if (kw.contains("strategy") && !kw.contains("keep_empty_features")) {
        py::object strategy = kw["strategy"];
        if (py::isinstance<py::str>(strategy) && strategy.cast<std::string>() == "constant" &&
            constant_drops_empty_columns() == 1) {
            // Makes such a release keep the all-missing column rather than drop it.
            kw["keep_empty_features"] = true;
        }
    }
    return cls(**kw);
}

bool has_sklearn_tags() {
    return py::hasattr(import("sklearn.utils"), "TransformerTags") &&
           py::hasattr(import_from("sklearn.base", "BaseEstimator"), "__sklearn_tags__");
}

py::object transformer_tags(py::object base_tags) {
    // Mutates the given tags object and returns that same object.
    base_tags.attr("transformer_tags") = import_from("sklearn.utils", "TransformerTags")();
    return base_tags;
}

py::object default_transformer_tags() {
    // What BaseEstimator.__sklearn_tags__ starts from, then the mixin's transformer tags.
    py::object target = import_from("sklearn.utils", "TargetTags")(py::arg("required") = false);
    py::object tags = import_from("sklearn.utils", "Tags")(py::arg("estimator_type") = py::none(),
                                                            py::arg("target_tags") = target);
    return transformer_tags(tags);
}

}  // namespace orvane::compat

namespace orvane::compat {

namespace {

bool sklearn_at_least(int major, int minor) {
    auto v = sklearn_version_tuple();
    // Compares major, then minor: against (1, 3), an installed 1.2 gives false and 2.0 gives true.
    return v.first > major || (v.first == major && v.second >= minor);
}

using ops::truth;

}  // namespace

py::object numpy_in1d(py::handle values, py::handle test_values) {
    py::object np = import("numpy");
    // in1d is used where numpy still provides it; otherwise isin on the flattened values keeps the
    // one-dimensional result that in1d returns.
    if (py::hasattr(np, "in1d")) return np.attr("in1d")(values, test_values);
    py::object v = np.attr("asarray")(values).attr("ravel")();
    return np.attr("isin")(v, test_values);
}

bool is_text_order_error(const py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) return false;
    std::string text = py::str(e.value());
    // Python's comparison message counts only when one operand is a str.
    if (text.find("not supported between instances of") != std::string::npos)
        return text.find("'str'") != std::string::npos;
    // numpy 2: a numpy scalar compared with a text finds no loop of the comparison ufunc.
    for (const char* ufunc : {"ufunc 'less'", "ufunc 'greater'", "ufunc 'less_equal'", "ufunc 'greater_equal'"}) {
        // rfind from position 0 is a starts-with test on the message.
        if (text.rfind(ufunc, 0) == 0)
            return text.find("did not contain a loop") != std::string::npos &&
                   text.find("StrDType") != std::string::npos;
    }
    return false;
}

const char* check_array_finite_keyword() {
    static int ensure = -1;  // the installed release never changes
    if (ensure < 0)
        ensure = has_parameter(import_from("sklearn.utils.validation", "check_array"), "ensure_all_finite") ? 1 : 0;
    return ensure ? "ensure_all_finite" : "force_all_finite";
}

py::tuple encoder_check_X(py::handle encoder, py::handle X, py::handle finite) {
    py::dict kw;
    kw[check_array_finite_keyword()] = finite;
    py::object r = encoder.attr("_check_X")(X, **kw);
    // Any sequence result is turned into a tuple, which must hold exactly three items.
    PyObject* raw = PySequence_Tuple(r.ptr());
    if (!raw) throw py::error_already_set();
    py::tuple t = py::reinterpret_steal<py::tuple>(raw);
    if (py::len(t) != 3) raise(PyExc_ValueError, "_check_X did not return three values");
    return t;
}

py::object encoder_hook_finite(py::handle force_all_finite, py::handle hook_kwargs) {
    if (hook_kwargs && !hook_kwargs.is_none()) {
        py::dict kw = py::reinterpret_borrow<py::dict>(hook_kwargs);
        // An ensure_all_finite in the hook kwargs overrides the force_all_finite value passed in.
        if (kw.contains("ensure_all_finite")) return kw["ensure_all_finite"];
    }
    return py::reinterpret_borrow<py::object>(force_all_finite);
}

// Sets on the encoder each OrdinalEncoder constructor default that is missing from its instance
// dict. Names in keep and parameters without a default are skipped, and values already present are
// never overwritten.
void ordinal_encoder_fill_defaults(py::handle encoder, std::initializer_list<const char*> keep) {
    py::object sig = import_from("inspect", "signature")(
        import_from("sklearn.preprocessing", "OrdinalEncoder"));
    py::object empty = import_from("inspect", "Parameter").attr("empty");
    py::dict d = encoder.attr("__dict__");
    for (py::handle item : sig.attr("parameters").attr("values")()) {
        std::string name = py::str(item.attr("name"));
        bool kept = false;
        for (const char* k : keep) kept = kept || name == k;
        if (kept || d.contains(name.c_str())) continue;
        py::object def = item.attr("default");
        if (def.is(empty)) continue;
        py::setattr(encoder, name.c_str(), def);
    }
}

void encoder_map_infrequent(py::handle encoder, py::handle X_int, py::handle X_mask,
                            py::handle hook_kwargs) {
    if (!py::hasattr(encoder, "_map_infrequent_categories")) return;
    // There is nothing to map unless the encoder has infrequent categories enabled; a missing flag
    // counts as disabled.
    if (!truth(py::getattr(encoder, "_infrequent_enabled", py::bool_(false)))) return;
    // Before 1.3 the method takes two arguments; from 1.3 it takes a third, the ignored category
    // indices, taken from the hook kwargs or else None.
    if (!sklearn_at_least(1, 3)) {
        encoder.attr("_map_infrequent_categories")(X_int, X_mask);
        return;
    }
    py::object ignore = py::none();
    if (hook_kwargs && !hook_kwargs.is_none()) {
        py::dict kw = py::reinterpret_borrow<py::dict>(hook_kwargs);
        if (kw.contains("ignore_category_indices")) ignore = kw["ignore_category_indices"];
    }
    encoder.attr("_map_infrequent_categories")(X_int, X_mask, ignore);
}

py::object scorer_registry() {
    py::object scorer_mod = import("sklearn.metrics._scorer");
    // The private _SCORERS registry is preferred, and the public sklearn.metrics.SCORERS is used
    // otherwise.
    if (py::hasattr(scorer_mod, "_SCORERS")) return scorer_mod.attr("_SCORERS");
    return import("sklearn.metrics").attr("SCORERS");
}

namespace {

// Adds `names` to every option set of scorer names in one constraint mapping
// ({parameter: [constraint, ...]}).
void extend_scoring_options(py::handle constraints, py::handle str_options, py::handle names) {
    // Anything other than a dict with a list under scoring is left alone.
    if (!PyDict_Check(constraints.ptr())) return;
    PyObject* listed = PyDict_GetItemString(constraints.ptr(), "scoring");
    if (!listed || !PyList_Check(listed)) return;
    py::list items = py::reinterpret_borrow<py::list>(listed);
    for (py::handle c : items) {
        if (!py::isinstance(c, str_options)) continue;
        py::object options = py::getattr(c, "options", py::none());
        if (!PySet_Check(options.ptr())) continue;
        // An option set counts as scorer names only if it holds all three known names, which keeps
        // unrelated string options unchanged.
        bool scorer_names = true;
        for (const char* known : {"accuracy", "r2", "neg_mean_squared_error"}) {
            int r = PySet_Contains(options.ptr(), py::str(known).ptr());
            if (r < 0) throw py::error_already_set();
            scorer_names = scorer_names && r == 1;
        }
        if (!scorer_names) continue;
        for (py::handle n : names)
            if (PySet_Add(options.ptr(), n.ptr()) < 0) throw py::error_already_set();
    }
}

}  // namespace

void accept_scorer_names(py::handle names) {
    py::object str_options;
    try {
        str_options = import_from("sklearn.utils._param_validation", "StrOptions");
    } catch (py::error_already_set& e) {
        // Only a missing module or name ends the call quietly; other errors propagate.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return;  // a release without parameter validation
    }
    // Takes a list snapshot of sys.modules, so imports triggered inside the loop do not disturb
    // iteration.
    py::list modules = import("sys").attr("modules").attr("items")();
    for (py::handle item : modules) {
        std::string name = py::str(item[py::int_(0)]);
        // Only sklearn itself and its submodules pass, by name prefix.
        if (name != "sklearn" && name.rfind("sklearn.", 0) != 0) continue;
        py::object module = item[py::int_(1)];
        py::object mdict = py::getattr(module, "__dict__", py::none());
        if (!PyDict_Check(mdict.ptr())) continue;
        py::list values = mdict.attr("values")();
        for (py::handle v : values) {
            PyObject* own = nullptr;
            py::object fdict;
            if (PyType_Check(v.ptr())) {
                // Reading tp_dict finds only constraints the class defines itself, not inherited
                // ones.
                PyObject* tdict = reinterpret_cast<PyTypeObject*>(v.ptr())->tp_dict;
                if (tdict) own = PyDict_GetItemString(tdict, "_parameter_constraints");
            } else if (PyFunction_Check(v.ptr())) {
                fdict = py::getattr(v, "__dict__", py::none());
                // Validated functions keep their constraints under _skl_parameter_constraints in
                // the function's __dict__.
                if (PyDict_Check(fdict.ptr())) own = PyDict_GetItemString(fdict.ptr(), "_skl_parameter_constraints");
            }
            if (own) extend_scoring_options(py::reinterpret_borrow<py::object>(own), str_options, names);
        }
    }
}

}  // namespace orvane::compat

namespace orvane::compat {

// Matches both the singular and the plural wording of the class-count message.
bool is_too_few_class_members(const std::string& message) {
    return message.find("The least populated class in y has only") != std::string::npos ||
           message.find("The least populated classes in y have only") != std::string::npos;
}

}  // namespace orvane::compat
