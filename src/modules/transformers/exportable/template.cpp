// The exportable transformer template: preambles, debug lines, and AllPassPreprocessingTransformer.
#include "exportable.hpp"

namespace exportable {

bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equals(py::handle obj, py::handle other) {
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(obj.ptr(), other.ptr(), Py_EQ));
    if (!r) throw py::error_already_set();
    return truth(r);
}

bool equals_text(py::handle obj, const char* text) { return equals(obj, py::str(text)); }

bool has(py::handle obj, const char* name) { return py::hasattr(obj, name); }

py::object item(py::handle obj, py::handle key) {
    PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object all_slice() {
    PyObject* s = PySlice_New(nullptr, nullptr, nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object column(py::handle X, py::handle j) { return item(X, py::make_tuple(all_slice(), j)); }

std::string docstring(std::initializer_list<const char*> lines) {
    std::string d = "\n";
    for (const char* l : lines) d += std::string("    ") + l + "\n";
    return d + "    ";
}

void assert_2d(py::handle X) {
    if (orvane::optimize_flag()) return;
    orvane::bare_assert(equals(X.attr("ndim"), py::int_(2)));
}

void fit_preamble(py::handle self, py::handle X, bool check_2d) {
    if (check_2d) assert_2d(X);
    orvane::compat::check_n_features(self, X, true);
}

void transform_preamble(py::handle self, py::handle X, bool check_2d, bool column_check) {
    if (check_2d) assert_2d(X);
    py::dict kw;
    kw["ensure_min_features"] = 1;
    kw["ensure_min_samples"] = 1;
    kw["dtype"] = py::none();
    kw["force_all_finite"] = "allow-nan";
    kw["accept_sparse"] = true;
    orvane::compat::check_array(X, kw);
    if (column_check && has(self, "n_features_in_")) orvane::compat::check_n_features(self, X, false);
}

std::string dims(py::handle A, bool list_rows) {
    if (list_rows && PyList_Check(A.ptr())) return std::to_string(py::len(A)) + "x1";
    py::object rows = item(A.attr("shape"), py::int_(0));
    py::object reshaped = A.attr("reshape")(rows, -1);
    py::object cols = item(reshaped.attr("shape"), py::int_(1));
    return py::str(rows).cast<std::string>() + "x" + py::str(cols).cast<std::string>();
}

bool Span::sw(const char* n) const { return truth(m_.attr(n)); }

void Span::log(const std::string& text) const { m_.attr("logger").attr("debug")(py::str(text)); }

void Span::start(const std::string& literal, py::handle A, bool list_rows) {
    if (!sw("debug")) return;
    log(literal + dims(A, list_rows) + ")");
    if (timed_ && sw("debug_timings")) t0_ = m_.attr("time")().cast<double>();
}

void Span::end(const std::string& literal, py::handle A, const char* close, bool list_rows) {
    if (!sw("debug")) return;
    std::string text = literal + dims(A, list_rows);
    if (timed_ && sw("debug_timings") && t0_) {
        double elapsed = m_.attr("time")().cast<double>() - *t0_;
        text += "), elapsed_time (s): " + py::str(py::float_(elapsed)).cast<std::string>();
    } else {
        text += close;
    }
    log(text);
}

void Span::returned(py::handle self, py::handle X, py::handle Y) {
    if (!sw("debug_transform_return")) return;
    std::string name = py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>();
    auto fmt = [](py::handle o) {
        PyObject* s = PyObject_Format(o.ptr(), nullptr);
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s).cast<std::string>();
    };
    log(name + ".transform(" + fmt(X) + ")->" + fmt(Y));
}

void build_class(orvane::ClassBuilder& c) {
    if (orvane::compat::has_sklearn_tags()) {
        orvane::ClassRef ref = c.ref();
        c.method("__sklearn_tags__", {"self"}, [ref](const Args& a) -> py::object {
            return orvane::compat::transformer_tags(orvane::super(ref, a["self"]).attr("__sklearn_tags__")());
        });
    }
    c.build();
}

void add_all_pass(orvane::ModuleFrame& f, py::tuple bases) {
    py::module_ m = f.module();
    auto c = f.cls("AllPassPreprocessingTransformer", bases);
    c.method("__init__", {"self"}, [](const Args&) -> py::object { return py::none(); });
    c.method("fit", {"self", "X", P("y", py::none())}, [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        fit_preamble(self, X, false);
        Span s(m, true);
        s.start("AllPassPreprocessingTransformer: Starting fit(", X);
        s.end("AllPassPreprocessingTransformer: Ending fit(", X);
        return self;
    });
    c.method("transform", {"self", "X"}, [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        transform_preamble(self, X, true);
        Span s(m, true);
        s.start("AllPassPreprocessingTransformer: Starting transform(", X);
        s.end("AllPassPreprocessingTransformer: Ending transform(", X);
        s.returned(self, X, X);
        return X;
    });
    build_class(c);
}

}  // namespace exportable
