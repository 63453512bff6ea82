// Unique values of a column and the text conversion of its mixed-type retry (native kernels).
#include "pipeline_kit.hpp"

#include "orvane/cells.hpp"
#include "orvane/compat.hpp"
#include "orvane/group_slots.hpp"
#include "orvane/kernels.hpp"
#include "orvane/matching.hpp"
#include "orvane/object_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace pipeline_kit {
namespace {

py::array intp_array(const std::vector<py::ssize_t>& v) {
    py::array_t<py::ssize_t> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(py::ssize_t));
    return a;
}

py::array object_array(const std::vector<PyObject*>& objs) {
    py::array a = py::reinterpret_borrow<py::array>(
        orvane::numpy().attr("empty")(static_cast<py::ssize_t>(objs.size()), py::arg("dtype") = py::module_::import("builtins").attr("object")));
    orvane::kernels::ObjectCells cells(a);
    for (size_t i = 0; i < objs.size(); ++i) cells.set(static_cast<py::ssize_t>(i), objs[i]);
    return a;
}

// Distinct groups of a column: group id per cell, first position and count per group.
struct Groups {
    std::vector<py::ssize_t> gid;  // filled only where the inverse is asked for
    std::vector<PyObject*> rep;  // borrowed from the column
    std::vector<py::ssize_t> first, count;
    py::ssize_t add(PyObject* cell, py::ssize_t i) {
        rep.push_back(cell);
        first.push_back(i);
        count.push_back(0);
        return static_cast<py::ssize_t>(rep.size()) - 1;
    }
};

// Python-dict grouping (hash, identity, equality): the grouping numpy.unique makes of equal
// values of one exact type.
class DictGrouper {
public:
    py::ssize_t find_or_add(PyObject* cell, py::ssize_t i, Groups& g) {
        PyObject* v = PyDict_GetItemWithError(d_.ptr(), cell);
        if (v) return PyLong_AsSsize_t(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::ssize_t id = g.add(cell, i);
        py::int_ idx(id);
        if (PyDict_SetItem(d_.ptr(), cell, idx.ptr()) < 0) throw py::error_already_set();
        return id;
    }

private:
    py::dict d_;
};

py::object build_result(const py::array& values, const Groups& g, const std::vector<py::ssize_t>& order,
                        bool ri, bool rinv, bool rc) {
    if (!ri && !rinv && !rc) return values;
    py::list parts;
    parts.append(values);
    if (ri) {
        std::vector<py::ssize_t> idx(order.size());
        for (size_t j = 0; j < order.size(); ++j) idx[j] = g.first[order[j]];
        parts.append(intp_array(idx));
    }
    if (rinv) {
        std::vector<py::ssize_t> rank(order.size());
        for (size_t j = 0; j < order.size(); ++j) rank[order[j]] = static_cast<py::ssize_t>(j);
        std::vector<py::ssize_t> inv(g.gid.size());
        for (size_t i = 0; i < g.gid.size(); ++i) inv[i] = rank[g.gid[i]];
        parts.append(intp_array(inv));
    }
    if (rc) {
        std::vector<py::ssize_t> cnt(order.size());
        for (size_t j = 0; j < order.size(); ++j) cnt[j] = g.count[order[j]];
        parts.append(intp_array(cnt));
    }
    return py::tuple(parts);
}

using orvane::kernels::HeldCells;

void sort_texts(std::vector<py::ssize_t>& order, const std::vector<PyObject*>& texts);
bool mostly_distinct(const HeldCells& cells, bool* nearly_all = nullptr);

enum TypeBits : unsigned {
    T_STR = 1, T_INT = 2, T_FLOAT = 4, T_NAN = 8, T_BOOL = 16, T_NONE = 32, T_OTHER = 64
};

unsigned type_bits(const orvane::kernels::ObjectCells& cells, PyObject** first_non_str) {
    unsigned bits = 0;
    *first_non_str = nullptr;
    for (py::ssize_t i = 0; i < cells.size(); ++i) {
        PyObject* c = cells[i];
        unsigned b;
        if (PyUnicode_CheckExact(c)) b = T_STR;
        else if (PyFloat_CheckExact(c)) b = std::isnan(PyFloat_AS_DOUBLE(c)) ? T_NAN : T_FLOAT;
        else if (PyLong_CheckExact(c)) b = T_INT;
        else if (PyBool_Check(c)) b = T_BOOL;
        else if (c == Py_None) b = T_NONE;
        else b = T_OTHER;
        if (b != T_STR && !*first_non_str) *first_non_str = c;
        bits |= b;
    }
    return bits;
}

bool lt_obj(PyObject* a, PyObject* b) {
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Sort keys of texts: the first code points of a text packed high to low into a 64-bit and a
// 32-bit word (8 bits a code point when every text sorted together is 1-byte, 16 for 2-byte,
// 21 for 4-byte texts), zeros past the end. Keys order texts as their code points do wherever
// they differ; equal keys are decided by the full comparison unless both texts are whole in
// their keys.
struct KeyCoding {
    int bits;      // bits per code point
    int hi_chars;  // code points in the 64-bit word
    int lo_chars;  // code points in the 32-bit word
    int chars() const { return hi_chars + lo_chars; }
};

KeyCoding key_coding(int max_kind) {
    if (max_kind == PyUnicode_1BYTE_KIND) return {8, 8, 4};
    if (max_kind == PyUnicode_2BYTE_KIND) return {16, 4, 2};
    return {21, 3, 1};  // code points stay below 2^21
}

// The key of text `t`. `whole`: equal keys of two whole texts mean equal texts. A whole text fits
// its key and does not end with code point 0 (a text padded with zeros has the key of a longer
// one ending with zeros).
inline void text_key(PyObject* t, const KeyCoding& coding, uint64_t& hi, uint32_t& lo, bool& whole) {
    const py::ssize_t n = PyUnicode_GET_LENGTH(t);
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    const py::ssize_t take = std::min<py::ssize_t>(n, coding.chars());
    if (kind == PyUnicode_1BYTE_KIND && coding.bits == 8) {
        unsigned char buf[12] = {0};
        std::memcpy(buf, data, static_cast<size_t>(take));
        uint64_t h;
        uint32_t l;
        std::memcpy(&h, buf, sizeof h);
        std::memcpy(&l, buf + sizeof h, sizeof l);
        hi = __builtin_bswap64(h);
        lo = __builtin_bswap32(l);
    } else {
        uint64_t h = 0, l = 0;
        for (int k = 0; k < coding.hi_chars; ++k)
            h = (h << coding.bits) | (k < take ? static_cast<uint64_t>(PyUnicode_READ(kind, data, k)) : 0);
        for (int k = 0; k < coding.lo_chars; ++k) {
            const py::ssize_t at = coding.hi_chars + k;
            l = (l << coding.bits) | (at < take ? static_cast<uint64_t>(PyUnicode_READ(kind, data, at)) : 0);
        }
        hi = h;
        lo = static_cast<uint32_t>(l);
    }
    whole = n <= coding.chars() && (n == 0 || PyUnicode_READ(kind, data, n - 1) != 0);
}

// A distinct text to sort: its key, and its number with the top bit telling a whole key.
template <class Idx>
struct SortItem {
    static constexpr Idx kWhole = Idx(1) << (sizeof(Idx) * 8 - 1);
    uint64_t hi;
    uint32_t lo;
    Idx idw;
    Idx id() const { return idw & ~kWhole; }
};

// Sorts distinct exact texts (`texts[item.id()]`) by code points, the order of str's `<` and of
// numpy's text sort. Keys decide most pairs without reaching the texts.
template <class Idx>
void sort_items(std::vector<SortItem<Idx>>& items, const std::vector<PyObject*>& texts) {
    using Item = SortItem<Idx>;
    std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        if (a.hi != b.hi) return a.hi < b.hi;
        if (a.lo != b.lo) return a.lo < b.lo;
        if (a.idw & b.idw & Item::kWhole) return false;  // equal texts
        return PyUnicode_Compare(texts[a.id()], texts[b.id()]) < 0;  // exact texts: cannot fail
    });
}

