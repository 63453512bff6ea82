// Candidate search spaces: the ordered tuples of pairwise distinct column positions, one from the
// admissible list of each argument, counted and indexed without listing them.
//
// The space is split into a tree. The node of argument 0 holds S0 = L0; a node of argument k >= 1
// holds the part S_k of L_k that lies inside some of the sets S_j of its path (bit s_j = 1) and
// outside the others (s_j = 0). A candidate belongs to exactly one complete path, the one whose
// bits record where its own positions lie, and a node's count is the product of its remaining
// choices z_j = |S_j| - (number of later path nodes with s_j = 1). The child number r encodes the
// bits: r = s0 for k = 1; r = 2 s0 + s1 + sum_{j>=2} 2^j s_j for k >= 2 (the row order of numpy's
// meshgrid of k copies of [0, 1]). Children are built only for the bit patterns that occur among
// the positions of L_k, since every other pattern gives an empty set; leaves take consecutive
// index blocks depth first, and inside a leaf the index is a mixed-radix number whose lowest digit
// belongs to the last argument.
//
// The trees exist twice: natively, for get_size and get_candidate (with a one-entry memo keyed by
// the lists' contents, as sampling asks the same lists again and again), and as the Python dicts
// that get_tree_desc and compute_cumul_left_tree_size return.
#include "derivation_core.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace derivation_core {
namespace {

using i128 = __int128;
using Positions = std::vector<int64_t>;
namespace ops = orvane::ops;

constexpr size_t kMaxArguments = 60;  // child numbers are kept in 64 bits

[[noreturn]] void raise_too_large() {
    orvane::raise(PyExc_OverflowError, "the candidate space is too large to be counted");
}

i128 mul(i128 a, i128 b) {
    i128 r;
    if (__builtin_mul_overflow(a, b, &r)) raise_too_large();
    return r;
}

i128 add(i128 a, i128 b) {
    i128 r;
    if (__builtin_add_overflow(a, b, &r)) raise_too_large();
    return r;
}

py::object to_python(i128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return orvane::ops::checked(PyLong_FromLongLong(static_cast<long long>(v)));
    bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    py::object hi = orvane::ops::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(u >> 64)));
    py::object lo = orvane::ops::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(u)));
    py::object shifted = py::reinterpret_steal<py::object>(PyNumber_Lshift(hi.ptr(), py::int_(64).ptr()));
    if (!shifted) throw py::error_already_set();
    py::object r = py::reinterpret_steal<py::object>(PyNumber_Or(shifted.ptr(), lo.ptr()));
    if (!r) throw py::error_already_set();
    if (neg) {
        r = py::reinterpret_steal<py::object>(PyNumber_Negative(r.ptr()));
        if (!r) throw py::error_already_set();
    }
    return r;
}

// operator.index(obj) as a 128-bit integer; `fits` is false when it lies outside that range.
i128 index_value(py::handle obj, bool& fits) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    fits = true;
    if (!overflow) return v;
    // Wider than 64 bits: split into high and low halves.
    py::object hi = py::reinterpret_steal<py::object>(PyNumber_Rshift(i.ptr(), py::int_(64).ptr()));
    if (!hi) throw py::error_already_set();
    long long h = PyLong_AsLongLongAndOverflow(hi.ptr(), &overflow);
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) { fits = false; return overflow > 0 ? 1 : -1; }
    py::object mask = orvane::ops::checked(PyLong_FromUnsignedLongLong(~0ULL));
    py::object lo_obj = py::reinterpret_steal<py::object>(PyNumber_And(i.ptr(), mask.ptr()));
    if (!lo_obj) throw py::error_already_set();
    unsigned long long lo = PyLong_AsUnsignedLongLong(lo_obj.ptr());
    if (lo == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return (static_cast<i128>(h) << 64) | static_cast<i128>(lo);
}

