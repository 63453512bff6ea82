// Matching object cells against values: per-cell caches of answers, a numeric value table, the
// membership matcher of a reference set (numpy_isin's semantics) and the marker matcher of a
// marker container (`cell in markers`). Everything runs with the GIL held and keeps the
// interpreter's semantics; the speed-ups (remembered answers, a value table for floats, a text
// length filter) only answer what the interpreter would.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "orvane/cells.hpp"
#include "orvane/kernels.hpp"

namespace orvane::kernels {
namespace py = pybind11;

// True for cells of the interpreter's plain immutable types (exact str, float, int, bool, None):
// their hash and equality never change, so an answer about one can be remembered.
inline bool plain_cell(PyObject* c) {
    PyTypeObject* t = Py_TYPE(c);
    return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || c == Py_None;
}

// Answers remembered per cell object in a small direct-mapped table, so that the repeated objects
// of a low-cardinality column cost one probe. Only plain cells (plain_cell) may be put. The cache
// holds its keys: Python code run during a scan (a marker's __eq__, say) may replace cells, and a
// freed cell's address must not be taken for a new object's. A column whose cells are distinct
// objects (as JSON loading gives) never hits: after kTrialLookups lookups with fewer than one hit
// in kHitShare the cache stops remembering, which spares a reference count change on two
// objects far apart in memory per cell.
template <typename V>
class CellCache {
public:
    static constexpr size_t kSlots = 1024;
    static constexpr size_t kTrialLookups = 4096;
    static constexpr size_t kHitShare = 8;

    // The remembered answer, when there is one.
    bool get(PyObject* c, V& v) {
        if (off_) return false;
        ++lookups_;
        const Slot& s = slots_[index(c)];
        if (s.key.ptr() != c) {
            if (lookups_ == kTrialLookups && hits_ * kHitShare < lookups_) off_ = true;
            return false;
        }
        ++hits_;
        v = s.value;
        return true;
    }
    void put(PyObject* c, V v) {
        if (off_) return;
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
        uintptr_t p = reinterpret_cast<uintptr_t>(c) >> 4;  // objects are 16-byte aligned
        return (p ^ (p >> 9)) & (kSlots - 1);
    }
    Slot slots_[kSlots];
    size_t lookups_ = 0, hits_ = 0;
    bool off_ = false;
};

// Results per cell object without a size bound, for work that is dear per cell (text hashing,
// whitespace removal): columns often hold the same object in many cells. The memo holds its keys
// and switches itself off when the column rarely repeats an object.
template <typename V>
class CellMemo {
public:
    static constexpr size_t kTrialLookups = 4096;  // lookups before the hit rate is judged
    static constexpr size_t kHitShare = 4;         // at least one lookup in kHitShare must hit

    // The remembered result, or null.
    const V* find(PyObject* key) {
        if (!on_) return nullptr;
        ++lookups_;
        auto it = map_.find(key);
        if (it == map_.end()) {
            if (lookups_ >= kTrialLookups && hits_ * kHitShare < lookups_) {
                on_ = false;
                map_.clear();
            }
            return nullptr;
        }
        ++hits_;
        return &it->second.second;
    }
    void put(py::handle key, V value) {
        if (on_) map_.emplace(key.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(key), std::move(value)));
    }

private:
    std::unordered_map<PyObject*, std::pair<py::object, V>> map_;
    size_t lookups_ = 0, hits_ = 0;
    bool on_ = true;
};

// Results per text value for work that is dear per cell (text hashing, whitespace removal), keyed
// by exact str: equal texts share one entry whether or not they are one object, so a column of
// one new object per cell (as JSON loading gives) costs one hash per cell (the interpreter keeps a
// text's hash in the object once computed) and the work per distinct value. Keys are compared as
// the interpreter compares exact texts (kind, length, then the characters) and held by the memo.
// `by_value` false keys by object only (for answers that may depend on more than the value).
// After kTrialLookups lookups with fewer than one hit in kHitShare the values are taken as mostly
// distinct and the memo switches itself off (and frees its entries).
template <typename V>
class TextMemo {
public:
    static constexpr size_t kTrialLookups = 4096;
    static constexpr size_t kHitShare = 4;

    explicit TextMemo(bool by_value = true) : by_value_(by_value) {}
    bool on() const { return on_; }

