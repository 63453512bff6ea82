// Native counting, grouping and lookup of numeric key columns for Frequency and the group-by
// operators: an open-addressing table of the distinct keys of a column (integers by value,
// floats by value with -0.0 taken as 0.0 and NaN never a key), group aggregates in one pass, and
// the lookup of a column's values among the keys of a fitted index.
#pragma once

#include "orvane/numeric.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace addons {
namespace py = pybind11;
using orvane::kernels::Real;

// Kinds the native paths take as keys and values (uint64 and float32 go the pandas way).
bool native_kind(Real k);

// The column j of a two-dimensional array (or the one-dimensional array itself, j = 0) as a
// strided one-dimensional view.
py::array column(const py::array& arr, py::ssize_t j);

// Distinct keys of `keys` in ascending order and, per row, the position of its key among them
// (-1 for NaN). Returns the keys as a new array of the column's dtype.
struct Groups {
    py::array keys;                 // sorted distinct keys
    std::vector<std::int64_t> row_group;  // per row: group position, -1 for a NaN key
    std::vector<std::int64_t> size;       // rows per group
};
Groups group_rows(const py::array& keys);

enum class Agg { Count, Mean, Std, Median, Min, Max };

// The aggregate of `values` per group (NaN values skipped; NaN for a group without values).
// Count gives int64; Mean, Std and Median float64; Min and Max keep the values' dtype when it is
// an integer type.
py::array aggregate(const Groups& g, const py::array& values, Agg agg);

// Position of each value of `query` among the keys of `index` (an array of distinct keys), -1 when
// absent. False when the kinds are not both native.
bool lookup(const py::array& index, const py::array& query, std::vector<std::int64_t>& pos, bool& any_missing);

// out[i] = values[pos[i]], or `fill` for pos -1: int64 values stay int64 when nothing is missing
// or `fill` is an integer; otherwise the result is float64 with NaN.
py::array gather(const py::array& values, const std::vector<std::int64_t>& pos, bool any_missing, bool zero_fill);

}  // namespace addons