// One admissible list read as column positions: integers, ascending, each once.
Positions read_positions(py::handle list) {
    Positions out;
    if (PyList_CheckExact(list.ptr()) || PyTuple_CheckExact(list.ptr())) {
        // Plain ints are read directly; any other item goes the general way below.
        bool plain = true;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(list.ptr());
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n && plain; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(list.ptr(), i);
            if (!PyLong_CheckExact(item)) { plain = false; break; }
            long long v = PyLong_AsLongLong(item);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            out.push_back(v);
        }
        if (plain) return out;
        out.clear();
    }
    size_t seen = 0;
    ops::for_each(list, [&](const py::object& item) {
        // An endless iterable still answers Ctrl-C.
        if ((++seen & 0xFFF) == 0 && PyErr_CheckSignals() < 0) throw py::error_already_set();
        py::object i = ops::index(item, "column positions must be integers, not ");
        long long v = PyLong_AsLongLong(i.ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(v);
    });
    return out;
}

void normalise(Positions& p) {
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
}

// The lists of `matching_colids_by_arg` for the arguments 0, 1, ... as far as they run without a
// gap, and the number of arguments (the size of the mapping).
struct Lists {
    std::vector<Positions> raw;  // as read, for the memo
    size_t n = 0;
};

Lists read_lists(py::handle self) {
    Lists l;
    py::object mapping = self.attr("matching_colids_by_arg");
    Py_ssize_t n = PyObject_Length(mapping.ptr());
    if (n < 0) throw py::error_already_set();
    l.n = static_cast<size_t>(n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::int_ key(k);
        int has = PySequence_Contains(mapping.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) break;
        l.raw.push_back(read_positions(py::object(mapping[key])));
    }
    return l;
}

// ---------------------------------------------------------------------------------------------
// Native tree

struct Node {
    int parent = -1;
    uint64_t r = 0;          // child number (0 for the node of argument 0)
    size_t depth = 0;        // length of the node id
    Positions set;           // S of the node's argument
    std::vector<int64_t> z;  // remaining choices along the path
    i128 count = 0;
    std::vector<int> children;  // ascending child number
    i128 offset = 0, size = 0;
};

struct Tree {
    size_t n = 0;            // number of arguments
    std::vector<Node> nodes; // depth-first order; nodes[0] is (0,) when there is a first list
    i128 total = 0;
};

// Bits s_0 .. s_{k-1} of child number r at argument k, and back.
inline int bit_of(uint64_t r, size_t k, size_t j) {
    if (k == 1) return static_cast<int>(r & 1);
    if (j == 0) return static_cast<int>((r >> 1) & 1);
    if (j == 1) return static_cast<int>(r & 1);
    return static_cast<int>((r >> j) & 1);
}

inline uint64_t child_number(const std::vector<int>& bits) {
    size_t k = bits.size();
    if (k == 1) return static_cast<uint64_t>(bits[0]);
    uint64_t r = (static_cast<uint64_t>(bits[0]) << 1) | static_cast<uint64_t>(bits[1]);
    for (size_t j = 2; j < k; ++j) r |= static_cast<uint64_t>(bits[j]) << j;
    return r;
}

inline bool contains_sorted(const Positions& s, int64_t v) { return std::binary_search(s.begin(), s.end(), v); }

// A child found under a node: its number, its set and its counts.
struct Child {
    uint64_t r;
    Positions set;
    std::vector<int64_t> z;
    i128 count;
};

// The children of a node at argument k, given the node's path sets and counts, in ascending
// child number; only those with a positive count.
std::vector<Child> children_of(const Positions& Lk, const std::vector<const Positions*>& path,
                               const std::vector<int64_t>& counts) {
    size_t k = path.size();
    std::map<uint64_t, Positions> groups;
    std::vector<int> bits(k);
    for (int64_t v : Lk) {
        for (size_t j = 0; j < k; ++j) bits[j] = contains_sorted(*path[j], v) ? 1 : 0;
        groups[child_number(bits)].push_back(v);  // Lk ascending, so each group is too
    }
    std::vector<Child> out;
    for (auto& [r, set] : groups) {
        std::vector<int64_t> z(k + 1);
        i128 count = 1;
        bool empty = false;
        for (size_t j = 0; j < k; ++j) {
            z[j] = counts[j] - bit_of(r, k, j);
            if (z[j] <= 0) empty = true;
        }
        z[k] = static_cast<int64_t>(set.size());
        if (empty) continue;
        for (int64_t c : z) count = mul(count, c);
        if (count <= 0) continue;
        out.push_back(Child{r, std::move(set), std::move(z), count});
    }
    return out;
}