template <class Idx>
std::vector<SortItem<Idx>> keyed_items(const std::vector<PyObject*>& texts, const Idx* ids, size_t n) {
    int max_kind = PyUnicode_1BYTE_KIND;
    for (size_t k = 0; k < n; ++k) max_kind = std::max<int>(max_kind, PyUnicode_KIND(texts[ids ? ids[k] : k]));
    const KeyCoding coding = key_coding(max_kind);
    std::vector<SortItem<Idx>> items(n);
    for (size_t k = 0; k < n; ++k) {
        const Idx id = ids ? ids[k] : static_cast<Idx>(k);
        bool whole;
        text_key(texts[id], coding, items[k].hi, items[k].lo, whole);
        items[k].idw = id | (whole ? SortItem<Idx>::kWhole : 0);
    }
    return items;
}

// Sorts positions of distinct exact texts by code points.
void sort_texts(std::vector<py::ssize_t>& order, const std::vector<PyObject*>& texts) {
    static_assert(sizeof(py::ssize_t) == sizeof(uint64_t), "64-bit positions");
    std::vector<uint64_t> ids(order.begin(), order.end());
    auto items = keyed_items<uint64_t>(texts, ids.data(), ids.size());
    sort_items(items, texts);
    for (size_t k = 0; k < items.size(); ++k) order[k] = static_cast<py::ssize_t>(items[k].id());
}

// The order numpy.unique gives distinct values of one exact type (`bits`: T_STR, T_INT, T_FLOAT
// without NaN, or T_BOOL): texts by code points, floats by value, ints and bools by `<`.
std::vector<py::ssize_t> sorted_order(const std::vector<PyObject*>& reps, unsigned bits) {
    std::vector<py::ssize_t> order(reps.size());
    std::iota(order.begin(), order.end(), 0);
    if (bits == T_STR) {
        sort_texts(order, reps);
    } else if (bits == T_FLOAT) {
        std::stable_sort(order.begin(), order.end(), [&](py::ssize_t a, py::ssize_t b) {
            return PyFloat_AS_DOUBLE(reps[a]) < PyFloat_AS_DOUBLE(reps[b]);
        });
    } else {
        std::stable_sort(order.begin(), order.end(),
                         [&](py::ssize_t a, py::ssize_t b) { return lt_obj(reps[a], reps[b]); });
    }
    return order;
}

inline uint64_t text_hash(PyObject* t) {
    const Py_hash_t h = PyObject_Hash(t);  // an exact text's own hash, kept in the object
    if (h == -1) throw py::error_already_set();
    return static_cast<uint64_t>(h);
}

// Groups exact texts by value in an open-addressing table of (hash tag, group) slots: a text's
// hash is computed once (and kept in the text), slots of other texts are passed over by their tag
// without reaching them. No Python code runs: exact texts hash and compare natively. Group ids
// and positions are `Idx` (32 bits below 2^31 cells).
template <class Idx>
class TextGroups {
public:
    std::vector<PyObject*> rep;  // the first text of each group (borrowed)
    std::vector<Idx> first;      // its position (kept when asked)
    std::vector<Idx> count;

    explicit TextGroups(bool keep_first) : keep_first_(keep_first), slots_(kInitialSlots) {}

    Idx find_or_add(PyObject* t, Idx i) {
        return slots_.find_or_add(
            text_hash(t),
            [&](Idx g) { return orvane::kernels::same_text(rep[g], t); },
            [&] {
                const Idx g = static_cast<Idx>(rep.size());
                rep.push_back(t);
                count.push_back(0);
                if (keep_first_) first.push_back(i);
                return g;
            },
            [&](Idx g, uint64_t* h) {  // the texts keep their hashes
                *h = text_hash(rep[g]);
                return true;
            });
    }

    void release_table() { slots_.release(); }

private:
    static constexpr size_t kInitialSlots = 1024;

    bool keep_first_;
    // At most 4 slots in 5 taken: a longer table costs more memory than the longer runs of taken
    // slots cost time (the tags keep them in the slots, without reaching the texts).
    orvane::kernels::GroupSlots<Idx, 4, 5> slots_;
};

// The outputs of numpy.unique from the distinct texts in text order: the text of group j is
// `text_of(j)`, its first cell `first[j]`, its cell count `count[j]`; `inverse` (when asked) holds
// the group of every cell. The values are the texts themselves, or numpy texts of `text_dtype`
// when given.
template <class Idx, class TextOf>
py::object text_unique_result(TextOf text_of, std::vector<Idx>& first, std::vector<Idx>& count,
                              const py::object& inverse, bool ri, bool rinv, bool rc, const py::object& text_dtype) {
    const size_t d = count.size();
    py::array values;
    if (text_dtype) {
        // numpy's fixed-width text: UCS4 code points, padded with zeros.
        values = py::reinterpret_borrow<py::array>(
            orvane::numpy().attr("zeros")(static_cast<py::ssize_t>(d), py::arg("dtype") = text_dtype));
        const py::ssize_t width = values.itemsize() / 4;
        auto* out = static_cast<uint32_t*>(values.mutable_data());
        for (size_t j = 0; j < d; ++j) {
            PyObject* t = text_of(j);
            const py::ssize_t len = PyUnicode_GET_LENGTH(t);
            if (len > width) throw py::value_error("text wider than its numpy type");
            const int kind = PyUnicode_KIND(t);
            const void* data = PyUnicode_DATA(t);
            uint32_t* row = out + j * width;
            for (py::ssize_t c = 0; c < len; ++c) row[c] = PyUnicode_READ(kind, data, c);
        }
    } else {
        values = py::reinterpret_borrow<py::array>(orvane::numpy().attr("empty")(
            static_cast<py::ssize_t>(d), py::arg("dtype") = py::module_::import("builtins").attr("object")));
        orvane::kernels::ObjectCells out(values);
        for (size_t j = 0; j < d; ++j) out.set(static_cast<py::ssize_t>(j), text_of(j));
    }
    if (!ri && !rinv && !rc) return values;
    py::list parts;
    parts.append(values);
    auto as_array = [&](std::vector<Idx>& v) {
        py::array_t<py::ssize_t> a(static_cast<py::ssize_t>(d));
        py::ssize_t* out = a.mutable_data();
        for (size_t j = 0; j < d; ++j) out[j] = static_cast<py::ssize_t>(v[j]);
        std::vector<Idx>().swap(v);
        return a;
    };
    if (ri) parts.append(as_array(first));
    if (rinv) parts.append(inverse);
    if (rc) parts.append(as_array(count));
    return py::tuple(parts);
}

