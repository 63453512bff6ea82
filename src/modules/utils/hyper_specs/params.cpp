// Parameter and the typed parameters NullParameter, BooleanParameter, IntegerParameter,
// FloatParameter.
#include "hyper_specs.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;
using orvane::P;

namespace hyper_specs {
namespace {

// "int(" / ")" for an exact int, "float(" / ")" for an exact float, else nothing.
std::pair<std::string, std::string> wrap_for(py::handle value) {
    if (ops::is_exact_int(value)) return {"int(", ")"};
    if (ops::is_exact_float(value)) return {"float(", ")"};
    return {"", ""};
}

std::string text(py::handle value) { return ops::str(value).cast<std::string>(); }

// The bracketed form "(vmin, vmax, default)" shared by every description.
py::object bracketed(const py::module_& m, py::handle self) {
    // Stays None unless the default fits the checks below, so a mismatched default prints as None.
    py::object shown = none();
    if (ops::type_of(self).is(m.attr("CategoricalParameter"))) {
        // A categorical parameter shows the code of its str default (None while the default is
        // not among its categories, e.g. a default set on an empty category list).
        py::object def = self.attr("default");
        if (ops::is_exact_str(def)) {
            py::object categories = self.attr("list");
            if (ops::contains(categories, def)) shown = categories.attr("index")(def);
        }
    } else {
        py::object def = self.attr("default");
        // Example: an IntegerParameter with vmin 0 and default 2.5 shows None, because 2.5 is not
        // an instance of int.
        int r = PyObject_IsInstance(def.ptr(), ops::type_of(self.attr("vmin")).ptr());
        if (r < 0) throw py::error_already_set();
        if (r) shown = def;
    }
    py::object vmin = self.attr("vmin");
    py::object vmax = self.attr("vmax");
    // vmin's wrapper is reused for vmax. Example: vmin 0, vmax 5, default 3 give "(int(0), int(5),
    // int(3))".
    auto range = wrap_for(vmin);
    auto dflt = wrap_for(shown);
    std::string out = "(" + range.first + text(vmin) + range.second + ", " + range.first + text(vmax) +
                      range.second + ", " + dflt.first + text(shown) + dflt.second + ")";
    return py::str(out);
}

py::object invocation(py::handle self) {
    std::string out = ops::type_of(self).attr("__name__").cast<std::string>() + "(";
    // Only CategoricalParameter sets list, so only it gets a values= entry.
    if (has_attr(self, "list")) out += "values=" + text(self.attr("list")) + ",";
    if (has_attr(self, "vmin")) out += "vmin=" + text(self.attr("vmin")) + ",";
    if (has_attr(self, "vmax")) out += "vmax=" + text(self.attr("vmax")) + ",";
    if (has_attr(self, "default")) {
        py::object def = self.attr("default");
        // str defaults are quoted. Example: categories ['a', 'b'] with default 'b' give
        // "CategoricalParameter(values=['a', 'b'],vmin=0,vmax=1,default='b')".
        std::string q = ops::is_exact_str(def) ? "'" : "";
        out += "default=" + q + text(def) + q + ",";
    }
    out.pop_back();  // the trailing "," (or the "(" when nothing was written)
    out += ")";
    return py::str(out);
}

void set(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }

// Runs the base constructor with `name`, then assigns name, type, vmin, vmax and default.
void init_typed(const orvane::ClassRef& ref, const Args& a, py::handle type) {
    const py::object& self = a["self"];
    // The base constructor resets every field to None first; the assignments after it then take
    // effect.
    orvane::super(ref, self).attr("__init__")(a["name"]);
    set(self, "name", a["name"]);
    set(self, "type", type);
    set(self, "vmin", a["vmin"]);
    set(self, "vmax", a["vmax"]);
    set(self, "default", a["default"]);
}


// The constructor of a typed parameter class: __init__(self, name=None, vmin=..., vmax=...,
// default=None) running init_typed with the class's value type.
void typed_init(orvane::ClassBuilder& c, py::object type, py::object vmin, py::object vmax) {
    // The class reference is captured so super() resolves against this class and not against a
    // subclass.
    orvane::ClassRef r = c.ref();
    c.method("__init__", {"self", P("name", none()), P("vmin", vmin), P("vmax", vmax), P("default", none())},
             [r, type](const Args& a) -> py::object {
                 init_typed(r, a, type);
                 return none();
             });
}

}  // namespace

void build_parameter(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = f.cls("Parameter");
    c.method("__init__", {"self", P("name", none())}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        set(self, "type", none());
        set(self, "name", a["name"]);
        set(self, "vmin", none());
        set(self, "vmax", none());
        set(self, "default", none());
        return none();
    });
    c.method("get_range", {"self"}, [](const Args& a) -> py::object {
        return py::make_tuple(a["self"].attr("vmin"), a["self"].attr("vmax"));
    });
    c.method("__repr__", {"self"}, [m](const Args& a) { return bracketed(m, a["self"]); });
    // A no-op in the base class. set_default calls it so that CategoricalParameter can move a new
    // default to the end.
    c.method("keep_sorted", {"self"}, [](const Args&) { return none(); });
    c.method("set_default", {"self", "default"}, [](const Args& a) -> py::object {
        set(a["self"], "default", a["default"]);
        a["self"].attr("keep_sorted")();
        return none();
    });
    c.method("get_min_max_default_tuple", {"self"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        // Subclasses except CategoricalParameter report the stored default as the third element.
        return py::make_tuple(self.attr("vmin"), self.attr("vmax"), self.attr("default"));
    });
    c.method("get_as_values_list", {"self", P("size", none())}, [](const Args&) -> py::object {
        // The base class offers no candidate values; NullParameter inherits this empty list.
        return py::list();
    });
    c.method("add", {"self", "value"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& value = a["value"];
        // Widens the range to include value. Example: with (2, 5), add(7) gives (2, 7), and then
        // add(1) gives (1, 7). Each call changes at most one bound.
        if (self.attr("vmin").is_none() && self.attr("vmax").is_none()) {
            set(self, "vmin", value);
            set(self, "vmax", value);
        } else if (ops::gt(self.attr("vmin"), value)) {
            set(self, "vmin", value);
        } else if (ops::lt(self.attr("vmax"), value)) {
            set(self, "vmax", value);
        }
        return none();
    });
    c.method("surround", {"self", "value"}, [](const Args&) { return none(); });
    // Numeric parameters encode and decode as themselves.
    c.method("encode", {"self", "value"}, [](const Args& a) { return a["value"]; });
    c.method("decode", {"self", "value"}, [](const Args& a) { return a["value"]; });
    c.method("get_type", {"self"}, [](const Args& a) -> py::object { return a["self"].attr("type"); });
    c.method("get_invocation", {"self"}, [](const Args& a) { return invocation(a["self"]); });
    c.classmethod("construct_from_range",
                  {"cls", P("name", none()), P("min_max_default", none()), P("categories", none())},
                  [m](const Args& a) -> py::object {
        const py::object& name = a["name"];
        const py::object& mmd = a["min_max_default"];
        // Anything other than an exact tuple, such as None or a list, yields a NullParameter.
        if (!ops::is_exact_tuple(mmd)) return m.attr("NullParameter")(py::arg("name") = name);
        // The tuple must hold exactly three items: vmin, vmax and default.
        auto parts = unpack(mmd, 3);
        const py::object& vmin = parts[0];
        const py::object& vmax = parts[1];
        const py::object& def = parts[2];
        // When categories are given, they decide the class, whatever vmin's type is; vmin and vmax
        // are then discarded.
        if (!a["categories"].is_none())
            return m.attr("CategoricalParameter")(py::arg("name") = name, py::arg("values") = a["categories"],
                                                  py::arg("default") = def);
        const char* cls = nullptr;
        // The class is chosen by vmin's type alone. A vmin of any other type raises TypeError.
        if (ops::is_exact_float(vmin)) cls = "FloatParameter";
        else if (ops::is_exact_bool(vmin)) cls = "BooleanParameter";
        else if (ops::is_exact_int(vmin)) cls = "IntegerParameter";
        if (!cls)
            orvane::raise(PyExc_TypeError, "No parameter_type for type " + text(ops::type_of(vmin)));
        return m.attr(cls)(py::arg("name") = name, py::arg("vmin") = vmin, py::arg("vmax") = vmax,
                           py::arg("default") = def);
    });
    c.build();
}

