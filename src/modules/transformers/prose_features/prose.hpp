// orvane_libs.transformers.prose_features: shared declarations of the text-feature module.
#pragma once

#include "orvane/cells.hpp"
#include "orvane/core.hpp"
#include "orvane/kernels.hpp"
#include "orvane/object_ops.hpp"

#include <pybind11/numpy.h>

#include <memory>
#include <string>

namespace prose {
namespace py = pybind11;
using orvane::Args;
using orvane::P;

constexpr long kCleanBatch = 10000;   // rows per batch of the text cleaning
constexpr long kEmbedBatch = 8000;    // rows per batch of the embedding reduction
constexpr long kVectorSize = 50;      // width of the word vectors and sentence vectors
constexpr int kWorkers = 4;           // gensim worker threads per model training

// The module being built, for reading its names at call time (classes defined later in the
// module, names that callers may replace).
struct Frame {
    py::module_ mod;
    py::object np, pd;
    py::object get(const char* name) const { return mod.attr(name); }
};
using FramePtr = std::shared_ptr<Frame>;

// ---- cleaning.cpp ----------------------------------------------------------------------------
// Number of rows of a column: shape[0] for arrays, else len().
py::ssize_t row_count(py::handle column);
// The text numpy's astype("str") gives one object cell: bytes decoded as ASCII, else str(v).
py::object numpy_text_form(PyObject* v);
// `text` without its characters outside ASCII (a new str only when something is dropped).
// Non-str values go through text.encode("ascii", "ignore").decode("utf-8").
py::object strip_non_ascii(py::handle text);
// Binds custom_unique, replace_nan, _compute_num_batches, _compute_end_index, replace_unicode.
void add_module_functions(orvane::ModuleFrame& f, const FramePtr& fr);
// The cleaned text columns of X (missing markers to "", non-ASCII characters removed), as a new
// object array of the same shape, in one pass. Columns of 10,000 rows or more of an object array
// X also get the NaN-cleaned texts written back, as the batched cleaning leaves them.
py::object clean_text_columns(const FramePtr& fr, py::object X);
// Distinct values of a one-dimensional object array of texts (a set of its cells).
py::ssize_t distinct_count(const orvane::kernels::ObjectCells& cells);

// ---- detector.cpp ----------------------------------------------------------------------------
void add_detector(orvane::ModuleFrame& f, const FramePtr& fr, py::tuple bases);
// Word count of one text: pieces of text.strip().split(" ").
py::ssize_t count_words(py::handle text);

// ---- generators.cpp --------------------------------------------------------------------------
void add_text_transformer_base(orvane::ModuleFrame& f, const FramePtr& fr, py::tuple bases);
void add_word2vec(orvane::ModuleFrame& f, const FramePtr& fr);

// ---- entry.cpp -------------------------------------------------------------------------------
void add_text_transformer(orvane::ModuleFrame& f, const FramePtr& fr, py::tuple bases);

// ---- shared small helpers ----------------------------------------------------------------------
// Raises sklearn's NotFittedError with `msg`.
[[noreturn]] void not_fitted(const std::string& msg);
// X as a 2-D array: numpy arrays are kept (the very object), other tables are converted to an
// object array. ValueError for other than two dimensions; `who` names the caller in messages.
py::object as_table(const FramePtr& fr, py::object X, const char* who);
// Checks that every entry of `positions` is an integer column position of a table of `width`
// columns (0 <= p < width); ValueError/TypeError naming `what` otherwise.
void check_positions(py::handle positions, py::ssize_t width, const char* who, const char* what);
// seq[key]
inline py::object item(py::handle seq, py::handle key) { return orvane::ops::checked(PyObject_GetItem(seq.ptr(), key.ptr())); }
// start:stop (either may be None).
inline py::slice slice_of(py::object start, py::object stop) {
    PyObject* s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::slice>(s);
}
// len(obj)
py::ssize_t length(py::handle obj);

}  // namespace prose
