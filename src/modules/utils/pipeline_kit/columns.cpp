// String compression, categories and constant columns, date and order tests of a column, and
// transform_row.
#include "column_scans.hpp"

#include "orvane/cells.hpp"
#include "orvane/dates.hpp"
#include "orvane/kernels.hpp"
#include "orvane/matching.hpp"
#include "orvane/object_ops.hpp"

namespace pipeline_kit {

using orvane::Args;
using orvane::P;
using orvane::kernels::is_plain_text;
using namespace columns;
using orvane::kernels::remove_whitespace;
namespace ops = orvane::ops;

namespace {

// pandas' reading of the column's values (texts of several UTC offsets as each one's own
// date-time), as the date detection tries it.
py::object to_datetime(py::handle column) { return orvane::dates::trial_parse(column, false); }

// The answer of `body`, or False when it raises an ordinary exception.
template <typename F>
py::object false_on_error(F&& body) {
    // The body runs once. Only an exception that orvane::is_ordinary accepts is turned into False;
    // any other exception is rethrown unchanged.
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!orvane::is_ordinary(e)) throw;
        return py::bool_(false);
    }
}

// A one-dimensional X counts as a single column that is X itself. Otherwise the width is shape[1],
// so a 2-D array of shape (100, 3) gives 3. The ndim test goes through ops::eq, so ndim is
// compared the way the interpreter would compare it.
Py_ssize_t column_count(const py::object& X) {
    if (ops::eq(X.attr("ndim"), py::int_(1))) return 1;
    return py::cast<Py_ssize_t>(X.attr("shape")[py::int_(1)]);
}

// With a single column the whole X is returned. This covers a 1-D X, and also a 2-D X of shape (n,
// 1), which is passed on as it is rather than as X[:, 0].
py::object column_of(const py::object& X, Py_ssize_t num_cols, Py_ssize_t j) {
    if (num_cols == 1) return X;
    return ops::column(X, py::int_(j));
}

}  // namespace

