// Missing-value matching, unique values, value kinds, the column type detector, selection,
// permutation, replacement and conversions, and the error function.
#include "pipeline_kit.hpp"

#include "orvane/cells.hpp"
#include "orvane/kernels.hpp"
#include "orvane/matching.hpp"
#include "orvane/object_ops.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace pipeline_kit {
namespace py = pybind11;
using orvane::Args;
using orvane::P;
namespace ops = orvane::ops;

void raise_logged(py::handle error_message, py::handle exception_type, py::handle exception_obj,
                  py::handle exception_trace_flag, py::handle logger_error_flag,
                  const py::error_already_set* handling) {
    py::object message = error_message.is_none() ? py::object(py::str("Exception raised!\n"))
                                                 : py::reinterpret_borrow<py::object>(error_message);
    if (!exception_obj.is_none() && ops::truth(exception_trace_flag)) {
        py::object tb = exception_obj.attr("__traceback__");
        py::object lines = orvane::import("traceback").attr("format_exception")(ops::type_of(exception_obj), exception_obj, tb);
        py::object trace = py::str("").attr("join")(lines);
        message = ops::add(ops::add(message, trace), py::str("\nExiting ..."));
    }
    if (ops::truth(logger_error_flag)) orvane::logger().attr("error")(message);
    PyObject* kind = PyExc_Exception;
    if (ops::eq(exception_type, py::str("FileNotFoundError"))) kind = PyExc_FileNotFoundError;
    else if (ops::eq(exception_type, py::str("ValueError"))) kind = PyExc_ValueError;
    else if (ops::eq(exception_type, py::str("TypeError"))) kind = PyExc_TypeError;
    py::object exc = py::handle(kind)(message);
    if (handling) orvane::raise_in_context(exc, *handling);
    orvane::raise_object(exc);
}

