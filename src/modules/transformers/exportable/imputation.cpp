// Imputation, encoding and scaling: OptStandardScaler, CatImputer, CatEncoder, is_all_missing,
// NumImputer.
#include "exportable.hpp"

#include "orvane/kernels.hpp"
#include "orvane/cells.hpp"

#include <cmath>
#include <string>

namespace exportable {
namespace {

using orvane::kernels::ObjectCells;
// Tables go to scikit-learn steps unaliased: a step runs the cells' own Python code on them.
using orvane::kernels::unaliased;

std::string text(py::handle o) { return py::str(o).cast<std::string>(); }

// `from module import attr`, with the interpreter's ImportError when the name is missing.
py::object from_import(const char* module, const char* attr) {
    py::object mod = py::module_::import(module);
    if (!py::hasattr(mod, attr)) {
        orvane::raise(PyExc_ImportError,
                      std::string("cannot import name '") + attr + "' from '" + module + "'");
    }
    return mod.attr(attr);
}

// The keyword settings of SimpleImputer besides strategy and missing_values (fill_value, copy,
// add_indicator, ...): extra constructor keywords of CatImputer with these names reach its imputer.
py::list imputer_setting_names(const orvane::Globals& m) {
    py::list names;
    py::dict params = m["SimpleImputer"]().attr("get_params")(py::arg("deep") = false);
    for (auto kv : params) {
        std::string k = kv.first.cast<std::string>();
        if (k != "strategy" && k != "missing_values") names.append(kv.first);
    }
    return names;
}

bool in_dict(py::handle self, py::handle key) {
    py::dict d = self.attr("__dict__");
    return d.contains(key);
}

// SimpleImputer(strategy=..., missing_values=..., **settings held by the object).
py::object build_imputer(const orvane::Globals& m, py::handle self, bool with_settings) {
    py::dict kw;
    kw["strategy"] = self.attr("strategy");
    kw["missing_values"] = self.attr("missing_values");
    if (with_settings) {
        for (py::handle k : imputer_setting_names(m)) {
            if (in_dict(self, k)) kw[k] = self.attr(k);
        }
    }
    return orvane::compat::simple_imputer(kw);
}

// The encoder named by the object's encoding and scikit-learn version family.
py::object build_encoder(py::handle self) {
    py::object family = self.attr("sklearn_version_family");
    py::object encoding = self.attr("encoding");
    py::object categories = self.attr("categories");
    py::object dtype = self.attr("dtype");
    py::object handle_unknown = self.attr("handle_unknown");
    if (eq_text(family, "020dev") || eq_text(family, "019")) {
        py::object legacy = from_import("sklearn.preprocessing", "CategoricalEncoder");
        return legacy(py::arg("encoding") = encoding, py::arg("categories") = categories,
                      py::arg("dtype") = dtype, py::arg("handle_unknown") = handle_unknown);
    }
    from_import("sklearn.preprocessing", "OneHotEncoder");
    py::object ordinal = from_import("sklearn.preprocessing", "OrdinalEncoder");
    if (eq_text(encoding, "ordinal")) {
        return ordinal(py::arg("categories") = categories, py::arg("dtype") = dtype);
    }
    bool onehot = eq_text(encoding, "onehot");
    if (onehot || eq_text(encoding, "onehot-dense")) {
        py::dict kw;
        kw["categories"] = categories;
        kw["sparse"] = py::bool_(onehot);
        kw["dtype"] = dtype;
        kw["handle_unknown"] = handle_unknown;
        return orvane::compat::one_hot_encoder(kw);
    }
    return ordinal(py::arg("categories") = categories, py::arg("dtype") = dtype);
}

// The warning text of the unknown-category fallback: the error text with its bracketed value list
// cut out ("Found unknown categories ['x'] in column 0" -> "Found unknown categories  in column 0").
std::string without_values(const std::string& s) {
    size_t open = s.find('[');
    if (open == std::string::npos) return s;
    size_t next_open = s.find('[', open + 1);
    std::string b = s.substr(open + 1, next_open == std::string::npos ? std::string::npos : next_open - open - 1);
    size_t close = b.find(']');
    if (close == std::string::npos) return s;
    size_t close2 = b.find(']', close + 1);
    std::string c = b.substr(close + 1, close2 == std::string::npos ? std::string::npos : close2 - close - 1);
    return s.substr(0, open) + c;
}

// The installed scikit-learn encoders raise on unknown categories in a way the fallback may
// retry: any 1.x release, or 0.24 and later.
bool fallback_release(const orvane::Globals& m) {
    py::object versions = m["sklearn_version_list"];
    py::object major = item(versions, py::int_(0));
    if (eq_text(major, "1")) return true;
    if (!eq_text(major, "0")) return false;
    py::object minor = py::reinterpret_steal<py::object>(PyNumber_Long(item(versions, py::int_(1)).ptr()));
    if (!minor) throw py::error_already_set();
    return minor.cast<long long>() > 23;
}

}  // namespace

void add_opt_standard_scaler(orvane::ModuleFrame& f, py::tuple bases) {
    Transformer t(f, "OptStandardScaler", bases, assert_in_fit,
                  {"This transformer implements an optional StandardScaler.",
                   "It acts as a StandardScaler() if use_scaler_flag is True.",
                   "Otherwise it returns the input numpy array unchanged"});
    orvane::Globals m = t.globals();
    auto build_scaler = [m](py::handle self) {
        return m["StandardScaler"](py::arg("copy") = self.attr("num_scaler_copy"),
                                         py::arg("with_mean") = self.attr("num_scaler_with_mean"),
                                         py::arg("with_std") = self.attr("num_scaler_with_std"));
    };
    t.init({"self", P("use_scaler_flag", py::bool_(true)), P::kwonly("num_scaler_copy", py::bool_(true)),
            P::kwonly("num_scaler_with_mean", py::bool_(true)), P::kwonly("num_scaler_with_std", py::bool_(true)),
            P::varkw()},
           [build_scaler](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("use_scaler_flag") = a["use_scaler_flag"];
        self.attr("num_scaler_copy") = a["num_scaler_copy"];
        self.attr("num_scaler_with_mean") = a["num_scaler_with_mean"];
        self.attr("num_scaler_with_std") = a["num_scaler_with_std"];
        if (truth(self.attr("use_scaler_flag"))) self.attr("scaler") = build_scaler(self);
        return py::none();
    });
    t.fit([build_scaler](const py::object& self, const py::object& X, const py::object& y) {
        if (!truth(self.attr("use_scaler_flag"))) return;
        // Kept only once fitted: a failed refit leaves the previous fit in place.
        py::object scaler = build_scaler(self);
        scaler.attr("fit")(unaliased(X), y);
        self.attr("scaler") = scaler;
    });
    t.transform([](const py::object& self, const py::object& X) -> py::object {
        if (!truth(self.attr("use_scaler_flag"))) return X;
        if (!has_attr(self, "scaler")) {
            py::object err = orvane::import_from("sklearn.exceptions", "NotFittedError");
            orvane::raise(err, "This OptStandardScaler instance has no fitted scaler: call 'fit' "
                               "after switching use_scaler_flag on.");
        }
        py::object scaler = self.attr("scaler");
        if (py::object Y = scale_transform_native(scaler, X)) return Y;
        return scaler.attr("transform")(unaliased(X));
    });
    t.build();
}

void add_cat_imputer(orvane::ModuleFrame& f, py::tuple bases, py::object family) {
    Transformer t(f, "CatImputer", bases, assert_in_fit | activate_flag | logs_fit,
                  {"This is a wrapper for categorical imputer"});
    orvane::Globals m = t.globals();
    orvane::ClassRef ref = t.cls().ref();
    t.init({"self", "strategy", "missing_values", P("sklearn_version_family", family),
            P("activate_flag", py::bool_(true)), P::varkw()},
           [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("sklearn_version_family") = a["sklearn_version_family"];
        self.attr("strategy") = a["strategy"];
        self.attr("missing_values") = a["missing_values"];
        self.attr("activate_flag") = a["activate_flag"];
        // Settings of the imputer (fill_value, ...) are kept under their own names; other
        // extra keywords are accepted and ignored.
        py::dict extra = a.varkw();
        if (extra.size() > 0) {
            for (py::handle k : imputer_setting_names(m)) {
                if (extra.contains(k)) self.attr(k) = extra[k];
            }
        }
        self.attr("imputer") = build_imputer(m, self, true);
        return py::none();
    });
    t.fit([m](const py::object& self, const py::object& X, const py::object& y) {
        // Kept only once fitted: a failed refit leaves the previous fit in place.
        py::object imputer = build_imputer(m, self, true);
        imputer.attr("fit")(unaliased(X), y);
        self.attr("imputer") = imputer;
    });
    t.transform([](const py::object& self, const py::object& X) -> py::object {
        py::object imputer = self.attr("imputer");
        if (py::object Y = impute_objects_transform_native(imputer, X)) return Y;
        orvane::kernels::ArrayWatch watch(X);
        py::object Xp = unaliased(X);
        py::object Y = imputer.attr("transform")(Xp);
        if (Xp.is(X) || !Y.is(Xp)) return Y;
        // An imputer set to work in place (copy=False) filled the private copy: the caller's
        // table takes the filled cells and is the answer, as when the imputer is given it.
        watch.check();
        if (PyObject_SetItem(X.ptr(), Py_Ellipsis, Y.ptr()) < 0) throw py::error_already_set();
        return X;
    });
    // The imputer settings given as extra keywords are parameters too, so that clones and
    // parameter searches keep them.
    t.cls().method("get_params", {"self", P("deep", py::bool_(true))}, [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::dict params = orvane::super(ref, self).attr("get_params")(py::arg("deep") = a["deep"]);
        for (py::handle k : imputer_setting_names(m)) {
            if (in_dict(self, k)) params[k] = self.attr(k);
        }
        return params;
    });
    t.cls().method("set_params", {"self", P::varkw("params")}, [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::dict rest;
        py::list settings = imputer_setting_names(m);
        for (auto kv : a.varkw()) {
            int r = PySequence_Contains(settings.ptr(), kv.first.ptr());
            if (r < 0) throw py::error_already_set();
            if (r == 1) {
                self.attr(kv.first) = kv.second;
            } else {
                rest[kv.first] = kv.second;
            }
        }
        orvane::super(ref, self).attr("set_params")(**rest);
        return self;
    });
    t.build();
}

void add_cat_encoder(orvane::ModuleFrame& f, py::tuple bases, py::object family) {
    Transformer t(f, "CatEncoder", bases, assert_in_fit | activate_flag | logs_fit, {"This is a template for classes"});
    orvane::Globals m = t.globals();
    t.init({"self", "encoding", "categories", "dtype", "handle_unknown", P("sklearn_version_family", family),
            P("activate_flag", py::bool_(true))},
           [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        for (const char* n : {"encoding", "categories", "dtype", "handle_unknown", "sklearn_version_family",
                              "activate_flag"}) {
            self.attr(n) = a[n];
        }
        self.attr("encoder") = build_encoder(self);
        return py::none();
    });
    t.fit([](const py::object& self, const py::object& X, const py::object& y) {
        // Built from the current parameters, so that set_params and parameter searches apply,
        // and kept only once fitted: a failed refit leaves the previous fit in place.
        py::object encoder = build_encoder(self);
        encoder.attr("fit")(unaliased(X), y);
        py::object found = encoder.attr("categories_");
        self.attr("encoder") = encoder;
        self.attr("categories_found") = found;
    });
    t.transform([m](const py::object& self, const py::object& X) -> py::object {
        py::object encoder = self.attr("encoder");
        OneHotNative native = onehot_transform_native(encoder, X);
        if (native.Y && !native.probe) return native.Y;
        if (native.Y) {
            // Categories fit never saw, and the encoder raises for them: its error comes from the
            // small probe table (the table itself is not encoded by it), and the answer is the
            // native one, which ignores them as the encoder's second pass would.
            try {
                encoder.attr("transform")(native.probe);
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_ValueError)) {
                    std::string msg = text(e.value());
                    if (msg.rfind("Found unknown categories", 0) == 0 && fallback_release(m)) {
                        m["warnings"].attr("warn")(py::str(without_values(msg)),
                                                   py::reinterpret_borrow<py::object>(PyExc_Warning));
                        return native.Y;
                    }
                } else if (!orvane::is_ordinary(e)) {
                    throw;
                }
            }
            // Anything else (no error, another error, a release without the retry): the
            // encoder's own transform of the table decides.
        }
        py::object Xp = unaliased(X);
        try {
            return encoder.attr("transform")(Xp);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            std::string msg = text(e.value());
            if (msg.rfind("Found unknown categories", 0) != 0 || !fallback_release(m)) throw;
            m["warnings"].attr("warn")(py::str(without_values(msg)),
                                             py::reinterpret_borrow<py::object>(PyExc_Warning));
        }
        // Unknown categories: one more pass with handle_unknown "ignore", then the setting is restored.
        py::object saved = orvane::compat::get_handle_unknown(encoder);
        orvane::compat::set_handle_unknown(encoder, py::str("ignore"));
        py::object Y;
        try {
            Y = encoder.attr("transform")(Xp);
        } catch (...) {
            orvane::compat::set_handle_unknown(encoder, saved);
            throw;
        }
        orvane::compat::set_handle_unknown(encoder, saved);
        return Y;
    });
    t.build();
}

