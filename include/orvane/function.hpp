// Python-like function objects implemented in C++.
//
// A function object is a real Python callable (vectorcall) that carries a __dict__ with
// __name__, __qualname__, __module__, __doc__, __signature__, __defaults__, __kwdefaults__ and
// __annotations__. It binds as a method, pickles by qualified name and can be marked abstract.
// Arguments are bound once, here, from a compact parameter list, with the interpreter's wording
// for every argument error.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace orvane {
namespace py = pybind11;

enum class Kind { PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

// One parameter of a function object. A plain "name" converts implicitly, so parameter lists
// read like the Python they replace: {"self", "X", P("y", py::none())}.
struct P {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    bool has_default = false;
    py::object default_value;
    py::object annotation;  // null: no annotation

    P(const char* n) : name(n) {}  // NOLINT: implicit on purpose
    P(std::string n) : name(std::move(n)) {}  // NOLINT
    P(const char* n, py::object def) : name(n), has_default(true), default_value(std::move(def)) {}

    // Annotation shown in __signature__/__annotations__ (never enforced by the binder).
    P ann(py::object a) const { P c = *this; c.annotation = std::move(a); return c; }

    static P varargs(const char* n = "args") { P p(n); p.kind = Kind::VarPositional; return p; }
    static P varkw(const char* n = "kwargs") { P p(n); p.kind = Kind::VarKeyword; return p; }
    static P kwonly(const char* n) { P p(n); p.kind = Kind::KeywordOnly; return p; }
    static P kwonly(const char* n, py::object def) {
        P p(n, std::move(def)); p.kind = Kind::KeywordOnly; return p;
    }
};

using Params = std::vector<P>;

// The arguments of one call, bound to the parameter list: one slot per parameter in declaration
// order; the *args slot holds a tuple and the **kwargs slot a dict.
class Args {
public:
    Args(const Params* params, std::vector<py::object> values, std::vector<bool> given)
        : params_(params), values_(std::move(values)), given_(std::move(given)) {}

    const py::object& operator[](size_t i) const;
    const py::object& operator[](const char* name) const;
    // True when the caller passed the parameter (false when its default was used).
    bool given(const char* name) const;
    size_t size() const { return values_.size(); }
    py::tuple varargs() const;  // the *args tuple (empty when the function has none)
    py::dict varkw() const;     // the **kwargs dict (empty when the function has none)

private:
    size_t index(const char* name) const;
    const Params* params_;
    std::vector<py::object> values_;
    std::vector<bool> given_;
};

using Impl = std::function<py::object(const Args&)>;

struct FunctionSpec {
    std::string module;    // full import path of the defining module
    std::string qualname;  // e.g. "ColumnSelector.fit"
    Params params;
    Impl impl;
    std::string doc;       // empty: __doc__ is None
    bool has_doc = false;
    py::object return_annotation;  // null: none
    bool abstract = false;
};

// Creates a function object. Defaults are the objects given in the parameter list (bound now,
// once, as Python binds them when the def statement runs).
py::object make_function(FunctionSpec spec);

// Convenience form.
py::object make_function(const std::string& module, const std::string& qualname, Params params,
                         Impl impl, const char* doc = nullptr);

// True when `obj` is a function object made by make_function (in any of the library's modules).
bool is_function(py::handle obj);

}  // namespace orvane
