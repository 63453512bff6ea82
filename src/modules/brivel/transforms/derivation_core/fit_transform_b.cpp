// fit, transform and the candidate methods of TGen (ordered column tuples, a function or one
// fitted operator per tuple), TB2 (ordered column pairs of a frame, one estimator per pair) and
// TAM (one estimator over the whole table).
#include "mechanics.hpp"

#include <string>
#include <vector>

namespace derivation_core {
namespace {

namespace ops = orvane::ops;
using mech::candidate_params;
using mech::fit_params;
using mech::require_ndarray;
using mech::transform_params;

// X[:, [c0, c1, ...]]: a new array of the given columns, in order.
py::object take_columns(py::handle X, py::handle positions) {
    // The key (slice(None), list) makes numpy pick columns along axis 1. positions is copied into
    // a list, so a tuple candidate works. Example: positions (2, 0) give column 2, then column 0.
    py::tuple key = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                   py::list(py::reinterpret_borrow<py::object>(positions)));
    return ops::checked(PyObject_GetItem(X.ptr(), key.ptr()));
}

// The number of dimensions, read as the length of shape.
Py_ssize_t ndim(py::handle arr) { return mech::length(arr.attr("shape")); }

Py_ssize_t dim(py::handle arr, Py_ssize_t k) {
    // shape[k] as Py_ssize_t; a value outside that range raises.
    Py_ssize_t v = PyLong_AsSsize_t(py::object(py::object(arr.attr("shape"))[py::int_(k)]).ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// A result block that the NaN/infinity zeroing may write to: a private copy when it shares
// memory with the caller's X or cannot be written.
py::object writable_private(const py::module_& m, py::object arr, py::handle X) {
    py::object np = global(m, "np");
    // np.may_share_memory can answer True without real overlap, which only costs an extra copy. A
    // read-only array is copied too.
    if (ops::truth(np.attr("may_share_memory")(arr, X)) || !ops::truth(arr.attr("flags").attr("writeable"))) {
        arr = arr.attr("copy")();
    }
    return arr;
}

// ---- TGen --------------------------------------------------------------------------------------

Py_ssize_t arg_count(py::handle self) {
    // arg_count may be any object ops::index accepts; too large a value raises.
    py::object n = ops::index(self.attr("arg_count"), "arg_count must be an integer, not ");
    Py_ssize_t v = PyLong_AsSsize_t(n.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Ascending positions admissible for argument k.
py::list tgen_positions(const py::module_& m, py::handle self, py::handle df, py::handle names, py::handle dtypes,
                        Py_ssize_t k) {
    // Takes the k-th entries of datatypes_list and feat_constraints_list. The check goes through
    // the instance's all_fc_satisifed with those constraints, so an override there applies.
    py::object datatypes = py::object(self.attr("datatypes_list"))[py::int_(k)];
    py::object fcs = py::object(self.attr("feat_constraints_list"))[py::int_(k)];
    py::object check = self.attr("all_fc_satisifed");
    return mech::admissible_by(
        m, df, names, dtypes, datatypes,
        [&](const py::object& col, const py::object& name) { return ops::truth(check(fcs, col, name)); }, false, false);
}

py::object tgen_space(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    py::object desc = global(m, "CandidatesSpaceDescriptor")();
    Py_ssize_t n = arg_count(self);
    // One dimension per argument, in argument order.
    for (Py_ssize_t k = 0; k < n; ++k) {
        desc.attr("add_dimension_spec")(tgen_positions(m, self, a["df"], a["col_names"], a["col_dtypes"], k));
    }
    return desc;
}

py::object tgen_candidates_sub(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    py::object current = ops::index(a["current_arg"], "current_arg must be an integer, not ");
    Py_ssize_t k = PyLong_AsSsize_t(current.ptr());
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The recursion ends once k reaches arg_count, returning the tuples built so far. Example:
    // arg_count 2, argument 0 admits [0, 1] and argument 1 admits [1, 2]. k=0 gives (0,), (1,);
    // k=1 gives (0,1), (0,2), (1,2), dropping (1,1); k=2 returns them.
    if (k >= arg_count(self)) return a["colids_tuple_list"];
    py::list matching = tgen_positions(m, self, a["df"], a["col_names"], a["col_dtypes"], k);
    // An argument with no admissible column empties the whole result.
    if (mech::length(matching) == 0) return py::list();
    py::list updated;
    // At k=0 the incoming list is ignored and each admissible position starts its own tuple.
    if (k == 0) {
        for (py::handle c : matching) updated.append(py::make_tuple(c));
    } else {
        ops::for_each(a["colids_tuple_list"], [&](const py::object& t) {
            for (py::handle c : matching) {
                // A column already in the tuple is skipped, so no candidate uses a column twice.
                if (ops::contains(t, c)) continue;
                Py_ssize_t n = mech::length(t);
                py::tuple grown(n + 1);
                for (Py_ssize_t j = 0; j < n; ++j) grown[j] = py::object(t[py::int_(j)]);
                grown[n] = py::reinterpret_borrow<py::object>(c);
                updated.append(grown);
            }
        });
    }
    if (mech::length(updated) == 0) return py::list();
    // The recursion goes through the instance's get_candidates_sub, so a subclass override is used
    // at every depth; the depth grows with arg_count.
    return self.attr("get_candidates_sub")(a["df"], py::int_(k + 1), updated, a["col_names"], a["col_dtypes"]);
}

py::object tgen_candidates(const py::module_& m, const Args& a) {
    (void)m;
    const py::object& self = a["self"];
    // Starts at argument 0 with an empty list of tuples.
    py::object listed = self.attr("get_candidates_sub")(a["df"], py::int_(0), py::list(), a["col_names"], a["col_dtypes"]);
    mech::check_size(self.attr("get_candidates_space_descriptor")(a["df"], a["col_names"], a["col_dtypes"]), listed);
    return listed;
}

py::object tgen_combined_param_name(const Args& a) {
    std::string out;
    const py::object& names = a["col_names"];
    // Every name, the last included, is followed by "___". Example: names "a" and "b" give
    // "a___b___".
    ops::for_each(a["candidate_cols_ids"], [&](const py::object& x) {
        out += std::string(ops::str(py::object(names[x])));
        out += "___";
    });
    return py::str(out);
}

py::object tgen_frame_of_series(const py::module_& m, const Args& a) {
    py::list series;
    Py_ssize_t i = 0;
    ops::for_each(a["tofseries"], [&](const py::object& s) {
        // Each series is renamed in place to "0", "1", ... in order, so the concatenated frame's
        // columns carry those labels.
        s.attr("name") = py::str(std::to_string(i++));
        series.append(s);
    });
    return global(m, "pd").attr("concat")(series, py::arg("axis") = 1);
}

py::object tgen_check(const py::module_& m, const Args& a) {
    return py::bool_(mech::constraints_pass(m, a["self"], a["fcs"], a["dfc"], a["dfcname"]));
}

py::object tgen_fit(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    mech::preamble(m, self, a);
    py::object names = self.attr("col_names_"), dtypes = self.attr("col_dtypes_");
    mech::begin_fit_memo(self);
    try {
        py::object desc = self.attr("get_candidates_space_descriptor")(X, names, dtypes);
        self.attr("candidates_") = py::none();
        py::object drawn = mech::capped(self, desc);
        if (!drawn.is_none()) {
            // One-argument spaces answer bare positions: candidates are always tuples.
            py::list cands;
            ops::for_each(drawn, [&](const py::object& c) {
                if (PyTuple_Check(c.ptr())) cands.append(c);
                else cands.append(py::make_tuple(c));
            });
            self.attr("candidates_") = cands;
        } else {
            self.attr("candidates_") = self.attr("get_candidates")(X, names, dtypes);
        }
    } catch (...) {
        mech::end_fit_memo(self);
        throw;
    }
    mech::end_fit_memo(self);
    // Only transform type "B" fits operators. tobjects_ is attached before filling, and the same
    // list is appended to. Each candidate gets an object from get_obj_clone_or_new_class_obj(fun),
    // fitted on its columns; a None from fit keeps the object itself.
    if (std::string(ops::str(self.attr("transform_type"))) == "B") {
        py::list models;
        self.attr("tobjects_") = models;
        py::object make = self.attr("get_obj_clone_or_new_class_obj");
        ops::for_each(self.attr("candidates_"), [&](const py::object& cand) {
            py::object tobj = make(self.attr("fun"));
            py::object fitted = tobj.attr("fit")(take_columns(X, cand));
            models.append(fitted.is_none() ? tobj : fitted);
        });
    }
    return self;
}

// The output cascade: a result as a numpy array (1-D or 2-D), told apart by its class name.
py::object tgen_output(const py::module_& m, py::handle self, py::handle nc) {
    py::object np = global(m, "np");
    // Branches on the exact class name in this order: csr_matrix, tuple, ndarray, DataFrame,
    // Series. Any other class is sent to toarray, and a Series becomes shape (rows, 1).
    std::string cls = ops::type_name(nc);
    if (cls == "csr_matrix") return nc.attr("toarray")();
    // Tuples are joined through the instance's get_df_from_tuple_of_series.
    if (cls == "tuple") return mech::tuple_result(m, self.attr("get_df_from_tuple_of_series"), nc);
    if (cls == "ndarray") return py::reinterpret_borrow<py::object>(nc);
    if (cls == "DataFrame") return np.attr("asarray")(nc.attr("values"));
    if (cls == "Series") return np.attr("asarray")(nc.attr("values")).attr("reshape")(py::int_(-1), py::int_(1));
    return nc.attr("toarray")();
}

py::object tgen_transform(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    require_ndarray(m, X);
    py::object cands = self.attr("candidates_");
    bool model = std::string(ops::str(self.attr("transform_type"))) == "B";
    py::object models = model ? py::object(self.attr("tobjects_")) : py::object(py::none());
    py::object jsons = self.attr("col_as_json_objects_");
    py::object names = self.attr("col_names_");
    py::object fname = self.attr("name");
    std::string fname_text = ops::str(fname);
    // Applied to each new column before it is kept.
    py::object replace = calls().replace_nan_and_inf.target();
    py::object combined = self.attr("combined_param_name");
    py::object make = self.attr("get_obj_clone_or_new_class_obj");
    // The row count of X that every result must match.
    py::object rows = py::object(X.attr("shape"))[py::int_(0)];

    std::vector<std::string> proposed;
    std::vector<py::list> params;
    py::list dtypes, blocks;
    Py_ssize_t i = 0;
    ops::for_each(cands, [&](const py::object& cand) {
        py::object nc;
        if (model) {
            // models[i] is the operator fitted for this candidate in tgen_fit. i advances before
            // any skip below, so the indices stay in step with candidates_.
            nc = py::object(models[py::int_(i)]).attr("transform")(take_columns(X, cand));
        } else {
            // The function path takes a fresh object from fun for every candidate and calls it
            // with the candidate's columns as positional arguments, in candidate order.
            py::object fun = make(self.attr("fun"));
            py::list cols;
            ops::for_each(cand, [&](const py::object& c) { cols.append(mech::column(X, mech::position(c))); });
            nc = ops::checked(PyObject_CallObject(fun.ptr(), py::tuple(cols).ptr()));
        }
        ++i;
        py::object out = tgen_output(m, self, nc);
        Py_ssize_t nd = ndim(out);
        // A result with other than one or two dimensions raises ValueError.
        if (nd != 1 && nd != 2) {
            orvane::raise(PyExc_ValueError, "a derived result must have one or two dimensions, got " + std::to_string(nd));
        }
        // A result whose row count differs from X raises ValueError naming both counts.
        if (ops::ne(py::object(out.attr("shape"))[py::int_(0)], rows)) {
            orvane::raise(PyExc_ValueError, "a derived result has " + std::string(ops::str(py::object(out.attr("shape"))[py::int_(0)])) +
                                                " rows for " + std::string(ops::str(rows)) + " input rows");
        }
        Py_ssize_t width = nd == 1 ? 1 : dim(out, 1);
        // A result of width 0 adds no block, name, dtype or record.
        if (width == 0) return;
        // Copied first when needed, since replace may write into the array.
        out = writable_private(m, out, X);
        std::string args = ops::str(combined(cand, names));
        py::list inputs;
        ops::for_each(cand, [&](const py::object& c) { inputs.append(jsons[c]); });
        // One output column is named "f(args)" and recorded with the input records only; a 1-D
        // result is reshaped to (rows, 1).
        if (width == 1) {
            out = replace(out);
            blocks.append(nd == 1 ? out.attr("reshape")(py::int_(-1), py::int_(1)) : out);
            dtypes.append(out.attr("dtype"));
            proposed.push_back(fname_text + "(" + args + ")");
            params.push_back(inputs);
            return;
        }
        // With several output columns, each column k is sliced out, cleaned and reshaped on its
        // own and named "f_k(args)"; its record's params begin with {"output_index": k}. Example:
        // name "pca", candidate columns "a" and "b" and width 2 give "pca_0(a___b___)" and
        // "pca_1(a___b___)".
        for (Py_ssize_t k = 0; k < width; ++k) {
            py::tuple key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(k));
            py::object s_x = replace(ops::checked(PyObject_GetItem(out.ptr(), key.ptr())));
            blocks.append(s_x.attr("reshape")(py::int_(-1), py::int_(1)));
            dtypes.append(s_x.attr("dtype"));
            proposed.push_back(fname_text + "_" + std::to_string(k) + "(" + args + ")");
            py::list p;
            py::dict index;
            index["output_index"] = py::int_(k);
            p.append(index);
            for (py::handle r : inputs) p.append(r);
            params.push_back(p);
        }
    });
    py::list new_names = mech::fixed_names(m, self, proposed);
    py::list records;
    // Every record carries the plain name; which output a column is lives in output_index.
    for (auto& p : params) records.append(mech::record(m, fname, p));
    self.attr("new_column_dtypes_") = dtypes;
    self.attr("new_column_names_") = new_names;
    self.attr("new_column_as_json_objects_") = records;
    // Joined by the instance's safe_computed_columns, with the dtypes, names and records set just
    // before.
    return self.attr("safe_computed_columns")(blocks, X, a["return_new_cols_only"]);
}

// ---- TB2 ---------------------------------------------------------------------------------------

py::object frame_of(const py::module_& m, py::handle X) {
    py::object pd = global(m, "pd");
    // A DataFrame, matched by exact class name, is used as given; anything else is wrapped in a
    // new one.
    if (ops::type_name(X) == "DataFrame") return py::reinterpret_borrow<py::object>(X);
    return pd.attr("DataFrame")(X);
}

// df.iloc[:, c]
py::object frame_column(py::handle df, Py_ssize_t c) {
    py::tuple key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c));
    return ops::checked(PyObject_GetItem(py::object(df.attr("iloc")).ptr(), key.ptr()));
}

py::object tb2_check(const py::module_& m, const Args& a, int side) {
    const py::object& self = a["self"];
    // The column's own name attribute is the name handed to the constraint check.
    py::object colname = a["dfc"].attr("name");
    return py::bool_(mech::constraints_pass(m, self, self.attr(side == 1 ? "feat_constraints1" : "feat_constraints2"),
                                            a["dfc"], colname));
}

// Positions of the frame's columns admissible for one side: dtype text in the held dtype list,
// then the side's constraint check on the column (a series named after its label).
py::list tb2_side(py::handle self, py::handle df, int side) {
    py::object datatypes = self.attr(side == 1 ? "datatypes1" : "datatypes2");
    py::object check = self.attr(side == 1 ? "all_fc1_satisifed" : "all_fc2_satisifed");
    Py_ssize_t n = mech::length(df.attr("columns"));
    py::list out;
    for (Py_ssize_t c = 0; c < n; ++c) {
        py::object col = frame_column(df, c);
        // The dtype test comes first, so the constraint check only runs for columns whose dtype
        // text is in the list.
        if (!ops::contains(datatypes, ops::str(col.attr("dtype")))) continue;
        // check_at receives the position along with the check.
        if (mech::check_at(c, [&] { return ops::truth(check(col)); })) out.append(py::int_(c));
    }
    return out;
}

py::object tb2_candidates(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    py::object df = frame_of(m, a["df"]);
    py::list first = tb2_side(self, df, 1);
    py::list second = tb2_side(self, df, 2);
    py::list out;
    // Ordered pairs with equal positions left out; unlike TA2, there is no folding for commutative
    // names and no size check.
    for (py::handle c1 : first) {
        for (py::handle c2 : second) {
            if (ops::eq(c1, c2)) continue;
            out.append(py::make_tuple(c1, c2));
        }
    }
    return out;
}

py::object tb2_space(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    py::object df = frame_of(m, a["df"]);
    py::object desc = global(m, "CandidatesSpaceDescriptor")();
    py::list first = tb2_side(self, df, 1);
    py::list second = tb2_side(self, df, 2);
    desc.attr("add_dimension_spec")(first);
    desc.attr("add_dimension_spec")(second);
    return desc;
}

py::object tb2_fit(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const orvane::LateCall& resolve = calls().resolve_basic_datatypes;
    self.attr("datatypes1") = resolve(self.attr("datatypes1"));
    self.attr("datatypes2") = resolve(self.attr("datatypes2"));
    // fit has no preamble here: X is wrapped in a DataFrame, and candidates come from that frame.
    py::object df = global(m, "pd").attr("DataFrame")(a["X"]);
    // Reset to an empty dict on every fit.
    self.attr("_fixed_names_") = py::dict();
    mech::begin_fit_memo(self);
    try {
        self.attr("col_id_pairs_") = self.attr("get_candidates")(df);
    } catch (...) {
        mech::end_fit_memo(self);
        throw;
    }
    mech::end_fit_memo(self);
    py::object tgraph = self.attr("tgraph");
    // The cap is applied only when tgraph and its max_feature_generate_one_node are both set,
    // after the full list is built.
    if (!tgraph.is_none()) {
        py::object cap = tgraph.attr("max_feature_generate_one_node");
        if (!cap.is_none()) {
            self.attr("col_id_pairs_") = self.attr("reduce_count_of_candidates")(self.attr("col_id_pairs_"), cap);
        }
    }
    py::list models;
    self.attr("tobjects_") = models;
    py::object cls = self.attr("tans_class");
    // One estimator per pair, fitted on the two-column frame in pair order; a None from fit keeps
    // the estimator, so tobjects_[k] matches col_id_pairs_[k].
    ops::for_each(self.attr("col_id_pairs_"), [&](const py::object& pair) {
        py::object est = cls();
        py::list both;
        both.append(py::int_(mech::position(pair[py::int_(0)])));
        both.append(py::int_(mech::position(pair[py::int_(1)])));
        py::tuple key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), both);
        py::object fitted = est.attr("fit")(ops::checked(PyObject_GetItem(py::object(df.attr("iloc")).ptr(), key.ptr())));
        models.append(fitted.is_none() ? est : fitted);
    });
    return self;
}

