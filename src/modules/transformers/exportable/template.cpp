// The exportable transformer template (preambles, debug lines, activate_flag pass-through, timing)
// and AllPassPreprocessingTransformer, the template with an empty body.
#include "exportable.hpp"

#include <pybind11/numpy.h>

namespace exportable {

std::string docstring(std::initializer_list<const char*> lines) {
    std::string d = "\n";
    for (const char* l : lines) d += std::string("    ") + l + "\n";
    return d + "    ";
}

namespace {

// What the width-only fits take: besides tables, rows given as Python sequences.
const char* const kTableOrRows = "a 2-D numpy array or a list/tuple of equal-length rows";

// X has two dimensions: ValueError for an array (or frame, series) of any other number of
// dimensions; TypeError for an object without `ndim` (a list, None) when `needs_ndim`, else such
// an object is left to the steps that follow (scikit-learn's checks read lists of rows).
void check_dims(py::handle X, const std::string& where, bool needs_ndim, const char* takes = orvane::kNumpyTable) {
    if (!has_attr(X, "ndim")) {
        if (needs_ndim) orvane::raise(PyExc_TypeError, orvane::table_error_text(where, X, "", takes));
        return;
    }
    py::object ndim = X.attr("ndim");
    if (eq(ndim, py::int_(2))) return;
    orvane::raise_table_dims(where, X, ndim, takes);
}

// The input of a fit that only records the column count: a table with `ndim` (two dimensions), or
// a list or tuple of rows of one length, each row a list, a tuple or a 1-D numpy array. Returns
// what the count is read from: X itself, or a tuple of the rows (a snapshot, so that the rows
// counted are the rows checked).
py::object width_source(py::handle X, const std::string& where) {
    const bool list = PyList_Check(X.ptr()), tuple = PyTuple_Check(X.ptr());
    if (!list && !tuple) {
        check_dims(X, where, true, kTableOrRows);
        return py::reinterpret_borrow<py::object>(X);
    }
    py::tuple rows = py::reinterpret_steal<py::tuple>(orvane::ops::checked(PySequence_Tuple(X.ptr())).release());
    auto refuse = [&](const std::string& detail) {
        orvane::raise(PyExc_TypeError, orvane::table_error_text(where, X, "", kTableOrRows) + detail);
    };
    if (rows.size() == 0) refuse(" with no rows");
    py::ssize_t width = -1;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(rows.size()); ++i) {
        PyObject* row = PyTuple_GET_ITEM(rows.ptr(), i);
        py::ssize_t n;
        if (PyList_Check(row) || PyTuple_Check(row)) {
            n = Py_SIZE(row);
        } else if (py::isinstance<py::array>(row) && py::reinterpret_borrow<py::array>(row).ndim() == 1) {
            n = py::reinterpret_borrow<py::array>(row).shape(0);
        } else {
            py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(row)));
            refuse(" whose row " + std::to_string(i) + " is a " + py::str(type.attr("__name__")).cast<std::string>());
        }
        if (width < 0) width = n;
        if (n != width) {
            refuse(" whose row " + std::to_string(i) + " has " + std::to_string(n) + (n == 1 ? " value" : " values") +
                   " where row 0 has " + std::to_string(width));
        }
    }
    return std::move(rows);
}

// A list or tuple of rows (ColumnSelector's transform picks among them).
bool is_rows(py::handle X) { return PyList_Check(X.ptr()) || PyTuple_Check(X.ptr()); }

// An error that a step raises when it indexes or reads an input of another kind than a numpy
// array as one: a lookup (pandas' KeyError or InvalidIndexError for X[:, j] on a data frame, an
// IndexError) or a missing attribute (`dtype`, `shape` of a list). Value errors are the steps' own
// answers (scikit-learn's not-fitted error is also an AttributeError): never these.
bool wrong_input_error(const py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return false;
    return e.matches(PyExc_LookupError) || e.matches(PyExc_AttributeError) ||
           e.matches(orvane::import_from("pandas.errors", "InvalidIndexError").ptr());
}

