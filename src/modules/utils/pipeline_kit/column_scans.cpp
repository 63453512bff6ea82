// Per-cell work of the column functions (see column_scans.hpp).
#include "column_scans.hpp"

#include "orvane/cells.hpp"
#include "orvane/kernels.hpp"
#include "orvane/matching.hpp"
#include "orvane/object_ops.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pipeline_kit::columns {

using orvane::kernels::TextMemo;
using orvane::kernels::is_plain_text;
using orvane::kernels::MarkerMatcher;
using orvane::kernels::ObjectCells;
using orvane::kernels::remove_whitespace;
using orvane::kernels::text_isalnum;
namespace ops = orvane::ops;

// ---------------------------------------------------------------- text hashing

namespace {

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr uint32_t kMd5S[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22,
                                5,  9,  14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 5,  9,  14, 20,
                                4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                                6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

inline uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

void md5_block(uint32_t h[4], const unsigned char* block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = uint32_t(block[4 * i]) | (uint32_t(block[4 * i + 1]) << 8) |
               (uint32_t(block[4 * i + 2]) << 16) | (uint32_t(block[4 * i + 3]) << 24);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) { f = (b & c) | (~b & d); g = i; }
        else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
        else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
        else { f = c ^ (b | ~d); g = (7 * i) % 16; }
        f = f + a + kMd5K[i] + m[g];
        a = d;
        d = c;
        c = b;
        b = b + rotl(f, kMd5S[i]);
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

void md5(const unsigned char* data, size_t len, unsigned char out[16]) {
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    size_t full = len / 64;
    for (size_t i = 0; i < full; ++i) md5_block(h, data + 64 * i);
    unsigned char tail[128];
    size_t rest = len - 64 * full;
    std::memcpy(tail, data + 64 * full, rest);
    tail[rest] = 0x80;
    size_t padded = (rest + 1 + 8 <= 64) ? 64 : 128;
    std::memset(tail + rest + 1, 0, padded - rest - 1);
    uint64_t bits = static_cast<uint64_t>(len) * 8u;
    for (int i = 0; i < 8; ++i) tail[padded - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_block(h, tail);
    if (padded == 128) md5_block(h, tail + 64);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<unsigned char>(h[i] >> (8 * k));
    }
}

py::object md5_int(PyObject* s, bool* big) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
    if (!utf8) throw py::error_already_set();
    unsigned char digest[16];
    md5(reinterpret_cast<const unsigned char*>(utf8), static_cast<size_t>(size), digest);
    bool high = false;
    for (int i = 0; i < 8; ++i) high = high || digest[i] != 0;
    if (big) *big = high;
    // The 16 digest bytes read as one unsigned big-endian number.
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* r = PyLong_FromUnsignedNativeBytes(
        digest, 16, Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
#else
    PyObject* r = _PyLong_FromByteArray(digest, 16, /*little_endian=*/0, /*is_signed=*/0);
#endif
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object compress_text(PyObject* s, bool string_mode) {
    return string_mode ? remove_whitespace(s) : md5_int(s);
}

// ---------------------------------------------------------------- compress_str_column

namespace {

py::object str_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)); }

bool is_exact_ndarray(py::handle o) {
    return reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())) == orvane::import_from("numpy", "ndarray").ptr();
}

// Whether numpy's text cast of the cell equals str(cell) (the cell types the kernel converts
// itself); other cells are cast by numpy.
bool self_texted(PyObject* c) {
    if (PyUnicode_CheckExact(c) || PyFloat_CheckExact(c) || PyBool_Check(c) || c == Py_None) return true;
    if (PyLong_CheckExact(c)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(c, &overflow);
        if (PyErr_Occurred()) throw py::error_already_set();
        return overflow == 0;
    }
    return false;
}