namespace {

using orvane::kernels::CellCache;
using orvane::kernels::CellMatcher;
using orvane::kernels::MarkerMatcher;
using orvane::kernels::ObjectCells;
using orvane::ops::builtin;

bool flag(const Args& a, const char* name) { return ops::truth(a[name]); }

// Walks the entries X[i] of a column (object cells directly, other arrays as numpy scalars):
// `known(i, v)` answers an entry without running Python code when it can (a remembered answer);
// otherwise `work(i, v)` runs with the entry held, as Python code it runs (a marker's __eq__, a
// replaced isfloat) may replace cells and drop the cell's last reference.
// `rows` is the number of entries the caller made room for (X.shape[0] as it read it): a 1-D
// object array whose cells number otherwise (an array subclass whose `shape` attribute says
// another count) is refused with a ValueError, never read past its cells.
template <typename Known, typename Work>
void for_each_entry(py::handle X, py::ssize_t rows, Known&& known, Work&& work) {
    bool obj = orvane::kernels::is_object_array(X) && py::reinterpret_borrow<py::array>(X).ndim() == 1;
    if (obj) {
        ObjectCells cells(X);
        if (cells.size() != rows)
            throw py::value_error("the array's shape attribute (" + std::to_string(rows) + " rows) is not its own (" +
                                  std::to_string(cells.size()) + " rows)");
        for (py::ssize_t i = 0; i < rows; ++i) {
            PyObject* v = cells[i];
            if (known(i, v)) continue;
            py::object hold = py::reinterpret_borrow<py::object>(v);
            work(i, v);
        }
        return;
    }
    for (py::ssize_t i = 0; i < rows; ++i) {
        PyObject* v = PyObject_GetItem(X.ptr(), py::int_(i).ptr());
        if (!v) throw py::error_already_set();
        py::object hold = py::reinterpret_steal<py::object>(v);
        if (!known(i, v)) work(i, v);
    }
}

// The same over every entry of X (X.shape[0] of them).
template <typename Known, typename Work>
void for_each_entry(py::handle X, Known&& known, Work&& work) {
    py::ssize_t rows = X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    for_each_entry(X, rows, known, work);
}

// isint(v) through the module name, `native` telling whether the name holds the library's own
// test (read by the caller: a replaced isint runs Python code, after which v may be gone).
bool call_isint(const Calls& c, PyObject* v, bool native) {
    if (native) {
        int r = orvane::kernels::int_parses(v);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return ops::truth(c.isint.target()(py::handle(v)));
}

py::object isin_by_name(const Calls& c, py::handle X, py::handle refs) {
    return c.numpy_isin.call([&] { return isin(c, X, refs); }, X, refs);
}

py::object numpy_isin_impl(const Calls& c, const Args& a) {
    const py::object& X = a["X"];
    bool debug = flag(a, "debug");
    py::object logger = orvane::logger();
    py::object start;
    py::ssize_t limit = 0;
    if (debug) {
        py::ssize_t rows = X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
        limit = std::min(rows, kPreviewRows);
        logger.attr("debug")(py::str("Starting numpy_isin(): Starting\n X column: ") + rows_text(X, limit) + py::str("\n"));
        start = orvane::import("time").attr("time")();
    }
    py::object result = isin(c, X, a["values_reference_list"]);
    if (debug) {
        py::object elapsed = ops::sub(orvane::import("time").attr("time")(), start);
        logger.attr("debug")(py::str("Ending numpy_isin(): Ending, elapsed time (s)") + ops::str(elapsed));
    }
    return result;
}

py::object select_columns(const Args& a) {
    const py::object& X = a["X"];
    const py::object& idx = a["columns_indices_list"];
    py::object logger = orvane::logger();
    if (idx.is_none() || !PyList_Check(idx.ptr()) || py::len(idx) == 0) return py::make_tuple(X, false);
    bool is_list = PyList_Check(X.ptr());
    py::object x_ndim, x_numelts;
    if (is_list) {
        x_ndim = x_numelts = py::int_(py::len(X));
    } else {
        x_ndim = X.attr("ndim");
        if (ops::ne(x_ndim, py::int_(1))) x_numelts = X.attr("shape")[py::int_(1)];
    }
    if (ops::eq(x_ndim, py::int_(1))) {
        logger.attr("warning")("numpy_select_columns(): Input array has only one column. No column selection will occur.");
        return py::make_tuple(X, false);
    }
    py::ssize_t k = 0;
    for (py::handle index : idx) {
        if (ops::lt(index, py::int_(0)) || !ops::lt(index, x_numelts)) {
            logger.attr("warning")(py::str("numpy_select_columns(): train_sample_columns_index_list ") +
                                   py::str(py::int_(k)) + py::str("th index is ") + ops::str(index) +
                                   py::str(": this is out of dataset column range [0,") + ops::str(x_numelts) +
                                   py::str("-1]"));
            logger.attr("warning")("No column selection will occur.");
            return py::make_tuple(X, false);
        }
        ++k;
    }
    if (is_list) {
        py::object arr = orvane::numpy().attr("array")(X);
        PyObject* sel = PyObject_GetItem(arr.ptr(), idx.ptr());
        if (!sel) throw py::error_already_set();
        py::object s = py::reinterpret_steal<py::object>(sel);
        return py::make_tuple(py::list(s), true);
    }
    // Plain positions of an ndarray: the native gather (numpy's result, read in the source's
    // memory order, which numpy's indexing does not do for a Fortran-ordered result).
    std::vector<py::ssize_t> positions;
    bool plain = true;
    for (py::handle index : idx) {
        if (!PyLong_CheckExact(index.ptr())) {
            plain = false;
            break;
        }
        const py::ssize_t v = PyLong_AsSsize_t(index.ptr());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            plain = false;
            break;
        }
        positions.push_back(v);
    }
    if (plain) {
        py::object Y = orvane::kernels::take_columns(X, positions);
        if (Y) return py::make_tuple(Y, true);
    }
    py::object Y = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), idx)];
    return py::make_tuple(Y, true);
}

py::object permute_array(const Args& a) {
    const py::object& X = a["X"];
    py::object perm = a["permutation_indices"].is_none() ? py::object(py::list()) : a["permutation_indices"];
    py::object axis = a["axis"].is_none() ? py::object(py::int_(0)) : a["axis"];
    if (!ops::truth(perm)) return X.attr("copy")();
    py::object i = orvane::numpy().attr("argsort")(perm);
    py::object all = py::slice(py::none(), py::none(), py::none());
    if (ops::eq(axis, py::int_(0))) return orvane::numpy().attr("array")(X[py::make_tuple(all, i)]);
    if (ops::eq(axis, py::int_(1))) return orvane::numpy().attr("array")(X[py::make_tuple(i, all)]);
    return X.attr("copy")();
}

