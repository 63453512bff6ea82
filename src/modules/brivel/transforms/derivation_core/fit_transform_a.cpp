// fit, transform and the candidate methods of the function transforms TA1 (one column) and TA2
// (ordered column pairs).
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

// Builds a new descriptor from the module's CandidatesSpaceDescriptor on each call, so dimensions
// added during one space query are not carried into the next.
py::object new_space(const py::module_& m) { return global(m, "CandidatesSpaceDescriptor")(); }

// The outputs of one candidate: one column keeps `fname(args)`, several get "_<j>" after the name
// (in the column name and in the record's function name).
struct Outputs {
    // Column texts of the form name(args), handed to fixed_names to get the final names; index j
    // of proposed, fnames and params always describes the same output column.
    std::vector<std::string> proposed;
    // Function name written into each column's record, with the "_<j>" suffix when the candidate
    // has several outputs.
    std::vector<std::string> fnames;
    // Input records of each output column, one list per column.
    std::vector<py::list> params;

    // Appends width entries to each vector. Example: fname "log", args "age" and width 2 give
    // "log_0(age)" and "log_1(age)"; width 1 gives "log(age)"; width 0 adds nothing. Adding
    // nothing for width 0 matches finish, which skips empty blocks.
    void add(const std::string& fname, const std::string& args, Py_ssize_t width, const py::list& inputs) {
        for (Py_ssize_t j = 0; j < width; ++j) {
            std::string f = width == 1 ? fname : fname + "_" + std::to_string(j);
            proposed.push_back(f + "(" + args + ")");
            fnames.push_back(f);
            // list.copy gives each output column its own shallow list, so the records of sibling
            // outputs do not share one list object.
            params.push_back(py::list(inputs.attr("copy")()));
        }
    }
};

// Sets the three new_column_ attributes and joins the blocks (blocks without columns are left out).
py::object finish(const py::module_& m, py::handle self, py::handle X, const py::list& cols, const Outputs& out,
                  py::handle only_new) {
    // Names follow the proposed texts in order, so names[i], records[i] and the i-th dtype below
    // all belong to the same output.
    py::list names = mech::fixed_names(m, self, out.proposed);
    py::list dtypes, records, blocks;
    for (size_t i = 0; i < out.fnames.size(); ++i) records.append(mech::record(m, py::str(out.fnames[i]), out.params[i]));
    // Each block held while its shape is read (a block's attributes may run Python code).
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(cols.size()); ++i) {
        py::object block = cols[i];
        Py_ssize_t w = mech::block_width(block);
        // A block of width 0 adds no block and no dtype. The caller passed the same block_width to
        // add(), which gave it no name either, so the three lists keep equal lengths.
        if (w == 0) continue;
        blocks.append(block);
        // All columns of a block share its dtype, so a block of width 3 appends the same dtype
        // three times.
        for (Py_ssize_t j = 0; j < w; ++j) dtypes.append(block.attr("dtype"));
    }
    self.attr("new_column_names_") = names;
    self.attr("new_column_dtypes_") = dtypes;
    self.attr("new_column_as_json_objects_") = records;
    // The join itself is done by the instance's safe_computed_columns, which receives only the
    // non-empty blocks, X and the only_new flag.
    return self.attr("safe_computed_columns")(blocks, X, only_new);
}

// The fused result: every new column in `block` (one per candidate), named and recorded like the
// per-candidate path.
py::object finish_fused(const py::module_& m, py::handle self, const py::object& block, const Outputs& out) {
    // Unlike finish, there is no safe_computed_columns join and the block is returned as it is;
    // the fused helper already got the return_new_cols_only flag from its caller.
    py::list names = mech::fixed_names(m, self, out.proposed);
    py::list dtypes, records;
    for (size_t i = 0; i < out.fnames.size(); ++i) {
        records.append(mech::record(m, py::str(out.fnames[i]), out.params[i]));
        // Every output takes the dtype of the one fused block.
        dtypes.append(block.attr("dtype"));
    }
    self.attr("new_column_names_") = names;
    self.attr("new_column_dtypes_") = dtypes;
    self.attr("new_column_as_json_objects_") = records;
    return block;
}