// The text form of a cell as numpy's cast to str gives it (trailing NULs are dropped).
py::object cell_text(PyObject* c) {
    py::object t;
    if (PyUnicode_CheckExact(c)) {
        t = py::reinterpret_borrow<py::object>(c);
    } else {
        PyObject* r = PyObject_Str(c);
        if (!r) throw py::error_already_set();
        t = py::reinterpret_steal<py::object>(r);
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
    Py_ssize_t m = n;
    while (m > 0 && PyUnicode_READ_CHAR(t.ptr(), m - 1) == 0) --m;
    if (m != n) {
        PyObject* r = PyUnicode_Substring(t.ptr(), 0, m);
        if (!r) throw py::error_already_set();
        t = py::reinterpret_steal<py::object>(r);
    }
    return t;
}

// The result remembered for a text cell: null value: the cell is left alone (string mode) or is
// a marker (hash mode); `big`: the hash is 2**64 or more.
struct Compressed {
    py::object value;
    bool big = false;
};

// The faithful form: cast to text with numpy, then walk the positions through the Python API
// (used for text, bytes and void arrays, other shapes, and a replaced compress_string).
py::object compress_generic(const Calls& c, py::object X, const py::object& misslist,
                            const py::object& compress_type, bool string_mode) {
    py::object texts = X.attr("astype")(str_type());
    Py_ssize_t n = py::cast<Py_ssize_t>(texts.attr("shape")[py::int_(0)]);
    bool object_column = false;
    py::object X_arr;
    if (py::isinstance<py::array>(X)) {
        py::array a = py::reinterpret_borrow<py::array>(X);
        object_column = a.ndim() == 1 && a.dtype().kind() == 'O';
    }
    py::object cs = c.compress_string.target();
    py::object nan = orvane::import_from("numpy", "nan");
    py::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ pi(i);
        if (object_column) {
            py::object cell = X[pi];
            if (orvane::kernels::is_null(cell.ptr())) {
                if (!string_mode) out.append(nan);
                continue;
            }
        }
        py::object t = texts[pi];
        if (string_mode) {
            if (ops::contains(misslist, t)) continue;
            if (ops::truth(t.attr("isalnum")())) continue;
            py::object v = cs(t, py::arg("compress_type") = compress_type);
            if (PyObject_SetItem(X.ptr(), pi.ptr(), v.ptr()) < 0) throw py::error_already_set();
        } else {
            if (ops::contains(misslist, t)) out.append(nan);
            else out.append(cs(t, py::arg("compress_type") = compress_type));
        }
    }
    if (string_mode) return X;
    return orvane::import("numpy").attr("array")(out);
}