py::object putmask(py::handle X, py::handle mask, py::handle filling) {
    py::object Y = X.attr("astype")(builtin("object"));
    orvane::numpy().attr("putmask")(Y, mask, filling);
    return Y;
}

// A filling value that numpy's putmask stores as it is in every masked cell of an object array
// (sequences are spread over the cells instead).
bool scalar_filling(py::handle v) {
    PyObject* p = v.ptr();
    PyTypeObject* t = Py_TYPE(p);
    if (p == Py_None || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyUnicode_Type ||
        t == &PyBytes_Type)
        return true;
    return py::isinstance(v, orvane::numpy().attr("number")) || py::isinstance(v, orvane::numpy().attr("bool_")) ||
           py::isinstance(v, orvane::numpy().attr("str_"));
}

// The columns of X as object cells, when X is a plain numpy object array of one or two
// dimensions with rows whose first cell of every column is not an array (numpy_isin's column
// flattening leaves such columns alone).
std::unique_ptr<ObjectCells> plain_object_columns(py::handle X) {
    if (Py_TYPE(X.ptr()) != reinterpret_cast<PyTypeObject*>(orvane::numpy().attr("ndarray").ptr())) return nullptr;
    if (!orvane::kernels::is_object_array(X)) return nullptr;
    auto arr = py::reinterpret_borrow<py::array>(X);
    if (arr.ndim() != 1 && arr.ndim() != 2) return nullptr;
    auto cells = std::make_unique<ObjectCells>(X);
    if (cells->rows() == 0) return nullptr;
    py::object ndarray = orvane::numpy().attr("ndarray");
    for (py::ssize_t j = 0; j < cells->cols(); ++j)
        if (py::isinstance(cells->get(0, j), ndarray)) return nullptr;
    return cells;
}

// Rows per block of the two-dimensional replacement (a block of object pointers stays in cache).
constexpr py::ssize_t kRowBlock = 1024;

// numpy_replace_values in one pass over the cells in memory order: each cell is matched and
// copied (or replaced) straight into the result, without the intermediate masks and copies.
// Returns nothing when a lookup raised: the caller then takes the column-by-column way, which
// raises the error of the first column that meets one.
py::object replace_values_fused(const ObjectCells& xs, const py::object& X,
                                const py::object& filling, const py::object& refs, bool list2, bool invert) {
    const py::ssize_t rows = xs.rows(), cols = xs.cols();
    const bool one_dim = py::reinterpret_borrow<py::array>(X).ndim() == 1;
    std::vector<orvane::kernels::ReferenceValues> ref(static_cast<size_t>(cols));
    std::vector<std::unique_ptr<CellMatcher>> match(static_cast<size_t>(cols));
    for (py::ssize_t j = 0; j < cols; ++j) {
        py::object ref_col = list2 ? ops::item(refs, py::int_(j)) : refs;
        ref[j] = orvane::kernels::reference_values(ref_col);
        match[j] = std::make_unique<CellMatcher>(ref[j]);
    }
    py::object shape = one_dim ? py::object(py::make_tuple(rows)) : py::object(py::make_tuple(rows, cols));
    py::array Y = py::reinterpret_borrow<py::array>(orvane::numpy().attr("empty")(shape, py::arg("dtype") = builtin("object")));
    ObjectCells ys(Y, true);
    PyObject* fill = filling.ptr();
    try {
        if (one_dim) {
            // X itself when nothing matches: the cells are matched before anything is written.
            std::vector<unsigned char> hit(static_cast<size_t>(rows));
            bool any = false;
            for (py::ssize_t i = 0; i < rows; ++i) {
                bool h = match[0]->match(xs[i]) != invert;
                hit[i] = h;
                any = any || h;
            }
            if (!any) return X;
            for (py::ssize_t i = 0; i < rows; ++i) ys.set(i, hit[i] ? fill : xs[i]);
            return std::move(Y);
        }
        // Blocks of rows, column by column inside a block: the rows stay in cache while each
        // column's reference set is the one being probed.
        for (py::ssize_t i0 = 0; i0 < rows; i0 += kRowBlock) {
            const py::ssize_t i1 = std::min(rows, i0 + kRowBlock);
            for (py::ssize_t j = 0; j < cols; ++j) {
                CellMatcher& m = *match[j];
                for (py::ssize_t i = i0; i < i1; ++i) {
                    // The cell is read again after matching: a comparison may have replaced it.
                    bool hit = m.match(xs.get(i, j)) != invert;
                    ys.set(i, j, hit ? fill : xs.get(i, j));
                }
            }
        }
    } catch (py::error_already_set& e) {
        if (!orvane::is_ordinary(e)) throw;
        return py::object();
    }
    return std::move(Y);
}

