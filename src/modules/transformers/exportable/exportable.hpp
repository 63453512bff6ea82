// orvane_libs.transformers.exportable: shared pieces of the fifteen exportable transformers
// (the transformer template that owns their fit/transform protocol, and small object helpers).
#pragma once

#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace exportable {
namespace py = pybind11;
using orvane::Args;
using orvane::P;

using orvane::ops::all_slice;
using orvane::ops::column;
using orvane::ops::item;
using orvane::ops::set_item;
using orvane::ops::eq;
using orvane::ops::eq_text;
using orvane::ops::has_attr;
using orvane::ops::truth;
// A class documentation string: a line feed, each line indented by four spaces and ended by a
// line feed, then four spaces.
std::string docstring(std::initializer_list<const char*> lines);
// The input check of transform: scikit-learn's check_array on X (at least one row and one column,
// NaN allowed, any dtype, sparse matrices taken), its result dropped; its ValueError (a table
// without rows, say) is the one the transformers give.
void validate_table(py::handle X);
// The bound "value" of a keyword-only-default: obj is None.
inline py::object or_default(const py::object& v, py::object def) { return v.is_none() ? def : v; }

// The departures of one class from the transformer template: its row of the table of variants.
// A class without any is `plain`: the 2-D assertion in transform, no lines in fit, timed
// transform lines ending with ")" and describing the result, the column check once fitted.
enum Variant : unsigned {
    plain = 0,
    assert_in_fit = 1u << 0,      // the bare 2-D assertion in fit instead of in transform
    assert_nowhere = 1u << 1,     // no 2-D assertion at all
    activate_flag = 1u << 2,      // the bodies run while self.activate_flag holds; transform passes X through otherwise
    logs_fit = 1u << 3,           // start and end lines in fit
    untimed = 1u << 4,            // the end lines never carry the elapsed time
    newline_end = 1u << 5,        // the untimed end line of transform closes with ")\n"
    end_shows_input = 1u << 6,    // the end line of transform describes X instead of the result
    list_rows = 1u << 7,          // a list input counts as len(X) rows and 1 column (end line: of X)
    check_when_active = 1u << 8,  // the column check of transform also needs self.activate_flag
};

// One exportable transformer class being built: the template's fit and transform (preambles,
// debug lines, activate_flag pass-through, timing) around the class's own bodies. Methods are
// defined in the order they are added: __init__, fit, transform, then any further ones.
class Transformer {
public:
    // fit body: learns from X (and y); its result is not used, fit returns the object itself.
    using FitBody = std::function<void(const py::object& self, const py::object& X, const py::object& y)>;
    // transform body: the result Y.
    using Body = std::function<py::object(const py::object& self, const py::object& X)>;
    // After the end line of transform, whatever the switches say: the final result from Y.
    using Finish = std::function<py::object(const py::object& self, const py::object& X, const py::object& Y)>;
    // After the return line, when the body ran: a last check of the result.
    using Verify = std::function<void(const py::object& self, const py::object& X, const py::object& Y)>;

    // `doc`: the lines of the class documentation string; none for a class without one.
    Transformer(orvane::ModuleFrame& f, const std::string& name, py::tuple bases, unsigned variant,
                std::initializer_list<const char*> doc = {});

    // The module's namespace, read at call time by the class's methods.
    const orvane::Globals& globals() const { return m_; }
    orvane::ClassBuilder& cls() { return c_; }
    Transformer& init(orvane::Params params, orvane::Impl impl);
    // No body: fit only records the column count (and writes its lines where the class logs fit).
    Transformer& fit(FitBody body = nullptr);
    Transformer& transform(Body body, Finish finish = nullptr, Verify verify = nullptr);
    // With BaseEstimator before TransformerMixin in the bases, BaseEstimator's tags would hide the
    // transformer tags of scikit-learn 1.6 and later: the class states them itself, then is built.
    void build();

private:
    bool has(Variant v) const { return (variant_ & v) != 0; }
    orvane::Globals m_;
    std::string name_;
    unsigned variant_;
    orvane::ClassBuilder c_;
};

// Native transforms of fitted scikit-learn steps (fitted_paths.cpp): the step's own output for a
// plain numpy table, or a null object when the input or the step is outside what the native path
// covers (the caller then runs the step's transform). One-hot: a OneHotEncoder with output of a
// bool, integer, float32/64 or complex64/128 type, dense or sparse, no dropped or infrequent
// categories, unknown categories raised or ignored, on an object table of plain cells (exact str,
// int, float, bool, None) with plain categories. Impute: a SimpleImputer of NaN without
// indicator, on a float64 table. Object impute: a SimpleImputer fitted on objects, of NaN or of a
// text, without indicator, on an object table of texts, floats, ints and None, every statistic a
// text or a number. Scale: a StandardScaler on a float64 table.
// True when check_array(X, dtype=None, allow-nan, at least one row and one column) would pass X
// unchanged and silently, told natively: a plain numpy array of two dimensions with a row and a
// column, of bools, integers or objects, or of float64 / float32 without an infinity. False means
// "ask check_array" (which raises its own error where there is one).
bool plain_table_passes_check(py::handle X);
// One-hot: Y is the encoder's output, or null when the native path does not cover the input or
// the encoder. An encoder set to "error" that meets categories fit never saw raises; here Y is
// then its output with those categories ignored (what the encoder gives once set to "ignore"),
// and `probe` a small table on which the encoder raises that very error (the distinct values of
// the first column holding such a category): the caller decides what the error leads to.
struct OneHotNative {
    py::object Y;
    py::object probe;
};
OneHotNative onehot_transform_native(const py::object& encoder, const py::object& X);
py::object impute_transform_native(const py::object& imputer, const py::object& X);
py::object impute_objects_transform_native(const py::object& imputer, const py::object& X);
py::object scale_transform_native(const py::object& scaler, const py::object& X);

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
