// make_holdout_split: training and holdout rows of a training table, stratified for the
// classification learning types (or cut by the caller's fairness-aware splitter), with the
// holdout share doubled until both parts hold more than one target value.
#include "split_tools.hpp"

#include "orvane/cells.hpp"
#include "orvane/numeric.hpp"
#include "orvane/object_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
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

// The labels of a target part as numpy's unique reads them, when they are a plain 1-D numpy array
// (or a pandas Series holding one); null otherwise.
py::object plain_labels(py::handle labels) {
    py::object ndarray = orvane::import("numpy").attr("ndarray");
    py::object arr;
    if (py::type::handle_of(labels).is(ndarray)) {
        arr = py::reinterpret_borrow<py::object>(labels);
    } else if (orvane::compat::is_series(labels) &&
               py::type::handle_of(labels).is(orvane::import("pandas").attr("Series"))) {
        py::object values = labels.attr("to_numpy")();
        if (py::type::handle_of(values).is(ndarray)) arr = values;
    }
    if (!arr || py::reinterpret_borrow<py::array>(arr).ndim() != 1) return py::object();
    return arr;
}

// The exact str cells of an object array, or false when a cell is of another type.
bool all_texts(const orvane::kernels::ObjectCells& cells) {
    for (py::ssize_t i = 0; i < cells.size(); ++i)
        if (!PyUnicode_CheckExact(cells[i])) return false;
    return true;
}

// numpy's len(unique(labels)) > 1, answered by one scan for plain arrays of exact texts or of
// numbers (NaNs counted as one value, as unique counts them); through unique for anything else.
bool more_than_one_label(py::handle np, py::handle labels) {
    py::object plain = plain_labels(labels);
    if (plain) {
        py::array arr = py::reinterpret_borrow<py::array>(plain);
        if (orvane::kernels::ObjectCells::is_object_array(arr)) {
            orvane::kernels::ObjectCells cells(arr);
            if (all_texts(cells)) {
                for (py::ssize_t i = 1; i < cells.size(); ++i)
                    if (!orvane::kernels::same_text(cells[0], cells[i])) return true;
                return false;
            }
        } else {
            bool answer = false;
            if (orvane::kernels::visit_real(arr, [&](auto column) {
                    for (py::ssize_t i = 1; i < column.size && !answer; ++i) {
                        auto a = column[0], b = column[i];
                        if constexpr (std::is_floating_point_v<decltype(a)>)
                            answer = !(a == b || (std::isnan(a) && std::isnan(b)));
                        else
                            answer = a != b;
                    }
                }))
                return answer;
        }
    }
    py::object u = np.attr("unique")(labels);
    Py_ssize_t n = PyObject_Length(u.ptr());
    if (n < 0) throw py::error_already_set();
    return n > 1;
}

// The classes of a target as numpy's unique(y, return_inverse=True, return_counts=True) gives
// them: `codes` the class of each row (intp), `counts` the rows of each class (intp), classes in
// sorted order. Empty when the target is of another form.
struct TargetClasses {
    py::object codes, counts;
    explicit operator bool() const { return static_cast<bool>(codes); }
};

