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
