// The target-row indicators and splits: which rows have a missing target or a target among
// reference values (as positions, 0/1 integers or booleans), and the cut of the target and the
// table into those rows and the others, with their positions.
#include "split_tools.hpp"

#include "orvane/cells.hpp"
#include "orvane/object_ops.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace split_tools {
namespace {

namespace ops = orvane::ops;
using ops::checked;
namespace compat = orvane::compat;
using orvane::Args;
using orvane::P;

// Borrows a new reference to a built-in type object so it can be used as an annotation next to the
// typing objects.
py::object builtin(PyTypeObject* t) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
}

// Reads the row count from the first entry of `shape`, which numpy arrays and pandas objects both
// have; a zero-dimensional shape raises IndexError.
py::ssize_t first_dim(py::handle y) {
    py::object shape = y.attr("shape");
    return py::reinterpret_borrow<py::object>(shape)[py::int_(0)].cast<py::ssize_t>();
}

// Builds `[0, 1, ..., n-1]` as Python ints. `PyList_SET_ITEM` is valid here only because the list
// is new and its slots are empty; for example, n = 3 gives `[0, 1, 2]`.
py::list range_list(py::ssize_t n) {
    py::list out(n);
    for (py::ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, checked(PyLong_FromSsize_t(i)).release().ptr());
    return out;
}

// A list result of a module function called by name (a replacement may return another sequence).
py::list as_list(py::object o) {
    // A list is passed through by taking over its reference; any other iterable is copied into a
    // new list.
    if (PyList_Check(o.ptr())) return py::reinterpret_steal<py::list>(o.release());
    return py::list(o);
}

bool is_pandas(py::handle o) { return compat::is_dataframe(o) || compat::is_series(o); }

// The rows of y or X at the given positions: pandas objects by position (iloc), numpy arrays by
// subscription (`X[rows, :]` for tables, `y[rows]` for targets).
py::object rows_at(py::handle obj, const py::list& rows, bool table) {
    // `iloc` selects by position, so index labels that differ from 0..n-1 do not change which rows
    // are picked.
    if (is_pandas(obj)) return obj.attr("iloc")[rows];
    // The `(rows, :)` key keeps every column of a 2-D array.
    if (table) return obj[py::make_tuple(rows, py::slice(py::none(), py::none(), py::none()))];
    return obj[rows];
}

// The ascending positions of the true entries of a mask, as a list of ints.
py::list true_positions(py::handle mask_h) {
    py::object np = orvane::import("numpy");
    if (py::isinstance<py::array>(mask_h)) {
        auto mask = py::reinterpret_borrow<py::array>(mask_h);
        // Fast path only for a 1-D numpy boolean array with one byte per item. Stepping by the
        // stride handles views: a `mask[::2]` view of a bool array has stride 2 and reads bytes 0,
        // 2, 4.
        if (mask.ndim() == 1 && mask.dtype().kind() == 'b' && mask.itemsize() == 1) {
            py::list out;
            const char* data = static_cast<const char*>(mask.data());
            py::ssize_t n = mask.shape(0), s = mask.strides(0);
            for (py::ssize_t i = 0; i < n; ++i)
                if (data[i * s]) {
                    py::object v = checked(PyLong_FromSsize_t(i));
                    if (PyList_Append(out.ptr(), v.ptr()) < 0) throw py::error_already_set();
                }
            return out;
        }
    }
    // Any other mask (a list, a pandas series) goes through `numpy.where`, whose first index array
    // holds the positions; for a 2-D mask that is the row of each true cell, repeated once per
    // true cell.
    return as_list(np.attr("where")(mask_h)[py::int_(0)].attr("tolist")());
}

