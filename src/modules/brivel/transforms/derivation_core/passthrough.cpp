// TNoOp, the pass-through transform, and Tproxy, which stands in for a fitted derivation
// transform and exposes the names, dtypes and lineage records of its new columns.
#include "derivation_core.hpp"

namespace derivation_core {
namespace {

namespace ops = orvane::ops;

// Defines two BrivelTransformer subclasses. Tproxy wraps another transform object and copies its
// identity fields at construction. It ignores fit and, on transform, delegates to the wrapped
// object and then copies the three new-column attributes listed in this array (names, dtypes and
// JSON records) onto itself; it reports itself as fitted without fitting. TNoOp returns its input
// unchanged and records an empty colids_ list on fit.
const char* const kNewColumnAttributes[] = {"new_column_names_", "new_column_dtypes_", "new_column_as_json_objects_"};

}  // namespace

void build_tproxy(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "Tproxy");
    orvane::ClassRef ref = c.ref();
    c.method("__init__", {"self", "trobj"}, [ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        base_init(ref, self);
        self.attr("trobj") = a["trobj"];
        self.attr("long_name") = a["trobj"].attr("long_name");
        // The uid is the wrapped object's long_name, so the proxy and the object it wraps share
        // one identity text.
        self.attr("uid") = self.attr("long_name");
        self.attr("name") = a["trobj"].attr("name");
        return py::none();
    });
    c.method("fit", {"self", "X", "y", "col_names", "col_dtypes"}, [](const Args& a) -> py::object { return a["self"]; });
    c.method("transform", {"self", "X", P("n_jobs", py::int_(1))}, [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        py::object trobj = self.attr("trobj");
        std::string what = std::string(ops::str(self.attr("name")));
        // TB2 is looked up in the module globals at call time. A failed isinstance check returns
        // -1 and is rethrown, and a TB2 is rejected before its transform runs.
        int is_tb2 = PyObject_IsInstance(trobj.ptr(), global(m, "TB2").ptr());
        if (is_tb2 < 0) throw py::error_already_set();
        if (is_tb2) {
            orvane::raise(PyExc_TypeError, "Tproxy cannot stand in for the TB2 transform " + what +
                                               ": TB2 records no names, dtypes or lineage of its new columns");
        }
        // n_jobs is accepted, but the wrapped transform is called with X alone.
        py::object result = trobj.attr("transform")(a["X"]);
        if (result.is_none()) {
            orvane::raise(PyExc_ValueError, "the transform " + what +
                                                " returned no columns for this input, so it has no new columns to pass on");
        }
        // All three attributes are checked before any is copied, so a missing one leaves the
        // proxy's attributes unchanged.
        for (const char* name : kNewColumnAttributes) {
            if (!py::hasattr(trobj, name)) {
                orvane::raise(PyExc_AttributeError, "the transform " + what + " did not set " + name +
                                                        ", which Tproxy passes on");
            }
        }
        // The attributes are copied after each successful transform, so they reflect the latest
        // call.
        for (const char* name : kNewColumnAttributes) self.attr(name) = trobj.attr(name);
        return result;
    });
    learns_nothing(c);
    c.build();
}

void build_tnoop(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "TNoOp");
    orvane::ClassRef ref = c.ref();
    c.method("__init__", {"self", "fun", "name", "datatypes", "feat_constraints", P("tgraph", py::none())},
             [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        base_init(ref, self);
        self.attr("tgraph") = a["tgraph"];
        self.attr("fun") = py::none();
        // Without a name, the name of the function given (which is not kept), when it has one.
        py::object name = a["name"];
        // getattr with a None default, so a fun without __name__ leaves name as None.
        if (name.is_none()) name = py::getattr(a["fun"], "__name__", py::none());
        self.attr("name") = name;
        self.attr("datatypes") = a["datatypes"];
        self.attr("feat_constraints") = a["feat_constraints"].is_none() ? py::list() : a["feat_constraints"];
        // The uid uses the name argument as given, not the fallback taken from fun, plus a fresh
        // uuid4 on each construction.
        self.attr("uid") = identity_text(m, "TNoOp-", a["name"]);
        self.attr("long_name") = self.attr("uid");
        return py::none();
    });
    // The input object itself is returned, without a copy.
    c.method("transform", {"self", "df", P("n_jobs", py::int_(1))}, [](const Args& a) -> py::object { return a["df"]; });
    c.method("fit", {"self", "X", "y"}, [](const Args& a) -> py::object {
        a["self"].attr("colids_") = py::list();
        return a["self"];
    });
    c.build();
}

}  // namespace derivation_core