void add_is_all_missing(orvane::ModuleFrame& f) {
    orvane::Globals m = f.globals();
    f.def("is_all_missing", {"x", "bad_vals"}, [m](const Args& a) -> py::object {
        py::object np = m["np"];
        py::object bad_vals = a["bad_vals"];
        // One marker (a number or a text) or an iterable of markers.
        py::list markers;
        bool single = PyUnicode_Check(bad_vals.ptr()) || PyBytes_Check(bad_vals.ptr());
        if (!single) {
            PyObject* it = PyObject_GetIter(bad_vals.ptr());
            if (!it) {
                PyErr_Clear();
                single = true;
            } else {
                py::object iter = py::reinterpret_steal<py::object>(it);
                while (PyObject* v = PyIter_Next(iter.ptr())) markers.append(py::reinterpret_steal<py::object>(v));
                if (PyErr_Occurred()) throw py::error_already_set();
            }
        }
        if (single) markers.append(bad_vals);
        py::list std_bad;
        for (py::handle v : markers) {
            if (!orvane::kernels::is_nan(v.ptr())) std_bad.append(v);
        }
        orvane::bare_assert(py::len(std_bad) + 1 >= py::len(markers));
        bool test_nan = py::len(std_bad) < py::len(markers);
        // An object array is read as a private copy: numpy's comparisons run the cells' own ==,
        // which could otherwise resize the array under numpy.
        py::object x = unaliased(np.attr("asarray")(a["x"]));
        py::object found = np.attr("isin")(x, std_bad);
        if (test_nan) {
            char kind = py::reinterpret_borrow<py::array>(x).dtype().kind();
            if (kind == 'f' || kind == 'c') {
                found = np.attr("logical_or")(found, np.attr("isnan")(x));
            } else if (kind == 'O' || kind == 'U' || kind == 'S') {
                // A value is NaN when its float() is: the texts "nan", " NaN " and Decimal("NaN")
                // too, as the imputer reads them. The cells are read from a private copy, which
                // the values' own float() code cannot resize.
                py::object flat = x.attr("flatten")();
                if (kind != 'O') flat = flat.attr("astype")(py::str("object"));
                ObjectCells cells(flat);
                py::object nan_mask = np.attr("zeros")(cells.rows(), py::arg("dtype") = py::str("bool"));
                auto out = py::reinterpret_borrow<py::array_t<bool>>(nan_mask);
                auto w = out.mutable_unchecked<1>();
                for (py::ssize_t i = 0; i < cells.rows(); ++i) {
                    py::object v = py::reinterpret_borrow<py::object>(cells[i]);
                    double d = 0;
                    int r = orvane::kernels::float_parses(v.ptr(), &d);
                    if (r < 0) {
                        PyErr_Clear();  // no float value (a huge integer, say): not NaN
                        r = 0;
                    }
                    w(i) = r == 1 && std::isnan(d);
                }
                found = np.attr("logical_or")(found, nan_mask.attr("reshape")(x.attr("shape")));
            }
        }
        return found.attr("all")();
    });
}