// True when the instance computes its candidates with the class's own exec_tr (a subclass that
// overrides it is called per candidate).
bool own_exec(const py::module_& m, py::handle self, const char* cls) {
    // Read from the instance's type, not the instance, so an exec_tr set on the instance itself is
    // not seen here.
    PyObject* mine = PyObject_GetAttrString(ops::type_of(self).ptr(), "exec_tr");
    if (!mine) throw py::error_already_set();
    // Stolen so the new reference is released on every path, including the throw below.
    py::object held = py::reinterpret_steal<py::object>(mine);
    // The class named by cls, "TA1" or "TA2" in this file, is looked up in the module by that
    // name.
    PyObject* base = PyObject_GetAttrString(global(m, cls).ptr(), "exec_tr");
    if (!base) throw py::error_already_set();
    py::object own = py::reinterpret_steal<py::object>(base);
    // Compares the two looked-up objects by identity. The result is true only when the type
    // resolves exec_tr to the very object the named class holds, as when a subclass inherits it
    // unchanged.
    return held.is(own);
}

// Integer candidates as positions; false when one is not an exact int.
bool exact_positions(py::handle items, std::vector<Py_ssize_t>& out) {
    // ok latches to false, and for_each has no early exit, so the remaining items are skipped by
    // the return below. On false, out may already hold a prefix of positions, which the callers
    // discard.
    bool ok = true;
    ops::for_each(items, [&](const py::object& v) {
        if (!ok) return;
        if (!ops::is_exact_int(v)) {
            ok = false;
            return;
        }
        // A value outside the Py_ssize_t range gives -1 with an error set. The error is cleared
        // and reported as false, so the caller takes its general path instead of raising.
        Py_ssize_t p = PyLong_AsSsize_t(v.ptr());
        if (p == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            ok = false;
            return;
        }
        out.push_back(p);
    });
    return ok;
}

// ---- TA1 ---------------------------------------------------------------------------------------

py::object ta1_space(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    // One dimension: the admissible positions for the instance's datatypes, filtered through its
    // all_fc_satisifed.
    py::object desc = new_space(m);
    desc.attr("add_dimension_spec")(mech::admissible(m, self, a["df"], a["col_names"], a["col_dtypes"],
                                                     self.attr("datatypes"), "all_fc_satisifed", false, true));
    return desc;
}

py::object ta1_candidates(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    // Computes the same admissible list that ta1_space gives the descriptor. check_size then
    // receives this list together with the descriptor from the instance's own
    // get_candidates_space_descriptor.
    py::list out = mech::admissible(m, self, a["df"], a["col_names"], a["col_dtypes"], self.attr("datatypes"),
                                    "all_fc_satisifed", false, true);
    mech::check_size(self.attr("get_candidates_space_descriptor")(a["df"], a["col_names"], a["col_dtypes"]), out);
    return out;
}

py::object ta1_fit(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    // preamble runs first; col_names_ and col_dtypes_ are read only after it.
    mech::preamble(m, self, a);
    py::object names = self.attr("col_names_"), dtypes = self.attr("col_dtypes_");
    // With apply_all falsy no candidate search runs. A one-column X gets colids_ = [0]; any other
    // column count logs a warning and returns self with colids_ left as it was.
    if (!ops::truth(self.attr("apply_all"))) {
        if (mech::n_columns(X) != 1) {
            global(m, "logger").attr("warning")(ops::add(py::str("More columns than 1 provided for apply_all in transform "),
                                                         self.attr("name")));
            return self;
        }
        py::list one;
        one.append(py::int_(0));
        self.attr("colids_") = one;
        return self;
    }
    // begin_fit_memo is paired with end_fit_memo on both paths; the catch closes the memo and then
    // rethrows.
    mech::begin_fit_memo(self);
    try {
        py::object desc = self.attr("get_candidates_space_descriptor")(X, names, dtypes);
        // Cleared before capped and get_candidates run, so if either raises colids_ is None rather
        // than a list from an earlier fit.
        self.attr("colids_") = py::none();
        py::object cands = mech::capped(self, desc);
        // When capped gives None, the full get_candidates list is kept.
        if (cands.is_none()) cands = self.attr("get_candidates")(X, names, dtypes);
        self.attr("colids_") = cands;
    } catch (...) {
        mech::end_fit_memo(self);
        throw;
    }
    mech::end_fit_memo(self);
    return self;
}