// Distinct groups past which a column whose cells mostly start new groups is sorted instead:
// a table of more groups leaves the processor caches, and every cell then costs a few memory
// reads at random places, where a sort of the cells' keys reads memory in order.
constexpr size_t kSortGroups = size_t(1) << 17;

// numpy.unique of `n` exact texts (`text_at(i)`, borrowed) by grouping them first: the texts are
// grouped by value, only the distinct ones are sorted by code points, and the first cells, counts
// and the group of each cell follow through the sorted ranks. Equal texts are represented by their
// first cell (the first of a stable sort). Returns None when the column turns out to hold mostly
// distinct texts beyond kSortGroups (the caller sorts the cells instead).
template <class Idx, class TextAt>
py::object unique_texts_grouped_first(size_t n, TextAt text_at, bool ri, bool rinv, bool rc,
                                      const py::object& text_dtype) {
    py::array_t<py::ssize_t> inverse;
    py::ssize_t* inv = nullptr;  // the group of each cell, then its rank
    if (rinv) {
        inverse = py::array_t<py::ssize_t>(static_cast<py::ssize_t>(n));
        inv = inverse.mutable_data();
    }
    TextGroups<Idx> groups(ri);
    for (size_t i = 0; i < n; ++i) {
        const Idx g = groups.find_or_add(text_at(i), static_cast<Idx>(i));
        ++groups.count[g];
        if (inv) inv[i] = static_cast<py::ssize_t>(g);
        // Judged as the table doubles past kSortGroups: half the cells so far started a group.
        if (g >= kSortGroups && (g & (g - 1)) == 0 && g + 1 == groups.rep.size() && size_t(g) * 2 >= i)
            return py::none();
    }
    groups.release_table();
    const size_t d = groups.rep.size();
    std::vector<Idx> order(d);  // groups in text order
    {
        auto items = keyed_items<Idx>(groups.rep, nullptr, d);
        sort_items(items, groups.rep);
        for (size_t j = 0; j < d; ++j) order[j] = items[j].id();
    }
    std::vector<Idx> first, count(d);
    if (ri) {
        first.resize(d);
        for (size_t j = 0; j < d; ++j) first[j] = groups.first[order[j]];
        std::vector<Idx>().swap(groups.first);
    }
    for (size_t j = 0; j < d; ++j) count[j] = groups.count[order[j]];
    std::vector<Idx>().swap(groups.count);
    if (inv) {
        std::vector<Idx> rank(d);
        for (size_t j = 0; j < d; ++j) rank[order[j]] = static_cast<Idx>(j);
        for (size_t i = 0; i < n; ++i) inv[i] = static_cast<py::ssize_t>(rank[static_cast<size_t>(inv[i])]);
    }
    return text_unique_result<Idx>([&](size_t j) { return groups.rep[order[j]]; }, first, count, inverse, ri,
                                   rinv, rc, text_dtype);
}

// A malloc'd array of plain items whose unused tail can be given back to the system (realloc of
// a large block returns its pages) once fewer items are kept.
template <class T>
class TrimmableArray {
public:
    explicit TrimmableArray(size_t n) : n_(n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
        p_ = static_cast<T*>(std::malloc(std::max<size_t>(n, 1) * sizeof(T)));
        if (!p_) throw std::bad_alloc();
    }
    TrimmableArray(const TrimmableArray&) = delete;
    TrimmableArray& operator=(const TrimmableArray&) = delete;
    ~TrimmableArray() { release(); }
    T* begin() { return p_; }
    T* end() { return p_ + n_; }
    T& operator[](size_t i) { return p_[i]; }
    // Keeps the first `n` items.
    void trim(size_t n) {
        if (n >= n_ || n == 0) return;
        if (void* q = std::realloc(p_, n * sizeof(T))) p_ = static_cast<T*>(q);
        n_ = n;
    }
    void release() {
        std::free(p_);
        p_ = nullptr;
        n_ = 0;
    }

private:
    T* p_ = nullptr;
    size_t n_;
};

// numpy.unique of `n` exact texts by sorting every cell: items of (key, cell) sorted by text then
// cell, so that each run of equal texts starts at its first cell; for columns of mostly distinct
// texts, whose table of groups would hold nearly every cell. The items (16 bytes a cell below
// 2^31 cells) are the one temporary of the size of the column; each run's first cell and count
// are packed into the items already read, and the rest of the items given back before the
// outputs are made.
template <class Idx, class TextAt>
py::object unique_texts_sorted(size_t n, TextAt text_at, bool ri, bool rinv, bool rc, const py::object& text_dtype) {
    using Item = SortItem<Idx>;
    TrimmableArray<Item> items(n);
    {
        int max_kind = PyUnicode_1BYTE_KIND;
        for (size_t i = 0; i < n; ++i) max_kind = std::max<int>(max_kind, PyUnicode_KIND(text_at(i)));
        const KeyCoding coding = key_coding(max_kind);
        for (size_t i = 0; i < n; ++i) {
            bool whole;
            text_key(text_at(i), coding, items[i].hi, items[i].lo, whole);
            items[i].idw = static_cast<Idx>(i) | (whole ? Item::kWhole : 0);
        }
    }
    auto text_cmp = [&](const Item& a, const Item& b) -> int {  // <0, 0, >0 by text
        if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
        if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
        if (a.idw & b.idw & Item::kWhole) return 0;
        return PyUnicode_Compare(text_at(a.id()), text_at(b.id()));  // exact texts: cannot fail
    };
    std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        const int c = text_cmp(a, b);
        return c != 0 ? c < 0 : a.id() < b.id();
    });
    py::array_t<py::ssize_t> inverse;
    py::ssize_t* inv = nullptr;
    if (rinv) {
        inverse = py::array_t<py::ssize_t>(static_cast<py::ssize_t>(n));
        inv = inverse.mutable_data();
    }
    // Run j's first cell goes to items[j].hi, its count to items[j].idw (j <= k: item k is read
    // before).
    size_t d = 0;
    Item prev{};
    for (size_t k = 0; k < n; ++k) {
        const Item it = items[k];
        if (k == 0 || text_cmp(prev, it) != 0) items[d++] = Item{it.id(), 0, 0};
        ++items[d - 1].idw;
        if (inv) inv[it.id()] = static_cast<py::ssize_t>(d - 1);
        prev = it;
    }
    items.trim(d);
    std::vector<Idx> first(d), count(d);
    for (size_t j = 0; j < d; ++j) {
        first[j] = static_cast<Idx>(items[j].hi);
        count[j] = items[j].idw;
    }
    items.release();
    return text_unique_result<Idx>([&](size_t j) { return text_at(first[j]); }, first, count, inverse, ri, rinv,
                                   rc, text_dtype);
}