// For a target of exact texts: the rank of each label among its distinct labels in code-point
// order (as the interpreter compares texts, and so as unique sorts them), found by hashing
// instead of sorting the text objects.
TargetClasses text_classes(py::handle y) {
    py::object plain = plain_labels(y);
    if (!plain || !orvane::kernels::ObjectCells::is_object_array(plain)) return {};
    orvane::kernels::ObjectCells cells(plain);
    const py::ssize_t n = cells.size();
    if (n == 0 || !all_texts(cells)) return {};
    // Distinct texts by an open-addressing table on the interpreter's text hash.
    std::vector<PyObject*> distinct;
    std::vector<Py_hash_t> hashes;
    std::vector<int32_t> slots(1024, -1);
    size_t mask = slots.size() - 1;
    std::vector<int32_t> first_codes(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* s = cells[i];
        Py_hash_t h = PyObject_Hash(s);
        if (h == -1) throw py::error_already_set();
        size_t k = static_cast<size_t>(h) & mask;
        int32_t found = -1;
        for (;; k = (k + 1) & mask) {
            int32_t e = slots[k];
            if (e < 0) break;
            if (hashes[static_cast<size_t>(e)] == h && orvane::kernels::same_text(distinct[static_cast<size_t>(e)], s)) {
                found = e;
                break;
            }
        }
        if (found < 0) {
            if (distinct.size() >= static_cast<size_t>(INT32_MAX / 2)) return {};
            found = static_cast<int32_t>(distinct.size());
            slots[k] = found;
            distinct.push_back(s);
            hashes.push_back(h);
            if (distinct.size() * 2 > slots.size()) {
                slots.assign(slots.size() * 2, -1);
                mask = slots.size() - 1;
                for (size_t e = 0; e < distinct.size(); ++e) {
                    size_t j = static_cast<size_t>(hashes[e]) & mask;
                    while (slots[j] >= 0) j = (j + 1) & mask;
                    slots[j] = static_cast<int32_t>(e);
                }
            }
        }
        first_codes[static_cast<size_t>(i)] = found;
    }
    std::vector<py::ssize_t> counts(distinct.size(), 0);
    for (int32_t c : first_codes) ++counts[static_cast<size_t>(c)];
    // Ranks of the distinct texts in code-point order (exact texts compare without running Python
    // code).
    std::vector<int32_t> order(distinct.size());
    for (size_t e = 0; e < order.size(); ++e) order[e] = static_cast<int32_t>(e);
    bool failed = false;
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        int r = PyUnicode_Compare(distinct[static_cast<size_t>(a)], distinct[static_cast<size_t>(b)]);
        if (r == -1 && PyErr_Occurred()) failed = true;
        return r < 0;
    });
    if (failed) throw py::error_already_set();
    std::vector<py::ssize_t> rank(distinct.size());
    for (size_t r = 0; r < order.size(); ++r) rank[static_cast<size_t>(order[r])] = static_cast<py::ssize_t>(r);
    py::array_t<py::ssize_t> codes(n), sorted_counts(static_cast<py::ssize_t>(distinct.size()));
    py::ssize_t* out = codes.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) out[i] = rank[static_cast<size_t>(first_codes[static_cast<size_t>(i)])];
    for (size_t e = 0; e < distinct.size(); ++e) sorted_counts.mutable_data()[rank[e]] = counts[e];
    return {std::move(codes), std::move(sorted_counts)};
}

// The classes of an integer target through numpy's unique (what the splitter itself does).
TargetClasses integer_classes(py::handle np, py::handle y) {
    py::object plain = plain_labels(y);
    if (!plain) return {};
    py::array arr = py::reinterpret_borrow<py::array>(plain);
    orvane::kernels::Real kind = orvane::kernels::real_kind(arr);
    if (!orvane::kernels::is_integer(kind) || arr.shape(0) == 0) return {};
    auto u = orvane::unpack(np.attr("unique")(arr, py::arg("return_inverse") = true, py::arg("return_counts") = true), 3);
    py::object intp = np.attr("intp");
    return {u[1].attr("astype")(intp), u[2].attr("astype")(intp)};
}

// A 1-D intp array's values (a checked copy).
std::vector<py::ssize_t> intp_values(py::handle np, py::handle values) {
    py::array_t<py::ssize_t, py::array::c_style | py::array::forcecast> a =
        py::reinterpret_borrow<py::object>(np.attr("ascontiguousarray")(values, py::arg("dtype") = np.attr("intp")));
    if (a.ndim() != 1) orvane::raise(PyExc_ValueError, "expected a one-dimensional array of positions");
    return std::vector<py::ssize_t>(a.data(), a.data() + a.shape(0));
}

py::array_t<py::ssize_t> as_array(const std::vector<py::ssize_t>& v) {
    py::array_t<py::ssize_t> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(py::ssize_t));
    return a;
}

