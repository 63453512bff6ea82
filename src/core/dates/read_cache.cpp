// The read cache: the native reads of the last columns read, kept for the later steps of a call.
#include "reader.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/errors.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace orvane::dates {
namespace detail {
namespace {

// The native reads of the last columns read, so that a column read by the date detection, then
// by a transformer's fit, is read once. An entry holds a reference to every cell it read, in
// order: a column whose cells are the very same objects (which cannot have been replaced by
// others at the same addresses while the entry holds them) holds the same values, as the cells
// the reader accepts (texts, floats, None, Timestamps, datetimes) are immutable, so its read is
// the entry's. An entry is dropped when the array owning the cells' buffer is freed (a weak
// reference's callback), when a transformer's parse takes it, or when newer reads push it out.
// Reads kept beyond the library call that made them stay within kRetainedBytes.
struct CachedRead {
    std::shared_ptr<const kernels::HeldCells> cells;  // the cells read, in order
    py::object owner_ref;                      // weak reference to the array owning the buffer
    Parsed parsed;                             // `wall` left empty: it is `utc` moved by wall_shift
    std::int64_t wall_shift = 0;
    NativeInfo info;

    std::size_t held() const { return cells ? static_cast<std::size_t>(cells->size()) : 0; }
    std::size_t bytes() const {
        return held() * sizeof(PyObject*) + (parsed.utc.size() + parsed.wall.size()) * sizeof(std::int64_t);
    }

    // Keeps `p`; false when its wall-clock times are not its instants moved by one shift.
    bool keep(const Parsed& p) {
        if (p.wall.size() != p.utc.size() || p.fields || p.index) return false;
        std::optional<std::int64_t> shift;
        for (std::size_t i = 0; i < p.utc.size(); ++i) {
            if (p.utc[i] == civil::kNaT) continue;
            const std::int64_t d = p.wall[i] - p.utc[i];
            if (!shift) shift = d;
            else if (d != *shift) return false;
        }
        wall_shift = shift.value_or(0);
        parsed.utc = p.utc;
        parsed.aware = p.aware;
        parsed.has_nat = p.has_nat;
        return true;
    }