// numpy.unique of `n` exact texts: sorted cell by cell when a sample found them nearly all
// distinct (`sort_cells`) or once the groups show a column of mostly distinct texts; grouped first
// otherwise (a column that repeats its values, even far apart).
template <class TextAt>
py::object unique_texts(size_t n, TextAt text_at, bool sort_cells, bool ri, bool rinv, bool rc,
                        const py::object& text_dtype) {
    if (n < (size_t(1) << 31)) {
        if (!sort_cells) {
            py::object r = unique_texts_grouped_first<uint32_t>(n, text_at, ri, rinv, rc, text_dtype);
            if (!r.is_none()) return r;
        }
        return unique_texts_sorted<uint32_t>(n, text_at, ri, rinv, rc, text_dtype);
    }
    if (!sort_cells) {
        py::object r = unique_texts_grouped_first<uint64_t>(n, text_at, ri, rinv, rc, text_dtype);
        if (!r.is_none()) return r;
    }
    return unique_texts_sorted<uint64_t>(n, text_at, ri, rinv, rc, text_dtype);
}

// numpy.unique of a column holding values of one exact type (str, int, float without NaN, bool).
py::object unique_homogeneous(const HeldCells& cells, unsigned bits, bool ri, bool rinv,
                              bool rc) {
    bool nearly_all = false;
    if (bits == T_STR && mostly_distinct(cells, &nearly_all)) {
        return unique_texts(static_cast<size_t>(cells.size()),
                            [&](size_t i) { return cells[static_cast<py::ssize_t>(i)]; }, nearly_all, ri, rinv, rc,
                            py::object());
    }
    Groups g;
    if (rinv) g.gid.resize(cells.size());  // the group of every cell: only the inverse needs it
    DictGrouper d;
    for (py::ssize_t i = 0; i < cells.size(); ++i) {
        py::ssize_t id = d.find_or_add(cells[i], i, g);
        if (rinv) g.gid[i] = id;
        ++g.count[id];
    }
    const std::vector<py::ssize_t> order = sorted_order(g.rep, bits);
    std::vector<PyObject*> vals(order.size());
    for (size_t j = 0; j < order.size(); ++j) vals[j] = g.rep[order[j]];
    return build_result(object_array(vals), g, order, ri, rinv, rc);
}

// Groups the plain values of a column (str, int, float, bool, None): equal texts and equal ints by
// dictionary, floats by bit pattern (every NaN one group), the three singletons by identity.
struct PlainGrouper {
    DictGrouper strs, ints;
    std::unordered_map<uint64_t, py::ssize_t> floats;
    py::ssize_t none_id = -1, true_id = -1, false_id = -1;

    py::ssize_t find_or_add(PyObject* c, py::ssize_t i, Groups& g) {
        if (PyUnicode_CheckExact(c)) return strs.find_or_add(c, i, g);
        if (PyFloat_CheckExact(c)) {
            double d = PyFloat_AS_DOUBLE(c);
            uint64_t key;
            if (std::isnan(d)) key = 0x7ff8000000000000ULL;
            else std::memcpy(&key, &d, sizeof key);
            auto it = floats.find(key);
            if (it == floats.end()) it = floats.emplace(key, g.add(c, i)).first;
            return it->second;
        }
        if (PyLong_CheckExact(c)) return ints.find_or_add(c, i, g);
        py::ssize_t& slot = c == Py_None ? none_id : (c == Py_True ? true_id : false_id);
        if (slot < 0) slot = g.add(c, i);
        return slot;
    }
};

// The mostly-distinct estimate: cells read at most, cells needed to judge at all, and the share
// of distinct values (more than one in kDistinctShare cells) that makes a column mostly distinct.
constexpr py::ssize_t kDistinctSampleCells = 4096;
constexpr py::ssize_t kDistinctMinCells = 512;
constexpr py::ssize_t kDistinctShare = 4;
// Sampled cells nearly all distinct: at most one in kNearlyAllOf repeats a value.
constexpr py::ssize_t kNearlyAllOf = 20;

// The mostly-distinct estimate from cells spread evenly over the column (every cell of a short
// one): a column in table order (dates, titles) often repeats its values only far apart. Only the
// cells `keep(cell)` accepts (1) are judged; 0 passes a cell over, -1 stops the estimate at once.
// The kept cells are hashed and compared by a set: the caller makes sure that runs no Python code
// and that the cells stay alive. Returns 1 mostly distinct, 0 not (also when too few cells are
// kept to judge), -1 when `keep` stopped it; `nearly_all` (when given) tells whether at most one
// kept cell in kNearlyAllOf repeats a value.
template <class Cells, class Keep>
int sampled_mostly_distinct(const Cells& cells, Keep keep, bool* nearly_all) {
    if (nearly_all) *nearly_all = false;
    const py::ssize_t size = cells.size();
    const py::ssize_t n = std::min<py::ssize_t>(size, kDistinctSampleCells);
    // Made before the cells are sampled: its allocation may run the collector, whose finalizers
    // may replace the cells and free the ones borrowed below.
    py::set seen;
    std::vector<PyObject*> sample;
    sample.reserve(static_cast<size_t>(n));
    for (py::ssize_t k = 0; k < n; ++k) {
        // The k-th of n evenly spaced positions: k * size / n < size (k < n <= 4096, so the
        // product fits 64 bits for any column numpy can hold).
        const py::ssize_t i = static_cast<py::ssize_t>(static_cast<int64_t>(k) * size / n);
        PyObject* c = cells[i];
        const int r = keep(c);
        if (r < 0) return -1;
        if (r) sample.push_back(c);
    }
    const py::ssize_t m = static_cast<py::ssize_t>(sample.size());
    if (m < kDistinctMinCells) return 0;
    for (PyObject* c : sample)
        if (PySet_Add(seen.ptr(), c) < 0) throw py::error_already_set();
    const py::ssize_t distinct = static_cast<py::ssize_t>(py::len(seen));
    if (nearly_all) *nearly_all = distinct * kNearlyAllOf >= m * (kNearlyAllOf - 1);
    return distinct * kDistinctShare > m ? 1 : 0;
}

// Whether most values of the column are distinct, from every sampled cell (held plain values:
// hashed and compared natively).
bool mostly_distinct(const HeldCells& cells, bool* nearly_all) {
    return sampled_mostly_distinct(cells, [](PyObject*) { return 1; }, nearly_all) == 1;
}