py::object ta1_check(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    return py::bool_(mech::constraints_pass(m, self, self.attr("feat_constraints"), a["dfc"], a["col_name"]));
}

// Same check as ta1_check, bound for TB1, whose method signature names the column argument
// dfcname.
py::object ta1_check_named(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    return py::bool_(mech::constraints_pass(m, self, self.attr("feat_constraints"), a["dfc"], a["dfcname"]));
}

py::object ta1_exec(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    // The candidate may be any object ops::index accepts; a value too large for Py_ssize_t raises
    // rather than wrapping.
    py::object c = ops::index(a["colid"], "column positions must be integers, not ");
    Py_ssize_t pos = PyLong_AsSsize_t(c.ptr());
    if (pos == -1 && PyErr_Occurred()) throw py::error_already_set();
    // fun is called with the one column at pos, and its result is shaped by output_block against
    // df_.
    py::object result = self.attr("fun")(mech::column(a["df_"], pos));
    return mech::output_block(m, result, a["df_"]);
}

// Names, lineage and join of the one-column transforms (TA1, TB1).
py::object one_column_outputs(const py::module_& m, py::handle self, py::handle X, py::handle colids, const py::list& cols,
                              py::handle only_new) {
    std::string fname = ops::str(self.attr("name"));
    py::object names = self.attr("col_names_"), jsons = self.attr("col_as_json_objects_");
    Outputs out;
    Py_ssize_t i = 0;
    // colids and cols advance together: i counts candidates, so cols[i] is the block exec_tr
    // returned for c. Example: name "sqrt", column name "price" and width 1 give "sqrt(price)",
    // with the record of "price" as the only input.
    ops::for_each(colids, [&](const py::object& c) {
        py::list inputs;
        // The candidate itself indexes col_as_json_objects_ and col_names_, so it must be a valid
        // key there as well as a column position.
        inputs.append(jsons[c]);
        out.add(fname, ops::str(py::object(names[c])), mech::block_width(cols[i++]), inputs);
    });
    return finish(m, self, X, cols, out, only_new);
}

bool pool_requested(py::handle self, bool exact_true) {
    py::object tgraph = self.attr("tgraph");
    // With no tgraph, no pool is used.
    if (tgraph.is_none()) return false;
    py::object mp = tgraph.attr("multiprocessing");
    // exact_true demands the True singleton itself, so values such as 1 or a non-empty string do
    // not start a pool; otherwise any truthy multiprocessing does. TA1 asks for the exact form,
    // while TA2 and TB1 ask for truthiness.
    return exact_true ? mp.is(py::bool_(true)) : ops::truth(mp);
}

py::object ta1_transform(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    require_ndarray(m, X);
    // Only the False object itself triggers the single-column check; None, 0 or other falsy
    // apply_all values skip it and go on to transform every colid.
    if (py::object(self.attr("apply_all")).is(py::bool_(false)) && mech::n_columns(X) != 1) {
        global(m, "logger").attr("warning")(ops::add(
            py::str(" More than admissible number of columns provided for transform with apply_all=False for transform "),
            self.attr("name")));
        return py::none();
    }
    py::object colids = self.attr("colids_");
    // The fused path applies fun to the columns directly and would bypass a subclass's exec_tr. It
    // therefore runs only when no pool is requested and exec_tr is the class's own.
    if (!pool_requested(self, true) && own_exec(m, self, "TA1")) {
        std::vector<Py_ssize_t> positions;
        // A single non-int or out-of-range colid sends every candidate to the per-candidate path.
        if (exact_positions(colids, positions)) {
            py::object block = fused::one_column_block(m, self.attr("fun"), X, positions, ops::truth(a["return_new_cols_only"]));
            // A None block from one_column_block also falls back to the per-candidate path below.
            if (!block.is_none()) {
                std::string fname = ops::str(self.attr("name"));
                py::object names = self.attr("col_names_"), jsons = self.attr("col_as_json_objects_");
                Outputs out;
                for (Py_ssize_t c : positions) {
                    py::list inputs;
                    inputs.append(jsons[py::int_(c)]);
                    // Each fused candidate counts as exactly one output column, so its name takes
                    // the plain "name(col)" form.
                    out.add(fname, ops::str(py::object(names[py::int_(c)])), 1, inputs);
                }
                return finish_fused(m, self, block, out);
            }
        }
    }
    py::list cols;
    // Uses the same exact-True test as the fused guard above.
    if (pool_requested(self, true)) {
        cols = mech::pool_map(m, self.attr("exec_tr"), colids, X, a["n_jobs"]);
    } else {
        py::object exec = self.attr("exec_tr");
        // Serial calls run in colids order, which one_column_outputs relies on to pair cols[i]
        // with its candidate.
        ops::for_each(colids, [&](const py::object& c) { cols.append(exec(c, X)); });
    }
    return one_column_outputs(m, self, X, colids, cols, a["return_new_cols_only"]);
}

