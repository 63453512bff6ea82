#include "orvane/cells.hpp"

#include "orvane/errors.hpp"
#include "orvane/exit_guard.hpp"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

namespace orvane::kernels {
namespace {

// The whitespace int() and float() strip around an ASCII text (str.strip's ASCII set without
// the information separators, which the number parsers do not skip).
inline bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Makes a str's characters readable (a no-op from Python 3.12 on); false with an error set.
inline bool ready(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s) == 0;
#else
    (void)s;
    return true;
#endif
}

constexpr Py_ssize_t kLongLiteralDigits = 4000;  // below the interpreter's int-from-text limit

// int() of an ASCII text: 1 accepted, 0 refused, -2 undecided (let the interpreter decide).
int ascii_int_literal(const char* s, Py_ssize_t n) {
    Py_ssize_t i = 0, j = n;
    while (i < j && ascii_space(s[i])) ++i;
    while (j > i && ascii_space(s[j - 1])) --j;
    if (i < j && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= j || s[i] == '_') return 0;
    char prev = 0;
    Py_ssize_t digits = 0;
    for (Py_ssize_t k = i; k < j; ++k) {
        char c = s[k];
        if (c == '_') {
            if (prev == '_') return 0;
        } else if (ascii_digit(c)) {
            ++digits;
        } else {
            return 0;
        }
        prev = c;
    }
    if (prev == '_') return 0;
    return digits > kLongLiteralDigits ? -2 : 1;
}

bool ieq(const char* a, Py_ssize_t n, const char* word) {
    Py_ssize_t m = static_cast<Py_ssize_t>(std::strlen(word));
    if (n != m) return false;
    for (Py_ssize_t k = 0; k < n; ++k) {
        char c = a[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[k]) return false;
    }
    return true;
}

// float() of an ASCII text: 1 accepted (the text stripped of whitespace and underscores in
// `clean`), 0 refused.
int ascii_float_literal(const char* s, Py_ssize_t n, std::string& clean) {
    Py_ssize_t i = 0, j = n;
    while (i < j && ascii_space(s[i])) ++i;
    while (j > i && ascii_space(s[j - 1])) --j;
    if (i >= j) return 0;
    clean.clear();
    // Underscores only between two digits.
    char prev = 0;
    for (Py_ssize_t k = i; k < j; ++k) {
        char c = s[k];
        if (c == '_') {
            if (!ascii_digit(prev)) return 0;
        } else {
            if (prev == '_' && !ascii_digit(c)) return 0;
            clean.push_back(c);
        }
        prev = c;
    }
    if (prev == '_') return 0;
    const char* p = clean.data();
    Py_ssize_t m = static_cast<Py_ssize_t>(clean.size());
    Py_ssize_t k = 0;
    if (k < m && (p[k] == '+' || p[k] == '-')) ++k;
    if (ieq(p + k, m - k, "inf") || ieq(p + k, m - k, "infinity") || ieq(p + k, m - k, "nan"))
        return 1;
    Py_ssize_t d = 0;
    while (k < m && ascii_digit(p[k])) ++k, ++d;
    if (k < m && p[k] == '.') {
        ++k;
        while (k < m && ascii_digit(p[k])) ++k, ++d;
    }
    if (d == 0) return 0;
    if (k < m && (p[k] == 'e' || p[k] == 'E')) {
        ++k;
        if (k < m && (p[k] == '+' || p[k] == '-')) ++k;
        Py_ssize_t e = 0;
        while (k < m && ascii_digit(p[k])) ++k, ++e;
        if (e == 0) return 0;
    }
    return k == m ? 1 : 0;
}

// Runs a conversion the slow way: 1 success, 0 when the error is one of the two kinds given.
int convert_or_classify(PyObject* r, PyObject* kind1, PyObject* kind2, double* out) {
    if (r) {
        if (out) *out = PyFloat_AsDouble(r);
        Py_DECREF(r);
        return 1;
    }
    if (PyErr_ExceptionMatches(kind1) || (kind2 && PyErr_ExceptionMatches(kind2))) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

}  // namespace

PyTypeObject* numpy_str_type() {
    // Read once under the GIL and kept for the process (no static-initialisation guard: the import
    // runs Python code, which may hand the GIL to a thread that then waits on the guard).
    static PyTypeObject* type = nullptr;
    if (!type) {
        PyObject* np = PyImport_ImportModule("numpy");
        PyObject* t = np ? PyObject_GetAttrString(np, "str_") : nullptr;
        Py_XDECREF(np);
        if (!t) throw py::error_already_set();
        type = reinterpret_cast<PyTypeObject*>(t);
    }
    return type;
}

int int_parses(PyObject* v) {
    if (PyLong_CheckExact(v) || PyBool_Check(v)) return 1;
    if (PyFloat_CheckExact(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        if (std::isfinite(d)) return 1;
        if (std::isnan(d)) return 0;
    } else if (is_plain_text(v) && PyUnicode_IS_ASCII(v)) {
        int r = ascii_int_literal(static_cast<const char*>(PyUnicode_DATA(v)), PyUnicode_GET_LENGTH(v));
        if (r >= 0) return r;
    }
    PyObject* r = PyNumber_Long(v);
    if (r) {
        Py_DECREF(r);
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

int float_parses(PyObject* v, double* out) {
    if (v == Py_None) return 0;  // float(None) raises TypeError
    if (PyFloat_CheckExact(v)) {
        if (out) *out = PyFloat_AS_DOUBLE(v);
        return 1;
    }
    if (PyBool_Check(v)) {
        if (out) *out = v == Py_True ? 1.0 : 0.0;
        return 1;
    }
    if (PyLong_CheckExact(v)) {
        double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return -1;  // OverflowError, as float() raises
        if (out) *out = d;
        return 1;
    }
    if (is_plain_text(v) && PyUnicode_IS_ASCII(v)) {
        std::string clean;  // a local: thread_local storage costs a lookup per call in a shared library
        int r = ascii_float_literal(static_cast<const char*>(PyUnicode_DATA(v)), PyUnicode_GET_LENGTH(v),
                                    clean);
        if (r == 0) return 0;
        if (!out) return 1;
        // A decimal literal (no inf or nan) is read by the correctly rounded std::from_chars,
        // which gives the interpreter's value; out of range and anything else go the long way.
        const char* first = clean.data();
        const char* last = first + clean.size();
        if (first != last && *first == '+') ++first;
        if (first != last && (std::isdigit(static_cast<unsigned char>(last[-1])) || last[-1] == '.')) {
            double v = 0;
            auto res = std::from_chars(first, last, v);
            if (res.ec == std::errc() && res.ptr == last) {
                *out = v;
                return 1;
            }
        }
        char* end = nullptr;
        double d = PyOS_string_to_double(clean.c_str(), &end, nullptr);
        if (!(d == -1.0 && PyErr_Occurred()) && end == clean.c_str() + clean.size()) {
            *out = d;
            return 1;
        }
        PyErr_Clear();  // not expected after the grammar check: let float() decide
    }
    return convert_or_classify(PyNumber_Float(v), PyExc_ValueError, PyExc_TypeError, out);
}

int str_isalnum(PyObject* s) {
    if (!PyUnicode_Check(s)) {
        PyErr_SetString(PyExc_TypeError, "expected a str");
        return -1;
    }
    if (!ready(s)) return -1;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return 0;
    if (PyUnicode_IS_ASCII(s)) {
        const unsigned char* p = static_cast<const unsigned char*>(PyUnicode_DATA(s));
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = p[i];
            if (!(ascii_digit(static_cast<char>(c)) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
        }
        return 1;
    }
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (!Py_UNICODE_ISALNUM(ch)) return 0;
    }
    return 1;
}

py::object remove_whitespace(PyObject* s) {
    if (!PyUnicode_Check(s)) throw py::type_error("expected a str");
    if (!ready(s)) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t kept = 0;
    Py_UCS4 maxchar = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISSPACE(c)) continue;
        ++kept;
        if (c > maxchar) maxchar = c;
    }
    if (kept == n && PyUnicode_CheckExact(s)) return py::reinterpret_borrow<py::object>(s);
    // A new compact string of the narrowest kind that holds the kept characters, as the
    // interpreter builds it.
    PyObject* r = PyUnicode_New(kept, maxchar);
    if (!r) throw py::error_already_set();
    const int rkind = PyUnicode_KIND(r);
    void* rdata = PyUnicode_DATA(r);
    Py_ssize_t k = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!Py_UNICODE_ISSPACE(c)) PyUnicode_WRITE(rkind, rdata, k++, c);
    }
    return py::reinterpret_steal<py::object>(r);
}

