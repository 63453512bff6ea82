// The column selectors FS1 (univariate scores), FS2 (an evaluation model's importances), FS3
// (fixed positions removed) and NSFA (non-significant columns replaced by analyzer components).
#include "derivation_core.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace derivation_core {
namespace {

namespace ops = orvane::ops;

// The `:` part of `X[:, columns]`, selecting every row.
py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// X[:, columns]
py::object take_columns(py::handle X, py::handle columns) {
    // Passing one tuple key to `PyObject_GetItem` makes numpy index both axes at once. A list of
    // positions in `columns` picks those columns in the list's order.
    py::tuple key = py::make_tuple(all_rows(), columns);
    PyObject* r = PyObject_GetItem(X.ptr(), key.ptr());
    // A null result means Python already holds the error, so it is rethrown as a C++ exception.
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

std::vector<double> as_doubles(py::handle values) {
    std::vector<double> out;
    ops::for_each(values, [&](const py::object& v) {
        double d = PyFloat_AsDouble(v.ptr());
        // `-1.0` is also a valid score, so only a pending Python error marks a failed conversion.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(d);
    });
    return out;
}

// The number of scores above their mean. NaN scores (scikit-learn's F-test gives NaN for a
// constant column) take no part in the mean; infinite scores (a column that explains the target
// exactly) count as above it and take no part in the mean either.
long long count_above_mean(const std::vector<double>& scores) {
    double sum = 0.0;
    size_t finite = 0;
    for (double s : scores) {
        if (std::isfinite(s)) { sum += s; ++finite; }
    }
    long long count = 0;
    // With no finite score there is no mean, so only `+inf` scores count. For example, `[nan, inf,
    // -inf]` gives 1, and an empty list gives 0.
    if (finite == 0) {
        for (double s : scores) count += s == std::numeric_limits<double>::infinity();
        return count;
    }
    // Example: for `[1, 2, 6, nan, inf]` the finite sum is 9 over 3 scores, so the mean is 3. Then
    // 6 and `inf` are above it, giving 2, while NaN and `-inf` never count.
    double mean = sum / static_cast<double>(finite);
    for (double s : scores) count += !std::isnan(s) && s > mean;
    return count;
}

// The number of further columns to keep, from `additional_col_count_to_keep` a: a itself when
// a >= 1; the integer part of (columns outside the must-keep list) * a when 0 < a < 1; else the
// number of scores above their mean.
py::object k_rule(py::handle self, py::handle X, py::handle scores) {
    py::object a = self.attr("additional_col_count_to_keep");
    // `a` is returned as given, with no conversion. `find_k_top_indices` later needs `k_` to
    // support `__index__`.
    if (ops::truth(ops::compare(a, py::int_(1), Py_GE))) return a;
    // Example: 10 columns, 2 must-keep ids and `a = 0.5` give `int(8 * 0.5) = 4`. Python's `int`
    // truncates toward zero.
    if (ops::truth(ops::compare(py::int_(0), a, Py_LT)) && ops::truth(ops::compare(a, py::int_(1), Py_LT))) {
        py::object n = py::object(X.attr("shape"))[py::int_(1)];
        Py_ssize_t must = PyObject_Length(py::object(self.attr("cols_ids_must_keep")).ptr());
        // `PyObject_Length` returns -1 with an error set when `cols_ids_must_keep` has no length.
        if (must < 0) throw py::error_already_set();
        return py::module_::import("builtins").attr("int")(ops::mul(ops::sub(n, py::int_(must)), a));
    }
    return py::int_(count_above_mean(as_doubles(scores)));
}

// cols_ids_must_keep first, then up to k_ of the best remaining scores (the lowest position wins
// a tie), sorted ascending into cols_to_keep_final_.
py::object find_k_top_indices(const Args& a) {
    const py::object& self = a["self"];
    std::vector<double> scores = as_doubles(a["fs_scores"]);
    const double minus_inf = -std::numeric_limits<double>::infinity();
    py::list keep;
    // The list is bound to the attribute before it is filled, so the attribute and `keep` are one
    // object. Later appends and the final sort show up through the attribute.
    self.attr("cols_to_keep_final_") = keep;
    ops::for_each(self.attr("cols_ids_must_keep"), [&](const py::object& p) {
        keep.append(p);
        // Each must-keep id is appended as given, then converted through `__index__` only to mark
        // its score.
        py::object i = ops::index(p, "list indices must be integers or slices, not ");
        Py_ssize_t pos = PyLong_AsSsize_t(i.ptr());
        // A value too large for `Py_ssize_t` is reported as the same `IndexError` an out-of-range
        // position gives.
        if (pos == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            orvane::raise(PyExc_IndexError, "list assignment index out of range");
        }
        Py_ssize_t n = static_cast<Py_ssize_t>(scores.size());
        // Negative ids count from the end as in Python lists: -1 with 5 scores marks position 4.
        if (pos < 0) pos += n;
        if (pos < 0 || pos >= n) orvane::raise(PyExc_IndexError, "list assignment index out of range");
        // Setting the score to `-inf` marks the position as taken, so the rounds below never pick
        // it again.
        scores[static_cast<size_t>(pos)] = minus_inf;
    });
    py::object k_obj = py::reinterpret_steal<py::object>(PyNumber_Index(py::object(self.attr("k_")).ptr()));
    if (!k_obj) throw py::error_already_set();
    long long k = PyLong_AsLongLong(k_obj.ptr());
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Each round scans every score for the largest. The strict `>` keeps the first of equal
    // scores, so the lowest position wins a tie.
    for (long long round = 0; round < k && !scores.empty(); ++round) {
        size_t best = 0;
        for (size_t i = 1; i < scores.size(); ++i) {
            if (scores[i] > scores[best]) best = i;
        }
        // When the best remaining score is `-inf`, every position is taken or has no usable score,
        // so fewer than `k` columns are added. A NaN never compares greater, which is why FS1
        // replaces NaN with 0 before calling.
        if (scores[best] == minus_inf) break;
        keep.append(py::int_(best));
        scores[best] = minus_inf;
    }
    // An in-place sort, so `cols_to_keep_final_` ends ascending. The result lives only on that
    // attribute; the method returns None.
    keep.attr("sort")();
    return py::none();
}

// transform of FS1 and FS2: the kept columns, with the failure logged before it is raised again.
py::object select_kept(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    try {
        return take_columns(X, self.attr("cols_to_keep_final_"));
    } catch (py::error_already_set& e) {
        // Errors that `orvane::is_ordinary` rejects pass through unlogged.
        if (!orvane::is_ordinary(e)) throw;
        py::object logger = global(m, "logger");
        // Logs the failure with its exception, then the kept ids and the column count at debug
        // level. `throw;` then re-raises the original error unchanged.
        orvane::log_with_exception(logger, "error", "Error in executing FS", e);
        logger.attr("debug")(ops::add(py::str("columns to keep"), ops::str(self.attr("cols_to_keep_final_"))));
        py::object n = py::object(X.attr("shape"))[py::int_(1)];
        logger.attr("debug")(ops::add(py::str("# of columns in df : "), ops::str(n)));
        throw;
    }
}

// The constructor of FS1 and FS2: base constructor, identity ("FS1-" + uuid4 text as long_name
// and uid, "FS1" as name), then every parameter under its own name.
py::object init_selector(const py::module_& m, const orvane::ClassRef& ref, const Args& a, const char* name) {
    const py::object& self = a["self"];
    base_init(ref, self);
    // The identity text is the selector's own name, a hyphen, then the uuid text.
    self.attr("long_name") = py::str(std::string(name) + "-" + std::string(uuid_text(m)));
    self.attr("uid") = self.attr("long_name");
    self.attr("name") = py::str(name);
    for (const char* p : {"cols_ids_must_keep", "additional_col_count_to_keep", "ptype"}) self.attr(p) = a[p];
    // Only FS2's parameter list has `eval_algo`, so FS1 must not read it.
    if (std::string(name) == "FS2") self.attr("eval_algo") = a["eval_algo"];
    return py::none();
}

// The scores with 0 in place of each NaN, as a list; the scores themselves when none is NaN.
py::object nan_scores_zeroed(py::handle scores) {
    // The scores are read as doubles once to find NaNs, and iterated a second time below. They
    // must therefore be an iterable that yields the same items twice, such as an array.
    std::vector<double> values = as_doubles(scores);
    bool any_nan = false;
    for (double v : values) any_nan = any_nan || std::isnan(v);
    // Without NaN the very same object is returned, not a copy.
    if (!any_nan) return py::reinterpret_borrow<py::object>(scores);
    py::list out;
    size_t i = 0;
    ops::for_each(scores, [&](const py::object& v) {
        // Example: `[1.0, nan, 3.0]` becomes `[1.0, 0, 3.0]`; the replacement is the int 0.
        if (i < values.size() && std::isnan(values[i])) out.append(py::int_(0));
        else out.append(v);
        ++i;
    });
    return out;
}

void insufficient_type(const py::module_& m, py::handle X) {
    py::object np = global(m, "np");
    // Instances of `ndarray` subclasses also pass.
    int is_array = PyObject_IsInstance(X.ptr(), py::object(np.attr("ndarray")).ptr());
    if (is_array < 0) throw py::error_already_set();
    if (is_array == 1) return;
    py::str message = py::str("Insufficient parameter type {0} (required: {1}).").format("X", np.attr("ndarray"));
    // The module's `VKR_raise_exception` is called first. The `TypeError` below is still raised if
    // that call returns.
    global(m, "VKR_raise_exception")(py::arg("error_message") = message, py::arg("exception_type") = "TypeError");
    orvane::raise(PyExc_TypeError, std::string(message));
}

}  // namespace

namespace {

// FS1 and FS2: the constructor, transform, fit and find_k_top_indices of a score selector.
void build_score_selector(orvane::ModuleFrame& f, const char* name, orvane::Params init_params, orvane::Impl fit) {
    py::module_ m = f.module();
    auto c = brivel_class(f, name);
    orvane::ClassRef ref = c.ref();
    std::string cls = name;
    if (cls == "FS2") c.attr("score_percentile_threshold", py::int_(10));
    // The lambda captures its own copy of `cls`, so the `c_str()` it passes stays valid for as
    // long as the method exists.
    c.method("__init__", std::move(init_params), [m, ref, cls](const Args& a) { return init_selector(m, ref, a, cls.c_str()); });
    c.method("transform", {"self", "X", P("n_jobs", py::int_(1))}, [m](const Args& a) { return select_kept(m, a); });
    c.method("fit", {"self", "X", "y"}, std::move(fit));
    // `fit` calls this through `self.attr`, so an override in a subclass is the one used.
    c.method("find_k_top_indices", {"self", "fs_scores"}, find_k_top_indices);
    c.build();
}

}  // namespace

void build_fs1(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    build_score_selector(f, "FS1", {"self", "cols_ids_must_keep", "additional_col_count_to_keep", "ptype"},
                         [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        // Any `ptype` other than "classification" selects the regression F-test.
        bool classification = ops::eq(self.attr("ptype"), py::str("classification"));
        py::object score = global(m, classification ? "f_classif" : "f_regression");
        // `k="all"` makes `SelectKBest` only compute `scores_`; the actual choice of columns is
        // made by `k_rule` and `find_k_top_indices`.
        py::object selector = global(m, "SelectKBest")(score, py::arg("k") = "all");
        py::object fitted = selector.attr("fit")(a["X"], a["y"]);
        // Keeps the original selector when `fit` returns None.
        if (!fitted.is_none()) selector = fitted;
        py::object scores = selector.attr("scores_");
        // `k_` has to be set before `find_k_top_indices`, which reads it. `k_rule` sees the raw
        // scores, where NaN stays out of the mean.
        self.attr("k_") = k_rule(self, a["X"], scores);
        self.attr("find_k_top_indices")(nan_scores_zeroed(scores));
        return self;
    });
}

void build_fs2(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    build_score_selector(f, "FS2", {"self", "cols_ids_must_keep", "additional_col_count_to_keep", "ptype", "eval_algo"},
                         [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object algo = self.attr("eval_algo");
        // A class is instantiated with `random_state=7`; an instance is deep-copied, so the
        // caller's model is never fitted in place.
        if (ops::truth(global(m, "inspect").attr("isclass")(algo))) {
            self.attr("eval_algo_") = algo(py::arg("random_state") = 7);
        } else {
            self.attr("eval_algo_") = global(m, "copy").attr("deepcopy")(algo);
        }
        try {
            self.attr("eval_algo_").attr("fit")(a["X"], a["y"]);
            self.attr("eval_algo_") = global(m, "copy").attr("deepcopy")(self.attr("eval_algo_"));
            py::object importances = self.attr("eval_algo_").attr("feature_importances_");
            self.attr("k_") = k_rule(self, a["X"], importances);
            // The importances go to ranking as they are, without the NaN zeroing FS1 applies.
            self.attr("find_k_top_indices")(importances);
        } catch (py::error_already_set&) {
            // No model outlives fit, a failed one included.
            if (PyObject_DelAttrString(self.ptr(), "eval_algo_") < 0) PyErr_Clear();
            throw;
        }
        // On success the fitted model is removed too, and a failure to delete it is raised.
        if (PyObject_DelAttrString(self.ptr(), "eval_algo_") < 0) throw py::error_already_set();
        return self;
    });
}

void build_fs3(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "FS3");
    orvane::ClassRef ref = c.ref();
    c.method("__init__", {"self", "colids_to_remove"}, [ref](const Args& a) -> py::object {
        base_init(ref, a["self"]);
        a["self"].attr("colids_to_remove") = a["colids_to_remove"];
        return py::none();
    });
    c.method("fit", {"self", "X", "y"}, [](const Args& a) -> py::object { return a["self"]; });
    c.method("transform", {"self", "X"}, [](const Args& a) -> py::object {
        const py::object& X = a["X"];
        py::object n = py::object(X.attr("shape"))[py::int_(1)];
        // `list(range(n))`, with the removals below taking out the first match of each id.
        // Example: `n = 5` and `[1, 3]` leave `[0, 2, 4]`. An id that is absent, or repeated in
        // the list, makes `list.remove` raise `ValueError`.
        py::list keep(py::module_::import("builtins").attr("range")(n));
        py::object remove = keep.attr("remove");
        for (py::handle colid : py::object(a["self"].attr("colids_to_remove"))) remove(colid);
        return take_columns(X, keep);
    });
    learns_nothing(c);
    c.build();
}