// numpy.unique(column.astype(str)) for a column of few distinct values of str, int, float, bool and
// None: the cells are grouped by value, equal texts are found on the distinct values, and numpy
// converts only those.
py::object unique_as_text_grouped(const HeldCells& cells, bool ri, bool rinv, bool rc) {
    Groups g;
    g.gid.resize(cells.size());
    PlainGrouper plain;
    for (py::ssize_t i = 0; i < cells.size(); ++i) {
        PyObject* c = cells[i];
        py::ssize_t id = plain.find_or_add(c, i, g);
        g.gid[i] = id;
        ++g.count[id];
    }
    // numpy's text of each group, then groups with equal texts merged (1 and '1', nan and 'nan').
    // A text is its own numpy text unless it ends with NUL (which numpy's text type drops): only
    // the other groups go through numpy's conversion.
    std::vector<PyObject*> to_convert;
    std::vector<size_t> converted_at;
    py::ssize_t width = 1;
    for (size_t k = 0; k < g.rep.size(); ++k) {
        PyObject* r = g.rep[k];
        if (PyUnicode_CheckExact(r)) {
            py::ssize_t n = PyUnicode_GET_LENGTH(r);
            if (n == 0 || PyUnicode_READ_CHAR(r, n - 1) != 0) {
                width = std::max(width, n);
                continue;
            }
        }
        to_convert.push_back(r);
        converted_at.push_back(k);
    }
    py::list text_list(static_cast<py::ssize_t>(g.rep.size()));
    for (size_t k = 0; k < g.rep.size(); ++k)
        PyList_SET_ITEM(text_list.ptr(), static_cast<py::ssize_t>(k), py::handle(g.rep[k]).inc_ref().ptr());
    if (!to_convert.empty()) {
        py::array texts = py::reinterpret_borrow<py::array>(object_array(to_convert).attr("astype")(py::str("str")));
        width = std::max<py::ssize_t>(width, texts.itemsize() / 4);
        py::list conv = texts.attr("tolist")();
        for (size_t m = 0; m < converted_at.size(); ++m) {
            py::ssize_t k = static_cast<py::ssize_t>(converted_at[m]);
            text_list[k] = conv[static_cast<py::ssize_t>(m)];
        }
    }
    py::object dtype = orvane::numpy().attr("dtype")(py::str("<U" + std::to_string(width)));
    Groups t;
    t.gid.resize(cells.size());
    DictGrouper tg;
    std::vector<py::ssize_t> g2t(g.rep.size());
    for (size_t k = 0; k < g.rep.size(); ++k) {
        PyObject* s = PyList_GET_ITEM(text_list.ptr(), static_cast<py::ssize_t>(k));
        py::ssize_t before = static_cast<py::ssize_t>(t.rep.size());
        py::ssize_t id = tg.find_or_add(s, g.first[k], t);
        if (id < before) t.first[id] = std::min(t.first[id], g.first[k]);
        t.count[id] += g.count[k];
        g2t[k] = id;
    }
    for (size_t i = 0; i < g.gid.size(); ++i) t.gid[i] = g2t[g.gid[i]];
    std::vector<py::ssize_t> order(t.rep.size());
    std::iota(order.begin(), order.end(), 0);
    sort_texts(order, t.rep);
    py::list sorted;
    for (py::ssize_t j : order) sorted.append(py::handle(t.rep[j]));
    py::array values = py::reinterpret_borrow<py::array>(orvane::numpy().attr("array")(sorted, py::arg("dtype") = dtype));
    py::object keep_alive = text_list;  // the texts are borrowed from this list until here
    (void)keep_alive;
    return build_result(values, t, order, ri, rinv, rc);
}

// numpy.unique(column.astype(str)) for a column of str, int, float, bool and None cells. A text
// is its own numpy text unless it ends with NUL (which numpy's text type drops); the other
// values are grouped and one value of each group converted. The texts are then grouped, and the
// distinct ones sorted.
py::object unique_as_text(const HeldCells& cells, bool nearly_all_distinct, bool ri, bool rinv,
                          bool rc) {
    const py::ssize_t n = cells.size();
    std::vector<PyObject*> texts(static_cast<size_t>(n));
    std::vector<py::ssize_t> conv_of(static_cast<size_t>(n), -1);  // group to convert, per cell
    Groups g;  // the values numpy converts
    PlainGrouper plain;
    py::ssize_t width = 1;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* c = cells[i];
        if (PyUnicode_CheckExact(c)) {
            py::ssize_t len = PyUnicode_GET_LENGTH(c);
            if (len == 0 || PyUnicode_READ_CHAR(c, len - 1) != 0) {
                texts[i] = c;
                width = std::max(width, len);
                continue;
            }
        }
        conv_of[i] = plain.find_or_add(c, i, g);
    }
    // numpy's text of a str, int, float, bool or None in an object array is its str(), with
    // trailing NULs dropped.
    py::list converted;  // keeps the converted texts alive while `texts` borrows them
    for (PyObject* r : g.rep) {
        py::object text = py::reinterpret_steal<py::object>(PyObject_Str(r));
        if (!text) throw py::error_already_set();
        py::ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
        py::ssize_t end = len;
        while (end > 0 && PyUnicode_READ_CHAR(text.ptr(), end - 1) == 0) --end;
        if (end != len) {
            text = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), 0, end));
            if (!text) throw py::error_already_set();
        }
        width = std::max(width, end);
        converted.append(text);
    }
    for (py::ssize_t i = 0; i < n; ++i)
        if (conv_of[i] >= 0) texts[i] = PyList_GET_ITEM(converted.ptr(), conv_of[i]);
    for (PyObject* t : texts)
        if (!PyUnicode_CheckExact(t)) throw py::type_error("numpy's text conversion gave a value that is not a str");
    py::object dtype = orvane::numpy().attr("dtype")(py::str("<U" + std::to_string(width)));
    return unique_texts(texts.size(), [&](size_t i) { return texts[i]; }, nearly_all_distinct, ri, rinv, rc, dtype);
}

py::object np_unique(py::handle arr, bool ri, bool rinv, bool rc) {
    return orvane::numpy().attr("unique")(arr, py::bool_(ri), py::bool_(rinv), py::bool_(rc));
}

bool object_1d(py::handle arr) {
    return orvane::kernels::is_object_array(arr) && py::reinterpret_borrow<py::array>(arr).ndim() == 1 &&
           !py::isinstance(arr, orvane::import_from("numpy", "ma").attr("MaskedArray"));
}

bool mixed_text_types(unsigned bits) {
    if (!(bits & T_STR) || (bits & T_OTHER) || bits == T_STR) return false;
    // None beside numbers may fail a comparison without a text involved.
    if ((bits & T_NONE) && (bits & (T_INT | T_FLOAT | T_NAN | T_BOOL))) return false;
    return true;
}

}  // namespace

py::object unique(py::handle arr, bool ri, bool rinv, bool rc) {
    if (object_1d(arr)) {
        orvane::kernels::ObjectCells cells(arr);
        PyObject* first_non_str;
        unsigned bits = type_bits(cells, &first_non_str);
        if (bits == T_STR || bits == T_INT || bits == T_FLOAT || bits == T_BOOL)
            return unique_homogeneous(HeldCells(cells), bits, ri, rinv, rc);
    }
    return np_unique(arr, ri, rinv, rc);
}