void array_changed() {
    orvane::raise(PyExc_RuntimeError,
                  "array changed size during a scan of its cells (Python code run for one of its cells "
                  "resized or reshaped it)");
}

void ObjectCells::changed() { array_changed(); }

namespace {
// The array owning the memory of a view: the end of its chain of array bases (numpy resizes only
// arrays owning their data); null for an array that is no view of another array.
PyObject* owner_of(PyObject* arr) {
    PyObject* owner = nullptr;
    for (PyObject* base = py::detail::array_proxy(arr)->base; base && py::isinstance<py::array>(base);
         base = py::detail::array_proxy(base)->base)
        owner = base;
    return owner;
}

// The bytes an array's elements span: [lo, hi).
void extent(PyObject* a, uintptr_t& lo, uintptr_t& hi) {
    const auto* p = py::detail::array_proxy(a);
    intptr_t first = 0, last = 0;
    for (int k = 0; k < p->nd; ++k) {
        if (p->dimensions[k] == 0) {
            lo = hi = reinterpret_cast<uintptr_t>(p->data);
            return;
        }
        intptr_t step = static_cast<intptr_t>(p->strides[k]) * static_cast<intptr_t>(p->dimensions[k] - 1);
        if (step < 0) first += step;
        else last += step;
    }
    lo = reinterpret_cast<uintptr_t>(p->data) + first;
    hi = reinterpret_cast<uintptr_t>(p->data) + last + static_cast<uintptr_t>(py::reinterpret_borrow<py::dtype>(p->descr).itemsize());
}

}  // namespace

