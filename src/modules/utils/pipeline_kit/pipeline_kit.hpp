// orvane_libs.utils.pipeline_kit: shared declarations of the module's source files.
//
// The module functions are made by the add_* groups below and bound by module.cpp in the
// module's published definition order. Functions call each other by module-level name at call
// time (the Calls below), taking the native path while a name still holds the module's own
// function. Object cells keep the interpreter's semantics (membership by hash, identity then
// equality; pandas' null test; int()/float()/str() through the C API) and the functions raise
// the same Python exceptions as their Python counterparts would.
#pragma once

#include "orvane/core.hpp"
#include "orvane/kernels.hpp"

#include <pybind11/numpy.h>

#include <memory>

namespace pipeline_kit {
namespace py = pybind11;

// The module's names as its functions call them.
struct Calls {
    explicit Calls(const orvane::ModuleFrame& f);
    orvane::LateCall isint, isfloat, numpy_isin, indicator_mask, numpy_putmask, numpy_flatten_column, numpy_remove_second_dim,
        numpy_compute_missing_indicator, get_unique_values, numpy_column_float2str, VKR_raise_exception, numpy_whatis,
        compress_string, setValueOrDefault, numpy_is_column_datetime, global_markers, Counter, fcplus_datetime_format,
        cp_datetime_format;
    // numpy_isin and the indicator_mask it calls are both the module's own: the native membership
    // passes may answer for them.
    bool own_membership() const { return numpy_isin.native() && indicator_mask.native(); }
    // FCplus.<name> and cp.<name> (column_probes), looked up at call time.
    orvane::LateCall fcplus(const char* name) const { return globals.late("FCplus", name); }
    orvane::LateCall cp(const char* name) const { return globals.late("cp", name); }
    orvane::Globals globals;
};
using CallsPtr = std::shared_ptr<const Calls>;

// Missing-value matching, unique values, value-kind tests, the column type detector, selection,
// permutation, replacement and conversions, the error function (arrays.cpp and its kernels).
void add_array_functions(orvane::ModuleFrame& f, const CallsPtr& calls);

// String compression, categories and constant columns, transform_row, numpy_is_column_datetime
// (columns.cpp).
void add_column_functions(orvane::ModuleFrame& f, const CallsPtr& calls);

// The static column classifier (fcplus.cpp) and the dataset holder (datasets.cpp): each builds its
// class and binds it in the module.
py::object build_fcplus(orvane::ModuleFrame& f, const CallsPtr& calls);
py::object build_datasets(orvane::ModuleFrame& f, const CallsPtr& calls);

// ---- the native paths shared by the source files

// pandas' null test of every entry of a numpy array (None, NaN, NaT, NA, complex and Decimal
// NaN in object arrays; NaN in float and complex arrays; NaT in datetime arrays), a bool array
// of the input's shape.
py::array null_mask(py::handle arr);

// indicator_mask: `cell in reference_set` for every entry of numpy.asanyarray(l) (entries of
// non-object arrays are seen as the interpreter's objects numpy makes of them), a bool array of
// that shape. `reference_set` must be exactly a set or None (TypeError otherwise).
py::array membership_mask(py::handle reference_set, py::handle l);

// numpy_remove_second_dim / numpy_flatten_column.
py::object remove_second_dim(py::handle X);
py::object flatten_column(const Calls& c, py::handle X, bool remove_second_dim = true);

// numpy_isin: a bool mask over the flattened column; null references (NaN, None, NaT) match
// every null entry whatever the container holding them; other references match by membership.
// Pandas series and frames are matched by their values.
py::object isin(const Calls& c, py::handle X, py::handle values_reference_list);

// numpy_compute_missing_indicator in one pass over the cells for all markers: the tuple
// (union mask, list of masks of the markers found, list of the markers found).
py::tuple missing_indicator(const Calls& c, py::handle X, py::handle missing_values_list, bool stop_at_one,
                            bool debug = false);

// numpy.unique(arr, return_index, return_inverse, return_counts) with a native path for
// one-dimensional object columns of one exact type (str, int, float without NaN, bool).
py::object unique(py::handle arr, bool return_index, bool return_inverse, bool return_counts);

// get_unique_values (exclusion, numpy.unique, one text retry on mixed types, error function).
py::object unique_values(const Calls& c, py::handle y, py::handle exclusion_list, bool return_index,
                         bool return_inverse, bool return_counts, bool fast_str_conversion);

// numpy_whatis' split of a column by its markers (or, without markers, its null cells excluded
// from the distinct values) in one grouping pass: the cells are grouped by value, the markers
// matched on the distinct values only, and the mask and counts derived from the groups. The
// results equal those of numpy_compute_missing_indicator and get_unique_values(return_counts)
// of the cells kept. False (nothing computed) when the pass does not apply: a name of the module
// replaced, a column other than a plain one-dimensional numpy object array of str, int, float,
// bool and None cells, a marker that is neither null nor one of those types, a column of mostly
// distinct texts (the sorting path), an empty column. numpy_whatis' general path (the missing
// indicator, then get_unique_values of the cells kept) fills the same fields.
struct MarkerSplit {
    py::object missing_mask;      // the cells matching a marker found (all False without markers)
    py::list found;               // the markers found
    py::ssize_t non_missing = 0;  // cells not missing
    py::object values, counts;    // distinct values kept and their counts
};
bool split_by_markers(const Calls& c, py::handle X, const py::list& markers, bool have_markers, bool stop_at_one,
                      MarkerSplit& out);

// numpy_column_float2str.
py::object column_float2str(py::handle X, bool fast_conversion);

// numpy_whatis; `markers` None means no markers. Returns the 2- or 3-tuple of the function.
py::tuple whatis(const Calls& c, py::handle X, py::handle markers, bool stop_at_one, bool debug,
                 bool use_dtype_str1, bool return_stats);

// VKR_raise_exception: builds the message, logs it and raises the named kind. When `handling`
// is given the raised exception gets it as its context.
[[noreturn]] void raise_logged(py::handle error_message, py::handle exception_type, py::handle exception_obj,
                               py::handle exception_trace_flag, py::handle logger_error_flag,
                               const py::error_already_set* handling = nullptr);

// The first `limit` rows of X as text (str(X[[0, 1, ...]])), for debug lines.
py::object rows_text(py::handle X, py::ssize_t limit);
// Rows shown in debug lines.
constexpr py::ssize_t kPreviewRows = 50;

}  // namespace pipeline_kit
