// Shared mechanics of the derivation transforms (see mechanics.hpp).
#include "mechanics.hpp"

#include <string>
#include <unordered_set>

namespace derivation_core {
namespace mech {

namespace ops = orvane::ops;

// Helpers shared by the derivation transforms, working on Python objects through the C API and
// pybind11. A fit calls preamble first, which settles column metadata on self and resets the
// fixed-name memo. begin_fit_memo and end_fit_memo bracket a per-fit dict that constraints_pass
// consults when no tgraph is set; its key is the predicate's identity plus the thread-local column
// position that check_at sets while admissible_by walks the columns. output_block and tuple_result
// turn derived results into 2-D numpy blocks, fixed_names picks column names that stay the same
// across transform calls, and pool_map runs work in a multiprocessing pool and fails when a worker
// is replaced mid-run.
Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

Py_ssize_t n_columns(py::handle X) {
    py::object shape = X.attr("shape");
    if (length(shape) != 2) orvane::raise(PyExc_ValueError, "X must be a 2-D array");
    // The shape can only be -1 here when a conversion fails, so the -1 value together with a
    // pending error marks a failed read of shape[1].
    Py_ssize_t n = PyLong_AsSsize_t(py::object(shape[py::int_(1)]).ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

py::object column(py::handle X, Py_ssize_t c) {
    // The key is the tuple (slice(None, None, None), c), so the lookup below is X[:, c].
    py::tuple key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c));
    return ops::checked(PyObject_GetItem(X.ptr(), key.ptr()));
}

namespace {
// Only an AttributeError becomes None; any other error from the lookup propagates. The value is
// stolen because PyObject_GetAttrString returns a new reference.
py::object getattr_or_none(py::handle o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}
}  // namespace

// Each metadata argument left as None falls back to the attribute of the same name on self. When
// no JSON records are given or stored but names are known, one record is built per name through
// get_json_for_name.
void preamble(const py::module_& m, py::handle self, const Args& a) {
    py::object names = a["col_names"];
    py::object dtypes = a["col_dtypes"];
    py::object jsons = a["col_as_json_objects"];
    if (names.is_none()) names = self.attr("col_names");
    if (dtypes.is_none()) dtypes = self.attr("col_dtypes");
    if (jsons.is_none()) {
        py::object own = self.attr("col_as_json_objects");
        // When both the stored records and the names are None, jsons stays None.
        if (own.is_none() && !names.is_none()) {
            py::list built;
            py::object get_json = calls().get_json_for_name.target();
            ops::for_each(names, [&](const py::object& n) { built.append(get_json(n)); });
            jsons = built;
        } else {
            jsons = own;
        }
    }
    // Every check below runs before the writes at the end, so a rejected call leaves self's
    // attributes as they were.
    const py::object& X = a["X"];
    if (!py::isinstance(X, global(m, "np").attr("ndarray"))) {
        orvane::raise(PyExc_TypeError, "X must be a 2-D numpy array, got " + ops::type_name(X));
    }
    Py_ssize_t n = n_columns(X);
    // For example, 3 names for a 4-column X raise "col_names holds 3 names for 4 columns". Names
    // or dtypes that are None skip their check.
    if (!names.is_none() && length(names) != n) {
        orvane::raise(PyExc_ValueError, "col_names holds " + std::to_string(length(names)) + " names for " +
                                            std::to_string(n) + " columns; one name per column is needed");
    }
    if (!dtypes.is_none() && length(dtypes) != n) {
        orvane::raise(PyExc_ValueError, "col_dtypes holds " + std::to_string(length(dtypes)) + " entries for " +
                                            std::to_string(n) + " columns; one dtype per column is needed");
    }
    // The plain and trailing-underscore attributes both receive the resolved values, so a later
    // fit without arguments reuses this fit's metadata.
    self.attr("col_names") = names;
    self.attr("col_dtypes") = dtypes;
    self.attr("col_names_") = names;
    self.attr("col_dtypes_") = dtypes;
    self.attr("col_as_json_objects_") = jsons;
    // Names are fixed per fit.
    self.attr("_fixed_names_") = py::dict();
}

// A fresh dict on each fit, so no verdict from an earlier fit is ever reused.
void begin_fit_memo(py::handle self) { self.attr("_fc_memo_") = py::dict(); }

namespace {
// The position of the column whose constraint check is running in this thread, set by the
// admissibility loops for the span of one check (-1 outside them). Without a graph the per-fit
// memo keys verdicts by this position: two columns may share one name.
thread_local Py_ssize_t checked_position = -1;

// Saves the outer position and restores it on scope exit, also when the check throws, so nested
// checks hand the outer column back. Copying is deleted so the restore happens exactly once.
struct PositionScope {
    Py_ssize_t saved;
    explicit PositionScope(Py_ssize_t c) : saved(checked_position) { checked_position = c; }
    ~PositionScope() { checked_position = saved; }
    PositionScope(const PositionScope&) = delete;
    PositionScope& operator=(const PositionScope&) = delete;
};
}  // namespace

bool check_at(Py_ssize_t position, const std::function<bool()>& check) {
    PositionScope scope(position);
    return check();
}

// A missing memo is tolerated, so this can run without begin_fit_memo or a second time.
void end_fit_memo(py::handle self) {
    if (PyObject_HasAttrString(self.ptr(), "_fc_memo_")) {
        if (PyObject_DelAttrString(self.ptr(), "_fc_memo_") != 0) throw py::error_already_set();
    }
}

// A verdict comes from the graph's cache when it holds (fcname, colname), else from the per-fit
// memo, else from running the predicate. A false verdict sets pass to false, so the remaining
// predicates are skipped. An empty fcs passes.
bool constraints_pass(const py::module_& m, py::handle self, py::handle fcs, py::handle dfc, py::handle colname) {
    py::object tgraph = self.attr("tgraph");
    py::object memo = getattr_or_none(self, "_fc_memo_");
    py::object arg;  // the column handed to the predicates: a series named after the column
    bool pass = true;
    ops::for_each(fcs, [&](const py::object& fc) {
        // for_each cannot stop early, so this flag makes the remaining iterations do nothing.
        if (!pass) return;
        py::object fcname = fc.attr("__name__");
        py::object verdict;
        // The per-fit memo tells predicates apart by identity (two lambdas share one __name__) and
        // columns by position; a check outside the admissibility loops is not memoised.
        bool memoised = !memo.is_none() && checked_position >= 0;
        py::tuple key;
        // The key pairs the predicate's address, as an integer, with the position; for example,
        // column 3 gives (address, 3).
        if (memoised) key = py::make_tuple(ops::checked(PyLong_FromVoidPtr(fc.ptr())), py::int_(checked_position));
        // The graph's cache is keyed by name, not identity, and it takes precedence over the memo.
        if (!tgraph.is_none() && ops::truth(tgraph.attr("fcache_contains_key")(fcname, colname))) {
            verdict = tgraph.attr("does_col_satisfy_fc")(fcname, colname);
        } else if (memoised && ops::contains(memo, key)) {
            verdict = memo[key];
        } else {
            // The argument is built at most once per call, and only when some predicate actually
            // has to run.
            if (!arg) {
                py::object np = global(m, "np");
                // A 1-D ndarray becomes a pandas Series named after the column, built with
                // copy=False; anything else goes to the predicates as given.
                if (py::isinstance(dfc, np.attr("ndarray")) && length(dfc.attr("shape")) == 1) {
                    arg = global(m, "pd").attr("Series")(dfc, py::arg("name") = colname, py::arg("copy") = py::bool_(false));
                } else {
                    arg = py::reinterpret_borrow<py::object>(dfc);
                }
            }
            verdict = fc(arg);
            // A freshly computed verdict is written both to the graph's cache and to the memo,
            // whichever of them is active.
            if (!tgraph.is_none()) tgraph.attr("add_to_fc_cache")(fcname, colname, verdict);
            if (memoised) memo[key] = verdict;
        }
        if (!ops::truth(verdict)) pass = false;
    });
    return pass;
}

// The method named by check is looked up on self once, and its result is read by Python
// truthiness.
py::list admissible(const py::module_& m, py::handle self, py::handle X, py::handle names, py::handle dtypes,
                    py::handle datatypes, const char* check, bool log_names_on_failure, bool log_on_failure) {
    py::object checker = self.attr(check);
    return admissible_by(
        m, X, names, dtypes, datatypes,
        [&](const py::object& col, const py::object& name) { return ops::truth(checker(col, name)); },
        log_names_on_failure, log_on_failure);
}

// Columns are visited in ascending order. A column whose dtype text is outside the resolved set is
// skipped before names are needed. For example, with dtypes ['float64', 'object'] and only
// 'float64' resolved, column 0 is checked at position 0 and column 1 is skipped.
py::list admissible_by(const py::module_& m, py::handle X, py::handle names, py::handle dtypes, py::handle datatypes,
                       const ColumnCheck& check, bool log_names_on_failure, bool log_on_failure) {
    Py_ssize_t n = n_columns(X);
    py::object resolved = calls().resolve_basic_datatypes(datatypes);
    py::list out;
    for (Py_ssize_t c = 0; c < n; ++c) {
        py::object text;
        try {
            // The raise sits inside the try, so missing dtypes get the same logging as a failed
            // lookup.
            if (dtypes.is_none()) orvane::raise(PyExc_TypeError, "col_dtypes is needed to fit this transform");
            text = ops::str(py::object(dtypes[py::int_(c)]));
        } catch (py::error_already_set& e) {
            if (log_on_failure) {
                py::object logger = global(m, "logger");
                // Depending on the flag, the debug log shows either the whole name list or just
                // the column count, then the failing column X[:, c].
                if (log_names_on_failure) logger.attr("debug")(names);
                else logger.attr("debug")(py::int_(n));
                logger.attr("debug")(column(X, c));
            }
            throw;
        }
        if (!ops::contains(resolved, text)) continue;
        // Names are required only once some column's dtype matches, so when no column matches,
        // None names still give an empty list.
        if (names.is_none()) orvane::raise(PyExc_TypeError, "col_names is needed to fit this transform");
        py::object name = names[py::int_(c)];
        py::object col = column(X, c);
        // The check runs under check_at(c), so constraints_pass can memoise its verdicts by
        // position c.
        if (check_at(c, [&] { return check(col, name); })) out.append(py::int_(c));
    }
    return out;
}

void check_size(py::handle desc, py::handle listed) {
    if (orvane::optimize_flag()) return;
    // The comparison uses Python inequality between get_size() and the length of listed.
    orvane::bare_assert(!ops::ne(desc.attr("get_size")(), py::int_(length(listed))));
}

Py_ssize_t position(py::handle v) {
    py::object c = ops::index(v, "column positions must be integers, not ");
    Py_ssize_t p = PyLong_AsSsize_t(c.ptr());
    // As with n_columns, a -1 result together with a pending error marks a failed conversion, for
    // example an integer too large for Py_ssize_t.
    if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
    return p;
}

// Returns None when there is no tgraph or its max_feature_generate_one_node is None; otherwise
// self reduces desc to that cap.
py::object capped(py::handle self, py::handle desc) {
    py::object tgraph = self.attr("tgraph");
    if (tgraph.is_none()) return py::none();
    py::object cap = tgraph.attr("max_feature_generate_one_node");
    if (cap.is_none()) return py::none();
    return self.attr("reduce_count_of_candidates_from_search_space_descriptor")(desc, cap);
}

py::object tuple_result(const py::module_& m, py::handle join_series, py::handle nc) {
    py::object np = global(m, "np");
    py::object first = ops::item(nc, py::int_(0));
    // Only the first element's class name is checked, as text. When it is "Series", only the first
    // two elements are joined.
    if (ops::type_name(first) == "Series") {
        py::list two;
        two.append(first);
        two.append(ops::item(nc, py::int_(1)));
        return np.attr("asarray")(join_series(two).attr("values"));
    }
    py::list parts;
    // Each element becomes an array, and a 1-D one is reshaped to a single column. For example,
    // elements of shapes (5,) and (5, 2) concatenate to shape (5, 3).
    ops::for_each(nc, [&](const py::object& e) {
        py::object arr = np.attr("asarray")(e);
        if (length(arr.attr("shape")) == 1) arr = arr.attr("reshape")(py::int_(-1), py::int_(1));
        parts.append(arr);
    });
    return np.attr("concatenate")(parts, py::int_(1));
}

// A result is turned into a dense 2-D array with as many rows as X has, then passed to
// replace_nan_and_inf.
py::object output_block(const py::module_& m, py::handle result, py::handle X) {
    py::object np = global(m, "np");
    py::object r = py::reinterpret_borrow<py::object>(result);
    std::string cls = ops::type_name(r);
    // Classes are compared by name only, so any class named DataFrame or Series takes the to_numpy
    // path.
    if (cls == "DataFrame" || cls == "Series") {
        r = r.attr("to_numpy")();
    } else if (!py::isinstance(r, np.attr("ndarray")) && PyObject_HasAttrString(r.ptr(), "toarray")) {
        r = r.attr("toarray")();  // scipy sparse matrices and arrays
    }
    py::object arr = np.attr("asarray")(r);
    Py_ssize_t ndim = length(arr.attr("shape"));
    // For example, a result of shape (100,) becomes (100, 1); a 3-D result raises ValueError.
    if (ndim == 1) {
        arr = arr.attr("reshape")(py::int_(-1), py::int_(1));
    } else if (ndim != 2) {
        orvane::raise(PyExc_ValueError, "a derived result must have one or two dimensions, got " + std::to_string(ndim));
    }
    py::object rows = py::object(arr.attr("shape"))[py::int_(0)];
    py::object want = py::object(X.attr("shape"))[py::int_(0)];
    if (ops::ne(rows, want)) {
        orvane::raise(PyExc_ValueError, "a derived result has " + std::string(ops::str(rows)) + " rows for " +
                                            std::string(ops::str(want)) + " input rows");
    }
    // The result is copied when it may overlap X or is read-only, so the block handed on never
    // aliases X and can be written.
    if (ops::truth(np.attr("may_share_memory")(arr, X)) || !ops::truth(arr.attr("flags").attr("writeable"))) {
        arr = arr.attr("copy")();
    }
    return calls().replace_nan_and_inf(arr);
}

Py_ssize_t block_width(py::handle block) {
    Py_ssize_t w = PyLong_AsSsize_t(py::object(py::object(block.attr("shape"))[py::int_(1)]).ptr());
    if (w == -1 && PyErr_Occurred()) throw py::error_already_set();
    return w;
}

// The default set of taken names is the col_names_ that preamble stored.
py::list fixed_names(const py::module_& m, py::handle self, const std::vector<std::string>& proposed) {
    return fixed_names(m, self, proposed, self.attr("col_names_"));
}

// The memo in self._fixed_names_ is keyed by the tuple of proposals and reset by preamble, so the
// random suffixes come out the same on every transform call within one fit. A new list is returned
// each time, so callers that mutate it leave the memo unchanged.
py::list fixed_names(const py::module_& m, py::handle self, const std::vector<std::string>& proposed, py::handle inputs) {
    py::tuple key(proposed.size());
    for (size_t i = 0; i < proposed.size(); ++i) key[i] = py::str(proposed[i]);
    py::object memo = getattr_or_none(self, "_fixed_names_");
    // The memo is created here when preamble has not run.
    if (memo.is_none()) {
        memo = py::dict();
        self.attr("_fixed_names_") = memo;
    }
    if (ops::contains(memo, key)) return py::list(memo[key]);
    std::unordered_set<std::string> taken;
    if (!inputs.is_none()) {
        ops::for_each(inputs, [&](const py::object& n) { taken.insert(std::string(ops::str(n))); });
    }
    py::object randint = global(m, "random").attr("randint");
    py::list out;
    for (const std::string& p : proposed) {
        std::string name = p;
        // On a clash, a "-" and one random digit are appended, repeatedly until the name is free.
        // For example, proposals ["a", "a"] with an input named "a" may give "a-3" and "a-7". Each
        // accepted name joins the taken set, so later proposals also avoid it.
        while (taken.count(name)) {
            name += "-" + std::string(ops::str(randint(0, 9)));
        }
        taken.insert(name);
        out.append(py::str(name));
    }
    memo[key] = out;
    return py::list(out);
}

py::dict record(const py::module_& m, py::handle fname, py::list params) {
    py::dict d;
    // The keys and the type value are read from the module constants on each call.
    d[global(m, "JSON_FUNCTION_NAME_TOKEN")] = fname;
    d[global(m, "JSON_TYPE_TOKEN")] = global(m, "JSON_TYPE_FUNCTION_VALUE");
    d[global(m, "JSON_PARAMETER_TOKEN")] = params;
    return d;
}

namespace {
// The process ids of the pool's current workers (a pool replaces a worker that dies, and the
// work item it held is lost, so a changed set means a lost item).
py::object worker_pids(py::handle pool) {
    // A pool without a _pool attribute gives an empty set, so pool_map's death check never fires
    // for it.
    py::object workers = getattr_or_none(pool, "_pool");
    py::list pids;
    if (workers.is_none()) return py::frozenset(pids);
    ops::for_each(workers, [&](const py::object& w) { pids.append(w.attr("pid")); });
    return py::frozenset(pids);
}
}  // namespace

// X is bound as the df_ keyword through functools.partial, and items are made into a list before
// map_async. Results come back in item order.
py::list pool_map(const py::module_& m, py::handle bound, py::handle items, py::handle X, py::handle n_jobs) {
    py::object work = py::module_::import("functools").attr("partial")(bound, py::arg("df_") = X);
    py::object pool = global(m, "multiprocessing").attr("Pool")(n_jobs);
    py::object out;
    try {
        py::object pending = pool.attr("map_async")(work, py::list(py::reinterpret_borrow<py::object>(items)));
        // The snapshot is taken right after submission, and each poll compares against it.
        py::object started = worker_pids(pool);
        while (!ops::truth(pending.attr("ready")())) {
            pending.attr("wait")(py::float_(0.05));
            // ready is checked again after each 0.05 s wait, so a run that finished during the
            // wait is collected even if the worker set changed meanwhile.
            if (ops::truth(pending.attr("ready")())) break;
            if (ops::ne(worker_pids(pool), started)) {
                orvane::raise(PyExc_RuntimeError, "a worker process of the derivation pool died before finishing its work");
            }
        }
        out = pending.attr("get")();
    } catch (...) {
        // On any error, including a detected worker death, the pool is terminated and joined
        // before the error is rethrown. A successful run closes the pool instead.
        pool.attr("terminate")();
        pool.attr("join")();
        throw;
    }
    pool.attr("close")();
    pool.attr("join")();
    return py::list(out);
}

orvane::Params fit_params() {
    // Only self, X and y are required; metadata left as None is resolved from self by preamble.
    return {"self", "X", "y", P("col_names", py::none()), P("col_dtypes", py::none()), P("col_as_json_objects", py::none())};
}
orvane::Params transform_params() {
    return {"self", "X", P("n_jobs", py::int_(1)), P("return_new_cols_only", py::bool_(false))};
}
orvane::Params candidate_params() { return {"self", "df", "col_names", "col_dtypes"}; }

// Only the type is checked; the number of dimensions is not.
void require_ndarray(const py::module_& m, py::handle X) {
    if (!py::isinstance(X, global(m, "np").attr("ndarray"))) {
        orvane::raise(PyExc_TypeError, "X must be a 2-D numpy array, got " + ops::type_name(X));
    }
}

}  // namespace mech
}  // namespace derivation_core