// The targets as one value per row: a numpy array or series as numpy sees it, a table of one
// column as that column. ValueError for a table of several columns (one row would give several
// answers).
py::array target_column(py::handle y) {
    py::object np = orvane::import("numpy");
    // `asarray` converts series and frames; a frame of one column arrives as an (n, 1) array and
    // is flattened to n values.
    auto values = py::reinterpret_borrow<py::array>(np.attr("asarray")(y));
    if (values.ndim() == 2 && values.shape(1) == 1) return py::reinterpret_borrow<py::array>(values.attr("ravel")());
    // A zero-dimensional result (a scalar y) also raises here.
    if (values.ndim() != 1)
        orvane::raise(PyExc_ValueError, "y must hold one target value per row; got an array of shape " +
                                            std::string(ops::str(values.attr("shape"))));
    return values;
}

// Exact type checks, so subclasses of str, int, float or bool are not plain and fall back to
// element-wise comparison.
bool plain_cell(PyObject* c) {
    PyTypeObject* t = Py_TYPE(c);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || c == Py_None;
}

// How a reference value can be looked up for the plain cells: its equality agrees with its hash
// for the interpreter's plain types and numpy's text, integer, float and boolean scalars. A NaN
// equals nothing, so it is left out of the lookup.
enum class RefKind { Other, Plain, NaN };

// Exact interpreter types are checked first, then numpy scalar classes. For example, `'a'` gives
// Plain, `float('nan')` gives NaN, and a value of any other class gives Other.
RefKind reference_kind(PyObject* r, py::handle np) {
    bool plain = plain_cell(r);
    if (!plain) {
        for (const char* name : {"str_", "integer", "floating", "bool_"}) {
            int k = PyObject_IsInstance(r, np.attr(name).ptr());
            if (k < 0) throw py::error_already_set();
            if (k) {
                plain = true;
                break;
            }
        }
    }
    if (!plain) return RefKind::Other;
    int f = PyObject_IsInstance(r, np.attr("floating").ptr());
    if (f < 0) throw py::error_already_set();
    if (PyFloat_Check(r) || f) {
        double v = PyFloat_AsDouble(r);
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // Only NaN compares unequal to itself.
        if (v != v) return RefKind::NaN;
    }
    return RefKind::Plain;
}

// numpy's isin of an object column against the reference values (an object array), one pass over
// the cells: a cell is a reference cell when `cell == ref` is true for one of them (numpy's comparison of object
// cells: no identity shortcut, so NaN matches nothing); with `invert`, when `cell != ref` is true
// for all. Plain cells are looked up in a set of the plain reference values (their hash agrees
// with ==); any other cell is compared with each reference value.
py::array object_isin(const py::array& column, const py::array& refs, bool invert) {
    py::object np = orvane::import("numpy");
    orvane::kernels::ObjectCells cells(column);
    std::vector<py::object> items;
    py::ssize_t k = refs.shape(0);
    items.reserve(static_cast<size_t>(k));
    // The reference values are read once into a vector, so every cell is compared with the same
    // objects.
    for (py::ssize_t j = 0; j < k; ++j) items.push_back(checked(PySequence_GetItem(refs.ptr(), j)));
    bool all_plain = true;
    py::set lookup;
    for (const auto& r : items) {
        RefKind kind = reference_kind(r.ptr(), np);
        // One Other reference turns off the set lookup for all cells, since such a value could
        // equal a plain cell without sharing its hash. NaN references stay in `items` but are not
        // added to the set.
        if (kind == RefKind::Other) {
            all_plain = false;
            break;
        }
        if (kind == RefKind::Plain && PySet_Add(lookup.ptr(), r.ptr()) < 0) throw py::error_already_set();
    }
    py::ssize_t n = cells.size();
    py::array_t<bool> out(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        // Comparisons can run arbitrary `__eq__`/`__ne__` code, so the size is checked again on
        // each step and a shrunken column raises instead of being read past its end.
        if (i >= cells.size()) throw py::index_error("the column changed size during the comparison");
        py::object cell = py::reinterpret_borrow<py::object>(cells[i]);
        bool hit;
        // Example with refs `['a', 1.0]`: cell `1` is found in the set because `1 == 1.0` and both
        // hash alike, so hit is true; with `invert`, cell `'b'` is not in the set, so hit is true.
        if (all_plain && plain_cell(cell.ptr())) {
            int c = PySet_Contains(lookup.ptr(), cell.ptr());
            if (c < 0) throw py::error_already_set();
            hit = invert ? c == 0 : c == 1;
        } else if (!invert) {
            hit = false;
            for (const auto& r : items)
                if (ops::truth(ops::compare(cell, r, Py_EQ))) {
                    hit = true;
                    break;
                }
        } else {
            // With `invert`, a cell is kept only if `!=` is true for every reference; one false
            // `!=` excludes it.
            hit = true;
            for (const auto& r : items)
                if (!ops::truth(ops::compare(cell, r, Py_NE))) {
                    hit = false;
                    break;
                }
        }
        out.mutable_at(i) = hit;
    }
    return out;
}

