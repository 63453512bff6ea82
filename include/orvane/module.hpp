// Module frame helpers: binding imported names in order, module functions, constants and
// switches read at call time, and the one logger of the library.
#pragma once

#include "orvane/classes.hpp"
#include "orvane/function.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// Imports a module once per process and keeps it (imports that never change identity).
py::object import(const char* name);
// getattr(import(module), attr), cached the same way.
py::object import_from(const char* module, const char* attr);

// The logger named "orvane_libs", shared by every module that logs.
py::object logger();

// import numpy (cached like import()).
py::object numpy();

class LateCall;
namespace detail {
// The library's own functions of one module, by name.
using OwnFunctions = std::map<std::string, py::object>;
}  // namespace detail

// A module's namespace as its functions read it at the time of a call (the globals of Python
// code): module constants, imported modules and classes, and late-bound calls of functions.
class Globals {
public:
    Globals() = default;
    // globals()[name] now; NameError when the module does not have it.
    py::object operator[](const char* name) const;
    // The late-bound call of `name`, or of `owner.name` (see LateCall).
    LateCall late(const char* name) const;
    LateCall late(const char* owner, const char* name) const;

private:
    friend class ModuleFrame;
    friend class LateCall;
    py::object dict_;  // the module's __dict__
    std::shared_ptr<const detail::OwnFunctions> own_;
};

// A library function called by its module-level name at the time of the call, as Python code
// calls a global: `isin(X, refs)` calls whatever `numpy_isin` names in the module now, so that a
// caller who replaces the module attribute is honoured by every library function that calls it.
// While the name still holds the library's own function (the one the module defined under that
// name), `call` takes the native path instead and skips the Python call. Made by
// ModuleFrame::late; copies are cheap and may be kept in function closures.
class LateCall {
public:
    LateCall() = default;

    // True while the name holds the function the library defined under it.
    bool native() const;
    // What the name holds now (NameError when the module no longer has it).
    py::object target() const;
    // True when the name (and its owner) can be looked up now.
    bool bound() const;
    template <typename... A>
    py::object operator()(A&&... args) const {
        return target()(std::forward<A>(args)...);
    }
    // native_path() while the name holds the library's own function, else a call through the name
    // with `args`.
    template <typename Native, typename... A>
    py::object call(Native&& native_path, A&&... args) const {
        if (native()) return py::object(native_path());
        return target()(std::forward<A>(args)...);
    }
    const std::string& name() const { return label_; }

private:
    friend class Globals;
    Globals globals_;
    py::object owner_;   // set: the name is an attribute of globals()[owner_]
    py::str name_;
    std::string label_;  // "name" or "owner.name"
};

// Attributes `owner.name` recorded with the objects they hold at load. A shortcut that answers
// for library functions without calling them (several at once, across modules) holds only while
// every recorded attribute still holds its object: `intact()`.
class WatchedNames {
public:
    // Records what owner.name holds now, or `original`.
    void add(py::handle owner, const char* name);
    void add(py::handle owner, const char* name, py::object original);
    // True while every recorded attribute can be read and still is the recorded object.
    bool intact() const;

private:
    std::vector<std::pair<py::object, std::string>> places_;
    std::vector<py::object> originals_;
};

class ModuleFrame {
public:
    explicit ModuleFrame(py::module_ m);

    py::module_& module() { return m_; }
    const std::string& name() const { return name_; }

    // `import X as alias` / `from X import name as alias`, bound in the module now.
    py::object import(const char* module, const char* alias = nullptr);
    py::object import_from(const char* module, const char* attr, const char* alias = nullptr);
    // Binds the shared logger as the module attribute `logger`.
    py::object bind_logger(const char* alias = "logger");
    // A module constant or switch.
    void constant(const char* name, py::object value);
    // Reads a module attribute now (switches are read at call time, so callers can change them).
    py::object get(const char* name) const;
    bool flag(const char* name) const;

    // A module function, bound in the module under `name`.
    py::object def(const char* name, Params params, Impl impl, const char* doc = nullptr);
    py::object def(FunctionSpec spec);
    // A module function made now and bound later by bind(name) (modules that bind their names in
    // a published order other than that of their source files).
    py::object make(const char* name, Params params, Impl impl, const char* doc = nullptr);
    // Binds a function made by make() under its name; KeyError-like RuntimeError when unknown.
    void bind(const char* name);
    // Records `fn` as the library's own function under `name` (what late calls compare with).
    void own(const char* name, py::object fn);

    // The module's namespace as read at call time, to be kept by the module's functions.
    Globals globals() const;
    // The late-bound call of `name` in this module's namespace (a function of this module, or one
    // imported into it), and of `owner.name` where `owner` is a module or class bound in this
    // module (`late("cp", "is_categorical")`, `late("FCplus", "is_column_categorical")`). Only a
    // function of this module has a native path.
    LateCall late(const char* name) const { return globals().late(name); }
    LateCall late(const char* owner, const char* name) const { return globals().late(owner, name); }

    ClassBuilder cls(std::string name, py::tuple bases = py::tuple(), const char* doc = nullptr,
                     py::object metaclass = py::object());

private:
    py::module_ m_;
    std::string name_;
    std::shared_ptr<detail::OwnFunctions> own_ = std::make_shared<detail::OwnFunctions>();
};

}  // namespace orvane

namespace orvane::detail {
// Runs a module's body as the module's exec slot. An exception raised by the body (a failing
// import of a dependency, say) reaches the importer unchanged, as it would from Python source.
int exec_module(PyObject* module, void (*body)(pybind11::module_&)) noexcept;
}  // namespace orvane::detail

// The module definition declares that the module runs in the main interpreter only (the core's
// caches are process-wide); the import system knows the declaration from Python 3.12.
#if PY_VERSION_HEX >= 0x030C0000
#define ORVANE_MODULE_INTERPRETER_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define ORVANE_MODULE_INTERPRETER_SLOT
#endif

// Defines the entry point of an extension module (multi-phase initialisation):
//   ORVANE_MODULE(dtype_tools, m) { ... }
#define ORVANE_MODULE(name, variable)                                                           \
    static void orvane_body_##name(::pybind11::module_&);                                       \
    static int orvane_exec_##name(PyObject* pm) {                                               \
        return ::orvane::detail::exec_module(pm, &orvane_body_##name);                          \
    }                                                                                           \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                      \
        static PyModuleDef_Slot slots[] = {                                                     \
            {Py_mod_exec, reinterpret_cast<void*>(&orvane_exec_##name)},                        \
            ORVANE_MODULE_INTERPRETER_SLOT{0, nullptr}};                                         \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,     \
                                  nullptr, nullptr, nullptr};                                   \
        return PyModuleDef_Init(&def);                                                          \
    }                                                                                           \
    void orvane_body_##name(::pybind11::module_& variable)
