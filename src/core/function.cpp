/*
 * Builds Python-callable function objects from a FunctionSpec and binds each call's arguments to
 * its parameter list. make_function checks the parameter order and records the positions of
 * positional, keyword-only, *args and **kwargs parameters in a FunctionData. It then creates a
 * garbage-collected object whose instance dict carries __name__, __qualname__, __signature__,
 * __defaults__ and related attributes. Each call enters fn_vectorcall, which runs bind to turn the
 * positional array and keyword names into an Args, and then hands that Args to spec.impl. Args
 * reads the bound values by index or by parameter name, using the same parameter vector.
 */
#include "orvane/function.hpp"

#include "orvane/errors.hpp"
#include "orvane/exit_guard.hpp"
#include "orvane/module.hpp"

#include <stdexcept>

namespace orvane {
namespace {

// Owned by one FunctionObject through a raw pointer and deleted in fn_dealloc. positional and
// kwonly hold indices into spec.params in declaration order.
struct FunctionData {
    FunctionSpec spec;
    std::vector<size_t> positional;  // indices of positional-or-keyword parameters
    std::vector<size_t> kwonly;      // indices of keyword-only parameters
    // -1 when there is no *args parameter; otherwise its index in spec.params. varkw follows the
    // same rule for **kwargs.
    long varargs = -1;
    long varkw = -1;
    // Number of positional-or-keyword parameters with defaults. make_function rejects a
    // non-default parameter after a default one, so these are always the last ones. The count only
    // shapes the "takes from N to M" message.
    size_t n_pos_defaults = 0;
    py::object qualname;  // str
};

// vectorcall, dict and weakrefs are found by the offsets set in function_type. data is null from
// allocation until the end of make_function.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    FunctionData* data;
};

// Each name goes through Python repr, so the quote style follows repr. For example, {"x","y","z"}
// gives 'x', 'y', and 'z'. An empty vector gives an empty string.
std::string quoted_list(const std::vector<std::string>& names) {
    // 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += py::repr(py::str(names[i])).cast<std::string>();
    }
    return out;
}

[[noreturn]] void type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

