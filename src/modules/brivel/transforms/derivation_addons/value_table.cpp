#include "value_table.hpp"

#include "orvane/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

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

inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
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
    g.row_group.resize(static_cast<size_t>(n));
    std::vector<std::int64_t> order;  // first-seen group -> sorted position
    py::array distinct;
    visit_real(keys, [&](auto col) {
        using T = decltype(col[0]);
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
    const size_t n = g.row_group.size();
    if (agg == Agg::Count) {
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(k));
        std::int64_t* dst = out.mutable_data();
        std::copy(g.size.begin(), g.size.end(), dst);
        return std::move(out);
    }
    py::array result;
    visit_real(values, [&](auto col) {
        using T = decltype(col[0]);
        if (agg == Agg::Min || agg == Agg::Max) {
            const bool is_min = agg == Agg::Min;
            if constexpr (is_float_v<T>) {
                py::array_t<double> out(static_cast<py::ssize_t>(k));
                double* dst = out.mutable_data();
                without_gil([&] {
                    std::fill(dst, dst + k, std::numeric_limits<double>::quiet_NaN());
                    for (size_t i = 0; i < n; ++i) {
                        std::int64_t grp = g.row_group[i];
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
                        std::int64_t grp = g.row_group[i];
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
        without_gil([&] {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            if (agg == Agg::Mean) {
                // compensated sums, as pandas' group mean adds
                std::vector<double> sum(k, 0.0), comp(k, 0.0);
                std::vector<std::int64_t> cnt(k, 0);
                for (size_t i = 0; i < n; ++i) {
                    std::int64_t grp = g.row_group[i];
                    double v = static_cast<double>(col[static_cast<py::ssize_t>(i)]);
                    if (grp < 0 || std::isnan(v)) continue;
                    ++cnt[grp];
                    double y = v - comp[grp];
                    double t = sum[grp] + y;
                    comp[grp] = t - sum[grp] - y;
                    sum[grp] = t;
                }
                for (size_t j = 0; j < k; ++j) dst[j] = cnt[j] ? sum[j] / static_cast<double>(cnt[j]) : nan;
            } else if (agg == Agg::Std) {
                // Welford's running mean and sum of squared deviations, divisor n - 1
                std::vector<double> mean(k, 0.0), m2(k, 0.0);
                std::vector<std::int64_t> cnt(k, 0);
                for (size_t i = 0; i < n; ++i) {
                    std::int64_t grp = g.row_group[i];
                    double v = static_cast<double>(col[static_cast<py::ssize_t>(i)]);
                    if (grp < 0 || std::isnan(v)) continue;
                    ++cnt[grp];
                    double old = mean[grp];
                    mean[grp] += (v - old) / static_cast<double>(cnt[grp]);
                    m2[grp] += (v - mean[grp]) * (v - old);
                }
                for (size_t j = 0; j < k; ++j) dst[j] = cnt[j] > 1 ? std::sqrt(m2[j] / static_cast<double>(cnt[j] - 1)) : nan;
            } else {
                // values laid out group after group, then the middle by selection
                std::vector<std::int64_t> start(k + 1, 0);
                for (size_t j = 0; j < k; ++j) start[j + 1] = start[j] + g.size[j];
                std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
                std::vector<double> buf(static_cast<size_t>(start[k]));
                for (size_t i = 0; i < n; ++i) {
                    std::int64_t grp = g.row_group[i];
                    if (grp < 0) continue;
                    double v = static_cast<double>(col[static_cast<py::ssize_t>(i)]);
                    if (std::isnan(v)) continue;
                    buf[fill[grp]++] = v;
                }
                for (size_t j = 0; j < k; ++j) {
                    double* lo = buf.data() + start[j];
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

bool lookup(const py::array& index, const py::array& query, std::vector<std::int64_t>& pos, bool& any_missing) {
    Real ik = orvane::kernels::real_kind(index), qk = orvane::kernels::real_kind(query);
    if (!native_kind(ik) || !native_kind(qk) || index.ndim() != 1 || query.ndim() != 1) return false;
    const bool int_keys = orvane::kernels::is_integer(ik);
    py::ssize_t n = query.shape(0);
    pos.assign(static_cast<size_t>(n), -1);
    any_missing = false;
    Table table(static_cast<size_t>(index.shape(0)) + 1);
    std::vector<std::int64_t> where;  // key number -> its first position in the index
    visit_real(index, [&](auto col) {
        for (py::ssize_t i = 0; i < col.size; ++i) {
            if constexpr (is_float_v<decltype(col[0])>) {
                if (std::isnan(col[i])) continue;
            }
            if (static_cast<size_t>(table.insert(bits_of(col[i]))) == where.size()) where.push_back(i);
        }
    });
    visit_real(query, [&](auto col) {
        using T = decltype(col[0]);
        without_gil([&] {
            bool missing = false;
            for (py::ssize_t i = 0; i < n; ++i) {
                T v = col[i];
                std::int64_t id = -1;
                if constexpr (is_float_v<T>) {
                    double d = static_cast<double>(v);
                    if (int_keys) {
                        // a float finds an integer key of the same value
                        if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                            id = table.find(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
                    } else if (!std::isnan(d)) {
                        id = table.find(key_bits(d));
                    }
                } else {
                    id = int_keys ? table.find(bits_of(v)) : table.find(key_bits(static_cast<double>(v)));
                }
                pos[i] = id < 0 ? -1 : where[static_cast<size_t>(id)];
                missing |= id < 0;
            }
            any_missing = missing;
        });
    });
    return true;
}

py::array gather(const py::array& values, const std::vector<std::int64_t>& pos, bool any_missing, bool zero_fill) {
    const py::ssize_t n = static_cast<py::ssize_t>(pos.size());
    const py::ssize_t k = values.shape(0);
    py::array result;
    bool ok = visit_real(values, [&](auto col) {
        using T = decltype(col[0]);
        if (!any_missing || (zero_fill && !is_float_v<T>)) {
            py::array_t<T> out(n);
            T* dst = out.mutable_data();
            without_gil([&] {
                for (py::ssize_t i = 0; i < n; ++i) {
                    std::int64_t p = pos[i];
                    dst[i] = (p >= 0 && p < k) ? col[p] : T(0);
                }
            });
            result = out;
        } else {
            py::array_t<double> out(n);
            double* dst = out.mutable_data();
            const double fill = zero_fill ? 0.0 : std::numeric_limits<double>::quiet_NaN();
            without_gil([&] {
                for (py::ssize_t i = 0; i < n; ++i) {
                    std::int64_t p = pos[i];
                    dst[i] = (p >= 0 && p < k) ? static_cast<double>(col[p]) : fill;
                }
            });
            result = out;
        }
    });
    if (!ok) throw py::type_error("values of a numeric dtype expected");
    // the values' own dtype when it was kept (array_t<T> gives the native type of the same size)
    if (result.dtype().kind() == values.dtype().kind() && result.dtype().itemsize() == values.dtype().itemsize())
        result = py::reinterpret_steal<py::array>(result.attr("astype")(values.dtype(), py::arg("copy") = false).release());
    return result;
}

}  // namespace addons