// The row mask of `ref_values_indicator`: numpy's isin of the targets against the reference
// values taken as a list (a set counts by its elements).
py::array reference_mask(py::handle y, py::handle ref_values, bool invert) {
    py::object np = orvane::import("numpy");
    py::array column = target_column(y);
    // None means no reference values. Any other iterable, such as a set, becomes a list in its
    // iteration order; a value that cannot be iterated raises TypeError.
    py::list refs = ref_values.is_none() ? py::list() : py::reinterpret_steal<py::list>(checked(PySequence_List(ref_values.ptr())).release());
    // With no reference values no row matches, so every entry is `invert` (all False, or all True
    // when inverted) and numpy is not called.
    if (refs.empty()) {
        py::array_t<bool> out(column.shape(0));
        for (py::ssize_t i = 0; i < column.shape(0); ++i) out.mutable_at(i) = invert;
        return out;
    }
    if (column.dtype().kind() == 'O') {
        // numpy compares object cells with the reference values cast to objects (numpy's text and
        // numbers become the interpreter's).
        auto ref_arr = py::reinterpret_borrow<py::array>(
            np.attr("asarray")(refs).attr("ravel")().attr("astype")(py::reinterpret_borrow<py::object>(
                reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
        return object_isin(column, ref_arr, invert);
    }
    // Columns of any other dtype use `numpy.isin` directly with the list of references.
    return py::reinterpret_borrow<py::array>(np.attr("isin")(column, refs, py::arg("invert") = invert));
}

const char* kRefDoc = R"(Returns indices of rows with reference values (or non-reference values) of a pandas dataframe or numpy array

Parameters
----------
y: pandas DataFrame, pandas Series or numpy array
    The target values, one per row (a data frame of one column).
ref_values: list or set
    Vector containing the reference values.
output_non_reference_indicator_flag: bool, default False
    Select the rows whose value is not a reference value.
output_type: str, default "list"
    "list": the positions of the selected rows; "int": one 0/1 per row; "bool": one boolean per row.

Returns
-------
list

Examples
--------
>>> ref_values_indicator(np.array(["one", "two", "three", "four"]), ["two", "one"])
[0, 1]
>>> ref_values_indicator(np.array(["one", "two", "three", "four"]), ["two", "one"], output_type="int")
[1, 1, 0, 0]
>>> ref_values_indicator(np.array(["one", "two", "three", "four"]), ["two", "one"], output_type="bool")
[True, True, False, False]
>>> ref_values_indicator(np.array(["one", "two", "three", "four"]), ["two", "one"], True, "bool")
[False, False, True, True])";

const char* kFilterDoc =
    R"(Return a list that results from remove elements from a full list that are in exclude_list

Parameters
----------
full_list: list
exclude_list: list

Returns
-------
list: the elements of full_list that are not in exclude_list, in their order.)";

const char* kMissingDoc = R"(Returns indices of rows with missing values or non-missing values of a pandas dataframe or array

Parameters
----------
y: pandas DataFrame, pandas Series or numpy array
    The target column.
missing_values_reference_list: list, default None
    The values that count as missing; None: the library's default markers.
output_non_missing_indicator_flag: bool, default False
    Select the rows whose value is not missing.
output_type: str, default "list"
    "list": the positions of the selected rows; "int": one 0/1 per row (numpy int64 array);
    "bool": one boolean per row (numpy boolean array).

Returns
-------
list or numpy array)";

