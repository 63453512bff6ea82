// Shared mechanics of the derivation transforms: fit preamble, constraint checks, admissible
// positions, capping, output blocks (NaN/infinity zeroed), naming and lineage records.
#pragma once

#include "derivation_core.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace derivation_core {
namespace mech {

Py_ssize_t length(py::handle o);
Py_ssize_t n_columns(py::handle X);
// X[:, c]
py::object column(py::handle X, Py_ssize_t c);

// The fit preamble: resolves the metadata, writes col_names/col_dtypes back and sets the three
// trailing-underscore attributes. Checks that there is one name per column of X.
void preamble(const py::module_& m, py::handle self, const Args& a);

// Starts / ends the per-fit memo of predicate verdicts (used when there is no graph).
void begin_fit_memo(py::handle self);
void end_fit_memo(py::handle self);

// Runs `check` as the constraint check of the column at `position` (the memo's key without a
// graph), restoring the previous position afterwards.
bool check_at(Py_ssize_t position, const std::function<bool()>& check);

// The constraint check over the predicate list `fcs` for the column `dfc` named `colname`.
bool constraints_pass(const py::module_& m, py::handle self, py::handle fcs, py::handle dfc, py::handle colname);

// Ascending positions of X whose dtype text is in resolve_basic_datatypes(datatypes) and that pass
// self.<check>(X[:, c], names[c]).
py::list admissible(const py::module_& m, py::handle self, py::handle X, py::handle names, py::handle dtypes,
                    py::handle datatypes, const char* check, bool log_names_on_failure, bool log_on_failure);
// The same with any check of (column, name).
using ColumnCheck = std::function<bool(const py::object& column, const py::object& name)>;
py::list admissible_by(const py::module_& m, py::handle X, py::handle names, py::handle dtypes, py::handle datatypes,
                       const ColumnCheck& check, bool log_names_on_failure, bool log_on_failure);

// The capped candidate list drawn from `desc`, or None when no cap applies.
py::object capped(py::handle self, py::handle desc);

// A result returned as a tuple, as a numpy array: a tuple starting with a pandas series gives the
// frame that `join_series([nc[0], nc[1]])` joins (one column per series); any other tuple gives
// its elements side by side, one-dimensional ones as single columns.
py::object tuple_result(const py::module_& m, py::handle join_series, py::handle nc);

// A function's or estimator's output as a 2-D numpy array with one row per row of X, never
// sharing memory with X, its NaN and infinities replaced by 0.
py::object output_block(const py::module_& m, py::handle result, py::handle X);

// Unique, fit-stable names: the proposed names are made unique against col_names_ and each other;
// the same proposal list gives the same names on every transform call after one fit.
py::list fixed_names(const py::module_& m, py::handle self, const std::vector<std::string>& proposed);
// The same against the names of `taken` (an iterable) instead of col_names_.
py::list fixed_names(const py::module_& m, py::handle self, const std::vector<std::string>& proposed, py::handle taken);

// A bare AssertionError (skipped under -O) when desc.get_size() differs from len(listed).
void check_size(py::handle desc, py::handle listed);

// A column position (an integer) as Py_ssize_t.
Py_ssize_t position(py::handle v);

// {functionName: fname, type: "function", parameter: params}
py::dict record(const py::module_& m, py::handle fname, py::list params);

// Runs `fn(item, df_=X)` over `items`, in a multiprocessing.Pool(n_jobs) (closed afterwards).
py::list pool_map(const py::module_& m, py::handle bound, py::handle items, py::handle X, py::handle n_jobs);

// The number of columns of a 2-D block.
Py_ssize_t block_width(py::handle block);

// The parameter lists shared by the transforms' fit, transform and candidate methods.
orvane::Params fit_params();
orvane::Params transform_params();
orvane::Params candidate_params();

// TypeError unless X is a numpy array.
void require_ndarray(const py::module_& m, py::handle X);

}  // namespace mech

namespace fused {
// The new columns of TA2 over a recognised numpy ufunc (add, subtract, multiply, true_divide, fmin,
// fmax) on a float or int64 table, in one preallocated array (X first unless only_new); None when
// the fused path does not apply.
py::object pair_block(const py::module_& m, py::handle fun, py::handle X,
                      const std::vector<std::pair<Py_ssize_t, Py_ssize_t>>& pairs, bool only_new);
// The new columns of TA1 over a one-argument numpy ufunc, in one preallocated array; None when the
// fused path does not apply.
py::object one_column_block(const py::module_& m, py::handle fun, py::handle X, const std::vector<Py_ssize_t>& cols,
                            bool only_new);
}  // namespace fused

void ta1_methods(orvane::ClassBuilder& c, const py::module_& m);
void ta2_methods(orvane::ClassBuilder& c, const py::module_& m);
void tb1_methods(orvane::ClassBuilder& c, const py::module_& m);
void tgen_methods(orvane::ClassBuilder& c, const py::module_& m);
void tb2_methods(orvane::ClassBuilder& c, const py::module_& m);
void tam_methods(orvane::ClassBuilder& c, const py::module_& m);
py::object namestr(const Args& a);

}  // namespace derivation_core
