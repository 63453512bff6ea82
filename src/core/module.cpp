/*
 * Gives native extension modules a Python-like module layer. It keeps a process-wide cache of
 * imported modules, names and the library logger. A ModuleFrame binds imports, constants,
 * functions and classes into the module being initialised. Globals and LateCall read the module's
 * namespace at call time, so a name rebound from Python is seen. WatchedNames notes the objects
 * found at given attributes and later checks that they are still there. Functions made through a
 * frame are recorded in a map that globals() hands to each Globals, and LateCall::native uses it
 * to tell a still-native function from a replacement.
 */
#include "orvane/module.hpp"

#include "orvane/errors.hpp"
#include "orvane/exit_guard.hpp"
#include "orvane/object_ops.hpp"

#include <map>
#include <mutex>
#include <string>

namespace orvane {
namespace {

// Imported modules and names live as long as the process: the handles are deliberately leaked so
// that no reference is dropped after the interpreter has finalised.
std::map<std::string, py::object>& cache() {
    static auto* c = new std::map<std::string, py::object>();
    return *c;
}

const char* const kLoggerName = "orvane_libs";

}  // namespace

// Returns the cached module when the name was imported before; otherwise it imports and caches it.
// An import that throws caches nothing, so a later call tries again.
py::object import(const char* name) {
    auto& c = cache();
    auto it = c.find(name);
    if (it != c.end()) return it->second;
    py::object m = py::module_::import(name);
    c.emplace(name, m);
    return m;
}

py::object import_from(const char* module, const char* attr) {
    // Keyed as "module:attr", apart from plain module names. The module itself goes through
    // import() and is cached too, so import_from("builtins", "len") leaves both "builtins" and
    // "builtins:len" in the cache. The attribute is read once and served from the cache
    // afterwards, even if the module later rebinds it.
    std::string key = std::string(module) + ":" + attr;
    auto& c = cache();
    auto it = c.find(key);
    if (it != c.end()) return it->second;
    py::object v = import(module).attr(attr);
    c.emplace(key, v);
    return v;
}

py::object logger() {
    auto& c = cache();
    // The logger is cached under "<logger>", so the handler scan below runs at most once per cache
    // once it succeeds.
    auto it = c.find("<logger>");
    if (it != c.end()) return it->second;
    py::object logging = import("logging");
    py::object l = logging.attr("getLogger")(kLoggerName);
    // A library's logger: without a handler configured by the application, records go nowhere
    // (not to the interpreter's last-resort handler on stderr). Every extension module holds its
    // own copy of this cache, so the handler is named and added by the first module loaded only.
    py::object null_handler = logging.attr("NullHandler");
    bool ours = false;
    for (py::handle h : py::list(l.attr("handlers"))) {  // a copy: reading a handler runs its code
        // Only a NullHandler carrying the library's logger name counts, so a NullHandler the
        // application added under another name does not stop this one from being added.
        if (py::isinstance(h, null_handler) && ops::eq_text(py::getattr(h, "name", py::none()), kLoggerName)) {
            ours = true;
            break;
        }
    }
    if (!ours) {
        py::object handler = null_handler();
        // The name is what the scan above looks for, so a module loaded later finds this handler
        // and adds none.
        handler.attr("set_name")(kLoggerName);
        l.attr("addHandler")(handler);
    }
    c.emplace("<logger>", l);
    return l;
}

py::object numpy() { return import("numpy"); }

namespace {

// The object `key` names in `dict`, borrowed; null when absent (no error set).
PyObject* lookup(PyObject* dict, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    // A null result has two meanings: with an error set, the lookup itself failed (a key whose
    // hash raised, for one); with none set, the key is just absent.
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

[[noreturn]] void name_error(PyObject* key) {
    py::str k = py::reinterpret_borrow<py::str>(key);
    // The same message Python gives for an unknown global.
    raise(PyExc_NameError, "name '" + k.cast<std::string>() + "' is not defined");
}

}  // namespace

py::object Globals::operator[](const char* name) const {
    // dict_ is filled by ModuleFrame::globals; a Globals without it raises here instead of reading
    // through a null pointer.
    if (!dict_) raise(PyExc_RuntimeError, "module namespace used before it was set up");
    py::str key(name);
    PyObject* v = lookup(dict_.ptr(), key.ptr());
    if (!v) name_error(key.ptr());
    // The dict entry is borrowed; borrowing adds a reference, so the returned object outlives a
    // later rebinding of the name.
    return py::reinterpret_borrow<py::object>(v);
}

// Nothing is resolved here. The LateCall keeps a copy of this Globals and the name, and target()
// looks the name up on each use; label_ is the key into the own map of made functions.
LateCall Globals::late(const char* name) const {
    LateCall c;
    c.globals_ = *this;
    c.name_ = py::str(name);
    c.label_ = name;
    return c;
}

// The label joins owner and name, so late("np", "mean") is labelled "np.mean"; a call with an
// owner is never reported native.
LateCall Globals::late(const char* owner, const char* name) const {
    LateCall c = late(name);
    c.owner_ = py::str(owner);
    c.label_ = std::string(owner) + "." + name;
    return c;
}

// True only for an unqualified name whose current binding in the module dict is the very object
// recorded under that label when the frame made it. A name rebound from Python or absent gives
// false, as does a Globals with no own map; identity, not equality, decides.
bool LateCall::native() const {
    const auto& own = globals_.own_;
    if (!own || owner_) return false;
    auto it = own->find(label_);
    if (it == own->end()) return false;
    return lookup(globals_.dict_.ptr(), name_.ptr()) == it->second.ptr();
}

// Tells whether target() would find something, without raising NameError. For a qualified call the
// owner must be bound and have the attribute; errors other than a missing attribute still
// propagate from has_attr.
bool LateCall::bound() const {
    PyObject* dict = globals_.dict_.ptr();
    if (!dict) return false;
    if (!owner_) return lookup(dict, name_.ptr()) != nullptr;
    PyObject* owner = lookup(dict, owner_.ptr());
    return owner && ops::has_attr(owner, name_.cast<std::string>().c_str());
}

// Resolved on every call, so the current binding is used. Unlike bound(), a missing owner or name
// raises NameError, and the owner's attribute is fetched anew each time.
py::object LateCall::target() const {
    PyObject* dict = globals_.dict_.ptr();
    if (!dict) raise(PyExc_RuntimeError, "late-bound call used before it was set up");
    if (owner_) {
        PyObject* owner = lookup(dict, owner_.ptr());
        if (!owner) name_error(owner_.ptr());
        return ops::checked(PyObject_GetAttr(owner, name_.ptr()));
    }
    PyObject* v = lookup(dict, name_.ptr());
    if (!v) name_error(name_.ptr());
    return py::reinterpret_borrow<py::object>(v);
}

// name_ is read once here and becomes the defining module of every function this frame makes.
ModuleFrame::ModuleFrame(py::module_ m) : m_(std::move(m)) {
    name_ = m_.attr("__name__").cast<std::string>();
}

// Imports the named module, loading a dotted submodule too, and binds it in the module. With an
// alias, the alias names the full module, as in `import a.b as c`. Frame imports go to the import
// system directly, not the process cache.
py::object ModuleFrame::import(const char* module, const char* alias) {
    py::object mod = py::module_::import(module);
    std::string a = alias ? alias : module;
    if (!alias) {
        // `import a.b` binds `a`
        auto dot = a.find('.');
        // For example "os.path" with no alias imports os.path, then binds "os" to the top package,
        // which holds the submodule as an attribute.
        if (dot != std::string::npos) {
            a = a.substr(0, dot);
            mod = py::module_::import(a.c_str());
        }
    }
    m_.attr(a.c_str()) = mod;
    return mod;
}

// Works like `from module import attr [as alias]`; the value is bound once and does not follow
// later changes in the source module.
py::object ModuleFrame::import_from(const char* module, const char* attr, const char* alias) {
    py::object v = py::module_::import(module).attr(attr);
    m_.attr(alias ? alias : attr) = v;
    return v;
}

py::object ModuleFrame::bind_logger(const char* alias) {
    py::object l = logger();
    m_.attr(alias) = l;
    return l;
}

void ModuleFrame::constant(const char* name, py::object value) { m_.attr(name) = std::move(value); }

py::object ModuleFrame::get(const char* name) const { return m_.attr(name); }

// Python truth of the attribute; a __bool__ that raises comes back as error_already_set.
bool ModuleFrame::flag(const char* name) const {
    int r = PyObject_IsTrue(m_.attr(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object ModuleFrame::def(const char* name, Params params, Impl impl, const char* doc) {
    py::object f = make(name, std::move(params), std::move(impl), doc);
    m_.attr(name) = f;
    return f;
}

// The qualname is copied before spec is moved into make_function, and it serves as both the own
// key and the attribute name. spec.module is overwritten with this module's name.
py::object ModuleFrame::def(FunctionSpec spec) {
    spec.module = name_;
    std::string n = spec.qualname;
    py::object f = make_function(std::move(spec));
    own(n.c_str(), f);
    m_.attr(n.c_str()) = f;
    return f;
}

// Makes and records a function without binding it. bind() can bind it later, and a LateCall
// labelled with this name can compare it with the namespace.
py::object ModuleFrame::make(const char* name, Params params, Impl impl, const char* doc) {
    py::object f = make_function(name_, name, std::move(params), std::move(impl), doc);
    own(name, f);
    return f;
}

// A later function under the same name replaces the earlier entry.
void ModuleFrame::own(const char* name, py::object fn) { (*own_)[name] = std::move(fn); }

// Needs a prior make() or def() under this name; otherwise it raises RuntimeError.
void ModuleFrame::bind(const char* name) {
    auto it = own_->find(name);
    if (it == own_->end()) raise(PyExc_RuntimeError, std::string("no function '") + name + "' was made to bind");
    m_.attr(name) = it->second;
}

Globals ModuleFrame::globals() const {
    Globals g;
    // PyModule_GetDict returns a borrowed reference; borrowing it here adds one, so the Globals
    // keeps the dict alive. The own map is shared through its pointer, so functions made after
    // this call are still seen.
    g.dict_ = py::reinterpret_borrow<py::object>(PyModule_GetDict(m_.ptr()));
    g.own_ = own_;
    return g;
}

ClassBuilder ModuleFrame::cls(std::string name, py::tuple bases, const char* doc, py::object metaclass) {
    return ClassBuilder(m_, std::move(name), std::move(bases), doc, std::move(metaclass));
}

// Records the object found at owner.name now; a missing attribute raises here.
void WatchedNames::add(py::handle owner, const char* name) { add(owner, name, py::getattr(owner, name)); }

void WatchedNames::add(py::handle owner, const char* name, py::object original) {
    places_.emplace_back(py::reinterpret_borrow<py::object>(owner), name);
    originals_.push_back(std::move(original));
}

// Each watched place must still hold the identical object noted by add(). A place whose attribute
// can no longer be read counts as changed, and that lookup error is cleared. With nothing watched,
// the answer is true.
bool WatchedNames::intact() const {
    for (std::size_t i = 0; i < places_.size(); ++i) {
        PyObject* now = PyObject_GetAttrString(places_[i].first.ptr(), places_[i].second.c_str());
        if (!now) {
            PyErr_Clear();
            return false;
        }
        const bool same = now == originals_[i].ptr();
        Py_DECREF(now);
        if (!same) return false;
    }
    return true;
}

}  // namespace orvane

namespace orvane::detail {

// Body of a module's exec step: returns 0 on success, or -1 with a Python error set, and lets no
// C++ exception escape.
int exec_module(PyObject* module, void (*body)(pybind11::module_&)) noexcept {
    try {
        // The core keeps process-wide caches of interpreter objects (imported modules, types,
        // interned names), valid in the main interpreter only. From Python 3.12 the module
        // definition says so and the import system refuses; before, the check is made here.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            PyErr_SetString(PyExc_ImportError, "orvane_libs modules do not support sub-interpreters");
            return -1;
        }
        auto m = py::reinterpret_borrow<py::module_>(module);
        exit_guard::install();
        body(m);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "unknown C++ exception while loading the module");
    }
    return -1;
}

}  // namespace orvane::detail