// ---- TA2 ---------------------------------------------------------------------------------------

py::list ta2_side(const py::module_& m, py::handle self, const Args& a, int side) {
    // Side 1 reads datatypes1 and all_fc1_satisifed; side 2 reads datatypes2 and
    // all_fc2_satisifed. The last flag is true only for side 1.
    return mech::admissible(m, self, a["df"], a["col_names"], a["col_dtypes"],
                            self.attr(side == 1 ? "datatypes1" : "datatypes2"),
                            side == 1 ? "all_fc1_satisifed" : "all_fc2_satisifed", true, side == 1);
}

py::object ta2_space(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    py::object desc = new_space(m);
    py::list first = ta2_side(m, self, a, 1);
    py::list second = ta2_side(m, self, a, 2);
    // The first side's list is added before the second's, matching the order (c1, c2) of every
    // pair.
    desc.attr("add_dimension_spec")(first);
    desc.attr("add_dimension_spec")(second);
    return desc;
}

py::object ta2_candidates(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    py::list first = ta2_side(m, self, a, 1);
    py::list second = ta2_side(m, self, a, 2);
    std::vector<long long> f, s;
    // Positions are copied to long long so the pairs can be compared, sorted and deduplicated in
    // C++.
    for (py::handle v : first) f.push_back(PyLong_AsLongLong(v.ptr()));
    for (py::handle v : second) s.push_back(PyLong_AsLongLong(v.ptr()));
    std::vector<std::pair<long long, long long>> pairs;
    // Cross product of the two sides with equal positions left out. Example: first [0, 2] and
    // second [0, 1] give (0,1), (2,0), (2,1), in first-side order.
    for (long long c1 : f) {
        for (long long c2 : s) {
            if (c1 != c2) pairs.emplace_back(c1, c2);
        }
    }
    py::list listed;
    for (auto& p : pairs) listed.append(py::make_tuple(p.first, p.second));
    // check_size sees the ordered list, before any folding below.
    mech::check_size(self.attr("get_candidates_space_descriptor")(a["df"], a["col_names"], a["col_dtypes"]), listed);
    py::object commutative = global(m, "TransformBase").attr("GetCommutativeTransformNames")();
    // Membership is tested by the instance's name; a transform not in that list returns the
    // ordered pairs.
    if (!ops::contains(commutative, self.attr("name"))) return listed;
    std::vector<std::pair<long long, long long>> folded;
    // Each pair is folded to (min, max), then the pairs are sorted and deduplicated, so (a,b) and
    // (b,a) count once. Example: (0,1), (2,0), (2,1) become (0,1), (0,2), (1,2).
    for (auto& p : pairs) folded.emplace_back(std::min(p.first, p.second), std::max(p.first, p.second));
    std::sort(folded.begin(), folded.end());
    folded.erase(std::unique(folded.begin(), folded.end()), folded.end());
    py::list out;
    for (auto& p : folded) out.append(py::make_tuple(p.first, p.second));
    return out;
}