// scikit-learn's stratified train_test_split(x, y, range(len(x)), test_size=share,
// random_state=random_state, stratify=y, shuffle=True) for a numpy table and a 1-D numpy target of
// texts or integers, drawing the same random numbers from the same generator in the same order
// (class sizes through the splitter's own _approximate_mode, one permutation per class, then one
// of each part), so the same rows come out; the classes are found without sorting text objects
// and the parts are gathered without lists of numpy scalars. Empty whenever the call would take
// another course (an error of the splitter among them): the caller then calls the splitter.
std::vector<py::object> native_stratified_cut(py::handle np, py::handle x, py::handle y, py::handle share,
                                              py::handle random_state, const TargetClasses& given) {
    py::object ndarray = np.attr("ndarray");
    if (!py::type::handle_of(x).is(ndarray) || !py::type::handle_of(y).is(ndarray)) return {};
    py::array xa = py::reinterpret_borrow<py::array>(x), ya = py::reinterpret_borrow<py::array>(y);
    if (xa.ndim() < 1 || ya.ndim() != 1 || xa.shape(0) != ya.shape(0)) return {};
    double share_value = PyFloat_AsDouble(share.ptr());
    if (share_value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(share_value > 0.0 && share_value < 1.0)) return {};
    py::object split_module = orvane::import("sklearn.model_selection._split");
    py::object random_state_type = np.attr("random").attr("RandomState");
    if (!random_state.is_none() && !py::type::handle_of(random_state).is(random_state_type)) {
        if (!PyLong_CheckExact(random_state.ptr())) return {};
        int overflow = 0;
        long long seed = PyLong_AsLongLongAndOverflow(random_state.ptr(), &overflow);
        if (seed == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || seed < 0 || seed > 0xFFFFFFFFLL) return {};
    }
    for (const char* name : {"_validate_shuffle_split", "_approximate_mode", "check_random_state"})
        if (!py::hasattr(split_module, name)) return {};
    TargetClasses classes = given ? given : integer_classes(np, y);
    if (!classes) return {};
    std::vector<py::ssize_t> codes = intp_values(np, classes.codes), counts = intp_values(np, classes.counts);
    const py::ssize_t n = ya.shape(0);
    const py::ssize_t n_classes = static_cast<py::ssize_t>(counts.size());
    if (static_cast<py::ssize_t>(codes.size()) != n || n_classes == 0) return {};
    for (py::ssize_t c : counts)
        if (c < 2) return {};
    py::ssize_t n_train, n_test;
    try {
        auto sizes = orvane::unpack(split_module.attr("_validate_shuffle_split")(py::int_(n), share, py::none(),
                                                                                  py::arg("default_test_size") = 0.25),
                                    2);
        n_train = sizes[0].cast<py::ssize_t>();
        n_test = sizes[1].cast<py::ssize_t>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return {};
    }
    if (n_train < n_classes || n_test < n_classes) return {};
    // The rows of each class in ascending order (a stable sort of the class codes).
    std::vector<py::ssize_t> start(static_cast<size_t>(n_classes) + 1, 0), order(static_cast<size_t>(n));
    for (py::ssize_t c = 0; c < n_classes; ++c) start[static_cast<size_t>(c) + 1] = start[static_cast<size_t>(c)] + counts[static_cast<size_t>(c)];
    if (start.back() != n) return {};
    {
        std::vector<py::ssize_t> fill(start.begin(), start.end() - 1);
        for (py::ssize_t i = 0; i < n; ++i) {
            py::ssize_t c = codes[static_cast<size_t>(i)];
            if (c < 0 || c >= n_classes) return {};
            order[static_cast<size_t>(fill[static_cast<size_t>(c)]++)] = i;
        }
    }
    py::object rng = split_module.attr("check_random_state")(random_state);
    py::object approximate_mode = split_module.attr("_approximate_mode");
    py::object count_array = as_array(counts);
    py::object n_i_obj = approximate_mode(count_array, py::int_(n_train), rng);
    py::object t_i_obj = approximate_mode(ops::sub(count_array, n_i_obj), py::int_(n_test), rng);
    std::vector<py::ssize_t> n_i = intp_values(np, n_i_obj), t_i = intp_values(np, t_i_obj);
    if (static_cast<py::ssize_t>(n_i.size()) != n_classes || static_cast<py::ssize_t>(t_i.size()) != n_classes)
        return {};
    std::vector<py::ssize_t> train, test;
    train.reserve(static_cast<size_t>(n_train));
    test.reserve(static_cast<size_t>(n_test));
    for (py::ssize_t c = 0; c < n_classes; ++c) {
        const py::ssize_t count = counts[static_cast<size_t>(c)];
        std::vector<py::ssize_t> perm = intp_values(np, rng.attr("permutation")(py::int_(count)));
        const py::ssize_t* rows = order.data() + start[static_cast<size_t>(c)];
        // perm_indices[k] = rows[clip(perm[k])]; the first n_i to train, the next t_i to test.
        const py::ssize_t a = std::max<py::ssize_t>(0, n_i[static_cast<size_t>(c)]);
        const py::ssize_t b = std::max<py::ssize_t>(a, a + t_i[static_cast<size_t>(c)]);
        const py::ssize_t m = static_cast<py::ssize_t>(perm.size());
        for (py::ssize_t k = 0; k < std::min(b, m); ++k) {
            py::ssize_t p = std::min(std::max<py::ssize_t>(perm[static_cast<size_t>(k)], 0), count - 1);
            (k < a ? train : test).push_back(rows[p]);
        }
    }
    if (train.empty() || test.empty()) return {};
    py::object train_rows = rng.attr("permutation")(as_array(train));
    py::object test_rows = rng.attr("permutation")(as_array(test));
    return {x[train_rows], x[test_rows], y[train_rows], y[test_rows], train_rows.attr("tolist")(),
            test_rows.attr("tolist")()};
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
    auto watched = std::make_shared<orvane::WatchedNames>();
    watched->add(f.module(), "train_test_split");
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
    spec.impl = [g, watched](const Args& args) -> py::object {
        const py::object& x = args["x"];
        const py::object& y = args["y"];
        const py::object& learning_type = args["learning_type"];
        const py::object& random_state = args["random_state"];
        const py::object& fairness_info = args["fairness_info"];
        orvane::require_exact_type("learning_type", learning_type, &PyUnicode_Type);
        py::object share = share_of(args["test_size"]);
        // Every path cuts x and y together: without a table or a target there is nothing to cut.
        if (x.is_none())
            orvane::raise(PyExc_TypeError, "make_holdout_split needs a table: x must hold the rows to split, got None");
        if (y.is_none())
            orvane::raise(PyExc_TypeError,
                          "make_holdout_split needs a target: y must hold one label per row of x, got None");
        py::object np = orvane::import("numpy");

        auto plain_cut = [&](py::handle stratify, bool shuffle, bool with_stratify) {
            py::dict kw;
            kw["test_size"] = share;
            kw["random_state"] = random_state;
            if (with_stratify) kw["stratify"] = stratify;
            kw["shuffle"] = py::bool_(shuffle);
            return orvane::unpack(g.late("train_test_split")(x, y, positions_of(x), **kw), 6);
        };
        // The stratified cut while train_test_split is still scikit-learn's: a target of texts is
        // stratified on its class codes (the same classes in the same order, so the same rows),
        // and the row positions go as an array, their parts returned as the lists of ints that
        // the positions as a range give.
        std::vector<TargetClasses> memo;
        auto stratified_cut = [&]() {
            if (!watched->intact()) return plain_cut(y, true, true);
            if (memo.empty()) memo.push_back(text_classes(y));
            auto parts = native_stratified_cut(np, x, y, share, random_state, memo[0]);
            if (!parts.empty()) return parts;
            // Texts with every class of two rows or more go as their codes.
            py::object stratify = y;
            if (memo[0]) {
                bool two_or_more = true;
                for (py::ssize_t c : intp_values(np, memo[0].counts)) two_or_more = two_or_more && c >= 2;
                if (two_or_more) stratify = memo[0].codes;
            }
            Py_ssize_t n = PyObject_Length(x.ptr());
            if (n < 0) throw py::error_already_set();
            py::dict kw;
            kw["test_size"] = share;
            kw["random_state"] = random_state;
            kw["stratify"] = stratify;
            kw["shuffle"] = py::bool_(true);
            parts = orvane::unpack(g.late("train_test_split")(x, y, np.attr("arange")(n), **kw), 6);
            for (int k : {4, 5}) parts[static_cast<size_t>(k)] = parts[static_cast<size_t>(k)].attr("tolist")();
            return parts;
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
                        parts = stratified_cut();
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
                if (more_than_one_label(np, parts[2]) && more_than_one_label(np, parts[3])) break;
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
