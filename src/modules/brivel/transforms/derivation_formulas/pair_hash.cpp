// hash_pair: the stable hash of the text "str(x),str(y)" of every row.
#include "formulas.hpp"
#include "operands.hpp"
#include "text_hash.hpp"

#include "orvane/cells.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/kernels.hpp"
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

#include <optional>
#include <string>
#include <type_traits>

namespace formulas {

namespace ops = orvane::ops;
using orvane::kernels::column_of;

namespace {

// One argument of hash_pair: its values (numeric, boolean, or a private object array of the
// cells as Python objects) and, for a series, its index and name.
struct PairSide {
    py::array arr;
    Real kind = Real::None;
    bool boolean = false;
    bool cells = false;  // arr is an object array of the values as the series' apply hands them
    bool series = false;
    py::object index, name;
};

// Date and duration arrays, whose cells numpy would give as integers or numpy scalars.
bool text_by_apply(const py::array& arr) {
    char kind = arr.dtype().kind();
    return kind == 'M' || kind == 'm';
}

// The values of series.apply(str) as an object array: the texts of the distinct values (missing
// ones included), taken for every row by its code. Only for columns whose equal values always
// print alike (dates, durations, periods, integers, booleans, texts, categories): factorize takes
// 0.0 and -0.0, or 1, 1.0 and True, for one value.
py::array applied_texts(const py::module_& mod, py::handle series) {
    py::object pd = mod.attr("pd"), np = mod.attr("np");
    py::tuple codes_uniques = pd.attr("factorize")(series, py::arg("use_na_sentinel") = false);
    if (codes_uniques.size() != 2) orvane::raise(PyExc_TypeError, "factorize() must give codes and uniques");
    py::object texts = pd.attr("Series")(codes_uniques[1]).attr("apply")(ops::builtin("str")).attr("values");
    texts = np.attr("asarray")(texts, py::arg("dtype") = py::str("object"));
    return py::reinterpret_steal<py::array>(np.attr("take")(texts, codes_uniques[0]).release());
}

// The texts of a sparse column, row by row as its apply(str) maps it: str() of the fill value for
// the rows not stored, str() of each stored value (as the stored array hands it) for its own row.
py::array sparse_texts(const py::module_& mod, py::handle sparse) {
    py::object np = mod.attr("np");
    Py_ssize_t n = PyObject_Length(sparse.ptr());
    if (n < 0) throw py::error_already_set();
    py::object fill = ops::str(sparse.attr("fill_value"));
    py::object stored = sparse.attr("sp_values");
    // The stored rows as a private int64 copy, read natively below.
    py::array rows = py::reinterpret_steal<py::array>(
        np.attr("array")(sparse.attr("sp_index").attr("to_int_index")().attr("indices"), np.attr("int64")).release());
    if (rows.ndim() != 1) orvane::raise(PyExc_ValueError, "hash_pair() needs the stored rows of a sparse column as one list");
    py::list texts(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(fill.ptr());
        PyList_SET_ITEM(texts.ptr(), i, fill.ptr());
    }
    const py::ssize_t count = rows.shape(0);
    const auto row_of = orvane::kernels::column_of<std::int64_t>(rows);  // private: no code reaches it
    for (py::ssize_t k = 0; k < count; ++k) {
        std::int64_t row = row_of[k];
        if (row < 0 || row >= n) orvane::raise(PyExc_ValueError, "hash_pair() found a stored row outside the sparse column");
        // A new reference to each stored value, read again at each step: its str() may run code
        // that changes the stored values.
        py::object value = ops::checked(PySequence_GetItem(stored.ptr(), static_cast<Py_ssize_t>(k)));
        texts[static_cast<size_t>(row)] = ops::str(value);
    }
    return py::reinterpret_steal<py::array>(np.attr("array")(texts, py::arg("dtype") = py::str("object")).release());
}

// The values of an extension column (or of a date or duration series) as hash_pair reads them:
// float columns as float64 (a missing entry as NaN, which their apply(str) writes as nan), sparse
// columns by their fill and stored values, the columns whose equal values print alike through
// their distinct values, any other by apply(str) row by row.
py::object extension_values(const py::module_& mod, py::handle series) {
    py::object pd = mod.attr("pd"), np = mod.attr("np");
    py::object backing = series.attr("array");
    py::object arrays = pd.attr("arrays");
    if (py::isinstance(backing, arrays.attr("SparseArray"))) return sparse_texts(mod, backing);
    if (py::isinstance(backing, arrays.attr("FloatingArray"))) {
        return backing.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan"));
    }
    for (const char* exact : {"DatetimeArray", "TimedeltaArray", "PeriodArray", "IntegerArray", "BooleanArray",
                              "StringArray", "Categorical"}) {
        if (py::isinstance(backing, arrays.attr(exact))) return applied_texts(mod, series);
    }
    py::object texts = pd.attr("Series")(backing, py::arg("copy") = false).attr("apply")(ops::builtin("str")).attr("values");
    return np.attr("asarray")(texts, py::arg("dtype") = py::str("object"));
}

PairSide read_side(const py::module_& mod, py::handle v, const char* which) {
    static py::object ndarray = orvane::import_from("numpy", "ndarray");
    PairSide s;
    py::object values;
    if (orvane::compat::is_series(v)) {
        s.series = true;
        s.index = v.attr("index");
        s.name = v.attr("name");
        values = v.attr("values");
        // Dates, durations, zone-aware and extension columns: each row's text as the series'
        // apply(str) gives it (Timestamp and Timedelta texts, the local time with its offset, the
        // values as apply hands them); their raw values would print as integers or as missing
        // markers.
        if (!ops::type_of(values).is(ndarray) || text_by_apply(py::reinterpret_borrow<py::array>(values)))
            values = extension_values(mod, v);
    } else if (py::isinstance(v, ndarray)) {
        values = py::reinterpret_borrow<py::object>(v);
    } else {
        orvane::raise(PyExc_TypeError, std::string("hash_pair() argument '") + which +
                                           "' must be a pandas series or a numpy array, not " + ops::type_name(v));
    }
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() == 2 && arr.shape(1) == 1) {
        py::object column = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        arr = py::reinterpret_borrow<py::array>(column);
    } else if (arr.ndim() != 1) {
        orvane::raise(PyExc_ValueError, std::string("hash_pair() argument '") + which +
                                            "' must be one column (1-D, or 2-D with one column), got shape " +
                                            ops::str(arr.attr("shape")).cast<std::string>());
    }
    if (!s.series && text_by_apply(arr)) arr = applied_texts(mod, mod.attr("pd").attr("Series")(arr));
    s.kind = orvane::kernels::real_kind(arr);
    s.boolean = arr.dtype().kind() == 'b';
    if (s.kind == Real::None && !s.boolean) {
        arr = py::reinterpret_steal<py::array>(arr.attr("astype")(py::str("object")).release());  // a new array
        s.cells = true;
    }
    s.arr = arr;
    return s;
}

// Appends the text of native value i (ints, floats as the interpreter's float, booleans).
void append_value(std::string& out, const PairSide& s, py::ssize_t i) {
    if (s.boolean) {
        out += column_of<unsigned char>(s.arr)[i] ? "True" : "False";
        return;
    }
    orvane::kernels::visit_real(s.arr, [&](auto col) {
        using T = decltype(col[0]);
        if constexpr (std::is_floating_point_v<T>) append_float(out, static_cast<double>(col[i]));
        else if constexpr (std::is_signed_v<T>) append_int(out, static_cast<std::int64_t>(col[i]));
        else append_uint(out, static_cast<std::uint64_t>(col[i]));
    });
}

// Text of cell i of an object side: appended when it is ASCII; else returned as a str.
py::object append_cell(std::string& out, const orvane::kernels::ObjectCells& cells, py::ssize_t i) {
    py::object cell = py::reinterpret_borrow<py::object>(cells[i]);
    py::str text = ops::str(cell);
    if (PyUnicode_IS_ASCII(text.ptr())) {
        out.append(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                   static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
        return py::object();
    }
    return std::move(text);
}

std::int64_t hash_str(const py::handle& u) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(u.ptr());
    return stable_text_hash(PyUnicode_DATA(u.ptr()), static_cast<size_t>(len) * PyUnicode_KIND(u.ptr()));
}

py::str ascii_str(const std::string& s, size_t from, size_t to) {
    return py::reinterpret_steal<py::str>(
        orvane::ops::checked(PyUnicode_FromStringAndSize(s.data() + from, static_cast<Py_ssize_t>(to - from))).release());
}

}  // namespace

