// The derivation transforms TA1, TA2, TGen, TB1, TB2 and TAM: class statements (every method in
// definition order, with its parameters and defaults) and constructors.
//
// fit, transform and the candidate methods are in fit_transform_a.cpp (TA1, TA2, TB1) and
// fit_transform_b.cpp (TGen, TB2, TAM), on the shared mechanics of mechanics.cpp.
#include "mechanics.hpp"

namespace derivation_core {

// namestr(obj, namespace): the keys of `namespace` whose value is `obj` itself, in order.
py::object namestr(const Args& a) {
    // Collects the matching keys into a new list, so an object bound to no key gives an empty
    // list.
    py::list out;
    const py::object& obj = a["obj"];
    py::object items = a["namespace"].attr("items")();
    // Iterates whatever items() returns; each item must be a (key, value) tuple, or the borrow
    // into py::tuple fails.
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::object>(item);
        // `is` compares identity, not equality, so an equal but distinct object does not match.
        // Example: namespace {"a": x, "b": x, "c": y} with obj x gives ["a", "b"] in the
        // namespace's iteration order.
        if (py::object(kv[1]).is(obj)) out.append(kv[0]);
    }
    return out;
}

namespace {

namespace ops = orvane::ops;


// uid = prefix + str(middle) + "_" + uuid4 text, and long_name the same text.
py::object set_identity(const py::module_& m, py::handle self, const char* prefix, py::handle middle) {
    self.attr("uid") = identity_text(m, prefix, middle);
    // long_name is read back from the attribute just stored, so it is the same string object as
    // uid.
    self.attr("long_name") = self.attr("uid");
    // The result becomes the return value of each __init__ below, which Python requires to be
    // None.
    return py::none();
}

// The leading constructor parameters followed by the trailing ones that TA1, TA2, TGen, TB1 and
// TAM share: tgraph=None, apply_all=True, col_names=None, col_dtypes=None, col_as_json_objects=None.
orvane::Params with_trailing(orvane::Params lead) {
    // Appended after the caller's parameters, so these five always come last with their defaults,
    // behind any required leading parameters.
    for (P p : {P("tgraph", py::none()), P("apply_all", py::bool_(true)), P("col_names", py::none()),
                P("col_dtypes", py::none()), P("col_as_json_objects", py::none())}) {
        lead.push_back(std::move(p));
    }
    return lead;
}

// Each argument is stored under its own parameter name, so an attribute name here must also be a
// parameter of that constructor.
void store(py::handle self, const Args& a, std::initializer_list<const char*> names) {
    for (const char* n : names) self.attr(n) = a[n];
}

// A None argument becomes a fresh list on each call, so instances never share one default list.
py::object or_empty_list(const py::object& v) { return v.is_none() ? py::object(py::list()) : v; }

// `name`, or the __name__ of `owner` when it is None.
py::object name_or(const py::object& name, py::handle owner) { return name.is_none() ? py::object(owner.attr("__name__")) : name; }

// The class that names an estimator transform by default: the class itself when a class is
// given, otherwise the class of the object.
py::object estimator_class(const py::object& cls_or_obj) {
    // Example: passing a class gives that class, passing an instance of it gives the same class,
    // so both name the transform by the class's __name__.
    return PyType_Check(cls_or_obj.ptr()) ? cls_or_obj : ops::type_of(cls_or_obj);
}

// callable(getattr(obj, attr, None)); only a missing attribute counts as absent.
bool callable_attr(py::handle obj, const char* attr) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), attr);
    if (!v) {
        // Any other error, such as one raised by a property getter, propagates instead of being
        // reported as "not callable".
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object value = py::reinterpret_steal<py::object>(v);
    return PyCallable_Check(value.ptr()) == 1;
}



}  // namespace

void build_ta1(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "TA1");
    orvane::ClassRef ref = c.ref();
    c.method("__init__", with_trailing({"self", "fun", P("name", py::none()), P("datatypes", py::none()),
                                        P("feat_constraints", py::none())}),
             [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        // Runs before the attributes below are stored, so any attribute of the same name that it
        // sets is overwritten by the constructor's own value.
        base_init(ref, self);
        store(self, a, {"fun", "tgraph", "apply_all", "col_names", "col_dtypes", "col_as_json_objects", "name",
                        "datatypes", "feat_constraints"});
        // The raw name argument is stored first and only replaced by fun.__name__ when it is None.
        if (a["name"].is_none()) self.attr("name") = a["fun"].attr("__name__");
        if (a["feat_constraints"].is_none()) self.attr("feat_constraints") = py::list();
        // The identity uses the resolved self.name, so uid carries fun's name when no name was
        // passed.
        return set_identity(m, self, "TA1-", self.attr("name"));
    });
    ta1_methods(c, m);
    c.build();
}

