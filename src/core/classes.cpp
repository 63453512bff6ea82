/*
 * Builds Python classes from native callables. A ClassBuilder fills a namespace dict with
 * __module__, __qualname__ and __doc__. Each method, abstractmethod, staticmethod, classmethod or
 * property call wraps a FunctionSpec through make_function and stores it, remembering its name so
 * that a following returns() can annotate it. build() calls the metaclass, type by default, with
 * name, bases and namespace, binds the class on the module and records it in ref_. super() and
 * abc_meta() fetch their builtins at call time.
 */
#include "orvane/classes.hpp"

#include "orvane/module.hpp"

namespace orvane {

py::object super(const ClassRef& cls, py::handle self) {
    return import_from("builtins", "super")(cls.get(), self);
}

py::object abc_meta() { return import_from("abc", "ABCMeta"); }

ClassBuilder::ClassBuilder(py::module_ module, std::string name, py::tuple bases, const char* doc,
                           py::object metaclass)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)),
      metaclass_(std::move(metaclass)) {
    // Read once here so that every spec carries the module name without another attribute lookup.
    module_name_ = module_.attr("__name__").cast<std::string>();
    ns_["__module__"] = py::str(module_name_);
    ns_["__qualname__"] = py::str(name_);
    ns_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

FunctionSpec ClassBuilder::spec(const char* name, Params params, Impl impl, const char* doc) const {
    FunctionSpec s;
    s.module = module_name_;
    // The qualified name is Class.method, e.g. Model.fit for a method fit on a class Model.
    s.qualname = name_ + "." + name;
    s.params = std::move(params);
    s.impl = std::move(impl);
    if (doc) { s.doc = doc; s.has_doc = true; }
    return s;
}

ClassBuilder& ClassBuilder::method(const char* name, Params params, Impl impl, const char* doc) {
    ns_[name] = make_function(spec(name, std::move(params), std::move(impl), doc));
    last_ = name;
    return *this;
}

ClassBuilder& ClassBuilder::abstractmethod(const char* name, Params params, Impl impl, const char* doc) {
    FunctionSpec s = spec(name, std::move(params), std::move(impl), doc);
    s.abstract = true;
    ns_[name] = make_function(std::move(s));
    last_ = name;
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, Params params, Impl impl, const char* doc) {
    ns_[name] = import_from("builtins", "staticmethod")(
        make_function(spec(name, std::move(params), std::move(impl), doc)));
    last_ = name;
    return *this;
}

ClassBuilder& ClassBuilder::classmethod(const char* name, Params params, Impl impl, const char* doc) {
    ns_[name] = import_from("builtins", "classmethod")(
        make_function(spec(name, std::move(params), std::move(impl), doc)));
    last_ = name;
    return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Impl getter, const char* doc) {
    py::object f = make_function(spec(name, {"self"}, std::move(getter), doc));
    ns_[name] = import_from("builtins", "property")(f);
    last_ = name;
    return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Impl getter, Impl setter, const char* doc) {
    py::object get = make_function(spec(name, {"self"}, std::move(getter), doc));
    py::object set = make_function(spec(name, {"self", "value"}, std::move(setter), nullptr));
    ns_[name] = import_from("builtins", "property")(get, set);
    last_ = name;
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    // Clears last_ so that a returns() right after a plain attribute throws instead of annotating
    // an earlier method.
    last_.clear();
    return *this;
}

ClassBuilder& ClassBuilder::returns(py::object annotation) {
    if (last_.empty()) throw std::logic_error("returns() needs a method before it");
    py::object f = ns_[last_.c_str()];
    // staticmethod and classmethod wrappers expose the wrapped function through __func__, and the
    // annotation goes on that function.
    if (py::hasattr(f, "__func__")) f = f.attr("__func__");
    f.attr("__annotations__")["return"] = annotation;
    py::object sig = f.attr("__signature__");
    // The signature is replaced as well, because inspect reports a function's __signature__ in
    // place of its annotations.
    f.attr("__signature__") = sig.attr("replace")(py::arg("return_annotation") = annotation);
    return *this;
}

py::object ClassBuilder::build() {
    py::object meta = metaclass_ ? metaclass_ : import_from("builtins", "type");
    py::object cls = meta(py::str(name_), bases_, ns_);
    // The class is published as a module attribute under its own name.
    module_.attr(name_.c_str()) = cls;
    ref_.set(cls);
    return cls;
}

}  // namespace orvane
