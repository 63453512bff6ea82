// orvane_libs.detectors.date_time.calendar_finder: DateDatasetDetector, which finds the columns of
// a numpy array that hold dates (the pandas date parser accepts the whole column and the column
// typing sees text or date objects).
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

namespace {

const char* const kClassDoc =
    "DateDatasetDetector class for detecting columns with date.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    X: numpy array\n"
    "        Input data.\n"
    "    y: numpy array\n"
    "        Target values.\n"
    "    column_headers_list: list\n"
    "        List with column names (strings).\n"
    "    missing_values_reference_list: list\n"
    "        List with missing values.\n";

// X[:, j]
py::object column_at(py::handle X, py::ssize_t j) {
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (!all) throw py::error_already_set();
    PyObject* r = PyObject_GetItem(X.ptr(), py::make_tuple(all, py::int_(j)).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::ssize_t as_size(py::handle v) {
    py::ssize_t n = PyNumber_AsSsize_t(v.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

}  // namespace

ORVANE_MODULE(calendar_finder, m) {
    orvane::ModuleFrame f(m);
    f.import("logging");
    py::object List = f.import_from("typing", "List");
    py::object np = f.import("numpy", "np");
    py::object pd = f.import("pandas", "pd");
    f.import_from("orvane_libs.utils.pipeline_kit", "FCplus");
    f.import_from("orvane_libs.utils.pipeline_kit", "global_missing_values_reference_list");
    f.import_from("orvane_libs.utils.pipeline_kit", "numpy_whatis");
    f.import_from("orvane_libs.utils.pipeline_kit", "setValueOrDefault");
    py::object base = f.import_from("orvane_libs.detectors.tiny_set_probe", "SmallDataDetector");
    f.bind_logger();
    py::module_ mod = m;
    py::object ndarray = np.attr("ndarray");
    py::object builtins = orvane::import("builtins");

    auto c = f.cls("DateDatasetDetector", py::make_tuple(base), kClassDoc);

    c.method("__init__",
             {"self", P("X").ann(ndarray), P("y", py::none()).ann(ndarray), P("column_headers_list", py::none()),
              P("missing_values_reference_list", py::none())},
             [mod](const Args& a) -> py::object {
                 const py::object& self = a["self"];
                 const py::object& X = a["X"];
                 py::setattr(self, "missing_values_reference_list",
                             mod.attr("setValueOrDefault")(a["missing_values_reference_list"],
                                                           mod.attr("global_missing_values_reference_list")));
                 if (a["column_headers_list"].is_none()) {
                     py::ssize_t n = as_size(X.attr("shape")[py::int_(1)]);
                     py::list headers;
                     for (py::ssize_t j = 0; j < n; ++j) headers.append(py::int_(j));
                     py::setattr(self, "column_headers_list", headers);
                 } else {
                     py::setattr(self, "column_headers_list", a["column_headers_list"]);
                 }
                 py::setattr(self, "X", X);
                 py::setattr(self, "y", a["y"]);
                 py::setattr(self, "flag", py::bool_(false));
                 py::setattr(self, "date_columns_indices", py::list());
                 if (ops::eq(X.attr("ndim"), py::int_(1)))
                     py::setattr(self, "num_columns", py::int_(1));
                 else
                     py::setattr(self, "num_columns", X.attr("shape")[py::int_(1)]);
                 py::setattr(self, "num_rows", X.attr("shape")[py::int_(0)]);
                 return py::none();
             });

    c.method("get_date_columns_indices", {"self"}, [](const Args& a) -> py::object {
        return a["self"].attr("date_columns_indices");
    }, "Returns columns indices where date was found.");
    c.returns(List[builtins.attr("int")]);

    c.method("get_date_columns", {"self"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object X = self.attr("X");
        py::object indices = self.attr("date_columns_indices");
        if (ops::eq(X.attr("ndim"), py::int_(1)))
            return ops::truth(indices) ? X : py::none();
        py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        if (!all) throw py::error_already_set();
        PyObject* r = PyObject_GetItem(X.ptr(), py::make_tuple(all, indices).ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }, "Returns columns where date was found.");
    c.returns(ndarray);

    // Each call starts afresh: the positions and the flag describe this call's findings only
    // (a second call, or is_valid() before detect(), does not list a column twice).
    c.method("detect", {"self"}, [mod, pd](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object logger = mod.attr("logger");
        logger.attr("debug")("DateDatasetDetector: Starting detection of columns with date values");
        py::list found;
        py::setattr(self, "date_columns_indices", found);
        py::setattr(self, "flag", py::bool_(false));
        py::ssize_t n = as_size(self.attr("num_columns"));
        for (py::ssize_t j = 0; j < n; ++j) {
            py::object X = self.attr("X");
            py::object column = (n == 1) ? X : column_at(X, j);
            py::object stats = mod.attr("numpy_whatis")(column, self.attr("missing_values_reference_list"),
                                                        py::arg("return_stats_flag") = true)[py::int_(2)];
            // Both tests must pass; the column typing's verdict is asked first, as it is the
            // cheaper one (the whole-column parse then runs only for candidate columns).
            if (!ops::truth(stats[py::str("datetime_column_flag")])) continue;
            py::object frame_column = pd.attr("DataFrame")(column)[py::int_(0)];
            if (!ops::truth(mod.attr("FCplus").attr("is_column_string_in_datetime_format")(frame_column)))
                continue;
            py::setattr(self, "flag", py::bool_(true));
            found.append(py::int_(j));
        }
        logger.attr("debug")("DateDatasetDetector: Ending detection of columns with date values");
        return self.attr("flag");
    }, "Find out which columns are date columns. Returns True if date column is detected otherwise returns False.");
    c.returns(builtins.attr("bool"));
    c.build();
}
