// The per-column work of QuickCodeMapper's transform hook.
//
// Object columns (and text columns, taken as objects) are encoded with one lookup per cell in the
// column's table, which yields the code and the known/unknown verdict together. Numeric columns
// whose dtype matches their categories are encoded by a binary search of the sorted categories
// with the GIL released. A NaN cell is known when the categories hold a NaN, whatever NaN object
// or value it is. Any other column (or a table that does not describe the categories) goes the
// general way of the encoding functions.
#include "quick_code_mapper.hpp"

#include "orvane/cells.hpp"
#include "orvane/matching.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quick_code_mapper {
namespace {

using orvane::kernels::ObjectCells;

py::object array_item(py::handle array, py::ssize_t k) {
    return py::reinterpret_borrow<py::object>(array)[py::int_(k)];
}

bool is_ndarray_1d(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) return false;
    return py::reinterpret_borrow<py::array>(obj).ndim() == 1;
}

char dtype_kind(const py::array& a) { return a.dtype().kind(); }

// Column views of the hook's output arrays.
struct Out {
    int64_t* codes;
    py::ssize_t code_stride;  // in elements
    bool* mask;
    py::ssize_t mask_stride;
};

Out out_column(py::array& X_int, py::array& X_mask, py::ssize_t i) {
    Out o;
    o.codes = static_cast<int64_t*>(X_int.mutable_data()) + i;
    o.code_stride = X_int.strides(0) / static_cast<py::ssize_t>(sizeof(int64_t));
    o.mask = static_cast<bool*>(X_mask.mutable_data()) + i;
    o.mask_stride = X_mask.strides(0) / static_cast<py::ssize_t>(sizeof(bool));
    return o;
}

[[noreturn]] void raise_unknown(py::handle diff, py::ssize_t i) {
    orvane::raise(PyExc_ValueError, "Found unknown categories " + std::string(py::str(diff)) +
                                        " in column " + std::to_string(i) + " during transform");
}

// The distinct unknown values of a non-object column, ascending (numpy's unique).
py::object sorted_unknowns(py::handle column, py::array& X_mask, py::ssize_t i) {
    py::object all = checked(PySlice_New(nullptr, nullptr, nullptr));
    py::object valid = py::reinterpret_borrow<py::object>(X_mask)[py::make_tuple(all, py::int_(i))];
    py::object unknown = checked(PyNumber_Invert(valid.ptr()));
    py::object values = py::reinterpret_borrow<py::object>(column)[unknown];
    return checked(PySequence_List(orvane::numpy().attr("unique")(values).ptr()));
}

// ---- object columns ----------------------------------------------------------------------

bool cats_hold_nan(py::handle cats) {
    for (py::handle c : cats)
        if (orvane::kernels::is_nan(c.ptr())) return true;
    return false;
}


// The (key, value) pairs of a dict, held: the NaN test of a key may run Python code (a float
// subclass's __float__) that changes the dict while its entries are walked.
std::vector<std::pair<py::object, py::object>> held_items(py::handle dict) {
    std::vector<std::pair<py::object, py::object>> items;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    return items;
}

// The lookup table to use for an object column, or null when the column must go the general way.
// A given, non-empty table is used when it describes the categories exactly (every category maps
// to its position, and nothing else is in it); an absent or empty one is derived from them.
py::object usable_table(py::handle cats, py::handle table) {
    py::ssize_t K = py::len(cats);
    if (table.is_none() || !truth(table)) {
        py::dict derived;
        py::ssize_t k = 0;
        for (py::handle c : cats) {
            if (PyDict_SetItem(derived.ptr(), c.ptr(), py::int_(k).ptr()) < 0) throw py::error_already_set();
            ++k;
        }
        return std::move(derived);
    }
    if (!PyDict_Check(table.ptr()) || PyDict_Size(table.ptr()) != K) return py::object();
    py::ssize_t k = 0;
    py::ssize_t nan_at = -1;
    for (py::handle c : cats) {
        if (orvane::kernels::is_nan(c.ptr())) {
            if (nan_at >= 0) return py::object();
            nan_at = k;
        } else {
            PyObject* v = PyDict_GetItemWithError(table.ptr(), c.ptr());
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::object();
            }
            if (!PyLong_CheckExact(v) || PyLong_AsSsize_t(v) != k) {
                PyErr_Clear();
                return py::object();
            }
        }
        ++k;
    }
    if (nan_at >= 0) {
        // The table's one remaining key must be a NaN mapped to the NaN category's position.
        bool found = false;
        for (const auto& [key, value] : held_items(table)) {
            if (orvane::kernels::is_nan(key.ptr())) {
                if (!PyLong_CheckExact(value.ptr()) || PyLong_AsSsize_t(value.ptr()) != nan_at) {
                    PyErr_Clear();
                    return py::object();
                }
                found = true;
            }
        }
        if (!found) return py::object();
    }
    return py::reinterpret_borrow<py::object>(table);
}

