/*
 * Builds Python lists of numpy dtype names for the numeric, integer and float groups, maps a
 * category text to a list of type names through a data_utils object, and makes a column name
 * unique by appending random digits.
 */
#include "orvane/dtype_names.hpp"

#include "orvane/object_ops.hpp"

#include <initializer_list>

namespace orvane {
namespace {

// Each name becomes a Python str in a new list, so every call returns a fresh list that the caller
// may change.
py::list names(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* s : items) l.append(py::str(s));
    return l;
}

}  // namespace

py::list numeric_dtype_names() {
    return names({"intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16",
                  "int32", "int64", "short", "long", "longlong", "float16", "float32", "float64"});
}

py::list int_dtype_names() {
    return names({"intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16",
                  "int32", "int64", "short", "long", "longlong"});
}

py::list float_dtype_names() { return names({"float16", "float32", "float64"}); }

// "int" and "integer" both pick IntDataTypes; any other category, such as "bool", comes back as a
// one-item list holding the category itself.
py::object basic_dtype_names(py::handle data_utils, py::handle cat) {
    if (ops::eq(cat, py::str("numeric"))) return data_utils.attr("NumericDataTypes")();
    if (ops::eq(cat, py::str("float"))) return data_utils.attr("FloatDataTypes")();
    if (ops::eq(cat, py::str("int")) || ops::eq(cat, py::str("integer"))) return data_utils.attr("IntDataTypes")();
    py::list l;
    l.append(cat);
    return l;
}

// Each pass appends "-" and the text of randint(0, 9) until the name is no longer in `existing`,
// so "age" may become "age-3", then "age-3-7".
py::object unique_column_name(py::handle proposed, py::handle existing, py::handle randint) {
    py::object name = py::reinterpret_borrow<py::object>(proposed);
    while (ops::contains(existing, name)) {
        py::object digit = ops::str(randint(0, 9));
        name = ops::add(ops::add(name, py::str("-")), digit);
    }
    return name;
}

}  // namespace orvane
