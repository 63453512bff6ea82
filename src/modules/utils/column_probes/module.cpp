// orvane_libs.utils.column_probes: column predicates used as feature constraints.
//
// Each predicate takes one column (numpy array or pandas object) and answers a yes/no question.
// The derivation transforms cache answers under the function's __name__, so the names are part of
// the interface.
#include "orvane/core.hpp"
#include "orvane/dates.hpp"
#include "orvane/object_ops.hpp"
#include "orvane/kernels.hpp"

#include <pybind11/numpy.h>

#include <cmath>

namespace py = pybind11;
using orvane::Args;
using orvane::P;
using orvane::ops::compare;
using orvane::ops::contains;
using orvane::ops::truth;

namespace {

std::string text_of(py::handle o) { return py::str(o).cast<std::string>(); }

// The part of a name before its first "(".
py::object name_head(py::handle name) { return name.attr("split")("(")[py::int_(0)]; }

// Distinct count and row count of a column, with the logging of a failing distinct-value
// computation that the categorical tests share. Returns false for a column without rows.
struct Counts {
    size_t distinct = 0;
    size_t rows = 0;
};

bool distinct_counts(py::handle dfc, const py::object& logger, Counts& out) {
    py::object uniq;
    try {
        uniq = orvane::import("numpy").attr("unique")(dfc);
    } catch (py::error_already_set& e) {
        if (!orvane::is_ordinary(e)) throw;
        orvane::log_with_exception(logger, "error", "exception ", e);
        logger.attr("debug")(py::type::handle_of(dfc));
        logger.attr("debug")(dfc);
        logger.attr("debug")(orvane::import("pandas").attr("isnull")(dfc).attr("any")());
        throw;
    }
    out.distinct = py::len(uniq);
    out.rows = py::len(dfc);
    return out.rows > 0;
}

// Whether every non-missing value of the column lies in [-bound, bound]; false when the column
// holds no value at all. Float columns are scanned natively; other columns compare each value
// with the integer bounds as the interpreter does (a value that cannot be compared raises).
bool all_in_range(py::handle column, long bound) {
    py::object np = orvane::import("numpy");
    py::object values = column.attr("to_numpy")();
    // A duck-typed column may hand back something other than an array: read it as numpy would.
    if (!py::isinstance<py::array>(values)) values = np.attr("asarray")(values);
    py::array arr = py::reinterpret_borrow<py::array>(values);
    bool any = false;
    if (arr.dtype().kind() == 'f') {
        py::array_t<double, py::array::forcecast> d = np.attr("ascontiguousarray")(arr, py::arg("dtype") = np.attr("float64"));
        const double* p = d.data();
        const py::ssize_t n = d.size();
        const double b = static_cast<double>(bound);
        bool ok = true;
        orvane::kernels::without_gil([&] {
            for (py::ssize_t i = 0; i < n; ++i) {
                double v = p[i];
                if (std::isnan(v)) continue;
                any = true;
                if (!(v <= b && v >= -b)) { ok = false; break; }
            }
        });
        return ok && any;
    }
    py::int_ hi(bound), lo(-bound);
    for (py::handle v : values.attr("ravel")()) {
        if (orvane::kernels::is_null(v.ptr())) continue;
        any = true;
        if (!truth(compare(v, hi, Py_LE))) return false;
        if (!truth(compare(v, lo, Py_GE))) return false;
    }
    return any;
}

// The shared body of is_latitude / is_longitude.
bool coordinate_test(const orvane::Globals& g, const Args& a, const char* word, long bound) {
    const py::object& column = a["column"];
    py::object name = a["name"].is_none() ? py::object(py::str(column.attr("name"))) : a["name"];
    py::object first = column[py::int_(0)];
    if (!PyFloat_Check(first.ptr())) {
        py::object floats = g.late("DataUtils", "FloatDataTypes")();
        if (!contains(floats, py::str(column.attr("dtype")))) return false;
    }
    if (!contains(name_head(name), py::str(word))) return false;
    // Values are judged by all of the column's non-missing values (not a random sample), so the
    // answer is the same on every call; the column must still be a pandas object.
    column.attr("sample");
    return all_in_range(column, bound);
}

}  // namespace

