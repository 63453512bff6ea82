// Column shape functions and NaN-aware missing-value matching (native kernels).
#include "kernels.hpp"

#include "orvane/cells.hpp"
#include "orvane/kernels.hpp"
#include "orvane/object_ops.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace pipeline_kit {

bool Names::native(const char* name) const {
    auto it = orig_.find(name);
    if (it == orig_.end()) return false;
    PyObject* d = PyModule_GetDict(m_.ptr());
    PyObject* cur = d ? PyDict_GetItemString(d, name) : nullptr;
    return cur == it->second.ptr();
}

namespace kern {
namespace {

py::object np() { return orvane::import("numpy"); }

bool is_ndarray(py::handle o) { return py::isinstance<py::array>(o); }

char kind_of(const py::array& a) { return a.dtype().kind(); }

// The entries of an array as a one-dimensional object array in C order (entries of other dtypes
// become the interpreter's objects numpy makes of them).
py::array object_flat(const py::array& a) {
    py::object flat = kind_of(a) == 'O' ? np().attr("ravel")(a)
                                        : a.attr("astype")(py::module_::import("builtins").attr("object")).attr("ravel")();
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
    if (is_pandas(X)) return np().attr("asarray")(X);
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
    py::object obj = py::module_::import("builtins").attr("object");
    auto member = py::reinterpret_borrow<py::array>(np().attr("asarray")(l_X));
    auto null = py::reinterpret_borrow<py::array>(np().attr("asarray")(l_X, py::arg("dtype") = obj));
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
    orvane::kernels::ObjectCells cells(flat);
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
    auto arr = py::reinterpret_borrow<py::array>(np().attr("asanyarray")(l));
    if (arr.size() == 0)
        return py::reinterpret_borrow<py::array>(np().attr("zeros")(arr.attr("shape"), py::arg("dtype") = py::dtype("bool")));
    py::array out = membership_flat(reference_set, arr, private_set);
    return reshape(out, arr.attr("shape"));
}

PyTypeObject* numpy_str_type() {
    return reinterpret_cast<PyTypeObject*>(orvane::import_from("numpy", "str_").ptr());
}

}  // namespace

py::array null_mask(py::handle arr_h) {
    auto arr = py::reinterpret_borrow<py::array>(np().attr("asarray")(arr_h));
    char k = kind_of(arr);
    if (k == 'O') {
        py::array flat = object_flat(arr);
        orvane::kernels::ObjectCells cells(flat);
        py::array out = bool_array(cells.size());
        bool* o = bool_data(out);
        for (py::ssize_t i = 0; i < cells.size(); ++i) o[i] = orvane::kernels::is_null(cells[i]);
        return reshape(out, arr.attr("shape"));
    }
    if (k == 'f' || k == 'c') return py::reinterpret_borrow<py::array>(np().attr("isnan")(arr));
    if (k == 'M' || k == 'm') return py::reinterpret_borrow<py::array>(np().attr("isnat")(arr));
    return py::reinterpret_borrow<py::array>(np().attr("zeros")(arr.attr("shape"), py::arg("dtype") = py::dtype("bool")));
}

FloatSet::FloatSet(const std::vector<double>& values) {
    size_t cap = 16;
    while (cap < values.size() * 2) cap <<= 1;
    keys_.assign(cap, 0);
    used_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64;
    for (size_t c = cap; c > 1; c >>= 1) --shift_;
    for (double d : values) {
        uint64_t k = key(d);
        size_t i = slot(k);
        while (used_[i] && keys_[i] != k) i = (i + 1) & mask_;
        keys_[i] = k;
        used_[i] = 1;
    }
}

py::set& References::set() {
    if (!built_) {
        if (source) {
            for (py::handle v : source)
                if (!orvane::kernels::is_null(v.ptr())) set_.add(v);
        }
        for (const py::object& v : values) set_.add(v);
        values.clear();
        source = py::object();
        built_ = true;
    }
    return set_;
}

CellMatcher::CellMatcher(py::handle reference_set, bool nulls_match, bool private_set)
    : set_(reference_set.ptr()), nulls_match_(nulls_match), private_set_(private_set) {
    if (nulls_match_ && PySet_GET_SIZE(set_) == 0) {
        lookup_ = false;  // only the null test answers
        return;
    }
    classify();
}

CellMatcher::CellMatcher(References& refs) : refs_(&refs), nulls_match_(refs.any_null), private_set_(true) {
    if (nulls_match_ && refs.empty) {
        lookup_ = false;
        return;
    }
    if (refs.floats && !refs.has_set()) {
        floats_ = refs.floats.get();
        cache_ = std::make_unique<PtrCache<long long>>();
        return;
    }
    set_ = refs.set().ptr();
    classify();
}

void CellMatcher::classify() {
    // Members are read without running any Python code (iteration of an exact set).
    PyTypeObject* np_str = numpy_str_type();
    bool plain = true;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(set_));
    if (!it) throw py::error_already_set();
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object hold = py::reinterpret_steal<py::object>(item);
        PyObject* key = item;
        PyTypeObject* t = Py_TYPE(key);
        if (t == &PyUnicode_Type || t == np_str) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(key);
            if (n < 64) text_lengths_ |= uint64_t{1} << n;
            else long_texts_ = true;
            has_text_ = true;
            if (t == np_str) has_np_text_ = true;
        } else if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type) {
            has_number_ = true;
        } else if (key != Py_None) {
            plain = false;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    filters_ = plain;
    if (plain || private_set_) cache_ = std::make_unique<PtrCache<long long>>();
}

