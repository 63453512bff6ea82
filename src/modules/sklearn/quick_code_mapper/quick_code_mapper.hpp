// orvane_libs.sklearn.quick_code_mapper: shared declarations of the module's source files.
#pragma once

#include "orvane/core.hpp"
#include "orvane/kernels.hpp"

#include <pybind11/numpy.h>

namespace quick_code_mapper {
namespace py = pybind11;

// The ordinal encoding functions (encode.cpp), as the module exposes them.
py::object check_unknown(py::handle values, py::handle uniques, bool return_mask);
py::object encode_numpy(py::handle values, py::handle uniques, bool encode, bool check_unknown);
py::object fast_encode_python(py::handle values, py::handle uniques, bool encode, py::handle table);
py::object fast_encode(py::handle values, py::handle uniques, bool encode, bool check_unknown,
                       py::handle table);
void add_functions(orvane::ModuleFrame& f);

// One column of the encoder's transform hook (columns.cpp): writes the codes of `column` into
// column `i` of X_int and its known/unknown verdicts into column `i` of X_mask. `table` is the
// column's lookup table (None: none), `error_on_unknown` the encoder's policy.
void encode_column(py::handle column, py::handle cats, py::handle table, bool error_on_unknown,
                   py::ssize_t i, py::array& X_int, py::array& X_mask);

// The QuickCodeMapper class (encoder.cpp).
void build_encoder(orvane::ModuleFrame& f);

// Small helpers shared by the files.
bool truth(py::handle o);
bool is_object_dtype(py::handle values);
py::object checked(PyObject* r);

}  // namespace quick_code_mapper