    // The remembered result for the exact str `s`, or null.
    const V* find(PyObject* s) {
        if (!on_) return nullptr;
        ++lookups_;
        const size_t h = key_hash(s);
        if (!slots_.empty()) {
            for (size_t k = h & mask_;; k = (k + 1) & mask_) {
                const int32_t e = slots_[k];
                if (e < 0) break;
                const Entry& en = entries_[static_cast<size_t>(e)];
                if (en.hash == h && same_key(en.key.ptr(), s)) {
                    ++hits_;
                    return &en.value;
                }
            }
        }
        if (lookups_ >= kTrialLookups && hits_ * kHitShare < lookups_) {
            on_ = false;
            std::vector<Entry>().swap(entries_);
            std::vector<int32_t>().swap(slots_);
        }
        return nullptr;
    }
    // Remembers the result for `s` (an exact str not found just before).
    void put(py::handle s, V value) {
        if (!on_) return;
        if (entries_.size() >= static_cast<size_t>(INT32_MAX)) return;
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        const size_t h = key_hash(s.ptr());
        size_t k = h & mask_;
        while (slots_[k] >= 0) k = (k + 1) & mask_;
        slots_[k] = static_cast<int32_t>(entries_.size());
        entries_.push_back(Entry{h, py::reinterpret_borrow<py::object>(s), std::move(value)});
    }

private:
    struct Entry {
        size_t hash;
        py::object key;
        V value;
    };
    size_t key_hash(PyObject* s) const {
        if (!by_value_) {
            uintptr_t p = reinterpret_cast<uintptr_t>(s) >> 4;
            return static_cast<size_t>(p ^ (p >> 17)) * 0x9e3779b97f4a7c15ULL >> 7;
        }
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) < 0) throw py::error_already_set();  // kind and data read below
#endif
        Py_hash_t h = PyObject_Hash(s);  // an exact str: computed once, then kept in the object
        if (h == -1) throw py::error_already_set();
        return static_cast<size_t>(h);
    }
    bool same_key(PyObject* a, PyObject* b) const {
        if (a == b) return true;
        return by_value_ && same_text(a, b);
    }
    void grow() {
        size_t cap = slots_.empty() ? 1024 : slots_.size() * 2;
        slots_.assign(cap, -1);
        mask_ = cap - 1;
        for (size_t e = 0; e < entries_.size(); ++e) {
            size_t k = entries_[e].hash & mask_;
            while (slots_[k] >= 0) k = (k + 1) & mask_;
            slots_[k] = static_cast<int32_t>(e);
        }
    }

    std::vector<Entry> entries_;
    std::vector<int32_t> slots_;
    size_t mask_ = 0;
    size_t lookups_ = 0, hits_ = 0;
    bool by_value_;
    bool on_ = true;
};

// An open-addressing table from numeric values (no NaN) to the position of their first
// occurrence in the values it was built from; 0.0 and -0.0 are one key, as they are equal.
template <typename T>
class ValueTable {
public:
    ValueTable() = default;
    ValueTable(const T* values, size_t n) {
        size_t cap = 16;
        while (cap < n * 2) cap <<= 1;
        mask_ = cap - 1;
        keys_.assign(cap, T());
        codes_.assign(cap, -1);
        for (size_t k = 0; k < n; ++k) {
            size_t h = hash(values[k]) & mask_;
            while (codes_[h] >= 0 && !(keys_[h] == values[k])) h = (h + 1) & mask_;
            if (codes_[h] < 0) {
                keys_[h] = values[k];
                codes_[h] = static_cast<int64_t>(k);
            }
        }
    }
    explicit ValueTable(const std::vector<T>& values) : ValueTable(values.data(), values.size()) {}

    // The first position of v, or -1.
    int64_t find(T v) const {
        if (codes_.empty()) return -1;
        for (size_t h = hash(v) & mask_; codes_[h] >= 0; h = (h + 1) & mask_)
            if (keys_[h] == v) return codes_[h];
        return -1;
    }
    bool contains(T v) const { return find(v) >= 0; }

private:
    static size_t hash(T v) {
        uint64_t bits = 0;
        if constexpr (std::is_floating_point_v<T>) {
            v = v + T(0);  // -0.0 hashes like 0.0
            if constexpr (sizeof(T) == 8) {
                std::memcpy(&bits, &v, 8);
            } else {
                uint32_t b32;
                std::memcpy(&b32, &v, 4);
                bits = b32;
            }
        } else {
            bits = static_cast<uint64_t>(v);
        }
        bits += 0x9e3779b97f4a7c15ULL;  // the splitmix64 finaliser
        bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9ULL;
        bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<size_t>(bits ^ (bits >> 31));
    }

    size_t mask_ = 0;
    std::vector<T> keys_;
    std::vector<int64_t> codes_;
};

// The reference values of a membership test where a null value matches every null cell
// (numpy_isin): the set of the non-null values, and whether a null one is among them. When every
// non-null value is an exact float, the interpreter's set is built only if a cell of another type
// needs it.
struct ReferenceValues {
    bool any_null = false;
    bool empty = true;                           // no non-null value
    std::unique_ptr<ValueTable<double>> floats;  // every non-null value is an exact float
    std::vector<py::object> values;              // those values, until the set is built
    py::object source;                           // or the list or tuple holding them
    py::set& set();                              // the set of the non-null values (TypeError: unhashable)
    bool has_set() const { return built_; }