// Builds the subtree below node `at` (argument k = depth of `at`), depth first.
void grow(Tree& t, const std::vector<Positions>& lists, int at) {
    size_t k = t.nodes[at].depth;
    if (k >= lists.size()) return;
    std::vector<const Positions*> path(k);
    for (int p = at; p >= 0; p = t.nodes[p].parent) path[t.nodes[p].depth - 1] = &t.nodes[p].set;
    std::vector<Child> kids = children_of(lists[k], path, t.nodes[at].z);
    for (Child& c : kids) {
        Node node;
        node.parent = at;
        node.r = c.r;
        node.depth = k + 1;
        node.set = std::move(c.set);
        node.z = std::move(c.z);
        node.count = c.count;
        t.nodes.push_back(std::move(node));
        int idx = static_cast<int>(t.nodes.size()) - 1;
        t.nodes[at].children.push_back(idx);
        grow(t, lists, idx);
    }
}

// Sizes bottom-up, then offsets top-down.
i128 size_below(Tree& t, int at) {
    Node& node = t.nodes[at];
    if (node.depth == t.n) return node.size = node.count;
    i128 s = 0;
    for (int c : std::vector<int>(node.children)) s = add(s, size_below(t, c));
    t.nodes[at].size = s;
    return s;
}

void place(Tree& t, int at, i128 offset) {
    t.nodes[at].offset = offset;
    for (int c : t.nodes[at].children) {
        place(t, c, offset);
        offset += t.nodes[c].size;
    }
}

std::shared_ptr<const Tree> build_tree(const std::vector<Positions>& lists, size_t n) {
    if (n > kMaxArguments) {
        orvane::raise(PyExc_ValueError, "a candidate space holds at most " + std::to_string(kMaxArguments) + " arguments");
    }
    auto t = std::make_shared<Tree>();
    t->n = n;
    if (lists.empty()) return t;
    Node root;
    root.depth = 1;
    root.set = lists[0];
    root.z = {static_cast<int64_t>(root.set.size())};
    root.count = static_cast<i128>(root.set.size());
    t->nodes.push_back(std::move(root));
    grow(*t, lists, 0);
    t->total = size_below(*t, 0);
    place(*t, 0, 0);
    return t;
}

// One-entry memo of the last tree, keyed by the lists as read. Sampling asks get_size and then
// get_candidate once per drawn index of the same lists.
struct Memo {
    std::vector<Positions> raw;
    size_t n = 0;
    std::shared_ptr<const Tree> tree;
};

Memo& memo() {
    static auto* m = new Memo();  // lives as long as the process; holds no Python object
    return *m;
}

std::shared_ptr<const Tree> tree_of(py::handle self) {
    Lists l = read_lists(self);  // may run Python code; nothing below does
    Memo& mm = memo();
    if (mm.tree && mm.n == l.n && mm.raw == l.raw) return mm.tree;
    std::vector<Positions> lists = l.raw;
    for (Positions& p : lists) normalise(p);
    auto t = build_tree(lists, l.n);
    mm.raw = std::move(l.raw);
    mm.n = l.n;
    mm.tree = t;
    return t;
}