// Runs a step of fit or transform on X (the column count of fit, a class's body, its final shaping
// or its last check). The steps work on numpy arrays (ColumnSelector's transform on lists of rows
// too, `lists_ok`); when X is something else, such as a data frame, and the step fails reading it
// as an array, the failure becomes a TypeError that says what the class takes, caused by the
// step's error. Whatever a step makes of another input without failing (scikit-learn's steps read
// data frames) is kept.
template <typename Step>
auto run_step(const std::string& where, py::handle X, bool lists_ok, Step&& step,
              const char* takes = orvane::kNumpyTable) -> decltype(step()) {
    if (py::isinstance<py::array>(X) || (lists_ok && is_rows(X))) return step();
    try {
        return step();
    } catch (py::error_already_set& e) {
        if (!wrong_input_error(e)) throw;
        orvane::raise_from(orvane::make_exception(PyExc_TypeError, orvane::table_error_text(where, X, "", takes)),
                           orvane::exception_value(e));
    }
}

}  // namespace

void validate_table(py::handle X) {
    if (plain_table_passes_check(X)) return;
    py::dict kw;
    kw["ensure_min_features"] = 1;
    kw["ensure_min_samples"] = 1;
    kw["dtype"] = py::none();
    kw["force_all_finite"] = "allow-nan";
    kw["accept_sparse"] = true;
    orvane::compat::check_array(X, kw);
}

namespace {

// "R" and "C" of an array as the template counts them (`list_rows`: a list or tuple input counts
// as len(A) rows and 1 column).
std::string dims(py::handle A, bool list_rows) {
    if (list_rows && is_rows(A)) return std::to_string(py::len(A)) + "x1";
    py::object rows = item(A.attr("shape"), py::int_(0));
    py::object reshaped = A.attr("reshape")(rows, -1);
    py::object cols = item(reshaped.attr("shape"), py::int_(1));
    return py::str(rows).cast<std::string>() + "x" + py::str(cols).cast<std::string>();
}

// The start, end and return lines of one call, written to the module logger at debug level under
// the module switches `debug`, `debug_timings` and `debug_transform_return`, read when tested.
class Span {
public:
    // `timed`: the class measures elapsed time under `debug_timings`.
    Span(const orvane::Globals& m, bool timed) : m_(m), timed_(timed) {}

    void start(const std::string& literal, py::handle A, bool list_rows) {
        if (!sw("debug")) return;
        log(literal + dims(A, list_rows) + ")");
        if (timed_ && sw("debug_timings")) t0_ = m_["time"]().cast<double>();
    }

    // Timed, or closed with `close`.
    void end(const std::string& literal, py::handle A, const char* close, bool list_rows) {
        if (!sw("debug")) return;
        std::string text = literal + dims(A, list_rows);
        if (timed_ && sw("debug_timings") && t0_) {
            double elapsed = m_["time"]().cast<double>() - *t0_;
            text += "), elapsed_time (s): " + py::str(py::float_(elapsed)).cast<std::string>();
        } else {
            text += close;
        }
        log(text);
    }

    // Class name, ".transform(", X, ")->", Y.
    void returned(py::handle self, py::handle X, py::handle Y) {
        if (!sw("debug_transform_return")) return;
        std::string name = py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>();
        log(name + ".transform(" + format(X) + ")->" + format(Y));
    }

private:
    static std::string format(py::handle o) {
        PyObject* s = PyObject_Format(o.ptr(), nullptr);
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s).cast<std::string>();
    }
    bool sw(const char* n) const { return truth(m_[n]); }
    void log(const std::string& text) const { m_["logger"].attr("debug")(py::str(text)); }

    const orvane::Globals& m_;
    bool timed_;
    std::optional<double> t0_;
};

orvane::ClassBuilder make_class(orvane::ModuleFrame& f, const std::string& name, py::tuple bases,
                                std::initializer_list<const char*> doc) {
    if (doc.size() == 0) return f.cls(name, bases);
    std::string text = docstring(doc);
    return f.cls(name, bases, text.c_str());
}

}  // namespace

Transformer::Transformer(orvane::ModuleFrame& f, const std::string& name, py::tuple bases, unsigned variant,
                         std::initializer_list<const char*> doc)
    : m_(f.globals()), name_(name), variant_(variant), c_(make_class(f, name, bases, doc)) {}

Transformer& Transformer::init(orvane::Params params, orvane::Impl impl) {
    c_.method("__init__", std::move(params), std::move(impl));
    return *this;
}

