// Module frame helpers: binding imported names in order, module functions, constants and
// switches read at call time, and the one logger of the library.
#pragma once

#include "orvane/classes.hpp"
#include "orvane/function.hpp"

namespace orvane {

// Imports a module once per process and keeps it (imports that never change identity).
py::object import(const char* name);
// getattr(import(module), attr), cached the same way.
py::object import_from(const char* module, const char* attr);

// The logger named "orvane_libs", shared by every module that logs.
py::object logger();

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

    ClassBuilder cls(std::string name, py::tuple bases = py::tuple(), const char* doc = nullptr,
                     py::object metaclass = py::object());

private:
    py::module_ m_;
    std::string name_;
};

}  // namespace orvane

namespace orvane::detail {
// Runs a module's body as the module's exec slot. An exception raised by the body (a failing
// import of a dependency, say) reaches the importer unchanged, as it would from Python source.
int exec_module(PyObject* module, void (*body)(pybind11::module_&)) noexcept;
}  // namespace orvane::detail

// Defines the entry point of an extension module (multi-phase initialisation):
//   ORVANE_MODULE(dtype_tools, m) { ... }
#define ORVANE_MODULE(name, variable)                                                           \
    static void orvane_body_##name(::pybind11::module_&);                                       \
    static int orvane_exec_##name(PyObject* pm) {                                               \
        return ::orvane::detail::exec_module(pm, &orvane_body_##name);                          \
    }                                                                                           \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                      \
        static PyModuleDef_Slot slots[] = {                                                     \
            {Py_mod_exec, reinterpret_cast<void*>(&orvane_exec_##name)}, {0, nullptr}};        \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,     \
                                  nullptr, nullptr, nullptr};                                   \
        return PyModuleDef_Init(&def);                                                          \
    }                                                                                           \
    void orvane_body_##name(::pybind11::module_& variable)