// A TB2 estimator's result as a frame, by the result's class name.
py::object tb2_result_frame(const py::module_& m, py::handle res) {
    py::object pd = global(m, "pd");
    std::string cls = ops::type_name(res);
    // A Series contributes its values and a csr_matrix is made dense with todense; anything else
    // is passed to DataFrame as it is.
    if (cls == "Series") return pd.attr("DataFrame")(res.attr("values"));
    if (cls == "csr_matrix") return pd.attr("DataFrame")(res.attr("todense")());
    return pd.attr("DataFrame")(res);
}

py::object tb2_transform(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    py::object pd = global(m, "pd");
    py::object np = global(m, "np");
    // X is wrapped in a DataFrame without require_ndarray, and the result returned is a DataFrame
    // too.
    py::object df_in = pd.attr("DataFrame")(a["X"]);
    py::object labels = df_in.attr("columns");
    std::string fname = ops::str(self.attr("name"));
    py::object models = self.attr("tobjects_");
    std::vector<std::string> proposed;
    py::list values;
    Py_ssize_t k = 0;
    ops::for_each(self.attr("col_id_pairs_"), [&](const py::object& pair) {
        Py_ssize_t p1 = mech::position(pair[py::int_(0)]);
        Py_ssize_t p2 = mech::position(pair[py::int_(1)]);
        // The estimator receives two one-column frames, whereas tb2_exec passes the two columns as
        // series.
        py::object first = pd.attr("DataFrame")(frame_column(df_in, p1));
        py::object second = pd.attr("DataFrame")(frame_column(df_in, p2));
        py::object res = py::object(models[py::int_(k++)]).attr("transform")(first, second);
        py::object rf = tb2_result_frame(m, res);
        std::string args = std::string(ops::str(py::object(labels[py::int_(p1)]))) + "__" +
                           std::string(ops::str(py::object(labels[py::int_(p2)])));
        py::object out_labels = rf.attr("columns");
        Py_ssize_t width = mech::length(out_labels);
        for (Py_ssize_t j = 0; j < width; ++j) {
            // A single output column is named "f(a__b)". Several take the result frame's labels,
            // e.g. "f_0(a__b)" and "f_1(a__b)" for default labels.
            if (width == 1) proposed.push_back(fname + "(" + args + ")");
            else proposed.push_back(fname + "_" + std::string(ops::str(py::object(out_labels[py::int_(j)]))) + "(" + args + ")");
            values.append(frame_column(rf, j).attr("values"));
        }
    });
    py::list taken;
    ops::for_each(labels, [&](const py::object& l) { taken.append(l); });
    // fixed_names also receives the input frame's labels.
    py::list names = mech::fixed_names(m, self, proposed, taken);
    py::object out;
    // With no new columns, the result is a shallow copy of the input frame.
    if (proposed.empty()) {
        out = df_in.attr("copy")(py::arg("deep") = false);
    } else {
        py::dict cols;
        for (size_t j = 0; j < proposed.size(); ++j) cols[names[j]] = values[j];
        // The new frame takes df_in's index, so concat along axis 1 lines rows up by label.
        py::object added = pd.attr("DataFrame")(cols, py::arg("index") = df_in.attr("index"));
        py::list parts;
        parts.append(df_in);
        parts.append(added);
        out = pd.attr("concat")(parts, py::arg("axis") = 1);
    }
    py::list bad;
    bad.append(np.attr("nan"));
    bad.append(np.attr("inf"));
    bad.append(ops::checked(PyNumber_Negative(py::object(np.attr("inf")).ptr())));
    // NaN, infinity and negative infinity become 0 in every column, the input columns included.
    out = out.attr("replace")(bad, py::int_(0));
    // Checked after the replacement; any() reduces the check to one value, which is only logged,
    // at debug level.
    py::object nulls = out.attr("isnull")().attr("values").attr("any")();
    if (ops::truth(nulls)) {
        global(m, "logger").attr("debug")(py::str("Null values in newly transformed df through " + fname + " : " +
                                                  std::string(ops::str(nulls)) + " "));
    }
    return out;
}

