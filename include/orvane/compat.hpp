// Dependency compatibility: every call whose form differs between supported versions of numpy,
// pandas and scikit-learn goes through here, so that module code never tests versions itself.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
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

// scikit-learn's feature-count hook (a BaseEstimator method up to 1.5, a function of
// sklearn.utils.validation from 1.6 on): with `reset` it records X's column count in
// `n_features_in_`, otherwise it raises scikit-learn's ValueError when X's count differs.
void check_n_features(py::handle estimator, py::handle X, bool reset);

// sklearn.utils.validation.check_array(X, **kwargs), with the finite-values keyword under the
// name the installed release accepts: `force_all_finite` and `ensure_all_finite` may be given
// either way.
py::object check_array(py::handle X, py::dict kwargs);

// sklearn.preprocessing.OneHotEncoder(**kwargs), with the sparse-output keyword under the name
// the installed release accepts: `sparse` and `sparse_output` may be given either way.
py::object one_hot_encoder(py::dict kwargs);
// True when a OneHotEncoder gives dense output (`sparse_output` false, `sparse` in older releases).
bool one_hot_dense(py::handle encoder);
// True when `estimator`'s transform returns numpy output: neither its own set_output setting nor
// the global `transform_output` configuration asks for another container (releases without
// set_output always return numpy output).
bool default_transform_output(py::handle estimator);

// The unknown-category handling of a fitted encoder, read and changed so that its next
// transform follows the new value.
py::object get_handle_unknown(py::handle encoder);
void set_handle_unknown(py::handle encoder, py::handle value);

// sklearn.impute.SimpleImputer(**kwargs). Under the "constant" strategy every column is kept
// (filled with the fill value), also columns that held no observed value at fit time, as older
// releases did; newer ones drop such columns unless `keep_empty_features` is set, so it is set
// here unless the caller gave it.
py::object simple_imputer(py::dict kwargs);

// scikit-learn's estimator tags (from 1.6 on, `__sklearn_tags__`): true when the installed
// release has them, and the tags of a transformer built from an estimator's base tags.
bool has_sklearn_tags();
py::object transformer_tags(py::object base_tags);
// The tags of a transformer whose bases give none (TransformerMixin alone, without
// BaseEstimator: the mixin's own `__sklearn_tags__` asks the next class, which has none):
// scikit-learn's default estimator tags with transformer tags. Only for releases with tags.
py::object default_transformer_tags();

}  // namespace orvane::compat

namespace orvane::compat {

// numpy's element-wise membership test of a 1-D array in another (`in1d`, removed in numpy 2.4;
// `isin` on 1-D input gives the same answer).
py::object numpy_in1d(py::handle values, py::handle test_values);

// The values with every cell that is an instance of a str subclass replaced by its text as an
// exact str (made without calling any method of the cell): a copy of a 1-D object array, a
// pandas Series or Index of objects, a list or a tuple that holds such cells; anything else, and
// values without such cells, as they are.
py::object plain_texts(py::handle values);

// True when `e` is the error of sorting (or comparing for order) a text with a value of another
// kind: the interpreter's "'<' not supported between instances of ... 'str'" and numpy 2's
// failed comparison ufunc of a numpy scalar with a text ("ufunc 'less' did not contain a loop
// with signature matching types (... StrDType ...)", where numpy 1 raised the first form).
bool is_text_order_error(const py::error_already_set& e);

// The name of check_array's keyword for the finiteness setting ("ensure_all_finite" from
// scikit-learn 1.6, "force_all_finite" before).
const char* check_array_finite_keyword();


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

namespace orvane::compat {

// pandas.to_datetime(values, **kwargs), and where pandas 2 refuses a column that mixes forms (its
// error suggests format='mixed'), the same with each of `retry_formats` in turn ("ISO8601": any
// ISO 8601 layout per value; "mixed": per-value format inference, the nearest equivalent of
// pandas 1's reading). When every retry fails too, the first error is raised (the retry's own
// where it found a value outside the nanosecond range: OutOfBoundsDatetime). No retry with an
// empty list. The caller gives the keywords (see inferred_format): nothing is added here.
py::object to_datetime_retried(py::handle values, const py::dict& kwargs,
                               std::initializer_list<const char*> retry_formats);

// The `format` keyword under which pandas 2's to_datetime reads `values` (as pandas will be given
// them: plain texts) exactly as it does by default, without its warnings about the format it
// infers: {"format": <pandas' own guess from the first non-missing value>}, {"format": "mixed"}
// where it guesses none (the same per-value reading, without "Could not infer format"), or {}
// where pandas guesses nothing (no non-missing value, a first one that is not an exact str, or
// pandas 1). A first text whose day comes before its month (its day above 12) is guessed with
// dayfirst=True, which gives pandas' format without its "Parsing dates in ... when dayfirst=False"
// warning; where that is not certain the guess runs as pandas runs it, and its warning (if any)
// passes as pandas would show it.
py::dict inferred_format(py::handle values);

// What a date array must be before pandas reads it: pandas reads a numpy datetime64 array whose
// unit is a multiple of a unit (M8[2W], M8[3M], M8[30s]) as if it were the unit itself, or fails
// an internal assertion, and reads units finer than nanoseconds (ps, fs, as) as seconds. Such an
// array (of any shape) gives the same instants in the base unit (ValueError where a value does
// not fit it), and in nanoseconds where the unit is finer (floored, as numpy casts); anything else
// is returned as it is.
py::object dates_for_pandas(py::handle values);

// A pandas datetime index or series in nanosecond resolution (pandas 2 keeps the resolution of
// datetime64 input; older releases always give nanoseconds).
py::object datetime_ns(py::handle values);

// pandas' test of whether two zones are one zone to it (tz_compare, borrowed, kept for the
// process), or null when this pandas has no such function: callers then take only zones they can
// compare themselves.
PyObject* zone_compare();

// True when an error text of scikit-learn's splitters is its complaint that a class of y has too
// few members to stratify: "The least populated class in y has only ..." (up to 1.8) or
// "The least populated classes in y have only ..." (1.9 on).
bool is_too_few_class_members(const std::string& message);

}  // namespace orvane::compat