py::object ta2_fit(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    mech::preamble(m, self, a);
    const orvane::LateCall& resolve = calls().resolve_basic_datatypes;
    // Both datatype lists are resolved and stored back before ta2_side reads them through the
    // descriptor and get_candidates.
    self.attr("datatypes1") = resolve(self.attr("datatypes1"));
    self.attr("datatypes2") = resolve(self.attr("datatypes2"));
    py::object names = self.attr("col_names_"), dtypes = self.attr("col_dtypes_");
    mech::begin_fit_memo(self);
    try {
        py::object desc = self.attr("get_candidates_space_descriptor")(X, names, dtypes);
        // Cleared first, as in ta1_fit, so a fit that raises leaves None here.
        self.attr("colid_pairs_") = py::none();
        py::object cands = mech::capped(self, desc);
        if (cands.is_none()) {
            py::list pairs;
            // Items from get_candidates are rebuilt as 2-tuples of their first two entries, the
            // form that ta2_transform's fused path checks for. A list from capped is stored
            // unchanged.
            ops::for_each(self.attr("get_candidates")(X, names, dtypes), [&](const py::object& p) {
                pairs.append(py::make_tuple(p[py::int_(0)], p[py::int_(1)]));
            });
            cands = pairs;
        }
        self.attr("colid_pairs_") = cands;
    } catch (...) {
        mech::end_fit_memo(self);
        throw;
    }
    mech::end_fit_memo(self);
    return self;
}

py::object ta2_check(const py::module_& m, const Args& a, int side) {
    const py::object& self = a["self"];
    return py::bool_(mech::constraints_pass(m, self, self.attr(side == 1 ? "feat_constraints1" : "feat_constraints2"),
                                            a["dfc"], a["dfcname"]));
}

py::object ta2_exec(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    // i indexes colid_pairs_, not X. The pair's two entries become column positions, and fun
    // receives the two columns in pair order.
    py::object pair = py::object(self.attr("colid_pairs_"))[a["i"]];
    const py::object& X = a["df_"];
    auto pos = [](py::handle v) {
        py::object c = ops::index(v, "column positions must be integers, not ");
        Py_ssize_t p = PyLong_AsSsize_t(c.ptr());
        if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
        return p;
    };
    py::object result = self.attr("fun")(mech::column(X, pos(pair[py::int_(0)])), mech::column(X, pos(pair[py::int_(1)])));
    return mech::output_block(m, result, X);
}

py::object ta2_transform(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    require_ndarray(m, X);
    py::object pairs = self.attr("colid_pairs_");
    Py_ssize_t n = mech::length(pairs);
    std::string fname = ops::str(self.attr("name"));
    py::object names = self.attr("col_names_"), jsons = self.attr("col_as_json_objects_");
    // The args text joins the two column names with "__". Example: name "ratio", columns "x" and
    // "y" and width 1 give "ratio(x__y)", with both records as inputs in pair order.
    auto describe = [&](Outputs& out, py::handle c1, py::handle c2, Py_ssize_t width) {
        py::list inputs;
        inputs.append(jsons[c1]);
        inputs.append(jsons[c2]);
        out.add(fname, std::string(ops::str(py::object(names[c1]))) + "__" + std::string(ops::str(py::object(names[c2]))),
                width, inputs);
    };
    // The pool test uses truthiness here, unlike TA1; the fused guard and the branch below share
    // it.
    if (!pool_requested(self, false) && own_exec(m, self, "TA2")) {
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> positions;
        bool ok = true;
        ops::for_each(pairs, [&](const py::object& p) {
            if (!ok) return;
            std::vector<Py_ssize_t> two;
            // Every pair must be a tuple of exactly two exact ints; one failing pair sends all
            // pairs to the per-pair path.
            if (!PyTuple_Check(p.ptr()) || mech::length(p) != 2 || !exact_positions(p, two)) {
                ok = false;
                return;
            }
            positions.emplace_back(two[0], two[1]);
        });
        // When any pair was rejected, the fused helper is not called at all.
        py::object block = ok ? fused::pair_block(m, self.attr("fun"), X, positions, ops::truth(a["return_new_cols_only"]))
                              : py::object(py::none());
        if (!block.is_none()) {
            Outputs out;
            for (const auto& p : positions) describe(out, py::int_(p.first), py::int_(p.second), 1);
            return finish_fused(m, self, block, out);
        }
    }
    py::list cols;
    if (pool_requested(self, false)) {
        py::list idx;
        // exec_tr receives the index 0..n-1 and looks up colid_pairs_ itself, so cols[i] matches
        // pairs[i].
        for (Py_ssize_t i = 0; i < n; ++i) idx.append(py::int_(i));
        cols = mech::pool_map(m, self.attr("exec_tr"), idx, X, a["n_jobs"]);
    } else {
        py::object exec = self.attr("exec_tr");
        for (Py_ssize_t i = 0; i < n; ++i) cols.append(exec(py::int_(i), X));
    }
    Outputs out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object pair = pairs[py::int_(i)];
        // Width comes from each block, so a pair whose block has several columns gets "_<j>"
        // names, and a block of width 0 gets none.
        describe(out, pair[py::int_(0)], pair[py::int_(1)], mech::block_width(cols[i]));
    }
    return finish(m, self, X, cols, out, a["return_new_cols_only"]);
}