    // The read kept, whole again.
    void restore(Parsed& p, bool move) {
        if (move) p.utc = std::move(parsed.utc);
        else p.utc = parsed.utc;
        p.aware = parsed.aware;
        p.has_nat = parsed.has_nat;
        p.wall = p.utc;
        if (wall_shift != 0)
            for (std::int64_t& w : p.wall)
                if (w != civil::kNaT) w += wall_shift;
    }
};

constexpr std::size_t kCachedColumns = 32;
constexpr std::size_t kCachedCells = std::size_t(1) << 23;  // within one call: about 130 MB of reads at most
constexpr std::size_t kRetainedBytes = std::size_t(8) << 20;  // kept past the outermost call

struct ReadCache {
    std::vector<std::unique_ptr<CachedRead>> entries;
    int depth = 0;  // ReadScopes open
};

ReadCache& read_cache() {
    static ReadCache* cache = nullptr;
    if (cache) return *cache;
    static const char* const kName = "orvane_libs.dates.read_cache/2";
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (shared) {
        PyObject* capsule = PyDict_GetItemString(shared, kName);  // borrowed, no error raised
        if (capsule && PyCapsule_IsValid(capsule, kName)) {
            cache = static_cast<ReadCache*>(PyCapsule_GetPointer(capsule, kName));
            if (cache) return *cache;
            PyErr_Clear();
        }
    }
    auto* own = new ReadCache();
    if (shared) {
        PyObject* capsule = PyCapsule_New(own, kName, nullptr);
        if (!capsule || PyDict_SetItemString(shared, kName, capsule) < 0) PyErr_Clear();  // a cache of this module only
        Py_XDECREF(capsule);
    }
    cache = own;
    return *cache;
}

// Whether the array a weak reference points at has been freed (PyWeakref_GetObject is
// deprecated from Python 3.13, which brings PyWeakref_GetRef).
bool owner_gone(const py::object& ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    const int found = PyWeakref_GetRef(ref.ptr(), &target);
    if (found < 0) {
        PyErr_Clear();
        return false;
    }
    Py_XDECREF(target);  // the owner is alive and held elsewhere: this frees nothing
    return found == 0;
#else
    return PyWeakref_GetObject(ref.ptr()) == Py_None;
#endif
}

void drop_dead_reads() {
    auto& entries = read_cache().entries;
    // Moved out first: releasing the cells runs no Python code, but keep the list consistent
    // while it happens.
    std::vector<std::unique_ptr<CachedRead>> dead;
    for (auto it = entries.begin(); it != entries.end();) {
        if (owner_gone((*it)->owner_ref)) {
            dead.push_back(std::move(*it));
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

PyObject* owner_gone_callback() {
    static PyObject* callback = [] {
        py::cpp_function f([](py::handle) { drop_dead_reads(); });
        return f.release().ptr();
    }();
    return callback;
}

// The array owning the buffer of a view (numpy keeps a view's base at the owner).
py::object buffer_owner(const py::array& arr) {
    py::array cur = arr;
    for (int depth = 0; depth < 64; ++depth) {
        py::object base = cur.base();
        if (!base || !py::isinstance<py::array>(base)) break;
        cur = py::reinterpret_borrow<py::array>(base);
    }
    return std::move(cur);
}

// Drops the oldest reads until those left take at most kRetainedBytes (no Python code runs:
// the cells released are texts, floats and date-time values held by their array as well, or
// freed without callbacks).
void trim_reads() noexcept {
    auto& entries = read_cache().entries;
    std::size_t total = 0;
    for (const auto& e : entries) total += e->bytes();
    std::vector<std::unique_ptr<CachedRead>> dropped;
    while (!entries.empty() && total > kRetainedBytes) {
        total -= entries.front()->bytes();
        dropped.push_back(std::move(entries.front()));
        entries.erase(entries.begin());
    }
}

// The cached entry whose cells are the column's cells, or the end of the list.
std::vector<std::unique_ptr<CachedRead>>::iterator find_read(const py::array& arr) {
    auto& entries = read_cache().entries;
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0);
    const char* base = static_cast<const char*>(arr.data());
    for (auto it = entries.end(); it != entries.begin();) {
        --it;
        if (!(*it)->cells || (*it)->cells->size() != n) continue;
        const kernels::HeldCells& cells = *(*it)->cells;
        bool same = true;
        for (py::ssize_t i = 0; i < n && same; ++i)
            same = *reinterpret_cast<PyObject* const*>(base + i * stride) == cells[i];
        if (same) return it;
    }
    return entries.end();
}

}  // namespace

// The native read of a 1-D object column, through the cache. `take`: the entry found is
// removed (the caller is the read's last user).
bool read_native_cached(py::handle column, Parsed& p, NativeInfo* info, bool take) {
    py::array arr;
    if (!is_object_column(column, arr)) return false;
    const py::ssize_t n = arr.shape(0);
    if (n == 0) return read_native(column, p, info);
    auto& entries = read_cache().entries;
    auto it = find_read(arr);
    if (it != entries.end()) {
        if (info) *info = (*it)->info;
        if (take) {
            std::unique_ptr<CachedRead> entry = std::move(*it);
            entries.erase(it);
            entry->restore(p, true);
        } else {
            (*it)->restore(p, false);
        }
        return true;
    }
    NativeInfo own;
    std::shared_ptr<const kernels::HeldCells> held;
    if (!read_native(column, p, &own, &held)) return false;
    if (info) *info = own;
    if (take || static_cast<std::size_t>(n) > kCachedCells || !held) return true;
    auto entry = std::make_unique<CachedRead>();
    py::object owner = buffer_owner(arr);
    PyObject* ref = PyWeakref_NewRef(owner.ptr(), owner_gone_callback());
    if (!ref) {
        PyErr_Clear();  // an owner without weak references: no caching
        return true;
    }
    entry->owner_ref = py::reinterpret_steal<py::object>(ref);
    // Creating the reference may have run the garbage collector: the entry is kept only while
    // the array holds the very cells read.
    if (!is_object_column(column, arr) ||
        !holds_cells(arr, static_cast<const char*>(arr.data()), arr.shape(0), arr.strides(0), *held))
        return true;
    if (!entry->keep(p)) return true;
    entry->cells = std::move(held);
    entry->info = own;
    std::size_t total = static_cast<std::size_t>(n);
    for (const auto& e : entries) total += e->held();
    std::vector<std::unique_ptr<CachedRead>> evicted;
    while (!entries.empty() && (entries.size() >= kCachedColumns || total > kCachedCells)) {
        total -= entries.front()->held();
        evicted.push_back(std::move(entries.front()));
        entries.erase(entries.begin());
    }
    entries.push_back(std::move(entry));
    if (read_cache().depth == 0) trim_reads();
    return true;
}

}  // namespace detail

ReadScope::ReadScope() { ++detail::read_cache().depth; }

ReadScope::~ReadScope() {
    detail::ReadCache& cache = detail::read_cache();
    if (--cache.depth <= 0) {
        cache.depth = 0;
        detail::trim_reads();
    }
}

bool cached_read_info(py::handle column, NativeInfo& info) {
    py::array arr;
    if (!detail::is_object_column(column, arr) || arr.shape(0) == 0) return false;
    auto it = detail::find_read(arr);
    if (it == detail::read_cache().entries.end()) return false;
    info = (*it)->info;
    return true;
}

}  // namespace orvane::dates
