// Per-cell work of the column functions: text compression (whitespace removal, MD5 content
// hash) and the constant-column scan. Object cells are walked with the GIL held and keep the
// interpreter's semantics.
#pragma once

#include "pipeline_kit.hpp"

#include <cstddef>

namespace pipeline_kit::columns {

// ---- texts (exact str or numpy's str_, whose text methods are str's own) ----

// The 16-byte MD5 digest (RFC 1321) of a byte string.
void md5(const unsigned char* data, size_t len, unsigned char out[16]);
// int(hashlib.md5(s.encode()).hexdigest(), 16); `big` tells whether the value is >= 2**64.
py::object md5_int(PyObject* s, bool* big = nullptr);

// compress_string(s, compress_type) for a text s (string mode: whitespace removal, else hash).
py::object compress_text(PyObject* s, bool string_mode);

// compress_str_column: the whole function. compress_string is called through the module name;
// the native path runs while it is the module's own.
py::object compress_str_column(const Calls& c, py::object X, const py::object& misslist,
                               const py::object& compress_type);

// Whether the column, with the entries flagged in `excluded` left out, holds exactly one
// distinct value as numpy.unique counts them: 1 yes, 0 no, -1 undecided (mixed or unusual cell
// types whose sorting may fail or be retried as text; the caller then asks numpy.unique).
int constant_state(const py::object& column, const py::object& excluded);

}  // namespace pipeline_kit::columns
