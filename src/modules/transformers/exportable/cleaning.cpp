// Value cleaning: NumpyReplaceMissingValues, NumpyReplaceUnknownValues, CompressStrings,
// FloatStr2Float, float32_transform, boolean2float.
#include "exportable.hpp"

#include "orvane/cells.hpp"
#include "orvane/kernels.hpp"
#include "orvane/matching.hpp"
#include "orvane/object_ops.hpp"

#include <memory>
#include <string>
#include <vector>

namespace exportable {
namespace {

using orvane::kernels::MarkerMatcher;
using orvane::kernels::ObjectCells;
using orvane::kernels::TextMemo;

// The column count of X as the per-column lists see it (a 1-D X is one column).
py::ssize_t column_count(py::handle X) {
    py::tuple shape = X.attr("shape");
    return shape.size() >= 2 ? shape[1].cast<py::ssize_t>() : 1;
}

// tuple(seq): a snapshot of a caller's list that its items' own code cannot change under a loop.
py::tuple as_tuple(py::handle seq) {
    return py::reinterpret_steal<py::tuple>(orvane::ops::checked(PySequence_Tuple(seq.ptr())).release());
}

// Per-column reference lists (the first element is a list) must cover every column of X.
void check_per_column(const char* cls, const char* param, py::handle lists, py::handle X) {
    if (!PyList_Check(lists.ptr()) && !PyTuple_Check(lists.ptr())) return;
    py::ssize_t n = py::len(lists);
    if (n == 0 || !PyList_Check(item(lists, py::int_(0)).ptr())) return;
    py::ssize_t cols = column_count(X);
    if (n < cols) {
        orvane::raise(PyExc_ValueError, std::string(cls) + ": " + param + " holds " + std::to_string(n) +
                                            " column lists but X has " + std::to_string(cols) + " columns");
    }
}

// Labels are learned in their compressed form (whitespace removed from texts), and the labels of
// a column mixing texts with other values as the texts of all its values (1776 as "1776", True as
// "True"): an entry whose learned form is among its column's text labels is known too, and keeps
// its own value.
void keep_compressed_known(py::handle X, py::handle Y, py::handle known) {
    if (!ObjectCells::is_object_array(Y)) return;
    py::object Xo = py::reinterpret_borrow<py::object>(X);
    if (!ObjectCells::is_object_array(Xo)) {
        char kind = py::reinterpret_borrow<py::array>(X).dtype().kind();
        if (kind != 'U') return;  // only texts have compressed forms
        Xo = X.attr("astype")(py::str("object"));
    }
    ObjectCells xs(Xo);
    ObjectCells ys(Y, true);
    if (xs.rows() != ys.rows() || xs.cols() != ys.cols()) return;
    // str() of a cell may run the cell's own code, which may resize the arrays.
    py::array xa = xs.array(), ya = ys.array();
    const void* x_data = xa.data();
    const void* y_data = ya.data();
    auto check_unchanged = [&] {
        if (xa.data() != x_data || ya.data() != y_data || xa.shape(0) != xs.rows() || ya.shape(0) != ys.rows() ||
            (xa.ndim() == 2 && xa.shape(1) != xs.cols()) || (ya.ndim() == 2 && ya.shape(1) != ys.cols()))
            orvane::raise(PyExc_RuntimeError, "NumpyReplaceUnknownValues: the array changed size while its "
                                              "values were converted to text");
    };
    bool per_column = py::len(known) > 0 && PyList_Check(item(known, py::int_(0)).ptr());
    for (py::ssize_t j = 0; j < xs.cols(); ++j) {
        std::unique_ptr<MarkerMatcher> labels;  // the column's text labels, read at the first candidate
        // The answer for each exact text seen in the column (it depends on the text alone): a
        // repeated value, one object or many, costs one lookup.
        TextMemo<bool> answered;
        for (py::ssize_t i = 0; i < xs.rows(); ++i) {
            PyObject* x = xs.get(i, j);
            if (ys.get(i, j) == x) continue;
            // The null test of some numbers (x != x of a Decimal, say) runs the cell's own code,
            // which may replace the cells of X and drop this one's last reference.
            py::object hold = py::reinterpret_borrow<py::object>(x);
            if (orvane::kernels::is_null(x)) continue;
            const bool exact_text = PyUnicode_CheckExact(x);
            if (exact_text) {
                if (const bool* known_text = answered.find(x)) {
                    if (*known_text) ys.set(i, j, x);
                    continue;
                }
            }
            py::object compact;
            if (PyUnicode_Check(x)) {
                compact = orvane::kernels::remove_whitespace(x);
                if (PyUnicode_GET_LENGTH(compact.ptr()) == PyUnicode_GET_LENGTH(x)) {  // no whitespace
                    if (exact_text) answered.put(hold, false);
                    continue;
                }
            }
            if (!labels) {
                py::object list = per_column ? item(known, py::int_(j)) : py::reinterpret_borrow<py::object>(known);
                py::list texts;
                for (py::handle v : list)
                    if (PyUnicode_Check(v.ptr())) texts.append(v);
                if (py::len(texts) == 0) break;
                labels = std::make_unique<MarkerMatcher>(texts);
            }
            if (!compact) {
                py::str as_text = orvane::ops::str(hold);  // numpy's text cast of an object cell
                check_unchanged();
                compact = orvane::kernels::remove_whitespace(as_text.ptr());
            }
            const bool keep = labels->contains(compact);
            if (exact_text) answered.put(hold, keep);
            if (keep) ys.set(i, j, x);
        }
    }
}

// Missing entries stay missing in hashed text columns: null cells of X are put back into Y.
void keep_nulls(py::handle Xcol, py::handle Y, py::ssize_t j) {
    if (!ObjectCells::is_object_array(Xcol) || !ObjectCells::is_object_array(Y)) return;
    ObjectCells xs(Xcol);
    ObjectCells ys(Y, true);
    for (py::ssize_t i = 0; i < xs.rows() && i < ys.rows(); ++i) {
        py::object x = py::reinterpret_borrow<py::object>(xs.get(i, 0));
        if (orvane::kernels::is_null(x.ptr())) ys.set(i, j, x);
    }
}

}  // namespace

void add_replace_missing(orvane::ModuleFrame& f, py::tuple bases) {
    Transformer t(f, "NumpyReplaceMissingValues", bases, plain,
                  {"Given a numpy array and a reference list of missing values for it,",
                   "replaces missing values with a special value (typically a special missing value such as np.nan)."});
    orvane::Globals m = t.globals();
    py::object nan = m["np"].attr("nan");
    t.init({"self", "missing_values", P("filling_values", nan)}, [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("missing_values") = or_default(a["missing_values"], py::list());
        self.attr("filling_values") = or_default(a["filling_values"], m["np"].attr("nan"));
        return py::none();
    });
    t.fit();
    t.transform([m](const py::object& self, const py::object& X) -> py::object {
        py::object markers = self.attr("missing_values");
        check_per_column("NumpyReplaceMissingValues", "missing_values", markers, X);
        return m.late("numpy_replace_values")(X, py::arg("filling_value") = self.attr("filling_values"),
                                               py::arg("reference_values_list") = markers,
                                               py::arg("invert_flag") = false);
    });
    t.build();
}

void add_replace_unknown(orvane::ModuleFrame& f, py::tuple bases) {
    Transformer t(f, "NumpyReplaceUnknownValues", bases, newline_end,
                  {"Given a numpy array and a reference list of known values for each column,",
                   "replaces values that are not part of a reference list with a special value",
                   "(typically np.nan). This is typically used to remove labels for columns in a test dataset",
                   "that have not been seen in the corresponding columns of the training dataset."});
    orvane::Globals m = t.globals();
    t.init({"self", P("known_values_list", py::none()), P("filling_values", py::none()),
            P("missing_values_reference_list", py::none()), P("filling_values_list", py::none())},
           [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("missing_values_reference_list") =
            or_default(a["missing_values_reference_list"], m["global_missing_values_reference_list"]);
        self.attr("known_values_list") = or_default(a["known_values_list"], py::list());
        self.attr("filling_values") = or_default(a["filling_values"], m["np"].attr("nan"));
        self.attr("filling_values_list") = or_default(a["filling_values_list"], py::list());
        return py::none();
    });
    // An empty known_values_list is filled in place with the categories of every column of X.
    t.fit([](const py::object& self, const py::object& X, const py::object&) {
        py::object known = self.attr("known_values_list");
        if (!Py_IS_TYPE(known.ptr(), &PyList_Type) || PyList_GET_SIZE(known.ptr()) != 0) return;
        // A table without rows has no categories to learn: the error of transform's input check.
        if (py::isinstance<py::array>(X) && py::reinterpret_borrow<py::array>(X).ndim() == 2 &&
            py::reinterpret_borrow<py::array>(X).shape(0) == 0)
            validate_table(X);
        py::object get_categories = py::module_::import("orvane_libs.utils.pipeline_kit").attr("numpy_get_categories");
        py::list positions;
        for (py::ssize_t j = 0; j < column_count(X); ++j) positions.append(j);
        get_categories(X, positions, self.attr("missing_values_reference_list"), py::arg("categories_list2") = known);
    });
    t.transform([m](const py::object& self, const py::object& X) -> py::object {
        py::object known = self.attr("known_values_list");
        py::object filling = self.attr("filling_values");
        check_per_column("NumpyReplaceUnknownValues", "known_values_list", known, X);
        py::object Y = m.late("numpy_replace_values")(X, py::arg("filling_value") = filling,
                                                       py::arg("reference_values_list") = known,
                                                       py::arg("invert_flag") = true);
        if (!Y.is(X)) keep_compressed_known(X, Y, known);
        return Y;
    });
    t.build();
}

void add_compress_strings(orvane::ModuleFrame& f, py::tuple bases) {
    Transformer t(f, "CompressStrings", bases, activate_flag | logs_fit,
                  {"Removes spaces and special characters from string columns of a numpy array"});
    orvane::Globals m = t.globals();
    t.init({"self", P("compress_type", py::str("string")), P("dtypes_list", py::none()),
            P("misslist_list", py::none()), P("missing_values_reference_list", py::none()),
            P("activate_flag", py::bool_(true))},
           [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("compress_type") = a["compress_type"];
        self.attr("dtypes_list") = or_default(a["dtypes_list"], py::list());
        self.attr("misslist_list") = or_default(a["misslist_list"], py::list());
        self.attr("missing_values_reference_list") =
            or_default(a["missing_values_reference_list"], m["global_missing_values_reference_list"]);
        self.attr("activate_flag") = a["activate_flag"];
        return py::none();
    });
    t.fit();
    t.transform([m](const py::object& self, const py::object& X) -> py::object {
        py::object Y = X.attr("copy")();
        py::ssize_t n = item(X.attr("shape"), py::int_(1)).cast<py::ssize_t>();
        // The caller's lists, copied once: a tag's comparison or the compression of a column may
        // run the caller's code, which may change them.
        py::object tags = as_tuple(self.attr("dtypes_list"));
        py::object marker_lists = as_tuple(self.attr("misslist_list"));
        py::object compress_type = self.attr("compress_type");
        py::ssize_t n_tags = py::len(tags), n_markers = py::len(marker_lists);
        bool hashing = !eq_text(compress_type, "string");
        orvane::LateCall compress = m.late("compress_str_column");
        for (py::ssize_t j = 0; j < n; ++j) {
            // A column without a tag is not a tagged text column: it stays as copied.
            if (j >= n_tags) break;
            py::object tag = item(tags, py::int_(j));
            py::object markers = j < n_markers ? item(marker_lists, py::int_(j))
                                               : self.attr("missing_values_reference_list");
            if (!PyUnicode_Check(tag.ptr()) || !eq_text(tag, "char_str")) continue;
            // The columns before ran the cells' own code (str(), hash), which may have resized the
            // table X is a view of.
            orvane::kernels::check_within_owner(X);
            py::object col = column(X, py::int_(j)).attr("copy")();
            py::object out = compress(col, markers, compress_type);
            if (hashing) {
                // A fixed-width text array would cut the hashes to its width: the result then
                // holds objects, like the result for an object array.
                char kind = py::reinterpret_borrow<py::array>(Y).dtype().kind();
                if (kind == 'U' || kind == 'S') Y = Y.attr("astype")(py::str("object"));
            }
            set_item(Y, py::make_tuple(all_slice(), py::int_(j)), out);
            if (hashing) keep_nulls(col, Y, j);
        }
        return Y;
    });
    t.build();
}

void add_floatstr2float(orvane::ModuleFrame& f, py::tuple bases) {
    Transformer t(f, "FloatStr2Float", bases, assert_in_fit | activate_flag | logs_fit);
    orvane::Globals m = t.globals();
    t.init({"self", "dtypes_list", P("missing_values_reference_list", py::none()), P("activate_flag", py::bool_(true))},
           [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("dtypes_list") = a["dtypes_list"];
        self.attr("missing_values_reference_list") = m.late("setValueOrDefault")(
            a["missing_values_reference_list"], m["global_missing_values_reference_list"]);
        self.attr("activate_flag") = a["activate_flag"];
        return py::none();
    });
    t.fit();
    t.transform([m](const py::object& self, const py::object& X) -> py::object {
        py::tuple shape = X.attr("shape");
        py::object r = shape[0], cols = shape[1];
        py::object Y = m["np"].attr("empty")(py::make_tuple(r, cols), py::arg("dtype") = py::str("object"));
        py::object markers = self.attr("missing_values_reference_list");
        orvane::LateCall convert = m.late("numpy_floatstr2float");
        py::ssize_t j = 0;
        // The tags as they are when transform starts (a tag's comparison may change the list).
        for (py::handle tag : as_tuple(self.attr("dtypes_list"))) {
            orvane::kernels::check_within_owner(X);  // see CompressStrings
            py::object col = column(X, py::int_(j));
            py::object key = py::make_tuple(all_slice(), py::int_(j));
            if (PyUnicode_Check(tag.ptr()) && eq_text(tag, "float_str")) {
                set_item(Y, key, convert(col, markers));
            } else {
                set_item(Y, key, col);
            }
            ++j;
        }
        // Columns past the end of the tag list are copied unchanged.
        py::ssize_t n = cols.cast<py::ssize_t>();
        orvane::kernels::check_within_owner(X);
        for (; j < n; ++j) set_item(Y, py::make_tuple(all_slice(), py::int_(j)), column(X, py::int_(j)));
        return Y;
    });
    t.build();
}

void add_dtype_converters(orvane::ModuleFrame& f, py::tuple bases) {
    struct Spec { const char* cls; const char* doc; const char* fn; };
    for (Spec sp : {Spec{"float32_transform", "Transforms a float64 numpy array to float32", "convert_float32"},
                    Spec{"boolean2float", "This is a template for classes", "numpy_boolean2float"}}) {
        Transformer t(f, sp.cls, bases, activate_flag | logs_fit, {sp.doc});
        orvane::Globals m = t.globals();
        std::string fn = sp.fn;
        t.init({"self", P("activate_flag", py::bool_(true))}, [](const Args& a) -> py::object {
            a["self"].attr("activate_flag") = a["activate_flag"];
            return py::none();
        });
        t.fit();
        t.transform([m, fn](const py::object&, const py::object& X) -> py::object { return m.late(fn.c_str())(X); });
        t.build();
    }
}

}  // namespace exportable