// The result order is kept rows first, then missing rows, the reverse of
// `numpy_split_on_target_values`, which puts the reference rows first.
const char* kRemoveDoc = R"(Removes missing target rows.

Parameters
----------
y: numpy array (or pandas Series / DataFrame, taken by position)
    The target.
X: numpy array, default None
    The table, one row per target value.
missing_values_reference_list: list, default None
    The values that count as missing; None: the library's default markers.

Returns
-------
(X_non_missing_target_rows, y_non_missing_target_rows, non_missing_target_rows, X_missing_target_rows,
 y_missing_target_rows, missing_target_rows) when X is given, else
(y_non_missing_target_rows, non_missing_target_rows, y_missing_target_rows, missing_target_rows).)";

}  // namespace

// Defines the split, indicator and filter functions in order. The split functions call the helpers
// by name through the module globals when they run, so a module-level replacement of those helpers
// is what they use.
void add_target_rows(orvane::ModuleFrame& f, const Annotations& t) {
    orvane::Globals g = f.globals();
    py::object list_t = builtin(&PyList_Type), set_t = builtin(&PySet_Type), str_t = builtin(&PyUnicode_Type),
               bool_t = builtin(&PyBool_Type);
    // The Union and Optional subscripts are built once here and shared by the function specs
    // below.
    py::object frame_or_ndarray = t.Union[py::make_tuple(t.DataFrame, t.ndarray)];
    py::object frame_or_array = t.Union[py::make_tuple(t.DataFrame, t.array)];
    py::object list_or_set = t.Union[py::make_tuple(list_t, set_t)];
    py::object markers_t = t.Optional[t.List[str_t]];

    {
        orvane::FunctionSpec spec;
        spec.qualname = "numpy_split_on_target_values";
        spec.params = {P("y").ann(frame_or_array), P("X", py::none()).ann(frame_or_array),
                       P("ref_values", py::none()).ann(list_or_set), P("return_indices", py::bool_(false)).ann(bool_t)};
        spec.impl = [g](const Args& a) -> py::object {
            const py::object& y = a["y"];
            const py::object& X = a["X"];
            const py::object& ref_values = a["ref_values"];
            bool return_indices = ops::truth(a["return_indices"]);
            py::list ref_rows;
            // A None or empty `ref_values` skips the indicator call, so no row is a reference row.
            if (!ref_values.is_none() && ops::truth(ref_values)) {
                ref_rows = as_list(g.late("ref_values_indicator")(
                    py::arg("y") = y, py::arg("ref_values") = ref_values, py::arg("output_type") = "list"));
            }
            py::object X_ref = py::none(), y_ref = py::none(), X_other = X, y_other = y;
            py::list other_rows;
            // The row count comes from y, so X must have at least as many rows as y for the
            // subscriptions below.
            py::ssize_t n = first_dim(y);
            if (!ref_rows.empty()) {
                // The positions `0..n-1` without the reference positions, in ascending order; for
                // example, n = 5 with ref_rows `[1, 3]` gives `[0, 2, 4]`.
                other_rows = as_list(
                    g.late("filter_list")(py::arg("full_list") = range_list(n), py::arg("exclude_list") = ref_rows));
                y_other = rows_at(y, other_rows, false);
                y_ref = rows_at(y, ref_rows, false);
                if (!X.is_none()) {
                    // A data frame X is reduced to its numpy values, while y keeps its pandas type
                    // through `rows_at`.
                    if (compat::is_dataframe(X)) {
                        X_other = X.attr("iloc")[other_rows].attr("values");
                        X_ref = X.attr("iloc")[ref_rows].attr("values");
                    } else {
                        X_other = rows_at(X, other_rows, true);
                        X_ref = rows_at(X, ref_rows, true);
                    }
                }
            } else {
                // With no reference rows, X and y pass through whole, the reference parts stay
                // None, and `other_rows` still lists all n positions.
                other_rows = range_list(n);
            }
            // The result has six, four, four or two items depending on whether X is given and
            // whether indices are requested.
            if (!X.is_none() && return_indices)
                return py::make_tuple(X_ref, y_ref, X_other, y_other, ref_rows, other_rows);
            if (!X.is_none()) return py::make_tuple(X_ref, y_ref, X_other, y_other);
            if (return_indices) return py::make_tuple(y_ref, y_other, ref_rows, other_rows);
            return py::make_tuple(y_ref, y_other);
        };
        f.def(std::move(spec));
    }

    {
        orvane::FunctionSpec spec;
        spec.qualname = "ref_values_indicator";
        spec.params = {P("y").ann(frame_or_array), P("ref_values", py::none()).ann(list_or_set),
                       P("output_non_reference_indicator_flag", py::bool_(false)).ann(bool_t),
                       P("output_type", py::str("list")).ann(str_t)};
        spec.return_annotation = t.array;
        spec.doc = kRefDoc;
        spec.has_doc = true;
        spec.impl = [](const Args& a) -> py::object {
            const py::object& y = a["y"];
            const py::object& output_type = a["output_type"];
            // `output_type` is checked before y is examined.
            orvane::require_exact_type("output_type", output_type, &PyUnicode_Type);
            // Only numpy arrays and pandas objects are accepted; a plain list of targets raises a
            // ValueError naming its type.
            if (!py::isinstance<py::array>(y) && !is_pandas(y))
                orvane::raise(PyExc_ValueError, "y is not of type: pd.DataFrame or np.array. y type: " +
                                                    std::string(ops::str(ops::type_of(y))));
            bool invert = ops::truth(a["output_non_reference_indicator_flag"]);
            py::array mask = reference_mask(y, a["ref_values"], invert);
            py::ssize_t n = mask.shape(0);
            bool as_int = ops::eq(output_type, py::str("int"));
            bool as_bool = !as_int && ops::eq(output_type, py::str("bool"));
            // Any string other than "int" or "bool", including the default "list", yields
            // positions; for example, mask `[T, T, F, F]` gives `[0, 1]`.
            if (!as_int && !as_bool) return true_positions(mask);
            py::list out(n);
            // Each path of `reference_mask` yields a 1-D boolean array, which `unchecked` reads
            // without a dtype check.
            auto m = mask.unchecked<bool, 1>();
            for (py::ssize_t i = 0; i < n; ++i) {
                // Builds Python ints or bools, not numpy values, so the "int" and "bool" outputs
                // are plain lists such as `[1, 1, 0, 0]`.
                PyObject* v = as_int ? PyLong_FromLong(m(i) ? 1 : 0) : PyBool_FromLong(m(i) ? 1 : 0);
                PyList_SET_ITEM(out.ptr(), i, checked(v).release().ptr());
            }
            return out;
        };
        f.def(std::move(spec));
    }

    {
        orvane::FunctionSpec spec;
        spec.qualname = "filter_list";
        spec.params = {P("full_list").ann(list_t), P("exclude_list").ann(list_t)};
        spec.return_annotation = list_t;
        spec.doc = kFilterDoc;
        spec.has_doc = true;
        spec.impl = [](const Args& a) -> py::object {
            const py::object& full = a["full_list"];
            const py::object& exclude = a["exclude_list"];
            orvane::require_exact_type("full_list", full, &PyList_Type);
            orvane::require_exact_type("exclude_list", exclude, &PyList_Type);
            // The excluded items go into a set, so each must be hashable (otherwise TypeError) and
            // matching uses hash and `==`. Repeated items in `full_list` are kept or dropped
            // together: `[0, 1, 1, 2]` minus `[1]` gives `[0, 2]`.
            py::object excluded = checked(PySet_New(exclude.ptr()));
            py::object iter = checked(PyObject_GetIter(full.ptr()));
            py::list out;
            while (PyObject* item = PyIter_Next(iter.ptr())) {
                py::object held = py::reinterpret_steal<py::object>(item);
                int c = PySet_Contains(excluded.ptr(), held.ptr());
                if (c < 0) throw py::error_already_set();
                if (!c && PyList_Append(out.ptr(), held.ptr()) < 0) throw py::error_already_set();
            }
            // `PyIter_Next` returns NULL both at the end and on an error, so the error state after
            // the loop tells the two apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            return out;
        };
        f.def(std::move(spec));
    }

    {
        orvane::FunctionSpec spec;
        spec.qualname = "missing_values_indicator";
        spec.params = {P("y").ann(frame_or_ndarray), P("missing_values_reference_list", py::none()).ann(markers_t),
                       P("output_non_missing_indicator_flag", py::bool_(false)).ann(t.Optional[bool_t]),
                       P("output_type", py::str("list")).ann(t.Optional[str_t])};
        spec.return_annotation = t.ndarray;
        spec.doc = kMissingDoc;
        spec.has_doc = true;
        spec.impl = [g](const Args& a) -> py::object {
            const py::object& y = a["y"];
            py::object markers = a["missing_values_reference_list"];
            // None takes the library's default markers from the module globals at call time.
            if (markers.is_none()) markers = g["global_missing_values_reference_list"];
            // A data frame is passed as its numpy values; series and arrays are passed as given.
            py::object column = compat::is_dataframe(y) ? y.attr("values") : y;
            py::object mask = g.late("numpy_compute_missing_indicator")(
                column, markers, py::arg("stop_at_one_missing_value_flag") = false)[py::int_(0)];
            py::object np = orvane::import("numpy");
            if (ops::truth(a["output_non_missing_indicator_flag"])) mask = np.attr("invert")(mask);
            const py::object& output_type = a["output_type"];
            // Unlike `ref_values_indicator`, "bool" and "int" return numpy arrays rather than
            // lists; any other `output_type` gives positions.
            if (ops::eq(output_type, py::str("bool"))) return mask;
            if (ops::eq(output_type, py::str("int"))) return mask.attr("astype")(np.attr("int64"));
            return true_positions(mask);
        };
        f.def(std::move(spec));
    }

    {
        orvane::FunctionSpec spec;
        spec.qualname = "numpy_remove_missing_target_rows";
        spec.params = {P("y").ann(frame_or_ndarray), P("X", py::none()).ann(frame_or_ndarray),
                       P("missing_values_reference_list", py::none()).ann(markers_t)};
        spec.doc = kRemoveDoc;
        spec.has_doc = true;
        spec.impl = [g](const Args& a) -> py::object {
            const py::object& y = a["y"];
            const py::object& X = a["X"];
            // Always asks for the positions of the missing rows, whatever the caller's later use.
            py::list missing_rows = as_list(g.late("missing_values_indicator")(
                py::arg("y") = y, py::arg("missing_values_reference_list") = a["missing_values_reference_list"],
                py::arg("output_non_missing_indicator_flag") = false, py::arg("output_type") = "list"));
            py::ssize_t n = first_dim(y);
            py::object X_kept = X, y_kept = y, X_missing = py::none(), y_missing = py::none();
            py::list kept_rows;
            if (!missing_rows.empty()) {
                // Passed by position as `full_list`, then `exclude_list`; for example, n = 4 with
                // missing `[2]` gives kept `[0, 1, 3]`.
                kept_rows = as_list(g.late("filter_list")(range_list(n), missing_rows));
                y_kept = rows_at(y, kept_rows, false);
                y_missing = rows_at(y, missing_rows, false);
                if (!X.is_none()) {
                    // X goes through `rows_at` as a table, so a data frame X stays a data frame
                    // here, unlike in `numpy_split_on_target_values`.
                    X_kept = rows_at(X, kept_rows, true);
                    X_missing = rows_at(X, missing_rows, true);
                }
            } else {
                // With no missing rows, X and y pass through whole, the missing parts stay None,
                // and `kept_rows` lists all n positions.
                kept_rows = range_list(n);
            }
            if (!X.is_none()) return py::make_tuple(X_kept, y_kept, kept_rows, X_missing, y_missing, missing_rows);
            return py::make_tuple(y_kept, kept_rows, y_missing, missing_rows);
        };
        f.def(std::move(spec));
    }
}

}  // namespace split_tools