References isin_references(py::handle refs) {
    References r;
    if (PyList_CheckExact(refs.ptr()) || PyTuple_CheckExact(refs.ptr())) {
        // Exact floats (and nulls) in a list or tuple are read in one pass, without a reference
        // taken on each value; the set, when a cell needs it, is built from the same sequence.
        PyObject* seq = refs.ptr();
        const bool list = PyList_CheckExact(seq);
        const py::ssize_t n = list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        std::vector<double> ds;
        ds.reserve(static_cast<size_t>(n));
        bool all_float = true;
        for (py::ssize_t k = 0; k < n && all_float; ++k) {
            PyObject* v = list ? PyList_GET_ITEM(seq, k) : PyTuple_GET_ITEM(seq, k);
            if (Py_TYPE(v) == &PyFloat_Type) {
                double d = PyFloat_AS_DOUBLE(v);
                if (std::isnan(d)) r.any_null = true;
                else ds.push_back(d);
            } else if (orvane::kernels::is_null(v)) {
                r.any_null = true;
            } else {
                all_float = false;
            }
        }
        if (all_float && !ds.empty()) {
            r.empty = false;
            r.floats = std::make_unique<FloatSet>(ds);
            r.source = py::reinterpret_borrow<py::object>(refs);
            return r;
        }
        r.any_null = false;
    }
    std::vector<py::object> values;
    std::vector<bool> null_flags;
    bool all_float = true;
    for (py::handle v : py::iter(refs)) {
        values.push_back(py::reinterpret_borrow<py::object>(v));
        bool n = orvane::kernels::is_null(v.ptr());
        null_flags.push_back(n);
        r.any_null = r.any_null || n;
        if (!n) {
            r.empty = false;
            all_float = all_float && Py_TYPE(v.ptr()) == &PyFloat_Type;
        }
    }
    if (all_float && !r.empty) {
        // numpy's common type of floats and nulls adds no new value below: the floats alone decide.
        std::vector<double> ds;
        for (size_t k = 0; k < values.size(); ++k) {
            if (null_flags[k]) continue;
            ds.push_back(PyFloat_AS_DOUBLE(values[k].ptr()));
            r.values.push_back(std::move(values[k]));
        }
        r.floats = std::make_unique<FloatSet>(ds);
        return r;
    }
    py::set& set = r.set();
    for (size_t k = 0; k < values.size(); ++k)
        if (!null_flags[k]) set.add(values[k]);
    if (!r.any_null) return r;
    // Reference lists and arrays were historically matched through numpy's common type of the
    // references (numbers beside texts as texts): those forms keep matching too.
    if (PyList_Check(refs.ptr()) || is_ndarray(refs)) {
        try {
            auto conv = py::reinterpret_borrow<py::array>(np().attr("asarray")(refs));
            if (conv.ndim() == 1 && static_cast<size_t>(conv.shape(0)) == values.size()) {
                size_t k = 0;
                for (py::handle v : conv) {
                    if (!null_flags[k++]) set.add(v);
                }
            }
        } catch (py::error_already_set& e) {
            if (!orvane::is_ordinary(e)) throw;
        }
    }
    r.empty = py::len(set) == 0;
    return r;
}

py::array membership_mask(py::handle reference_set, py::handle l) {
    check_reference_set(reference_set);
    return membership_of(reference_set, l, false);
}