bool lookup(PyObject* table, PyObject* cell, int64_t nan_code, int64_t& code) {
    PyObject* v = PyDict_GetItemWithError(table, cell);
    if (v) {
        // An exact int converts without running Python code; anything else is held while its
        // conversion runs.
        py::object hold;
        if (!PyLong_CheckExact(v)) hold = py::reinterpret_borrow<py::object>(v);
        long long c = PyLong_AsLongLong(v);
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        code = c;
        return true;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (nan_code >= 0 && orvane::kernels::is_nan(cell)) {
        code = nan_code;
        return true;
    }
    return false;
}

// Encodes an object column through `table`; false when the column must go the general way.
bool encode_object(py::handle column, py::handle cats, py::handle table_in, bool error_on_unknown,
                   bool text_column, py::handle original, py::ssize_t i, py::array& X_int,
                   py::array& X_mask) {
    if (py::len(cats) == 0) return false;
    py::object table = usable_table(cats, table_in);
    if (!table) return false;
    PyObject* t = table.ptr();

    // The code of a NaN category (found among the table's keys: numeric categories give new
    // scalar objects on every iteration) and the code unknown cells take, that of the first
    // category.
    int64_t nan_code = -1;
    if (cats_hold_nan(cats)) {
        for (const auto& [key, value] : held_items(table)) {
            if (orvane::kernels::is_nan(key.ptr()) && PyLong_CheckExact(value.ptr())) {
                long long c = PyLong_AsLongLong(value.ptr());
                if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
                nan_code = c;
            }
        }
        if (nan_code < 0) return false;
    }
    int64_t unknown_code = 0;
    if (!lookup(t, array_item(cats, 0).ptr(), nan_code, unknown_code)) return false;

    // The cells are taken (and held) before any lookup: a cell's own __eq__/__hash__ runs Python
    // code, which may rewrite the column or even resize it and move its buffer.
    std::vector<py::object> cells;
    {
        // The lookups above ran Python code too: the column must still have one cell per row.
        if (py::reinterpret_borrow<py::array>(column).ndim() != 1) return false;
        ObjectCells col(column);
        const py::ssize_t n = col.size();
        if (n != X_int.shape(0)) return false;
        cells.reserve(static_cast<size_t>(n));
        for (py::ssize_t r = 0; r < n; ++r) cells.push_back(py::reinterpret_borrow<py::object>(col[r]));
    }
    const py::ssize_t n = static_cast<py::ssize_t>(cells.size());
    Out out = out_column(X_int, X_mask, i);
    py::object unknown_values;  // set of the unknown cells (object columns)
    bool any_unknown = false;
    for (py::ssize_t r = 0; r < n; ++r) {
        PyObject* cell = cells[static_cast<size_t>(r)].ptr();
        int64_t code = 0;
        if (lookup(t, cell, nan_code, code)) {
            out.codes[r * out.code_stride] = code;
            continue;
        }
        any_unknown = true;
        out.codes[r * out.code_stride] = unknown_code;
        out.mask[r * out.mask_stride] = false;
        if (error_on_unknown && !text_column) {
            if (!unknown_values) unknown_values = checked(PySet_New(nullptr));
            if (PySet_Add(unknown_values.ptr(), cell) < 0) throw py::error_already_set();
        }
    }
    if (any_unknown && error_on_unknown) {
        if (text_column) {
            // The lookups may have run Python code (a table key's ==) that resized the caller's
            // table, of which `original` is a view.
            orvane::kernels::check_within_owner(original);
            raise_unknown(sorted_unknowns(original, X_mask, i), i);
        }
        raise_unknown(checked(PySequence_List(unknown_values.ptr())), i);
    }
    return true;
}

// ---- numeric columns ---------------------------------------------------------------------

// Up to this many categories a binary search finds a value's code; past it, a hash table.
constexpr py::ssize_t kSearchedCategories = 64;

template <typename T>
bool encode_numeric_typed(const py::array& col, const py::array& cats, py::ssize_t i, py::array& X_int,
                          py::array& X_mask, py::ssize_t& unknown_count) {
    const py::ssize_t K = cats.shape(0);
    const py::ssize_t cstride = cats.strides(0);
    const char* cbase = static_cast<const char*>(cats.data());
    std::vector<T> sorted(static_cast<size_t>(K));
    for (py::ssize_t k = 0; k < K; ++k) std::memcpy(&sorted[k], cbase + k * cstride, sizeof(T));

    // Sorted ascending, NaNs (if any) at the end only.
    py::ssize_t Kn = K;
    if constexpr (std::is_floating_point_v<T>) {
        while (Kn > 0 && std::isnan(sorted[Kn - 1])) --Kn;
        for (py::ssize_t k = 0; k < Kn; ++k)
            if (std::isnan(sorted[k])) return false;
    }
    for (py::ssize_t k = 1; k < Kn; ++k)
        if (sorted[k] < sorted[k - 1]) return false;
    const int64_t nan_code = Kn < K ? Kn : -1;

    const py::ssize_t n = col.shape(0);
    const py::ssize_t stride = col.strides(0);
    const char* base = static_cast<const char*>(col.data());
    if (col.ndim() != 1 || n != X_int.shape(0)) return false;
    Out out = out_column(X_int, X_mask, i);
    py::ssize_t unknown = 0;
    // Taken back outside a destructor: at interpreter exit a daemon thread is ended by an unwind
    // when it asks for the GIL, which a destructor would turn into an abort of the process.
    orvane::kernels::without_gil([&] {
        // Many categories: a hash table from value to its first position (what a search of the
        // sorted categories finds); few: the search itself.
        const bool hashed = Kn > kSearchedCategories;
        orvane::kernels::ValueTable<T> table;
        if (hashed) table = orvane::kernels::ValueTable<T>(sorted.data(), static_cast<size_t>(Kn));
        const T* first = sorted.data();
        const T* last = sorted.data() + Kn;
        for (py::ssize_t r = 0; r < n; ++r) {
            T v;
            std::memcpy(&v, base + r * stride, sizeof(T));
            int64_t code = 0;
            bool known;
            bool v_is_nan = false;
            if constexpr (std::is_floating_point_v<T>) v_is_nan = std::isnan(v);
            if (v_is_nan) {
                known = nan_code >= 0;
                code = known ? nan_code : 0;
            } else if (hashed) {
                code = table.find(v);
                known = code >= 0;
                if (!known) code = 0;
            } else {
                const T* p = std::lower_bound(first, last, v);
                known = p != last && !(v < *p) && !(*p < v);
                code = known ? static_cast<int64_t>(p - first) : 0;
            }
            out.codes[r * out.code_stride] = code;
            if (!known) {
                out.mask[r * out.mask_stride] = false;
                ++unknown;
            }
        }
    });
    unknown_count = unknown;
    return true;
}

// Encodes a numeric column whose dtype equals that of its categories; false when it must go the
// general way.
bool encode_numeric(py::handle column, py::handle cats_obj, bool error_on_unknown, py::ssize_t i,
                    py::array& X_int, py::array& X_mask) {
    if (!is_ndarray_1d(cats_obj)) return false;
    py::array col = py::reinterpret_borrow<py::array>(column);
    py::array cats = py::reinterpret_borrow<py::array>(cats_obj);
    if (!col.dtype().is(cats.dtype()) && !truth(col.dtype().attr("__eq__")(cats.dtype()))) return false;
    if (!truth(col.dtype().attr("isnative"))) return false;
    if (cats.shape(0) == 0) return false;
    char kind = dtype_kind(col);
    py::ssize_t size = col.itemsize();
    py::ssize_t unknown = 0;
    bool done = false;
    if (kind == 'f' && size == 8) done = encode_numeric_typed<double>(col, cats, i, X_int, X_mask, unknown);
    else if (kind == 'f' && size == 4) done = encode_numeric_typed<float>(col, cats, i, X_int, X_mask, unknown);
    else if (kind == 'i' && size == 8) done = encode_numeric_typed<int64_t>(col, cats, i, X_int, X_mask, unknown);
    else if (kind == 'i' && size == 4) done = encode_numeric_typed<int32_t>(col, cats, i, X_int, X_mask, unknown);
    else if (kind == 'i' && size == 2) done = encode_numeric_typed<int16_t>(col, cats, i, X_int, X_mask, unknown);
    else if (kind == 'i' && size == 1) done = encode_numeric_typed<int8_t>(col, cats, i, X_int, X_mask, unknown);
    else if (kind == 'u' && size == 8) done = encode_numeric_typed<uint64_t>(col, cats, i, X_int, X_mask, unknown);
    else if (kind == 'u' && size == 4) done = encode_numeric_typed<uint32_t>(col, cats, i, X_int, X_mask, unknown);
    else if (kind == 'u' && size == 2) done = encode_numeric_typed<uint16_t>(col, cats, i, X_int, X_mask, unknown);
    else if ((kind == 'u' || kind == 'b') && size == 1)
        done = encode_numeric_typed<uint8_t>(col, cats, i, X_int, X_mask, unknown);
    if (!done) return false;
    if (unknown > 0 && error_on_unknown) raise_unknown(sorted_unknowns(column, X_mask, i), i);
    return true;
}

// ---- the general way ---------------------------------------------------------------------

void encode_general(const Calls& c, py::handle column, py::handle cats, py::handle table, bool error_on_unknown,
                    py::ssize_t i, py::array& X_int, py::array& X_mask) {
    py::object numpy = orvane::numpy();
    // An object column is worked on as a private copy: the encoding functions run the cells' own
    // code (hash, ==), which may resize the caller's table under the column's view.
    py::object Xi = orvane::kernels::unaliased(column);
    py::tuple checkres = c.check_unknown.call([&] { return check_unknown(Xi, cats, true); }, Xi, cats,
                                              py::arg("return_mask") = true);
    py::list diff = checkres[0];
    py::object valid_mask = checkres[1];
    bool object_column = is_object_dtype(Xi);

    // NaN cells are known when the categories hold a NaN.
    py::object nan_cells;
    if (!truth(valid_mask.attr("all")()) && cats_hold_nan(cats)) {
        if (object_column) {
            py::list flags;
            for (py::handle v : Xi) flags.append(py::bool_(orvane::kernels::is_nan(v.ptr())));
            nan_cells = numpy.attr("array")(flags, py::arg("dtype") = py::type::of(py::bool_()));
        } else if (truth(numpy.attr("issubdtype")(Xi.attr("dtype"), numpy.attr("floating")))) {
            nan_cells = numpy.attr("isnan")(Xi);
        }
        if (nan_cells) {
            valid_mask = checked(PyNumber_Or(valid_mask.ptr(), nan_cells.ptr()));
            py::list kept;
            for (py::handle d : diff)
                if (!orvane::kernels::is_nan(d.ptr())) kept.append(d);
            diff = kept;
        }
    }
    py::object all = checked(PySlice_New(nullptr, nullptr, nullptr));
    py::object mask_col = py::make_tuple(all, py::int_(i));
    if (!truth(valid_mask.attr("all")())) {
        if (error_on_unknown) raise_unknown(diff, i);
        py::reinterpret_borrow<py::object>(X_mask)[mask_col] = valid_mask;
        py::object cats_dtype = cats.attr("dtype");
        std::string ckind = py::str(cats_dtype.attr("kind"));
        if ((ckind == "U" || ckind == "S") &&
            truth(checked(PyObject_RichCompare(cats_dtype.attr("itemsize").ptr(),
                                               Xi.attr("itemsize").ptr(), Py_GT)))) {
            Xi = Xi.attr("astype")(cats_dtype);
        } else {
            Xi = Xi.attr("copy")();
        }
        py::object invalid = checked(PyNumber_Invert(valid_mask.ptr()));
        Xi[invalid] = array_item(cats, 0);
    }
    if (nan_cells && object_column) {
        // Known NaN cells take the categories' own NaN object, which the lookup table holds.
        if (Xi.is(column)) Xi = Xi.attr("copy")();
        py::object nan_cat;
        for (py::handle c : cats)
            if (orvane::kernels::is_nan(c.ptr())) { nan_cat = py::reinterpret_borrow<py::object>(c); break; }
        Xi[nan_cells] = nan_cat;
    }
    py::object result = c.fast_encode.call([&] { return fast_encode(c, Xi, cats, true, false, table); }, Xi,
                                           py::arg("uniques") = cats, py::arg("encode") = true,
                                           py::arg("check_unknown") = false, py::arg("table") = table);
    py::reinterpret_borrow<py::object>(X_int)[mask_col] = result[py::int_(1)];
}

}  // namespace

