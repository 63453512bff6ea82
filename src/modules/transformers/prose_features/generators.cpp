// The text feature generators: the base SmallDataTextTransformer (header names, positions of the
// generated blocks, transform) and Word2VecTransformer (one word model and one reduction per text
// column; a text's features are the reduced mean of its known word vectors).
#include "prose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace prose {
namespace ops = orvane::ops;
using orvane::kernels::ObjectCells;

namespace {

py::object new_list_of(py::ssize_t n, py::handle value) {
    py::list out(n);
    for (py::ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = value;
    return std::move(out);
}

// Appends the UTF-8 bytes of code point c (surrogates encoded as their three bytes, so every str
// has one encoding and equal texts give equal bytes).
void put_utf8(std::string& out, Py_UCS4 c) {
    // Worked example: U+00E9 takes the two-byte branch and gives 0xC0|(0xE9>>6)=0xC3 and
    // 0x80|(0xE9&0x3F)=0xA9; a lone surrogate such as U+D800 takes the three-byte branch like any
    // other code point below 0x10000, so the mapping from code points to bytes stays one-to-one.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Replaces `out` with the UTF-8 bytes of the code points in [lo, hi) of s, read straight from its
// stored form, so no str object is made for a token.
void utf8_of(PyObject* s, py::ssize_t lo, py::ssize_t hi, std::string& out) {
    out.clear();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (py::ssize_t i = lo; i < hi; ++i) put_utf8(out, PyUnicode_READ(kind, data, i));
}

// The vector table of a trained model when it can be read directly: wv is a plain KeyedVectors,
// its key_to_index a dict of texts to ints and its vectors a float32 matrix. Word lookups then
// equal `word in wv` / `wv[word]` for texts.
struct VocabTable {
    // False until every check in the constructor has passed; callers then use the Python-level
    // lookups instead of this table.
    bool ok = false;
    py::object kti;                 // the key_to_index dict
    py::array_t<float, py::array::c_style> vectors;
    py::ssize_t rows = 0, dim = 0;
    // The vector table as it was read: a vocabulary key's own comparison (a key that is no text)
    // or a word's own split() may resize it in place, freeing the memory the rows were read from.
    orvane::kernels::ArrayWatch watch;

    // Each unsupported shape (no model, a wv that is not exactly the KeyedVectors type, a
    // key_to_index that is not an exact dict, vectors that are not a 2-D 4-byte float array)
    // returns early with ok still false.
    VocabTable(py::handle model, py::handle keyed_vectors_type) {
        if (model.is_none()) return;
        py::object wv;
        try {
            wv = model.attr("wv");
            if (!ops::type_of(wv).is(keyed_vectors_type)) return;
            kti = wv.attr("key_to_index");
            py::object vec = wv.attr("vectors");
            if (!PyDict_CheckExact(kti.ptr()) || !py::isinstance<py::array>(vec)) return;
            py::array arr = py::reinterpret_borrow<py::array>(vec);
            if (arr.ndim() != 2 || arr.dtype().kind() != 'f' || arr.dtype().itemsize() != 4) return;
            // ensure gives a C-contiguous float32 view or copy, so row(r) can step through the
            // rows by dim floats.
            vectors = py::array_t<float, py::array::c_style>::ensure(arr);
            if (!vectors) { PyErr_Clear(); return; }
            rows = vectors.shape(0);
            dim = vectors.shape(1);
            watch = orvane::kernels::ArrayWatch(vectors);
        } catch (py::error_already_set& e) {
            // Errors that orvane::is_ordinary accepts only leave the table unusable; any other
            // error propagates.
            if (!orvane::is_ordinary(e)) throw;
            return;
        }
        ok = true;
    }
    // Row of a text in the table, -1 when unknown (or its row cannot be fetched).
    py::ssize_t row_of(PyObject* word) const {
        // Return codes: a row index when usable, -1 for an unknown word or a negative index, -2
        // for a value that is no exact int or overflows (the caller then asks wv itself), -3 for
        // an index past the last row.
        PyObject* v = PyDict_GetItemWithError(kti.ptr(), word);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return -1;
        }
        if (!PyLong_CheckExact(v)) return -2;
        long long r = PyLong_AsLongLong(v);
        if (r == -1 && PyErr_Occurred()) { PyErr_Clear(); return -2; }
        if (r < 0) return -1;
        if (r >= rows) return -3;
        return static_cast<py::ssize_t>(r);
    }
    // RuntimeError when Python code run since the table was read resized it: called before rows
    // are read again after such code.
    void check() const { watch.check(); }
    const float* row(py::ssize_t r) const { return vectors.data() + r * dim; }
};

// The mean vector of `words` under `model` with the rules of w2v_for_sentence: known words
// summed in order (float32 vectors added in float64), divided by their count (1 when none).
// Errors of one word are ignored and the word skipped.
void sentence_vector(py::handle model, py::handle words, const VocabTable& table, double* out) {
    // The output starts at zero, so a text with no known word ends as all zeros after the division
    // by 1.
    for (int k = 0; k < kVectorSize; ++k) out[k] = 0.0;
    long long count = 0;
    py::object it = ops::checked(PyObject_GetIter(words.ptr()));
    while (true) {
        PyObject* w = PyIter_Next(it.ptr());
        if (!w) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object word = py::reinterpret_steal<py::object>(w);
        // Exact str words try the direct table first; a -2 from row_of, or a word of another type,
        // falls through to `word in wv` and `wv[word]` below.
        if (table.ok && PyUnicode_CheckExact(w)) {
            py::ssize_t r = -2;
            try {
                r = table.row_of(w);
            } catch (py::error_already_set& e) {
                if (!orvane::is_ordinary(e)) throw;
                continue;
            }
            // Unknown words and rows outside the table are skipped without counting.
            if (r == -1 || r == -3) continue;
            if (r >= 0) {
                if (table.dim != kVectorSize) continue;  // the shapes do not add up: skipped
                table.check();  // the lookup may have run a vocabulary key's comparison
                const float* v = table.row(r);
                for (int k = 0; k < kVectorSize; ++k) out[k] += static_cast<double>(v[k]);
                ++count;
                continue;
            }
        }
        try {
            py::object wv = model.attr("wv");
            if (!ops::contains(wv, word)) continue;
            py::object v = item(wv, word);
            py::array_t<double> dv = py::array_t<double>::ensure(v);
            // Only a scalar, a one-value vector (added to every component) or a 50-value vector is
            // used; any other shape skips the word and clears the conversion error.
            if (!dv || dv.ndim() > 1 || (dv.ndim() == 1 && dv.shape(0) != kVectorSize && dv.shape(0) != 1)) {
                PyErr_Clear();
                continue;
            }
            if (dv.ndim() == 0 || dv.shape(0) == 1) {
                double s = dv.data()[0];
                for (int k = 0; k < kVectorSize; ++k) out[k] += s;
            } else {
                for (int k = 0; k < kVectorSize; ++k) out[k] += dv.data()[k];
            }
            ++count;
        } catch (py::error_already_set& e) {
            // Ordinary per-word errors drop just that word; other errors still propagate.
            if (!orvane::is_ordinary(e)) throw;
        }
    }
    // Example: two known words with component values 1.0 and 3.0 give a mean of 2.0; no known word
    // divides the zeros by 1.
    const double d = static_cast<double>(count == 0 ? 1 : count);
    for (int k = 0; k < kVectorSize; ++k) out[k] /= d;
}

// The message copies the wording of the AttributeError that calling split() on a value without
// that method raises.
[[noreturn]] void not_a_text(py::ssize_t row, py::handle cell_in) {
    // The cell's type name may be read through Python code (a metaclass property), which may
    // free the cells of the caller's table: the cell is held until its last read.
    py::object cell = py::reinterpret_borrow<py::object>(cell_in);
    std::string msg = "Word2VecTransformer needs texts in its text columns: row " + std::to_string(row) +
                      " holds a value of type " + ops::type_name(cell) + " ('" + ops::type_name(cell) +
                      "' object has no attribute 'split')";
    PyErr_SetString(PyExc_AttributeError, msg.c_str());
    throw py::error_already_set();
}

// text.split() of one cell of a text column.
py::object split_words(py::handle cell, py::ssize_t row) {
    // For an exact str, PyUnicode_Split with a null separator splits on runs of whitespace like
    // str.split(); a str subclass goes through its own split(), and any non-str raises through
    // not_a_text.
    if (PyUnicode_CheckExact(cell.ptr())) return ops::checked(PyUnicode_Split(cell.ptr(), nullptr, -1));
    if (!PyUnicode_Check(cell.ptr())) not_a_text(row, cell);
    return cell.attr("split")();
}

// Sentence vectors of every text of `column` (n x 50, float64), NaN made 0 and infinities the
// largest finite values. The words of exact texts are looked up in the model's table directly;
// `python_path` (a replaced w2v_for_sentence) is called per text instead when given.
py::array_t<double> embed_column(py::handle model, py::handle column, py::handle keyed_vectors_type,
                                 py::handle python_path) {
    // ObjectCells reads the cells of the object column; each cell is borrowed into a py::object
    // (below) before use.
    ObjectCells cells(column);
    const py::ssize_t n = cells.size();
    py::array_t<double> emb({n, static_cast<py::ssize_t>(kVectorSize)});
    std::memset(emb.mutable_data(), 0, sizeof(double) * static_cast<size_t>(n * kVectorSize));
    VocabTable table(model, keyed_vectors_type);
    // The native path runs only when the model's table is readable, holds 50-value rows and no
    // subclass has replaced w2v_for_sentence.
    const bool direct = python_path.is_none() && table.ok && table.dim == kVectorSize;

    // Direct lookups through a native map of the vocabulary's UTF-8 forms.
    std::deque<std::string> keys;
    // The string_views point into `keys`; a deque keeps its elements in place when appending, so
    // the views stay valid while the map is filled.
    std::unordered_map<std::string_view, py::ssize_t> vocab;
    bool map_ok = direct;
    if (direct) {
        vocab.reserve(static_cast<size_t>(PyDict_GET_SIZE(table.kti.ptr())));
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        std::string buf;
        while (PyDict_Next(table.kti.ptr(), &pos, &k, &v)) {
            // Any key that is not an exact str, or any index that does not fit, turns the native
            // map off, and every cell then takes the split() path.
            if (!PyUnicode_CheckExact(k) || !PyLong_CheckExact(v)) { map_ok = false; break; }
            long long r = PyLong_AsLongLong(v);
            if (r == -1 && PyErr_Occurred()) { PyErr_Clear(); map_ok = false; break; }
            utf8_of(k, 0, PyUnicode_GET_LENGTH(k), buf);
            keys.push_back(buf);
            // Indices outside the table are stored as -1 so add_word skips them, matching the
            // -1/-3 skips of sentence_vector.
            vocab.emplace(std::string_view(keys.back()), (r >= 0 && r < table.rows) ? static_cast<py::ssize_t>(r) : -1);
        }
    }

    std::string token;
    std::vector<double> acc(kVectorSize);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object cell = py::reinterpret_borrow<py::object>(cells[i]);
        double* row = emb.mutable_data() + i * kVectorSize;
        // Only exact str cells are split natively; subclasses keep their own split() behaviour
        // through split_words.
        if (map_ok && PyUnicode_CheckExact(cell.ptr())) {
            // table.check() raises RuntimeError if the vector table was resized in place since it
            // was read, before any of its rows are read again.
            table.check();  // the cells before may have run Python code (a text's own split())
            PyObject* s = cell.ptr();
            const int kind = PyUnicode_KIND(s);
            const void* data = PyUnicode_DATA(s);
            const bool ascii = PyUnicode_IS_ASCII(s);
            const char* bytes = static_cast<const char*>(data);
            const py::ssize_t len = PyUnicode_GET_LENGTH(s);
            for (int k = 0; k < kVectorSize; ++k) acc[static_cast<size_t>(k)] = 0.0;
            long long count = 0;
            auto add_word = [&](std::string_view key) {
                auto f = vocab.find(key);
                if (f != vocab.end() && f->second >= 0) {
                    const float* v = table.row(f->second);
                    for (int k = 0; k < kVectorSize; ++k) acc[static_cast<size_t>(k)] += static_cast<double>(v[k]);
                    ++count;
                }
            };
            // Tokens are maximal runs of non-whitespace, as in str.split() without a separator;
            // leading, trailing and repeated whitespace yield no empty token.
            py::ssize_t p = 0;
            if (ascii) {
                // ASCII text: the bytes are the UTF-8 form; whitespace of str.split() in ASCII is
                // \t\n\v\f\r, \x1c-\x1f and the space.
                auto space = [](unsigned char ch) { return ch == ' ' || (ch >= 9 && ch <= 13) || (ch >= 28 && ch <= 31); };
                while (p < len) {
                    while (p < len && space(static_cast<unsigned char>(bytes[p]))) ++p;
                    if (p >= len) break;
                    py::ssize_t q = p;
                    while (q < len && !space(static_cast<unsigned char>(bytes[q]))) ++q;
                    add_word(std::string_view(bytes + p, static_cast<size_t>(q - p)));
                    p = q;
                }
            } else {
                // Non-ASCII text is walked by code point with Python's own whitespace test, and
                // each token is re-encoded to UTF-8 to match the map's keys.
                while (p < len) {
                    while (p < len && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, p))) ++p;
                    if (p >= len) break;
                    py::ssize_t q = p;
                    while (q < len && !Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, q))) ++q;
                    utf8_of(s, p, q, token);
                    add_word(token);
                    p = q;
                }
            }
            const double d = static_cast<double>(count == 0 ? 1 : count);
            for (int k = 0; k < kVectorSize; ++k) row[k] = acc[static_cast<size_t>(k)] / d;
        } else {
            // Cells that are not exact str, or a table that could not be mapped, go through
            // split_words and then the replaced w2v_for_sentence or the rule of sentence_vector.
            py::object words = split_words(cell, i);
            if (!python_path.is_none()) {
                // Any array shape is accepted as long as it holds exactly 50 values after
                // conversion to float64; they are copied in flat order.
                py::array_t<double> v = py::array_t<double>::ensure(python_path(model, words));
                if (!v) throw py::error_already_set();
                if (v.size() != kVectorSize) {
                    throw py::value_error("w2v_for_sentence must return 50 values, got " + std::to_string(v.size()));
                }
                for (int k = 0; k < kVectorSize; ++k) row[k] = v.data()[k];
            } else {
                sentence_vector(model, words, table, row);
            }
        }
        // numpy's nan_to_num on the row.
        for (int k = 0; k < kVectorSize; ++k) {
            double& x = row[k];
            // Example: a row holding NaN, +inf and -inf becomes 0.0, DBL_MAX and -DBL_MAX, so the
            // reduction never sees non-finite values.
            if (std::isnan(x)) x = 0.0;
            else if (std::isinf(x)) x = x > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
        }
    }
    return emb;
}

