// orvane_libs.sklearn.metric_extras: root-mean-squared and Gini metrics, registered as
// scikit-learn scorers (and published in sklearn.metrics) when the module loads.
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
using orvane::Args;
using orvane::P;
using orvane::ops::checked;

namespace {

// Computes a ** e with e passed as a Python float and no modulus.
py::object power(py::handle a, double e) {
    return checked(PyNumber_Power(a.ptr(), py::float_(e).ptr(), Py_None));
}

Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Returns array[:, j], the j-th column of a 2-D array.
py::object column(py::handle array, long j) {
    py::object all = checked(PySlice_New(nullptr, nullptr, nullptr));
    return py::reinterpret_borrow<py::object>(array)[py::make_tuple(all, j)];
}

// The root of a mean error as scikit-learn's own root metrics give it (these functions replace
// them in sklearn.metrics): the root of each output's mean error, then the outputs combined as
// `multioutput` asks (their values, their plain average or the average with the given weights).
py::object root_of(const py::object& np, const py::object& mean_error, const Args& a) {
    const py::object& multioutput = a["multioutput"];
    bool is_text = PyUnicode_Check(multioutput.ptr());
    std::string mode = is_text ? multioutput.cast<std::string>() : std::string();
    // A non-text multioutput, such as a weight array, skips this branch. Text other than the two
    // handled modes goes straight to mean_error, and the root is applied to whatever it returns.
    if (is_text && mode != "raw_values" && mode != "uniform_average")
        // Any other mode is refused by scikit-learn's own parameter check, with its message.
        return power(mean_error(a["y_true"], a["y_pred"], py::arg("sample_weight") = a["sample_weight"],
                                py::arg("multioutput") = multioutput), 0.5);
    // The root is taken per output before combining. Errors [4, 9] give [2, 3], and
    // uniform_average then gives 2.5, not sqrt(6.5) ≈ 2.55.
    py::object per_output = np.attr("sqrt")(mean_error(a["y_true"], a["y_pred"],
                                                      py::arg("sample_weight") = a["sample_weight"],
                                                      py::arg("multioutput") = "raw_values"));
    if (mode == "raw_values") return per_output;
    // A non-text multioutput becomes the weights of np.average. uniform_average passes None, which
    // gives a plain mean.
    py::object weights = is_text ? py::object(py::none()) : multioutput;
    return py::float_(np.attr("average")(per_output, py::arg("weights") = weights));
}

}  // namespace

