// orvane_libs.transformers.exportable: shared pieces of the fifteen exportable transformers
// (the fit/transform preambles and the debug lines of the transformer template).
#pragma once

#include "orvane/core.hpp"

#include <initializer_list>
#include <optional>
#include <string>

namespace exportable {
namespace py = pybind11;
using orvane::Args;
using orvane::P;

// Truth value of an object, as `if obj:`.
bool truth(py::handle obj);
// obj == other, as the interpreter compares.
bool equals(py::handle obj, py::handle other);
bool equals_text(py::handle obj, const char* text);
// getattr(obj, name, None) is not None / hasattr.
bool has(py::handle obj, const char* name);
// obj[key] / obj[key] = value through the mapping protocol (numpy indexing included).
py::object item(py::handle obj, py::handle key);
void set_item(py::handle obj, py::handle key, py::handle value);
// The slice `:`.
py::object all_slice();
// X[:, j] / X[rows, :]
py::object column(py::handle X, py::handle j);
// A class documentation string: a line feed, each line indented by four spaces and ended by a
// line feed, then four spaces.
std::string docstring(std::initializer_list<const char*> lines);
// The bound "value" of a keyword-only-default: obj is None.
inline py::object or_default(const py::object& v, py::object def) { return v.is_none() ? def : v; }

// The bare `assert X.ndim == 2` (evaluated only while assertions are enabled).
void assert_2d(py::handle X);
// Fit preamble: optional 2-D assertion, then the column count is recorded.
void fit_preamble(py::handle self, py::handle X, bool check_2d);
// Transform preamble: optional 2-D assertion, check_array validation (result dropped), then the
// column-count check when the object was fitted and `column_check` holds.
void transform_preamble(py::handle self, py::handle X, bool check_2d, bool column_check = true);

// The start, end and return lines of one call, written to the module logger at debug level under
// the module switches `debug`, `debug_timings` and `debug_transform_return`, read when tested.
class Span {
public:
    // `timed`: the class measures elapsed time under `debug_timings`.
    Span(const py::module_& m, bool timed) : m_(m), timed_(timed) {}
    // Start line: literal + "RxC)", A described as the template counts it (`list_rows`: a list
    // input counts as len(A) rows and 1 column).
    void start(const std::string& literal, py::handle A, bool list_rows = false);
    // End line, timed or closed with `close`.
    void end(const std::string& literal, py::handle A, const char* close = ")", bool list_rows = false);
    // Return line: class name, ".transform(", X, ")->", Y.
    void returned(py::handle self, py::handle X, py::handle Y);

private:
    bool sw(const char* name) const;
    void log(const std::string& text) const;
    const py::module_& m_;
    bool timed_;
    std::optional<double> t0_;
};

// "R" and "C" of an array as the template counts them.
std::string dims(py::handle A, bool list_rows = false);

// With BaseEstimator before TransformerMixin in the bases, BaseEstimator's tags would hide the
// transformer tags of scikit-learn 1.6 and later: every class states them itself, then builds.
void build_class(orvane::ClassBuilder& c);

// Names bound in the module frame, looked up at call time.
inline py::object name(const py::module_& m, const char* n) { return m.attr(n); }

// Class registration, in module source order (module.cpp calls them in order).
void add_column_selector(orvane::ModuleFrame& f, py::tuple bases);
void add_numpy_column_selector(orvane::ModuleFrame& f, py::tuple bases);
void add_apply_along_axis(orvane::ModuleFrame& f, py::tuple bases);
void add_replace_missing(orvane::ModuleFrame& f, py::tuple bases);
void add_replace_unknown(orvane::ModuleFrame& f, py::tuple bases);
void add_permute_array(orvane::ModuleFrame& f, py::tuple bases);
void add_opt_standard_scaler(orvane::ModuleFrame& f, py::tuple bases);
void add_cat_imputer(orvane::ModuleFrame& f, py::tuple bases, py::object family);
void add_cat_encoder(orvane::ModuleFrame& f, py::tuple bases, py::object family);
void add_is_all_missing(orvane::ModuleFrame& f);
void add_num_imputer(orvane::ModuleFrame& f, py::tuple bases);
void add_all_pass(orvane::ModuleFrame& f, py::tuple bases);
void add_compress_strings(orvane::ModuleFrame& f, py::tuple bases);
void add_floatstr2float(orvane::ModuleFrame& f, py::tuple bases);
void add_dtype_converters(orvane::ModuleFrame& f, py::tuple bases);

}  // namespace exportable
