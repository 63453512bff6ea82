// orvane_libs.utils.dtype_tools: the dtype-name lists and small column chores of DataUtils.
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
using orvane::Args;
using orvane::P;
using orvane::ops::compare;
using orvane::ops::contains;
using orvane::ops::truth;

namespace {

py::list names(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* s : items) l.append(py::str(s));
    return l;
}

py::list numeric_types() {
    return names({"intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16",
                  "int32", "int64", "short", "long", "longlong", "float16", "float32", "float64"});
}

py::list int_types() {
    return names({"intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16",
                  "int32", "int64", "short", "long", "longlong"});
}

py::list float_types() { return names({"float16", "float32", "float64"}); }


bool equals(py::handle a, const char* s) {
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), py::str(s).ptr(), Py_EQ));
    if (!r) throw py::error_already_set();
    return truth(r);
}


}  // namespace

PYBIND11_MODULE(dtype_tools, m) {
    orvane::ModuleFrame f(m);
    f.import("logging");
    f.import("random");
    py::object np = f.import("numpy", "np");
    py::object logger = f.bind_logger();
    py::module_ mod = m;

    auto cls = f.cls("DataUtils");
    cls.staticmethod("NumericDataTypes", {}, [](const Args&) { return numeric_types(); });
    cls.staticmethod("IntDataTypes", {}, [](const Args&) { return int_types(); });
    cls.staticmethod("FloatDataTypes", {}, [](const Args&) { return float_types(); });

    cls.staticmethod("get_basic_types", {"cat"}, [mod](const Args& a) -> py::object {
        const py::object& cat = a["cat"];
        py::object du = mod.attr("DataUtils");
        if (equals(cat, "numeric")) return du.attr("NumericDataTypes")();
        if (equals(cat, "float")) return du.attr("FloatDataTypes")();
        if (equals(cat, "int") || equals(cat, "integer")) return du.attr("IntDataTypes")();
        py::list l;
        l.append(cat);
        return l;
    });

    cls.staticmethod("replace_nan_and_inf", {"col"}, [np](const Args& a) -> py::object {
        const py::object& col = a["col"];
        py::object nan = np.attr("nan");
        py::object inf = np.attr("inf");
        py::object ninf = py::reinterpret_steal<py::object>(PyNumber_Negative(inf.ptr()));
        if (!ninf) throw py::error_already_set();
        py::int_ zero(0);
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

    cls.staticmethod("all_feats_numeric", {"df"}, [mod, logger](const Args& a) -> py::object {
        const py::object& df = a["df"];
        py::object columns = df.attr("columns");
        for (py::handle col : columns) {
            try {
                py::object dtype = df[col].attr("dtype");
                py::object names = mod.attr("DataUtils").attr("NumericDataTypes")();
                if (!contains(names, dtype)) return py::bool_(false);
            } catch (py::error_already_set& e) {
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
        py::object name = a["proposed_name"];
        const py::object& existing = a["existing_name_list"];
        py::object randint = orvane::import_from("random", "randint");
        while (contains(existing, name)) {
            py::object with_dash = py::reinterpret_steal<py::object>(PyNumber_Add(name.ptr(), py::str("-").ptr()));
            if (!with_dash) throw py::error_already_set();
            py::object digit = py::str(randint(0, 9));
            name = py::reinterpret_steal<py::object>(PyNumber_Add(with_dash.ptr(), digit.ptr()));
            if (!name) throw py::error_already_set();
        }
        return name;
    });
    cls.build();
}
