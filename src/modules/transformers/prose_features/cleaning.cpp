// Text cleaning of the text-feature module: missing markers to empty texts, non-ASCII characters
// removed, the batch arithmetic, and the run-length distinct counter of the detector.
#include "prose.hpp"

#include <string>
#include <vector>

namespace prose {
namespace ops = orvane::ops;
using orvane::kernels::ObjectCells;

namespace {

// An exact str is compared directly with "nan". Anything else, a str subclass included, goes
// through Python ==, so only the exact text "nan" counts, not "NaN" or " nan".
bool is_text_nan(py::handle t) {
    return PyUnicode_CheckExact(t.ptr()) ? PyUnicode_CompareWithASCIIString(t.ptr(), "nan") == 0
                                         : ops::eq(t, py::str("nan"));
}

// numpy's astype("str") of a column (of any dtype) with the exact text "nan" made empty: the
// cleaning of one batch in the formulation on numpy arrays.
py::object numpy_clean_batch(py::handle batch) {
    py::object texts = orvane::kernels::unaliased(batch).attr("astype")("str");
    // The boolean mask picks the cells whose text is exactly "nan", and these are set to "" in
    // place on the converted copy.
    texts.attr("__setitem__")(ops::compare(texts, py::str("nan"), Py_EQ), py::str(""));
    return texts;
}

}  // namespace

// PyObject_Length returns -1 with a Python error set for objects without a length; that error is
// rethrown as C++.
py::ssize_t length(py::handle obj) {
    py::ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Arrays report shape[0], so a 2-D array gives its row count. A 0-d array raises the same
// TypeError as len().
py::ssize_t row_count(py::handle column) {
    if (py::hasattr(column, "shape")) {
        py::tuple shape = py::tuple(column.attr("shape"));
        if (shape.size() == 0) throw py::type_error("len() of unsized object");
        return py::cast<py::ssize_t>(shape[0]);
    }
    return length(column);
}

// An exact str is returned as is. Bytes are decoded strictly as ASCII, so a byte of 128 or above
// raises UnicodeDecodeError. Anything else goes through str().
py::object numpy_text_form(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return py::reinterpret_borrow<py::object>(v);
    if (PyBytes_Check(v)) {
        return ops::checked(PyUnicode_DecodeASCII(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v), "strict"));
    }
    return ops::checked(PyObject_Str(v));
}

// Objects other than an exact str go through encode("ascii", "ignore").decode("utf-8"). An
// all-ASCII exact str is returned without copying. Otherwise every code point of 128 or above is
// dropped, so "café" becomes "caf".
py::object strip_non_ascii(py::handle text) {
    PyObject* t = text.ptr();
    if (!PyUnicode_CheckExact(t)) {
        py::object raw = text.attr("encode")("ascii", "ignore");
        return raw.attr("decode")("utf-8");
    }
    if (PyUnicode_IS_ASCII(t)) return py::reinterpret_borrow<py::object>(text);
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    const py::ssize_t n = PyUnicode_GET_LENGTH(t);
    std::string kept;
    kept.reserve(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 128) kept.push_back(static_cast<char>(c));
    }
    return ops::checked(PyUnicode_DecodeASCII(kept.data(), static_cast<py::ssize_t>(kept.size()), "strict"));
}