// Bools are rejected although they are Integral; numpy integer types pass through
// numbers.Integral.
bool is_int_value(py::handle v) {
    return !PyBool_Check(v.ptr()) && py::isinstance(v, orvane::import("numbers").attr("Integral"));
}

}  // namespace

void add_text_transformer_base(orvane::ModuleFrame& f, const FramePtr& fr, py::tuple bases) {
    auto c = f.cls("SmallDataTextTransformer", bases, "Every text transformer must extend from this class.");

    // additional_columns maps a key per text column to the output positions of its generated
    // block; first_time gates the one-time renaming of headers in transform.
    c.method("__init__", {"self", "transformer_name"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("transformer_name") = a["transformer_name"];
        self.attr("additional_columns") = py::dict();
        self.attr("first_time") = py::bool_(true);
        self.attr("columns_added_flag") = py::bool_(false);
        return py::none();
    });
    c.property("column_headers_list",
        [](const Args& a) -> py::object { return a["self"].attr("_column_headers_list"); },
        [](const Args& a) -> py::object {
            const py::object& value = a["value"];
            // A falsy value (None, an empty list) is stored as a new empty list, so the getter
            // always returns a list-like object for the working header list below.
            a["self"].attr("_column_headers_list") = ops::truth(value) ? value : py::object(py::list());
            return py::none();
        });
    c.property("text_columns",
        [](const Args& a) -> py::object { return a["self"].attr("_text_columns"); },
        [](const Args& a) -> py::object {
            const py::object& self = a["self"];
            // A non-empty text_columns sets columns_added_flag; None or an empty one leaves the
            // flag as it was.
            self.attr("_text_columns") = a["value"];
            py::object v = self.attr("text_columns");
            if (!v.is_none() && length(v) != 0) self.attr("columns_added_flag") = py::bool_(true);
            return py::none();
        });
    // The base learns nothing; subclasses override fit and generate_feature.
    c.method("fit", {"self", "X", P("y", py::none())}, [](const Args& a) -> py::object { return a["self"]; });

    c.method("transform", {"self", "X", P("y", py::none())}, [fr](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object X = as_table(fr, a["X"], "transform");
        py::object tc = self.attr("text_columns");
        if (tc.is_none()) not_fitted("This " + ops::type_name(self) + " has no text columns yet; call fit first");
        const py::ssize_t width = py::cast<py::ssize_t>(py::tuple(X.attr("shape"))[1]);
        check_positions(tc, width, "transform", "text_columns");
        const py::ssize_t k = length(tc);

        // Working header list, one name per input column ("" where the caller gave none).
        py::object given = self.attr("column_headers_list");
        // Padding to the input width keeps header positions equal to column positions, so wl[col]
        // below names the right input column.
        py::list wl = given.is_none() ? py::list() : py::reinterpret_steal<py::list>(ops::checked(PySequence_List(given.ptr())).release());
        while (static_cast<py::ssize_t>(wl.size()) < width) wl.append(py::str(""));

        const bool first = ops::truth(self.attr("first_time"));
        const bool drop = ops::truth(self.attr("drop_columns"));
        // Names chosen for the text columns on the first call; with the text columns dropped the
        // stored header list no longer holds them at their input positions.
        py::object remembered = py::none();
        // Later calls with dropped columns reuse the names recorded on the first call, and only
        // when their count still equals the number of text columns.
        if (!first && drop && py::hasattr(self, "_text_headers")) {
            remembered = self.attr("_text_headers");
            if (length(remembered) != k) remembered = py::none();
        }
        py::list chosen;
        py::list new_names;
        py::object name = self.attr("transformer_name");
        py::object data = X;
        py::slice all = slice_of(py::none(), py::none());
        // Example: text column 2 of a "word2vec" generator with header "review" gives the key
        // "NewTextFeature_2_word2vec(review)" and new names like
        // "NewTextFeature_0_word2vec(review)_0".
        py::str key_fmt("{}_{}_{}({})"), name_fmt("{}_{}_{}({})_{}");
        py::ssize_t index = 0;
        for (py::handle col : tc) {
            py::object col_o = py::reinterpret_borrow<py::object>(col);
            const py::ssize_t last_w = py::cast<py::ssize_t>(py::tuple(data.attr("shape"))[1]);
            // The columns before ran Python code (generate_feature, the cells' own code), which may
            // have resized the table X is a view of.
            orvane::kernels::check_within_owner(X);
            // Each column is passed as its own 1-D slice together with its rank among the text
            // columns, which subclasses use to pick the per-column model.
            py::object block = self.attr("generate_feature")(index, X[py::make_tuple(all, col_o)]);
            py::object header;
            if (!remembered.is_none()) {
                header = item(remembered, py::int_(index));
            } else {
                header = ops::lt(col_o, py::int_(wl.size())) ? item(wl, col_o) : item(wl, py::int_(index));
            }
            chosen.append(header);
            // generate_feature itself ran Python code, so the view is checked again before X's
            // memory is read by hstack.
            orvane::kernels::check_within_owner(X);
            data = fr->np.attr("hstack")(py::make_tuple(data, block));
            const py::ssize_t new_w = py::cast<py::ssize_t>(py::tuple(data.attr("shape"))[1]);
            // Positions count from the first column after the kept input columns. Example: width
            // 5, two text columns, a 30-column first block: without drop base is 5 and the
            // positions are 0..29; with drop base is 2 and they are 3..32, the block's place once
            // the two text columns are deleted from the 33-column output.
            const py::ssize_t base = drop ? k : width;
            py::list positions;
            for (py::ssize_t x = last_w - base; x < new_w - base; ++x) positions.append(py::int_(x));
            self.attr("additional_columns")[key_fmt.attr("format")("NewTextFeature", col_o, name, header)] = positions;
            if (first) {
                for (py::handle x : positions) {
                    new_names.append(name_fmt.attr("format")("NewTextFeature", x, name, header, x));
                }
            }
            ++index;
        }
        if (first) {
            py::list headers = wl;
            if (drop) {
                // The dropped text columns lose their names too.
                std::vector<py::ssize_t> gone;
                // Positions are deduplicated and deleted from the highest down, so each deletion
                // leaves the smaller positions still to delete in place; example: {1,3} removes
                // name 3 and then name 1.
                for (py::handle col : tc) gone.push_back(py::cast<py::ssize_t>(py::int_(py::reinterpret_borrow<py::object>(col))));
                std::sort(gone.begin(), gone.end());
                gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
                for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
                    if (PySequence_DelItem(headers.ptr(), *it) < 0) throw py::error_already_set();
                }
                // Stored for later calls, since the updated header list no longer holds the
                // dropped text columns' names at their input positions.
                self.attr("_text_headers") = chosen;
            }
            for (py::handle nm : new_names) headers.append(nm);
            self.attr("column_headers_list") = headers;
            self.attr("first_time") = py::bool_(false);
        }
        if (drop) {
            // np.s_[tc] turns the text positions into an index for np.delete; the generated blocks
            // sit after the input columns, so they are untouched.
            data = fr->np.attr("delete")(data, item(fr->np.attr("s_"), tc), py::arg("axis") = 1);
        }
        return data;
    });

    c.method("generate_feature", {"self", "index", "column"}, [](const Args&) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "Please Implement this method");
        throw py::error_already_set();
    });

    c.method("__sklearn_clone__", {"self"}, [](const Args& a) -> py::object {
        // The header-list property stores a new list for an empty one, which scikit-learn's
        // generic clone takes for a constructor that changes its parameters.
        const py::object& self = a["self"];
        // get_params(deep=False) gives the constructor parameters; each is cloned with safe=False,
        // so values that are not estimators are deep-copied rather than refused.
        py::object clone = orvane::import_from("sklearn.base", "clone");
        py::dict params = self.attr("get_params")(py::arg("deep") = false);
        py::dict copies;
        for (auto kv : params) {
            // Held: the copy of a value runs its own code, which may change the parameter mapping.
            py::object key = py::reinterpret_borrow<py::object>(kv.first);
            py::object value = py::reinterpret_borrow<py::object>(kv.second);
            py::object copied = clone(value, py::arg("safe") = false);
            copies[key] = copied;
        }
        // The copy is built fresh through the constructor, so no fitted state or header rewrite
        // carries over.
        return ops::type_of(self)(**copies);
    }, "An unfitted copy with the same parameters.");
    c.build();
}

