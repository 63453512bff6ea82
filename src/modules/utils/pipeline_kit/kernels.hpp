// orvane_libs.utils.pipeline_kit: native kernels over columns, shared by the module's source
// files. Every kernel keeps the interpreter's semantics for object cells (membership by hash,
// identity then equality; pandas' null test; int()/float()/str() through the C API) and raises
// the same Python exceptions as the module functions built on it.
#pragma once

#include "orvane/core.hpp"
#include "orvane/kernels.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pipeline_kit {
namespace py = pybind11;

// The module's own functions, for calls that go by module-level name: when the module attribute
// is still the function defined here the native kernel runs, otherwise the attribute bound at
// the moment of the call is called.
class Names {
public:
    explicit Names(py::module_ m) : m_(std::move(m)) {}
    void set(const std::string& name, py::object fn) { orig_[name] = std::move(fn); }
    // True when module.<name> is still the original function.
    bool native(const char* name) const;
    // module.<name>, looked up now.
    py::object attr(const char* name) const { return m_.attr(name); }
    py::object logger() const { return m_.attr("logger"); }
    const py::module_& module() const { return m_; }

private:
    py::module_ m_;
    std::map<std::string, py::object> orig_;
};
using NamesPtr = std::shared_ptr<Names>;

namespace kern {

// Answers remembered per cell object for immutable cells of the interpreter's plain types (their
// hash and equality never change), so repeated objects of low-cardinality columns cost one probe.
// The cache holds its keys: Python code run during a scan (a marker's __eq__, say) may replace
// cells, and a freed cell's address must not be taken for a new object's.
template <typename V>
class PtrCache {
public:
    static bool cacheable(PyObject* c) {
        PyTypeObject* t = Py_TYPE(c);
        return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type ||
               c == Py_None;
    }
    // The remembered answer, when there is one.
    bool get(PyObject* c, V& v) const {
        const Slot& s = slots_[index(c)];
        if (s.key.ptr() != c) return false;
        v = s.value;
        return true;
    }
    void put(PyObject* c, V v) {
        Slot& s = slots_[index(c)];
        s.key = py::reinterpret_borrow<py::object>(c);
        s.value = v;
    }

private:
    struct Slot {
        py::object key;
        V value{};
    };
    static size_t index(PyObject* c) {
        uintptr_t p = reinterpret_cast<uintptr_t>(c) >> 4;
        return (p ^ (p >> 9)) & (kSize - 1);
    }
    static constexpr size_t kSize = 1024;
    Slot slots_[kSize];
};

// Exact float values (no NaN) in an open-addressing table keyed by value: `x in {floats}` for
// a float x without the interpreter's set (0.0 and -0.0 are one key, as they are equal).
class FloatSet {
public:
    explicit FloatSet(const std::vector<double>& values);
    bool contains(double d) const {
        uint64_t k = key(d);
        for (size_t i = slot(k);; i = (i + 1) & mask_) {
            if (!used_[i]) return false;
            if (keys_[i] == k) return true;
        }
    }

private:
    static uint64_t key(double d) {
        if (d == 0.0) d = 0.0;
        uint64_t k;
        std::memcpy(&k, &d, sizeof k);
        return k;
    }
    size_t slot(uint64_t k) const { return static_cast<size_t>((k * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_; }
    std::vector<uint64_t> keys_;
    std::vector<unsigned char> used_;
    size_t mask_ = 0;
    int shift_ = 0;
};

// The reference values of numpy_isin: the set of the non-null ones, and whether a null one
// (which matches every null entry) is among them. When every non-null value is an exact float
// the interpreter's set is built only if a cell of another type needs it.
struct References {
    bool any_null = false;
    bool empty = true;                    // no non-null value
    std::unique_ptr<FloatSet> floats;     // every non-null value is an exact float
    std::vector<py::object> values;       // those values, until the set is built
    py::object source;                    // or the list or tuple holding them
    py::set& set();                       // the set of the non-null values
    bool has_set() const { return built_; }

    py::set set_;
    bool built_ = false;
};
References isin_references(py::handle values_reference_list);

// `cell in reference_set` for object cells, optionally with every null cell matching (pandas'
// null test), with the interpreter's set semantics (hash, then identity or equality). When every
// member is a plain value (exact str, int, float, bool, None, or numpy's str_), lookups that cannot
// succeed are skipped: a text whose length no text member has, a number when no member is a
// number. A set the caller can reach may change while a cell's own __eq__ runs: after the first
// cell of another type the filters and the remembered answers are dropped (`private_set` false).
class CellMatcher {
public:
    CellMatcher(py::handle reference_set, bool nulls_match, bool private_set);
    // numpy_isin's matching of its reference values (a private set; nulls match when a null
    // value is among them).
    explicit CellMatcher(References& refs);
    // 1 member, 0 not; throws the lookup's error.
    bool match(PyObject* c) {
        long long known;
        if (cache_ && cache_->get(c, known)) return known == 1;
        py::object hold = py::reinterpret_borrow<py::object>(c);  // answer() may run Python code
        bool r = answer(c);
        if (cache_ && PtrCache<long long>::cacheable(c)) cache_->put(c, r);
        return r;
    }

private:
    bool answer(PyObject* c) {
        if (nulls_match_ && orvane::kernels::is_null(c)) return true;
        if (!lookup_) return false;
        PyTypeObject* t = Py_TYPE(c);
        if (floats_) {
            if (t == &PyFloat_Type) return floats_->contains(PyFloat_AS_DOUBLE(c));
            if (t == &PyUnicode_Type || c == Py_None) return false;
            if (!set_) set_ = refs_->set().ptr();  // another type: the interpreter decides
        }
        if (filters_) {
            if (t == &PyUnicode_Type) {
                if (!has_text_) return false;
                Py_ssize_t n = PyUnicode_GET_LENGTH(c);
                if (n < 64 ? !((text_lengths_ >> n) & 1) : !long_texts_) return false;
            } else if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type) {
                if (!has_number_ && !has_np_text_) return false;
            }
        }
        // A set cell is looked up as the frozen set of its elements, as `in` does.
        int r = PyAnySet_Check(c) ? PySequence_Contains(set_, c) : PySet_Contains(set_, c);
        if (r < 0) throw py::error_already_set();
        if (!private_set_ && !PtrCache<long long>::cacheable(c)) {
            filters_ = false;  // the cell's own comparison may have changed the set
            cache_.reset();
        }
        return r == 1;
    }
    void classify();
    PyObject* set_ = nullptr;  // an exact set, kept alive by the caller
    References* refs_ = nullptr;
    const FloatSet* floats_ = nullptr;
    bool nulls_match_, private_set_, lookup_ = true, filters_ = false;
    bool has_text_ = false, has_np_text_ = false, has_number_ = false, long_texts_ = false;
    uint64_t text_lengths_ = 0;
    std::unique_ptr<PtrCache<long long>> cache_;
};

// pandas' null test of every entry of a numpy array (None, NaN, NaT, NA, complex and Decimal
// NaN in object arrays; NaN in float and complex arrays; NaT in datetime arrays), a bool array
// of the input's shape.
py::array null_mask(py::handle arr);

// indicator_mask: `cell in reference_set` for every entry of numpy.asanyarray(l) (entries of
// non-object arrays are seen as the interpreter's objects numpy makes of them), a bool array of
// that shape. `reference_set` must be exactly a set or None (TypeError otherwise).
py::array membership_mask(py::handle reference_set, py::handle l);

// numpy_remove_second_dim / numpy_flatten_column.
py::object remove_second_dim(py::handle X);
py::object flatten_column(py::handle X, bool remove_second_dim = true);

// numpy_isin: a bool mask over the flattened column; null references (NaN, None, NaT) match
// every null entry whatever the container holding them; other references match by membership.
// Pandas series and frames are matched by their values.
py::array isin(py::handle X, py::handle values_reference_list);

// numpy_compute_missing_indicator in one pass over the cells for all markers: the tuple
// (union mask, list of masks of the markers found, list of the markers found).
py::tuple missing_indicator(py::handle X, py::handle missing_values_list, bool stop_at_one,
                            bool debug = false);

// numpy.unique(arr, return_index, return_inverse, return_counts) with a native path for
// one-dimensional object columns of one exact type (str, int, float without NaN, bool).
py::object unique(py::handle arr, bool return_index, bool return_inverse, bool return_counts);

// get_unique_values (exclusion, numpy.unique, one text retry on mixed types, error function).
py::object unique_values(const Names& names, py::handle y, py::handle exclusion_list,
                         bool return_index, bool return_inverse, bool return_counts,
                         bool fast_str_conversion);

// numpy_column_float2str.
py::object column_float2str(py::handle X, bool fast_conversion);

// numpy_whatis; `markers` None means no markers. Returns the 2- or 3-tuple of the function.
py::tuple whatis(const Names& names, py::handle X, py::handle markers, bool stop_at_one,
                 bool debug, bool use_dtype_str1, bool return_stats);

}  // namespace kern
}  // namespace pipeline_kit

namespace pipeline_kit::kern {
// VKR_raise_exception: builds the message, logs it and raises the named kind. When `handling`
// is given the raised exception gets it as its context.
[[noreturn]] void raise_logged(py::handle error_message, py::handle exception_type,
                               py::handle exception_obj, py::handle exception_trace_flag,
                               py::handle logger_error_flag,
                               const py::error_already_set* handling = nullptr);
}  // namespace pipeline_kit::kern