py::object hash_pair(const py::module_& mod, py::handle x_in, py::handle y_in) {
    py::object x = py::reinterpret_borrow<py::object>(x_in), y = py::reinterpret_borrow<py::object>(y_in);
    // Two series are paired by index label, as series addition pairs them.
    if (orvane::compat::is_series(x) && orvane::compat::is_series(y) &&
        !x.attr("index").is(y.attr("index")) && !ops::truth(x.attr("index").attr("equals")(y.attr("index")))) {
        py::tuple aligned = x.attr("align")(y);
        if (py::len(aligned[0]) != py::len(x) || py::len(aligned[1]) != py::len(y))
            orvane::raise(PyExc_ValueError, "hash_pair() needs series x and y with the same index labels");
        x = aligned[0];
        y = aligned[1];
    }
    PairSide sx = read_side(mod, x, "x"), sy = read_side(mod, y, "y");
    py::ssize_t n = sx.arr.shape(0);
    if (sy.arr.shape(0) != n)
        orvane::raise(PyExc_ValueError, "hash_pair() needs x and y of the same length, got " + std::to_string(n) +
                                            " and " + std::to_string(sy.arr.shape(0)));
    py::array_t<std::int64_t> out(n);
    std::int64_t* dst = out.mutable_data();
    if (!sx.cells && !sy.cells) {
        orvane::kernels::without_gil([&] {
            std::string buf;
            for (py::ssize_t i = 0; i < n; ++i) {
                buf.clear();
                append_value(buf, sx, i);
                buf += ',';
                append_value(buf, sy, i);
                dst[i] = stable_text_hash(buf.data(), buf.size());
            }
        });
    } else {
        // str() of the cells runs Python code: a numeric side is read from a private copy, so that
        // code cannot resize the array under the loop.
        py::object np = mod.attr("np");
        if (!sx.cells) sx.arr = py::reinterpret_steal<py::array>(np.attr("array")(sx.arr, py::arg("copy") = true).release());
        if (!sy.cells) sy.arr = py::reinterpret_steal<py::array>(np.attr("array")(sy.arr, py::arg("copy") = true).release());
        if (sx.arr.ndim() != 1 || sx.arr.shape(0) != n || sy.arr.ndim() != 1 || sy.arr.shape(0) != n)
            orvane::raise(PyExc_ValueError, "hash_pair() found x or y changed in length during the call");
        std::optional<orvane::kernels::ObjectCells> cx, cy;
        if (sx.cells) cx.emplace(sx.arr);
        if (sy.cells) cy.emplace(sy.arr);
        std::string buf;
        for (py::ssize_t i = 0; i < n; ++i) {
            buf.clear();
            py::object ux, uy;
            if (cx) ux = append_cell(buf, *cx, i); else append_value(buf, sx, i);
            size_t left = buf.size();
            buf += ',';
            if (cy) uy = append_cell(buf, *cy, i); else append_value(buf, sy, i);
            if (!ux && !uy) {
                dst[i] = stable_text_hash(buf.data(), buf.size());
                continue;
            }
            // A text beyond ASCII: hash the joined str in the interpreter's own form.
            py::object lhs = ux ? ux : ascii_str(buf, 0, left);
            py::object rhs = uy ? uy : ascii_str(buf, left + 1, buf.size());
            py::object joined = ops::add(ops::add(lhs, py::str(",")), rhs);
            dst[i] = hash_str(joined);
        }
    }
    py::object index, name;
    if (sx.series) { index = sx.index; name = sx.name; }
    if (sy.series) {
        if (!index) index = sy.index;
        name = sx.series ? match_name(sx.name, sy.name) : sy.name;
    }
    py::object pd = mod.attr("pd");
    if (!index) return pd.attr("Series")(out, py::arg("copy") = false);
    return pd.attr("Series")(out, py::arg("index") = index, py::arg("name") = name ? name : py::none(),
                             py::arg("copy") = false);
}

}  // namespace formulas