py::object replace_values(const Calls& c, const Args& a) {
    const py::object& X = a["X"];
    const py::object& filling = a["filling_value"];
    const py::object& refs = a["reference_values_list"];
    bool invert = flag(a, "invert_flag");
    if (refs.is_none() || !ops::truth(refs)) return X;
    bool list2 = PyList_Check(ops::item(refs, py::int_(0)).ptr());
    if (c.own_membership() && c.numpy_putmask.native() && scalar_filling(filling)) {
        if (auto xs = plain_object_columns(X)) {
            py::object Y = replace_values_fused(*xs, X, filling, refs, list2, invert);
            if (Y) return Y;
            // The fused pass gave up after the cells' own code ran: that code may have resized the
            // array owning a view's memory, which numpy must not be handed.
            orvane::kernels::check_within_owner(X);
        }
    }
    py::ssize_t rows = X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    bool one_dim = ops::eq(X.attr("ndim"), py::int_(1));
    py::ssize_t cols = one_dim ? 1 : X.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    py::object Y = orvane::numpy().attr("empty")(py::make_tuple(rows, cols), py::arg("dtype") = builtin("object"));
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (py::ssize_t j = 0; j < cols; ++j) {
        py::object Xcol = one_dim ? X : py::object(X[py::make_tuple(all, py::int_(j))]);
        py::object ref_col = list2 ? ops::item(refs, py::int_(j)) : refs;
        py::object mask = isin_by_name(c, Xcol, ref_col);
        if (invert) mask = ops::invert(mask);
        orvane::kernels::check_within_owner(Xcol);  // the cells' code ran: Xcol is read below
        if (ops::truth(mask.attr("any")())) {
            py::object put = c.numpy_putmask.call([&] { return putmask(Xcol, mask, filling); }, Xcol, mask, filling);
            if (one_dim) Y = put;
            else Y[py::make_tuple(all, py::int_(j))] = put;
        } else {
            if (one_dim) Y = Xcol;
            else Y[py::make_tuple(all, py::int_(j))] = Xcol;
        }
    }
    return Y;
}

py::object floatstr2float(const Calls& c, const Args& a) {
    const py::object& X = a["X"];
    py::object markers = a["missing_values_reference_list"].is_none() ? py::object(py::list())
                                                                        : a["missing_values_reference_list"];
    py::object shape = X.attr("shape");
    if (py::len(shape) != 1) throw py::value_error("numpy_floatstr2float() expects a one-dimensional column");
    py::ssize_t rows = py::reinterpret_borrow<py::tuple>(shape)[0].cast<py::ssize_t>();
    py::array_t<double> Y(rows);
    double* out = Y.mutable_data();
    MarkerMatcher in_markers(markers);
    bool native = c.isfloat.native();
    py::object isfloat = native ? py::object() : c.isfloat.target();
    const double nan = std::nan("");
    auto cache = std::make_unique<CellCache<double>>();
    // Answers per text value with plain markers: a column of one new object per cell (as JSON
    // loading gives) pays one hash per cell instead of a parse.
    orvane::kernels::TextMemo<double> by_text;
    const bool memo_texts = native && in_markers.cacheable();
    auto known = [&](py::ssize_t i, PyObject* v) {
        if (!native) return false;
        if (cache->get(v, out[i])) return true;
        if (memo_texts && PyUnicode_CheckExact(v)) {
            if (const double* d = by_text.find(v)) {
                out[i] = *d;
                return true;
            }
        }
        return false;
    };
    for_each_entry(X, rows, known, [&](py::ssize_t i, PyObject* v) {
        if (in_markers.contains(v)) {
            out[i] = nan;
        } else if (native) {
            double d;
            int r = orvane::kernels::float_parses(v, &d);
            if (r < 0) throw py::error_already_set();
            out[i] = r == 1 ? d : nan;
        } else {
            if (!ops::truth(isfloat(py::handle(v)))) { out[i] = nan; return; }
            double d = 0;
            int r = orvane::kernels::float_parses(v, &d);
            if (r < 0) throw py::error_already_set();
            out[i] = r == 1 ? d : nan;
            return;
        }
        if (in_markers.cacheable() && orvane::kernels::plain_cell(v)) cache->put(v, out[i]);
        if (memo_texts && PyUnicode_CheckExact(v)) by_text.put(v, out[i]);
    });
    return Y;
}

