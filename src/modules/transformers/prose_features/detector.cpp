// SmallDataTextDetector: which columns of a table hold free text, judged on a seeded sample of
// each column.
#include "prose.hpp"

#include <algorithm>
#include <vector>

namespace prose {
namespace ops = orvane::ops;
using orvane::kernels::ObjectCells;

namespace {

// The rows drawn for one examined column: rng.choice(len(column), n, replace=False), n the
// column length capped at max_sentences.
py::object draw_sample(py::handle self, py::handle column, py::handle max_sentences) {
    // n is the column length capped at max_sentences: 25000 rows with a cap of 10000 give 10000
    // distinct rows. Each draw advances the shared rng, so the samples depend on the order of
    // calls on the detector.
    py::int_ total(length(column));
    py::object n = ops::le(total, max_sentences) ? py::object(total) : py::reinterpret_borrow<py::object>(max_sentences);
    py::object idx = self.attr("rng").attr("choice")(total, n, py::arg("replace") = false);
    // The generator may be the caller's own, whose code may have resized the table the column
    // is a view of.
    orvane::kernels::check_within_owner(column);
    return column[idx];
}

// The text form pandas gives a cell when a frame is built with dtype str: texts kept, bytes
// decoded, other values through str().
py::object pandas_text_form(PyObject* v) {
    // PyUnicode_Check also accepts str subclasses, returned unchanged. Bytes are decoded as strict
    // UTF-8, so invalid bytes raise UnicodeDecodeError.
    if (PyUnicode_Check(v)) return py::reinterpret_borrow<py::object>(v);
    if (PyBytes_Check(v)) {
        return ops::checked(PyUnicode_FromEncodedObject(v, "utf-8", "strict"));
    }
    return ops::checked(PyObject_Str(v));
}

// statistics.mean of non-negative integer counts given by their sum and number: an int when the
// mean is whole, else the correctly rounded float.
py::object mean_of_counts(long long total, py::ssize_t n) {
    // With no counts, statistics.mean([]) is called so that it raises its own StatisticsError.
    if (n == 0) return orvane::import("statistics").attr("mean")(py::list());
    // A whole mean stays an int, e.g. total 12 over 4 gives 3. Otherwise Python true division is
    // used, e.g. 10 over 4 gives 2.5.
    if (total % n == 0) return py::int_(total / n);
    py::int_ t(total), d(n);
    return ops::checked(PyNumber_TrueDivide(t.ptr(), d.ptr()));
}

}  // namespace

// Counts words the way len(s.strip().split(" ")) does: after trimming surrounding whitespace, each
// single space adds one word. "a  b" gives 3, "" gives 1, and tabs or newlines inside never split.
py::ssize_t count_words(py::handle text) {
    py::object s = PyUnicode_CheckExact(text.ptr()) ? py::reinterpret_borrow<py::object>(text)
                                                    : ops::checked(PyObject_Str(text.ptr()));
    // Non-exact str results of str() are counted through the Python methods themselves.
    if (!PyUnicode_CheckExact(s.ptr())) {
        return length(s.attr("strip")().attr("split")(" "));
    }
    PyObject* t = s.ptr();
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    py::ssize_t lo = 0, hi = PyUnicode_GET_LENGTH(t);
    while (lo < hi && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, lo))) ++lo;
    while (hi > lo && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, hi - 1))) --hi;
    py::ssize_t words = 1;
    for (py::ssize_t i = lo; i < hi; ++i) {
        if (PyUnicode_READ(kind, data, i) == ' ') ++words;
    }
    return words;
}

