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

// Cubes of a real numeric array: int64 while every cube fits (|v| <= 2097151), float64 for larger
// integers; floats keep their type.
py::array cube_values(const py::array& src, Real kind, py::ssize_t n) {
    py::array result;
    if (orvane::kernels::is_integer(kind)) {
        constexpr std::int64_t kLimit = 2097151;  // 2097152**3 == 2**63
        bool fits = true;
        orvane::kernels::visit_real(src, [&](auto col) {
            using T = decltype(col[0]);
            without_gil([&] {
                for (py::ssize_t i = 0; i < n && fits; ++i) {
                    T v = col[i];
                    if constexpr (std::is_signed_v<T>) fits = v >= -kLimit && v <= kLimit;
                    else fits = static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(kLimit);
                }
            });
        });
        if (fits) {
            py::array_t<std::int64_t> out(n);
            std::int64_t* dst = out.mutable_data();
            orvane::kernels::visit_real(src, [&](auto col) {
                without_gil([&] {
                    for (py::ssize_t i = 0; i < n; ++i) {
                        auto v = static_cast<std::int64_t>(col[i]);
                        dst[i] = v * v * v;
                    }
                });
            });
            result = out;
        } else {
            py::array_t<double> out(n);
            double* dst = out.mutable_data();
            orvane::kernels::visit_real(src, [&](auto col) {
                without_gil([&] {
                    for (py::ssize_t i = 0; i < n; ++i) {
                        auto v = static_cast<double>(col[i]);
                        dst[i] = v * v * v;
                    }
                });
            });
            result = out;
        }
    } else if (kind == Real::F32) {
        py::array_t<float> out(n);
        float* dst = out.mutable_data();
        auto col = column_of<float>(src);
        without_gil([&] {
            for (py::ssize_t i = 0; i < n; ++i) {
                double v = col[i];  // v * v is exact in double: one rounding to float at the end
                dst[i] = static_cast<float>(v * v * v);
            }
        });
        result = out;
    } else {
        py::array_t<double> out(n);
        double* dst = out.mutable_data();
        auto col = column_of<double>(src);
        without_gil([&] {
            for (py::ssize_t i = 0; i < n; ++i) {
                double v = col[i];
                dst[i] = v * v * v;
            }
        });
        result = out;
    }
    return result;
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

// A formula of one column: series keep their index and name; arrays of any shape; Python and
// numpy scalars give a numpy scalar, as the ufunc would. Null when the native loop does not apply.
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
    if (ops::type_of(x).is(ndarray)) return kernel(py::reinterpret_borrow<py::array>(x));
    if (PyLong_CheckExact(x.ptr()) || PyFloat_CheckExact(x.ptr())) {
        py::array a = py::reinterpret_steal<py::array>(mod.attr("np").attr("asarray")(x).release());
        py::object r = kernel(a);
        if (!r) return r;
        return r[py::tuple()];  // 0-d result -> numpy scalar
    }
    return py::object();
}

}  // namespace

py::object cube(const py::module_& mod, py::handle x) {
    py::object r = unary(mod, x, [](const py::array& a) { return elementwise(a, cube_values); });
    if (r) return r;
    return mod.attr("np").attr("power")(x, 3);
}

py::object sigmoid(const py::module_& mod, py::handle x) {
    py::object r = unary(mod, x, [](const py::array& a) { return elementwise(a, sigmoid_values); });
    if (r) return r;
    return mod.attr("scipy").attr("special").attr("expit")(x);
}

}  // namespace formulas
