#include "value_table.hpp"

#include "orvane/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <type_traits>

namespace addons {

using orvane::kernels::Column;
using orvane::kernels::column_of;
using orvane::kernels::visit_real;
using orvane::kernels::without_gil;

namespace {

// Keys as 64-bit patterns: integers by value, doubles by their bits (-0.0 folded into 0.0).
inline std::uint64_t key_bits(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

// A full 64-bit finaliser: double keys differ in their high bits only, which a single multiply
// never carries down to the low bits that pick the slot.
inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Open addressing over distinct 64-bit keys, each mapped to its insertion number.
class Table {
public:
    explicit Table(size_t expected) {
        size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        slots_.assign(cap, Slot{0, -1});
        mask_ = cap - 1;
    }
    // The number of `key`, inserting it with number `size()` when new.
    std::int64_t insert(std::uint64_t key) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        size_t i = mix(key) & mask_;
        while (true) {
            Slot& s = slots_[i];
            if (s.id < 0) {
                s.key = key;
                s.id = static_cast<std::int64_t>(count_++);
                return s.id;
            }
            if (s.key == key) return s.id;
            i = (i + 1) & mask_;
        }
    }
    std::int64_t find(std::uint64_t key) const {
        size_t i = mix(key) & mask_;
        while (true) {
            const Slot& s = slots_[i];
            if (s.id < 0) return -1;
            if (s.key == key) return s.id;
            i = (i + 1) & mask_;
        }
    }
    size_t size() const { return count_; }

private:
    struct Slot {
        std::uint64_t key;
        std::int64_t id;
    };
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot{0, -1});
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.id < 0) continue;
            size_t i = mix(s.key) & mask_;
            while (slots_[i].id >= 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

template <typename T>
constexpr bool is_float_v = std::is_floating_point_v<T>;

template <typename T>
inline bool is_nan(T v) {
    if constexpr (is_float_v<T>) return std::isnan(v);
    else return false;
}

template <typename T>
inline std::uint64_t bits_of(T v) {
    if constexpr (is_float_v<T>) return key_bits(static_cast<double>(v));
    else return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// True, with *out = d, when d holds an integer of the int64 range; NaN and fractions give false.
// (Conversions only: std::trunc is a library call on the baseline instruction set.)
inline bool integral(double d, std::int64_t* out) {
    if (!(d > -9.2e18 && d < 9.2e18)) return false;
    auto v = static_cast<std::int64_t>(d);
    if (static_cast<double>(v) != d) return false;
    *out = v;
    return true;
}

// The span [lo, hi] of a column of integers (or of floats that all hold integers, NaN skipped),
// when it is small enough for a dense table (below `limit` slots and 2**24).
template <typename T>
bool dense_span(Column<T> col, std::int64_t& lo, std::int64_t& hi, std::int64_t limit) {
    py::ssize_t n = col.size;
    std::int64_t mn = INT64_MAX, mx = INT64_MIN;
    bool any = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        std::int64_t v;
        if constexpr (is_float_v<T>) {
            double d = static_cast<double>(col[i]);
            if (std::isnan(d)) continue;
            if (!integral(d, &v)) return false;
        } else {
            v = static_cast<std::int64_t>(col[i]);
        }
        any = true;
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
    }
    if (!any) return false;
    // the span in unsigned arithmetic: it may exceed the int64 range
    std::uint64_t span = static_cast<std::uint64_t>(mx) - static_cast<std::uint64_t>(mn);
    if (span >= static_cast<std::uint64_t>(limit) || span >= (1u << 24)) return false;
    lo = mn;
    hi = mx;
    return true;
}

// Grouping of an integer column by a dense table over its span: sorted keys come from one scan.
template <typename T>
bool group_dense(const py::array& arr, Column<T> col, Groups& g, py::array& distinct) {
    const py::ssize_t n = col.size;
    std::int64_t lo = 0, hi = 0;
    bool dense = false;
    std::vector<std::int64_t> slot_pos;
    std::vector<T> sorted;
    without_gil([&] {
        if (!dense_span(col, lo, hi, 2 * static_cast<std::int64_t>(n) + 4096)) return;
        dense = true;
        const size_t span = static_cast<size_t>(hi - lo) + 1;
        // one pass: each row's slot and the count per slot; slots become group positions after
        slot_pos.assign(span, 0);
        for (py::ssize_t i = 0; i < n; ++i) {
            if (is_nan(col[i])) continue;
            ++slot_pos[static_cast<size_t>(static_cast<std::int64_t>(col[i]) - lo)];
        }
        for (size_t k = 0; k < span; ++k) {
            std::int64_t c = slot_pos[k];
            if (c == 0) { slot_pos[k] = -1; continue; }
            slot_pos[k] = static_cast<std::int64_t>(sorted.size());
            sorted.push_back(static_cast<T>(lo + static_cast<std::int64_t>(k)));
            g.size.push_back(c);
        }
        g.remap.swap(slot_pos);
    });
    if (!dense) return false;
    g.key_column = arr;
    g.lo = lo;
    py::array_t<T> out(static_cast<py::ssize_t>(sorted.size()));
    std::copy(sorted.begin(), sorted.end(), out.mutable_data());
    distinct = out;
    return true;
}

}  // namespace

bool native_kind(Real k) {
    return k != Real::None && k != Real::U64 && k != Real::F32;
}

py::array column(const py::array& arr, py::ssize_t j) {
    if (arr.ndim() == 1) return arr;
    py::object col = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
    return py::reinterpret_borrow<py::array>(col);
}

Groups group_rows(const py::array& keys) {
    Groups g;
    py::ssize_t n = keys.shape(0);
    g.rows = static_cast<size_t>(n);
    std::vector<std::int64_t> order;  // first-seen group -> sorted position
    py::array distinct;
    visit_real(keys, [&](auto col) {
        using T = decltype(col[0]);
        if (group_dense(keys, col, g, distinct)) return;
        g.row_group.resize(static_cast<size_t>(n));
        std::vector<T> firsts;
        without_gil([&] {
            Table table(1024);
            for (py::ssize_t i = 0; i < n; ++i) {
                T v = col[i];
                if (is_nan(v)) { g.row_group[i] = -1; continue; }
                std::int64_t id = table.insert(bits_of(v));
                if (static_cast<size_t>(id) == firsts.size()) {
                    firsts.push_back(v);
                    g.size.push_back(0);
                }
                g.row_group[i] = id;
                ++g.size[id];
            }
            // sorted positions of the groups, then rows renumbered by them
            std::vector<std::int64_t> by_key(firsts.size());
            std::iota(by_key.begin(), by_key.end(), 0);
            std::sort(by_key.begin(), by_key.end(), [&](std::int64_t a, std::int64_t b) { return firsts[a] < firsts[b]; });
            order.assign(firsts.size(), 0);
            for (size_t p = 0; p < by_key.size(); ++p) order[by_key[p]] = static_cast<std::int64_t>(p);
            for (auto& r : g.row_group) if (r >= 0) r = order[r];
            std::vector<std::int64_t> sizes(g.size.size());
            for (size_t k = 0; k < g.size.size(); ++k) sizes[order[k]] = g.size[k];
            g.size.swap(sizes);
        });
        py::array_t<T> out(static_cast<py::ssize_t>(firsts.size()));
        T* dst = out.mutable_data();
        for (size_t k = 0; k < firsts.size(); ++k) dst[order[k]] = firsts[k];
        distinct = out;
    });
    // the dtype of the key column itself (array_t<T> gives the native type of the same size)
    g.keys = py::reinterpret_steal<py::array>(distinct.attr("astype")(keys.dtype()).release());
    return g;
}

py::array aggregate(const Groups& g, const py::array& values, Agg agg) {
    const size_t k = g.size.size();
    const size_t n = g.rows;
    if (agg == Agg::Count) {
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(k));
        std::int64_t* dst = out.mutable_data();
        std::copy(g.size.begin(), g.size.end(), dst);
        return std::move(out);
    }
    py::array result;
    // rows read through the key column must see it with the values' element type
    const bool dense = !g.remap.empty();
    if (dense && orvane::kernels::real_kind(g.key_column) != orvane::kernels::real_kind(values)) {
        Groups same = g;
        same.key_column = py::reinterpret_steal<py::array>(g.key_column.attr("astype")(values.dtype()).release());
        return aggregate(same, values, agg);
    }
    visit_real(values, [&](auto col) {
        using T = decltype(col[0]);
        Column<T> keys{};
        if (dense) keys = column_of<T>(g.key_column);
        // the group position of row i, -1 for a row without a key
        auto group_of = [&](size_t i) -> std::int64_t {
            if (!dense) return g.row_group[i];
            T kv = keys[static_cast<py::ssize_t>(i)];
            if (is_nan(kv)) return -1;
            return g.remap[static_cast<size_t>(static_cast<std::int64_t>(kv) - g.lo)];
        };
        if (agg == Agg::Min || agg == Agg::Max) {
            const bool is_min = agg == Agg::Min;
            if constexpr (is_float_v<T>) {
                py::array_t<double> out(static_cast<py::ssize_t>(k));
                double* dst = out.mutable_data();
                without_gil([&] {
                    std::fill(dst, dst + k, std::numeric_limits<double>::quiet_NaN());
                    for (size_t i = 0; i < n; ++i) {
                        std::int64_t grp = group_of(i);
                        double v = col[static_cast<py::ssize_t>(i)];
                        if (grp < 0 || std::isnan(v)) continue;
                        double& cur = dst[grp];
                        if (std::isnan(cur) || (is_min ? v < cur : v > cur)) cur = v;
                    }
                });
                result = out;
            } else {
                py::array_t<T> out(static_cast<py::ssize_t>(k));
                T* dst = out.mutable_data();
                without_gil([&] {
                    std::vector<char> seen(k, 0);
                    for (size_t i = 0; i < n; ++i) {
                        std::int64_t grp = group_of(i);
                        if (grp < 0) continue;
                        T v = col[static_cast<py::ssize_t>(i)];
                        if (!seen[grp] || (is_min ? v < dst[grp] : v > dst[grp])) dst[grp] = v;
                        seen[grp] = 1;
                    }
                });
                result = out;
            }
            return;
        }
        py::array_t<double> out(static_cast<py::ssize_t>(k));
        double* dst = out.mutable_data();
        py::array_t<double> median_arr(agg == Agg::Median ? static_cast<py::ssize_t>(n) : 0);
        double* median_buf = median_arr.mutable_data();
        // each(f): f(group, value) for every row with a key and a value that is not NaN
        auto each = [&](auto&& f) {
            for (size_t i = 0; i < n; ++i) {
                std::int64_t grp = group_of(i);
                double v = static_cast<double>(col[static_cast<py::ssize_t>(i)]);
                if (grp >= 0 && !std::isnan(v)) f(static_cast<size_t>(grp), v);
            }
        };
        without_gil([&] {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            if (agg == Agg::Mean) {
                // compensated sums, as pandas' group mean adds; an infinite value makes the
                // compensation NaN, which is dropped so that the sum stays infinite
                std::vector<double> sum(k, 0.0), comp(k, 0.0);
                std::vector<std::int64_t> cnt(k, 0);
                each([&](size_t grp, double v) {
                    ++cnt[grp];
                    double y = v - comp[grp];
                    double t = sum[grp] + y;
                    double c = t - sum[grp] - y;
                    comp[grp] = std::isnan(c) ? 0.0 : c;
                    sum[grp] = t;
                });
                for (size_t j = 0; j < k; ++j) dst[j] = cnt[j] ? sum[j] / static_cast<double>(cnt[j]) : nan;
            } else if (agg == Agg::Std) {
                // Welford's running mean and sum of squared deviations, divisor n - 1
                std::vector<double> mean(k, 0.0), m2(k, 0.0);
                std::vector<std::int64_t> cnt(k, 0);
                each([&](size_t grp, double v) {
                    ++cnt[grp];
                    double old = mean[grp];
                    mean[grp] += (v - old) / static_cast<double>(cnt[grp]);
                    m2[grp] += (v - mean[grp]) * (v - old);
                });
                for (size_t j = 0; j < k; ++j) dst[j] = cnt[j] > 1 ? std::sqrt(m2[j] / static_cast<double>(cnt[j] - 1)) : nan;
            } else {
                // values laid out group after group, then the middle by selection
                std::vector<std::int64_t> start(k + 1, 0);
                for (size_t j = 0; j < k; ++j) start[j + 1] = start[j] + g.size[j];
                std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
                double* buf = median_buf;
                each([&](size_t grp, double v) { buf[fill[grp]++] = v; });
                for (size_t j = 0; j < k; ++j) {
                    double* lo = buf + start[j];
                    std::int64_t m = fill[j] - start[j];
                    if (m == 0) { dst[j] = nan; continue; }
                    double* mid = lo + m / 2;
                    std::nth_element(lo, mid, lo + m);
                    if (m % 2) {
                        dst[j] = *mid;
                    } else {
                        double below = *std::max_element(lo, mid);
                        dst[j] = (*mid + below) / 2.0;
                    }
                }
            }
        });
        result = out;
    });
    return result;
}

