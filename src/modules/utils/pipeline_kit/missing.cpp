// Column shape functions and NaN-aware missing-value matching.
#include "pipeline_kit.hpp"

#include "orvane/cells.hpp"
#include "orvane/kernels.hpp"
#include "orvane/matching.hpp"
#include "orvane/object_ops.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace pipeline_kit {

using orvane::kernels::CellCache;
using orvane::kernels::CellMatcher;
using orvane::kernels::ObjectCells;
namespace ops = orvane::ops;

Calls::Calls(const orvane::ModuleFrame& f)
    : isint(f.late("isint")),
      isfloat(f.late("isfloat")),
      numpy_isin(f.late("numpy_isin")),
      indicator_mask(f.late("indicator_mask")),
      numpy_putmask(f.late("numpy_putmask")),
      numpy_flatten_column(f.late("numpy_flatten_column")),
      numpy_remove_second_dim(f.late("numpy_remove_second_dim")),
      numpy_compute_missing_indicator(f.late("numpy_compute_missing_indicator")),
      get_unique_values(f.late("get_unique_values")),
      numpy_column_float2str(f.late("numpy_column_float2str")),
      VKR_raise_exception(f.late("VKR_raise_exception")),
      numpy_whatis(f.late("numpy_whatis")),
      compress_string(f.late("compress_string")),
      setValueOrDefault(f.late("setValueOrDefault")),
      numpy_is_column_datetime(f.late("numpy_is_column_datetime")),
      global_markers(f.late("global_missing_values_reference_list")),
      Counter(f.late("Counter")),
      fcplus_datetime_format(f.late("FCplus", "is_column_string_in_datetime_format")),
      cp_datetime_format(f.late("cp", "is_string_in_datetime_format")),
      globals(f.globals()) {}

py::object rows_text(py::handle X, py::ssize_t limit) {
    py::list pos;
    for (py::ssize_t i = 0; i < limit; ++i) pos.append(py::int_(i));
    return ops::str(ops::item(X, pos));
}

namespace {

bool is_ndarray(py::handle o) { return py::isinstance<py::array>(o); }

char kind_of(const py::array& a) { return a.dtype().kind(); }

// The entries of an array as a one-dimensional object array in C order (entries of other dtypes
// become the interpreter's objects numpy makes of them).
py::array object_flat(const py::array& a) {
    py::object flat = kind_of(a) == 'O' ? orvane::numpy().attr("ravel")(a) : a.attr("astype")(ops::builtin("object")).attr("ravel")();
    return py::reinterpret_borrow<py::array>(flat);
}

py::array bool_array(py::ssize_t n) { return py::array(py::dtype("bool"), std::vector<py::ssize_t>{n}); }

bool* bool_data(py::array& a) { return static_cast<bool*>(a.mutable_data()); }

py::array reshape(const py::array& flat, py::handle shape) {
    return py::reinterpret_borrow<py::array>(flat.attr("reshape")(shape));
}

bool is_pandas(py::handle o) {
    return orvane::compat::is_series(o) || orvane::compat::is_dataframe(o) ||
           py::isinstance(o, orvane::import_from("pandas", "Index"));
}

// The column a matching function works on: pandas objects by their values.
py::object column_of(py::handle X) {
    if (is_pandas(X)) return orvane::numpy().attr("asarray")(X);
    return py::reinterpret_borrow<py::object>(X);
}

struct Sources {
    py::array member;  // what membership sees (numpy's inferred array of the column)
    py::array null;    // what the null test sees
};

Sources sources_of(py::handle l_X) {
    if (is_ndarray(l_X)) {
        auto a = py::reinterpret_borrow<py::array>(l_X);
        return {a, a};
    }
    py::object obj = ops::builtin("object");
    auto member = py::reinterpret_borrow<py::array>(orvane::numpy().attr("asarray")(l_X));
    auto null = py::reinterpret_borrow<py::array>(orvane::numpy().attr("asarray")(l_X, py::arg("dtype") = obj));
    return {member, null};
}

void check_reference_set(py::handle reference_set) {
    if (reference_set.is_none() || PySet_CheckExact(reference_set.ptr())) return;
    orvane::raise_argument_type("reference_set", "set", reference_set);
}

inline int set_contains(PyObject* set, PyObject* cell) {
    // `cell in set`; set entries are looked up as frozen sets like the interpreter does.
    if (PySet_CheckExact(set) && !PyAnySet_Check(cell)) return PySet_Contains(set, cell);
    return PySequence_Contains(set, cell);
}

// Membership of every cell of an object array (any shape), as a flat bool array.
py::array membership_flat(py::handle set, const py::array& a, bool private_set) {
    py::array flat = object_flat(a);
    ObjectCells cells(flat);
    py::ssize_t n = cells.size();
    py::array out = bool_array(n);
    bool* o = bool_data(out);
    if (PySet_CheckExact(set.ptr())) {
        CellMatcher m(set, false, private_set);
        for (py::ssize_t i = 0; i < n; ++i) o[i] = m.match(cells[i]);
        return out;
    }
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object hold = py::reinterpret_borrow<py::object>(cells[i]);  // the lookup may run Python code
        int r = set_contains(set.ptr(), hold.ptr());
        if (r < 0) throw py::error_already_set();
        o[i] = r == 1;
    }
    return out;
}