py::object tb2_exec(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    // i indexes both col_id_pairs_ and tobjects_, which tb2_fit built in the same order.
    py::object pair = py::object(self.attr("col_id_pairs_"))[a["i"]];
    py::object df = frame_of(m, a["df_"]);
    py::object model = py::object(self.attr("tobjects_"))[a["i"]];
    return model.attr("transform")(frame_column(df, mech::position(pair[py::int_(0)])),
                                   frame_column(df, mech::position(pair[py::int_(1)])));
}

// ---- TAM ---------------------------------------------------------------------------------------

py::tuple all_positions(py::handle df) {
    // Positions 0..n-1, one for each column of df.
    Py_ssize_t n = mech::n_columns(df);
    py::tuple t(n);
    for (Py_ssize_t c = 0; c < n; ++c) t[c] = py::int_(c);
    return t;
}

py::object tam_space(const py::module_& m, const Args& a) {
    return global(m, "SingletonCandidateSpaceDescriptor")(all_positions(a["df"]));
}

py::object tam_candidates(const py::module_& m, const Args& a) {
    (void)m;
    const py::object& self = a["self"];
    py::tuple all = all_positions(a["df"]);
    // The consistency assertion runs only when the optimize flag is off.
    if (!orvane::optimize_flag()) {
        py::object desc = self.attr("get_candidates_space_descriptor")(a["df"], a["col_names"], a["col_dtypes"]);
        orvane::bare_assert(ops::eq(desc.attr("get_candidate")(py::int_(0)), all));
    }
    py::list out;
    out.append(all);
    return out;
}