void check_within_owner(py::handle arr) {
    if (!py::isinstance<py::array>(arr)) return;
    PyObject* owner = owner_of(arr.ptr());
    if (!owner) return;
    uintptr_t lo, hi, olo, ohi;
    extent(arr.ptr(), lo, hi);
    if (lo == hi) return;  // no elements
    extent(owner, olo, ohi);
    if (lo < olo || hi > ohi) array_changed();
}

ArrayWatch::State ArrayWatch::state_of(PyObject* a) {
    const auto* p = py::detail::array_proxy(a);
    State s{p->data, p->nd, 1};
    for (int k = 0; k < p->nd; ++k) s.size *= p->dimensions[k];
    return s;
}

ArrayWatch::ArrayWatch(py::handle arr) {
    if (!py::isinstance<py::array>(arr)) return;
    check_within_owner(arr);
    arr_ = py::reinterpret_borrow<py::object>(arr);
    own_ = state_of(arr.ptr());
    const auto* p = py::detail::array_proxy(arr.ptr());
    dims_.assign(p->dimensions, p->dimensions + p->nd);
    owner_ = owner_of(arr.ptr());
    if (owner_) owner_state_ = state_of(owner_);
}

bool ArrayWatch::unchanged() const {
    if (!arr_) return true;
    const auto* p = py::detail::array_proxy(arr_.ptr());
    if (p->data != own_.data || p->nd != own_.nd) return false;
    for (int k = 0; k < p->nd; ++k)
        if (p->dimensions[k] != dims_[static_cast<size_t>(k)]) return false;
    if (owner_) {
        State o = state_of(owner_);
        if (o.data != owner_state_.data || o.size != owner_state_.size) return false;
    }
    return true;
}

py::object unaliased(py::handle arr) {
    if (is_object_array(arr)) return arr.attr("copy")(py::arg("order") = "K");  // the same memory order
    return py::reinterpret_borrow<py::object>(arr);
}

bool is_object_array(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) return false;
    return py::reinterpret_borrow<py::array>(obj).dtype().kind() == 'O';
}

bool ObjectCells::is_object_array(py::handle obj) { return kernels::is_object_array(obj); }

ObjectCells::ObjectCells(py::handle arr, bool writable) {
    exit_guard::checkpoint();  // every scan of object cells starts at a checkpoint
    if (!is_object_array(arr)) throw py::type_error("expected a numpy array of dtype object");
    arr_ = py::reinterpret_borrow<py::array>(arr);
    if (arr_.ndim() != 1 && arr_.ndim() != 2)
        throw py::value_error("expected a 1-D or 2-D array, got " + std::to_string(arr_.ndim()) +
                              " dimensions");
    if (writable && !arr_.writeable()) throw py::value_error("assignment destination is read-only");
    data_ = static_cast<char*>(const_cast<void*>(arr_.data()));
    check_within_owner(arr_);
    owner_ = owner_of(arr_.ptr());
    if (owner_) {
        const auto* p = py::detail::array_proxy(owner_);
        owner_data_ = p->data;
        owner_nd_ = p->nd;
        owner_size_ = 1;
        for (int k = 0; k < owner_nd_; ++k) owner_size_ *= p->dimensions[k];
    }
    nd_ = static_cast<int>(arr_.ndim());
    rows_ = arr_.shape(0);
    s0_ = arr_.strides(0);
    if (arr_.ndim() == 2) {
        cols_ = arr_.shape(1);
        s1_ = arr_.strides(1);
    }
}

void ObjectCells::outside(py::ssize_t i, py::ssize_t j) {
    throw py::index_error("cell (" + std::to_string(i) + ", " + std::to_string(j) + ") is outside the array");
}

void ObjectCells::read_only() { throw py::value_error("assignment destination is read-only"); }

HeldCells::HeldCells(const ObjectCells& cells) : v_(static_cast<size_t>(cells.size())) {
    for (size_t i = 0; i < v_.size(); ++i) {
        PyObject* c = cells[static_cast<py::ssize_t>(i)];
        Py_INCREF(c);
        v_[i] = c;
    }
}

HeldCells::~HeldCells() {
    for (PyObject* c : v_) Py_DECREF(c);
}

}  // namespace orvane::kernels
