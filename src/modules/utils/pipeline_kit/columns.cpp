// String compression, categories and constant columns, date and order tests of a column, and
// transform_row.
#include "column_kernels.hpp"

#include "orvane/kernels.hpp"

namespace pipeline_kit {

using orvane::Args;
using orvane::P;
using namespace columns;

namespace {

py::object to_datetime(py::handle column) { return orvane::compat::to_datetime_trial(column); }

// The answer of `body`, or False when it raises an ordinary exception.
template <typename F>
py::object false_on_error(F&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!orvane::is_ordinary(e)) throw;
        return py::bool_(false);
    }
}

Py_ssize_t column_count(const py::object& X) {
    py::object ndim = X.attr("ndim");
    py::object one = py::int_(1);
    py::object eq = py::reinterpret_steal<py::object>(PyObject_RichCompare(ndim.ptr(), one.ptr(), Py_EQ));
    if (!eq) throw py::error_already_set();
    if (truth(eq)) return 1;
    return py::cast<Py_ssize_t>(X.attr("shape")[py::int_(1)]);
}

py::object column_of(const py::object& X, Py_ssize_t num_cols, Py_ssize_t j) {
    if (num_cols == 1) return X;
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
}

}  // namespace

void add_column_functions(orvane::ModuleFrame& f, Defs& defs) {
    py::module_ mod = f.module();
    const std::string& mn = f.name();

    auto cs = std::make_shared<py::object>();
    defs["compress_string"] = *cs = orvane::make_function(
        mn, "compress_string", {"s", P("compress_type", py::str("string"))},
        [mod](const Args& a) -> py::object {
            const py::object& s = a["s"];
            bool string_mode = equals(a["compress_type"], "string");
            if (is_plain_text(s.ptr())) return compress_text(s.ptr(), string_mode);
            if (string_mode) return py::str("").attr("join")(s.attr("split")());
            py::object encoded = s.attr("encode")();
            py::object h = mod.attr("hashlib").attr("md5")(encoded, py::arg("usedforsecurity") = false);
            py::object hex = h.attr("hexdigest")();
            PyObject* v = PyLong_FromUnicodeObject(hex.ptr(), 16);
            if (!v) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(v);
        });
    // The function object is kept by the module; the column kernel compares against it to notice
    // a replaced compress_string.
    py::object cs_fn = *cs;

    defs["compress_str_column"] = orvane::make_function(
        mn, "compress_str_column", {"X", "misslist", P("compress_type", py::str("string"))},
        [mod, cs_fn](const Args& a) -> py::object {
            return compress_str_column(mod, cs_fn, a["X"], a["misslist"], a["compress_type"]);
        });

    defs["numpy_get_categories"] = orvane::make_function(
        mn, "numpy_get_categories",
        {"X", "cat_indices", "missing_values_list", P("categories_list2", py::none())},
        [mod, cs_fn](const Args& a) -> py::object {
            const py::object& X = a["X"];
            py::object out = a["categories_list2"];
            if (out.is_none()) out = py::list();
            Py_ssize_t num_cols = column_count(X);
            bool native_cs = mod.attr("compress_string").ptr() == cs_fn.ptr();
            for (Py_ssize_t j = 0; j < num_cols; ++j) {
                if (!contains(a["cat_indices"], py::int_(j))) continue;
                py::object CC = column_of(X, num_cols, j);
                py::object res = mod.attr("numpy_whatis")(CC, a["missing_values_list"],
                                                          py::arg("return_stats_flag") = true);
                std::vector<py::object> r = unpack(res, 3);
                const py::object& misslist = r[0];
                py::object labels = r[2][py::str("unique_values")].attr("tolist")();
                if (equals(r[1], "char_str")) {
                    if (!PyList_Check(labels.ptr()))
                        orvane::raise(PyExc_TypeError, "unique values did not convert to a list");
                    py::object cfun = mod.attr("compress_string");
                    TextMarkers found(misslist);
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
                        py::object label = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(labels.ptr(), i));
                        if (orvane::kernels::is_null(label.ptr())) continue;
                        if (PyUnicode_CheckExact(label.ptr()) ? found.has(label) : contains(misslist, label))
                            continue;
                        bool alnum = is_plain_text(label.ptr()) ? is_alnum(label.ptr())
                                                                : truth(label.attr("isalnum")());
                        if (alnum) continue;
                        py::object v = (native_cs && is_plain_text(label.ptr()))
                                           ? remove_whitespace(label.ptr())
                                           : cfun(label);
                        if (PyList_SetItem(labels.ptr(), i, v.release().ptr()) < 0)
                            throw py::error_already_set();
                    }
                }
                out.attr("append")(labels);
            }
            return out;
        });

    defs["numpy_is_column_monotonic_increasing"] = orvane::make_function(
        mn, "numpy_is_column_monotonic_increasing", {"column"}, [](const Args& a) -> py::object {
            return false_on_error([&]() -> py::object { return to_datetime(a["column"]).attr("is_monotonic_increasing"); });
        });
    defs["numpy_is_column_monotonic_decreasing"] = orvane::make_function(
        mn, "numpy_is_column_monotonic_decreasing", {"column"}, [](const Args& a) -> py::object {
            return false_on_error([&]() -> py::object { return to_datetime(a["column"]).attr("is_monotonic_decreasing"); });
        });
    defs["numpy_is_column_datetime"] = orvane::make_function(
        mn, "numpy_is_column_datetime", {"column"}, [](const Args& a) -> py::object {
            return false_on_error([&]() -> py::object {
                to_datetime(a["column"]);
                return py::bool_(true);
            });
        });

    defs["get_constant_column_indices_missingvalues"] = orvane::make_function(
        mn, "get_constant_column_indices_missingvalues",
        {"X", P("missing_values_reference_list", py::none()), P("reverse_flag", py::bool_(false))},
        [mod](const Args& a) -> py::object {
            const py::object& X = a["X"];
            const py::object& markers = a["missing_values_reference_list"];
            py::list const_indices;
            Py_ssize_t num_cols = column_count(X);
            bool exclude = !markers.is_none() && truth(markers);
            for (Py_ssize_t j = 0; j < num_cols; ++j) {
                py::object Xcol = column_of(X, num_cols, j);
                py::object excluded = py::none();
                if (exclude) excluded = mod.attr("numpy_isin")(Xcol, markers);
                int state = constant_state(Xcol, excluded);
                if (state < 0) {
                    py::object u = mod.attr("get_unique_values")(Xcol, py::arg("exclusion_list") = markers);
                    state = py::len(u) == 1 ? 1 : 0;
                }
                if (state == 1) const_indices.append(py::int_(j));
            }
            if (!truth(a["reverse_flag"])) return std::move(const_indices);
            py::list non_const;
            Py_ssize_t k = 0, nc = static_cast<Py_ssize_t>(py::len(const_indices));
            for (Py_ssize_t j = 0; j < num_cols; ++j) {
                if (k < nc && py::cast<Py_ssize_t>(const_indices[k]) == j) { ++k; continue; }
                non_const.append(py::int_(j));
            }
            return std::move(non_const);
        });

    defs["transform_row"] = orvane::make_function(
        mn, "transform_row", {"transformer", "row"}, [](const Args& a) -> py::object {
            const py::object& row = a["row"];
            if (py::len(row) == 0) return row;
            py::list wrapped;
            wrapped.append(row);
            py::object array = orvane::import("numpy").attr("array")(wrapped);
            if (contains(array.attr("shape"), py::int_(0))) return row;
            return a["transformer"].attr("transform")(array)[py::int_(0)];
        });
}

}  // namespace pipeline_kit
