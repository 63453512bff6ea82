// Cell-level primitives for native loops over object columns: the interpreter's int() and
// float() acceptance of one value (and float()'s value), str.isalnum, and a strided view of a
// one-dimensional numpy object array whose cells can be read and replaced.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace orvane::kernels {
namespace py = pybind11;

// int(v) succeeds: 1. int(v) raises ValueError: 0 (the error is cleared). Any other error of
// int(v) (TypeError, OverflowError, ...): -1 with that error set.
int int_parses(PyObject* v);

// float(v) succeeds: 1 and, when `out` is given, *out = float(v). float(v) raises ValueError or
// TypeError: 0 (cleared). Any other error (OverflowError for huge integers): -1 with it set.
int float_parses(PyObject* v, double* out = nullptr);

// numpy's str_ type (its instances are str instances whose int(), float(), split(), isalnum()
// and encode() are str's own).
PyTypeObject* numpy_str_type();
// True for an exact str or a numpy str_.
inline bool is_plain_text(PyObject* v) {
    return PyUnicode_CheckExact(v) || (PyUnicode_Check(v) && Py_TYPE(v) == numpy_str_type());
}

// Equal exact texts (str objects of exact type, ready to read), as the interpreter compares
// them: the same length, kind and code points. Runs no Python code.
inline bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b)) return false;
    const int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;  // equal texts have the same (smallest) kind
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