py::object compress_object_column(py::object X, const py::object& misslist, bool string_mode) {
    ObjectCells cells(X, string_mode);  // string mode rewrites the cells in place
    const Py_ssize_t n = cells.size();

    // Cells that numpy converts to text in its own way (bytes, numpy scalars, other objects) are
    // cast together first, so that a failing cast fails before anything is written.
    std::vector<Py_ssize_t> other;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!self_texted(cells[i])) other.push_back(i);
    }
    std::vector<py::object> other_text(other.size());
    if (!other.empty()) {
        py::list idx;
        for (Py_ssize_t i : other) idx.append(py::int_(i));
        py::object np = orvane::import("numpy");
        py::object sub = X[np.attr("asarray")(idx, py::arg("dtype") = np.attr("intp"))];
        py::list texts = sub.attr("astype")(str_type()).attr("tolist")();
        if (static_cast<size_t>(py::len(texts)) != other.size())
            orvane::raise(PyExc_RuntimeError, "text cast changed the column length");
        for (size_t k = 0; k < other.size(); ++k) other_text[k] = cell_text(texts[k].ptr());
    }

    MarkerMatcher markers(misslist);
    size_t next_other = 0;
    auto text_of = [&](Py_ssize_t i, PyObject* c) -> py::object {
        while (next_other < other.size() && other[next_other] < i) ++next_other;
        if (next_other < other.size() && other[next_other] == i) return other_text[next_other];
        return cell_text(c);
    };
    // Results per text value (per text object when a marker's own comparison could tell equal
    // texts apart): the work runs once per distinct text. An exact-str cell is looked up without
    // running Python code, so the borrowed cell pointer stays valid until a result is computed.
    TextMemo<Compressed> memo(markers.cacheable());

    if (string_mode) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* c = cells[i];
            const bool text = PyUnicode_CheckExact(c);
            if (text) {
                if (const Compressed* hit = memo.find(c)) {
                    if (hit->value) cells.set(i, hit->value);
                    continue;
                }
            }
            // Held from here: the null test of another cell may run its Python code (a Decimal's
            // own comparison), which may replace the cell in the array.
            py::object cell = py::reinterpret_borrow<py::object>(c);
            if (!text && orvane::kernels::is_null(c)) continue;
            py::object t = text_of(i, c);
            py::object v;
            if (!markers.contains(t) && !text_isalnum(t.ptr())) v = remove_whitespace(t.ptr());
            if (v && v.ptr() == cell.ptr()) v = py::object();  // the text has no whitespace: left alone
            if (text) memo.put(cell, Compressed{v, false});
            if (v) cells.set(i, v);
        }
        return X;
    }

    py::object np = orvane::import("numpy");
    py::array out = np.attr("empty")(n, py::arg("dtype") = py::str("object"));
    ObjectCells outs(out, true);
    py::object nan = np.attr("nan");
    bool any_int = false, any_big = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = cells[i];
        const bool text = PyUnicode_CheckExact(c);
        py::object v;
        bool big = false;
        // Another cell is held before its null test, which may run its Python code (see above).
        py::object held = text ? py::object() : py::reinterpret_borrow<py::object>(c);
        if (text || !orvane::kernels::is_null(c)) {
            const Compressed* hit = text ? memo.find(c) : nullptr;
            if (hit) {
                v = hit->value;
                big = hit->big;
            } else {
                py::object cell = py::reinterpret_borrow<py::object>(c);
                py::object t = text_of(i, c);
                if (!markers.contains(t)) v = md5_int(t.ptr(), &big);
                if (text) memo.put(cell, Compressed{v, big});
            }
        }
        if (v) {
            any_int = true;
            any_big = any_big || big;
        } else {
            v = nan;
        }
        outs.set(i, v);
    }
    if (!any_int) return np.attr("full")(n, nan);  // all missing, or empty: float64
    if (!any_big) return np.attr("array")(out.attr("tolist")());  // numpy's own integer inference
    return std::move(out);
}

}  // namespace

py::object compress_str_column(const Calls& c, py::object X, const py::object& misslist,
                               const py::object& compress_type) {
    py::object np = orvane::numpy();
    if (PyList_Check(X.ptr())) X = np.attr("asarray")(X);
    py::object kind = X.attr("dtype").attr("kind");
    if (!ops::contains(py::str("OSUV"), kind)) return X;
    bool string_mode = ops::eq_text(compress_type, "string");
    bool native = c.compress_string.native() && is_exact_ndarray(X);
    if (native) {
        py::array arr = py::reinterpret_borrow<py::array>(X);
        native = arr.ndim() == 1 && arr.dtype().kind() == 'O' && (!string_mode || arr.writeable());
    }
    if (!native) return compress_generic(c, X, misslist, compress_type, string_mode);
    return compress_object_column(X, misslist, string_mode);
}

// ---------------------------------------------------------------- constant columns

namespace {

// 1: text, 2: number of a kind that orders against the other numbers, 0: anything else.
int cell_family(PyObject* c, PyTypeObject*& last_type, int& last_family) {
    if (PyUnicode_CheckExact(c)) return 1;
    if (PyFloat_CheckExact(c) || PyLong_CheckExact(c) || PyBool_Check(c)) return 2;
    PyTypeObject* t = Py_TYPE(c);
    if (t == last_type) return last_family;
    int fam = 0;
    if (t == orvane::kernels::numpy_str_type()) {
        fam = 1;
    } else {
        py::object np = orvane::numpy();
        for (const char* name : {"integer", "floating", "bool_"}) {
            int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(t), np.attr(name).ptr());
            if (r < 0) throw py::error_already_set();
            if (r) { fam = 2; break; }
        }
    }
    last_type = t;
    last_family = fam;
    return fam;
}