// The candidate at `index` of a native tree, or KeyError as a failed lookup of the missing node.
py::object decode(const Tree& t, py::handle index) {
    if (t.n == 0) {
        PyErr_SetObject(PyExc_KeyError, py::tuple().ptr());
        throw py::error_already_set();
    }
    bool fits = true;
    i128 idx = index_value(index, fits);
    if (t.nodes.empty() || !fits || idx < 0 || idx >= t.total) {
        PyErr_SetObject(PyExc_KeyError, Py_None);
        throw py::error_already_set();
    }
    int at = 0;
    while (t.nodes[at].depth < t.n) {
        int next = -1;
        for (int c : t.nodes[at].children) {
            const Node& ch = t.nodes[c];
            if (ch.size > 0 && ch.offset <= idx && idx < ch.offset + ch.size) { next = c; break; }
        }
        if (next < 0) {
            PyErr_SetObject(PyExc_KeyError, Py_None);
            throw py::error_already_set();
        }
        at = next;
    }
    i128 rest = idx - t.nodes[at].offset;
    std::vector<const Positions*> path(t.n);
    for (int p = at; p >= 0; p = t.nodes[p].parent) path[t.nodes[p].depth - 1] = &t.nodes[p].set;
    std::vector<int64_t> chosen(t.n);
    Positions available;
    for (size_t j = t.n; j-- > 0;) {
        available.clear();
        for (int64_t v : *path[j]) {
            bool taken = false;
            for (size_t q = j + 1; q < t.n; ++q) taken = taken || chosen[q] == v;
            if (!taken) available.push_back(v);
        }
        if (available.empty()) orvane::raise(PyExc_RuntimeError, "inconsistent candidate space");
        i128 len = static_cast<i128>(available.size());
        i128 digit = rest % len;
        chosen[j] = available[static_cast<size_t>(digit)];
        rest = (rest - digit) / len;
    }
    if (t.n == 1) return py::int_(chosen[0]);
    py::tuple out(t.n);
    for (size_t j = 0; j < t.n; ++j) out[j] = py::int_(chosen[j]);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Dict forms
//
// The trees handed in by a caller are walked defensively: a tree must be a mapping, a node id a
// tuple of ints, an entry a tuple or list of the documented fields, and every walk ends, since
// the keys are read once up front and the descent never goes past the number of arguments.

py::list positions_list(const Positions& p) {
    py::list l(p.size());
    for (size_t i = 0; i < p.size(); ++i) l[i] = py::int_(p[i]);
    return l;
}

py::tuple counts_tuple(const std::vector<int64_t>& z) {
    py::tuple t(z.size());
    for (size_t i = 0; i < z.size(); ++i) t[i] = py::int_(z[i]);
    return t;
}

// Writes the nodes below a starting node into `tree`, depth first: key prefix + child numbers,
// value (size of the set, count, path sets (the parent's list objects shared), counts).
void emit_children(py::handle tree, const std::vector<Positions>& lists, size_t k, py::tuple key,
                   py::list path_lists, const std::vector<Positions>& path_sets,
                   const std::vector<int64_t>& counts) {
    if (k >= lists.size()) return;
    std::vector<const Positions*> path;
    for (const Positions& p : path_sets) path.push_back(&p);
    for (Child& c : children_of(lists[k], path, counts)) {
        py::tuple child_key(key.size() + 1);
        for (size_t i = 0; i < key.size(); ++i) child_key[i] = key[i];
        child_key[key.size()] = py::int_(c.r);
        py::list child_path(path_lists.size());
        for (size_t i = 0; i < path_lists.size(); ++i) child_path[i] = path_lists[i];
        child_path.append(positions_list(c.set));
        ops::set_item(tree, child_key,
                      py::make_tuple(py::int_(c.set.size()), to_python(c.count), child_path, counts_tuple(c.z)));
        std::vector<Positions> sets = path_sets;
        sets.push_back(c.set);
        emit_children(tree, lists, k + 1, child_key, child_path, sets, c.z);
    }
}

// TypeError unless `tree` is a dict or another mapping.
void require_mapping(py::handle tree, const char* what) {
    if (PyDict_Check(tree.ptr())) return;
    py::object abc = ops::checked(PyImport_ImportModule("collections.abc"));
    int is_mapping = PyObject_IsInstance(tree.ptr(), py::object(abc.attr("Mapping")).ptr());
    if (is_mapping < 0) throw py::error_already_set();
    if (!is_mapping) orvane::raise(PyExc_TypeError, std::string(what) + " must be a mapping, not " + ops::type_name(tree));
}

// TypeError unless `seq` is a list or a tuple.
void require_sequence(py::handle seq, const char* what) {
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) {
        orvane::raise(PyExc_TypeError, std::string(what) + " must be a list or a tuple, not " + ops::type_name(seq));
    }
}

