// TransformBase: the catalogue of derivation transforms, its name lists and the factory
// GetTransformObj.
#include "derivation_core.hpp"

#include <vector>

namespace derivation_core {
namespace {

namespace ops = orvane::ops;

using Names = std::vector<const char*>;

// Where an entry's first argument comes from, all looked up when the factory runs.
enum class Source {
    Numpy,    // a numpy function (module-level `np`)
    Formula,  // a function of derivation_formulas (module-level `fm`)
    Operator, // a class of derivation_addons
    Class,    // a scikit-learn class bound in this module
    Instance, // a new instance of a scikit-learn class bound in this module
};

// Kind picks the module class that build calls and how it lays out the entry's lists: TA1 and TB1
// take one argument's dtypes and constraints, TA2 two, TGen an argument count plus one list per
// argument, and TAM none.
enum class Kind { TA1, TA2, TB1, TGen, TAM };

// `name` is the text GetTransformObj matches, and `ref` is what first_argument resolves under
// `source`. dtypes and constraints need as many elements as the kind reads, because build indexes
// [0] and [1] without checks.
struct Entry {
    const char* name;
    Kind kind;
    Source source;
    const char* ref;
    std::vector<Names> dtypes;       // per argument
    std::vector<Names> constraints;  // per argument (column_probes functions)
};

const std::vector<Entry>& catalogue() {
    // Built on the first call as a function-local static and reused after that. GetTransformObj
    // scans it in order, so the first entry with a matching name wins.
    static const std::vector<Entry> entries = [] {
        // The helper lambdas capture these lists by reference. That holds only because they run
        // inside this initializer while the lists are alive.
        const Names num{"numeric"}, flt{"float"}, integer{"int"}, i64{"int64"};
        const Names nc{"is_not_categorical"}, lt80{"is_lt80pc_unique_int"};
        // Wraps one dtype list and one constraint list into the single-argument vectors that build
        // reads at index 0.
        auto ta1 = [&](const char* n, Source s, const char* r, Names d, Names fc) {
            return Entry{n, Kind::TA1, s, r, {d}, {fc}};
        };
        // Binary numpy ufuncs whose two arguments are both numeric and non-categorical.
        auto ta2 = [&](const char* n, const char* r) {
            return Entry{n, Kind::TA2, Source::Numpy, r, {num, num}, {nc, nc}};
        };
        // Group-by operators: an integer key column with at most 80 percent unique values, then a
        // numeric value column.
        auto groupby = [&](const char* n, const char* r) {
            return Entry{n, Kind::TGen, Source::Operator, r, {integer, num}, {lt80, nc}};
        };
        const Names lat{"is_latitude"}, lon{"is_longitude"};
        // Catalogue names and refs can differ: "round" calls np.rint, "min" np.fmin and "divide"
        // np.true_divide.
        return std::vector<Entry>{
            ta1("sqrt", Source::Numpy, "sqrt", num, {"is_non_negative", "is_not_categorical"}),
            ta1("log", Source::Numpy, "log", num, {"is_positive", "is_not_categorical"}),
            ta1("exp", Source::Numpy, "exp", num, nc),
            ta1("round", Source::Numpy, "rint", num, nc),
            ta1("square", Source::Numpy, "square", num, nc),
            ta1("cube", Source::Formula, "cube", num, nc),
            ta1("cbrt", Source::Numpy, "cbrt", num, nc),
            ta1("tanh", Source::Numpy, "tanh", flt, nc),
            ta1("sin", Source::Numpy, "sin", flt, nc),
            ta1("cos", Source::Numpy, "cos", flt, nc),
            ta1("tan", Source::Numpy, "tan", flt, nc),
            ta1("abs", Source::Numpy, "absolute", num, nc),
            ta1("sigmoid", Source::Formula, "sigmoid", num, nc),
            Entry{"freq", Kind::TB1, Source::Operator, "Frequency", {integer}, {lt80}},
            ta2("product", "multiply"),
            ta2("sum", "add"),
            ta2("diff", "subtract"),
            ta2("min", "fmin"),
            ta2("max", "fmax"),
            ta2("divide", "true_divide"),
            Entry{"onehot", Kind::TB1, Source::Class, "OneHotEncoder", {integer}, {{"is_categorical", "is_positive"}}},
            Entry{"stdscaler", Kind::TB1, Source::Class, "StandardScaler", {num}, {nc}},
            Entry{"minmaxscaler", Kind::TB1, Source::Class, "MinMaxScaler", {num}, {nc}},
            ta1("dtextr", Source::Formula, "date_extract", i64, {"is_epoch"}),
            Entry{"pair", Kind::TGen, Source::Formula, "hash_pair", {integer, integer}, {lt80, lt80}},
            Entry{"pca", Kind::TAM, Source::Instance, "PCA", {}, {}},
            Entry{"ica", Kind::TAM, Source::Instance, "FastICA", {}, {}},
            Entry{"nystroem", Kind::TAM, Source::Instance, "Nystroem", {}, {}},
            Entry{"featureagglomeration", Kind::TAM, Source::Instance, "FeatureAgglomeration", {}, {}},
            groupby("groupbymean", "GroupByMean"),
            groupby("groupbystd", "GroupByStd"),
            groupby("groupbymin", "GroupByMin"),
            groupby("groupbymax", "GroupByMax"),
            groupby("groupbymedian", "GroupByMedian"),
            Entry{"nxor", Kind::TGen, Source::Operator, "NXOR", {num, num}, {nc, nc}},
            Entry{"binning", Kind::TGen, Source::Instance, "KBinsDiscretizer", {num}, {nc}},
            Entry{"clusterdbscan", Kind::TAM, Source::Operator, "ClusterDBSCAN", {}, {}},
            Entry{"isoforestanomaly", Kind::TAM, Source::Operator, "IsolationForestAnomaly", {}, {}},
            Entry{"speed", Kind::TGen, Source::Formula, "speed", {num, i64, i64}, {{"is_distance"}, {"is_epoch"}, {"is_epoch"}}},
            Entry{"distance", Kind::TGen, Source::Formula, "distance", {flt, flt, flt, flt}, {lat, lon, lat, lon}},
            Entry{"m_distance", Kind::TGen, Source::Formula, "m_distance", {flt, flt, flt, flt}, {lat, lon, lat, lon}},
        };
    }();
    return entries;
}

const char* const kAddonsModule = "orvane_libs.brivel.transforms.derivation_addons";
// The names taken from the addons module on every factory call. Each must exist there, or
// import_operators raises ImportError. Each Operator entry's ref must appear here, because
// first_argument reads it from the resulting dict.
const char* const kAddons[] = {"NXOR", "ClusterDBSCAN", "Frequency", "GroupByMax", "GroupByMean",
                               "GroupByMedian", "GroupByMin", "GroupByStd", "IsolationForestAnomaly", "Pair"};

// from derivation_addons import NXOR, ClusterDBSCAN, ...
py::dict import_operators() {
    // Python caches the imported module, so repeating this on every GetTransformObj call costs
    // only attribute reads.
    py::object addons = py::module_::import(kAddonsModule);
    py::dict out;
    for (const char* name : kAddons) {
        PyObject* v = PyObject_GetAttrString(addons.ptr(), name);
        if (!v) {
            // Only a missing attribute becomes the ImportError of a failed `from ... import`. Any
            // other exception propagates unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            orvane::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + kAddonsModule + "'");
        }
        out[name] = py::reinterpret_steal<py::object>(v);
    }
    return out;
}

// Returns a fresh list of str on each call, so a caller can modify it without affecting the static
// name lists.
py::list text_list(const Names& names) {
    py::list l;
    for (const char* n : names) l.append(py::str(n));
    return l;
}

// Class gives the class object itself, while Instance falls through to construct one.
py::object first_argument(const py::module_& m, const orvane::Globals& g, const Entry& e, const py::dict& operators) {
    switch (e.source) {
        case Source::Numpy: return global(m, "np").attr(e.ref);
        case Source::Formula: return g.late("fm", e.ref).target();
        case Source::Operator: return operators[e.ref];
        case Source::Class: return global(m, e.ref);
        case Source::Instance: break;
    }
    // nystroem is built with n_components=10 and binning with n_bins=10, encode="ordinal",
    // strategy="uniform". Every other Instance entry, for example PCA, is built with no arguments.
    py::object cls = global(m, e.ref);
    if (std::string(e.name) == "nystroem") return cls(py::arg("n_components") = 10);
    if (std::string(e.name) == "binning") {
        return cls(py::arg("n_bins") = 10, py::arg("encode") = "ordinal", py::arg("strategy") = "uniform");
    }
    return cls();
}

// The column predicates of an entry: what the names of column_probes (bound here as `cp`) hold at
// the time of the call, so that a caller who replaces a predicate there is honoured.
py::list constraint_list(const orvane::Globals& g, const Names& names) {
    // Reads cp on every call, not once at load time.
    py::list l;
    for (const char* n : names) l.append(g.late("cp", n).target());
    return l;
}

py::object build(const py::module_& m, const orvane::Globals& g, const Entry& e, const py::dict& operators,
                 const py::object& tgraph, const py::object& apply_all) {
    // Resolved before the kind switch, so a missing ref raises even for TAM entries.
    py::object first = first_argument(m, g, e, operators);
    py::str name(e.name);
    // Positional arguments plus tgraph and apply_all as keywords, passed to the class that the
    // module-level name holds at call time.
    auto call = [&](const char* cls, py::tuple args) {
        py::dict kw;
        kw["tgraph"] = tgraph;
        kw["apply_all"] = apply_all;
        return global(m, cls)(*args, **kw);
    };
    switch (e.kind) {
        case Kind::TA1:
        case Kind::TB1:
            // For example, "sqrt" gives TA1(np.sqrt, "sqrt", ["numeric"], [cp.is_non_negative,
            // cp.is_not_categorical], tgraph=..., apply_all=...).
            return call(e.kind == Kind::TA1 ? "TA1" : "TB1",
                        py::make_tuple(first, name, text_list(e.dtypes[0]), constraint_list(g, e.constraints[0])));
        case Kind::TA2:
            return call("TA2", py::make_tuple(first, name, text_list(e.dtypes[0]), constraint_list(g, e.constraints[0]),
                                              text_list(e.dtypes[1]), constraint_list(g, e.constraints[1])));
        case Kind::TGen: {
            py::list dtypes, constraints;
            for (const Names& d : e.dtypes) dtypes.append(text_list(d));
            for (const Names& c : e.constraints) constraints.append(constraint_list(g, c));
            // The count comes from dtypes. For "speed" it is 3, with dtypes [["numeric"],
            // ["int64"], ["int64"]] and one constraint list per argument.
            return call("TGen", py::make_tuple(first, name, py::int_(e.dtypes.size()), dtypes, constraints));
        }
        case Kind::TAM: return call("TAM", py::make_tuple(first, name));
    }
    // Reached only for a Kind value outside the enum.
    return py::none();
}

// The names GetAllTransformNames reports and ValidatedTransformNames keeps. "exp", "tanh",
// "onehot", "dtextr" and "pair" are not among them, yet GetTransformObj still builds them from the
// catalogue.
const Names kAll{"sqrt", "log", "round", "square", "cbrt", "sin", "cos", "tan", "abs", "sigmoid", "freq",
                 "product", "max", "diff", "sum", "divide", "stdscaler", "minmaxscaler", "pca", "groupbymean",
                 "groupbystd", "groupbymin", "groupbymax", "groupbymedian", "nxor", "cube", "nystroem",
                 "featureagglomeration", "binning", "clusterdbscan", "isoforestanomaly"};
const Names kUnary{"sqrt", "log", "round", "square", "cbrt", "tanh", "sin", "cos", "tan", "abs", "sigmoid", "freq", "dtextr"};
const Names kBinary{"product", "min", "max", "diff", "sum", "divide", "groupbystd", "groupbymean", "groupbymin",
                    "groupbymax", "groupbymedian"};
// A subset of kBinary, for operators whose argument order does not change the result.
const Names kCommutative{"product", "min", "max", "sum"};

}  // namespace

void build_transform_base(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = f.cls("TransformBase");
    // Example: ["log", "foo", "log", "sqrt"] gives ["log", "sqrt"]. Duplicates are dropped before
    // the known-name test, and an unhashable name makes PySet_Contains fail and raise.
    c.staticmethod("ValidatedTransformNames", {"list_names"}, [m](const Args& a) -> py::object {
        // Each known name once, in the order of its first occurrence.
        py::object known = global(m, "TransformBase").attr("GetAllTransformNames")();
        py::set seen;
        py::list out;
        ops::for_each(a["list_names"], [&](const py::object& name) {
            int had = PySet_Contains(seen.ptr(), name.ptr());
            if (had < 0) throw py::error_already_set();
            if (had) return;
            if (PySet_Add(seen.ptr(), name.ptr()) < 0) throw py::error_already_set();
            if (ops::contains(known, name)) out.append(name);
        });
        return out;
    });
    c.staticmethod("GetAllTransformNames", {}, [](const Args&) -> py::object { return text_list(kAll); });
    c.staticmethod("GetAllUnaryTransformNames", {}, [](const Args&) -> py::object { return text_list(kUnary); });
    c.staticmethod("GetAllBinaryTransformNames", {}, [](const Args&) -> py::object { return text_list(kBinary); });
    c.staticmethod("GetCommutativeTransformNames", {}, [](const Args&) -> py::object { return text_list(kCommutative); });
    // Captured by value in the factory lambda, so late lookups through fm and cp happen on each
    // call.
    orvane::Globals g = f.globals();
    c.staticmethod("GetTransformObj", {"trName", P("tgraph", py::none()), P("apply_all", py::bool_(true))},
                   [m, g](const Args& a) -> py::object {
        // Imported before the name checks, so an ImportError surfaces even when trName is not a
        // str or matches no entry.
        py::dict operators = import_operators();
        const py::object& name = a["trName"];
        // A non-str trName returns None rather than raising.
        if (!PyUnicode_Check(name.ptr())) return py::none();
        for (const Entry& e : catalogue()) {
            // Uses Python equality, so a str subclass equal to a catalogue name also matches. A
            // name with no entry falls through to None.
            if (ops::eq(name, py::str(e.name))) return build(m, g, e, operators, a["tgraph"], a["apply_all"]);
        }
        return py::none();
    });
    // The name lists and the factory become attributes of the finished class here.
    c.build();
}

}  // namespace derivation_core