void add_word2vec(orvane::ModuleFrame& f, const FramePtr& fr) {
    auto c = f.cls("Word2VecTransformer", py::make_tuple(f.get("SmallDataTextTransformer")));
    orvane::ClassRef r = c.ref();
    // Shared so that the lambdas made before the class is built see the class's own
    // w2v_for_sentence once it is stored after build().
    auto own_sentence = std::make_shared<py::object>();
    py::object keyed_vectors = orvane::import_from("gensim.models", "KeyedVectors");

    py::list empty_headers;
    py::dict empty_options;
    c.method("__init__", {"self", P("output_dim", py::int_(30)), P("column_headers_list", empty_headers),
                          P("svd_num_iter", py::int_(5)), P("drop_columns", py::bool_(false)),
                          P("activate_flag", py::bool_(true)), P("min_count", py::int_(5)),
                          P("text_columns", py::none()), P("text_processing_options", empty_options)},
             [fr, r](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("output_dim") = a["output_dim"];
        self.attr("svd_num_iter") = a["svd_num_iter"];
        self.attr("text_columns") = a["text_columns"];
        self.attr("activate_flag") = a["activate_flag"];
        self.attr("w2v_models") = py::list();
        self.attr("truncated_svd") = py::list();
        self.attr("min_count") = a["min_count"];
        self.attr("column_headers_list") = a["column_headers_list"];
        self.attr("is_svd_fit") = py::list();
        self.attr("prev_fit_size") = py::list();
        self.attr("drop_columns") = a["drop_columns"];
        // Seeded from SEED, so the row samples drawn for the reduction repeat from one run to the
        // next.
        self.attr("rng") = fr->np.attr("random").attr("default_rng")(py::arg("seed") = fr->get("SEED"));
        const py::object& opts = a["text_processing_options"];
        if (length(opts) > 0) {
            // Options override the keyword arguments; each pair is the key read from the options
            // and the attribute it sets.
            const std::pair<const char*, const char*> keys[] = {
                {"output_dim", "output_dim"}, {"column_headers_list", "column_headers_list"},
                {"svm_num_iter", "svd_num_iter"}, {"drop_columns", "drop_columns"},
                {"text_columns", "text_columns"}};
            for (const auto& kv : keys) {
                py::str key(kv.first);
                if (ops::contains(opts, key)) self.attr(kv.second) = item(opts, key);
            }
        }
        self.attr("text_processing_options") = opts;
        // At most this many rows of a column are sampled to fit its reduction.
        self.attr("pca_max_size") = py::int_(50000);
        orvane::super(r, self).attr("__init__")("word2vec");
        return py::none();
    });

    // A subclass that overrides w2v_for_sentence gets its bound method returned, which sends
    // embed_column through that method; the class's own one returns None, keeping the native path.
    auto python_path = [own_sentence](py::handle self) -> py::object {
        py::object m = ops::type_of(self).attr("w2v_for_sentence");
        if (m.is(*own_sentence)) return py::none();
        return self.attr("w2v_for_sentence");
    };

    c.method("fit", {"self", "X", P("y", py::none())}, [fr, keyed_vectors, python_path](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object X = as_table(fr, a["X"], "Word2VecTransformer.fit");
        // Without given columns, the columns the detector's detect_string_type reports are used,
        // and kept for transform.
        if (self.attr("text_columns").is_none()) {
            self.attr("text_columns") = fr->get("SmallDataTextDetector")().attr("detect_string_type")(X);
        }
        py::object tc = self.attr("text_columns");
        const py::ssize_t width = py::cast<py::ssize_t>(py::tuple(X.attr("shape"))[1]);
        const py::ssize_t rows = py::cast<py::ssize_t>(py::tuple(X.attr("shape"))[0]);
        check_positions(tc, width, "Word2VecTransformer.fit", "text_columns");
        const py::ssize_t k = length(tc);
        py::slice all = slice_of(py::none(), py::none());
        py::object output_dim = self.attr("output_dim");
        if (k > 0) {
            // What cannot work is refused before anything is trained or replaced.
            if (!is_int_value(output_dim) || ops::lt(output_dim, py::int_(1)) || ops::gt(output_dim, py::int_(kVectorSize))) {
                throw py::value_error("output_dim must be an integer from 1 to 50 (the sentence vectors have 50 "
                                      "values), got " + py::repr(output_dim).cast<std::string>());
            }
            py::object cap = self.attr("pca_max_size");
            // The reduction is fitted on min(rows, pca_max_size) rows; example: 20 rows with
            // output_dim 30 are refused here, before any model is trained.
            py::object sample_rows = ops::lt(py::int_(rows), cap) ? py::object(py::int_(rows)) : cap;
            if (ops::lt(sample_rows, output_dim)) {
                throw py::value_error("Word2VecTransformer needs at least output_dim=" + py::str(output_dim).cast<std::string>() +
                                      " rows to fit the reduction of its text columns, got " + std::to_string(rows));
            }
            // Every cell of every text column is checked to be a str (subclasses included) before
            // any state is replaced, so a bad cell leaves a previous fit intact.
            for (py::handle col : tc) {
                ObjectCells cells(fr->np.attr("asarray")(X[py::make_tuple(all, col)], py::arg("dtype") = "object"));
                for (py::ssize_t i = 0; i < cells.size(); ++i) {
                    if (!PyUnicode_Check(cells[i])) not_a_text(i, cells[i]);
                }
            }
        }
        // Fresh lists of one entry per text column, so a refit with fewer columns leaves no stale
        // models; a None model marks a column without kept words.
        self.attr("w2v_models") = new_list_of(k, py::none());
        self.attr("truncated_svd") = new_list_of(k, py::none());
        self.attr("is_svd_fit") = new_list_of(k, py::bool_(false));
        self.attr("prev_fit_size") = new_list_of(k, py::int_(0));
        py::object svds = self.attr("truncated_svd");
        for (py::ssize_t i = 0; i < k; ++i) {
            svds.attr("__setitem__")(i, fr->get("PCA")(py::arg("n_components") = output_dim));
        }
        py::object min_count = self.attr("min_count");
        py::ssize_t index = 0;
        for (py::handle col : tc) {
            py::object column = fr->np.attr("asarray")(X[py::make_tuple(all, py::reinterpret_borrow<py::object>(col))],
                                                       py::arg("dtype") = "object");
            ObjectCells cells(column);
            py::list sentences;
            py::dict counts;
            // Word counts per column, through Python dict hashing, so words equal in Python count
            // together.
            for (py::ssize_t i = 0; i < cells.size(); ++i) {
                py::object words = split_words(py::reinterpret_borrow<py::object>(cells[i]), i);
                for (py::handle w : words) {
                    PyObject* c0 = PyDict_GetItemWithError(counts.ptr(), w.ptr());
                    if (!c0 && PyErr_Occurred()) throw py::error_already_set();
                    long long c1 = c0 ? PyLong_AsLongLong(c0) + 1 : 1;
                    if (PyDict_SetItem(counts.ptr(), w.ptr(), py::int_(c1).ptr()) < 0) throw py::error_already_set();
                }
                sentences.append(words);
            }
            bool any_kept = false;
            long long top = 0;
            for (auto kv : counts) top = std::max(top, py::cast<long long>(kv.second));
            // The highest count is compared with min_count in Python, so min_count may be any
            // value comparable with an int; an empty column (top 0) counts as no word kept.
            if (top > 0) any_kept = ops::truth(ops::compare(py::int_(top), min_count, Py_GE));
            // Such a column keeps a None model and an unfitted reduction, and generate_feature
            // returns zeros for it.
            if (!any_kept) {
                py::object msg = py::str("Word2VecTransformer: no word of text column {} occurs min_count={!r} "
                                         "times or more; its features are zeros").attr("format")(col, min_count);
                orvane::import("warnings").attr("warn")(msg, orvane::import("builtins").attr("UserWarning"), 2);
                ++index;
                continue;
            }
            py::dict kw;
            kw["min_count"] = min_count;
            kw["workers"] = py::int_(kWorkers);
            bool modern = ops::truth(ops::compare(fr->get("gensim_major_version"), py::int_(4), Py_GE));
            // gensim 4 and later name the vector length vector_size; earlier versions call it
            // size.
            kw[modern ? "vector_size" : "size"] = py::int_(kVectorSize);
            py::object model = fr->get("Word2Vec")(sentences, **kw);
            self.attr("w2v_models").attr("__setitem__")(index, model);

            // The reduction is learned here, once, on at most pca_max_size rows of this column.
            py::array_t<double> emb = embed_column(model, column, keyed_vectors, python_path(self));
            py::object cap = self.attr("pca_max_size");
            py::object n = py::int_(cells.size());
            py::object sample = emb;
            // Example: 80000 rows with the cap 50000 fit on 50000 distinct rows drawn by rng;
            // 30000 rows are used whole.
            if (!ops::lt(n, cap)) {
                py::object idx = self.attr("rng").attr("choice")(n, cap, py::arg("replace") = false);
                sample = emb[idx];
            }
            item(svds, py::int_(index)).attr("fit")(sample);
            self.attr("is_svd_fit").attr("__setitem__")(index, py::bool_(true));
            // The row count the reduction saw is recorded for the late fit in generate_feature.
            self.attr("prev_fit_size").attr("__setitem__")(index, py::tuple(sample.attr("shape"))[0]);
            ++index;
        }
        return self;
    });

    c.method("generate_feature", {"self", "index", "column_val"},
             [fr, keyed_vectors, python_path](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object models = self.attr("w2v_models");
        const py::object& index = a["index"];
        py::ssize_t i = py::cast<py::ssize_t>(py::int_(index));
        // An index outside the model list means fit has not produced a model for this column yet.
        if (i < 0 || i >= length(models)) {
            not_fitted("This Word2VecTransformer has no word model for text column " + std::to_string(i) +
                       "; call fit first");
        }
        py::object model = item(models, index);
        py::object column = fr->np.attr("asarray")(a["column_val"], py::arg("dtype") = "object");
        if (py::cast<int>(column.attr("ndim")) != 1) throw py::value_error("generate_feature expects a 1-D column");
        py::array_t<double> emb = embed_column(model, column, keyed_vectors, python_path(self));
        const py::ssize_t n = emb.shape(0);
        py::object output_dim = self.attr("output_dim");
        // Output is n rows of output_dim columns, filled batch by batch below; without a model it
        // stays all zeros.
        py::object result = fr->np.attr("zeros")(py::make_tuple(n, output_dim));
        if (model.is_none()) return result;  // no word of the column was kept: 50 zeros per text
        py::object svd = item(self.attr("truncated_svd"), index);
        if (!ops::truth(item(self.attr("is_svd_fit"), index))) {
            // Not learned in fit (a reduction put in place by hand): learned now, once.
            py::object p = item(self.attr("prev_fit_size"), index);
            py::object cap = self.attr("pca_max_size");
            py::int_ nn(n);
            // A late fit happens only when fewer rows than this column has were seen and the count
            // is not the cap; example: prev_fit_size 0 and 100 rows fit on all 100 rows.
            if (ops::lt(p, nn) && !ops::eq(p, cap)) {
                py::object sample = emb;
                if (!ops::lt(nn, cap)) sample = emb[self.attr("rng").attr("choice")(nn, cap, py::arg("replace") = false)];
                svd.attr("fit")(sample);
                self.attr("is_svd_fit").attr("__setitem__")(index, py::bool_(true));
                self.attr("prev_fit_size").attr("__setitem__")(index, py::tuple(sample.attr("shape"))[0]);
            }
        }
        // Rows go through the reduction kEmbedBatch at a time; example: n = 2.5 batches gives
        // three calls, the last on the remaining half batch.
        for (py::ssize_t s = 0; s < n; s += kEmbedBatch) {
            py::slice rows = slice_of(py::int_(s), py::int_(std::min(n, s + kEmbedBatch)));
            result.attr("__setitem__")(rows, svd.attr("transform")(emb[rows]));
        }
        return result;
    });

    // The same averaging rule embed_column applies natively; subclasses override it to change how
    // a sentence becomes its 50 values.
    c.method("w2v_for_sentence", {"self", "train_w2v", "words"}, [keyed_vectors](const Args& a) -> py::object {
        py::array_t<double> out(kVectorSize);
        VocabTable table(a["train_w2v"], keyed_vectors);
        sentence_vector(a["train_w2v"], a["words"], table, out.mutable_data());
        return std::move(out);
    });

    // fit always stores one model slot per text column, so this is true after any fit, including
    // columns whose model is None.
    c.method("__sklearn_is_fitted__", {"self"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object tc = self.attr("text_columns");
        if (tc.is_none()) return py::bool_(false);
        return py::bool_(length(self.attr("w2v_models")) == length(tc));
    });
    // The built class is kept so its own w2v_for_sentence can be recorded for python_path.
    py::object cls = c.build();
    *own_sentence = cls.attr("__dict__")["w2v_for_sentence"];
}

}  // namespace prose