Transformer& Transformer::fit(FitBody body) {
    orvane::Globals m = m_;
    bool check_2d = has(assert_in_fit), logs = has(logs_fit), gated = has(activate_flag);
    bool timed = !has(untimed), counts_lists = has(list_rows);
    std::string starting = name_ + ": Starting fit(", ending = name_ + ": Ending fit(", where = name_ + ".fit";
    // A fit without a body of its own and without the 2-D assertion only records the column count.
    bool width_only = !check_2d && !body;
    c_.method("fit", {"self", "X", P("y", py::none())},
              [=](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        // A fit that only records the column count also takes rows as lists or tuples; the others
        // need a table with `ndim`, whose other steps read X as an array.
        py::object counted = py::reinterpret_borrow<py::object>(X);
        if (width_only)
            counted = width_source(X, where);
        else
            check_dims(X, where, true);
        // A failed fit keeps the previous fitted state, its recorded column count included.
        py::dict state = self.attr("__dict__");
        py::object previous_count = state.contains("n_features_in_") ? py::object(state["n_features_in_"])
                                                                     : py::object();
        run_step(where, X, false, [&] { orvane::compat::check_n_features(self, counted, true); },
                 width_only ? kTableOrRows : orvane::kNumpyTable);
        Span s(m, timed);
        if (logs) s.start(starting, X, counts_lists);
        if (!gated || truth(self.attr("activate_flag"))) {
            try {
                if (body) run_step(where, X, false, [&] { body(self, X, a["y"]); });
            } catch (...) {
                if (previous_count) {
                    if (PyDict_SetItemString(state.ptr(), "n_features_in_", previous_count.ptr()) < 0)
                        throw py::error_already_set();
                } else if (PyDict_DelItemString(state.ptr(), "n_features_in_") < 0) {
                    PyErr_Clear();  // already gone
                }
                throw;
            }
        }
        if (logs) s.end(ending, X, ")", counts_lists);
        return self;
    });
    return *this;
}

Transformer& Transformer::transform(Body body, Finish finish, Verify verify) {
    orvane::Globals m = m_;
    bool check_2d = !has(assert_in_fit) && !has(assert_nowhere), gated = has(activate_flag);
    bool timed = !has(untimed), counts_lists = has(list_rows), shows_input = has(end_shows_input);
    bool check_needs_flag = has(check_when_active);
    const char* close = has(newline_end) ? ")\n" : ")";
    std::string starting = name_ + ": Starting transform(", ending = name_ + ": Ending transform(";
    std::string where = name_ + ".transform";
    c_.method("transform", {"self", "X"}, [=](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        // Without the 2-D assertion, rows as lists or tuples go on to the steps (scikit-learn's
        // read them); any other object without `ndim` (None, a text, a mapping) is no table.
        check_dims(X, where, check_2d || !is_rows(X));
        validate_table(X);
        if (orvane::ops::has_attr(self, "n_features_in_") &&
            (!check_needs_flag || truth(self.attr("activate_flag")))) {
            orvane::compat::check_n_features(self, X, false);
        }
        Span s(m, timed);
        s.start(starting, X, counts_lists);
        bool runs = !gated || truth(self.attr("activate_flag"));
        py::object Y = runs ? run_step(where, X, counts_lists, [&] { return body(self, X); }) : X;
        bool list_X = counts_lists && is_rows(X);
        s.end(ending, shows_input || list_X ? X : Y, close, list_X);
        if (finish) Y = run_step(where, X, false, [&] { return finish(self, X, Y); });
        s.returned(self, X, Y);
        if (runs && verify) run_step(where, X, false, [&] { verify(self, X, Y); });
        return Y;
    });
    return *this;
}

void Transformer::build() {
    if (orvane::compat::has_sklearn_tags()) {
        orvane::ClassRef ref = c_.ref();
        c_.method("__sklearn_tags__", {"self"}, [ref](const Args& a) -> py::object {
            return orvane::compat::transformer_tags(orvane::super(ref, a["self"]).attr("__sklearn_tags__")());
        });
    }
    c_.build();
}

void add_all_pass(orvane::ModuleFrame& f, py::tuple bases) {
    Transformer t(f, "AllPassPreprocessingTransformer", bases, logs_fit);
    t.init({"self"}, [](const Args&) -> py::object { return py::none(); });
    t.fit();
    t.transform([](const py::object&, const py::object& X) { return X; });
    t.build();
}

}  // namespace exportable
