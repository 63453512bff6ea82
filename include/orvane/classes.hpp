// Building real Python classes from C++.
//
// A class is created at module load by calling its metaclass (type, or abc.ABCMeta) with the
// name, the Python bases and a namespace kept in definition order. Methods are function objects;
// static and class methods are wrapped in staticmethod/classmethod; class attributes are plain
// namespace entries. All instance state lives in the instance __dict__.
#pragma once

#include "orvane/function.hpp"

#include <memory>

namespace orvane {

// A reference to a class that is being built, for method bodies that need their own class
// (super(), class attributes). Valid once build() has run, which is before any method can run.
class ClassRef {
public:
    ClassRef() : cls_(std::make_shared<py::object>()) {}
    const py::object& operator*() const { return *cls_; }
    py::object get() const { return *cls_; }
    void set(py::object cls) const { *cls_ = std::move(cls); }

private:
    std::shared_ptr<py::object> cls_;
};

// super(cls, self): the proxy to the next class in self's method resolution order.
py::object super(const ClassRef& cls, py::handle self);

class ClassBuilder {
public:
    // `module` is the module object the class is defined in (its __name__ is the full import path);
    // `bases` Python classes; `metaclass` None/null for type.
    ClassBuilder(py::module_ module, std::string name, py::tuple bases = py::tuple(),
                 const char* doc = nullptr, py::object metaclass = py::object());

    ClassBuilder& method(const char* name, Params params, Impl impl, const char* doc = nullptr);
    // Abstract method: marked with __isabstractmethod__ = True (needs abc.ABCMeta to be enforced).
    ClassBuilder& abstractmethod(const char* name, Params params, Impl impl, const char* doc = nullptr);
    ClassBuilder& staticmethod(const char* name, Params params, Impl impl, const char* doc = nullptr);
    ClassBuilder& classmethod(const char* name, Params params, Impl impl, const char* doc = nullptr);
    // A read-only property whose getter is a function object taking self.
    ClassBuilder& property(const char* name, Impl getter, const char* doc = nullptr);
    // A property with a getter taking self and a setter taking (self, value).
    ClassBuilder& property(const char* name, Impl getter, Impl setter, const char* doc = nullptr);
    ClassBuilder& attr(const char* name, py::object value);
    // Function spec adjustments for the method added last (annotations of the result, etc.).
    ClassBuilder& returns(py::object annotation);

    const ClassRef& ref() const { return ref_; }
    std::string qualname(const char* member) const { return name_ + "." + member; }

    // Creates the class, binds it in the module under its name and fills ref().
    py::object build();

private:
    FunctionSpec spec(const char* name, Params params, Impl impl, const char* doc) const;
    py::module_ module_;
    std::string module_name_;
    std::string name_;
    py::tuple bases_;
    py::object metaclass_;
    py::dict ns_;
    ClassRef ref_;
    std::string last_;
};

// Abstract base metaclass and helpers.
py::object abc_meta();

}  // namespace orvane