void encode_column(const Calls& c, py::handle column, py::handle cats, py::handle table, bool error_on_unknown,
                   py::ssize_t i, py::array& X_int, py::array& X_mask) {
    // The native paths answer for the encoding functions while they are the module's own, and
    // write one code per cell of the column: its length must be the row count.
    bool own = c.check_unknown.native() && c.fast_encode.native() && c.fast_encode_python.native() &&
               c.encode_numpy.native();
    if (own && is_ndarray_1d(column) && is_ndarray_1d(cats) &&
        py::reinterpret_borrow<py::array>(column).shape(0) == X_int.shape(0)) {
        py::array col = py::reinterpret_borrow<py::array>(column);
        char kind = dtype_kind(col);
        if (kind == 'O') {
            if (encode_object(column, cats, table, error_on_unknown, false, column, i, X_int, X_mask)) return;
        } else if (kind == 'U' || kind == 'S') {
            char ckind = dtype_kind(py::reinterpret_borrow<py::array>(cats));
            if (ckind == 'U' || ckind == 'S' || ckind == 'O') {
                py::object as_objects = col.attr("astype")(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
                if (encode_object(as_objects, cats, table, error_on_unknown, true, column, i, X_int, X_mask))
                    return;
            }
        } else if (encode_numeric(column, cats, error_on_unknown, i, X_int, X_mask)) {
            return;
        }
    }
    encode_general(c, column, cats, table, error_on_unknown, i, X_int, X_mask);
}

}  // namespace quick_code_mapper