// s.isalnum() for a str instance: 1 or 0; -1 with an error set when s is not a str.
int str_isalnum(PyObject* s);
// s.isalnum() for a str instance, as a bool; TypeError thrown for other objects.
inline bool text_isalnum(PyObject* s) {
    int r = str_isalnum(s);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// "".join(s.split()) for a str instance: s with every whitespace character removed; s itself
// when it has none and is an exact str.
py::object remove_whitespace(PyObject* s);

// A numpy array of dtype object with one or two dimensions seen as PyObject* cells (any
// strides), for native loops that read and replace Python objects in place. The view keeps the
// array alive; reference counts of replaced cells are handled here.
class ObjectCells {
public:
    // TypeError unless `arr` is a numpy array of dtype object; ValueError for other than one or
    // two dimensions, or when `writable` is asked of a read-only array. A 1-D array is one column.
    explicit ObjectCells(py::handle arr, bool writable = false);

    py::ssize_t rows() const { return rows_; }
    py::ssize_t cols() const { return cols_; }
    // Cells of a 1-D array (the first column of a 2-D one).
    py::ssize_t size() const { return rows_; }
    // Cell i of the first column, borrowed and unchecked (for hot loops bounded by size()); an
    // empty cell (NULL, as arrays made over a zeroed buffer hold) is None, as numpy reads it.
    // A loop that runs Python code on the cell (hash, ==, str(), calls) holds a reference to it
    // first: that code may replace the cell in the array and drop the cell's last reference.
    // Every read first checks that the array is still the one the view was made over (see
    // check_unchanged): a few loads and compares of the array's own header, no call.
    PyObject* operator[](py::ssize_t i) const {
        check_unchanged();
        PyObject* v = *reinterpret_cast<PyObject**>(data_ + i * s0_);
        return v ? v : Py_None;
    }
    // The object in cell (i, j), borrowed (None for an empty cell); IndexError out of range.
    // Defined here, like operator[], so that a kernel's loop over the cells compiles to the
    // checks and the load in place, whatever the compiler decides for the core's own files.
    PyObject* get(py::ssize_t i, py::ssize_t j) const {
        PyObject* v = *cell(i, j);
        return v ? v : Py_None;
    }
    // Replaces cell i of the first column, or cell (i, j); IndexError out of range, ValueError
    // for a read-only array (its flags are read at each write: Python code run by the loop may
    // have made it read-only).
    void set(py::ssize_t i, py::handle value) const { set(i, 0, value); }
    void set(py::ssize_t i, py::ssize_t j, py::handle value) const {
        PyObject** slot = cell(i, j);
        if (__builtin_expect(!arr_.writeable(), 0)) read_only();
        PyObject* old = *slot;
        Py_INCREF(value.ptr());
        *slot = value.ptr();
        Py_XDECREF(old);
    }
    const py::array& array() const { return arr_; }

    // RuntimeError when the array's data buffer, dimensions or shape are no longer those the
    // view was made over, or, for a view of another array, when that array's buffer was
    // reallocated: Python code run during a scan (a cell's __eq__ or __hash__, str(), a log
    // handler, a callback) resized or reshaped it in place (ndarray.resize with refcheck=False
    // frees the old buffer under every view of it), and the cells would be freed memory. Every
    // read and write of a cell (operator[], get, set) checks first: a few loads and compares of
    // the arrays' own headers, no call. A loop that keeps cell pointers of its own across Python
    // code calls it before using them again.
    void check_unchanged() const {
        const auto* p = py::detail::array_proxy(arr_.ptr());
        bool same = p->data == data_ && p->nd == nd_ && p->dimensions[0] == rows_ &&
                    (nd_ == 1 || p->dimensions[1] == cols_);
        if (__builtin_expect(!same || (owner_ && !owner_unchanged()), 0)) changed();
    }

    static bool is_object_array(py::handle obj);

private:
    [[noreturn]] static void changed();
    [[noreturn]] static void outside(py::ssize_t i, py::ssize_t j);
    [[noreturn]] static void read_only();
    bool owner_unchanged() const {
        const auto* p = py::detail::array_proxy(owner_);
        if (p->data != owner_data_ || p->nd != owner_nd_) return false;
        py::ssize_t n = 1;
        for (int k = 0; k < owner_nd_; ++k) n *= p->dimensions[k];
        return n == owner_size_;
    }
    PyObject** cell(py::ssize_t i, py::ssize_t j) const {
        check_unchanged();
        if (__builtin_expect(i < 0 || i >= rows_ || j < 0 || j >= cols_, 0)) outside(i, j);
        return reinterpret_cast<PyObject**>(data_ + i * s0_ + j * s1_);
    }
    py::array arr_;
    char* data_ = nullptr;
    int nd_ = 1;
    py::ssize_t rows_ = 0, cols_ = 1;
    py::ssize_t s0_ = 0, s1_ = 0;
    // The array owning the memory of a view (the end of its chain of array bases; kept alive by
    // the view), with its buffer and cell count when the view was made; null for an array that
    // is not a view of another array.
    PyObject* owner_ = nullptr;
    char* owner_data_ = nullptr;
    int owner_nd_ = 0;
    py::ssize_t owner_size_ = 0;
};

// The cells of a one-dimensional object column (the first column of a 2-D one), each held by a
// reference taken in one pass that runs no Python code: a kernel that keeps borrowed cell
// pointers across calls that may run Python code (numpy calls may run the cyclic collector,
// whose finalizers may replace or resize the caller's cells and drop the last reference of a
// cell still in use) reads them from here instead. The references are released when the holder
// goes; for plain values (exact str, int, float, bool, None) that runs no Python code either
// (their deallocators are the interpreter's own C code).
class HeldCells {
public:
    explicit HeldCells(const ObjectCells& cells);
    HeldCells(const HeldCells&) = delete;
    HeldCells& operator=(const HeldCells&) = delete;
    ~HeldCells();
    py::ssize_t size() const { return static_cast<py::ssize_t>(v_.size()); }
    // Cell i, borrowed from this holder and unchecked (for loops bounded by size()).
    PyObject* operator[](py::ssize_t i) const { return v_[static_cast<size_t>(i)]; }

private:
    std::vector<PyObject*> v_;
};

// Raises the RuntimeError of an array resized or reshaped in place while a native loop used it.
[[noreturn]] void array_changed();

// RuntimeError (array_changed) when `arr` is a view whose elements no longer lie within the
// buffer of the array owning its memory: that array was resized in place (ndarray.resize with
// refcheck=False) after the view was made, and the view's memory is freed. A view made before
// Python code ran is checked with this before it is read or handed to numpy. Anything else passes.
void check_within_owner(py::handle arr);

// A copy of a numpy array of dtype object, for numpy work that runs the cells' own Python code
// (astype(str), ==, isin): numpy reads the array it works on without checks, and that code may
// resize the caller's array under it; the copy is out of the code's reach. The copy keeps the
// array's memory order (what numpy does with it, and returns from it, is laid out alike). Other
// objects are returned as they are.
py::object unaliased(py::handle arr);

// What a native loop knows of a numpy array of any dtype (and, for a view, of the array owning
// its memory): check() raises array_changed()'s RuntimeError when Python code run since (a cell's
// __eq__ or __hash__, numpy's own comparisons and sorts calling them, a callback) resized or
// reshaped either in place. ndarray.resize with refcheck=False frees the buffer under every view
// of it: a view taken before such code must not reach numpy or a loop after it unchecked.
class ArrayWatch {
public:
    ArrayWatch() = default;
    // Watches `arr` when it is a numpy array; anything else is never "changed".
    explicit ArrayWatch(py::handle arr);
    bool unchanged() const;
    void check() const {
        if (!unchanged()) array_changed();
    }

private:
    struct State {
        char* data = nullptr;
        int nd = 0;
        py::ssize_t size = 0;
    };
    static State state_of(PyObject* a);
    py::object arr_;
    PyObject* owner_ = nullptr;  // kept alive by arr_ (a view holds its base)
    State own_, owner_state_;
    std::vector<py::ssize_t> dims_;
};

// True for a numpy array (ndarray or subclass) of dtype object.
bool is_object_array(py::handle obj);

}  // namespace orvane::kernels