// Registers the module names, then builds MetricExtras and an instance of it, so scorer
// registration happens while the module loads.
ORVANE_MODULE(metric_extras, m) {
    orvane::ModuleFrame f(m);
    py::object np = f.import("numpy", "np");
    py::object me = f.import("sklearn.metrics", "me");
    f.constant("SCORERS", orvane::compat::scorer_registry());
    py::object make_scorer = f.import_from("sklearn.metrics", "make_scorer");
    py::object msle = f.import_from("sklearn.metrics", "mean_squared_log_error");
    py::object mse = f.import_from("sklearn.metrics", "mean_squared_error");

    // The optional composite scorer of the platform's common package.
    try {
        // If this optional import fails with an error is_ordinary accepts, the module loads
        // without CompositeScorer. __init__ then skips it.
        f.import_from("orvane_common.sklearn.composite_scorer", "CompositeScorer");
    } catch (py::error_already_set& e) {
        if (!orvane::is_ordinary(e)) throw;
    }

    py::module_ mod = m;
    auto cls = f.cls("MetricExtras");
    orvane::ClassRef ref = cls.ref();

    // The registry is fetched anew on every call. Each construction re-registers the same keys,
    // overwriting the earlier scorers.
    cls.method("__init__", {"self"}, [ref, mod, me, make_scorer](const Args&) -> py::object {
        py::object registry = orvane::compat::scorer_registry();
        py::object me_dict = me.attr("__dict__");
        py::list names;
        struct Entry { const char* key; const char* metric; bool greater_is_better; };
        for (const Entry& e : {Entry{"neg_root_mean_squared_error", "root_mean_squared_error", false},
                               Entry{"neg_root_mean_squared_log_error", "root_mean_squared_log_error", false},
                               Entry{"normalized_gini_coefficient", "normalized_gini_coefficient", true}}) {
            // The metric is read from the built class at call time. greater_is_better=False makes
            // make_scorer negate the two error metrics, while gini keeps its sign.
            py::object fn = (*ref).attr(e.metric);
            registry[e.key] = make_scorer(fn, py::arg("greater_is_better") = e.greater_is_better);
            // Also publishes the function in sklearn.metrics under its metric name.
            me_dict[e.metric] = fn;
            names.append(py::str(e.key));
        }
        try {
            // Without the optional import this lookup fails, and registration continues without
            // the composite scorer when is_ordinary accepts the error.
            py::object composite = mod.attr("CompositeScorer");
            registry["CompositeScorer"] = composite(py::arg("use_cache") = false);
            names.append(py::str("CompositeScorer"));
        } catch (py::error_already_set& e) {
            if (!orvane::is_ordinary(e)) throw;
        }
        // Names looked up through scikit-learn's parameter validation (cross_val_score & co.).
        orvane::compat::accept_scorer_names(names);
        return py::none();
    });

    // By default there is no sample weight and the per-output roots are averaged uniformly.
    cls.staticmethod("root_mean_squared_log_error",
                     {"y_true", "y_pred", P("sample_weight", py::none()),
                      P("multioutput", py::str("uniform_average"))},
                     [np, msle](const Args& a) -> py::object { return root_of(np, msle, a); });

    cls.staticmethod("root_mean_squared_error",
                     {"y_true", "y_pred", P("sample_weight", py::none()),
                      P("multioutput", py::str("uniform_average"))},
                     [np, mse](const Args& a) -> py::object { return root_of(np, mse, a); });

    // Builds a float64 matrix of columns (actual, pred, index). It sorts the rows by pred
    // descending, with ties broken by original index, and returns (sum of cumulative actuals /
    // total − (n+1)/2) / n.
    cls.staticmethod("gini", {"actual", "pred"}, [np](const Args& a) -> py::object {
        const py::object& actual = a["actual"];
        const py::object& pred = a["pred"];
        if (!orvane::optimize_flag()) orvane::bare_assert(length(actual) == length(pred));
        Py_ssize_t n = length(actual);
        py::object stacked = np.attr("c_")[py::make_tuple(actual, pred, np.attr("arange")(n))];
        py::object all = np.attr("asarray")(stacked, py::arg("dtype") = py::type::of(py::float_()));
        py::object neg_pred = checked(PyNumber_Multiply(py::int_(-1).ptr(), column(all, 1).ptr()));
        // np.lexsort uses the last key as primary, so -pred orders first and the index breaks
        // ties.
        all = all[np.attr("lexsort")(py::make_tuple(column(all, 2), neg_pred))];
        py::object actual_sorted = column(all, 0);
        py::object total_losses = actual_sorted.attr("sum")();
        py::object gini_sum = checked(PyNumber_TrueDivide(
            actual_sorted.attr("cumsum")().attr("sum")().ptr(), total_losses.ptr()));
        // For example, actual [1, 0] with pred [0.9, 0.1] sorts to [1, 0]. The cumulative sums [1,
        // 1] add up to 2, giving 2/1 − 1.5 = 0.5, then 0.5/2 = 0.25.
        gini_sum = checked(PyNumber_Subtract(gini_sum.ptr(), py::float_((n + 1) / 2.0).ptr()));
        return checked(PyNumber_TrueDivide(gini_sum.ptr(), py::int_(n).ptr()));
    });

    // Divides by the Gini of the actual values ranked by themselves, so a perfect ranking scores
    // 1.0. In the example above, 0.25/0.25 = 1.
    cls.staticmethod("normalized_gini_coefficient", {"a", "p"}, [ref](const Args& a) -> py::object {
        py::object g = (*ref).attr("gini")(a["a"], a["p"]);
        py::object selfg = (*ref).attr("gini")(a["a"], a["a"]);
        return checked(PyNumber_TrueDivide(g.ptr(), selfg.ptr()));
    });
    cls.build();

    // The instance created here runs __init__ on import, which performs the scorer registration.
    m.attr("metricExtras") = m.attr("MetricExtras")();
}
