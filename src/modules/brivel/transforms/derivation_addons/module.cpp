// orvane_libs.brivel.transforms.derivation_addons: the estimator-style operators of the derivation
// transforms (frequency, group-by aggregates, NXOR, clustering and anomaly columns), the string
// labelling transform and two adapters. Numeric columns are counted, grouped and looked up by
// native loops; other inputs go through pandas.
#include "orvane/cells.hpp"
#include "orvane/core.hpp"
#include "orvane/dates.hpp"
#include "orvane/estimator.hpp"
#include "orvane/kernels.hpp"
#include "orvane/numeric.hpp"
#include "orvane/object_ops.hpp"

#include "value_table.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;
using addons::Agg;

namespace {

// Same as `:` in an index expression.
py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// X[:, j] by the object's own indexing.
py::object column_of(py::handle X, py::ssize_t j) {
    // Goes through the object's own __getitem__, so a numpy array gives its column j; nothing is
    // converted first.
    PyObject* r = PyObject_GetItem(X.ptr(), py::make_tuple(all_rows(), j).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// a[..., None]: a trailing axis.
py::object trailing_axis(py::handle a) {
    // Turns a length-n result into shape (n, 1), the column form that np.concatenate and these
    // transforms use.
    PyObject* r = PyObject_GetItem(a.ptr(), py::make_tuple(py::ellipsis(), py::none()).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object new_uid(const py::module_& mod, const std::string& prefix) {
    // The prefix followed by the text of a random uuid4, so each instance gets a fresh id.
    return py::str(prefix + ops::str(mod.attr("uuid").attr("uuid4")()).cast<std::string>());
}

// A plain numpy array (not a subclass) of a dtype the native paths take, with one or two
// dimensions and at least `min_cols` columns.
bool native_array(py::handle X, py::ssize_t min_cols) {
    // The type must be exactly numpy.ndarray; subclasses such as masked arrays take the pandas
    // path. A 1-D array passes only when one column is enough, so the group-by classes (min_cols
    // 2) never take a 1-D array natively. The element kind must be one that addons::native_kind
    // accepts.
    static py::object ndarray = orvane::import_from("numpy", "ndarray");
    if (!ops::type_of(X).is(ndarray)) return false;
    py::array a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() == 1) return min_cols <= 1 && addons::native_kind(orvane::kernels::real_kind(a));
    if (a.ndim() != 2 || a.shape(1) < min_cols) return false;
    return addons::native_kind(orvane::kernels::real_kind(a));
}

// The values of a 1-D query (a series backed by a numpy array, or a 1-D array) for the native
// lookup; null otherwise.
py::object query_values(py::handle x) {
    static py::object ndarray = orvane::import_from("numpy", "ndarray");
    // A series gives its .values. That value, or the input itself, must be an exact 1-D ndarray;
    // otherwise the empty object tells lookup_in to use pandas.
    py::object values = orvane::compat::is_series(x) ? x.attr("values") : py::reinterpret_borrow<py::object>(x);
    if (!ops::type_of(values).is(ndarray) || py::reinterpret_borrow<py::array>(values).ndim() != 1) return py::object();
    return values;
}

// `table[x]` of a fitted series (Frequency's counts, a group-by's aggregates) where a value that
// fit did not see gives `fill` (0 counts, NaN aggregates) instead of a KeyError: one count or
// aggregate for a single value, a series indexed by the values for a list-like x.
py::object lookup_in(const py::module_& mod, const py::object& table, py::handle x, bool zero_fill) {
    py::object pd = mod.attr("pd");
    py::object index = table.attr("index");
    py::object index_values = index.attr("values");
    py::object table_values = table.attr("values");
    py::object values = query_values(x);
    static py::object ndarray = orvane::import_from("numpy", "ndarray");
    // The native path needs all three arrays to be plain ndarrays, and lookup_values may still
    // decline with an empty result, in which case pandas does the work. The result is indexed by
    // the query values, carrying the fitted index's name and the table's name.
    if (values && ops::type_of(index_values).is(ndarray) && ops::type_of(table_values).is(ndarray)) {
        py::object out = addons::lookup_values(py::reinterpret_borrow<py::array>(index_values),
                                               py::reinterpret_borrow<py::array>(table_values),
                                               py::reinterpret_borrow<py::array>(values), zero_fill);
        if (out) {
            py::object labels = pd.attr("Index")(values, py::arg("name") = index.attr("name"));
            return pd.attr("Series")(out, py::arg("index") = labels, py::arg("name") = table.attr("name"),
                                     py::arg("copy") = false);
        }
    }
    // Fallback example: with counts {a: 3, b: 1} and zero fill, x = "c" gives 0, x = "a" gives 3,
    // and x = ["a", "c"] gives a series [3, 0] indexed a, c. Group-by tables fill NaN instead.
    py::object fill = zero_fill ? py::object(py::int_(0)) : py::object(py::float_(NAN));
    // A scalar is looked up only after a membership test on the index, so an unseen value never
    // reaches table[x].
    if (!ops::truth(pd.attr("api").attr("types").attr("is_list_like")(x))) {
        if (ops::truth(index.attr("__contains__")(x))) {
            PyObject* r = PyObject_GetItem(table.ptr(), x.ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        return fill;
    }
    py::object r = table.attr("reindex")(x, py::arg("fill_value") = fill);
    // Reindexing by a plain list gives an unnamed index; rename_axis restores the fitted index's
    // name.
    return r.attr("rename_axis")(index.attr("name"));
}

// The estimator protocol for the plain operator classes, so that they clone and stand in
// scikit-learn pipelines: parameters from the constructor, tags, and the fitted test on the
// attribute that fit sets.
void estimator_protocol(orvane::ClassBuilder& c, const char* fitted_attr) {
    // deep is accepted but not used; the parameters come from the constructor's arguments as
    // stored on self.
    c.method("get_params", {P("self"), P("deep", py::bool_(true))}, [](const Args& a) -> py::object {
        return orvane::constructor_params(a["self"]);
    });
    // Returns self so calls can chain, as in scikit-learn.
    c.method("set_params", {"self", P::varkw("params")}, [](const Args& a) -> py::object {
        orvane::set_constructor_params(a["self"], a.varkw());
        return a["self"];
    });
    // Added only when the installed scikit-learn supports the tags protocol.
    if (orvane::compat::has_sklearn_tags()) {
        c.method("__sklearn_tags__", {"self"}, [](const Args&) -> py::object {
            return orvane::compat::default_transformer_tags();
        });
    }
    // Copied into a std::string, so the method owns the name instead of pointing at the caller's
    // text.
    std::string attr = fitted_attr;
    c.method("__sklearn_is_fitted__", {"self"}, [attr](const Args& a) -> py::object {
        // Counted as fitted exactly when fit has set the given attribute.
        return py::bool_(py::hasattr(a["self"], attr.c_str()));
    });
}

// Defines a group-by class. fit groups the first column's values and aggregates the second column
// per group, storing a series in aggs. transform maps each row's first-column value to its group's
// aggregate, or NaN for groups fit never saw. method names the pandas aggregation used off the
// native path; agg is the native one.
void add_group_by(orvane::ModuleFrame& f, const char* name, const char* method, Agg agg) {
    py::module_ mod = f.module();
    auto c = f.cls(name);
    std::string agg_name = method;
    c.method("fit", {"self", "X", P("y", py::none())}, [mod, agg, agg_name](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        // Native path: an exact 2-D array with at least two columns. Keys and result are named 0
        // and 1, the labels pandas gives the columns of a frame built from an array, so both paths
        // produce the same names.
        if (native_array(X, 2)) {
            py::array arr = py::reinterpret_borrow<py::array>(X);
            addons::Groups g = addons::group_rows(addons::column(arr, 0));
            py::array values = addons::aggregate(g, addons::column(arr, 1), agg);
            py::object pd = mod.attr("pd");
            py::object index = pd.attr("Index")(g.keys, py::arg("name") = 0);
            self.attr("aggs") = pd.attr("Series")(values, py::arg("index") = index, py::arg("name") = 1,
                                                  py::arg("copy") = false);
            return self;
        }
        py::object df = mod.attr("pd").attr("DataFrame")(X);
        py::object labels = df.attr("columns");
        py::object aggs;
        try {
            py::object key = labels[py::int_(0)];
            py::object value = labels[py::int_(1)];
            // Groups by the first label, aggregates, then picks the second column. For a frame
            // with columns ['k', 'v'] and method mean, this gives the mean of v for each k.
            aggs = df.attr("groupby")(key).attr(agg_name.c_str())()[value];
        } catch (py::error_already_set& e) {
            // Only ordinary exceptions are logged, with the column labels at debug level, before
            // being re-raised unchanged.
            if (!orvane::is_ordinary(e)) throw;
            mod.attr("logger").attr("debug")(labels);
            throw;
        }
        self.attr("aggs") = aggs;
        return self;
    });
    c.method("transform", {"self", "X"}, [mod](const Args& a) -> py::object {
        py::object df = mod.attr("pd").attr("DataFrame")(a["X"]);
        // Only the first column is used; X may hold more.
        py::object first = df.attr("iloc")[py::make_tuple(all_rows(), 0)];
        return a["self"].attr("get_val")(first);
    });
    c.method("get_val", {"self", "x"}, [mod](const Args& a) -> py::object {
        // false means unseen keys give NaN.
        return lookup_in(mod, a["self"].attr("aggs"), a["x"], false);
    });
    estimator_protocol(c, "aggs");
    c.build();
}

}  // namespace

ORVANE_MODULE(derivation_addons, m) {
    orvane::ModuleFrame f(m);
    // Each import is bound into the module's namespace. The methods below read pd, np, uuid and
    // the scikit-learn classes through mod at call time, not from captured objects.
    f.import("uuid");
    f.import("numpy", "np");
    f.import("pandas", "pd");
    f.import_from("sklearn.cluster", "DBSCAN");
    f.import_from("sklearn.ensemble", "IsolationForest");
    f.import_from("sklearn.neighbors", "KNeighborsClassifier");
    f.import_from("sklearn.preprocessing", "StandardScaler");
    f.import("orvane_libs.utils.column_probes", "column_probes");
    py::object brivel = f.import_from("orvane_libs.brivel.transforms.estimator_bridge", "BrivelTransformer");
    // scikit-learn's legacy imputer where the installed release still has it
    bool legacy = false;
    try {
        py::object preprocessing = py::module_::import("sklearn.preprocessing");
        if (py::hasattr(preprocessing, "Imputer")) {
            m.attr("Imputer") = preprocessing.attr("Imputer");
            legacy = true;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (!legacy) f.import_from("sklearn.impute", "SimpleImputer", "Imputer");
    f.import("logging");
    // logger is the shared library logger that group-by fit logs to.
    f.bind_logger("logger");
    // mod refers to the same module object as m and is captured by value in the method lambdas.
    py::module_ mod = m;

    // --- ImputerWrapper -------------------------------------------------------------------
    {
        auto c = f.cls("ImputerWrapper");
        // The imputer is built with its defaults; __init__ takes no parameters.
        c.method("__init__", {"self"}, [mod](const Args& a) -> py::object {
            const py::object& self = a["self"];
            self.attr("sklimputr") = mod.attr("Imputer")();
            self.attr("name") = py::str("Imputer");
            self.attr("uid") = new_uid(mod, "TA2-Imputer_");
            self.attr("long_name") = self.attr("uid");
            return py::none();
        });
        c.method("fit", {"self", "X", "y"}, [](const Args& a) -> py::object {
            const py::object& self = a["self"];
            self.attr("sklimputr").attr("fit")(a["X"], a["y"]);
            // X must have .dtypes, as a DataFrame does. They are kept so that transform can cast
            // the imputed array back column by column.
            self.attr("dtypes_") = a["X"].attr("dtypes");
            return self;
        });
        c.method("transform", {"self", "X"}, [mod](const Args& a) -> py::object {
            const py::object& self = a["self"];
            const py::object& X = a["X"];
            py::object imputer = self.attr("sklimputr");
            py::object A = imputer.attr("transform")(X);
            py::object columns = X.attr("columns");
            // A 1-D result counts as one column.
            py::ssize_t got = py::len(A.attr("shape")) > 1 ? A.attr("shape")[py::int_(1)].cast<py::ssize_t>() : 1;
            if (got != static_cast<py::ssize_t>(py::len(columns))) {
                // The imputer leaves out columns that held no observed value at fit.
                std::string names;
                // A missing statistic marks a column the imputer dropped. Names are listed only
                // when statistics_ has one entry per input column; otherwise the message gives
                // counts alone.
                if (py::hasattr(imputer, "statistics_")) {
                    py::object np = mod.attr("np");
                    py::object stats = imputer.attr("statistics_");
                    py::object missing = mod.attr("pd").attr("isna")(stats);
                    if (py::len(stats) == py::len(columns)) {
                        py::list dropped = columns.attr("__getitem__")(np.attr("asarray")(missing, py::arg("dtype") = np.attr("bool_"))).attr("tolist")();
                        names = py::repr(dropped).cast<std::string>();
                    }
                }
                orvane::raise(PyExc_ValueError,
                              "ImputerWrapper cannot rebuild the frame: the imputer returned " + std::to_string(got) +
                                  " of " + std::to_string(py::len(columns)) + " columns" +
                                  (names.empty() ? std::string() : "; it dropped column(s) " + names) +
                                  ", which held no observed value at fit");
            }
            // The array gets back the input's column labels, and astype with the dtypes from fit
            // restores each column's type, so an int column imputed through floats comes back as
            // int.
            py::object frame = mod.attr("pd").attr("DataFrame")(A, py::arg("columns") = columns);
            py::object mapping = py::dict(self.attr("dtypes_"));
            return frame.attr("astype")(mapping);
        });
        estimator_protocol(c, "dtypes_");
        c.build();
    }

    // --- StringLabeler ----------------------------------------------------------------------
    {
        auto c = f.cls("StringLabeler");
        // Stores its parameters under their own names so that get_params can read them back.
        c.method("__init__", {"self", P("drop_string_cols", py::bool_(true)), P("datetime_to_epoch", py::bool_(true)),
                              P("col_names", py::none()), P("col_dtypes", py::none())},
                 [mod](const Args& a) -> py::object {
            const py::object& self = a["self"];
            self.attr("drop_string_cols") = a["drop_string_cols"];
            self.attr("datetime_to_epoch") = a["datetime_to_epoch"];
            self.attr("col_names") = a["col_names"];
            self.attr("col_dtypes") = a["col_dtypes"];
            self.attr("name") = py::str("StringLabeler");
            self.attr("uid") = new_uid(mod, "TA2-StringLabeler_");
            self.attr("long_name") = self.attr("uid");
            return py::none();
        });
        c.method("fit", {"self", "X", "y", P("col_names", py::none()), P("col_dtypes", py::none())},
                 [mod](const Args& a) -> py::object {
            const py::object& self = a["self"];
            const py::object& X = a["X"];
            // Names and dtypes passed to fit take precedence over those given to the constructor.
            // Either way they are indexed by column position, so both need an entry for each
            // column of X.
            py::object names = a["col_names"].is_none() ? py::object(self.attr("col_names")) : a["col_names"];
            py::object dtypes = a["col_dtypes"].is_none() ? py::object(self.attr("col_dtypes")) : a["col_dtypes"];
            self.attr("col_names_") = names;
            self.attr("col_dtypes_") = dtypes;
            py::object count = X.attr("shape")[py::int_(1)];
            self.attr("col_count_") = count;
            // The lists are set on self before being filled; they are the same objects, so the
            // attributes see every append.
            py::list strings, categorical, dates;
            py::dict maps;
            self.attr("string_feats_") = strings;
            self.attr("string_categorical_feats_") = categorical;
            self.attr("string_datetime_feats_") = dates;
            self.attr("label_maps_") = maps;
            py::object probes = mod.attr("column_probes");
            py::str object_name("object");
            py::ssize_t n = count.cast<py::ssize_t>();
            for (py::ssize_t i = 0; i < n; ++i) {
                py::int_ pos(i);
                // Only columns whose declared dtype compares equal to "object" are inspected.
                if (!ops::eq(dtypes[pos], object_name)) continue;
                // Every object column is noted here. One that is neither date-like nor categorical
                // stays only in this list, and transform leaves it out.
                strings.append(pos);
                py::object column = column_of(X, i);
                // Date detection runs only when datetime_to_epoch is the True object itself; 1 or
                // a numpy bool does not count. A column that is date-like goes to dates and is
                // never checked for categories.
                if (py::object(a["self"].attr("datetime_to_epoch")).is(py::bool_(true)) &&
                    ops::truth(probes.attr("is_string_in_datetime_format")(column))) {
                    dates.append(pos);
                } else if (ops::truth(probes.attr("is_categorical")(column))) {
                    categorical.append(pos);
                    // The label map is built now from the fit column, so codes at transform follow
                    // the order in which values first appeared during fit.
                    maps[pos] = self.attr("get_label_map")(column);
                }
            }
            return self;
        });
        c.method("transform", {"self", "X"}, [mod](const Args& a) -> py::object {
            const py::object& self = a["self"];
            const py::object& X = a["X"];
            py::list names, dtypes;
            self.attr("new_column_names_") = names;
            self.attr("new_column_dtypes_") = dtypes;
            py::object n_obj = X.attr("shape")[py::int_(1)];
            py::object fit_count = self.attr("col_count_");
            // The column count must match fit, because the per-position lists refer to fit's
            // columns.
            if (ops::ne(n_obj, fit_count))
                orvane::raise(PyExc_ValueError, "Input dimensions not the same as in fit (" + ops::str(fit_count).cast<std::string>() +
                                                    ") and predict (" + ops::str(n_obj).cast<std::string>() + ")");
            py::object np = mod.attr("np");
            py::object categorical = self.attr("string_categorical_feats_");
            py::object dates = self.attr("string_datetime_feats_");
            py::object strings = self.attr("string_feats_");
            py::object maps = self.attr("label_maps_");
            py::object col_names = self.attr("col_names_");
            py::object col_dtypes = self.attr("col_dtypes_");
            py::list pieces;
            py::ssize_t n = n_obj.cast<py::ssize_t>();
            for (py::ssize_t j = 0; j < n; ++j) {
                py::int_ pos(j);
                py::object column = column_of(X, j);
                py::object piece, name, dtype;
                // For each position: a categorical column becomes one int code column named
                // <name>__catlist, and a date column becomes one epoch column named <name>__dt.
                // Any other object column is dropped, and every remaining column is cast to its
                // declared dtype and keeps its name.
                if (ops::contains(categorical, pos)) {
                    piece = self.attr("get_labels")(column, maps[pos]);
                    name = ops::add(ops::str(col_names[pos]), py::str("__catlist"));
                    dtype = np.attr("dtype")(py::str("int16"));
                } else if (ops::contains(dates, pos)) {
                    piece = self.attr("get_epochs_from_datetime")(column);
                    name = ops::add(ops::str(col_names[pos]), py::str("__dt"));
                    dtype = np.attr("dtype")(py::str("int64"));
                } else if (ops::contains(strings, pos)) {
                    continue;
                } else {
                    dtype = col_dtypes[pos];
                    piece = column.attr("astype")(dtype);
                    name = col_names[pos];
                }
                pieces.append(trailing_axis(piece));
                names.append(name);
                dtypes.append(dtype);
            }
            py::object result = np.attr("concatenate")(pieces, py::arg("axis") = 1);
            // Width check: 6 input columns, of which 3 are object, 1 categorical and 1 dated, give
            // 6 − 3 + 1 + 1 = 5. If every column is dropped, pieces is empty and numpy's
            // concatenate raises.
            py::ssize_t expected = n - py::len(strings) + py::len(categorical) + py::len(dates);
            orvane::bare_assert(result.attr("shape")[py::int_(1)].cast<py::ssize_t>() == expected);
            return result;
        });
        c.method("get_epochs_from_datetime", {"self", "column"}, [mod](const Args& a) -> py::object {
            py::object pd = mod.attr("pd"), np = mod.attr("np");
            py::object column = orvane::compat::dates_for_pandas(a["column"]);
            // Texts of several UTC offsets (local times across a daylight-saving change), which
            // pandas gives as an Index of Timestamps: the UTC instant of each text, read by the
            // date parse (a text without offset among them is read as UTC).
            orvane::dates::Parsed several;
            // An empty result means the texts carried several UTC offsets. `several` then holds
            // the instants, returned as int64 nanoseconds, or as float64 when any is missing
            // (NaT).
            py::object parsed = orvane::dates::to_datetime_or_several(column, several);
            if (!parsed) return several.has_nat ? orvane::dates::nanos_float64(several) : orvane::dates::nanos_int64(several);
            // pandas 2 keeps the unit of datetime64 input (microseconds from Parquet, seconds, days
            // read as seconds): the epochs count nanoseconds whatever the unit, and a date beyond
            // their range raises pandas' OutOfBoundsDatetime instead of wrapping around.
            py::object dates = orvane::compat::datetime_ns(parsed);
            py::object epochs = np.attr("asarray")(dates.attr("astype")(np.attr("int64")));
            py::object missing = np.attr("asarray")(pd.attr("isna")(dates));
            // With no missing date, the int64 nanosecond counts are returned as they are.
            if (!ops::truth(missing.attr("any")())) return epochs;
            // a missing date has no epoch: NaN rather than the smallest int64
            py::object out = epochs.attr("astype")(np.attr("float64"));
            // For example, [2020-01-01, NaT] gives [1577836800000000000.0, nan].
            out[missing] = np.attr("nan");
            return out;
        });
        // Maps each value to its code in label_map, or -1 for a value fit never saw; the result is
        // int64.
        c.staticmethod("get_labels", {"column", "label_map"}, [mod](const Args& a) -> py::object {
            py::object column = a["column"];
            const py::object& label_map = a["label_map"];
            py::object np = mod.attr("np");
            // Object arrays are read in place; anything else is first copied to an object array,
            // so each cell is a Python object that can be hashed.
            py::object cells_arr = orvane::kernels::is_object_array(column) ? column
                                   : np.attr("asarray")(column).attr("astype")(py::str("object"));
            py::array as_array = py::reinterpret_borrow<py::array>(cells_arr);
            if (as_array.ndim() != 1) {
                // other shapes: element by element as numpy.vectorize maps them
                py::object get = label_map.attr("get");
                // vectorize with an int output type calls label_map.get(x, -1) on each element, so
                // the same codes come back in the input's shape.
                py::cpp_function rule([get](py::object x) { return get(x, -1); });
                return np.attr("vectorize")(rule, py::arg("otypes") = py::make_tuple(np.attr("int_")))(column);
            }
            orvane::kernels::ObjectCells cells(cells_arr);
            py::ssize_t n = cells.size();
            py::array_t<std::int64_t> out(n);
            // An exact dict is read directly with no method call; a dict subclass or other mapping
            // goes through its own get, so overrides are honoured.
            bool plain_dict = ops::is_exact_dict(label_map);
            py::object get = plain_dict ? py::object() : py::object(label_map.attr("get"));
            py::int_ absent(-1);
            for (py::ssize_t i = 0; i < n; ++i) {
                // Python code runs between reads (hashing, a mapping's get), so the size is
                // checked again on each pass before cell i is read.
                if (i >= cells.size()) orvane::raise(PyExc_RuntimeError, "column changed size during get_labels");
                py::object cell = py::reinterpret_borrow<py::object>(cells[i]);  // held: hashing runs Python code
                py::object code;
                if (plain_dict) {
                    PyObject* v = PyDict_GetItemWithError(label_map.ptr(), cell.ptr());
                    if (!v && PyErr_Occurred()) throw py::error_already_set();
                    code = v ? py::reinterpret_borrow<py::object>(v) : py::object(absent);
                } else {
                    code = get(cell, absent);
                }
                // Codes must be integers that fit in int64; anything else raises the conversion's
                // error.
                long long value = PyLong_AsLongLong(code.ptr());
                if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
                out.mutable_data()[i] = value;
            }
            return std::move(out);
        });
        // Codes follow first appearance: ["b", "a", "b"] gives {"b": 0, "a": 1}. A repeated value
        // keeps its first code, and each new code is the dict's current size.
        c.staticmethod("get_label_map", {"dfc"}, [](const Args& a) -> py::object {
            py::dict labels;
            for (py::handle v : a["dfc"]) {
                int has = PyDict_Contains(labels.ptr(), v.ptr());
                if (has < 0) throw py::error_already_set();
                if (!has && PyDict_SetItem(labels.ptr(), v.ptr(), py::int_(PyDict_Size(labels.ptr())).ptr()) < 0)
                    throw py::error_already_set();
            }
            return std::move(labels);
        });
        // fit sets col_count_, so that attribute marks the transformer as fitted.
        estimator_protocol(c, "col_count_");
        c.build();
    }

    // --- Frequency ----------------------------------------------------------------------------
    {
        auto c = f.cls("Frequency");
        c.method("fit", {"self", "X", P("y", py::none())}, [mod](const Args& a) -> py::object {
            const py::object& self = a["self"];
            const py::object& X = a["X"];
            py::object pd = mod.attr("pd");
            // Native path: an exact array with at least one column. Column 0 is counted, grouped
            // by its own values, with index and series named 0 as pandas would name them.
            if (native_array(X, 1)) {
                py::array arr = py::reinterpret_borrow<py::array>(X);
                addons::Groups g = addons::group_rows(addons::column(arr, 0));
                py::array counts = addons::aggregate(g, addons::column(arr, 0), Agg::Count);
                py::object index = pd.attr("Index")(g.keys, py::arg("name") = 0);
                self.attr("hsh_") = pd.attr("Series")(counts, py::arg("index") = index, py::arg("name") = 0,
                                                      py::arg("copy") = false);
                return self;
            }
            py::object df = pd.attr("DataFrame")(X);
            py::object label = df.attr("columns")[py::int_(0)];
            // Fallback: the first column grouped by itself and counted, giving one entry per
            // distinct value.
            self.attr("hsh_") = df.attr("groupby")(label)[label].attr("count")();
            return self;
        });
        c.method("transform", {"self", "X"}, [mod](const Args& a) -> py::object {
            py::object df = mod.attr("pd").attr("DataFrame")(a["X"]);
            return a["self"].attr("get_hsh")(df.attr("iloc")[py::make_tuple(all_rows(), 0)]);
        });
        c.method("get_hsh", {"self", "x"}, [mod](const Args& a) -> py::object {
            // true means values fit never saw count 0.
            return lookup_in(mod, a["self"].attr("hsh_"), a["x"], true);
        });
        estimator_protocol(c, "hsh_");
        c.build();
    }

    // --- Pair (placeholder) ---------------------------------------------------------------------
    {
        auto c = f.cls("Pair");
        c.method("__init__", {"self"}, [](const Args&) -> py::object {
            orvane::raise(PyExc_ValueError, "Class def not complete");
        });
        c.method("fit", {"self", "X", P("y", py::none())}, [](const Args& a) -> py::object { return a["self"]; });
        c.method("transform", {"self", "X"}, [mod](const Args& a) -> py::object {
            py::object df = mod.attr("pd").attr("DataFrame")(a["X"]);
            return a["self"].attr("get_hsh")(df.attr("iloc")[py::make_tuple(all_rows(), 0)]);
        });
        c.method("get_hsh", {"self", "x"}, [](const Args& a) -> py::object {
            PyObject* r = PyObject_GetItem(a["self"].attr("hsh_").ptr(), a["x"].ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
        c.build();
    }

    add_group_by(f, "GroupByMean", "mean", Agg::Mean);
    add_group_by(f, "GroupByStd", "std", Agg::Std);
    add_group_by(f, "GroupByMedian", "median", Agg::Median);
    add_group_by(f, "GroupByMin", "min", Agg::Min);
    add_group_by(f, "GroupByMax", "max", Agg::Max);

    // --- NXOR ---------------------------------------------------------------------------------
    {
        auto c = f.cls("NXOR");
        // fit keeps the mean of each of the first two columns; np.mean gives NaN for a column that
        // holds a NaN.
        c.method("fit", {"self", "X", P("y", py::none())}, [mod](const Args& a) -> py::object {
            const py::object& self = a["self"];
            py::object mean = mod.attr("np").attr("mean");
            py::object c1 = column_of(a["X"], 0), c2 = column_of(a["X"], 1);
            self.attr("m1") = mean(c1);
            self.attr("m2") = mean(c2);
            return self;
        });
        // Each row gives (x1 − m1)·(x2 − m2). With means 2 and 10, row (3, 8) gives 1 · −2 = −2;
        // the product is positive when both values lie on the same side of their means.
        c.method("transform", {"self", "X"}, [](const Args& a) -> py::object {
            const py::object& self = a["self"];
            const py::object& X = a["X"];
            py::object m1 = self.attr("m1"), m2 = self.attr("m2");
            using orvane::kernels::Real;
            // The native path needs an exact 2-D array and means that are Python floats; numpy's
            // float64 passes, as it subclasses float. Otherwise the same formula runs through the
            // operands' own arithmetic.
            if (native_array(X, 2) && py::reinterpret_borrow<py::array>(X).ndim() == 2 &&
                PyFloat_Check(m1.ptr()) && PyFloat_Check(m2.ptr())) {
                py::array arr = py::reinterpret_borrow<py::array>(X);
                double a1 = PyFloat_AsDouble(m1.ptr()), a2 = PyFloat_AsDouble(m2.ptr());
                py::array c1 = addons::column(arr, 0), c2 = addons::column(arr, 1);
                py::ssize_t n = arr.shape(0);
                py::array_t<double> out(n);
                double* dst = out.mutable_data();
                orvane::kernels::visit_real(c1, [&](auto x1) {
                    // Both columns come from one 2-D array, so they share the element type that
                    // the visit chose from column 0.
                    auto x2 = orvane::kernels::column_of<decltype(x1[0])>(c2);
                    // The loop reads only native buffers and writes the new output array, so it
                    // runs with the GIL released.
                    orvane::kernels::without_gil([&] {
                        for (py::ssize_t i = 0; i < n; ++i)
                            dst[i] = (static_cast<double>(x1[i]) - a1) * (static_cast<double>(x2[i]) - a2);
                    });
                });
                return std::move(out);
            }
            py::object c1 = column_of(X, 0), c2 = column_of(X, 1);
            PyObject* r = PyNumber_Multiply(ops::sub(c1, m1).ptr(), ops::sub(c2, m2).ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
        // fit sets m1, which marks the transformer as fitted.
        estimator_protocol(c, "m1");
        c.build();
    }

    // --- ClusterDBSCAN ------------------------------------------------------------------------
    {
        auto c = f.cls("ClusterDBSCAN");
        c.method("fit", {"self", "X", P("y", py::none())}, [mod](const Args& a) -> py::object {
            const py::object& self = a["self"];
            // Scaling to zero mean and unit variance makes DBSCAN's distance threshold treat all
            // features alike.
            py::object scaler = mod.attr("StandardScaler")();
            scaler.attr("fit")(a["X"]);
            py::object scaled = scaler.attr("transform")(a["X"]);
            // DBSCAN labels each fit row with a cluster number, or -1 for noise. It cannot label
            // new rows, so a nearest-neighbour classifier trained on those labels does that in
            // transform.
            py::object clustering = mod.attr("DBSCAN")(py::arg("min_samples") = 10);
            clustering.attr("fit")(scaled);
            self.attr("scaler") = scaler;
            py::object labels = clustering.attr("labels_");
            // at most as many neighbours as fit rows, so that predict works on small tables
            py::ssize_t rows = py::len(scaled);
            // For example, 4 fit rows give 4 neighbours and 100 rows give 7.
            py::ssize_t neighbours = rows < 7 ? rows : 7;
            py::object knn = mod.attr("KNeighborsClassifier")(py::arg("n_neighbors") = neighbours);
            self.attr("knn") = knn;
            knn.attr("fit")(scaled, labels);
            return self;
        });
        c.method("transform", {"self", "X"}, [](const Args& a) -> py::object {
            const py::object& self = a["self"];
            py::object scaled = self.attr("scaler").attr("transform")(a["X"]);
            // The predicted cluster labels, as one column of shape (n, 1).
            return trailing_axis(self.attr("knn").attr("predict")(scaled));
        });
        estimator_protocol(c, "knn");
        c.build();
    }

    // --- IsolationForestAnomaly -----------------------------------------------------------------
    {
        auto c = f.cls("IsolationForestAnomaly");
        c.method("fit", {"self", "X", P("y", py::none())}, [mod](const Args& a) -> py::object {
            const py::object& self = a["self"];
            // A fixed random_state makes fits on the same data build the same forest.
            py::object forest = mod.attr("IsolationForest")(py::arg("random_state") = 0);
            self.attr("isoforest") = forest;
            forest.attr("fit")(a["X"]);
            return self;
        });
        c.method("transform", {"self", "X"}, [](const Args& a) -> py::object {
            // predict gives 1 for inliers and -1 for anomalies, returned as one column.
            return trailing_axis(a["self"].attr("isoforest").attr("predict")(a["X"]));
        });
        estimator_protocol(c, "isoforest");
        c.build();
    }

    // --- ToValues -------------------------------------------------------------------------------
    {
        auto c = f.cls("ToValues", py::make_tuple(brivel));
        // ref names the class being built, so super() inside its own methods starts the lookup
        // after it.
        orvane::ClassRef ref = c.ref();
        c.method("__init__", {"self"}, [mod, ref](const Args& a) -> py::object {
            const py::object& self = a["self"];
            // The base initialiser runs first; then uid, long_name and name are all set to one
            // fresh id.
            orvane::super(ref, self).attr("__init__")();
            self.attr("uid") = new_uid(mod, "TV-_");
            self.attr("long_name") = self.attr("uid");
            self.attr("name") = self.attr("long_name");
            return py::none();
        });
        c.method("fit", {"self", "X", "y"}, [](const Args& a) -> py::object { return a["self"]; });
        // Returns X.values, the underlying array of a pandas object; fit learns nothing.
        c.method("transform", {"self", "X"}, [](const Args& a) -> py::object { return a["X"].attr("values"); });
        if (orvane::compat::has_sklearn_tags()) {
            // learns nothing: usable as soon as it is built
            c.method("__sklearn_tags__", {"self"}, [ref](const Args& a) -> py::object {
                // Starts from the base class's tags and changes only requires_fit, which is
                // switched off.
                py::object tags = orvane::super(ref, a["self"]).attr("__sklearn_tags__")();
                tags.attr("requires_fit") = false;
                return tags;
            });
        }
        c.build();
    }
}
