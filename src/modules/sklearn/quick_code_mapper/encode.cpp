// The ordinal encoding functions: distinct values, codes and values absent from the uniques,
// on the object path (set and dictionary lookups) and the array path (numpy's sorted-array
// operations).
#include "quick_code_mapper.hpp"

#include <vector>

namespace quick_code_mapper {

using orvane::Args;
using orvane::P;

// Compares `values.dtype` with Python's `object` type using `==`, which numpy dtypes support, so
// an object-dtype array gives 1. A failed comparison returns -1 and is rethrown as the pending
// Python error.
bool is_object_dtype(py::handle values) {
    py::object dtype = values.attr("dtype");
    int r = PyObject_RichCompareBool(dtype.ptr(), reinterpret_cast<PyObject*>(&PyBaseObject_Type), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

namespace {

py::object make_set(py::handle iterable) { return checked(PySet_New(iterable.ptr())); }

// PySet_Contains returns -1 on error, for example an unhashable item. That error is rethrown
// rather than read as "not found".
bool set_contains(py::handle set, py::handle item) {
    int r = PySet_Contains(set.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// {value: position} over `uniques` in iteration order (a repeated value keeps its later position).
py::dict table_from(py::handle uniques) {
    py::dict table;
    Py_ssize_t k = 0;
    for (py::handle u : uniques) {
        // Keys follow dict equality, so equal values share one slot. For uniques [1, 1.0] the
        // table is {1: 1}: the first key object stays, and its position is overwritten.
        if (PyDict_SetItem(table.ptr(), u.ptr(), py::int_(k).ptr()) < 0) throw py::error_already_set();
        ++k;
    }
    return table;
}

// numpy array of the codes, with the dtype numpy infers from them.
py::object codes_array(const std::vector<py::object>& codes) {
    std::vector<long long> ints;
    ints.reserve(codes.size());
    // An empty `codes` takes the list path, and `np.array([])` gives a float64 array rather than
    // int64.
    bool plain = !codes.empty();
    for (const py::object& c : codes) {
        // Exact ints only. bool and other int subclasses fall through, so numpy infers their dtype
        // itself.
        if (!PyLong_CheckExact(c.ptr())) { plain = false; break; }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(c.ptr(), &overflow);
        // A value beyond the long long range, or a conversion error, clears the error and falls
        // back to numpy's inference.
        if (overflow || (v == -1 && PyErr_Occurred())) { PyErr_Clear(); plain = false; break; }
        ints.push_back(v);
    }
    if (plain) {
        py::array_t<long long> out(static_cast<py::ssize_t>(ints.size()));
        std::copy(ints.begin(), ints.end(), out.mutable_data());
        return orvane::numpy().attr("asarray")(out, py::arg("dtype") = orvane::numpy().attr("int64"));
    }
    py::list l;
    for (const py::object& c : codes) l.append(c);
    return orvane::numpy().attr("array")(l);
}

}  // namespace

// Returns the values absent from `uniques` as a list. With `return_mask`, it returns (diff, mask),
// where the mask is True where a value of `values` is in `uniques`.
py::object check_unknown(py::handle values, py::handle uniques, bool return_mask) {
    py::object numpy = orvane::numpy();
    if (is_object_dtype(values)) {
        py::object uniques_set = make_set(uniques);
        // Set difference, so repeated unknowns appear once and in set order, not input order.
        py::object diff_set = checked(PyNumber_Subtract(make_set(values).ptr(), uniques_set.ptr()));
        py::list diff = checked(PySequence_List(diff_set.ptr()));
        if (!return_mask) return std::move(diff);
        py::object valid_mask;
        // The per-element mask is built only when something is missing. Otherwise every value is
        // known and an all-True mask of len(values) is enough.
        if (py::len(diff) > 0) {
            py::list flags;
            for (py::handle v : values) flags.append(py::bool_(set_contains(uniques_set, v)));
            valid_mask = numpy.attr("array")(flags);
        } else {
            valid_mask = numpy.attr("ones")(py::len(values), py::arg("dtype") = py::type::of(py::bool_()));
        }
        return py::make_tuple(diff, valid_mask);
    }
    py::object unique_values = numpy.attr("unique")(values);
    // `assume_unique=True` holds for `unique_values` because np.unique removes repeats. It also
    // requires `uniques` to hold no repeats.
    py::list diff = checked(PySequence_List(
        numpy.attr("setdiff1d")(unique_values, uniques, py::arg("assume_unique") = true).ptr()));
    if (!return_mask) return std::move(diff);
    py::object valid_mask;
    if (py::len(diff) > 0) {
        valid_mask = orvane::compat::numpy_in1d(values, uniques);
    } else {
        valid_mask = numpy.attr("ones")(py::len(values), py::arg("dtype") = py::type::of(py::bool_()));
    }
    return py::make_tuple(diff, valid_mask);
}

// With `uniques` None, `np.unique` supplies the sorted distinct values, plus the inverse codes
// when encoding. Given `uniques` are returned unchanged unless `encode` is set.
py::object encode_numpy(const Calls& c, py::handle values, py::handle uniques, bool encode, bool check) {
    py::object numpy = orvane::numpy();
    if (uniques.is_none()) {
        if (encode) return numpy.attr("unique")(values, py::arg("return_inverse") = true);
        return numpy.attr("unique")(values);
    }
    py::object u = py::reinterpret_borrow<py::object>(uniques);
    if (!encode) return u;
    if (check) {
        // Goes through `c.check_unknown`, so a replacement bound to the module-level name is the
        // one called.
        py::object diff = c.check_unknown.call([&] { return check_unknown(values, uniques, false); }, values, uniques);
        if (py::len(diff) > 0) {
            orvane::raise(PyExc_ValueError,
                          "y contains previously unseen labels: " + std::string(py::str(diff)));
        }
    }
    // Needs `uniques` sorted ascending. For uniques [2, 5, 9] and values [5, 9, 2] this gives [1,
    // 2, 0]. Unchecked, an unseen 7 would silently get 2.
    py::object encoded = numpy.attr("searchsorted")(uniques, values);
    return py::make_tuple(u, encoded);
}

py::object fast_encode_python(py::handle values, py::handle uniques_in, bool encode, py::handle table_in) {
    py::object uniques = py::reinterpret_borrow<py::object>(uniques_in);
    if (uniques.is_none()) {
        // Sorting mixed types that cannot be ordered, such as str with int, raises TypeError.
        // `fast_encode` rewords that error.
        py::list sorted_values = checked(PySequence_List(make_set(values).ptr()));
        if (PyList_Sort(sorted_values.ptr()) < 0) throw py::error_already_set();
        uniques = orvane::numpy().attr("array")(sorted_values, py::arg("dtype") = values.attr("dtype"));
    }
    if (!encode) return uniques;
    py::object table = py::reinterpret_borrow<py::object>(table_in);
    // An empty table counts as absent and is rebuilt from `uniques`.
    if (table.is_none() || !truth(table)) table = table_from(uniques);
    std::vector<py::object> codes;
    for (py::handle v : values) {
        // Returns a new reference or null, and any mapping can serve as `table`.
        PyObject* code = PyObject_GetItem(table.ptr(), v.ptr());
        if (!code) {
            py::error_already_set lookup_error;
            // Errors other than KeyError, such as an unhashable value, propagate unchanged. A
            // missing key becomes a ValueError naming it.
            if (!lookup_error.matches(PyExc_KeyError)) throw lookup_error;
            std::string text = py::str(orvane::exception_value(lookup_error));
            orvane::raise_in_context(PyExc_ValueError, "y contains previously unseen labels: " + text,
                                     lookup_error);
        }
        codes.push_back(py::reinterpret_steal<py::object>(code));
    }
    return py::make_tuple(uniques, codes_array(codes));
}

// Object arrays take the dict-lookup path. There `check` is not consulted: an unseen value always
// raises when encoding.
py::object fast_encode(const Calls& c, py::handle values, py::handle uniques, bool encode, bool check,
                       py::handle table) {
    if (is_object_dtype(values)) {
        try {
            return c.fast_encode_python.call([&] { return fast_encode_python(values, uniques, encode, table); },
                                             values, py::arg("uniques") = uniques, py::arg("encode") = encode,
                                             py::arg("table") = table);
        } catch (py::error_already_set& e) {
            // Only TypeError, from sorting or hashing the cells, is reworded.
            if (!e.matches(PyExc_TypeError)) throw;
            orvane::raise_in_context(PyExc_TypeError, "argument must be a string or number", e);
        }
    }
    return c.encode_numpy.call([&] { return encode_numpy(c, values, uniques, encode, check); }, values,
                               py::arg("uniques") = uniques, py::arg("encode") = encode,
                               py::arg("check_unknown") = check);
}

// The names registered here must match those `Calls` looks up late. The lambdas capture the shared
// `calls`, keeping it alive as long as the functions.
void add_functions(orvane::ModuleFrame& f, const CallsPtr& calls) {
    f.def("_original_encode_check_unknown", {"values", "uniques", P("return_mask", py::bool_(false))},
          [](const Args& a) { return check_unknown(a["values"], a["uniques"], truth(a["return_mask"])); });
    f.def("_original_encode_numpy",
          {"values", P("uniques", py::none()), P("encode", py::bool_(false)),
           P("check_unknown", py::bool_(true))},
          [calls](const Args& a) {
              return encode_numpy(*calls, a["values"], a["uniques"], truth(a["encode"]), truth(a["check_unknown"]));
          });
    f.def("_fast_encode_python",
          {"values", P("uniques", py::none()), P("encode", py::bool_(false)), P("table", py::none())},
          [](const Args& a) {
              return fast_encode_python(a["values"], a["uniques"], truth(a["encode"]), a["table"]);
          });
    f.def("_fast_encode",
          {"values", P("uniques", py::none()), P("encode", py::bool_(false)),
           P("check_unknown", py::bool_(true)), P("table", py::none())},
          [calls](const Args& a) {
              return fast_encode(*calls, a["values"], a["uniques"], truth(a["encode"]), truth(a["check_unknown"]),
                                 a["table"]);
          });
}

}  // namespace quick_code_mapper