py::object remove_second_dim(py::handle X) {
    py::object ndim = X.attr("ndim");
    if (orvane::ops::gt(ndim, py::int_(1)) &&
        orvane::ops::eq(X.attr("shape")[py::int_(1)], py::int_(1)))
        return X.attr("reshape")(-1);
    return py::reinterpret_borrow<py::object>(X);
}

py::object flatten_column(py::handle X, bool remove_dim) {
    PyObject* first = PyObject_GetItem(X.ptr(), py::int_(0).ptr());
    if (!first) throw py::error_already_set();
    py::object f = py::reinterpret_steal<py::object>(first);
    if (is_ndarray(f) && orvane::ops::eq(f.attr("shape")[py::int_(0)], py::int_(1))) {
        py::object nd = np().attr("ndarray");
        if (Py_TYPE(X.ptr()) == reinterpret_cast<PyTypeObject*>(nd.ptr()) &&
            Py_TYPE(f.ptr()) == reinterpret_cast<PyTypeObject*>(nd.ptr())) {
            // Rows of one leading element joined end to end are the array's cells in C order:
            // a reshaped copy gives the same new array without a view per row.
            return X.attr("reshape")(-1).attr("copy")();
        }
        py::object Y = np().attr("concatenate")(X).attr("ravel")();
        if (remove_dim) Y = remove_second_dim(Y);
        return Y;
    }
    return py::reinterpret_borrow<py::object>(X);
}

py::array isin(py::handle X_in, py::handle refs) {
    py::object X = column_of(X_in);
    py::object l_X = flatten_column(X);
    References ref = isin_references(refs);
    Sources src = sources_of(l_X);
    if (ref.any_null && ref.empty) return null_mask(src.null);
    if (kind_of(src.member) == 'O' && (!ref.any_null || (kind_of(src.null) == 'O' && src.member.ndim() == src.null.ndim()))) {
        // One pass: with a null reference a null entry matches; the others are looked up.
        py::array flat = object_flat(src.member);
        orvane::kernels::ObjectCells cells(flat);
        py::array out = bool_array(cells.size());
        bool* o = bool_data(out);
        if (cells.size() > 0) {
            CellMatcher m(ref);
            for (py::ssize_t i = 0; i < cells.size(); ++i) o[i] = m.match(cells[i]);
        }
        return reshape(out, src.member.attr("shape"));
    }
    py::array members = membership_of(ref.set(), src.member, true);
    if (!ref.any_null) return members;
    py::array nulls = null_mask(src.null);
    return py::reinterpret_steal<py::array>(PyNumber_Or(nulls.ptr(), members.ptr()));
}

namespace {

// One mask per marker, computed marker by marker (the reference order of errors).
py::array marker_mask(py::handle X, py::handle marker) {
    py::list one;
    one.append(marker);
    return isin(X, one);
}

py::object rows_text(py::handle X, py::ssize_t limit) {
    py::list pos;
    for (py::ssize_t i = 0; i < limit; ++i) pos.append(py::int_(i));
    return orvane::ops::str(X[pos]);
}

py::object now() { return orvane::import("time").attr("time")(); }

}  // namespace

