// orvane_libs.sklearn.quick_code_mapper: shared declarations of the module's source files.
#pragma once

#include "orvane/core.hpp"
#include "orvane/kernels.hpp"
#include "orvane/object_ops.hpp"

#include <pybind11/numpy.h>

#include <memory>

namespace quick_code_mapper {
namespace py = pybind11;
using orvane::ops::checked;
using orvane::ops::truth;

// The module's functions as its functions call them: by module-level name at call time, the
// native path while a name still holds the module's own function.
struct Calls {
    explicit Calls(const orvane::ModuleFrame& f)
        : check_unknown(f.late("_original_encode_check_unknown")),
          encode_numpy(f.late("_original_encode_numpy")),
          fast_encode_python(f.late("_fast_encode_python")),
          fast_encode(f.late("_fast_encode")) {}
    orvane::LateCall check_unknown, encode_numpy, fast_encode_python, fast_encode;
};
using CallsPtr = std::shared_ptr<const Calls>;

// The ordinal encoding functions (encode.cpp), as the module exposes them.
py::object check_unknown(py::handle values, py::handle uniques, bool return_mask);
py::object encode_numpy(const Calls& c, py::handle values, py::handle uniques, bool encode, bool check_unknown);
py::object fast_encode_python(py::handle values, py::handle uniques, bool encode, py::handle table);
py::object fast_encode(const Calls& c, py::handle values, py::handle uniques, bool encode, bool check_unknown,
                       py::handle table);
void add_functions(orvane::ModuleFrame& f, const CallsPtr& calls);

// One column of the encoder's transform hook (columns.cpp): writes the codes of `column` into
// column `i` of X_int and its known/unknown verdicts into column `i` of X_mask. `table` is the
// column's lookup table (None: none), `error_on_unknown` the encoder's policy.
void encode_column(const Calls& c, py::handle column, py::handle cats, py::handle table, bool error_on_unknown,
                   py::ssize_t i, py::array& X_int, py::array& X_mask);

// The QuickCodeMapper class (encoder.cpp).
void build_encoder(orvane::ModuleFrame& f, const CallsPtr& calls);

// values.dtype == object
bool is_object_dtype(py::handle values);

}  // namespace quick_code_mapper
