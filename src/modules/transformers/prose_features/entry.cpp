// TextTransformer: the entry point of the text features (detection, cleaning written back into
// the caller's table, one child generator per configured key, header names).
#include "prose.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace prose {
namespace ops = orvane::ops;

namespace {

bool is_mapping(py::handle v) {
    return py::isinstance(v, orvane::import_from("collections.abc", "Mapping"));
}

// Distinct positions of an iterable of integer positions, ascending.
std::vector<py::ssize_t> distinct_positions(py::handle positions) {
    std::set<py::ssize_t> s;
    for (py::handle p : positions) s.insert(py::cast<py::ssize_t>(ops::checked(PyNumber_Index(p.ptr()))));
    return std::vector<py::ssize_t>(s.begin(), s.end());
}

py::list as_int_list(const std::vector<py::ssize_t>& v) {
    py::list out;
    for (py::ssize_t p : v) out.append(py::int_(p));
    return out;
}

// Cleans the text columns `tc` of the 2-D array X and writes them back; returns the original
// cells of those columns (a copy), so that a failing later step can put them back.
py::object clean_in_place(py::handle self, py::handle X, py::handle tc) {
    py::slice all = slice_of(py::none(), py::none());
    py::tuple where = py::make_tuple(all, tc);
    py::object original = item(X, where);
    py::object cleaned = self.attr("replace_special_chars")(original.attr("copy")());
    // The cleaning ran the cells' own code (str()), which may have resized the table X is a view of.
    orvane::kernels::check_within_owner(X);
    if (PyObject_SetItem(X.ptr(), where.ptr(), cleaned.ptr()) < 0) throw py::error_already_set();
    return original;
}

// transform's table has the column count fit recorded (the text positions, the deleted columns
// and the header names describe that table): scikit-learn's ValueError naming both counts.
void check_width(py::handle self, py::handle X) {
    if (ops::has_attr(self, "n_features_in_")) orvane::compat::check_n_features(self, X, false);
}

// The header bookkeeping names the input columns by position: a header list holds one name per
// column of X, or none at all (then the columns go unnamed).
void check_header_count(py::handle self, py::handle X, const char* who) {
    py::object headers = self.attr("column_headers_list");
    if (!PyList_Check(headers.ptr()) && !PyTuple_Check(headers.ptr())) return;
    const py::ssize_t n = Py_SIZE(headers.ptr());
    const py::ssize_t ncols = py::cast<py::ssize_t>(py::tuple(X.attr("shape"))[1]);
    if (n != 0 && n != ncols) {
        throw py::value_error(std::string(who) + ": column_headers_list holds " + std::to_string(n) +
                              (n == 1 ? " name" : " names") + " but X has " + std::to_string(ncols) +
                              " columns (give one name per column, or none)");
    }
}

}  // namespace

[[noreturn]] void not_fitted(const std::string& msg) {
    orvane::raise(orvane::import_from("sklearn.exceptions", "NotFittedError"), msg);
}

py::object as_table(const FramePtr& fr, py::object X, const char* who) {
    if (!py::isinstance(X, fr->np.attr("ndarray"))) X = fr->np.attr("asarray")(X, py::arg("dtype") = "object");
    const int nd = py::cast<int>(X.attr("ndim"));
    if (nd != 2) {
        throw py::value_error(std::string(who) + " expects a 2-D array (rows x columns), got " +
                              std::to_string(nd) + " dimension(s)");
    }
    return X;
}