// ---- TB1 ---------------------------------------------------------------------------------------

py::list tb1_admissible(const py::module_& m, py::handle self, const Args& a) {
    // Same admissible call as TA1 except for the last flag, which is false here.
    return mech::admissible(m, self, a["df"], a["col_names"], a["col_dtypes"], self.attr("datatypes"), "all_fc_satisifed",
                            false, false);
}

py::object tb1_space(const py::module_& m, const Args& a) {
    py::object desc = new_space(m);
    desc.attr("add_dimension_spec")(tb1_admissible(m, a["self"], a));
    return desc;
}

py::object tb1_candidates(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    py::list out = tb1_admissible(m, self, a);
    mech::check_size(self.attr("get_candidates_space_descriptor")(a["df"], a["col_names"], a["col_dtypes"]), out);
    return out;
}

py::object tb1_fit(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    mech::preamble(m, self, a);
    // Resolved and stored back before the candidate search reads datatypes.
    self.attr("datatypes") = calls().resolve_basic_datatypes(self.attr("datatypes"));
    py::object names = self.attr("col_names_"), dtypes = self.attr("col_dtypes_");
    // Same two branches as ta1_fit, in the other order.
    if (ops::truth(self.attr("apply_all"))) {
        mech::begin_fit_memo(self);
        try {
            py::object desc = self.attr("get_candidates_space_descriptor")(X, names, dtypes);
            self.attr("colids_") = py::none();
            py::object cands = mech::capped(self, desc);
            if (cands.is_none()) cands = self.attr("get_candidates")(X, names, dtypes);
            self.attr("colids_") = cands;
        } catch (...) {
            mech::end_fit_memo(self);
            throw;
        }
        mech::end_fit_memo(self);
    } else {
        // Returning here also leaves tobjects_ unbuilt for this fit.
        if (mech::n_columns(X) != 1) {
            global(m, "logger").attr("warning")(ops::add(py::str("More columns than 1 provided for apply_all in transform "),
                                                         self.attr("name")));
            return self;
        }
        py::list one;
        one.append(py::int_(0));
        self.attr("colids_") = one;
    }
    // One model per entry of colids_: a fresh tans_class instance fitted on its column reshaped to
    // (rows, 1). When fit returns None the instance itself is kept, otherwise fit's result is
    // kept, so tobjects_[i] matches colids_[i].
    py::list models;
    py::object cls = self.attr("tans_class");
    ops::for_each(self.attr("colids_"), [&](const py::object& c) {
        py::object pos = ops::index(c, "column positions must be integers, not ");
        Py_ssize_t p = PyLong_AsSsize_t(pos.ptr());
        if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
        py::object inst = cls();
        py::object fitted = inst.attr("fit")(mech::column(X, p).attr("reshape")(-1, 1));
        models.append(fitted.is_none() ? inst : fitted);
    });
    self.attr("tobjects_") = models;
    return self;
}

py::object tb1_exec(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    // i indexes both colids_ and tobjects_, which tb1_fit built in the same order.
    py::object c = py::object(self.attr("colids_"))[a["i"]];
    py::object pos = ops::index(c, "column positions must be integers, not ");
    Py_ssize_t p = PyLong_AsSsize_t(pos.ptr());
    if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
    const py::object& X = a["df_"];
    py::object model = py::object(self.attr("tobjects_"))[a["i"]];
    py::object result = model.attr("transform")(mech::column(X, p).attr("reshape")(-1, 1));
    // The type name is compared exactly, so only a plain tuple takes this branch.
    if (ops::type_name(result) == "tuple") {
        // Series returned together become one column each, joined as TGen joins them.
        result = mech::tuple_result(m, global(m, "TGen").attr("get_df_from_tuple_of_series"), result);
    }
    return mech::output_block(m, result, X);
}