py::tuple missing_indicator(py::handle X_in, py::handle markers_h, bool stop_at_one, bool debug) {
    py::object X = column_of(X_in);
    py::object logger = orvane::logger();
    if (debug) {
        py::ssize_t rows = X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
        py::ssize_t limit = rows < 50 ? rows : 50;
        logger.attr("debug")(py::str("numpy_compute_missing_indicator(): Column: ") + py::str(rows_text(X, limit)) +
                             py::str("\n\n"));
    }
    std::vector<py::object> markers;
    for (py::handle m : py::iter(markers_h)) markers.push_back(py::reinterpret_borrow<py::object>(m));
    const size_t K = markers.size();

    std::vector<py::array> masks(K);
    if (K > 0) {
        py::object l_X = flatten_column(X);  // raises numpy's IndexError on an empty column
        Sources src = sources_of(l_X);
        bool fused = false;
        if (kind_of(src.member) == 'O' && kind_of(src.null) == 'O') {
            // One pass over the cells for all markers: hash each cell once.
            std::vector<bool> is_null_marker(K);
            std::vector<Py_hash_t> hashes(K, 0);
            bool hash_ok = true, any_nonnull = false;
            for (size_t k = 0; k < K; ++k) {
                is_null_marker[k] = orvane::kernels::is_null(markers[k].ptr());
                if (!is_null_marker[k]) {
                    any_nonnull = true;
                    Py_hash_t h = PyObject_Hash(markers[k].ptr());
                    if (h == -1 && PyErr_Occurred()) { PyErr_Clear(); hash_ok = false; }
                    hashes[k] = h;
                }
            }
            if (hash_ok) {
                py::array flat = object_flat(src.member);
                orvane::kernels::ObjectCells cells(flat);
                py::ssize_t n = cells.size();
                std::vector<bool*> out(K);
                for (size_t k = 0; k < K; ++k) {
                    masks[k] = bool_array(n);
                    out[k] = bool_data(masks[k]);
                }
                bool failed = false;
                const bool use_cache = K <= 62;
                auto cache = std::make_unique<PtrCache<long long>>();
                for (py::ssize_t i = 0; i < n && !failed; ++i) {
                    PyObject* c = cells[i];
                    if (use_cache) {
                        long long known;
                        if (cache->get(c, known)) {
                            for (size_t k = 0; k < K; ++k) out[k][i] = (known >> k) & 1;
                            continue;
                        }
                    }
                    py::object hold = py::reinterpret_borrow<py::object>(c);  // hash and == may run Python code
                    bool null = orvane::kernels::is_null(c);
                    Py_hash_t h = 0;
                    if (any_nonnull) {
                        h = PyObject_Hash(c);
                        if (h == -1 && PyErr_Occurred()) { PyErr_Clear(); failed = true; break; }
                    }
                    for (size_t k = 0; k < K; ++k) {
                        if (is_null_marker[k]) { out[k][i] = null; continue; }
                        bool hit = false;
                        if (h == hashes[k]) {
                            int r = PyObject_RichCompareBool(markers[k].ptr(), c, Py_EQ);
                            if (r < 0) { PyErr_Clear(); failed = true; break; }
                            hit = r == 1;
                        }
                        out[k][i] = hit;
                    }
                    if (use_cache && !failed && PtrCache<long long>::cacheable(c)) {
                        long long bits = 0;
                        for (size_t k = 0; k < K; ++k) bits |= static_cast<long long>(out[k][i]) << k;
                        cache->put(c, bits);
                    }
                }
                if (!failed) {
                    for (size_t k = 0; k < K; ++k) masks[k] = reshape(masks[k], src.member.attr("shape"));
                    fused = true;
                }
            }
        }
        if (!fused) {
            // Marker by marker, so that an error surfaces at the marker that meets it.
            for (size_t k = 0; k < K; ++k) masks[k] = py::array();
        }
        // Walk the markers in order: keep those found.
        py::list found_masks, found;
        for (size_t k = 0; k < K; ++k) {
            py::object start;
            if (debug) {
                start = now();
                logger.attr("debug")(py::str("\n\nnumpy_compute_missing_indicator():Checking for missing_value=") +
                                     orvane::ops::str(markers[k]));
            }
            py::array mask = fused ? masks[k] : marker_mask(X, markers[k]);
            bool hit = orvane::ops::truth(mask.attr("any")());
            if (hit) {
                found.append(markers[k]);
                found_masks.append(mask);
                if (stop_at_one) break;
            }
            if (debug) {
                py::object elapsed = orvane::ops::sub(now(), start);
                logger.attr("debug")(py::str("numpy_compute_missing_indicator():missing_value=") +
                                     orvane::ops::str(markers[k]) + py::str(" found: ") +
                                     py::str(hit ? "True" : "False") +
                                     py::str("\nelapsed_time: numpy_isin_elapsed_end(s): ") + orvane::ops::str(elapsed));
            }
        }
        if (py::len(found_masks) > 0) {
            py::object cum = found_masks[0];
            for (size_t k = 1; k < py::len(found_masks); ++k) {
                PyObject* r = PyNumber_Or(cum.ptr(), found_masks[k].ptr());
                if (!r) throw py::error_already_set();
                cum = py::reinterpret_steal<py::object>(r);
            }
            return py::make_tuple(cum, found_masks, found);
        }
    }
    py::object rows = X.attr("shape")[py::int_(0)];
    py::object zeros = np().attr("zeros")(py::make_tuple(rows), py::arg("dtype") = py::dtype("bool"));
    py::object as_list = py::reinterpret_steal<py::object>(PySequence_List(zeros.ptr()));
    if (!as_list) throw py::error_already_set();
    return py::make_tuple(zeros, as_list, py::list());
}

}  // namespace kern
}  // namespace pipeline_kit