void check_positions(py::handle positions, py::ssize_t width, const char* who, const char* what) {
    py::object it = ops::checked(PyObject_GetIter(positions.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object p = py::reinterpret_steal<py::object>(raw);
        PyObject* idx = PyBool_Check(p.ptr()) ? nullptr : PyNumber_Index(p.ptr());
        if (!idx) {
            PyErr_Clear();
            throw py::type_error(std::string(who) + ": " + what + " must hold integer column positions, got " +
                                 py::repr(p).cast<std::string>());
        }
        py::object i = py::reinterpret_steal<py::object>(idx);
        long long v = PyLong_AsLongLong(i.ptr());
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        if (v < 0 || v >= width) {
            throw py::value_error(std::string(who) + ": " + what + " holds " + py::repr(p).cast<std::string>() +
                                  ", which is no column of a table of " + std::to_string(width) + " columns");
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

void add_text_transformer(orvane::ModuleFrame& f, const FramePtr& fr, py::tuple bases) {
    auto c = f.cls("TextTransformer", bases,
                   "TextTransformer is the point of entry from orvane_core. The output is transforming the text columns");
    py::list empty_headers, empty_deleted;
    c.method("__init__", {"self", "text_processing_options", P("column_headers_list", empty_headers),
                          P("drop_columns", py::bool_(false)), P("min_num_words", py::int_(3)),
                          P("columns_to_be_deleted", empty_deleted), P("text_columns", py::none()),
                          P("activate_flag", py::bool_(true))},
             [fr](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("text_processing_options") = a["text_processing_options"];
        self.attr("column_headers_list") = a["column_headers_list"];
        self.attr("drop_columns") = a["drop_columns"];
        self.attr("is_first") = py::bool_(true);
        self.attr("text_columns") = a["text_columns"];
        self.attr("columns_added_flag") = py::bool_(false);
        self.attr("min_num_words") = a["min_num_words"];
        self.attr("columns_to_be_deleted") = a["columns_to_be_deleted"];
        self.attr("activate_flag") = a["activate_flag"];
        py::dict map;
        map[fr->get("ProseFeaturesList").attr("word2vec")] = fr->get("Word2VecTransformer");
        self.attr("transformer_map") = map;
        self.attr("transformer_objs") = py::list();
        self.attr("text_detector") = fr->get("SmallDataTextDetector")();
        return py::none();
    });

    c.method("replace_special_chars", {"self", "X"}, [fr](const Args& a) -> py::object {
        return clean_text_columns(fr, as_table(fr, a["X"], "replace_special_chars"));
    });

    c.method("fit", {"self", "X", P("y", py::none())}, [fr](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object X = as_table(fr, a["X"], "TextTransformer.fit");
        if (py::cast<py::ssize_t>(py::tuple(X.attr("shape"))[0]) == 0)
            throw py::value_error("TextTransformer.fit: the table has no rows");
        // Switched off, transform names nothing: fit takes any header list then, as it always did. Once
        // a transform has extended the list, it names the output columns too and a refit keeps it.
        if (ops::truth(self.attr("activate_flag")) && ops::truth(self.attr("is_first")))
            check_header_count(self, X, "TextTransformer.fit");
        orvane::compat::check_n_features(self, X, true);
        self.attr("transformer_objs") = py::list();
        if (self.attr("text_columns").is_none()) {
            py::object detected = self.attr("text_detector").attr("detect_sentence_type")(X, self.attr("min_num_words"));
            self.attr("text_columns") = detected;
            // A clone detects the text columns of its own training table (see __sklearn_clone__).
            self.attr("_text_columns_detected") = detected;
        }
        py::object tc = self.attr("text_columns");
        if (length(tc) == 0) return self;

        // Everything that can be checked is checked before the caller's table is written.
        const py::ssize_t width = py::cast<py::ssize_t>(py::tuple(X.attr("shape"))[1]);
        check_positions(tc, width, "TextTransformer.fit", "text_columns");
        py::object deleted = self.attr("columns_to_be_deleted");
        if (!deleted.is_none()) check_positions(deleted, width, "TextTransformer.fit", "columns_to_be_deleted");
        py::object opts = self.attr("text_processing_options");
        if (!is_mapping(opts)) {
            throw py::type_error("text_processing_options must be a mapping from transformer key to its settings, "
                                 "got " + ops::type_name(opts));
        }
        py::object tmap = self.attr("transformer_map");
        for (py::handle key : opts) {
            if (!ops::contains(tmap, key)) {
                orvane::raise_object(orvane::make_exception(PyExc_KeyError, py::repr(key).cast<std::string>()));
            }
            py::object settings = item(opts, key);
            if (!is_mapping(settings)) {
                throw py::type_error("argument after ** must be a mapping, not " + ops::type_name(settings));
            }
        }

        const bool drop = self.attr("drop_columns").ptr() == Py_True;
        if (!deleted.is_none() && drop) {
            std::vector<py::ssize_t> both = distinct_positions(deleted);
            for (py::ssize_t p : distinct_positions(tc)) both.push_back(p);
            std::sort(both.begin(), both.end());
            both.erase(std::unique(both.begin(), both.end()), both.end());
            deleted = as_int_list(both);
        } else if (drop) {
            deleted = tc;
        }
        self.attr("columns_to_be_deleted") = deleted;

        py::object original = clean_in_place(self, X, tc);
        try {
            py::object objs = self.attr("transformer_objs");
            for (py::handle key : opts) {
                py::object cls = item(tmap, key);
                // A new dict of the settings (a given dict is copied, not walked: hashing its keys
                // into another dict runs their own code, which may empty it under the walk).
                py::dict child_opts = ops::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                                       item(opts, key).ptr()));
                child_opts["text_columns"] = tc;
                child_opts["column_headers_list"] = self.attr("column_headers_list");
                child_opts["drop_columns"] = py::bool_(false);
                py::object child = cls(py::arg("text_processing_options") = child_opts);
                child.attr("fit")(X);
                objs.attr("append")(child);
            }
        } catch (py::error_already_set& e) {
            // The caller's text columns get their original cells back.
            py::slice all = slice_of(py::none(), py::none());
            // The fitting error is the one reported; a failed restore is dropped (as is the restore
            // into a view whose table was resized in place meanwhile).
            try {
                orvane::kernels::check_within_owner(X);
                if (PyObject_SetItem(X.ptr(), py::make_tuple(all, tc).ptr(), original.ptr()) < 0) PyErr_Clear();
            } catch (py::error_already_set&) {
            }
            throw;
        }
        return self;
    });

    c.method("transform", {"self", "X", P("y", py::none())}, [fr](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const bool first = ops::truth(self.attr("is_first"));
        if (!ops::truth(self.attr("activate_flag"))) return a["X"];
        py::object tc = self.attr("text_columns");
        if (tc.is_none()) not_fitted("This TextTransformer has no text columns yet; call fit first");
        py::object X = as_table(fr, a["X"], "TextTransformer.transform");
        check_width(self, X);
        // The first active run extends the header list (a list fit did not check, when it was switched
        // off or the list was replaced since); later runs leave the extended list alone.
        if (first) check_header_count(self, X, "TextTransformer.transform");
        if (length(tc) == 0) return a["X"];
        const py::ssize_t width = py::cast<py::ssize_t>(py::tuple(X.attr("shape"))[1]);
        check_positions(tc, width, "TextTransformer.transform", "text_columns");
        clean_in_place(self, X, tc);

        py::object result = X;
        py::list new_names;
        py::slice all = slice_of(py::none(), py::none());
        py::slice added = slice_of(py::int_(width), py::none());
        for (py::handle child : self.attr("transformer_objs")) {
            py::object out = child.attr("transform")(X);
            orvane::kernels::check_within_owner(X);  // the child ran Python code (see clean_in_place)
            result = fr->np.attr("hstack")(py::make_tuple(result, item(out, py::make_tuple(all, added))));
            if (first) {
                for (py::handle nm : item(child.attr("column_headers_list"), added)) new_names.append(nm);
            }
        }
        py::object deleted = self.attr("columns_to_be_deleted");
        const bool any_deleted = !deleted.is_none() && length(deleted) != 0;
        if (first) {
            self.attr("is_first") = py::bool_(false);
            self.attr("columns_added_flag") = py::bool_(true);
            py::object given = self.attr("column_headers_list");
            py::list headers = given.is_none() ? py::list()
                                               : py::reinterpret_steal<py::list>(ops::checked(PySequence_List(given.ptr())).release());
            // One name per input column, so that positions address the right names.
            while (static_cast<py::ssize_t>(headers.size()) < width) headers.append(py::str(""));
            for (py::handle nm : new_names) headers.append(nm);
            if (any_deleted) {
                std::vector<py::ssize_t> gone = distinct_positions(deleted);
                for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
                    if (PySequence_DelItem(headers.ptr(), *it) < 0) throw py::error_already_set();
                }
            }
            self.attr("column_headers_list") = headers;
            // The list as given and the one made from it: a clone starts from the given one while
            // the attribute still holds the made one (see __sklearn_clone__).
            self.attr("_headers_before_transform") = py::make_tuple(given, headers);
        }
        if (any_deleted) result = fr->np.attr("delete")(result, deleted, py::arg("axis") = 1);
        return result;
    });

    c.method("__sklearn_is_fitted__", {"self"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object tc = self.attr("text_columns");
        if (tc.is_none()) return py::bool_(false);
        if (length(tc) == 0) return py::bool_(true);
        py::object opts = self.attr("text_processing_options");
        if (!is_mapping(opts)) return py::bool_(false);
        return py::bool_(length(self.attr("transformer_objs")) == length(opts));
    });
    orvane::ClassRef ref = c.ref();
    c.method("__sklearn_clone__", {"self"}, [ref](const Args& a) -> py::object {
        // scikit-learn's clone copies the parameters as they stand, and the first transform replaced
        // the header list by one that also names the new columns (and drops the deleted ones),
        // which a new fit on the input table refuses. A clone starts from the list that was given,
        // unless the attribute was set anew since (set_params): then from that one. Without a
        // record (never transformed, or stored before the record was kept) it copies what it has.
        const py::object& self = a["self"];
        py::object headers = self.attr("column_headers_list");
        py::object given;
        py::object record;
        if (PyObject* r = PyObject_GetAttrString(self.ptr(), "_headers_before_transform")) {
            record = py::reinterpret_steal<py::object>(r);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
        if (record && PyTuple_Check(record.ptr()) && PyTuple_GET_SIZE(record.ptr()) == 2 &&
            PyTuple_GET_ITEM(record.ptr(), 1) == headers.ptr()) {
            given = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(record.ptr(), 0));
        }
        // Text columns that fit detected (none were given) are detected again by the clone's fit,
        // on its own training table, unless they were set anew since.
        bool detected = false;
        if (PyObject* r = PyObject_GetAttrString(self.ptr(), "_text_columns_detected")) {
            py::object kept = py::reinterpret_steal<py::object>(r);
            detected = kept.is(self.attr("text_columns")) && !kept.is_none();
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
        py::object fresh = orvane::super(ref, self).attr("__sklearn_clone__")();
        if (given) {
            py::object clone = orvane::import_from("sklearn.base", "clone");
            fresh.attr("column_headers_list") = clone(given, py::arg("safe") = false);
        }
        if (detected) fresh.attr("text_columns") = py::none();
        return fresh;
    }, "An unfitted copy with the same parameters; its header list is the one given before the first "
       "transform, and text columns that fit detected are detected again.");
    c.build();
}

}  // namespace prose