void add_num_imputer(orvane::ModuleFrame& f, py::tuple bases) {
    Transformer t(f, "NumImputer", bases, assert_nowhere | activate_flag | logs_fit,
                  {"This is a wrapper for numerical imputer"});
    orvane::Globals m = t.globals();
    t.init({"self", "strategy", "missing_values", P("activate_flag", py::bool_(true)), P::varkw()},
           [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("strategy") = a["strategy"];
        self.attr("missing_values") = a["missing_values"];
        self.attr("activate_flag") = a["activate_flag"];
        self.attr("imputer") = build_imputer(m, self, false);
        return py::none();
    });
    t.fit([m](const py::object& self, const py::object& X, const py::object& y) {
        // The new state is kept only once the imputer is fitted: a failed refit leaves the
        // previous fit (imputer and bad_columns together) in place.
        py::object bad_columns;
        if (!eq_text(self.attr("strategy"), "constant")) {
            py::list bad;
            py::object missing = self.attr("missing_values");
            orvane::LateCall is_all_missing = m.late("is_all_missing");
            py::ssize_t n = item(X.attr("shape"), py::int_(1)).cast<py::ssize_t>();
            for (py::ssize_t j = 0; j < n; ++j) {
                // The columns before ran the markers' and cells' own code (==), which may have
                // resized the table X is a view of.
                orvane::kernels::check_within_owner(X);
                if (truth(is_all_missing(column(X, py::int_(j)), missing))) bad.append(j);
            }
            bad_columns = bad;
            orvane::kernels::check_within_owner(X);
        }
        py::object imputer = build_imputer(m, self, false);
        imputer.attr("fit")(unaliased(X), y);
        if (bad_columns) self.attr("bad_columns") = bad_columns;
        self.attr("imputer") = imputer;
    });
    t.transform(
        [m](const py::object& self, const py::object& X) -> py::object {
            py::object imputer = self.attr("imputer");
            py::object np = m["np"];
            py::object Y = impute_transform_native(imputer, X);
            if (!Y) Y = imputer.attr("transform")(unaliased(X)).attr("astype")(np.attr("float64"));
            // The fitted imputer left out the columns that held only missing values: zero
            // columns go back in their places.
            py::object strategy = py::getattr(imputer, "strategy", self.attr("strategy"));
            if (eq_text(strategy, "constant") || !has_attr(self, "bad_columns")) return Y;
            py::object bad = self.attr("bad_columns");
            try {
                py::list positions;
                py::ssize_t i = 0;
                for (py::handle b : bad) {
                    PyObject* p = PyNumber_Subtract(b.ptr(), py::int_(i).ptr());
                    if (!p) throw py::error_already_set();
                    positions.append(py::reinterpret_steal<py::object>(p));
                    ++i;
                }
                if (i > 0) Y = np.attr("insert")(Y, positions, 0, py::arg("axis") = 1);
            } catch (py::error_already_set& e) {
                if (!orvane::is_ordinary(e)) throw;
                orvane::raise_in_context(PyExc_ValueError,
                                         "NumImputer: cannot put the all-missing columns " + text(py::repr(bad)) +
                                             " back into the imputed output of shape " + text(Y.attr("shape")) +
                                             "; fit the NumImputer again",
                                         e);
            }
            return Y;
        },
        nullptr,
        // The imputed table keeps the shape of its input.
        [](const py::object& self, const py::object& X, const py::object& Y) {
            if (eq(X.attr("shape"), Y.attr("shape"))) return;
            orvane::raise(PyExc_ValueError, "NumImputer: the output has shape " + text(Y.attr("shape")) +
                                                " but the input has shape " + text(X.attr("shape")) + "; bad_columns " +
                                                text(py::repr(py::getattr(self, "bad_columns", py::none()))) +
                                                " does not match the fitted imputer: fit the NumImputer again");
        });
    t.build();
}

}  // namespace exportable