namespace {

// Finds the position of a value among the keys of a fitted index: a dense table for integer keys
// over a small span, else the hash table.
class KeyFinder {
public:
    explicit KeyFinder(const py::array& index) : int_keys_(orvane::kernels::is_integer(orvane::kernels::real_kind(index))) {
        visit_real(index, [&](auto col) {
            if (dense_span(col, lo_, hi_, 4 * static_cast<std::int64_t>(col.size) + 4096)) {
                dense_.assign(static_cast<size_t>(hi_ - lo_) + 1, -1);
                for (py::ssize_t i = col.size - 1; i >= 0; --i) {
                    if (is_nan(col[i])) continue;
                    dense_[static_cast<size_t>(static_cast<std::int64_t>(col[i]) - lo_)] = i;
                }
                return;
            }
            table_ = std::make_unique<Table>(static_cast<size_t>(col.size) + 1);
            for (py::ssize_t i = 0; i < col.size; ++i) {
                if (is_nan(col[i])) continue;
                if (static_cast<size_t>(table_->insert(bits_of(col[i]))) == where_.size()) where_.push_back(i);
            }
        });
    }

    template <typename T>
    std::int64_t find(T v) const {
        if constexpr (is_float_v<T>) {
            double d = static_cast<double>(v);
            if (std::isnan(d)) return -1;
            if (int_keys_ || !dense_.empty()) {
                // a float finds an integer key of the same value
                std::int64_t w;
                if (!integral(d, &w)) return -1;
                if (!dense_.empty()) return find_int(w);
                return find_bits(static_cast<std::uint64_t>(w));
            }
            return find_bits(key_bits(d));
        } else if constexpr (std::is_unsigned_v<T>) {
            if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(INT64_MAX)) return -1;
            auto w = static_cast<std::int64_t>(v);
            if (!dense_.empty()) return find_int(w);
            return int_keys_ ? find_bits(static_cast<std::uint64_t>(w)) : find_bits(key_bits(static_cast<double>(v)));
        } else {
            auto w = static_cast<std::int64_t>(v);
            if (!dense_.empty()) return find_int(w);
            return int_keys_ ? find_bits(static_cast<std::uint64_t>(w)) : find_bits(key_bits(static_cast<double>(v)));
        }
    }

private:
    std::int64_t find_int(std::int64_t w) const {
        return (w >= lo_ && w <= hi_) ? dense_[static_cast<size_t>(w - lo_)] : -1;
    }
    std::int64_t find_bits(std::uint64_t b) const {
        if (!table_) return -1;
        std::int64_t id = table_->find(b);
        return id < 0 ? -1 : where_[static_cast<size_t>(id)];
    }
    bool int_keys_;
    std::int64_t lo_ = 0, hi_ = -1;
    std::vector<std::int64_t> dense_;
    std::unique_ptr<Table> table_;
    std::vector<std::int64_t> where_;
};

}  // namespace