void add_column_functions(orvane::ModuleFrame& f, const CallsPtr& calls) {
    py::module_ mod = f.module();

    // Exact text goes to the native kernel. Other objects follow the Python forms: string mode
    // joins the pieces of s.split() with no separator, so "a b\tc" becomes "abc". Hash mode
    // encodes s, takes the MD5 hexdigest from the module's hashlib and parses it in base 16. Any
    // compress_type other than "string" selects hashing.
    f.make("compress_string", {"s", P("compress_type", py::str("string"))}, [mod](const Args& a) -> py::object {
        const py::object& s = a["s"];
        bool string_mode = ops::eq_text(a["compress_type"], "string");
        if (is_plain_text(s.ptr())) return compress_text(s.ptr(), string_mode);
        if (string_mode) return py::str("").attr("join")(s.attr("split")());
        py::object encoded = s.attr("encode")();
        // hashlib is read from the module at call time, so a replaced module attribute is the one
        // used.
        py::object h = mod.attr("hashlib").attr("md5")(encoded, py::arg("usedforsecurity") = false);
        py::object hex = h.attr("hexdigest")();
        // Base 16 turns the 32 hex digits into a non-negative int of up to 128 bits. checked
        // raises the pending Python error if the conversion returns null.
        return ops::checked(PyLong_FromUnicodeObject(hex.ptr(), 16));
    });

    // The Calls table is handed on so that compress_str_column can tell whether compress_string is
    // still the module's own and take the native path.
    f.make("compress_str_column", {"X", "misslist", P("compress_type", py::str("string"))},
           [calls](const Args& a) -> py::object {
               return compress_str_column(*calls, a["X"], a["misslist"], a["compress_type"]);
           });

    // For each index in cat_indices, numpy_whatis classifies that column and reports its unique
    // values. The label list is appended to categories_list2, or to a new list when it is None. A
    // given categories_list2 is extended in place and returned, one list per selected column in
    // column order.
    f.make("numpy_get_categories", {"X", "cat_indices", "missing_values_list", P("categories_list2", py::none())},
        [calls](const Args& a) -> py::object {
            const Calls& c = *calls;
            const py::object& X = a["X"];
            py::object out = a["categories_list2"];
            if (out.is_none()) out = py::list();
            Py_ssize_t num_cols = column_count(X);
            for (Py_ssize_t j = 0; j < num_cols; ++j) {
                // The membership test is Python's `in`, so cat_indices may be any container;
                // indices at or past the column count are never visited.
                if (!ops::contains(a["cat_indices"], py::int_(j))) continue;
                py::object CC = column_of(X, num_cols, j);
                py::object res = c.numpy_whatis(CC, a["missing_values_list"], py::arg("return_stats_flag") = true);
                std::vector<py::object> r = ops::unpack(res, 3);
                const py::object& misslist = r[0];
                // r[2] is the stats mapping returned because return_stats_flag is set; its
                // "unique_values" entry becomes a list with tolist().
                py::object labels = ops::item(r[2], py::str("unique_values")).attr("tolist")();
                // Only columns tagged "char_str" have their labels compressed; every other tag
                // keeps the raw unique values.
                if (ops::eq_text(r[1], "char_str")) {
                    if (!PyList_Check(labels.ptr()))
                        orvane::raise(PyExc_TypeError, "unique values did not convert to a list");
                    // remove_whitespace runs natively only while compress_string is the module's
                    // own and the label is plain text. Otherwise the current compress_string is
                    // called with its default compress_type.
                    bool native_cs = c.compress_string.native();
                    py::object cfun = c.compress_string.target();
                    orvane::kernels::MarkerMatcher found(misslist);
                    // Labels are rewritten in place. Nulls, values numpy_whatis reported as
                    // missing, and alphanumeric labels are kept as they are. For example, "New
                    // York" becomes "NewYork" while "NY" stays.
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
                        py::object label = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(labels.ptr(), i));
                        if (orvane::kernels::is_null(label.ptr())) continue;
                        if (found.contains(label)) continue;
                        bool alnum = is_plain_text(label.ptr()) ? orvane::kernels::text_isalnum(label.ptr())
                                                                : ops::truth(label.attr("isalnum")());
                        if (alnum) continue;
                        py::object v = (native_cs && is_plain_text(label.ptr()))
                                           ? remove_whitespace(label.ptr())
                                           : cfun(label);
                        // PyList_SetItem steals the new reference, hence release(). The old label
                        // stays alive here because `label` holds its own reference to it.
                        if (PyList_SetItem(labels.ptr(), i, v.release().ptr()) < 0)
                            throw py::error_already_set();
                    }
                }
                out.attr("append")(labels);
            }
            return out;
        });

    // The column is read through to_datetime, and pandas' is_monotonic_increasing is reported. A
    // column that fails to parse as dates gives False instead of raising.
    f.make("numpy_is_column_monotonic_increasing", {"column"}, [](const Args& a) -> py::object {
            return false_on_error([&]() -> py::object { return to_datetime(a["column"]).attr("is_monotonic_increasing"); });
        });
    f.make("numpy_is_column_monotonic_decreasing", {"column"}, [](const Args& a) -> py::object {
            return false_on_error([&]() -> py::object { return to_datetime(a["column"]).attr("is_monotonic_decreasing"); });
        });
    // trial_parse is called here with its default second argument, unlike to_datetime, which
    // passes false. Parsing without an error is enough to make the column a date column.
    f.make("numpy_is_column_datetime", {"column"}, [](const Args& a) -> py::object {
            return false_on_error([&]() -> py::object {
                orvane::dates::trial_parse(a["column"]);
                return py::bool_(true);
            });
        });

    // A column counts as constant when it holds exactly one distinct value once the markers are
    // left out. Each column is first asked of the native scan and, when that scan cannot decide,
    // of get_unique_values.
    f.make("get_constant_column_indices_missingvalues",
        {"X", P("missing_values_reference_list", py::none()), P("reverse_flag", py::bool_(false))},
        [calls](const Args& a) -> py::object {
            const Calls& c = *calls;
            const py::object& X = a["X"];
            const py::object& markers = a["missing_values_reference_list"];
            py::list const_indices;
            Py_ssize_t num_cols = column_count(X);
            // A None or empty marker list means no exclusion mask is built.
            bool exclude = !markers.is_none() && ops::truth(markers);
            for (Py_ssize_t j = 0; j < num_cols; ++j) {
                py::object Xcol = column_of(X, num_cols, j);
                // The scan answers for get_unique_values (and numpy_isin's mask of the markers)
                // only while they are the module's own.
                int state = -1;
                if (c.get_unique_values.native()) {
                    py::object excluded = py::none();
                    // The boolean mask of marker cells is built once per column. constant_state
                    // answers -1 unless the mask is a 1-D bool array of the column's length.
                    if (exclude) excluded = c.numpy_isin.call([&] { return isin(c, Xcol, markers); }, Xcol, markers);
                    state = constant_state(Xcol, excluded);
                }
                // Columns the scan leaves undecided, and every column while get_unique_values is
                // replaced, are counted with get_unique_values. Exactly one unique value makes the
                // column constant, so a column with no values left is not constant.
                if (state < 0) {
                    py::object u = c.get_unique_values(Xcol, py::arg("exclusion_list") = markers);
                    state = py::len(u) == 1 ? 1 : 0;
                }
                if (state == 1) const_indices.append(py::int_(j));
            }
            // const_indices is ascending because the columns were visited in order, so a single
            // merge pass with k picks out the rest. For example, 4 columns with constants [1, 3]
            // give [0, 2].
            if (!ops::truth(a["reverse_flag"])) return std::move(const_indices);
            py::list non_const;
            Py_ssize_t k = 0, nc = static_cast<Py_ssize_t>(py::len(const_indices));
            for (Py_ssize_t j = 0; j < num_cols; ++j) {
                if (k < nc && py::cast<Py_ssize_t>(const_indices[k]) == j) { ++k; continue; }
                non_const.append(py::int_(j));
            }
            return std::move(non_const);
        });

    // The row is wrapped as a one-row 2-D array, transformed, and the first row of the result is
    // returned. An empty row is returned unchanged without calling the transformer, and so is a
    // row whose array has a zero in its shape, such as a row of empty lists giving (1, n, 0).
    f.make("transform_row", {"transformer", "row"}, [](const Args& a) -> py::object {
            const py::object& row = a["row"];
            if (py::len(row) == 0) return row;
            py::list wrapped;
            wrapped.append(row);
            py::object array = orvane::numpy().attr("array")(wrapped);
            if (ops::contains(array.attr("shape"), py::int_(0))) return row;
            return ops::item(a["transformer"].attr("transform")(array), py::int_(0));
        });
}

}  // namespace pipeline_kit