py::object tb1_transform(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    const py::object& X = a["X"];
    require_ndarray(m, X);
    if (py::object(self.attr("apply_all")).is(py::bool_(false)) && mech::n_columns(X) != 1) {
        global(m, "logger").attr("warning")(ops::add(
            py::str(" More than admissible number of columns provided for transform with apply_all=False for transform "),
            self.attr("name")));
        return py::none();
    }
    py::object colids = self.attr("colids_");
    // TB1 has no fused path. As in TA2, exec_tr gets indices, and a pool is used on any truthy
    // multiprocessing.
    Py_ssize_t n = mech::length(colids);
    py::list cols;
    if (pool_requested(self, false)) {
        py::list idx;
        for (Py_ssize_t i = 0; i < n; ++i) idx.append(py::int_(i));
        cols = mech::pool_map(m, self.attr("exec_tr"), idx, X, a["n_jobs"]);
    } else {
        py::object exec = self.attr("exec_tr");
        for (Py_ssize_t i = 0; i < n; ++i) cols.append(exec(py::int_(i), X));
    }
    return one_column_outputs(m, self, X, colids, cols, a["return_new_cols_only"]);
}

}  // namespace

void ta1_methods(orvane::ClassBuilder& c, const py::module_& m) {
    c.method("transform", transform_params(), [m](const Args& a) { return ta1_transform(m, a); });
    c.method("get_candidates_space_descriptor", candidate_params(), [m](const Args& a) { return ta1_space(m, a); });
    c.method("get_candidates", candidate_params(), [m](const Args& a) { return ta1_candidates(m, a); });
    c.method("namestr", {"self", "obj", "namespace"}, namestr);
    c.method("fit", fit_params(), [m](const Args& a) { return ta1_fit(m, a); });
    c.method("all_fc_satisifed", {"self", "dfc", "col_name"}, [m](const Args& a) { return ta1_check(m, a); });
    // TA1's exec_tr takes the column position itself, which ta1_transform passes; TB1 and TA2 take
    // an index into their fitted lists instead.
    c.method("exec_tr", {"self", "colid", "df_"}, [m](const Args& a) { return ta1_exec(m, a); });
}

void tb1_methods(orvane::ClassBuilder& c, const py::module_& m) {
    c.method("transform", transform_params(), [m](const Args& a) { return tb1_transform(m, a); });
    c.method("get_candidates_space_descriptor", candidate_params(), [m](const Args& a) { return tb1_space(m, a); });
    c.method("get_candidates", candidate_params(), [m](const Args& a) { return tb1_candidates(m, a); });
    c.method("namestr", {"self", "obj", "namespace"}, namestr);
    c.method("fit", fit_params(), [m](const Args& a) { return tb1_fit(m, a); });
    c.method("all_fc_satisifed", {"self", "dfc", "dfcname"}, [m](const Args& a) { return ta1_check_named(m, a); });
    c.method("exec_tr", {"self", "i", "df_"}, [m](const Args& a) { return tb1_exec(m, a); });
}

void ta2_methods(orvane::ClassBuilder& c, const py::module_& m) {
    c.method("transform", transform_params(), [m](const Args& a) { return ta2_transform(m, a); });
    c.method("get_candidates_space_descriptor", candidate_params(), [m](const Args& a) { return ta2_space(m, a); });
    c.method("get_candidates", candidate_params(), [m](const Args& a) { return ta2_candidates(m, a); });
    c.method("exec_tr", {"self", "i", "df_"}, [m](const Args& a) { return ta2_exec(m, a); });
    c.method("namestr", {"self", "obj", "namespace"}, namestr);
    c.method("fit", fit_params(), [m](const Args& a) { return ta2_fit(m, a); });
    c.method("all_fc1_satisifed", {"self", "dfc", "dfcname"}, [m](const Args& a) { return ta2_check(m, a, 1); });
    c.method("all_fc2_satisifed", {"self", "dfc", "dfcname"}, [m](const Args& a) { return ta2_check(m, a, 2); });
}

}  // namespace derivation_core