// The cells compared here are texts and numbers of the interpreter's or numpy's types; a subclass
// of numpy's number types may compare by its own Python code, so each cell is held across its
// comparison and `excluded` must be out of the reach of that code.
int object_constant_state(const py::array& col, const std::vector<bool>* excluded) {
    ObjectCells cells(col);
    const Py_ssize_t n = cells.size();
    if (excluded && static_cast<Py_ssize_t>(excluded->size()) != n) return -1;
    py::object first, first_text;
    bool unequal = false;       // two cells compare unequal
    bool texts_differ = false;  // two text cells differ (they stay different as texts)
    int families = 0;
    PyTypeObject* last_type = nullptr;
    int last_family = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (excluded && (*excluded)[static_cast<size_t>(i)]) continue;
        PyObject* c = cells[i];
        py::object held = py::reinterpret_borrow<py::object>(c);
        int fam = cell_family(c, last_type, last_family);
        if (fam == 0) return -1;
        if (fam == 2 && PyLong_CheckExact(c)) {
            // integers past 64 bits: their text form may be refused; numpy.unique decides
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(c, &overflow);
            if (overflow) return -1;
        }
        families |= fam;
        if (fam == 1 && !texts_differ) {
            Py_ssize_t len = PyUnicode_GET_LENGTH(c);
            if (len > 0 && PyUnicode_READ_CHAR(c, len - 1) == 0) return -1;  // numpy drops trailing NULs
            if (!first_text) {
                first_text = py::reinterpret_borrow<py::object>(c);
            } else {
                int r = PyObject_RichCompareBool(c, first_text.ptr(), Py_NE);
                if (r < 0) throw py::error_already_set();
                texts_differ = r == 1;
            }
        }
        if (!first) { first = py::reinterpret_borrow<py::object>(c); continue; }
        if (!unequal && families != 3) {
            int r = PyObject_RichCompareBool(c, first.ptr(), Py_NE);
            if (r < 0) throw py::error_already_set();
            // numpy compares object cells without the identity shortcut: a NaN is unequal to
            // itself.
            if (r == 0 && c == first.ptr() && orvane::kernels::is_nan(c)) r = 1;
            unequal = r == 1;
        }
    }
    if (!first) return 0;
    // Texts mixed with numbers: numpy.unique sorts them as texts, where two different texts
    // remain two values; otherwise (e.g. '1' and 1) let numpy.unique decide.
    if (families == 3) return texts_differ ? 0 : -1;
    return unequal ? 0 : 1;
}

}  // namespace

int constant_state(const py::object& column, const py::object& excluded) {
    if (!py::isinstance<py::array>(column)) return -1;
    py::array col = py::reinterpret_borrow<py::array>(column);
    if (col.ndim() == 2 && col.shape(1) == 1) col = col.attr("reshape")(-1);
    if (col.ndim() != 1) return -1;
    const Py_ssize_t n = col.shape(0);
    const bool* ex = nullptr;
    Py_ssize_t ex_stride = 0;
    py::array mask;
    if (!excluded.is_none()) {
        if (!py::isinstance<py::array>(excluded)) return -1;
        mask = py::reinterpret_borrow<py::array>(excluded);
        if (mask.ndim() != 1 || mask.shape(0) != n || mask.dtype().kind() != 'b') return -1;
        ex = static_cast<const bool*>(mask.data());
        ex_stride = mask.strides(0);
    }
    char kind = col.dtype().kind();
    if (kind == 'O') {
        // The scan may run the cells' own comparisons: a mask the caller can reach (from a replaced
        // numpy_isin) is read from a copy of it.
        std::vector<bool> own;
        if (ex) {
            own.resize(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i)
                own[static_cast<size_t>(i)] = *reinterpret_cast<const bool*>(reinterpret_cast<const char*>(ex) + i * ex_stride);
        }
        return object_constant_state(col, ex ? &own : nullptr);
    }
    if (std::string("biufUS").find(kind) == std::string::npos) return -1;
    py::object np = orvane::numpy();
    py::object kept = col;
    if (ex) kept = col[mask.attr("__invert__")()];
    if (py::cast<Py_ssize_t>(kept.attr("size")) == 0) return 0;
    py::object first = kept[py::int_(0)];
    if (kind == 'f' && ops::truth(np.attr("isnan")(first))) {
        return ops::truth(np.attr("isnan")(kept).attr("all")()) ? 1 : 0;
    }
    return ops::truth(ops::compare(kept, first, Py_EQ).attr("all")()) ? 1 : 0;
}

}  // namespace pipeline_kit::columns