// `cell in markers` and isint(cell) for exact int, bool and float cells, decided by value without
// a call: the interpreter's equality between its numbers runs no Python code and equals no text
// or None, so against a marker container of plain members (an exact list, tuple, set or
// frozenset of exact str, int, float, bool and None) only the numeric members count. They are
// kept as the doubles they equal (float markers, and int markers a double holds exactly: no
// other double equals such an int) and as the integers they equal (int and bool markers, and
// the integral float markers within 64 bits). A NaN cell is never converted: it is a marker when a
// null marker is among them (MarkerMatcher's answer) and fails int() otherwise. Unusable when an
// int marker exceeds 64 bits (a rare form left to the generic path).
class NumberMarkers {
public:
    explicit NumberMarkers(py::handle markers) {
        PyObject* c = markers.ptr();
        if (!(PyList_CheckExact(c) || PyTuple_CheckExact(c) || PySet_CheckExact(c) || PyFrozenSet_CheckExact(c)))
            return;
        // A snapshot of the members: reading them runs no Python code.
        py::tuple members = py::reinterpret_steal<py::tuple>(ops::checked(PySequence_Tuple(c)).release());
        for (py::handle m : members) {
            PyObject* p = m.ptr();
            PyTypeObject* t = Py_TYPE(p);
            if (t == &PyFloat_Type) {
                double d = PyFloat_AS_DOUBLE(p);
                if (!std::isnan(d)) add_double(d);  // NaN equals nothing: a null cell is decided apart
            } else if (t == &PyLong_Type || t == &PyBool_Type) {
                int overflow = 0;
                long long k = PyLong_AsLongLongAndOverflow(p, &overflow);
                if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (overflow) return;
                add_int(k);
            } else if (t != &PyUnicode_Type && p != Py_None) {
                return;  // not a plain member: its equality may run Python code, or raise (NA)
            }
        }
        usable_ = true;
    }
    bool usable() const { return usable_; }
    bool has(double d) const {
        for (double m : doubles_)
            if (m == d) return true;
        return false;
    }
    // No numeric member: no number cell is a marker.
    bool none() const { return doubles_.empty() && ints_.empty(); }
    bool has(long long k) const {
        for (long long m : ints_)
            if (m == k) return true;
        return false;
    }

private:
    static constexpr double kTwo63 = 9223372036854775808.0;
    void add_double(double d) {
        doubles_.push_back(d);
        if (d >= -kTwo63 && d < kTwo63 && d == std::trunc(d)) ints_.push_back(static_cast<long long>(d));
    }
    void add_int(long long k) {
        ints_.push_back(k);
        double d = static_cast<double>(k);
        if (d >= -kTwo63 && d < kTwo63 && static_cast<long long>(d) == k) doubles_.push_back(d);
    }
    std::vector<double> doubles_;
    std::vector<long long> ints_;
    bool usable_ = false;
};