// Fills values and given in parameter order. The steps are: positionals, the surplus into *args,
// keywords by name, the **kwargs dict, the too-many-positionals check, then missing and default
// handling. The returned Args points at d.spec.params, so it must not outlive this FunctionData.
Args bind(const FunctionData& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Params& ps = d.spec.params;
    const std::string qn = d.spec.qualname;
    std::vector<py::object> values(ps.size());
    std::vector<bool> given(ps.size(), false);
    const size_t npos = d.positional.size();

    // ncopy is min(nargs, npos). The surplus goes to *args or triggers the error at the too-many
    // check.
    size_t ncopy = static_cast<size_t>(nargs) < npos ? static_cast<size_t>(nargs) : npos;
    for (size_t i = 0; i < ncopy; ++i) {
        values[d.positional[i]] = py::reinterpret_borrow<py::object>(args[i]);
        given[d.positional[i]] = true;
    }
    if (d.varargs >= 0) {
        // For example, npos=2 and nargs=5 give a 3-item tuple of args[2..4]. *args is always
        // marked given, even when the tuple is empty.
        py::tuple rest(static_cast<size_t>(nargs) > npos ? nargs - static_cast<Py_ssize_t>(npos) : 0);
        for (Py_ssize_t i = static_cast<Py_ssize_t>(npos); i < nargs; ++i)
            rest[static_cast<size_t>(i) - npos] = py::reinterpret_borrow<py::object>(args[i]);
        values[static_cast<size_t>(d.varargs)] = rest;
        given[static_cast<size_t>(d.varargs)] = true;
    }
    py::dict extra;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // In the vectorcall layout, keyword values follow the nargs positional values, in
            // kwnames order.
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) type_error(qn + "() keywords must be strings");
            Py_ssize_t klen = 0;
            const char* kc = PyUnicode_AsUTF8AndSize(key, &klen);
            if (!kc) {
                // Not encodable (a lone surrogate): it names no parameter, but **kwargs takes it.
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
                PyErr_Clear();
            }
            long found = -1;
            // Only named parameter kinds can match. The length-checked byte comparison keeps
            // embedded NULs significant. A null kc skips the loop, so found stays -1.
            for (size_t j = 0; kc && j < ps.size(); ++j) {
                if (ps[j].kind != Kind::PositionalOrKeyword && ps[j].kind != Kind::KeywordOnly) continue;
                if (ps[j].name.size() == static_cast<size_t>(klen) &&
                    ps[j].name.compare(0, std::string::npos, kc, static_cast<size_t>(klen)) == 0) {
                    found = static_cast<long>(j);
                    break;
                }
            }
            if (found < 0) {
                if (d.varkw >= 0) {
                    extra[key] = py::reinterpret_borrow<py::object>(value);
                    continue;
                }
                // '%S': the key's text as the interpreter shows it (any str, surrogates included).
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qn.c_str(), key);
                throw py::error_already_set();
            }
            // given is already set when the parameter was filled positionally or by an earlier
            // identical keyword.
            if (given[static_cast<size_t>(found)]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qn.c_str(), key);
                throw py::error_already_set();
            }
            values[static_cast<size_t>(found)] = py::reinterpret_borrow<py::object>(value);
            given[static_cast<size_t>(found)] = true;
        }
    }
    // Set even when empty, so Args::varkw always finds a dict here.
    if (d.varkw >= 0) {
        values[static_cast<size_t>(d.varkw)] = extra;
        given[static_cast<size_t>(d.varkw)] = true;
    }
    // Raised only after all keywords are processed, so an unexpected or repeated keyword is
    // reported first. For example, with f(a, b=1) called with 3 positionals: f() takes from 1 to 2
    // positional arguments but 3 were given. With f(a, *, k) called as f(1, 2, k=3): f() takes 1
    // positional argument but 2 positional arguments (and 1 keyword-only argument) were given.
    if (static_cast<size_t>(nargs) > npos && d.varargs < 0) {
        size_t kwonly_given = 0;
        for (size_t j : d.kwonly) if (given[j]) ++kwonly_given;
        std::string sig;
        bool plural;
        if (d.n_pos_defaults) {
            plural = true;
            sig = "from " + std::to_string(npos - d.n_pos_defaults) + " to " + std::to_string(npos);
        } else {
            plural = npos != 1;
            sig = std::to_string(npos);
        }
        std::string kwsig;
        if (kwonly_given) {
            kwsig = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                    std::to_string(kwonly_given) + " keyword-only argument" +
                    (kwonly_given != 1 ? "s" : "") + ")";
        }
        type_error(qn + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                   std::to_string(nargs) + kwsig + " " +
                   ((nargs == 1 && !kwonly_given) ? "was" : "were") + " given");
    }
    // Missing positionals are reported before missing keyword-only ones. The vector is reused at
    // the keyword-only step, where it is still empty because a non-empty one would have thrown
    // here.
    std::vector<std::string> missing;
    for (size_t j : d.positional)
        if (!given[j] && !ps[j].has_default) missing.push_back(ps[j].name);
    if (!missing.empty())
        type_error(qn + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    // Defaults are placed only after the missing check. The stored default object itself is shared
    // by every call.
    for (size_t j : d.positional)
        if (!given[j]) values[j] = ps[j].default_value;
    for (size_t j : d.kwonly)
        if (!given[j] && !ps[j].has_default) missing.push_back(ps[j].name);
    if (!missing.empty())
        type_error(qn + "() missing " + std::to_string(missing.size()) + " required keyword-only argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    for (size_t j : d.kwonly)
        if (!given[j]) values[j] = ps[j].default_value;
    return Args(&d.spec.params, std::move(values), std::move(given));
}

// PyVectorcall_NARGS strips the offset flag from nargsf. The counted guard lives through both
// binding and the impl call. Py_LeaveRecursiveCall sits outside the lambda so it pairs with the
// Enter whatever the lambda returns.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* r = guarded_call([&]() -> py::object {
        exit_guard::Call counted(f->data->spec.qualname.c_str());
        Args a = bind(*f->data, args, nargs, kwnames);
        return f->data->spec.impl(a);
    });
    Py_LeaveRecursiveCall();
    return r;
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<FunctionObject*>(self)->dict);
    return 0;
}