void add_detector(orvane::ModuleFrame& f, const FramePtr& fr, py::tuple bases) {
    auto c = f.cls("SmallDataTextDetector", bases);
    py::object own_custom_unique = f.get("custom_unique");

    c.method("__init__", {"self"}, [fr](const Args& a) -> py::object {
        // The generator is seeded from the module's SEED, so a new detector draws the same
        // sequence of samples for the same sequence of calls.
        a["self"].attr("rng") = fr->np.attr("random").attr("default_rng")(py::arg("seed") = fr->get("SEED"));
        return py::none();
    });

    // Returns a bool verdict, or a (verdict, mean words) pair when return_counts is true.
    c.method("_is_text", {"self", "column", P("return_counts", py::bool_(false)), P("max_sentences", py::int_(10000))},
             [fr, own_custom_unique](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const bool with_counts = ops::truth(a["return_counts"]);
        auto verdict = [&](bool v, py::object mean) -> py::object {
            if (with_counts) return py::make_tuple(py::bool_(v), mean);
            return py::bool_(v);
        };
        py::object column = a["column"];
        if (!py::isinstance(column, fr->np.attr("ndarray"))) column = fr->np.attr("asarray")(column);
        py::object sample = draw_sample(self, column, a["max_sentences"]);

        // Text forms of the sample (missing values as ""), and which values were missing.
        const py::ssize_t n = length(sample);
        py::object text_col = fr->np.attr("empty")(n, py::arg("dtype") = "object");
        std::vector<char> missing(static_cast<size_t>(n), 0);
        {
            ObjectCells out(text_col, true);
            py::str empty("");
            // 1-D object samples are converted cell by cell. Any other sample goes through pandas
            // isna, has its missing cells filled with "", and is then converted as a str-typed
            // DataFrame column.
            if (ObjectCells::is_object_array(sample) && py::cast<int>(sample.attr("ndim")) == 1) {
                ObjectCells cells(sample);
                for (py::ssize_t i = 0; i < n; ++i) {
                    py::object v = py::reinterpret_borrow<py::object>(cells.get(i, 0));
                    if (orvane::kernels::is_null(v.ptr())) {
                        missing[static_cast<size_t>(i)] = 1;
                        out.set(i, empty);
                    } else {
                        out.set(i, pandas_text_form(v.ptr()));
                    }
                }
            } else {
                py::object isna = fr->pd.attr("isna")(sample);
                py::object filled = fr->np.attr("where")(isna, empty, sample);
                py::object texts = fr->pd.attr("DataFrame")(filled, py::arg("dtype") = ops::type_of(empty))
                                       [py::int_(0)].attr("values");
                py::object objs = fr->np.attr("asarray")(texts, py::arg("dtype") = "object");
                ObjectCells cells(objs);
                py::list flags = fr->np.attr("asarray")(isna, py::arg("dtype") = "bool").attr("ravel")().attr("tolist")();
                // Only positions present in all three sequences are filled.
                const py::ssize_t m = std::min<py::ssize_t>({n, cells.size(), static_cast<py::ssize_t>(flags.size())});
                for (py::ssize_t i = 0; i < m; ++i) {
                    missing[static_cast<size_t>(i)] = ops::truth(flags[static_cast<size_t>(i)]);
                    out.set(i, py::reinterpret_borrow<py::object>(cells.get(i, 0)));
                }
            }
        }

        // Numeric test on the values that are present. A sample with nothing present but missing
        // values is no number column (its empty texts are no numbers).
        {
            ObjectCells texts(text_col);
            bool numeric = true, any_present = false;
            for (py::ssize_t i = 0; i < texts.size() && numeric; ++i) {
                if (missing[static_cast<size_t>(i)]) continue;
                any_present = true;
                py::object t = py::reinterpret_borrow<py::object>(texts.get(i, 0));
                // float_parses signals an error with a negative value and success with 1. A single
                // present text that does not parse makes the sample non-numeric.
                int r = orvane::kernels::float_parses(t.ptr());
                if (r < 0) throw py::error_already_set();
                numeric = r == 1;
            }
            // An empty sample keeps numeric true and is reported as not text, with a mean of 0.
            if (n > 0 && !any_present) numeric = false;
            if (numeric) return verdict(false, py::int_(0));
        }

        // compute_num_words draws a second sample from text_col, in which missing values are now
        // "", and advances the rng again.
        py::object mean_num_words = self.attr("compute_num_words")(text_col);

        // Distinct texts of the sample, and the mean number of occurrences of each.
        double d = 0, mean_occurrences = 0;
        py::object cu = fr->get("custom_unique");
        // While the module's own custom_unique is in place, a set gives the distinct count, and
        // n/d equals the mean count per value. A replacement function is called instead, and its
        // result's length and mean are used.
        if (cu.is(own_custom_unique)) {
            d = static_cast<double>(distinct_count(ObjectCells(text_col)));
            mean_occurrences = d > 0 ? static_cast<double>(n) / d : 0.0;
        } else {
            py::object counts = cu(text_col);
            d = static_cast<double>(length(counts));
            mean_occurrences = py::cast<double>(counts.attr("mean")());
        }
        // Fewer distinct texts than a fifth of the sample means not text: n = 100 with d = 15
        // gives 20 > 15.
        if (static_cast<double>(n) / 5.0 > d) return verdict(false, mean_num_words);
        // int() truncates the mean, so any mean from 1 up to but not including 2 words counts as
        // one word.
        py::object words_int = ops::checked(PyNumber_Long(mean_num_words.ptr()));
        if (ops::eq(words_int, py::int_(1))) {
            // For one-word columns the truncated mean number of occurrences decides: 1.5 truncates
            // to 1, giving False, while 2.0 gives True.
            return verdict(static_cast<long long>(mean_occurrences) != 1, mean_num_words);
        }
        return verdict(true, mean_num_words);
    });

    c.method("_is_sentence", {"self", "column", "min_num_words"}, [](const Args& a) -> py::object {
        // Needs the pair form from _is_text. round() rounds halves to even, so a mean of 2.5 words
        // becomes 2.
        py::tuple r = py::tuple(a["self"].attr("_is_text")(a["column"], true));
        if (r.size() != 2) throw py::value_error("_is_text(column, True) must return a (verdict, mean) pair");
        if (!ops::truth(r[0])) return py::bool_(false);
        py::object rounded = orvane::import("builtins").attr("round")(r[1]);
        return py::bool_(ops::truth(ops::compare(rounded, a["min_num_words"], Py_GE)));
    });

    c.method("compute_num_words", {"self", "column", P("max_sentences", py::int_(10000))},
             [fr](const Args& a) -> py::object {
        py::object column = a["column"];
        if (!py::isinstance(column, fr->np.attr("ndarray"))) column = fr->np.attr("asarray")(column);
        py::object sample = draw_sample(a["self"], column, a["max_sentences"]);
        long long total = 0;
        py::ssize_t kept = 0;
        if (ObjectCells::is_object_array(sample) && py::cast<int>(sample.attr("ndim")) == 1) {
            ObjectCells cells(sample);
            for (py::ssize_t i = 0; i < cells.size(); ++i) {
                py::object v = py::reinterpret_borrow<py::object>(cells.get(i, 0));
                if (orvane::kernels::is_null(v.ptr())) continue;
                total += count_words(v);
                ++kept;
            }
        } else {
            py::object present = fr->np.attr("logical_not")(fr->pd.attr("isna")(sample));
            py::list values = fr->np.attr("asarray")(sample[fr->np.attr("where")(present)]).attr("tolist")();
            for (py::handle v : values) {
                total += count_words(v);
                ++kept;
            }
        }
        return mean_of_counts(total, kept);
    });

    c.method("detect_string_type", {"self", "data"}, [fr](const Args& a) -> py::object {
        const py::object& data = a["data"];
        // _is_text runs on each column with its default arguments, giving a boolean mask that
        // selects column indices from arange(width).
        py::object mask = fr->np.attr("apply_along_axis")(a["self"].attr("_is_text"), 0, data);
        py::object width = py::tuple(data.attr("shape"))[1];
        return fr->np.attr("arange")(width)[mask];
    });

    c.method("detect_sentence_type", {"self", "data", "min_num_words"}, [fr](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& data = a["data"];
        py::slice head = slice_of(py::none(), py::int_(10));
        py::slice all = slice_of(py::none(), py::none());
        // Dates are detected on the first 10 rows only, and date columns are never tested as
        // sentences.
        py::object detector = fr->get("DateDatasetDetector")(py::arg("X") = data[py::make_tuple(head, all)]);
        detector.attr("detect")();
        py::object dates = detector.attr("date_columns_indices");
        const py::ssize_t width = py::cast<py::ssize_t>(py::tuple(data.attr("shape"))[1]);
        py::object mask = fr->np.attr("zeros")(width, py::arg("dtype") = "bool");
        for (py::ssize_t col = 0; col < width; ++col) {
            py::int_ pos(col);
            if (ops::contains(dates, pos)) continue;
            py::object column = data[py::make_tuple(all, pos)];
            if (ops::truth(self.attr("_is_sentence")(column, a["min_num_words"]))) {
                mask.attr("__setitem__")(pos, true);
            }
        }
        return fr->np.attr("arange")(width)[mask];
    });

    c.method("fit", {"self", "X", P("y", py::none())}, [](const Args& a) -> py::object {
        // Stores the indices of the detected text columns in text_columns. y is ignored.
        a["self"].attr("text_columns") = a["self"].attr("detect_string_type")(a["X"]);
        return a["self"];
    });
    c.build();
}

}  // namespace prose
