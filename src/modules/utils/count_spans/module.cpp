// orvane_libs.utils.count_spans: the integer grid behind the integer hyper-parameters.
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;

namespace {

const char* const kUniformIntegersDoc =
    "This method returns an integer array of roughly evenly spaced integers including rmin and rmax.\n"
    "\n"
    "The step is (2 + rmax - rmin) / size rounded to the nearest integer (ties to even), at least 1;\n"
    "the list holds rmin, rmin + step, ... up to rmax, and ends with rmax.";

// operator.index(value), with a message naming the argument.
py::object as_index(const py::object& value, const char* arg) {
    // The check comes before conversion so that a float or text fails with a message naming the
    // argument; ints, bools and numpy integer scalars pass.
    if (!PyIndex_Check(value.ptr()))
        orvane::raise(PyExc_TypeError, std::string("uniform_integers() argument '") + arg +
                                           "' must be an integer, not " + ops::type_name(value));
    // PyNumber_Index returns a new reference, which is stolen below so it is released exactly
    // once.
    PyObject* r = PyNumber_Index(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object uniform_integers(const Args& a) {
    py::object rmin = as_index(a["rmin"], "rmin");
    py::object rmax = as_index(a["rmax"], "rmax");
    const py::object& size = a["size"];
    // size may be any non-complex number, a float included; a complex size is refused here because
    // comparing it with zero would raise.
    if (!PyNumber_Check(size.ptr()) || PyComplex_Check(size.ptr()))
        orvane::raise(PyExc_TypeError, "uniform_integers() argument 'size' must be a positive number, not " +
                                           ops::type_name(size));
    py::int_ zero(0);
    if (!ops::gt(size, zero))
        orvane::raise(PyExc_ValueError,
                      "uniform_integers() argument 'size' must be positive, got " + std::string(ops::str(size)));
    // rmin equal to rmax is allowed and yields a one-element list.
    if (ops::lt(rmax, rmin))
        orvane::raise(PyExc_ValueError, "uniform_integers() needs rmin <= rmax, got rmin=" +
                                            std::string(ops::str(rmin)) + ", rmax=" + std::string(ops::str(rmax)));

    py::int_ one(1);
    // Example: rmin=0, rmax=10, size=4 gives span 12, 12/4=3.0, step 3, range(0, 11, 3) = 0, 3, 6,
    // 9, and rmax 10 is appended. Since span is at least 2 and size is positive, the step is never
    // negative.
    py::object span = ops::sub(ops::add(py::int_(2), rmax), rmin);
    PyObject* q = PyNumber_TrueDivide(span.ptr(), size.ptr());
    if (!q) throw py::error_already_set();
    py::object step = orvane::import_from("builtins", "round")(py::reinterpret_steal<py::object>(q));
    // round gives 0 when span/size is below 0.5 (rmin=rmax=5, size=5: 2/5=0.4), and range would
    // raise on a zero step.
    if (ops::eq(step, zero)) step = one;

    // The stop is rmax + 1 so rmax is kept when it falls on the grid; rmin <= rmax makes the range
    // non-empty, so out[-1] below exists.
    py::object range = orvane::import_from("builtins", "range")(rmin, ops::add(rmax, one), step);
    py::list out(range);
    if (ops::ne(out[out.size() - 1], rmax)) out.append(rmax);
    return std::move(out);
}

}  // namespace

ORVANE_MODULE(count_spans, m) {
    orvane::ModuleFrame f(m);
    f.def("uniform_integers", {"rmin", "rmax", "size"}, uniform_integers, kUniformIntegersDoc);
}