void build_ta2(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "TA2");
    orvane::ClassRef ref = c.ref();
    // Unlike TA1, fun, name and both datatype and constraint arguments have no defaults here.
    c.method("__init__", with_trailing({"self", "fun", "name", "datatypes1", "feat_constraints1", "datatypes2",
                                        "feat_constraints2"}),
             [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        base_init(ref, self);
        store(self, a, {"col_names", "col_dtypes", "col_as_json_objects", "apply_all", "fun", "tgraph"});
        self.attr("name") = name_or(a["name"], a["fun"]);
        store(self, a, {"datatypes1", "datatypes2"});
        // Starts False on each new instance.
        self.attr("_datatypes_converted") = py::bool_(false);
        self.attr("feat_constraints1") = or_empty_list(a["feat_constraints1"]);
        self.attr("feat_constraints2") = or_empty_list(a["feat_constraints2"]);
        return set_identity(m, self, "TA2-", a["name"]);
    });
    ta2_methods(c, m);
    c.build();
}

void build_tgen(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "TGen");
    orvane::ClassRef ref = c.ref();
    c.method("__init__", with_trailing({"self", "fun", "name", "arg_count", "datatypes_list", "feat_constraints_list"}),
             [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        base_init(ref, self);
        store(self, a, {"col_names", "col_dtypes", "col_as_json_objects", "tgraph", "apply_all"});
        const py::object& fun = a["fun"];
        // fun counts as a model ("B") only when both fit and transform are callable attributes; a
        // plain function, or an object with just one of them, gives "A".
        bool model = callable_attr(fun, "fit") && callable_attr(fun, "transform");
        self.attr("transform_type") = py::str(model ? "B" : "A");
        self.attr("fun") = fun;
        self.attr("name") = name_or(a["name"], self.attr("fun"));
        store(self, a, {"arg_count", "datatypes_list", "feat_constraints_list"});
        const py::object& count = a["arg_count"];
        // Checked after the attributes are stored, so the ValueError leaves them set on self.
        if (ops::lt(count, py::int_(1))) {
            orvane::raise(PyExc_ValueError, "Need at least 1 argument. Provided " + std::string(ops::str(count)));
        }
        // PyObject_Length returns -1 with a Python error set for an object without a length, such
        // as None; that error is rethrown.
        Py_ssize_t n_types = PyObject_Length(a["datatypes_list"].ptr());
        if (n_types < 0) throw py::error_already_set();
        Py_ssize_t n_fcs = PyObject_Length(a["feat_constraints_list"].ptr());
        if (n_fcs < 0) throw py::error_already_set();
        // Both lengths must equal arg_count. Example: arg_count 2, two datatypes and three
        // constraints raises "... datatype_list (2) or fc_list (3)".
        if (ops::ne(py::int_(n_types), count) || ops::ne(py::int_(n_fcs), count)) {
            orvane::raise(PyExc_ValueError, "Argument count does not match datatype_list (" + std::to_string(n_types) +
                                                ") or fc_list (" + std::to_string(n_fcs) + ")");
        }
        // The prefix is "Tgen-", with a lower-case g.
        return set_identity(m, self, "Tgen-", a["name"]);
    });
    tgen_methods(c, m);
    c.build();
}

void build_tb1(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "TB1");
    orvane::ClassRef ref = c.ref();
    c.method("__init__", with_trailing({"self", "tans_class", "name", "datatypes", "feat_constraints"}),
             [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        base_init(ref, self);
        store(self, a, {"col_names", "col_dtypes", "col_as_json_objects", "tans_class", "tgraph", "apply_all"});
        // tans_class may be a class or an instance; either way the default name is the class's
        // __name__.
        self.attr("name") = name_or(a["name"], estimator_class(a["tans_class"]));
        self.attr("datatypes") = a["datatypes"];
        self.attr("feat_constraints") = or_empty_list(a["feat_constraints"]);
        return set_identity(m, self, "TB1-", a["name"]);
    });
    tb1_methods(c, m);
    c.build();
}

void build_tb2(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "TB2");
    orvane::ClassRef ref = c.ref();
    // TB2 builds its own list without with_trailing: only tgraph and apply_all trail, so
    // col_names, col_dtypes and col_as_json_objects are neither accepted nor stored.
    c.method("__init__", {"self", "tans_class", "name", "datatypes1", "feat_constraints1", "datatypes2",
                          "feat_constraints2", P("tgraph", py::none()), P("apply_all", py::bool_(true))},
             [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        base_init(ref, self);
        store(self, a, {"apply_all", "tgraph", "tans_class"});
        self.attr("name") = name_or(a["name"], estimator_class(a["tans_class"]));
        store(self, a, {"datatypes1", "datatypes2"});
        self.attr("feat_constraints1") = or_empty_list(a["feat_constraints1"]);
        self.attr("feat_constraints2") = or_empty_list(a["feat_constraints2"]);
        return set_identity(m, self, "TB2-", a["name"]);
    });
    tb2_methods(c, m);
    c.build();
}

void build_tam(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "TAM");
    orvane::ClassRef ref = c.ref();
    // Only tans_class and name lead; TAM stores no datatypes or feature constraints.
    c.method("__init__", with_trailing({"self", "tans_class", "name"}),
             [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        base_init(ref, self);
        store(self, a, {"col_names", "col_dtypes", "col_as_json_objects", "apply_all", "tgraph", "tans_class"});
        self.attr("name") = name_or(a["name"], estimator_class(a["tans_class"]));
        return set_identity(m, self, "TAM-", a["name"]);
    });
    tam_methods(c, m);
    c.build();
}

}  // namespace derivation_core