py::object column_float2str(py::handle X, bool fast) {
    if (fast) return orvane::kernels::unaliased(X).attr("astype")(py::str("str"));
    py::ssize_t rows = X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    bool native = object_1d(X);
    std::unique_ptr<orvane::kernels::ObjectCells> cells;
    if (native) {
        cells = std::make_unique<orvane::kernels::ObjectCells>(X);
        rows = cells->size();  // the cells themselves (a `shape` attribute may say otherwise)
    }
    py::object isnull = orvane::import_from("pandas", "isnull");
    py::str missing("?");
    for (py::ssize_t i = 0; i < rows; ++i) {
        py::object elt = native ? py::reinterpret_borrow<py::object>((*cells)[i])
                                : py::reinterpret_borrow<py::object>(X[py::int_(i)]);
        if (PyUnicode_Check(elt.ptr())) continue;
        bool null = py::isinstance<py::array>(elt) ? orvane::ops::truth(isnull(elt))
                                                    : orvane::kernels::is_null(elt.ptr());
        py::object Y;
        if (null) {
            Y = missing;
        } else if (PyFloat_Check(elt.ptr())) {
            double d = PyFloat_AsDouble(elt.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (std::isfinite(d) && std::floor(d) == d) {
                PyObject* as_int = PyNumber_Long(elt.ptr());
                if (!as_int) throw py::error_already_set();
                Y = orvane::ops::str(py::reinterpret_steal<py::object>(as_int));
            } else {
                Y = orvane::ops::str(elt);
            }
        } else {
            Y = orvane::ops::str(elt);
        }
        if (native) cells->set(i, Y);
        else if (PyObject_SetItem(X.ptr(), py::int_(i).ptr(), Y.ptr()) < 0) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(X);
}

// get_unique_values with an exclusion list by one grouping pass (defined below).
py::object unique_excluding(const Calls& names, py::handle y, py::handle excl, bool rc, py::object& rest);

py::object unique_values(const Calls& names, py::handle y, py::handle exclusion_list, bool ri, bool rinv,
                         bool rc, bool fast_str) {
    py::object y_to_process = py::reinterpret_borrow<py::object>(y);
    if (!exclusion_list.is_none() && orvane::ops::truth(exclusion_list)) {
        // A plain column is grouped once, the exclusions matched on its distinct values.
        py::object rest;
        if (!ri && !rinv) {
            py::object r = unique_excluding(names, y, exclusion_list, rc, rest);
            if (r) return r;
        }
        if (rest) {
            y_to_process = rest;
        } else {
            py::object mask =
                names.numpy_isin.call([&] { return isin(names, y, exclusion_list); }, y, exclusion_list);
            orvane::kernels::check_within_owner(y);  // the cells' code run by the test may have resized its array
            y_to_process = orvane::ops::item(y, orvane::ops::invert(mask));
        }
    }
    bool native_text = fast_str && names.numpy_column_float2str.native();
    bool changed = false;  // cells changed while the text retry was announced
    try {
        if (object_1d(y_to_process)) {
            orvane::kernels::ObjectCells cells(y_to_process);
            PyObject* first_non_str;
            unsigned bits = type_bits(cells, &first_non_str);
            if (bits == T_STR || bits == T_INT || bits == T_FLOAT || bits == T_BOOL)
                return unique_homogeneous(HeldCells(cells), bits, ri, rinv, rc);
            if (mixed_text_types(bits) && native_text) {
                // Sorting these cells fails on the first text compared with a number or None:
                // the retry on texts follows at once.
                std::string other = orvane::ops::type_name(first_non_str);
                orvane::logger().attr("warning")(
                    py::str("'<' not supported between instances of '" + other + "' and 'str', Converting to string column"));
                // The log handlers may have changed the cells: the text paths borrow them and
                // take only texts, numbers, bools and None.
                if (mixed_text_types(type_bits(cells, &first_non_str))) {
                    const HeldCells held(cells);  // taken right after the cells' types are checked
                    bool nearly_all = false;
                    if (mostly_distinct(held, &nearly_all)) return unique_as_text(held, nearly_all, ri, rinv, rc);
                    return unique_as_text_grouped(held, ri, rinv, rc);
                }
                changed = true;
            }
        }
        if (!changed) return np_unique(y_to_process, ri, rinv, rc);
    } catch (py::error_already_set& e) {
        if (!orvane::is_ordinary(e)) throw;
        if (orvane::compat::is_text_order_error(e)) {
            std::string text = py::str(orvane::exception_value(e));
            orvane::logger().attr("warning")(py::str(text + ", Converting to string column"));
            py::object conv = names.numpy_column_float2str.call(
                [&] { return column_float2str(y_to_process, fast_str); }, py::arg("X") = y_to_process,
                py::arg("fast_conversion_flag") = py::bool_(fast_str));
            return unique(conv, ri, rinv, rc);
        }
        if (names.VKR_raise_exception.native()) {
            raise_logged(py::none(), py::str("Exception"), orvane::exception_value(e), py::bool_(true), py::bool_(true),
                         &e);
        }
        try {
            names.VKR_raise_exception(py::arg("exception_obj") = orvane::exception_value(e),
                                              py::arg("exception_trace_flag") = true);
        } catch (py::error_already_set& e2) {
            orvane::raise_in_context(orvane::exception_value(e2), e);
        }
        return py::none();
    }
    return unique(column_float2str(y_to_process, fast_str), ri, rinv, rc);
}

}  // namespace pipeline_kit

// ---- the column split by markers of numpy_whatis, in one grouping pass

namespace pipeline_kit {
namespace {

// Groups of the plain cells of a column (exact str, int, float, bool and None), one per value
// and type: texts by their text, ints by value, floats by value (0.0 and -0.0 one group, every
// NaN one group), True, False and None each one group. Nothing here runs Python code: the hash
// and equality of these types are the interpreter's own C code.
class PlainGroupTable {
public:
    enum Tag : uint8_t { G_STR, G_INT, G_FLOAT, G_NAN, G_TRUE, G_FALSE, G_NONE };
    static constexpr int32_t kNotPlain = -1;

    PlainGroupTable() : slots_(kInitialSlots) {}

    // The group of a cell (a new group when its value is new, `*added` set), or kNotPlain for a
    // cell of any other type.
    int32_t find_or_add(PyObject* c, bool* added) {
        *added = false;
        PyTypeObject* t = Py_TYPE(c);
        if (t == &PyUnicode_Type) return find_or_add_keyed(c, G_STR, added);
        if (t == &PyFloat_Type) {
            if (std::isnan(PyFloat_AS_DOUBLE(c))) return singleton(nan_id_, c, G_NAN, added);
            return find_or_add_keyed(c, G_FLOAT, added);
        }
        if (t == &PyLong_Type) return find_or_add_keyed(c, G_INT, added);
        if (c == Py_True) return singleton(true_id_, c, G_TRUE, added);
        if (c == Py_False) return singleton(false_id_, c, G_FALSE, added);
        if (c == Py_None) return singleton(none_id_, c, G_NONE, added);
        return kNotPlain;
    }

    size_t size() const { return rep.size(); }

    std::vector<PyObject*> rep;  // the first cell of each group (borrowed from the column)
    std::vector<uint8_t> tag;
    std::vector<py::ssize_t> count;

private:
    static constexpr size_t kInitialSlots = 64;

    static uint64_t mix(uint64_t x) {  // the splitmix64 finaliser
        x += 0x9e3779b97f4a7c15ULL;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }

    // The hash key of a text, an int or a float other than NaN (group kind `g`): a text's and an
    // int's from their hash (a text keeps its own once computed), a float's from its bits (0.0
    // and -0.0 one key).
    static uint64_t key(PyObject* c, uint8_t g) {
        if (g == G_FLOAT) {
            const double d = PyFloat_AS_DOUBLE(c) + 0.0;  // -0.0 is 0.0
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return mix(bits ^ 0x5bd1e995ULL);
        }
        const Py_hash_t h = PyObject_Hash(c);
        if (h == -1) throw py::error_already_set();
        return g == G_STR ? mix(static_cast<uint64_t>(h)) : mix(static_cast<uint64_t>(h) ^ 0x9e3779b9ULL);
    }

    int32_t add(PyObject* c, uint8_t g) {
        if (rep.size() >= static_cast<size_t>(INT32_MAX)) throw py::value_error("too many distinct values");
        rep.push_back(c);
        tag.push_back(g);
        count.push_back(0);
        return static_cast<int32_t>(rep.size() - 1);
    }

    int32_t singleton(int32_t& id, PyObject* c, uint8_t g, bool* added) {
        if (id < 0) {
            id = add(c, g);
            *added = true;
        }
        return id;
    }

    bool same(uint32_t id, PyObject* c, uint8_t g) const {
        if (tag[id] != g) return false;
        PyObject* r = rep[id];
        if (g == G_STR) return orvane::kernels::same_text(r, c);
        if (g == G_FLOAT) return PyFloat_AS_DOUBLE(r) == PyFloat_AS_DOUBLE(c);
        int eq = PyObject_RichCompareBool(r, c, Py_EQ);  // two exact ints
        if (eq < 0) throw py::error_already_set();
        return eq == 1;
    }

    int32_t find_or_add_keyed(PyObject* c, uint8_t g, bool* added) {
        return static_cast<int32_t>(slots_.find_or_add(
            key(c, g), [&](uint32_t id) { return same(id, c, g); },
            [&] { return static_cast<uint32_t>(add(c, g)); },
            [&](uint32_t id, uint64_t* h) {  // the singletons stay out of the table
                if (tag[id] != G_STR && tag[id] != G_INT && tag[id] != G_FLOAT) return false;
                *h = key(rep[id], tag[id]);
                return true;
            },
            added));
    }

    // At most one slot in two taken.
    orvane::kernels::GroupSlots<uint32_t, 1, 2> slots_;
    int32_t nan_id_ = -1, true_id_ = -1, false_id_ = -1, none_id_ = -1;
};

// Markers past this count are left to the general path (a group's answers fit one word).
constexpr size_t kMaxSplitMarkers = 63;

// The markers as the missing indicator matches them: a null marker matches every null cell
// (pandas' null test), another marker a cell of equal hash that it equals.
struct SplitMarkers {
    std::vector<py::object> objs;
    std::vector<bool> null;
    std::vector<Py_hash_t> hash;

    // Which markers a plain value matches, one bit per marker.
    uint64_t match(PyObject* v) const {
        const bool v_null = orvane::kernels::is_null(v);
        Py_hash_t h = 0;
        bool hashed = false;
        uint64_t bits = 0;
        for (size_t k = 0; k < objs.size(); ++k) {
            bool hit;
            if (null[k]) {
                hit = v_null;
            } else {
                if (!hashed) {
                    h = PyObject_Hash(v);
                    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
                    hashed = true;
                }
                hit = false;
                if (h == hash[k]) {
                    int r = PyObject_RichCompareBool(objs[k].ptr(), v, Py_EQ);
                    if (r < 0) throw py::error_already_set();
                    hit = r == 1;
                }
            }
            if (hit) bits |= uint64_t(1) << k;
        }
        return bits;
    }
};

// Reads the markers when each is null or a plain value (exact str, int, float, bool): their
// comparisons with plain cells run no Python code. False for any other marker.
bool split_markers(const py::list& markers_list, SplitMarkers& m) {
    // A snapshot of the markers, each held: the null test of one may run its Python code (a
    // Decimal's own comparison), which may change the list.
    py::tuple markers = py::reinterpret_steal<py::tuple>(orvane::ops::checked(PySequence_Tuple(markers_list.ptr())).release());
    if (static_cast<size_t>(PyTuple_GET_SIZE(markers.ptr())) > kMaxSplitMarkers) return false;
    for (py::handle h : markers) {
        PyObject* o = h.ptr();
        const bool null = orvane::kernels::is_null(o);
        if (!null && !orvane::kernels::plain_cell(o)) return false;
        Py_hash_t hash = 0;
        if (!null) {
            hash = PyObject_Hash(o);
            if (hash == -1) throw py::error_already_set();
        }
        m.objs.push_back(py::reinterpret_borrow<py::object>(h));
        m.null.push_back(null);
        m.hash.push_back(hash);
    }
    return true;
}

// The mostly-distinct estimate of the non-null values of a column (the values get_unique_values
// groups once the markers are taken out), from the cells mostly_distinct reads: 1 mostly
// distinct, 0 not, -1 when a cell read is not plain (the estimate then stops before any cell's
// Python code would run).
int plain_values_mostly_distinct(const orvane::kernels::ObjectCells& cells) {
    return sampled_mostly_distinct(
        cells,
        [](PyObject* c) {
            if (!orvane::kernels::plain_cell(c)) return -1;
            return orvane::kernels::is_null(c) ? 0 : 1;
        },
        nullptr);
}

unsigned group_type_bit(uint8_t tag) {
    switch (tag) {
        case PlainGroupTable::G_STR: return T_STR;
        case PlainGroupTable::G_INT: return T_INT;
        case PlainGroupTable::G_FLOAT: return T_FLOAT;
        case PlainGroupTable::G_NAN: return T_NAN;
        case PlainGroupTable::G_TRUE:
        case PlainGroupTable::G_FALSE: return T_BOOL;
        default: return T_NONE;
    }
}

}  // namespace

namespace {

bool plain_object_column(py::handle X) {
    if (Py_TYPE(X.ptr()) != reinterpret_cast<PyTypeObject*>(orvane::numpy().attr("ndarray").ptr())) return false;
    return orvane::kernels::is_object_array(X) && py::reinterpret_borrow<py::array>(X).ndim() == 1;
}

// The grouping pass of a plain column (see split_by_markers): markers `m`, or the null cells when
// `m` is null. When the values kept are not all of one exact type, `unique_rest` asks for
// get_unique_values of the cells kept; otherwise out.values stays null and out.missing_mask
// holds the cells taken out (also without markers).
bool grouped_split(const Calls& names, py::handle X, const SplitMarkers* mp, bool stop_at_one, bool unique_rest,
                   MarkerSplit& out) {
    const bool have_markers = mp != nullptr;
    static const SplitMarkers kNoMarkers;
    const SplitMarkers& m = mp ? *mp : kNoMarkers;
    orvane::kernels::check_within_owner(X);  // a view made before Python code ran (the markers' tests)
    orvane::kernels::ObjectCells cells(X);
    const py::ssize_t n = cells.size();
    if (n == 0) return false;
    // Columns of mostly distinct values take the sorting path of get_unique_values.
    if (plain_values_mostly_distinct(cells) != 0) return false;

    // One pass: the group of each cell; the markers are matched once per group, and each cell's
    // byte holds the first marker its value matches (plus one; 0 for none). Without markers the
    // null values are the excluded ones.
    py::array mask(py::dtype("bool"), std::vector<py::ssize_t>{n});
    uint8_t* b = static_cast<uint8_t*>(mask.mutable_data());
    PlainGroupTable groups;
    std::vector<uint64_t> bits;     // per group: the markers it matches
    std::vector<uint8_t> first_of;  // per group: its first marker plus one
    // The groups of cells met lately, by object: a column as read shares one object among equal
    // cells, whose group is then found without reading the object.
    auto seen = std::make_unique<orvane::kernels::CellCache<int32_t>>();
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* c = cells[i];
        int32_t g;
        if (seen->get(c, g)) {
            ++groups.count[g];
            b[i] = first_of[g];
            continue;
        }
        bool added;
        g = groups.find_or_add(c, &added);
        if (g == PlainGroupTable::kNotPlain) return false;
        seen->put(c, g);
        if (added) {
            uint64_t mb = have_markers ? m.match(c) : (orvane::kernels::is_null(c) ? 1 : 0);
            bits.push_back(mb);
            first_of.push_back(mb ? static_cast<uint8_t>(__builtin_ctzll(mb) + 1) : 0);
        }
        ++groups.count[g];
        b[i] = first_of[g];
    }
    // The markers found (in marker order; only the first with stop_at_one) and the byte of the
    // cells they make missing.
    uint64_t any = 0;
    for (uint64_t mb : bits) any |= mb;
    uint64_t found_bits = any;
    if (have_markers && stop_at_one && any) found_bits = any & (~any + 1);
    for (size_t k = 0; have_markers && k < m.objs.size(); ++k)
        if ((found_bits >> k) & 1) out.found.append(m.objs[k]);
    auto missing_group = [&](size_t g) {
        if (!have_markers || !stop_at_one) return bits[g] != 0;
        return found_bits != 0 && first_of[g] == static_cast<uint8_t>(__builtin_ctzll(found_bits) + 1);
    };
    const uint8_t stop_byte = found_bits ? static_cast<uint8_t>(__builtin_ctzll(found_bits) + 1) : 0;
    for (py::ssize_t i = 0; i < n; ++i)
        b[i] = (have_markers && stop_at_one) ? (b[i] == stop_byte && stop_byte != 0) : (b[i] != 0);

    // The distinct values kept, when of one exact type: numpy.unique's values and counts of them.
    std::vector<py::object> kept;  // held: numpy calls below may run the collector
    std::vector<py::ssize_t> kept_count;
    py::ssize_t missing_cells = 0;
    unsigned type_bits_kept = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        if (missing_group(g)) {
            missing_cells += groups.count[g];
            continue;
        }
        kept.push_back(py::reinterpret_borrow<py::object>(groups.rep[g]));
        kept_count.push_back(groups.count[g]);
        type_bits_kept |= group_type_bit(groups.tag[g]);
    }
    out.non_missing = have_markers ? n - missing_cells : n;
    if (type_bits_kept == T_STR || type_bits_kept == T_INT || type_bits_kept == T_FLOAT || type_bits_kept == T_BOOL) {
        std::vector<PyObject*> reps(kept.size());
        for (size_t j = 0; j < kept.size(); ++j) reps[j] = kept[j].ptr();
        const std::vector<py::ssize_t> order = sorted_order(reps, type_bits_kept);
        std::vector<PyObject*> vals(order.size());
        std::vector<py::ssize_t> cnt(order.size());
        for (size_t j = 0; j < order.size(); ++j) {
            vals[j] = reps[order[j]];
            cnt[j] = kept_count[order[j]];
        }
        out.values = object_array(vals);
        out.counts = intp_array(cnt);
        if (!have_markers) std::memset(b, 0, static_cast<size_t>(n));
        out.missing_mask = mask;
        return true;
    }
    // Other kinds of values (mixed types, NaN or None kept, nothing kept): get_unique_values of
    // the cells kept, as the general path gives them.
    if (!unique_rest) {
        out.missing_mask = mask;
        return true;
    }
    orvane::kernels::check_within_owner(X);
    py::object rest = orvane::ops::item(X, orvane::ops::invert(mask));
    py::object uv = unique_values(names, rest, py::none(), false, false, true, true);
    out.values = uv[py::int_(0)];
    out.counts = uv[py::int_(1)];
    if (!have_markers) std::memset(static_cast<uint8_t*>(mask.mutable_data()), 0, static_cast<size_t>(n));
    out.missing_mask = mask;
    return true;
}

// The exclusion list of get_unique_values read for the grouping pass: an exact list or tuple of
// null values only (0: the null cells are taken out) or of plain values and no null one (1: the
// cells equal to one are taken out, the membership numpy_isin tests). -1 for anything else
// (numpy_isin also matches a list holding a null value through numpy's common type of it).
int exclusion_markers(py::handle excl, SplitMarkers& m) {
    PyObject* seq = excl.ptr();
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return -1;
    py::list values = py::reinterpret_steal<py::list>(PySequence_List(seq));
    if (!values) throw py::error_already_set();
    bool any_null = false, any_value = false;
    for (py::handle h : values) {
        if (orvane::kernels::is_null(h.ptr())) any_null = true;
        else any_value = true;
    }
    if (any_null && any_value) return -1;
    if (any_null) return 0;
    return split_markers(values, m) ? 1 : -1;
}

}  // namespace

