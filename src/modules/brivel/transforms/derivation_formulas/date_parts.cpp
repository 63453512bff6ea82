// date_extract: day, ISO week, month, year, weekday and hour of epoch nanoseconds, as int64
// columns (float64 with NaN where a timestamp is missing).
#include "formulas.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/compat.hpp"
#include "orvane/kernels.hpp"
#include "orvane/numeric.hpp"
#include "orvane/errors.hpp"
#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

namespace formulas {

namespace ops = orvane::ops;

namespace {

// This order fixes both the row order of the (6, n) block built by fill_parts (row f holds
// kFields[f]) and the column names date_extract gives that block.
const char* const kFields[6] = {"day", "week", "month", "year", "dayofweek", "hour"};

// A field series as int64, or float64 with NaN when it has missing entries.
py::object as_field(const py::module_& mod, py::object field) {
    // int64 cannot hold NaN, so any missing entry turns the whole field into float64; without one
    // the field stays int64.
    if (ops::truth(field.attr("isna")().attr("any")())) return field.attr("astype")(mod.attr("np").attr("float64"));
    return field.attr("astype")(mod.attr("np").attr("int64"));
}

// The pandas route: the datetime accessor on the converted series.
py::object date_extract_pandas(const py::module_& mod, py::handle epoch) {
    py::object pd = mod.attr("pd");
    py::object series = py::reinterpret_borrow<py::object>(epoch);
    static py::object ndarray = orvane::import_from("numpy", "ndarray");
    if (py::isinstance(epoch, ndarray)) {
        py::array arr = py::reinterpret_borrow<py::array>(epoch);
        // An (n, 1) array is flattened to its single column and a 1-D array passes unchanged; any
        // other shape raises ValueError.
        if (arr.ndim() == 2 && arr.shape(1) == 1) {
            series = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        } else if (arr.ndim() != 1) {
            orvane::raise(PyExc_ValueError, "date_extract() takes one column (1-D, or 2-D with one column), got shape " +
                                                ops::str(arr.attr("shape")).cast<std::string>());
        }
        // pandas reads a datetime64 unit multiple (M8[2W]) as the unit itself.
        series = pd.attr("Series")(orvane::compat::dates_for_pandas(series));
    }
    py::object dates = pd.attr("to_datetime")(series);
    py::object dt = dates.attr("dt");
    py::dict data;
    data["day"] = as_field(mod, dt.attr("day"));
    // isocalendar() returns year, week and day columns; only week is kept, so early-January dates
    // can report week 52 or 53 of the previous ISO year.
    data["week"] = as_field(mod, dt.attr("isocalendar")()["week"]);
    data["month"] = as_field(mod, dt.attr("month"));
    data["year"] = as_field(mod, dt.attr("year"));
    data["dayofweek"] = as_field(mod, dt.attr("dayofweek"));
    data["hour"] = as_field(mod, dt.attr("hour"));
    return pd.attr("DataFrame")(py::arg("data") = data);
}

// Out is int64 or double. dst is a row-major (6, n) block: field f of element i sits at dst[f * n
// + i].
template <typename Out, typename T>
void fill_parts(orvane::kernels::Column<T> col, Out* dst, py::ssize_t n, bool nat_possible) {
    namespace civil = orvane::civil;
    for (py::ssize_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int64_t>(col[i]);
        // Only a double block can hold NaN, so the NaT branch exists only for floating Out; int64
        // runs also pass nat_possible false.
        if constexpr (std::is_floating_point_v<Out>) {
            if (nat_possible && v == civil::kNaT) {
                for (int f = 0; f < 6; ++f) dst[f * n + i] = std::numeric_limits<Out>::quiet_NaN();
                continue;
            }
        }
        const civil::DayTime dt = civil::split_nanos(v);
        const civil::Date d = civil::civil_from_days(dt.days);
        dst[0 * n + i] = static_cast<Out>(d.day);
        dst[1 * n + i] = static_cast<Out>(civil::iso_week(dt.days).week);
        dst[2 * n + i] = static_cast<Out>(d.month);
        dst[3 * n + i] = static_cast<Out>(d.year);
        dst[4 * n + i] = static_cast<Out>(civil::weekday(dt.days));
        // Example: 5,400 seconds past midnight gives 5,400e9 ns / 3.6e12 ns per hour = hour 1.
        dst[5 * n + i] = static_cast<Out>(dt.nanos_of_day / (3600 * civil::kNanosPerSecond));
    }
}

// The six parts of epoch nanoseconds held by a one-dimensional integer or datetime64[ns] array,
// as a (6, n) block; null for other dtypes.
py::object native_parts(const py::array& arr) {
    using orvane::kernels::Real;
    py::dtype dt = arr.dtype();
    Real kind = orvane::kernels::real_kind(arr);
    // Only little-endian nanosecond datetime64 takes this path; other units such as M8[s] or
    // M8[us] return null and use the pandas route.
    bool datetime_ns = dt.kind() == 'M' && py::str(dt.attr("str")).cast<std::string>() == "<M8[ns]";
    // uint64 is refused because values above the int64 range would wrap in the cast to int64
    // inside fill_parts.
    if (!datetime_ns && !(orvane::kernels::is_integer(kind) && kind != Real::U64)) return py::object();
    // A datetime64[ns] array is read as its int64 nanosecond payload.
    if (datetime_ns) kind = Real::I64;
    const py::ssize_t n = arr.shape(0);
    bool has_nat = false;
    // Only 64-bit signed data is scanned for kNaT; narrower integer dtypes are treated as having
    // no missing timestamps.
    const bool nat_possible = kind == Real::I64;
    if (nat_possible) {
        auto col = orvane::kernels::column_of<std::int64_t>(arr);
        orvane::kernels::without_gil([&] {
            // The scan stops at the first NaT found.
            for (py::ssize_t i = 0; i < n && !has_nat; ++i) has_nat = col[i] == orvane::civil::kNaT;
        });
    }
    py::array block;
    // A generic lambda, so visit_real can call it with a column of whichever integer element type
    // the array holds.
    auto run = [&](auto col) {
        if (has_nat) {
            // One NaT makes the whole block double, so all six fields become float64, as as_field
            // does on the pandas route.
            py::array_t<double> out({py::ssize_t(6), n});
            double* dst = out.mutable_data();
            orvane::kernels::without_gil([&] { fill_parts<double>(col, dst, n, true); });
            block = out;
        } else {
            py::array_t<std::int64_t> out({py::ssize_t(6), n});
            std::int64_t* dst = out.mutable_data();
            orvane::kernels::without_gil([&] { fill_parts<std::int64_t>(col, dst, n, false); });
            block = out;
        }
    };
    if (datetime_ns) run(orvane::kernels::column_of<std::int64_t>(arr));
    else orvane::kernels::visit_real(arr, run);
    return std::move(block);
}

}  // namespace

py::object date_extract(const py::module_& mod, py::handle epoch) {
    static py::object ndarray = orvane::import_from("numpy", "ndarray");
    py::object values, index;
    // A Series keeps its index, and the result frame reuses it on either path.
    if (orvane::compat::is_series(epoch)) {
        index = epoch.attr("index");
        // A zone-aware series holds UTC instants; its fields are those of the local wall time.
        if (py::isinstance(epoch.attr("dtype"), mod.attr("pd").attr("DatetimeTZDtype")))
            values = epoch.attr("dt").attr("tz_localize")(py::none()).attr("values");
        else
            values = epoch.attr("values");
    } else if (ops::type_of(epoch).is(ndarray)) {
        values = py::reinterpret_borrow<py::object>(epoch);
        py::array arr = py::reinterpret_borrow<py::array>(values);
        if (arr.ndim() == 2 && arr.shape(1) == 1) values = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    }
    // The exact-type checks send lists, frames and ndarray subclasses, and also any array that is
    // not 1-D, to the pandas route.
    if (values && ops::type_of(values).is(ndarray) && py::reinterpret_borrow<py::array>(values).ndim() == 1) {
        py::object block = native_parts(py::reinterpret_borrow<py::array>(values));
        if (block) {
            py::list columns;
            for (const char* name : kFields) columns.append(py::str(name));
            py::object pd = mod.attr("pd");
            py::object transposed = block.attr("T");  // (n, 6) over the column-major block: no copy
            if (index) return pd.attr("DataFrame")(transposed, py::arg("columns") = columns, py::arg("index") = index, py::arg("copy") = false);
            return pd.attr("DataFrame")(transposed, py::arg("columns") = columns, py::arg("copy") = false);
        }
    }
    // Also reached when native_parts returns null, for example for float, uint64 or non-nanosecond
    // datetime arrays.
    return date_extract_pandas(mod, epoch);
}

}  // namespace formulas
