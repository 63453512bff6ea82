// distance, m_distance, speed, cube and sigmoid: one fused loop per call over numeric columns,
// without the GIL; the expression itself (numpy / pandas / the interpreter's numbers) otherwise.
#include "formulas.hpp"
#include "operands.hpp"

#include "orvane/compat.hpp"
#include "orvane/kernels.hpp"
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace formulas {

namespace ops = orvane::ops;
using orvane::kernels::Column;
using orvane::kernels::column_of;
using orvane::kernels::without_gil;

namespace {

py::object num(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object mul(py::handle a, py::handle b) { return num(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return num(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object absolute(py::handle a) { return num(PyNumber_Absolute(a.ptr())); }
py::object power(py::handle a, py::handle b) { return num(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }

template <typename T>
void distance_loop(Column<T> a, Column<T> b, Column<T> c, Column<T> d, T* out, py::ssize_t n, bool manhattan) {
    if (manhattan) {
        for (py::ssize_t i = 0; i < n; ++i) out[i] = std::abs(a[i] - c[i]) + std::abs(b[i] - d[i]);
    } else {
        for (py::ssize_t i = 0; i < n; ++i) {
            T dx = a[i] - c[i], dy = b[i] - d[i];
            out[i] = std::sqrt(dx * dx + dy * dy);
        }
    }
}

bool all_float(const Operands& o) {
    for (const Operand& op : o.items)
        if (!orvane::kernels::is_float(op.kind)) return false;
    return true;
}

bool all_kind(const Operands& o, Real k) {
    for (const Operand& op : o.items)
        if (op.kind != k) return false;
    return true;
}

// One-dimensional view of an array of any dimension (a copy only when it is not contiguous), and
// the shape to give the result back.
py::array flat(const py::array& arr) {
    return py::reinterpret_steal<py::array>(arr.attr("reshape")(-1).release());
}

// A contiguous float64 copy of a one-dimensional real numeric array (numpy's conversion).
py::array as_contiguous_f64(const py::array& arr) {
    static py::object ascontiguousarray = orvane::import_from("numpy", "ascontiguousarray");
    static py::object float64 = orvane::import_from("numpy", "float64");
    return py::reinterpret_steal<py::array>(ascontiguousarray(arr, float64).release());
}

// 1 / (1 + exp(-x)) for float64, as SciPy's expit computes it (the same libm exp), so the
// results are the same numbers.
void sigmoid_f64(const double* src, double* dst, py::ssize_t n) {
    for (py::ssize_t i = 0; i < n; ++i) dst[i] = 1.0 / (1.0 + std::exp(-src[i]));
}

}  // namespace

py::object distance(const py::module_& mod, py::handle lat1, py::handle long1, py::handle lat2,
                    py::handle long2, bool manhattan) {
    Operands o;
    if (read_operands({lat1, long1, lat2, long2}, o) && all_float(o)) {
        bool single = all_kind(o, Real::F32);
        if (!single)
            for (Operand& op : o.items)
                if (op.kind == Real::F32) { op.arr = as_type(mod, op.arr, "float64"); op.kind = Real::F64; }
        py::ssize_t n = o.size;
        py::array result;
        auto run = [&](auto zero) {
            using T = decltype(zero);
            py::array_t<T> out(n);
            T* dst = out.mutable_data();
            auto a = column_of<T>(o.items[0].arr), b = column_of<T>(o.items[1].arr);
            auto c = column_of<T>(o.items[2].arr), d = column_of<T>(o.items[3].arr);
            without_gil([&] { distance_loop<T>(a, b, c, d, dst, n, manhattan); });
            result = out;
        };
        if (single) run(0.0f); else run(0.0);
        py::object name = match_name(match_name(o.items[0].name, o.items[2].name),
                                     match_name(o.items[1].name, o.items[3].name));
        return finish(mod, o, result, name);
    }
    py::object dlat = ops::sub(lat1, lat2), dlong = ops::sub(long1, long2);
    if (manhattan) return ops::add(absolute(dlat), absolute(dlong));
    return power(ops::add(mul(dlat, dlat), mul(dlong, dlong)), py::float_(0.5));
}

py::object speed(const py::module_& mod, py::handle d, py::handle time1, py::handle time2) {
    Operands o;
    if (read_operands({d, time1, time2}, o)) {
        Real dk = o.items[0].kind, k1 = o.items[1].kind, k2 = o.items[2].kind;
        bool int_times = k1 == Real::I64 && k2 == Real::I64 &&
                         (dk == Real::F64 || dk == Real::F32 || dk == Real::I64 || dk == Real::I32);
        bool float_all = dk == Real::F64 && k1 == Real::F64 && k2 == Real::F64;
        if (int_times || float_all) {
            if (dk != Real::F64) o.items[0].arr = as_type(mod, o.items[0].arr, "float64");
            py::ssize_t n = o.size;
            py::array_t<double> out(n);
            double* dst = out.mutable_data();
            auto dist = column_of<double>(o.items[0].arr);
            if (int_times) {
                auto t1 = column_of<std::int64_t>(o.items[1].arr), t2 = column_of<std::int64_t>(o.items[2].arr);
                without_gil([&] {
                    for (py::ssize_t i = 0; i < n; ++i) {
                        // numpy's int64 subtraction wraps; unsigned arithmetic does the same without UB
                        auto diff = static_cast<std::int64_t>(static_cast<std::uint64_t>(t2[i]) -
                                                              static_cast<std::uint64_t>(t1[i]));
                        dst[i] = dist[i] / static_cast<double>(diff);
                    }
                });
            } else {
                auto t1 = column_of<double>(o.items[1].arr), t2 = column_of<double>(o.items[2].arr);
                without_gil([&] {
                    for (py::ssize_t i = 0; i < n; ++i) dst[i] = dist[i] / (t2[i] - t1[i]);
                });
            }
            py::object name = match_name(o.items[0].name, match_name(o.items[2].name, o.items[1].name));
            return finish(mod, o, out, name);
        }
    }
    return div(d, ops::sub(time2, time1));
}

namespace {

// Applies body(values, kind, n) -> 1-D result to a real numeric array of any shape (seen as one
// dimension) and gives the result the array's shape; null for other dtypes.
template <typename F>
py::object elementwise(const py::array& arr, F&& body) {
    Real kind = orvane::kernels::real_kind(arr);
    if (kind == Real::None) return py::object();
    py::array src = arr.ndim() == 1 ? arr : flat(arr);
    py::array result = body(src, kind, src.shape(0));
    if (arr.ndim() != 1) result = py::reinterpret_steal<py::array>(result.attr("reshape")(arr.attr("shape")).release());
    return std::move(result);
}

// a * b as the exact sum hi + lo (no overflow or underflow assumed).
inline void exact_product(double a, double b, double& hi, double& lo) {
    hi = a * b;
#ifdef __FMA__
    lo = std::fma(a, b, -hi);
#else
    // Dekker's product: without FMA instructions the compiler cannot fuse these steps
    constexpr double split = 134217729.0;  // 2**27 + 1
    double ca = split * a, cb = split * b;
    double ah = ca - (ca - a), al = a - ah;
    double bh = cb - (cb - b), bl = b - bh;
    lo = ((ah * bh - hi) + ah * bl + al * bh) + al * bl;
#endif
}

// v**3 as the C library's pow(v, 3.0) gives it, which is what numpy's power loop calls. The exact
// cube is (s + se) * v with s + se = v * v, that is p + pe + se * v with p + pe = s * v; p is
// corrected by that remainder in one rounding. When the result lies less than 0.44 units in the
// last place from the exact cube, pow (off by at most 0.54 units) rounds to it as well. Near a
// halfway point, at a power of two, and outside the normal range the library's pow decides.
inline double cube_f64(double v) {
    double s, se, p, pe;
    exact_product(v, v, s, se);
    exact_product(s, v, p, pe);
    double remainder = pe + se * v;
    double q = p + remainder;
    double residual = remainder - (q - p);  // exact cube - q, to about 2**-100 of q
    p = q;
    double ap = std::fabs(p);
    if (!(ap >= 0x1p-960 && ap < 0x1p+900)) return std::pow(v, 3.0);
    std::uint64_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    if ((bits & 0x000FFFFFFFFFFFFFULL) == 0) return std::pow(v, 3.0);
    std::uint64_t exp_bits = bits & 0x7FF0000000000000ULL;
    double scale;
    std::memcpy(&scale, &exp_bits, sizeof scale);  // 2**exponent of p
    if (std::fabs(residual) < 0.44 * 0x1p-52 * scale) return p;
    return std::pow(v, 3.0);
}

// Cubes of a real numeric array with numpy's power(x, 3) semantics: the array's own dtype, integers
// wrapping around on overflow, floats as the C library's pow rounds them.
py::array cube_values(const py::array& src, Real kind, py::ssize_t n) {
    py::array result;
    orvane::kernels::visit_real(src, [&](auto col) {
        using T = decltype(col[0]);
        py::array_t<T> out(n);
        T* dst = out.mutable_data();
        without_gil([&] {
            if constexpr (std::is_same_v<T, double>) {
                for (py::ssize_t i = 0; i < n; ++i) dst[i] = cube_f64(col[i]);
            } else if constexpr (std::is_same_v<T, float>) {
                for (py::ssize_t i = 0; i < n; ++i) dst[i] = std::pow(col[i], 3.0f);  // powf, as numpy
            } else {
                // modulo 2**64, then the low bits: the wrap-around of fixed-width integers
                for (py::ssize_t i = 0; i < n; ++i) {
                    auto u = static_cast<std::uint64_t>(col[i]);
                    dst[i] = static_cast<T>(u * u * u);
                }
            }
        });
        result = out;
    });
    (void)kind;
    // the array's own dtype object (array_t<T> gives the native type of the same size)
    return py::reinterpret_steal<py::array>(result.attr("astype")(src.dtype(), py::arg("copy") = false).release());
}

// The logistic function of a real numeric array: float32 for float32, float64 for the other
// types, each value computed as SciPy's expit computes it.
py::array sigmoid_values(py::array src, Real kind, py::ssize_t n) {
    py::array result;
    if (kind == Real::F32) {
        py::array_t<float> out(n);
        float* dst = out.mutable_data();
        auto col = column_of<float>(src);
        without_gil([&] {
            for (py::ssize_t i = 0; i < n; ++i) dst[i] = 1.0f / (1.0f + std::exp(-col[i]));
        });
        result = out;
    } else {
        py::array_t<double> out(n);
        double* dst = out.mutable_data();
        if (kind != Real::F64 || src.strides(0) != sizeof(double)) src = as_contiguous_f64(src);
        const double* values = static_cast<const double*>(src.data());
        without_gil([&] { sigmoid_f64(values, dst, n); });
        result = out;
    }
    return result;
}

// A formula of one column: series keep their index and name; arrays of one or more dimensions
// give an array of their shape; 0-d arrays and Python scalars give a numpy scalar, as the ufunc
// would. Null when the native loop does not apply.
template <typename K>
py::object unary(const py::module_& mod, py::handle x, K kernel) {
    static py::object ndarray = orvane::import_from("numpy", "ndarray");
    if (orvane::compat::is_series(x)) {
        py::object values = x.attr("values");
        if (!ops::type_of(values).is(ndarray)) return py::object();
        py::object r = kernel(py::reinterpret_borrow<py::array>(values));
        if (!r) return r;
        return mod.attr("pd").attr("Series")(r, py::arg("index") = x.attr("index"),
                                             py::arg("name") = x.attr("name"), py::arg("copy") = false);
    }
    if (ops::type_of(x).is(ndarray)) {
        py::array a = py::reinterpret_borrow<py::array>(x);
        py::object r = kernel(a);
        if (!r || a.ndim() != 0) return r;
        return r[py::tuple()];  // a 0-d array gives a numpy scalar, as the ufunc gives it
    }
    if (PyLong_CheckExact(x.ptr()) || PyFloat_CheckExact(x.ptr())) {
        py::array a = py::reinterpret_steal<py::array>(mod.attr("np").attr("asarray")(x).release());
        py::object r = kernel(a);
        if (!r) return r;
        return r[py::tuple()];  // 0-d result -> numpy scalar
    }
    return py::object();
}

}  // namespace

namespace {

// Whether the native float cube gives numpy's own numbers for float64 or float32: a numpy build
// may run its power loop on another library than the C library's pow. Checked once per process
// on a fixed sample of 4096 values over a wide range of magnitudes.
bool native_float_cube(const py::module_& mod, Real kind) {
    static int known_f64 = -1, known_f32 = -1;
    int& known = kind == Real::F64 ? known_f64 : known_f32;
    if (known < 0) {
        constexpr py::ssize_t n = 4096;
        py::array_t<double> probe(n);
        double* p = probe.mutable_data();
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        for (py::ssize_t i = 0; i < n; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            double mantissa = 1.0 + static_cast<double>(state >> 11) * 0x1p-53;
            int exponent = static_cast<int>((state >> 3) % 80) - 40;
            p[i] = std::ldexp(mantissa, exponent) * ((state >> 63) ? -1.0 : 1.0);
        }
        py::array sample = probe;
        if (kind == Real::F32)
            sample = py::reinterpret_steal<py::array>(probe.attr("astype")(mod.attr("np").attr("float32")).release());
        py::object theirs = mod.attr("np").attr("power")(sample, 3);
        py::array ours = cube_values(sample, kind, n);
        known = ops::truth(mod.attr("np").attr("array_equal")(ours, theirs)) ? 1 : 0;
    }
    return known == 1;
}

}  // namespace

py::object cube(const py::module_& mod, py::handle x) {
    py::object r = unary(mod, x, [&mod](const py::array& a) -> py::object {
        Real kind = orvane::kernels::real_kind(a);
        if (orvane::kernels::is_float(kind) && !native_float_cube(mod, kind)) return py::object();
        return elementwise(a, cube_values);
    });
    if (r) return r;
    return mod.attr("np").attr("power")(x, 3);
}

py::object sigmoid(const py::module_& mod, py::handle x) {
    py::object r = unary(mod, x, [](const py::array& a) { return elementwise(a, sigmoid_values); });
    if (r) return r;
    return mod.attr("scipy").attr("special").attr("expit")(x);
}

}  // namespace formulas
