// Dependency compatibility: every call whose form differs between supported versions of numpy,
// pandas and scikit-learn goes through here, so that module code never tests versions itself.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace orvane::compat {
namespace py = pybind11;

// numpy's `min` of a column with the answers of the pandas 1 era: a data frame gives the minimum
// of each column (a series; pandas 2 reduces a frame to one scalar), a series its skip-NaN minimum,
// anything else numpy.min.
py::object numpy_min(py::handle column);

// The single boolean of a one-element pandas series or frame (the removed `.bool()`): ValueError
// for other sizes or a non-boolean element, AttributeError for objects that are not pandas
// series or frames (as the method lookup would fail).
bool pandas_bool(py::handle obj);

// True for pandas.DataFrame / pandas.Series instances.
bool is_dataframe(py::handle obj);
bool is_series(py::handle obj);

// scikit-learn's version text and (major, minor).
std::string sklearn_version();
std::pair<int, int> sklearn_version_tuple();

}  // namespace orvane::compat

namespace orvane::compat {

// numpy's element-wise membership test of a 1-D array in another (`in1d`, removed in numpy 2.4;
// `isin` on 1-D input gives the same answer).
py::object numpy_in1d(py::handle values, py::handle test_values);

// The name of check_array's keyword for the finiteness setting ("ensure_all_finite" from
// scikit-learn 1.6, "force_all_finite" before).
const char* check_array_finite_keyword();

// estimator._check_n_features(X, reset): the method where the estimator has one, else the
// function of sklearn.utils.validation that replaced it.
void check_n_features(py::handle estimator, py::handle X, bool reset);

// The encoders' input check `_check_X(X, <finite keyword>=finite)`: returns the
// (columns, n_samples, n_features) triple.
py::tuple encoder_check_X(py::handle encoder, py::handle X, py::handle finite);

// The finiteness setting handed to an encoder's transform hook, whichever keyword the installed
// release passes (`ensure_all_finite` in the extra keywords, else `force_all_finite`).
py::object encoder_hook_finite(py::handle force_all_finite, py::handle hook_kwargs);

// Constructor parameters of OrdinalEncoder that newer releases read in fit/transform although a
// subclass with its own __init__ may not set them (encoded_missing_value, min_frequency,
// max_categories): set on `encoder` to the base's defaults where absent. `keep` names parameters
// the subclass manages itself.
void ordinal_encoder_fill_defaults(py::handle encoder, std::initializer_list<const char*> keep);

// The step of the base transform hook that follows the encoding of every column in releases with
// infrequent categories (`_map_infrequent_categories`); nothing in older releases.
void encoder_map_infrequent(py::handle encoder, py::handle X_int, py::handle X_mask,
                            py::handle hook_kwargs);

// scikit-learn's item-assignable scorer registry, the one get_scorer reads: the private
// `_SCORERS` of sklearn.metrics._scorer where it exists (the public `SCORERS` became a copy and
// then disappeared), else sklearn.metrics.SCORERS.
py::object scorer_registry();

// Makes scorer names registered after scikit-learn's modules were loaded acceptable to its
// parameter validation: releases that validate parameters (1.2 on) freeze the accepted `scoring`
// names into option sets when each module loads, so the new names are added to those sets in
// the loaded scikit-learn modules (modules loaded later read the registry themselves).
void accept_scorer_names(py::handle names);

}  // namespace orvane::compat