ORVANE_MODULE(column_probes, m) {
    orvane::ModuleFrame f(m);
    f.import("logging");
    py::object np = f.import("numpy", "np");
    f.import("pandas", "pd");
    f.import_from("orvane_libs.utils.dtype_tools", "DataUtils");
    py::object logger = f.bind_logger();
    orvane::Globals g = f.globals();

    f.def("is_positive", {"dfc"}, [](const Args& a) {
        return compare(orvane::compat::numpy_min(a["dfc"]), py::int_(0), Py_GT);
    });
    f.def("is_non_negative", {"dfc"}, [](const Args& a) {
        return compare(orvane::compat::numpy_min(a["dfc"]), py::int_(0), Py_GE);
    });
    f.def("is_not_all_non_negative", {"dfc"}, [g](const Args& a) -> py::object {
        py::object r = g.late("is_non_negative")(a["dfc"]);
        return py::bool_(!orvane::compat::pandas_bool(r));
    });
    // The distinct-value tests answer False for a column without rows (there is no ratio).
    f.def("is_categorical", {"dfc"}, [logger](const Args& a) -> py::object {
        Counts c;
        if (!distinct_counts(a["dfc"], logger, c)) return py::bool_(false);
        double ratio = static_cast<double>(c.distinct) / static_cast<double>(c.rows);
        return py::bool_((c.distinct < 20 && ratio < 0.1) || c.distinct == 2);
    });
    f.def("is_lt80pc_unique_int", {"dfc"}, [logger](const Args& a) -> py::object {
        Counts c;
        if (!distinct_counts(a["dfc"], logger, c)) return py::bool_(false);
        double ratio = static_cast<double>(c.distinct) / static_cast<double>(c.rows);
        return py::bool_(ratio < 0.8);
    });
    f.def("is_constant", {"dfc"}, [np](const Args& a) -> py::object {
        return py::bool_(py::len(np.attr("unique")(a["dfc"])) == 1);
    });
    f.def("is_categorical_mult_cats", {"dfc"}, [g, np](const Args& a) -> py::object {
        py::object r = g.late("is_categorical")(a["dfc"]);
        if (!truth(r)) return py::bool_(false);
        return py::bool_(py::len(np.attr("unique")(a["dfc"])) > 2);
    });
    f.def("is_not_categorical", {"dfc"}, [g](const Args& a) -> py::object {
        const py::object& dfc = a["dfc"];
        if (py::len(dfc) == 0) return py::bool_(false);
        return py::bool_(!truth(g.late("is_categorical")(dfc)));
    });

    f.def("is_string_in_datetime_format", {"column"}, [](const Args& a) -> py::object {
        const py::object& column = a["column"];
        std::string dtype = text_of(column.attr("dtype"));
        if (dtype != "object" && dtype != "datetime64[ns]") return py::bool_(false);
        // ISO texts that the native reader takes are dates to pandas as well.
        if (orvane::dates::parsed_natively(column)) return py::bool_(true);
        try {
            orvane::dates::trial_parse(column);
        } catch (py::error_already_set& e) {
            if (!orvane::is_ordinary(e)) throw;
            return py::bool_(false);
        }
        return py::bool_(true);
    });
    f.def("is_epoch", {"column"}, [](const Args& a) -> py::object {
        const py::object& column = a["column"];
        if (text_of(column.attr("dtype")) != "int64") return py::bool_(false);
        py::str name(column.attr("name"));
        if (truth(name.attr("endswith")("__dt"))) return py::bool_(true);
        py::object lower = name.attr("lower")();
        for (const char* w : {"date", "time", "epoch"})
            if (contains(lower, py::str(w))) return py::bool_(true);
        return py::bool_(false);
    });
    f.def("is_longitude", {"column", P("name", py::none())}, [g](const Args& a) {
        return py::bool_(coordinate_test(g, a, "long", 180));
    });
    f.def("is_latitude", {"column", P("name", py::none())}, [g](const Args& a) {
        return py::bool_(coordinate_test(g, a, "lat", 90));
    });
    f.def("is_distance", {"column"}, [g](const Args& a) -> py::object {
        const py::object& column = a["column"];
        py::object numeric = g.late("DataUtils", "NumericDataTypes")();
        if (!contains(numeric, py::str(column.attr("dtype")))) return py::bool_(false);
        py::str name(column.attr("name"));
        return py::bool_(contains(name_head(name), py::str("distance")));
    });
}