py::object tam_fit(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    mech::preamble(m, self, a);
    // The estimator is made once from tans_class, and cands holds the single candidate from
    // get_candidates.
    self.attr("trans_class_obj_") = self.attr("get_obj_clone_or_new_class_obj")(self.attr("tans_class"));
    self.attr("cands") = self.attr("get_candidates")(X, self.attr("col_names_"), self.attr("col_dtypes_"));
    py::object cand = py::object(self.attr("cands"))[py::int_(0)];
    py::object est = self.attr("trans_class_obj_");
    py::object fitted;
    bool retry = false;
    try {
        fitted = est.attr("fit")(take_columns(X, cand));
    } catch (py::error_already_set& e) {
        // Errors other than ValueError propagate unchanged. A ValueError with any other text is
        // raised again as a ValueError with the same text through raise_in_context.
        if (!e.matches(PyExc_ValueError)) throw;
        std::string text = ops::str(e.value());
        if (text.find("array must not contain infs or NaNs") == std::string::npos) {
            orvane::raise_in_context(PyExc_ValueError, text, e);
        }
        retry = true;
    }
    // A single retry on a float64 copy of X runs after the catch block has ended; an error from
    // the retry propagates.
    if (retry) {
        py::object converted = X.attr("astype")(py::str("float64"));
        fitted = est.attr("fit")(take_columns(converted, cand));
    }
    // A None from fit keeps the estimator made above.
    if (!fitted.is_none()) self.attr("trans_class_obj_") = fitted;
    return self;
}