// Distinctness follows Python hashing and equality, so 1, 1.0 and True count as one value.
// Unhashable cells raise TypeError.
py::ssize_t distinct_count(const ObjectCells& cells) {
    py::object seen = ops::checked(PySet_New(nullptr));
    for (py::ssize_t i = 0; i < cells.size(); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(cells[i]);
        if (PySet_Add(seen.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    return PySet_GET_SIZE(seen.ptr());
}

// Cleans every cell of a 2-D array into a new object array: "nan" texts become "", then non-ASCII
// characters are removed.
py::object clean_text_columns(const FramePtr& fr, py::object X) {
    py::object src = X;
    bool write_back = false;
    if (!ObjectCells::is_object_array(X)) {
        // Typed columns: numpy's own text forms, then the same per-cell cleaning.
        src = fr->np.attr("asarray")(X).attr("astype")("str").attr("astype")("object");
    } else {
        // Object arrays are read directly. Only these can be updated in place, and only when numpy
        // marks them writeable.
        write_back = py::cast<bool>(X.attr("flags").attr("writeable"));
    }
    ObjectCells in(src);
    if (py::cast<int>(src.attr("ndim")) != 2) throw py::value_error("expected a 2-D array of text columns");
    const py::ssize_t rows = in.rows(), cols = in.cols();
    py::object out = fr->np.attr("empty")(py::make_tuple(rows, cols), py::arg("dtype") = "object");
    ObjectCells res(out, true);
    // The nan-cleaned texts are written back into X only for a writeable object array with at
    // least kCleanBatch rows. Smaller inputs are left unchanged.
    write_back = write_back && rows >= kCleanBatch;
    py::str empty("");
    std::vector<py::object> batch;
    for (py::ssize_t j = 0; j < cols; ++j) {
        // Columns are processed one at a time, in row batches of kCleanBatch; every text of a
        // batch is computed before any cell of that batch is written.
        for (py::ssize_t start = 0; start < rows; start += kCleanBatch) {
            const py::ssize_t end = std::min(rows, start + kCleanBatch);
            batch.clear();
            for (py::ssize_t i = start; i < end; ++i) {
                py::object cell = py::reinterpret_borrow<py::object>(in.get(i, j));
                py::object t = numpy_text_form(cell.ptr());
                batch.push_back(is_text_nan(t) ? py::object(empty) : t);
            }
            for (py::ssize_t i = start; i < end; ++i) {
                const py::object& t = batch[static_cast<size_t>(i - start)];
                // X receives the text with "nan" made empty but non-ASCII kept. The returned array
                // gets the stripped form.
                if (write_back) in.set(i, j, t);
                res.set(i, j, strip_non_ascii(t));
            }
        }
    }
    return out;
}

void add_module_functions(orvane::ModuleFrame& f, const FramePtr& fr) {
    f.def("custom_unique", {"aux"}, [fr](const Args& a) -> py::object {
        const py::object& aux = a["aux"];
        // The stable in-place sort changes the caller's array, and equal values become adjacent,
        // which is what both counting paths rely on.
        aux.attr("sort")(py::arg("kind") = "stable");
        // Typed or multi-dimensional arrays: the mask marks the first element and every element
        // that differs from its predecessor. Sorted [1,1,2,5,5,5] gives mask [T,F,T,T,F,F] and
        // starts [0,2,3]; appending the size gives [0,2,3,6], whose diff is [2,1,3].
        if (!ObjectCells::is_object_array(aux) || py::cast<int>(aux.attr("ndim")) != 1) {
            py::object np = fr->np;
            py::object mask = np.attr("empty")(aux.attr("shape"), py::arg("dtype") = np.attr("bool_"));
            py::slice first = slice_of(py::none(), py::int_(1));
            py::slice tail = slice_of(py::int_(1), py::none());
            py::slice head = slice_of(py::none(), py::int_(-1));
            mask.attr("__setitem__")(first, py::bool_(true));
            mask.attr("__setitem__")(tail, ops::compare(aux[tail], aux[head], Py_NE));
            py::tuple starts = np.attr("nonzero")(mask);
            py::object idx = np.attr("concatenate")(
                ops::add(starts, py::make_tuple(py::make_tuple(mask.attr("size")))));
            return np.attr("diff")(idx);
        }
        ObjectCells cells(aux);
        const py::ssize_t n = cells.size();
        std::vector<int64_t> counts;
        py::ssize_t run = 0;
        // Object path: a run ends wherever a value != its predecessor, and each run length is
        // recorded. An empty array gives an empty result.
        for (py::ssize_t i = 0; i < n; ++i) {
            if (i > 0) {
                py::object prev = py::reinterpret_borrow<py::object>(cells.get(i - 1, 0));
                py::object cur = py::reinterpret_borrow<py::object>(cells.get(i, 0));
                if (ops::ne(cur, prev)) {
                    counts.push_back(run);
                    run = 0;
                }
            }
            ++run;
        }
        if (n > 0) counts.push_back(run);
        py::array_t<int64_t> out(static_cast<py::ssize_t>(counts.size()));
        auto w = out.mutable_unchecked<1>();
        for (size_t i = 0; i < counts.size(); ++i) w(static_cast<py::ssize_t>(i)) = counts[i];
        return std::move(out);
    }, "Counts of the distinct values of a 1-D array, in ascending value order. The array is "
       "sorted in place (stable sort) instead of copied.");

    f.def("replace_nan", {"column"}, [fr](const Args& a) -> py::object {
        const py::object& column = a["column"];
        const py::ssize_t n = row_count(column);
        // Below kCleanBatch rows a new cleaned array is returned and column is untouched. From
        // that size on, column itself is rewritten batch by batch and returned.
        if (n < kCleanBatch) return numpy_clean_batch(column);
        const bool native = ObjectCells::is_object_array(column) &&
                            py::cast<int>(column.attr("ndim")) == 1;
        py::str empty("");
        for (py::ssize_t start = 0; start < n; start += kCleanBatch) {
            const py::ssize_t end = std::min(n, start + kCleanBatch);
            // Non-object or non-1-D columns: each row slice is replaced by numpy's cleaned text of
            // that slice, so numpy converts the texts back to the column's dtype.
            if (!native) {
                py::slice rows = slice_of(py::int_(start), py::int_(end));
                column.attr("__setitem__")(rows, numpy_clean_batch(column[rows]));
                continue;
            }
            ObjectCells cells(column, true);
            std::vector<py::object> batch;
            batch.reserve(static_cast<size_t>(end - start));
            for (py::ssize_t i = start; i < end; ++i) {
                py::object cell = py::reinterpret_borrow<py::object>(cells.get(i, 0));
                py::object t = numpy_text_form(cell.ptr());
                batch.push_back(is_text_nan(t) ? py::object(empty) : t);
            }
            for (py::ssize_t i = start; i < end; ++i) cells.set(i, batch[static_cast<size_t>(i - start)]);
        }
        return column;
    }, "Replaces nan in text columns");

    py::object ceil = orvane::import("math").attr("ceil");
    f.def("_compute_num_batches", {"column", "batch_size"}, [ceil](const Args& a) -> py::object {
        py::int_ rows(row_count(a["column"]));
        // True division, then ceil: 25 rows with batch_size 10 gives ceil(2.5) = 3. A batch_size
        // of 0 raises ZeroDivisionError.
        return ceil(ops::checked(PyNumber_TrueDivide(rows.ptr(), a["batch_size"].ptr())));
    }, "Number of batches of `batch_size` rows that cover the rows of `column`.");

    f.def("_compute_end_index", {"column", "index", "num_batches", "batch_size"},
          [](const Args& a) -> py::object {
        py::object last = ops::sub(a["num_batches"], py::int_(1));
        // Only the last batch stretches to the real row count; the others end at
        // (index+1)*batch_size. With 25 rows, 3 batches and size 10, indices 0, 1 and 2 end at 10,
        // 20 and 25.
        if (ops::eq(a["index"], last)) return py::int_(row_count(a["column"]));
        return ops::checked(PyNumber_Multiply(ops::add(a["index"], py::int_(1)).ptr(), a["batch_size"].ptr()));
    }, "Exclusive end row of batch `index` out of `num_batches` (the last batch ends at the last row).");

    f.def("replace_unicode", {"text"}, [](const Args& a) -> py::object {
        return strip_non_ascii(a["text"]);
    }, "Replaces special characters in text columns");
}

}  // namespace prose