int fn_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->dict);
    return 0;
}

// The object is untracked first, so the collector never visits it half-destroyed. This also runs
// for an object abandoned inside make_function, which was never tracked and has null data.
// Deleting null does nothing.
void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    delete f->data;
    f->data = nullptr;
    Py_TYPE(self)->tp_free(self);
}

// Looked up on the class (obj null) or with None, it returns the function itself. On an instance
// it returns a bound method. Py_TPFLAGS_METHOD_DESCRIPTOR also lets method calls skip building
// that bound method.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// For example: <function Outer.f at 0x...>.
PyObject* fn_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %s at %p>", f->data->spec.qualname.c_str(), self);
}

PyObject* fn_reduce(PyObject* self, PyObject*) {
    // Pickled by reference: the unpickler finds the function again under module + qualname.
    PyObject* q = PyObject_GetAttrString(self, "__qualname__");
    // A new reference, or null with the error set; both suit a METH_NOARGS return.
    return q;
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built once, on the first call, inside a lambda-initialised static. If PyType_Ready throws, the
// static stays uninitialised and the next call tries again. tp_call set to PyVectorcall_Call
// routes ordinary calls through the per-object vectorcall slot. is_function depends on the tp_name
// string set here.
PyTypeObject* function_type() {
    static PyTypeObject* type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "orvane_libs.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        t.tp_traverse = fn_traverse;
        t.tp_clear = fn_clear;
        t.tp_dealloc = fn_dealloc;
        t.tp_descr_get = fn_descr_get;
        t.tp_repr = fn_repr;
        t.tp_methods = fn_methods;
        t.tp_getset = fn_getset;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

}  // namespace

const py::object& Args::operator[](size_t i) const {
    // The only bounds-checked accessor. Lookup by name goes through index, which returns a
    // parameter index. values_ has one slot per parameter.
    if (i >= values_.size()) throw std::out_of_range("argument index out of range");
    return values_[i];
}

// A linear search. An unknown name throws std::logic_error, not a Python exception.
size_t Args::index(const char* name) const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].name == name) return i;
    throw std::logic_error(std::string("no parameter named ") + name);
}

const py::object& Args::operator[](const char* name) const { return values_[index(name)]; }
bool Args::given(const char* name) const { return given_[index(name)]; }

// make_function allows at most one *args and one **kwargs parameter, so the first match is the
// only one. Without such a parameter, an empty container is returned.
py::tuple Args::varargs() const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].kind == Kind::VarPositional) return py::reinterpret_borrow<py::tuple>(values_[i]);
    return py::tuple();
}

py::dict Args::varkw() const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].kind == Kind::VarKeyword) return py::reinterpret_borrow<py::dict>(values_[i]);
    return py::dict();
}