void build_typed_parameters(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    py::tuple base = py::make_tuple(m.attr("Parameter"));
    py::object builtins = orvane::import("builtins");

    {
        auto c = f.cls("NullParameter", base);
        orvane::ClassRef r = c.ref();
        // A private initialiser kept from the class body; construction runs Parameter.__init__.
        c.method("_NullParameter__init", {"self", P("name", none())}, [r](const Args& a) -> py::object {
            orvane::super(r, a["self"]).attr("__init__")(py::arg("name") = a["name"]);
            return none();
        });
        py::object cls = c.build();
        py::object init = cls.attr("__dict__")["_NullParameter__init"];
        // Renamed so that introspection reports the unmangled name __init.
        init.attr("__name__") = py::str("__init");
        init.attr("__qualname__") = py::str("NullParameter.__init");
    }
    {
        auto c = f.cls("BooleanParameter", base);
        // Default bounds are False and True.
        typed_init(c, builtins.attr("bool"), py::bool_(false), py::bool_(true));
        c.method("get_as_values_list", {"self", P("size", none())}, [](const Args& a) -> py::object {
            const py::object& self = a["self"];
            py::list values;
            py::object def = self.attr("default");
            // Each value is inserted at the front, so the result reads vmin, vmax, default without
            // repeats. Example: default True gives [True], then [False, True].
            if (!def.is_none()) values.insert(0, def);
            py::object vmax = self.attr("vmax");
            if (!ops::contains(values, vmax)) values.insert(0, vmax);
            py::object vmin = self.attr("vmin");
            if (!ops::contains(values, vmin)) values.insert(0, vmin);
            return std::move(values);
        });
        c.method("encode", {"self", "value"}, [](const Args& a) -> py::object {
            const py::object& self = a["self"];
            const py::object& value = a["value"];
            // vmin encodes to 0 and vmax to 1; any other value gives None. decode below is the
            // inverse mapping.
            if (ops::eq(value, self.attr("vmin"))) return py::int_(0);
            if (ops::eq(value, self.attr("vmax"))) return py::int_(1);
            return none();
        });
        c.method("decode", {"self", "value"}, [](const Args& a) -> py::object {
            const py::object& self = a["self"];
            const py::object& value = a["value"];
            if (ops::eq(value, py::int_(0))) return self.attr("vmin");
            if (ops::eq(value, py::int_(1))) return self.attr("vmax");
            return none();
        });
        c.build();
    }
    {
        auto c = f.cls("IntegerParameter", base);
        typed_init(c, builtins.attr("int"), py::int_(0), py::int_(1));
        c.method("get_as_values_list", {"self", P("size", none())}, [m](const Args& a) -> py::object {
            const py::object& self = a["self"];
            // Sampling is left to uniform_integers, with the bounds and size passed through.
            return m.attr("uniform_integers")(self.attr("vmin"), self.attr("vmax"), a["size"]);
        });
        c.build();
    }
    {
        auto c = f.cls("FloatParameter", base);
        typed_init(c, builtins.attr("float"), py::float_(0.0), py::float_(1.0));
        c.method("get_as_values_list", {"self", P("size", none())}, [m](const Args& a) -> py::object {
            const py::object& self = a["self"];
            py::object vmin = self.attr("vmin");
            // scipy's uniform.rvs draws from [loc, loc + scale]. Example: vmin 0.1 and vmax 0.5
            // give scale 0.4, so size 10 yields 10 draws in [0.1, 0.5].
            py::object scale = ops::sub(self.attr("vmax"), vmin);
            // A negative scale is rejected here with a message naming both bounds.
            if (ops::lt(scale, py::int_(0)))
                orvane::raise(PyExc_ValueError, "FloatParameter range is empty: vmax " + text(self.attr("vmax")) +
                                                    " is below vmin " + text(vmin));
            return m.attr("uniform").attr("rvs")(py::arg("loc") = vmin, py::arg("scale") = scale,
                                                 py::arg("size") = a["size"]);
        });
        c.build();
    }
}

}  // namespace hyper_specs