// The verdict of numpy_isintstr on one exact int, bool or float cell, decided by value (see
// NumberMarkers): 1 the cell is not a marker and passes isint; 0 it is a marker or fails isint;
// -1 undecided (another type, an int beyond 64 bits, an infinity that is not a marker: the
// generic path answers, or raises int()'s error).
inline int number_cell_isint(PyObject* v, const NumberMarkers& markers) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyFloat_Type) {
        double d = PyFloat_AS_DOUBLE(v);
        if (std::isnan(d)) return 0;  // a marker (a null marker) or int() raises ValueError
        if (markers.has(d)) return 0;
        return std::isfinite(d) ? 1 : -1;
    }
    if (t != &PyLong_Type && t != &PyBool_Type) return -1;
    if (markers.none()) return 1;  // not a marker, and int() accepts every int and bool
    long long k = v == Py_True ? 1 : 0;
    if (t == &PyLong_Type) {
        int overflow = 0;
        k = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return -1;
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    return markers.has(k) ? 0 : 1;
}

py::object isintstr(const Calls& c, const Args& a) {
    const py::object& X = a["X"];
    py::object markers = a["missing_values_reference_list"].is_none() ? py::object(py::list())
                                                                        : a["missing_values_reference_list"];
    MarkerMatcher in_markers(markers);
    bool result = true;
    // Whether the module name `isint` holds the library's own test: read again only after Python
    // code may have run (it may rebind the name), not once per cell.
    bool native = c.isint.native();
    // A cell is quiet when its membership test and the library's isint run no Python code: a plain
    // cell of an object array against plain markers (a replaced isint is Python code of its own).
    const bool quiet_cells = in_markers.cacheable() && orvane::kernels::ObjectCells::is_object_array(X) &&
                             py::reinterpret_borrow<py::array>(X).ndim() == 1;
    // Exact numbers answered by value while the marker snapshot holds.
    NumberMarkers numbers(markers);
    bool by_value = numbers.usable() && quiet_cells;
    auto cache = std::make_unique<CellCache<bool>>();  // cell found an integer text before
    auto known = [&](py::ssize_t, PyObject* v) {
        if (!native) return false;  // a replaced isint is called on every cell that is not a marker
        bool seen;
        if (cache->get(v, seen)) return true;  // first: cells sharing objects (as read_csv gives)
        if (!by_value) return false;
        int r = number_cell_isint(v, numbers);
        if (r == 1) result = false;
        return r >= 0;
    };
    for_each_entry(X, known, [&](py::ssize_t, PyObject* v) {
        const bool quiet = quiet_cells && orvane::kernels::plain_cell(v);
        // Python code run for this cell (its comparison or conversion, a marker's comparison, a
        // replaced isint) may rebind isint; the markers are matched as they were at the start
        // (MarkerMatcher's snapshot, as NumberMarkers).
        bool marker = in_markers.contains(v);
        if (!quiet) native = c.isint.native();
        if (marker) return;
        const bool own = native;
        bool is_int = call_isint(c, v, own);
        if (!quiet || !own) native = c.isint.native();
        if (is_int) result = false;
        if (own && quiet) cache->put(v, is_int);  // a cell met again is skipped while isint is native
    });
    return py::bool_(result);
}

}  // namespace