void build_nsfa(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "NSFA");
    orvane::ClassRef ref = c.ref();
    c.method("__init__", {"self", "significance", P("protected_cols", py::none()), P("analyzer", py::none())},
             [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        base_init(ref, self);
        // None becomes a new empty list for each instance.
        py::object protected_cols = a["protected_cols"].is_none() ? py::list() : a["protected_cols"];
        self.attr("significance") = a["significance"];
        self.attr("protected_cols") = protected_cols;
        // These stay None until `fit` and `transform` fill them. `transform` refuses to run while
        // either column list is None.
        self.attr("protected_cols_transformed_") = py::none();
        self.attr("significant_columns") = py::none();
        self.attr("nonsignificant_columns") = py::none();
        self.attr("num_of_additional_columns") = py::none();
        // A default PCA is created per instance, so instances never share an analyzer.
        self.attr("analyzer") = a["analyzer"].is_none() ? global(m, "PCA")() : a["analyzer"];
        return py::none();
    },
             "Non-Significant Feature Analyzer - a class for selection significant features from a dataset.\n\n"
             "The significant columns of the data set are kept; the columns that are not significant go to\n"
             "the analyzer, and what the analyzer retrieves from them is merged with the significant\n"
             "columns as new columns.\n\n"
             ":param significance: list with the significance value of each column; a column is chosen by\n"
             "    the value at its index\n"
             ":param protected_cols: indices of the columns that the transformer must keep\n"
             ":param analyzer: tool used to analyze the zero-significant columns (supported: PCA)\n");

    c.method("transform", {"self", "X"}, [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        insufficient_type(m, X);
        py::object significant = self.attr("significant_columns");
        py::object nonsignificant = self.attr("nonsignificant_columns");
        if (significant.is_none() || nonsignificant.is_none()) {
            global(m, "VKR_raise_exception")(py::arg("error_message") =
                "Missing column indices - transformer needs to be fitted before transformation.");
            orvane::raise(PyExc_Exception, "Missing column indices - transformer needs to be fitted before transformation.");
        }
        py::object np = global(m, "np");
        py::object kept = take_columns(X, significant);
        py::object result = kept;
        Py_ssize_t added = 0;
        // With no nonsignificant columns the result is the significant columns alone, and
        // `num_of_additional_columns` becomes 0.
        if (ops::truth(nonsignificant)) {
            py::object analyzer = self.attr("analyzer");
            py::list chosen;
            // Component `i` is chosen while the ratios before it sum below 0.9, so component 0 is
            // always chosen. Example: ratios `[0.5, 0.3, 0.15, 0.05]` give prefix sums 0, 0.5, 0.8
            // and 0.95, so components 0, 1 and 2 are chosen.
            if (PyObject_HasAttrString(analyzer.ptr(), "explained_variance_ratio_")) {
                py::object ratios = analyzer.attr("explained_variance_ratio_");
                py::object count = analyzer.attr("n_components_");
                py::object sum = np.attr("sum");
                for (py::handle i : py::module_::import("builtins").attr("range")(count)) {
                    py::object head = ratios[py::slice(py::none(), py::reinterpret_borrow<py::object>(i), py::none())];
                    if (ops::lt(sum(head), py::float_(0.9))) chosen.append(i);
                }
            } else {
                // An analyzer without variance ratios contributes only its first output column.
                chosen.append(py::int_(0));  // one component
            }
            py::object out = analyzer.attr("transform")(take_columns(X, nonsignificant));
            // A 1-D output becomes a single column, so that column indexing and the axis-1
            // concatenation work.
            if (ops::eq(out.attr("ndim"), py::int_(1))) out = out.attr("reshape")(-1, 1);
            py::object block = take_columns(out, chosen);
            result = np.attr("concatenate")(py::make_tuple(kept, block), py::arg("axis") = 1);
            added = PyObject_Length(chosen.ptr());
        }
        py::dict positions;
        py::object index_of = significant.attr("index");
        // Since the significant columns come first in the result, a column's position in
        // `significant_columns` is its new index. `list.index` raises `ValueError` for a protected
        // id that is not in the list.
        for (py::handle c : py::object(self.attr("protected_cols"))) positions[c] = index_of(c);
        self.attr("protected_cols_transformed_") = positions;
        self.attr("num_of_additional_columns") = py::int_(added);
        return result;
    });

    c.method("fit", {"self", "X", P("y", py::none())}, [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        insufficient_type(m, X);
        py::object significance = self.attr("significance");
        py::object protected_cols = self.attr("protected_cols");
        py::object n = py::object(X.attr("shape"))[py::int_(1)];
        py::list significant, nonsignificant;
        py::float_ zero(0.0);
        for (py::handle i : py::module_::import("builtins").attr("range")(n)) {
            // The significance is looked up by column position, so it needs at least one entry per
            // column of `X`.
            py::object value = significance[i];
            // A positive value or a protected id makes a column significant. Zero, negative or NaN
            // values otherwise go to the analyzer. Both lists come out in ascending position
            // order.
            if (ops::gt(value, zero) || ops::contains(protected_cols, i)) significant.append(i);
            else nonsignificant.append(i);
        }
        self.attr("significant_columns") = significant;
        self.attr("nonsignificant_columns") = nonsignificant;
        // With every column significant or protected there is nothing to analyse: the columns
        // pass through and the analyzer stays as it is.
        if (ops::truth(nonsignificant)) self.attr("analyzer").attr("fit")(take_columns(X, nonsignificant));
        return self;
    });
    c.build();
}

}  // namespace derivation_core