py::object tam_transform(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    require_ndarray(m, X);
    py::object cand = py::object(self.attr("cands"))[py::int_(0)];
    py::object result = self.attr("trans_class_obj_").attr("transform")(take_columns(X, cand));
    py::object Xtr = mech::output_block(m, result, X);
    py::object name = self.attr("name");
    // The name must be a str, because it is the base of every new column name.
    if (!PyUnicode_Check(name.ptr())) {
        orvane::raise(PyExc_TypeError, "the name of a TAM transform must be a str to name its columns, not " +
                                           ops::type_name(name));
    }
    py::object inputs = self.attr("col_names_");
    // col_names_ must be set, even though the names below are built from name alone.
    if (inputs.is_none()) orvane::raise(PyExc_TypeError, "column names are needed to name the new columns (col_names_ is None)");
    Py_ssize_t width = mech::block_width(Xtr);
    std::string base = ops::str(name);
    std::vector<std::string> proposed;
    // Names are "name_0" ... "name_{w-1}" even when w is 1. Example: name "pca" and width 2 give
    // "pca_0" and "pca_1" before fixed_names.
    for (Py_ssize_t i = 0; i < width; ++i) proposed.push_back(base + "_" + std::to_string(i));
    py::list names = mech::fixed_names(m, self, proposed);
    py::object get_json = calls().get_json_for_name.target();
    py::list dtypes, records;
    for (Py_ssize_t i = 0; i < width; ++i) {
        dtypes.append(Xtr.attr("dtype"));
        // Each record comes from get_json_for_name given the fixed name.
        records.append(get_json(names[i]));
    }
    self.attr("new_column_names_") = names;
    self.attr("new_column_dtypes_") = dtypes;
    self.attr("new_column_as_json_objects_") = records;
    // Unlike the other transforms there is no NaN replacement; the full result puts X and Xtr side
    // by side along axis 1.
    if (ops::truth(a["return_new_cols_only"])) return Xtr;
    return global(m, "np").attr("concatenate")(py::make_tuple(X, Xtr), py::int_(1));
}

}  // namespace