// The items of a list or tuple as a tuple of their own (the tuple itself when it is one): a loop
// over a caller's list that runs Python code per item (an item's __index__) reads this copy, so
// that code emptying or resizing the list frees nothing the loop still reads.
py::tuple snapshot(py::handle seq) {
    return py::reinterpret_steal<py::tuple>(ops::checked(PySequence_Tuple(seq.ptr())).release());
}

// A list or tuple of column positions, as read_positions reads it.
Positions read_position_list(py::handle seq, const char* what) {
    require_sequence(seq, what);
    return read_positions(seq);
}

int64_t int_value(py::handle v, const char* what) {
    py::object i = ops::index(v, std::string(what) + " must be an int, not ");
    long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// A node id: a tuple of ints.
std::vector<int64_t> node_id(py::handle node) {
    if (!PyTuple_Check(node.ptr())) {
        orvane::raise(PyExc_TypeError, "a node id must be a tuple of ints, not " + ops::type_name(node));
    }
    std::vector<int64_t> ids;
    for (py::handle v : py::reinterpret_borrow<py::tuple>(node)) ids.push_back(int_value(v, "a node id's item"));
    return ids;
}

// Field `i` of a tree entry (a tuple or a list long enough), as an int object when `integer`.
py::object entry_field(py::handle entry, size_t i, const char* what, bool integer) {
    require_sequence(entry, "a tree entry");
    Py_ssize_t len = PySequence_Fast_GET_SIZE(entry.ptr());
    if (static_cast<size_t>(len) <= i) {
        orvane::raise(PyExc_ValueError, "a tree entry has " + std::to_string(len) + " fields; the " + what +
                                            " is field " + std::to_string(i));
    }
    py::object v = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(entry.ptr(), static_cast<Py_ssize_t>(i)));
    if (integer) v = ops::index(v, std::string("a tree entry's ") + what + " must be an int, not ");
    return v;
}

// The keys of a mapping that name nodes (tuples of ints), grouped under their parent id in
// ascending child number. The keys are read once, so a walk cannot be fooled by the mapping
// changing under it.
struct KeyIndex {
    std::map<std::vector<int64_t>, std::vector<std::pair<int64_t, py::object>>> children;
};

bool key_ids(py::handle key, std::vector<int64_t>& ids) {
    if (!PyTuple_Check(key.ptr())) return false;
    ids.clear();
    for (py::handle v : py::reinterpret_borrow<py::tuple>(key)) {
        if (!PyLong_Check(v.ptr())) return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
        ids.push_back(x);
    }
    return true;
}

