#include "orvane/module.hpp"

#include "orvane/exit_guard.hpp"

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

}  // namespace

py::object import(const char* name) {
    auto& c = cache();
    auto it = c.find(name);
    if (it != c.end()) return it->second;
    py::object m = py::module_::import(name);
    c.emplace(name, m);
    return m;
}

py::object import_from(const char* module, const char* attr) {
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
    auto it = c.find("<logger>");
    if (it != c.end()) return it->second;
    py::object logging = import("logging");
    py::object l = logging.attr("getLogger")("orvane_libs");
    // A library's logger: without a handler configured by the application, records go nowhere
    // (not to the interpreter's last-resort handler on stderr).
    l.attr("addHandler")(logging.attr("NullHandler")());
    c.emplace("<logger>", l);
    return l;
}

ModuleFrame::ModuleFrame(py::module_ m) : m_(std::move(m)) {
    name_ = m_.attr("__name__").cast<std::string>();
}

py::object ModuleFrame::import(const char* module, const char* alias) {
    py::object mod = py::module_::import(module);
    std::string a = alias ? alias : module;
    if (!alias) {
        // `import a.b` binds `a`
        auto dot = a.find('.');
        if (dot != std::string::npos) {
            a = a.substr(0, dot);
            mod = py::module_::import(a.c_str());
        }
    }
    m_.attr(a.c_str()) = mod;
    return mod;
}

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

bool ModuleFrame::flag(const char* name) const {
    int r = PyObject_IsTrue(m_.attr(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object ModuleFrame::def(const char* name, Params params, Impl impl, const char* doc) {
    py::object f = make_function(name_, name, std::move(params), std::move(impl), doc);
    m_.attr(name) = f;
    return f;
}

py::object ModuleFrame::def(FunctionSpec spec) {
    spec.module = name_;
    std::string n = spec.qualname;
    py::object f = make_function(std::move(spec));
    m_.attr(n.c_str()) = f;
    return f;
}

ClassBuilder ModuleFrame::cls(std::string name, py::tuple bases, const char* doc, py::object metaclass) {
    return ClassBuilder(m_, std::move(name), std::move(bases), doc, std::move(metaclass));
}

}  // namespace orvane

namespace orvane::detail {

int exec_module(PyObject* module, void (*body)(pybind11::module_&)) noexcept {
    try {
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