py::array membership_of(py::handle reference_set, py::handle l, bool private_set) {
    auto arr = py::reinterpret_borrow<py::array>(orvane::numpy().attr("asanyarray")(l));
    if (arr.size() == 0)
        return py::reinterpret_borrow<py::array>(orvane::numpy().attr("zeros")(arr.attr("shape"), py::arg("dtype") = py::dtype("bool")));
    py::array out = membership_flat(reference_set, arr, private_set);
    return reshape(out, arr.attr("shape"));
}

}  // namespace

py::array null_mask(py::handle arr_h) {
    auto arr = py::reinterpret_borrow<py::array>(orvane::numpy().attr("asarray")(arr_h));
    char k = kind_of(arr);
    if (k == 'O') {
        py::array flat = object_flat(arr);
        ObjectCells cells(flat);
        py::array out = bool_array(cells.size());
        bool* o = bool_data(out);
        for (py::ssize_t i = 0; i < cells.size(); ++i) o[i] = orvane::kernels::is_null(cells[i]);
        return reshape(out, arr.attr("shape"));
    }
    if (k == 'f' || k == 'c') return py::reinterpret_borrow<py::array>(orvane::numpy().attr("isnan")(arr));
    if (k == 'M' || k == 'm') return py::reinterpret_borrow<py::array>(orvane::numpy().attr("isnat")(arr));
    return py::reinterpret_borrow<py::array>(orvane::numpy().attr("zeros")(arr.attr("shape"), py::arg("dtype") = py::dtype("bool")));
}

py::array membership_mask(py::handle reference_set, py::handle l) {
    check_reference_set(reference_set);
    return membership_of(reference_set, l, false);
}

py::object remove_second_dim(py::handle X) {
    py::object ndim = X.attr("ndim");
    if (ops::gt(ndim, py::int_(1)) && ops::eq(X.attr("shape")[py::int_(1)], py::int_(1))) return X.attr("reshape")(-1);
    return py::reinterpret_borrow<py::object>(X);
}

py::object flatten_column(const Calls& c, py::handle X, bool remove_dim) {
    py::object f = ops::item(X, py::int_(0));
    if (is_ndarray(f) && ops::eq(f.attr("shape")[py::int_(0)], py::int_(1))) {
        py::object nd = orvane::numpy().attr("ndarray");
        if (Py_TYPE(X.ptr()) == reinterpret_cast<PyTypeObject*>(nd.ptr()) &&
            Py_TYPE(f.ptr()) == reinterpret_cast<PyTypeObject*>(nd.ptr())) {
            // Rows of one leading element joined end to end are the array's cells in C order:
            // a reshaped copy gives the same new array without a view per row.
            py::object Y = X.attr("reshape")(-1).attr("copy")();
            if (remove_dim) Y = c.numpy_remove_second_dim.call([&] { return remove_second_dim(Y); }, Y);
            return Y;
        }
        py::object Y = orvane::numpy().attr("concatenate")(X).attr("ravel")();
        if (remove_dim) Y = c.numpy_remove_second_dim.call([&] { return remove_second_dim(Y); }, Y);
        return Y;
    }
    return py::reinterpret_borrow<py::object>(X);
}