    py::set set_;
    bool built_ = false;
};
// Reads the reference values from any iterable. Lists and arrays holding a null value also match
// through numpy's common type of the references (numbers beside texts as texts).
ReferenceValues reference_values(py::handle values);

// `cell in reference_set` for object cells, optionally with every null cell matching (pandas'
// null test), with the interpreter's set semantics (hash, then identity or equality). When every
// member is a plain value (exact str, int, float, bool, None, or numpy's str_), lookups that cannot
// succeed are skipped: a text whose length no text member has, a number when no member is a
// number. A set the caller can reach may change while a cell's own __eq__ runs: after the first
// cell of another type the filters and the remembered answers are dropped (`private_set` false).
class CellMatcher {
public:
    CellMatcher(py::handle reference_set, bool nulls_match, bool private_set);
    // Matching of reference values (a private set; nulls match when a null value is among them).
    explicit CellMatcher(ReferenceValues& refs);
    // True: a member; throws the lookup's error.
    bool match(PyObject* c) {
        bool known;
        if (cache_ && cache_->get(c, known)) return known;
        // answer() may run Python code that drops the cell's last reference from the array: held
        // until the last read of the cell below. Plain values against plain members run none.
        py::object hold;
        if (!(filters_ && plain_cell(c))) hold = py::reinterpret_borrow<py::object>(c);
        bool r = answer(c);
        if (cache_ && plain_cell(c)) cache_->put(c, r);
        return r;
    }

private:
    bool answer(PyObject* c) {
        if (nulls_match_ && is_null(c)) return true;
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
                if (n < kLengthBits ? !((text_lengths_ >> n) & 1) : !long_texts_) return false;
            } else if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type) {
                if (!has_number_ && !has_np_text_) return false;
            }
        }
        // A set cell is looked up as the frozen set of its elements, as `in` does.
        int r = PyAnySet_Check(c) ? PySequence_Contains(set_, c) : PySet_Contains(set_, c);
        if (r < 0) throw py::error_already_set();
        if (!private_set_ && !plain_cell(c)) {
            filters_ = false;  // the cell's own comparison may have changed the set
            cache_.reset();
        }
        return r == 1;
    }
    void classify();
    static constexpr Py_ssize_t kLengthBits = 64;  // text lengths below this are told apart
    PyObject* set_ = nullptr;  // an exact set, kept alive by the caller
    ReferenceValues* refs_ = nullptr;
    const ValueTable<double>* floats_ = nullptr;
    bool nulls_match_, private_set_, lookup_ = true, filters_ = false;
    bool has_text_ = false, has_np_text_ = false, has_number_ = false, long_texts_ = false;
    uint64_t text_lengths_ = 0;
    std::unique_ptr<CellCache<bool>> cache_;
};

// `cell in markers` for a container of markers, with the container's own semantics (a list or
// tuple: identity, then equality). When the container is an exact list, tuple, set or frozenset
// whose members are all plain values (exact str, int, float, bool, None), an exact-str cell is
// answered from the set of the text members, and only when a text member has its length. An exact
// list or set is read through a snapshot taken here (the markers as they were when the matcher was
// made).
// contains() may run the Python code of the cell and of the markers (their comparisons, the null
// test of a Decimal): the caller holds a reference to the cell across it.
class MarkerMatcher {
public:
    explicit MarkerMatcher(py::handle markers);
    // Answers depend only on the cell's value (plain markers), so they may be remembered.
    bool cacheable() const { return plain_; }
    bool contains(PyObject* cell) const {
        if (plain_ && PyUnicode_CheckExact(cell)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(cell);
            if (n < kLengthBits ? !((lengths_ >> n) & 1) : !long_texts_) return false;
            int r = PySet_Contains(texts_.ptr(), cell);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }
        // A missing cell (pandas' null test: None, NaN, NaT, NA) is a marker when a missing value
        // is among the markers, and is never compared (NA has no truth value).
        if (nulls_known_ && is_null(cell)) return null_marker_;
        int r = PySequence_Contains(markers_.ptr(), cell);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    bool contains(py::handle cell) const { return contains(cell.ptr()); }

private:
    static constexpr Py_ssize_t kLengthBits = 64;
    py::object markers_;
    py::set texts_;
    uint64_t lengths_ = 0;  // bit n: a text marker of length n
    bool long_texts_ = false;
    bool plain_ = false;
    bool nulls_known_ = false;  // the markers were read: null_marker_ holds
    bool null_marker_ = false;  // a missing value is among the markers
};

}  // namespace orvane::kernels