void add_array_functions(orvane::ModuleFrame& f, const CallsPtr& names) {
    py::object ndarray = orvane::numpy().attr("ndarray");
    auto def = [&](const char* name, orvane::Params params, orvane::Impl impl, const char* doc = nullptr) {
        f.make(name, std::move(params), std::move(impl), doc);
    };
    py::object none = py::none();

    def("numpy_select_columns", {"X", "columns_indices_list"}, select_columns,
        "Selects columns from numpy array (doesnt work with Pandas objects).");
    def("numpy_flatten_column", {"X", P("remove_second_dim", py::bool_(true))}, [names](const Args& a) {
        return flatten_column(*names, a["X"], flag(a, "remove_second_dim"));
    });
    def("numpy_replace_values", {"X", "filling_value", "reference_values_list", P("invert_flag", py::bool_(false))},
        [names](const Args& a) { return replace_values(*names, a); });
    def("numpy_permute_array", {"X", P("permutation_indices", none), P("axis", none)}, permute_array);
    def("numpy_floatstr2float", {"X", P("missing_values_reference_list", none)},
        [names](const Args& a) { return floatstr2float(*names, a); });
    def("numpy_boolean2float", {"X", P("missing_values_reference_list", none)}, [names](const Args& a) -> py::object {
        const py::object& X = a["X"];
        if (!ops::eq(X.attr("dtype"), py::str("bool"))) return X;
        py::object Y = X.attr("astype")(builtin("float"));
        const py::object& markers = a["missing_values_reference_list"];
        if (!markers.is_none()) {
            py::object mask = isin_by_name(*names, X, markers);
            orvane::numpy().attr("putmask")(Y, mask, orvane::numpy().attr("nan"));
        }
        return Y;
    });
    def("convert_float32", {"X", P("force_flag", py::bool_(false))}, [](const Args& a) -> py::object {
        const py::object& X = a["X"];
        if (ops::eq(X.attr("dtype"), py::str("float64")) || flag(a, "force_flag"))
            return X.attr("astype")(py::str("float32"));
        return X;
    });
    def("numpy_whatis",
        {P("X").ann(ndarray), P("missing_values_reference_list", none), P("stop_at_one_missing_value_flag", py::bool_(false)),
         P("debug", py::bool_(false)), P("use_dtype_str1_flag", py::bool_(true)), P("return_stats_flag", py::bool_(false))},
        [names](const Args& a) -> py::object {
            return whatis(*names, a["X"], a["missing_values_reference_list"],
                                flag(a, "stop_at_one_missing_value_flag"), flag(a, "debug"),
                                flag(a, "use_dtype_str1_flag"), flag(a, "return_stats_flag"));
        });
    def("numpy_remove_second_dim", {"X"}, [](const Args& a) { return remove_second_dim(a["X"]); });
    def("isint", {"value"}, [](const Args& a) -> py::object {
        int r = orvane::kernels::int_parses(a["value"].ptr());
        if (r < 0) throw py::error_already_set();
        return py::bool_(r == 1);
    });
    def("numpy_isintstr", {"X", P("missing_values_reference_list", none)},
        [names](const Args& a) { return isintstr(*names, a); });
    def("numpy_compute_missing_indicator",
        {"X", "missing_values_list", P("stop_at_one_missing_value_flag", py::bool_(false)), P("debug", py::bool_(false))},
        [names](const Args& a) -> py::object {
            return missing_indicator(*names, a["X"], a["missing_values_list"], flag(a, "stop_at_one_missing_value_flag"),
                                           flag(a, "debug"));
        });
    def("numpy_isin", {"X", "values_reference_list", P("debug", py::bool_(false))},
        [names](const Args& a) { return numpy_isin_impl(*names, a); });
    def("indicator_mask", {P("reference_set").ann(builtin("set")), "l"},
        [](const Args& a) -> py::object { return membership_mask(a["reference_set"], a["l"]); });
    def("get_unique_values",
        {P("y").ann(ndarray), P("exclusion_list", none), P("return_index", py::bool_(false)),
         P("return_inverse", py::bool_(false)), P("return_counts", py::bool_(false)),
         P("fast_str_conversion_flag", py::bool_(true))},
        [names](const Args& a) {
            return unique_values(*names, a["y"], a["exclusion_list"], flag(a, "return_index"),
                                       flag(a, "return_inverse"), flag(a, "return_counts"),
                                       flag(a, "fast_str_conversion_flag"));
        });
    def("isfloat", {"value"}, [](const Args& a) -> py::object {
        int r = orvane::kernels::float_parses(a["value"].ptr());
        if (r < 0) throw py::error_already_set();
        return py::bool_(r == 1);
    });
    def("numpy_column_float2str", {"X", P("fast_conversion_flag", py::bool_(true))},
        [](const Args& a) { return column_float2str(a["X"], flag(a, "fast_conversion_flag")); });
    def("VKR_raise_exception",
        {P("error_message", none), P("exception_type", py::str("Exception")), P("exception_obj", none),
         P("exception_trace_flag", py::bool_(false)), P("logger_error_flag", py::bool_(true))},
        [](const Args& a) -> py::object {
            raise_logged(a["error_message"], a["exception_type"], a["exception_obj"], a["exception_trace_flag"],
                               a["logger_error_flag"]);
        });
    def("numpy_putmask", {"X", "replace_values_mask", "filling_value"},
        [](const Args& a) { return putmask(a["X"], a["replace_values_mask"], a["filling_value"]); });
}

}  // namespace pipeline_kit