KeyIndex index_keys(py::handle tree) {
    KeyIndex idx;
    py::object keys = ops::checked(PyMapping_Keys(tree.ptr()));
    std::vector<int64_t> ids;
    ops::for_each(keys, [&](const py::object& key) {
        if (!key_ids(key, ids) || ids.empty()) return;
        int64_t r = ids.back();
        size_t len = ids.size();  // a child of a node of length len - 1 has a number below 2^len
        if (r < 0 || (len < 63 && r >= (int64_t(1) << len))) return;
        ids.pop_back();
        idx.children[ids].emplace_back(r, key);
    });
    for (auto& kv : idx.children) {
        std::stable_sort(kv.second.begin(), kv.second.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return idx;
}

const std::vector<std::pair<int64_t, py::object>>* children_in(const KeyIndex& idx, const std::vector<int64_t>& ids) {
    auto it = idx.children.find(ids);
    return it == idx.children.end() ? nullptr : &it->second;
}

size_t argument_count(py::handle self) {
    Py_ssize_t n = PyObject_Length(py::object(self.attr("matching_colids_by_arg")).ptr());
    if (n < 0) throw py::error_already_set();
    if (static_cast<size_t>(n) > kMaxArguments) {
        orvane::raise(PyExc_ValueError, "a candidate space holds at most " + std::to_string(kMaxArguments) + " arguments");
    }
    return static_cast<size_t>(n);
}

struct CumulWalk {
    py::handle desc, cumul;
    size_t n;
    KeyIndex idx;

    // Stores the entry of `node` (and of everything below it) and returns its subtree size, or
    // None for a leaf that the description does not hold.
    py::object visit(std::vector<int64_t>& ids, py::handle node, const py::object& offset) {
        if (ids.size() == n) {
            if (!ops::contains(desc, node)) return py::none();
            py::object count = entry_field(ops::item(desc, node), 1, "count", true);
            ops::set_item(cumul, node, py::make_tuple(offset, count));
            return count;
        }
        const auto* kids = ids.size() < n ? children_in(idx, ids) : nullptr;
        if (!kids) {
            ops::set_item(cumul, node, py::make_tuple(offset, py::int_(0)));
            return py::int_(0);
        }
        py::object size = py::int_(0);
        for (const auto& [r, key] : *kids) {
            ids.push_back(r);
            py::object got = visit(ids, key, ops::add(offset, size));
            ids.pop_back();
            if (!got.is_none()) size = ops::add(size, got);
        }
        ops::set_item(cumul, node, py::make_tuple(offset, size));
        return size;
    }
};

py::object cumul_pass(py::handle desc, py::handle node, py::handle cumul, py::handle offset, size_t n) {
    require_mapping(desc, "tree_desc");
    require_mapping(cumul, "current_cumul_tree");
    std::vector<int64_t> ids = node_id(node);
    py::object start = ops::index(offset, "current_cumul must be an int, not ");
    CumulWalk walk{desc, cumul, n, index_keys(desc)};
    walk.visit(ids, node, start);
    return py::reinterpret_borrow<py::object>(cumul);
}

py::object node_for(py::handle cumul, py::handle node, py::handle index, size_t n) {
    require_mapping(cumul, "cumul_tree");
    std::vector<int64_t> ids = node_id(node);
    py::object i = ops::index(index, "index must be an int, not ");
    KeyIndex idx = index_keys(cumul);
    py::object at = py::reinterpret_borrow<py::object>(node);
    while (ids.size() < n) {
        const auto* kids = children_in(idx, ids);
        if (!kids) return py::none();
        bool found = false;
        for (const auto& [r, key] : *kids) {
            py::object entry = ops::item(cumul, key);
            py::object start = entry_field(entry, 0, "offset", true);
            py::object size = entry_field(entry, 1, "size", true);
            if (ops::le(start, i) && ops::lt(i, ops::add(start, size))) {
                ids.push_back(r);
                at = key;
                found = true;
                break;
            }
        }
        if (!found) return py::none();
    }
    return ids.size() == n ? at : py::none();
}

py::object decode_dicts(py::handle cumul, py::handle desc, py::handle index, size_t n) {
    require_mapping(desc, "desc_tree");
    py::object i = ops::index(index, "index must be an int, not ");
    py::object leaf = node_for(cumul, py::tuple(), i, n);
    py::object entry = ops::item(cumul, leaf);  // KeyError(None) when no leaf holds the index
    py::object rest_obj = ops::sub(i, entry_field(entry, 0, "offset", true));
    orvane::bare_assert(ops::le(py::int_(0), rest_obj));
    py::object sets = entry_field(ops::item(desc, leaf), 2, "path sets", false);
    require_sequence(sets, "a tree entry's path sets");
    bool fits = true;
    i128 rest = index_value(rest_obj, fits);
    if (!fits) raise_too_large();
    std::vector<Positions> path;
    py::tuple held = snapshot(sets);
    for (py::handle set : held) path.push_back(read_position_list(set, "a path set"));
    std::vector<int64_t> chosen;
    for (size_t j = path.size(); j-- > 0;) {
        Positions available;
        for (int64_t v : path[j]) {
            if (std::find(chosen.begin(), chosen.end(), v) == chosen.end()) available.push_back(v);
        }
        if (available.empty()) {
            orvane::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
        }
        i128 len = static_cast<i128>(available.size());
        i128 digit = rest % len;
        chosen.push_back(available[static_cast<size_t>(digit)]);
        rest = (rest - digit) / len;
    }
    std::reverse(chosen.begin(), chosen.end());
    if (chosen.size() == 1) return py::int_(chosen[0]);
    py::tuple out(chosen.size());
    for (size_t j = 0; j < chosen.size(); ++j) out[j] = py::int_(chosen[j]);
    return out;
}

// True when the instance's class still has the method built here under `name`.
bool own_method(py::handle self, const char* name, const py::object& original) {
    py::object found = ops::type_of(self).attr(name);
    return found.is(original);
}

}  // namespace

void build_abstract_space(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = f.cls("AbstractCandidatesSpaceDescriptor", py::make_tuple(global(m, "ABC")), nullptr, orvane::abc_meta());
    c.abstractmethod("get_size", {"self"}, [](const Args&) -> py::object { return py::none(); });
    c.abstractmethod("get_candidate", {"self", "index"}, [](const Args&) -> py::object { return py::none(); });
    c.build();
}

void build_singleton_space(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = f.cls("SingletonCandidateSpaceDescriptor", py::make_tuple(global(m, "AbstractCandidatesSpaceDescriptor")));
    c.method("__init__", {"self", "candidate"}, [](const Args& a) -> py::object {
        a["self"].attr("candidate") = a["candidate"];
        return py::none();
    });
    c.method("get_size", {"self"}, [](const Args&) -> py::object { return py::int_(1); });
    c.method("get_candidate", {"self", "index"}, [](const Args& a) -> py::object {
        if (ops::eq(a["index"], py::int_(0))) return a["self"].attr("candidate");
        orvane::raise_object(PyExc_IndexError);
    });
    c.build();
}

void build_candidates_space(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = f.cls("CandidatesSpaceDescriptor", py::make_tuple(global(m, "AbstractCandidatesSpaceDescriptor")));
    // The methods whose native paths stand in for the Python-level steps while a subclass keeps
    // them unchanged.
    auto originals = std::make_shared<std::map<std::string, py::object>>();
    orvane::ClassRef ref = c.ref();

    c.method("__init__", {"self"}, [](const Args& a) -> py::object {
        a["self"].attr("matching_colids_by_arg") = py::dict();
        return py::none();
    });

    c.method("get_size", {"self"}, [originals](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object mapping = self.attr("matching_colids_by_arg");
        if (!ops::truth(mapping)) return py::int_(0);
        Py_ssize_t first = PyObject_Length(py::object(mapping[py::int_(0)]).ptr());
        if (first < 0) throw py::error_already_set();
        if (first == 0) return py::int_(0);
        if (!own_method(self, "_get_size", (*originals)["_get_size"])) return self.attr("_get_size")();
        return to_python(tree_of(self)->total);
    });

    c.method("_get_size", {"self"}, [originals](const Args& a) -> py::object {
        const py::object& self = a["self"];
        if (own_method(self, "get_tree_desc", (*originals)["get_tree_desc"]) &&
            own_method(self, "compute_cumul_left_tree_size", (*originals)["compute_cumul_left_tree_size"])) {
            return to_python(tree_of(self)->total);
        }
        py::object tree = self.attr("get_tree_desc")();
        py::object cumul = self.attr("compute_cumul_left_tree_size")(tree);
        return py::object(cumul[py::tuple()])[py::int_(1)];
    });

    c.method("add_dimension_spec", {"self", "matching_colids"}, [](const Args& a) -> py::object {
        py::object mapping = a["self"].attr("matching_colids_by_arg");
        Py_ssize_t n = PyObject_Length(mapping.ptr());
        if (n < 0) throw py::error_already_set();
        mapping[py::int_(n)] = a["matching_colids"];
        return py::none();
    });

    c.method("get_tree_desc", {"self"}, [](const Args& a) -> py::object {
        return a["self"].attr("_build_tree_desc")(0, py::list(), py::dict(), py::none());
    });

    c.method("_build_tree_desc", {"self", "arg_index", "colids_on_path", "current_tree", "current_node_id"},
             [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object tree = a["current_tree"];
        require_mapping(tree, "current_tree");
        bool fits = true;
        i128 k128 = index_value(a["arg_index"], fits);
        Lists l = read_lists(self);
        if (l.n > kMaxArguments) {
            orvane::raise(PyExc_ValueError, "a candidate space holds at most " + std::to_string(kMaxArguments) + " arguments");
        }
        std::vector<Positions> lists = l.raw;
        for (Positions& p : lists) normalise(p);
        if (!fits || k128 < 0 || k128 >= static_cast<i128>(lists.size())) return tree;
        size_t k = static_cast<size_t>(k128);
        if (k == 0) {
            const Positions& L0 = lists[0];
            py::list path;
            path.append(positions_list(L0));
            std::vector<int64_t> z{static_cast<int64_t>(L0.size())};
            py::tuple key = py::make_tuple(0);
            ops::set_item(tree, key, py::make_tuple(py::int_(L0.size()), py::int_(L0.size()), path, counts_tuple(z)));
            emit_children(tree, lists, 1, key, path, {L0}, z);
            return tree;
        }
        const py::object& node = a["current_node_id"];
        node_id(node);  // a tuple of ints
        py::object counts_obj = entry_field(ops::item(tree, node), 3, "choice counts", false);
        require_sequence(counts_obj, "a tree entry's choice counts");
        std::vector<int64_t> counts;
        py::tuple held = snapshot(counts_obj);
        for (py::handle item : held) {
            int64_t c = int_value(item, "a choice count");
            if (c < 0) orvane::raise(PyExc_ValueError, "a choice count cannot be negative");
            counts.push_back(c);
        }
        const py::object& path_obj = a["colids_on_path"];
        require_sequence(path_obj, "colids_on_path");
        py::list path = ops::to_list(path_obj);
        std::vector<Positions> sets;
        for (py::handle s : path) {
            sets.push_back(read_position_list(s, "a path set"));
            normalise(sets.back());  // searched as ascending sets; the caller's lists stay as given
        }
        if (sets.size() != k || counts.size() != k) {
            orvane::raise(PyExc_ValueError, "the path does not match the argument index");
        }
        emit_children(tree, lists, k, py::reinterpret_borrow<py::tuple>(node), path, sets, counts);
        return tree;
    });

    c.method("compute_cumul_left_tree_size", {"self", "tree"}, [](const Args& a) -> py::object {
        return a["self"].attr("_compute_cumul_left_tree_size")(a["tree"], py::tuple(), py::dict(), 0);
    });

    c.method("_compute_cumul_left_tree_size",
             {"self", "tree_desc", "current_node_id", "current_cumul_tree", "current_cumul"},
             [](const Args& a) -> py::object {
        size_t n = argument_count(a["self"]);
        return cumul_pass(a["tree_desc"], a["current_node_id"], a["current_cumul_tree"], a["current_cumul"], n);
    });

    c.method("_get_node_id", {"self", "cumul_tree", "current_node_id", "index"}, [](const Args& a) -> py::object {
        size_t n = argument_count(a["self"]);
        return node_for(a["cumul_tree"], a["current_node_id"], a["index"], n);
    });

    c.method("get_candidate", {"self", "index"}, [originals](const Args& a) -> py::object {
        const py::object& self = a["self"];
        if (own_method(self, "get_tree_desc", (*originals)["get_tree_desc"]) &&
            own_method(self, "compute_cumul_left_tree_size", (*originals)["compute_cumul_left_tree_size"]) &&
            own_method(self, "_get_candidate", (*originals)["_get_candidate"])) {
            std::shared_ptr<const Tree> t = tree_of(self);
            return decode(*t, a["index"]);
        }
        py::object tree = self.attr("get_tree_desc")();
        py::object cumul = self.attr("compute_cumul_left_tree_size")(tree);
        return self.attr("_get_candidate")(cumul, tree, a["index"]);
    });

    c.method("_get_candidate", {"self", "cumul_tree", "desc_tree", "index"}, [](const Args& a) -> py::object {
        size_t n = argument_count(a["self"]);
        return decode_dicts(a["cumul_tree"], a["desc_tree"], a["index"], n);
    });

    py::object cls = c.build();
    for (const char* name : {"_get_size", "get_tree_desc", "compute_cumul_left_tree_size", "_get_candidate"}) {
        (*originals)[name] = cls.attr(name);
    }
    (void)ref;
}

}  // namespace derivation_core
