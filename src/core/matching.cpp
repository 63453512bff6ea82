#include "orvane/matching.hpp"

#include "orvane/errors.hpp"
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

#include <cmath>

namespace orvane::kernels {

py::set& ReferenceValues::set() {
    if (!built_) {
        if (source) {
            for (py::handle v : source)
                if (!is_null(v.ptr())) ops::set_add(set_, v);
        }
        for (const py::object& v : values) ops::set_add(set_, v);
        values.clear();
        source = py::object();
        built_ = true;
    }
    return set_;
}

ReferenceValues reference_values(py::handle refs) {
    ReferenceValues r;
    if (PyList_CheckExact(refs.ptr()) || PyTuple_CheckExact(refs.ptr())) {
        // Exact floats (and nulls) in a list or tuple are read in one pass, without a reference
        // taken on each float; the set, when a cell needs it, is built from the same sequence.
        // The null test of another value may run its Python code (a Decimal's own comparison),
        // which may empty or resize the caller's list: the length is read again at every step.
        PyObject* seq = refs.ptr();
        const bool list = PyList_CheckExact(seq);
        auto size = [&] { return list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq); };
        std::vector<double> ds;
        ds.reserve(static_cast<size_t>(size()));
        bool all_float = true;
        for (py::ssize_t k = 0; k < size() && all_float; ++k) {
            PyObject* v = list ? PyList_GET_ITEM(seq, k) : PyTuple_GET_ITEM(seq, k);
            if (Py_TYPE(v) == &PyFloat_Type) {
                double d = PyFloat_AS_DOUBLE(v);
                if (std::isnan(d)) r.any_null = true;
                else ds.push_back(d);
            } else if (is_null(py::reinterpret_borrow<py::object>(v).ptr())) {
                r.any_null = true;
            } else {
                all_float = false;
            }
        }
        if (all_float && !ds.empty()) {
            r.empty = false;
            r.floats = std::make_unique<ValueTable<double>>(ds);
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
        bool n = is_null(v.ptr());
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
        r.floats = std::make_unique<ValueTable<double>>(ds);
        return r;
    }
    py::set& set = r.set();
    for (size_t k = 0; k < values.size(); ++k)
        if (!null_flags[k]) ops::set_add(set, values[k]);
    if (!r.any_null) return r;
    // Reference lists and arrays were historically matched through numpy's common type of the
    // references (numbers beside texts as texts): those forms keep matching too.
    if (PyList_Check(refs.ptr()) || py::isinstance<py::array>(refs)) {
        try {
            auto conv = py::reinterpret_borrow<py::array>(numpy().attr("asarray")(refs));
            if (conv.ndim() == 1 && static_cast<size_t>(conv.shape(0)) == values.size()) {
                size_t k = 0;
                for (py::handle v : conv) {
                    if (!null_flags[k++]) ops::set_add(set, v);
                }
            }
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    }
    r.empty = py::len(set) == 0;
    return r;
}

CellMatcher::CellMatcher(py::handle reference_set, bool nulls_match, bool private_set)
    : set_(reference_set.ptr()), nulls_match_(nulls_match), private_set_(private_set) {
    if (nulls_match_ && PySet_GET_SIZE(set_) == 0) {
        lookup_ = false;  // only the null test answers
        return;
    }
    classify();
}

CellMatcher::CellMatcher(ReferenceValues& refs) : refs_(&refs), nulls_match_(refs.any_null), private_set_(true) {
    if (nulls_match_ && refs.empty) {
        lookup_ = false;
        return;
    }
    if (refs.floats && !refs.has_set()) {
        floats_ = refs.floats.get();
        cache_ = std::make_unique<CellCache<bool>>();
        return;
    }
    set_ = refs.set().ptr();
    classify();
}

void CellMatcher::classify() {
    // Members are read without running any Python code (iteration of an exact set).
    PyTypeObject* np_str = numpy_str_type();
    bool plain = true;
    py::object it = ops::checked(PyObject_GetIter(set_));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object hold = py::reinterpret_steal<py::object>(item);
        PyTypeObject* t = Py_TYPE(item);
        if (t == &PyUnicode_Type || t == np_str) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(item);
            if (n < kLengthBits) text_lengths_ |= uint64_t{1} << n;
            else long_texts_ = true;
            has_text_ = true;
            if (t == np_str) has_np_text_ = true;
        } else if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type) {
            has_number_ = true;
        } else if (item != Py_None) {
            plain = false;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    filters_ = plain;
    if (plain || private_set_) cache_ = std::make_unique<CellCache<bool>>();
}

MarkerMatcher::MarkerMatcher(py::handle markers) : markers_(py::reinterpret_borrow<py::object>(markers)) {
    PyObject* c = markers.ptr();
    if (!(PyList_CheckExact(c) || PyTuple_CheckExact(c) || PySet_CheckExact(c) || PyFrozenSet_CheckExact(c))) return;
    // A snapshot of the members: reading them runs no Python code.
    py::tuple members = py::reinterpret_steal<py::tuple>(ops::checked(PySequence_Tuple(c)).release());
    // A list or set is matched through its snapshot (the same identity-then-equality or hash
    // test): the caller's objects (a cell's or a marker's own comparison) may change it during a
    // scan, and the answers remembered from the snapshot below must stay those of the markers matched.
    if (PyList_CheckExact(c)) markers_ = members;
    else if (PySet_CheckExact(c)) markers_ = ops::checked(PyFrozenSet_New(c));
    for (py::handle m : members)
        if (is_null(m.ptr())) null_marker_ = true;
    nulls_known_ = true;
    for (py::handle m : members) {
        PyObject* p = m.ptr();
        if (PyUnicode_CheckExact(p)) {
            ops::set_add(texts_, m);
            Py_ssize_t n = PyUnicode_GET_LENGTH(p);
            if (n < kLengthBits) lengths_ |= uint64_t{1} << n;
            else long_texts_ = true;
        } else if (!plain_cell(p)) {
            return;
        }
    }
    plain_ = true;
}

}  // namespace orvane::kernels