namespace {

// numpy_flatten_column(X) through the module name.
py::object flattened(const Calls& c, py::handle X) {
    return c.numpy_flatten_column.call([&] { return flatten_column(c, X); }, X);
}

// numpy_isin on the native path.
py::object isin_native(const Calls& c, py::handle X_in, py::handle refs) {
    py::object X = column_of(X_in);
    py::object l_X = flattened(c, X);
    orvane::kernels::ReferenceValues ref = orvane::kernels::reference_values(refs);
    Sources src = sources_of(l_X);
    if (ref.any_null && ref.empty) return null_mask(src.null);
    if (!c.indicator_mask.native()) {
        // indicator_mask replaced: it answers for the non-null references, the null test for the
        // null ones.
        py::object nulls = ref.any_null ? py::object(null_mask(src.null)) : py::object();
        py::object members = c.indicator_mask(ref.set(), l_X);
        return nulls ? ops::or_(nulls, members) : members;
    }
    if (kind_of(src.member) == 'O' && (!ref.any_null || (kind_of(src.null) == 'O' && src.member.ndim() == src.null.ndim()))) {
        // One pass: with a null reference a null entry matches; the others are looked up.
        py::array flat = object_flat(src.member);
        ObjectCells cells(flat);
        py::array out = bool_array(cells.size());
        bool* o = bool_data(out);
        if (cells.size() > 0) {
            CellMatcher m(ref);
            for (py::ssize_t i = 0; i < cells.size(); ++i) o[i] = m.match(cells[i]);
        }
        return reshape(out, src.member.attr("shape"));
    }
    py::array members = membership_of(ref.set(), src.member, true);
    if (!ref.any_null) return std::move(members);
    py::array nulls = null_mask(src.null);
    return ops::or_(nulls, members);
}

}  // namespace

py::object isin(const Calls& c, py::handle X, py::handle refs) { return isin_native(c, X, refs); }