// stage goes 0, then 1, then 2. A keyword-only parameter at stage 0 moves to 1, acting like a bare
// *. After that, a positional parameter or *args is rejected, while more keyword-only parameters
// are accepted. Parameters after **kwargs are all rejected.
py::object make_function(FunctionSpec spec) {
    auto data = std::make_unique<FunctionData>();
    // Validate the parameter list the way the compiler validates a def statement.
    int stage = 0;  // 0 positional, 1 after *args, 2 after **kwargs
    bool seen_default = false;
    for (size_t i = 0; i < spec.params.size(); ++i) {
        const P& p = spec.params[i];
        switch (p.kind) {
            case Kind::PositionalOrKeyword:
                if (stage != 0) throw std::logic_error(spec.qualname + ": positional parameter after *");
                if (p.has_default) { seen_default = true; ++data->n_pos_defaults; }
                else if (seen_default)
                    throw std::logic_error(spec.qualname + ": non-default parameter follows default");
                data->positional.push_back(i);
                break;
            case Kind::VarPositional:
                if (stage != 0) throw std::logic_error(spec.qualname + ": misplaced *args");
                data->varargs = static_cast<long>(i);
                stage = 1;
                break;
            case Kind::KeywordOnly:
                if (stage == 2) throw std::logic_error(spec.qualname + ": keyword-only after **kwargs");
                data->kwonly.push_back(i);
                stage = stage == 0 ? 1 : stage;
                break;
            case Kind::VarKeyword:
                if (stage == 2) throw std::logic_error(spec.qualname + ": two **kwargs");
                data->varkw = static_cast<long>(i);
                stage = 2;
                break;
        }
    }
    // PyObject_GC_New does not track the object. The fields are nulled before self takes
    // ownership, so a throw below deallocates cleanly.
    auto* obj = PyObject_GC_New(FunctionObject, function_type());
    if (!obj) throw py::error_already_set();
    obj->vectorcall = fn_vectorcall;
    obj->dict = nullptr;
    obj->weakrefs = nullptr;
    obj->data = nullptr;
    // self holds the only reference; any exception from here on frees obj through fn_dealloc.
    py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
    obj->dict = PyDict_New();
    if (!obj->dict) throw py::error_already_set();

    py::dict d = py::reinterpret_borrow<py::dict>(obj->dict);
    std::string name = spec.qualname;
    // The part after the last dot: "Outer.inner" gives "inner", and "f" stays "f".
    auto dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
    d["__name__"] = py::str(name);
    d["__qualname__"] = py::str(spec.qualname);
    d["__module__"] = py::str(spec.module);
    d["__doc__"] = spec.has_doc ? py::object(py::str(spec.doc)) : py::object(py::none());

    // One inspect.Parameter is built per parameter, with inspect's empty sentinel when there is no
    // default or annotation.
    py::object inspect = import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list sig_params;
    py::dict annotations;
    py::list defaults;
    py::dict kwdefaults;
    for (const P& p : spec.params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        if (p.kind == Kind::VarPositional) kind = "VAR_POSITIONAL";
        else if (p.kind == Kind::KeywordOnly) kind = "KEYWORD_ONLY";
        else if (p.kind == Kind::VarKeyword) kind = "VAR_KEYWORD";
        py::object def = p.has_default ? p.default_value : empty;
        py::object ann = p.annotation ? p.annotation : empty;
        sig_params.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = def,
                                    py::arg("annotation") = ann));
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
        // __defaults__ collects only positional-or-keyword defaults, in order; keyword-only
        // defaults go to __kwdefaults__. Each becomes None when it has no entries.
        if (p.has_default && p.kind == Kind::PositionalOrKeyword) defaults.append(p.default_value);
        if (p.has_default && p.kind == Kind::KeywordOnly) kwdefaults[py::str(p.name)] = p.default_value;
    }
    py::object ret = spec.return_annotation ? spec.return_annotation : py::object(inspect.attr("Signature").attr("empty"));
    if (spec.return_annotation) annotations["return"] = spec.return_annotation;
    d["__signature__"] = inspect.attr("Signature")(sig_params, py::arg("return_annotation") = ret);
    d["__annotations__"] = annotations;
    d["__defaults__"] = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    d["__kwdefaults__"] = kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults);
    // Set only for abstract specs, so other functions have no such attribute.
    if (spec.abstract) d["__isabstractmethod__"] = py::bool_(true);

    // Until the release below, data stays in the unique_ptr, so a throw during signature building
    // frees it.
    data->qualname = py::str(spec.qualname);
    data->spec = std::move(spec);
    obj->data = data.release();
    // Tracked only now: building the signature runs Python code, and the collector (gc.get_objects)
    // must never hand out a function object whose data is not set yet.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(obj));
    return self;
}

// A null doc leaves has_doc false, so __doc__ becomes None. The other spec fields keep their
// default values.
py::object make_function(const std::string& module, const std::string& qualname, Params params,
                         Impl impl, const char* doc) {
    FunctionSpec s;
    s.module = module;
    s.qualname = qualname;
    s.params = std::move(params);
    s.impl = std::move(impl);
    if (doc) { s.doc = doc; s.has_doc = true; }
    return make_function(std::move(s));
}

bool is_function(py::handle obj) {
    // Compares the type name text, so a null handle is false and any type with this exact tp_name
    // counts.
    return obj && std::string(Py_TYPE(obj.ptr())->tp_name) == "orvane_libs.function";
}

}  // namespace orvane
