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

// n int64 slots in memory from numpy's allocator: it asks for huge pages on large blocks, which
// spares most of the page faults that fresh heap memory costs on tables of millions of rows.
struct Int64Buffer {
    py::array_t<std::int64_t> arr;
    std::int64_t* p = nullptr;
    size_t n = 0;
    void resize(size_t k) {
        arr = py::array_t<std::int64_t>(static_cast<py::ssize_t>(k));
        p = arr.mutable_data();
        n = k;
    }
    std::int64_t& operator[](size_t i) { return p[i]; }
    const std::int64_t& operator[](size_t i) const { return p[i]; }
    size_t size() const { return n; }
    std::int64_t* begin() { return p; }
    std::int64_t* end() { return p + n; }
};

// The groups of a key column: its distinct keys in ascending order (a new array of the column's
// dtype), the rows per group and the way to each row's group (NaN keys belong to none).
struct Groups {
    py::array keys;                 // sorted distinct keys
    // Table grouping: the group position of every row, -1 for a NaN key.
    Int64Buffer row_group;
    // Dense grouping of keys that are integers (or integral floats) over a small span: the key
    // column itself and, per slot key - lo, the group position; rows are read through them.
    py::array key_column;
    std::int64_t lo = 0;
    std::vector<std::int64_t> remap;
    size_t rows = 0;
    std::vector<std::int64_t> size;       // rows per group
};
Groups group_rows(const py::array& keys);

enum class Agg { Count, Mean, Std, Median, Min, Max };

// The aggregate of `values` per group (NaN values skipped; NaN for a group without values).
// Count gives int64; Mean, Std and Median float64; Min and Max keep the values' dtype when it is
// an integer type.
py::array aggregate(const Groups& g, const py::array& values, Agg agg);

// values[position of each query value among the keys of `index`] (an array of distinct keys),
// with 0 (`zero_fill`) or NaN for a value that is not a key: float64 values, and integer values
// under `zero_fill`, keep their type; integer values with an unseen query value become float64.
// Null when the dtypes are not native ones.
py::object lookup_values(const py::array& index, const py::array& values, const py::array& query, bool zero_fill);

}  // namespace addons