bool split_by_markers(const Calls& names, py::handle X, const py::list& markers, bool have_markers, bool stop_at_one,
                      MarkerSplit& out) {
    // The fused pass answers for the module's own functions only, on a plain numpy column.
    if (!names.numpy_compute_missing_indicator.native() || !names.own_membership() ||
        !names.get_unique_values.native() || !names.numpy_flatten_column.native())
        return false;
    if (!plain_object_column(X)) return false;
    SplitMarkers m;
    if (have_markers && !split_markers(markers, m)) return false;
    return grouped_split(names, X, have_markers ? &m : nullptr, stop_at_one, true, out);
}

// get_unique_values with an exclusion list, by the grouping pass: the distinct values (and
// counts) of the cells kept, or the cells kept when their values are not of one exact type.
// Null when the pass does not apply.
py::object unique_excluding(const Calls& names, py::handle y, py::handle excl, bool rc, py::object& rest) {
    if (!names.own_membership() || !names.numpy_flatten_column.native() || !plain_object_column(y))
        return py::object();
    SplitMarkers m;
    const int kind = exclusion_markers(excl, m);
    if (kind < 0) return py::object();
    MarkerSplit out;
    if (!grouped_split(names, y, kind == 1 ? &m : nullptr, false, false, out)) return py::object();
    if (!out.values) {
        orvane::kernels::check_within_owner(y);
        rest = orvane::ops::item(y, orvane::ops::invert(out.missing_mask));
        return py::object();
    }
    if (!rc) return out.values;
    return py::make_tuple(out.values, out.counts);
}

}  // namespace pipeline_kit