void tgen_methods(orvane::ClassBuilder& c, const py::module_& m) {
    c.method("transform", transform_params(), [m](const Args& a) { return tgen_transform(m, a); });
    c.method("get_candidates_space_descriptor", candidate_params(), [m](const Args& a) { return tgen_space(m, a); });
    c.method("get_candidates", candidate_params(), [m](const Args& a) { return tgen_candidates(m, a); });
    c.method("get_candidates_sub", {"self", "df", "current_arg", "colids_tuple_list", "col_names", "col_dtypes"},
             [m](const Args& a) { return tgen_candidates_sub(m, a); });
    c.method("combined_param_name", {"self", "candidate_cols_ids", "col_names"}, tgen_combined_param_name);
    c.method("namestr", {"self", "obj", "namespace"}, namestr);
    // Bound as a static method, so TB1's exec_tr can call it through TGen without an instance.
    c.staticmethod("get_df_from_tuple_of_series", {"tofseries"}, [m](const Args& a) { return tgen_frame_of_series(m, a); });
    c.method("fit", fit_params(), [m](const Args& a) { return tgen_fit(m, a); });
    c.method("all_fc_satisifed", {"self", "fcs", "dfc", "dfcname"}, [m](const Args& a) { return tgen_check(m, a); });
}

void tb2_methods(orvane::ClassBuilder& c, const py::module_& m) {
    c.method("transform", transform_params(), [m](const Args& a) { return tb2_transform(m, a); });
    c.method("get_candidates_space_descriptor", candidate_params(), [m](const Args& a) { return tb2_space(m, a); });
    // TB2's get_candidates takes only df, and its fit takes X and y, instead of the shared
    // parameter lists.
    c.method("get_candidates", {"self", "df"}, [m](const Args& a) { return tb2_candidates(m, a); });
    c.method("namestr", {"self", "obj", "namespace"}, namestr);
    c.method("fit", {"self", "X", "y"}, [m](const Args& a) { return tb2_fit(m, a); });
    c.method("all_fc1_satisifed", {"self", "dfc"}, [m](const Args& a) { return tb2_check(m, a, 1); });
    c.method("all_fc2_satisifed", {"self", "dfc"}, [m](const Args& a) { return tb2_check(m, a, 2); });
    c.method("exec_tr", {"self", "i", "df_"}, [m](const Args& a) { return tb2_exec(m, a); });
}

void tam_methods(orvane::ClassBuilder& c, const py::module_& m) {
    // TAM binds no exec_tr, so its transform never runs per candidate.
    c.method("get_candidates_space_descriptor", candidate_params(), [m](const Args& a) { return tam_space(m, a); });
    c.method("get_candidates", candidate_params(), [m](const Args& a) { return tam_candidates(m, a); });
    c.method("fit", fit_params(), [m](const Args& a) { return tam_fit(m, a); });
    c.method("transform", transform_params(), [m](const Args& a) { return tam_transform(m, a); });
}

}  // namespace derivation_core
