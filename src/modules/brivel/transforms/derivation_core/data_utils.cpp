// The module's own DataUtils: dtype-name lists and categories, the in-place NaN and infinity
// zeroing of derived columns, the numeric test of a 2-D array, unique column names and lineage
// records; and resolve_basic_datatypes.
#include "derivation_core.hpp"

#include "orvane/dtype_names.hpp"
#include "orvane/kernels.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace derivation_core {
namespace {

namespace ops = orvane::ops;

// ---------------------------------------------------------------------------------------------
// NaN and infinity zeroing

// A float whose exponent bits are all set is NaN or an infinity.
template <class U, U Mask>
struct BitsFloat {
    using Unit = U;
    static constexpr size_t units = 1;  // units per element
    static bool bad(const char* p) {
        U v;
        std::memcpy(&v, p, sizeof(U));
        return (v & Mask) == Mask;
    }
    static bool is_bad_bits(U v) { return (v & Mask) == Mask; }
    // Any non-finite unit among n contiguous units (a loop the compiler vectorises).
    static bool any_bad(const U* p, size_t n) {
        int any = 0;
        for (size_t i = 0; i < n; ++i) any |= (p[i] & Mask) == Mask;
        return any != 0;
    }
};

using Half = BitsFloat<uint16_t, 0x7c00>;
using Single = BitsFloat<uint32_t, 0x7f800000u>;
using Double = BitsFloat<uint64_t, 0x7ff0000000000000ull>;

struct LongDouble {
    static bool bad(const char* p) {
        long double v;
        std::memcpy(&v, p, sizeof(long double));
        return !std::isfinite(v);
    }
};

// Zeroes the non-finite elements of a C- or F-contiguous buffer of n elements, each made of
// `parts` floats of type F (2 for complex numbers: an element with one non-finite part becomes 0).
// Without `fix` it only answers whether there is one.
// float64 runs are tested as doubles (|v| <= max): a 64-bit integer compare has no SSE2 vector
// form, so the bit test stays scalar there.
inline bool any_bad_double(const double* p, size_t n) {
    const double top = std::numeric_limits<double>::max();
    int any = 0;
    for (size_t i = 0; i < n; ++i) any |= !(std::fabs(p[i]) <= top);
    return any != 0;
}

inline void zero_bad_double(double* p, size_t n) {
    const double top = std::numeric_limits<double>::max();
    for (size_t i = 0; i < n; ++i) {
        double v = p[i];
        p[i] = std::fabs(v) <= top ? v : 0.0;
    }
}

template <class F>
bool flat_pass(char* data, size_t n, size_t parts, bool fix) {
    using U = typename F::Unit;
    if constexpr (std::is_same_v<F, BitsFloat<uint64_t, 0x7ff0000000000000ull>>) {
        if (parts == 1) {
            double* d = reinterpret_cast<double*>(data);
            bool found = false;
            for (size_t start = 0; start < n; start += 4096) {
                size_t len = std::min<size_t>(4096, n - start);
                if (!any_bad_double(d + start, len)) continue;
                found = true;
                if (!fix) return true;
                zero_bad_double(d + start, len);
            }
            return found;
        }
    }
    U* units = reinterpret_cast<U*>(data);
    const size_t total = n * parts;
    const size_t block = 4096 - (4096 % parts);
    bool found = false;
    for (size_t start = 0; start < total; start += block) {
        size_t len = std::min(block, total - start);
        if (!F::any_bad(units + start, len)) continue;
        found = true;
        if (!fix) return true;
        if (parts == 1) {
            // Branch-free, so that the compiler vectorises it: a non-finite unit becomes 0.
            U* block_units = units + start;
            for (size_t i = 0; i < len; ++i) {
                U v = block_units[i];
                block_units[i] = F::is_bad_bits(v) ? U(0) : v;
            }
            continue;
        }
        for (size_t e = start; e < start + len; e += parts) {
            bool b = false;
            for (size_t q = 0; q < parts; ++q) b = b || F::bad(reinterpret_cast<char*>(units + e + q));
            if (b) std::memset(units + e, 0, sizeof(U) * parts);
        }
    }
    return found;
}

// The same over any strides: `part_size` bytes per part, `parts` parts per element.
template <class Bad>
bool strided_pass(char* data, const py::ssize_t* shape, const py::ssize_t* strides, int ndim,
                  size_t part_size, size_t parts, bool fix, Bad bad) {
    if (ndim == 0) {
        bool b = false;
        for (size_t q = 0; q < parts; ++q) b = b || bad(data + q * part_size);
        if (b && fix) std::memset(data, 0, part_size * parts);
        return b;
    }
    bool found = false;
    for (py::ssize_t i = 0; i < shape[0]; ++i) {
        if (strided_pass(data + i * strides[0], shape + 1, strides + 1, ndim - 1, part_size, parts, fix, bad)) {
            found = true;
            if (!fix) return true;
        }
    }
    return found;
}

enum class Native { Unchanged, Done, Generic };

// The native zeroing of an exact numpy array of a float or complex dtype in native byte order.
// Integer and boolean arrays hold neither NaN nor infinities and come back as they are; every
// other array goes the generic way (numpy's own tests, with numpy's errors).
Native zero_native(py::handle obj) {
    py::object ndarray = orvane::import_from("numpy", "ndarray");
    if (!ops::type_of(obj).is(ndarray)) return Native::Generic;
    py::array arr = py::reinterpret_borrow<py::array>(obj);
    py::dtype dt = arr.dtype();
    char kind = dt.kind();
    if (kind == 'b' || kind == 'i' || kind == 'u') return Native::Unchanged;
    if (kind != 'f' && kind != 'c') return Native::Generic;
    char order = dt.byteorder();
    bool native_order = order == '=' || order == '|' ||
                        (order == '<' && PY_LITTLE_ENDIAN) || (order == '>' && !PY_LITTLE_ENDIAN);
    int flags = py::detail::array_proxy(arr.ptr())->flags;
    if (!native_order || !(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return Native::Generic;
    size_t item = static_cast<size_t>(dt.itemsize());
    size_t parts = kind == 'c' ? 2 : 1;
    size_t part_size = item / parts;
    if (part_size != 2 && part_size != 4 && part_size != 8 && part_size != sizeof(long double)) return Native::Generic;
    if (part_size == 2 && kind == 'c') return Native::Generic;

    const bool writable = arr.writeable();
    const int ndim = static_cast<int>(arr.ndim());
    std::vector<py::ssize_t> shape(arr.shape(), arr.shape() + ndim);
    std::vector<py::ssize_t> strides(arr.strides(), arr.strides() + ndim);
    char* data = static_cast<char*>(const_cast<void*>(arr.data()));
    const size_t n = static_cast<size_t>(arr.size());
    const bool contiguous = (flags & (py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_)) != 0;

    bool found = false;
    auto run = [&](bool fix) {
        if (contiguous && part_size != sizeof(long double)) {
            if (part_size == 2) found = flat_pass<Half>(data, n, parts, fix);
            else if (part_size == 4) found = flat_pass<Single>(data, n, parts, fix);
            else found = flat_pass<Double>(data, n, parts, fix);
            return;
        }
        switch (part_size) {
            case 2: found = strided_pass(data, shape.data(), strides.data(), ndim, 2, parts, fix, Half::bad); break;
            case 4: found = strided_pass(data, shape.data(), strides.data(), ndim, 4, parts, fix, Single::bad); break;
            case 8: found = strided_pass(data, shape.data(), strides.data(), ndim, 8, parts, fix, Double::bad); break;
            default: found = strided_pass(data, shape.data(), strides.data(), ndim, sizeof(long double), parts, fix, LongDouble::bad);
        }
    };
    const bool large = n >= (1u << 15);
    if (large) orvane::kernels::without_gil([&] { run(writable); });
    else run(writable);
    if (found && !writable) orvane::raise(PyExc_ValueError, "assignment destination is read-only");
    return Native::Done;
}

// mask = test(col); if mask.any(): col[test(col)] = 0
void zero_where(py::handle col, const py::object& test) {
    if (ops::truth(test(col).attr("any")())) {
        py::object mask = test(col);
        if (PyObject_SetItem(col.ptr(), mask.ptr(), py::int_(0).ptr()) < 0) throw py::error_already_set();
    }
}

}  // namespace

void def_resolve_basic_datatypes(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    f.def("resolve_basic_datatypes", {"datatypes"}, [m](const Args& a) -> py::object {
        py::list out;
        py::object get = global(m, "DataUtils").attr("get_basic_types");
        ops::for_each(a["datatypes"], [&](const py::object& item) { out.attr("extend")(get(item)); });
        return out;
    });
}

void build_data_utils(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = f.cls("DataUtils");
    c.staticmethod("NumericDataTypes", {}, [](const Args&) -> py::object { return orvane::numeric_dtype_names(); });
    c.staticmethod("IntDataTypes", {}, [](const Args&) -> py::object { return orvane::int_dtype_names(); });
    c.staticmethod("FloatDataTypes", {}, [](const Args&) -> py::object { return orvane::float_dtype_names(); });

    c.staticmethod("get_basic_types", {"cat"}, [m](const Args& a) -> py::object {
        return orvane::basic_dtype_names(global(m, "DataUtils"), a["cat"]);
    });

    c.staticmethod("replace_nan_and_inf", {"col"}, [m](const Args& a) -> py::object {
        const py::object& col = a["col"];
        if (zero_native(col) != Native::Generic) return col;
        py::object np = global(m, "np");
        zero_where(col, np.attr("isnan"));
        zero_where(col, np.attr("isinf"));
        return col;
    });

    c.staticmethod("all_feats_numeric", {"df"}, [m](const Args& a) -> py::object {
        const py::object& df = a["df"];
        py::object count = py::object(df.attr("shape"))[py::int_(1)];
        py::object range = py::module_::import("builtins").attr("range")(count);
        for (py::handle colid : range) {
            py::tuple key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), colid);
            try {
                py::object dtype = py::object(df[key]).attr("dtype");
                py::object names = global(m, "DataUtils").attr("NumericDataTypes")();
                if (!ops::contains(names, dtype)) return py::bool_(false);
            } catch (py::error_already_set& e) {
                if (!orvane::is_ordinary(e)) throw;
                py::object column = df[key];
                global(m, "logger").attr("debug")(column);
                throw;
            }
        }
        return py::bool_(true);
    });

    c.staticmethod("get_unique_column_name", {"proposed_name", "existing_name_list"}, [m](const Args& a) -> py::object {
        return orvane::unique_column_name(a["proposed_name"], a["existing_name_list"],
                                          global(m, "random").attr("randint"));
    });

    c.staticmethod("get_json_for_name", {"name"}, [m](const Args& a) -> py::object {
        py::dict record;
        record["featureName"] = ops::str(a["name"]);
        record[global(m, "JSON_TYPE_TOKEN")] = global(m, "JSON_TYPE_FEATURE_VALUE");
        return record;
    });

    c.staticmethod("build_json_objects", {"names", "name_to_json_map"}, [m](const Args& a) -> py::object {
        py::list out;
        py::object get = a["name_to_json_map"].attr("get");
        py::object record_of = global(m, "DataUtils").attr("get_json_for_name");
        ops::for_each(a["names"], [&](const py::object& name) { out.append(get(name, record_of(name))); });
        return out;
    });
    c.build();
}

}  // namespace derivation_core
