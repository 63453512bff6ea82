// orvane_libs.utils.dtype_tools: the dtype-name lists and small column chores of DataUtils.
#include "orvane/core.hpp"
#include "orvane/dtype_names.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
using orvane::Args;
using orvane::P;
using orvane::ops::compare;
using orvane::ops::contains;
using orvane::ops::truth;

ORVANE_MODULE(dtype_tools, m) {
    orvane::ModuleFrame f(m);
    f.import("logging");
    f.import("random");
    py::object np = f.import("numpy", "np");
    py::object logger = f.bind_logger();
    // The static methods read DataUtils from the module at call time, so they see whatever the
    // module attribute holds when they run.
    py::module_ mod = m;

    auto cls = f.cls("DataUtils");
    cls.staticmethod("NumericDataTypes", {}, [](const Args&) { return orvane::numeric_dtype_names(); });
    cls.staticmethod("IntDataTypes", {}, [](const Args&) { return orvane::int_dtype_names(); });
    cls.staticmethod("FloatDataTypes", {}, [](const Args&) { return orvane::float_dtype_names(); });

    cls.staticmethod("get_basic_types", {"cat"}, [mod](const Args& a) -> py::object {
        return orvane::basic_dtype_names(mod.attr("DataUtils"), a["cat"]);
    });

    // Returns col itself when it has no NaN and no infinity; otherwise each replace returns a new
    // object and col is left unchanged.
    cls.staticmethod("replace_nan_and_inf", {"col"}, [np](const Args& a) -> py::object {
        const py::object& col = a["col"];
        py::object nan = np.attr("nan");
        py::object inf = np.attr("inf");
        py::object ninf = py::reinterpret_steal<py::object>(PyNumber_Negative(inf.ptr()));
        if (!ninf) throw py::error_already_set();
        py::int_ zero(0);
        // The NaN branch also clears +inf and -inf, so the infinity branch below only runs for
        // columns without NaN.
        if (truth(np.attr("isnan")(col).attr("any")())) {
            py::object r = col.attr("replace")(nan, zero);
            r = r.attr("replace")(inf, zero);
            return r.attr("replace")(ninf, zero);
        }
        if (truth(np.attr("isinf")(col).attr("any")())) {
            py::object r = col.attr("replace")(inf, zero);
            return r.attr("replace")(ninf, zero);
        }
        return col;
    });

    // Returns False at the first column whose dtype is not among the numeric names, and True for a
    // frame with no columns.
    cls.staticmethod("all_feats_numeric", {"df"}, [mod, logger](const Args& a) -> py::object {
        const py::object& df = a["df"];
        py::object columns = df.attr("columns");
        for (py::handle col : columns) {
            try {
                py::object dtype = df[col].attr("dtype");
                // The name list is fetched anew for every column through the module's current
                // DataUtils.
                py::object names = mod.attr("DataUtils").attr("NumericDataTypes")();
                if (!contains(names, dtype)) return py::bool_(false);
            } catch (py::error_already_set& e) {
                // Exceptions that is_ordinary rejects propagate unlogged; the others are logged
                // together with the frame's columns and the failing column, then re-raised.
                if (!orvane::is_ordinary(e)) throw;
                orvane::log_with_exception(logger, "error", "", e);
                logger.attr("debug")(df.attr("columns"));
                logger.attr("debug")(df[col]);
                throw;
            }
        }
        return py::bool_(true);
    });

    cls.staticmethod("get_unique_column_name", {"proposed_name", "existing_name_list"},
                     [](const Args& a) -> py::object {
        // random.randint is handed over as the source of random values used in building the name.
        return orvane::unique_column_name(a["proposed_name"], a["existing_name_list"],
                                          orvane::import_from("random", "randint"));
    });
    cls.build();
}