namespace {

// Markers past this count are not remembered per cell (their answers no longer fit one word).
constexpr size_t kMaxRememberedMarkers = 62;

// Each marker's null test and hash, computed once. `ok` is false when a marker's hash fails.
struct MarkerKeys {
    std::vector<bool> is_null;
    std::vector<Py_hash_t> hash;
    bool any_nonnull = false;
    bool ok = true;
};

MarkerKeys marker_keys(const std::vector<py::object>& markers) {
    MarkerKeys keys;
    keys.is_null.resize(markers.size());
    keys.hash.assign(markers.size(), 0);
    for (size_t k = 0; k < markers.size(); ++k) {
        keys.is_null[k] = orvane::kernels::is_null(markers[k].ptr());
        if (keys.is_null[k]) continue;
        keys.any_nonnull = true;
        Py_hash_t h = PyObject_Hash(markers[k].ptr());
        if (h == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            keys.ok = false;
            return keys;
        }
        keys.hash[k] = h;
    }
    return keys;
}

// Which markers one cell matches, one bit per marker (null markers by the null test, the others
// by hash then ==); false when the cell's hash or a comparison fails.
bool match_markers(PyObject* c, const std::vector<py::object>& markers, const MarkerKeys& keys,
                   std::vector<bool>& hits) {
    py::object hold = py::reinterpret_borrow<py::object>(c);  // hash and == may run Python code
    const bool null = orvane::kernels::is_null(c);
    Py_hash_t h = 0;
    if (keys.any_nonnull) {
        h = PyObject_Hash(c);
        if (h == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    for (size_t k = 0; k < markers.size(); ++k) {
        if (keys.is_null[k]) {
            hits[k] = null;
            continue;
        }
        bool hit = false;
        if (h == keys.hash[k]) {
            int r = PyObject_RichCompareBool(markers[k].ptr(), c, Py_EQ);
            if (r < 0) {
                PyErr_Clear();
                return false;
            }
            hit = r == 1;
        }
        hits[k] = hit;
    }
    return true;
}

// The mask of each marker over the column, in one pass over the cells that hashes each cell
// once (a plain cell's answers are remembered by the per-cell cache); false when a hash or a
// comparison fails (the caller then goes marker by marker, so that the error surfaces at the
// marker that meets it).
bool one_pass_masks(const Sources& src, const std::vector<py::object>& markers, std::vector<py::array>& masks) {
    const size_t K = markers.size();
    const MarkerKeys keys = marker_keys(markers);
    if (!keys.ok) return false;
    py::array flat = object_flat(src.member);
    ObjectCells cells(flat);
    const py::ssize_t n = cells.size();
    std::vector<bool*> out(K);
    for (size_t k = 0; k < K; ++k) {
        masks[k] = bool_array(n);
        out[k] = bool_data(masks[k]);
    }
    const bool remember = K <= kMaxRememberedMarkers;
    auto cache = std::make_unique<CellCache<uint64_t>>();
    std::vector<bool> hits(K);
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* c = cells[i];
        uint64_t known;
        if (remember && cache->get(c, known)) {
            for (size_t k = 0; k < K; ++k) out[k][i] = (known >> k) & 1;
            continue;
        }
        py::object hold = py::reinterpret_borrow<py::object>(c);  // kept past the markers' Python code
        if (!match_markers(c, markers, keys, hits)) return false;
        for (size_t k = 0; k < K; ++k) out[k][i] = hits[k];
        if (remember && orvane::kernels::plain_cell(c)) {
            uint64_t bits = 0;
            for (size_t k = 0; k < K; ++k) bits |= static_cast<uint64_t>(hits[k]) << k;
            cache->put(c, bits);
        }
    }
    for (size_t k = 0; k < K; ++k) masks[k] = reshape(masks[k], src.member.attr("shape"));
    return true;
}

// numpy_isin(X, [marker]) through the module name: one marker's mask.
py::object marker_mask(const Calls& c, py::handle X, py::handle marker) {
    py::list one;
    one.append(marker);
    return c.numpy_isin.call([&] { return isin_native(c, X, one); }, X, one);
}

py::object now() { return orvane::import("time").attr("time")(); }

// The markers found in the column, in marker order (up to the first when `stop_at_one`), with
// their masks; each mask is the one-pass mask when there is one, else numpy_isin's.
void collect_found(const Calls& c, py::handle X, const std::vector<py::object>& markers,
                   const std::vector<py::array>& one_pass, bool stop_at_one, bool debug, py::list& found_masks,
                   py::list& found) {
    py::object logger = orvane::logger();
    for (size_t k = 0; k < markers.size(); ++k) {
        py::object start;
        if (debug) {
            start = now();
            logger.attr("debug")(py::str("\n\nnumpy_compute_missing_indicator():Checking for missing_value=") +
                                 ops::str(markers[k]));
        }
        py::object mask = one_pass.empty() ? marker_mask(c, X, markers[k]) : py::object(one_pass[k]);
        bool hit = ops::truth(mask.attr("any")());
        if (hit) {
            found.append(markers[k]);
            found_masks.append(mask);
            if (stop_at_one) break;
        }
        if (debug) {
            logger.attr("debug")(py::str("numpy_compute_missing_indicator():missing_value=") + ops::str(markers[k]) +
                                 py::str(" found: ") + py::str(hit ? "True" : "False") +
                                 py::str("\nelapsed_time: numpy_isin_elapsed_end(s): ") + ops::str(ops::sub(now(), start)));
        }
    }
}

// The union of the masks found (at least one).
py::object union_of(const py::list& masks) {
    py::object cum = masks[0];
    for (size_t k = 1; k < py::len(masks); ++k) cum = ops::or_(cum, masks[k]);
    return cum;
}

// The result when no marker is found: an all-False mask and its list.
py::tuple nothing_found(py::handle X) {
    py::object rows = X.attr("shape")[py::int_(0)];
    py::object zeros = orvane::numpy().attr("zeros")(py::make_tuple(rows), py::arg("dtype") = py::dtype("bool"));
    return py::make_tuple(zeros, ops::to_list(zeros), py::list());
}

}  // namespace

py::tuple missing_indicator(const Calls& c, py::handle X_in, py::handle markers_h, bool stop_at_one, bool debug) {
    py::object X = column_of(X_in);
    if (debug) {
        py::ssize_t rows = X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
        orvane::logger().attr("debug")(py::str("numpy_compute_missing_indicator(): Column: ") +
                                       py::str(rows_text(X, std::min(rows, kPreviewRows))) + py::str("\n\n"));
    }
    std::vector<py::object> markers;
    for (py::handle m : py::iter(markers_h)) markers.push_back(py::reinterpret_borrow<py::object>(m));
    if (markers.empty()) return nothing_found(X);

    Sources src = sources_of(flattened(c, X));  // raises numpy's IndexError on an empty column
    // The one pass over the cells answers for numpy_isin only while it and indicator_mask are the
    // module's own.
    std::vector<py::array> one_pass(markers.size());
    bool fused = c.own_membership() && kind_of(src.member) == 'O' && kind_of(src.null) == 'O' &&
                 one_pass_masks(src, markers, one_pass);
    if (!fused) one_pass.clear();
    py::list found_masks, found;
    collect_found(c, X, markers, one_pass, stop_at_one, debug, found_masks, found);
    if (py::len(found_masks) == 0) return nothing_found(X);
    return py::make_tuple(union_of(found_masks), found_masks, found);
}

}  // namespace pipeline_kit