py::object lookup_values(const py::array& index, const py::array& values, const py::array& query, bool zero_fill) {
    Real ik = orvane::kernels::real_kind(index), qk = orvane::kernels::real_kind(query);
    Real vk = orvane::kernels::real_kind(values);
    if (!native_kind(ik) || !native_kind(qk) || !native_kind(vk) || index.ndim() != 1 || query.ndim() != 1 ||
        values.ndim() != 1 || values.shape(0) != index.shape(0))
        return py::object();
    const KeyFinder finder(index);
    const py::ssize_t n = query.shape(0);
    py::object result;
    visit_real(values, [&](auto vcol) {
        using V = decltype(vcol[0]);
        visit_real(query, [&](auto qcol) {
            if (is_float_v<V> || zero_fill) {
                // one pass: floats take NaN (or 0) for an unseen value, counts take 0
                using O = std::conditional_t<is_float_v<V>, double, V>;
                const O fill = zero_fill ? O(0) : static_cast<O>(std::numeric_limits<double>::quiet_NaN());
                py::array_t<O> out(n);
                O* dst = out.mutable_data();
                without_gil([&] {
                    for (py::ssize_t i = 0; i < n; ++i) {
                        std::int64_t p = finder.find(qcol[i]);
                        dst[i] = p >= 0 ? static_cast<O>(vcol[p]) : fill;
                    }
                });
                result = std::move(out);
                return;
            }
            // integer aggregates keep their type unless a value is unseen (then float64 with NaN)
            py::array_t<V> out(n);
            V* dst = out.mutable_data();
            bool missing = false;
            without_gil([&] {
                for (py::ssize_t i = 0; i < n; ++i) {
                    std::int64_t p = finder.find(qcol[i]);
                    if (p < 0) { missing = true; break; }
                    dst[i] = vcol[p];
                }
            });
            if (!missing) { result = std::move(out); return; }
            py::array_t<double> wide(n);
            double* wdst = wide.mutable_data();
            without_gil([&] {
                for (py::ssize_t i = 0; i < n; ++i) {
                    std::int64_t p = finder.find(qcol[i]);
                    wdst[i] = p >= 0 ? static_cast<double>(vcol[p]) : std::numeric_limits<double>::quiet_NaN();
                }
            });
            result = std::move(wide);
        });
    });
    // the values' own dtype where it was kept (array_t<T> gives the native type of the same size)
    py::array r = py::reinterpret_borrow<py::array>(result);
    if (r.dtype().kind() == values.dtype().kind() && r.dtype().itemsize() == values.dtype().itemsize())
        result = r.attr("astype")(values.dtype(), py::arg("copy") = false);
    return result;
}

}  // namespace addons
