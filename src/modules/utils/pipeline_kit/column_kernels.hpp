// Native per-cell work of the column functions: text compression (whitespace removal, MD5
// content hash), the alphanumeric test, and the constant-column scan. Object cells are walked
// with the GIL held and keep the interpreter's semantics.
#pragma once

#include "pipeline_kit.hpp"

#include <cstdint>
#include <unordered_set>
#include <string>
#include <vector>

namespace pipeline_kit::columns {

// Python-level helpers with the interpreter's semantics and errors.
bool truth(py::handle o);                          // bool(o)
bool contains(py::handle container, py::handle x);  // x in container
bool equals(py::handle a, const char* text);        // a == "text"
bool is_text(py::handle o);                         // isinstance(o, str)
// a, b, ... = seq, with the interpreter's unpacking errors.
std::vector<py::object> unpack(py::handle seq, size_t n);
py::object np_nan();

// Membership of a text in the marker container, with a hash set when the container is a list or
// tuple whose members are texts or values that never equal a text.
class TextMarkers {
public:
    explicit TextMarkers(const py::object& container) : container_(container) {
        PyObject* c = container.ptr();
        if (!(PyList_CheckExact(c) || PyTuple_CheckExact(c))) return;
        py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(c));
        if (!items) throw py::error_already_set();
        for (py::handle m : items) {
            PyObject* p = m.ptr();
            if (PyUnicode_CheckExact(p)) {
                if (PySet_Add(set_.ptr(), p) < 0) throw py::error_already_set();
                lengths_.insert(PyUnicode_GET_LENGTH(p));
            } else if (!(p == Py_None || PyFloat_CheckExact(p) || PyLong_CheckExact(p) ||
                         PyBool_Check(p))) {
                return;
            }
        }
        simple_ = true;
    }
    bool has(py::handle text) const {
        if (!simple_) return contains(container_, text);
        // Only a text of a marker's length can equal it: most cells skip the hash lookup.
        if (!lengths_.count(PyUnicode_GET_LENGTH(text.ptr()))) return false;
        int r = PySet_Contains(set_.ptr(), text.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

private:
    py::object container_;
    py::set set_;
    std::unordered_set<Py_ssize_t> lengths_;
    bool simple_ = false;
};

// ---- text kernels (exact str or a str subclass that does not override the text methods) ----

// True for exact str and numpy's str_ (whose split/isalnum/encode are str's own).
bool is_plain_text(PyObject* s);
// s.isalnum()
bool is_alnum(PyObject* s);
// "".join(s.split()): s with every whitespace character removed; s itself when it has none and
// is an exact str.
py::object remove_whitespace(PyObject* s);
// The 16-byte MD5 digest (RFC 1321) of a byte string.
void md5(const unsigned char* data, size_t len, unsigned char out[16]);
// int(hashlib.md5(s.encode()).hexdigest(), 16); `big` tells whether the value is >= 2**64.
py::object md5_int(PyObject* s, bool* big = nullptr);

// compress_string(s, compress_type) for a text s (string mode: whitespace removal, else hash).
py::object compress_text(PyObject* s, bool string_mode);

// compress_str_column: the whole function. `builtin` is the module's own compress_string
// function object; when the module attribute has been replaced, the replacement is called.
py::object compress_str_column(const py::module_& mod, const py::object& builtin, py::object X,
                               const py::object& misslist, const py::object& compress_type);

// Whether the column, with the entries flagged in `excluded` left out, holds exactly one
// distinct value as numpy.unique counts them: 1 yes, 0 no, -1 undecided (mixed or unusual cell
// types whose sorting may fail or be retried as text; the caller then asks numpy.unique).
int constant_state(const py::object& column, const py::object& excluded);

}  // namespace pipeline_kit::columns
