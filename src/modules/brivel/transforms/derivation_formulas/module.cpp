// orvane_libs.brivel.transforms.derivation_formulas: plain formulas of whole columns (date parts,
// pair hash, distances, speed, cube, sigmoid). Numeric numpy columns, and series backed by them,
// go through fused native loops; everything else takes the numpy / pandas / SciPy route.
#include "orvane/core.hpp"
#include "orvane/kernels.hpp"
#include "orvane/numeric.hpp"
#include "orvane/object_ops.hpp"

#include "formulas.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
using orvane::Args;

ORVANE_MODULE(derivation_formulas, m) {
    orvane::ModuleFrame f(m);
    f.import("scipy");
    orvane::import("scipy.special");  // reachable as scipy.special from the module's scipy
    f.import("pandas", "pd");
    f.import("numpy", "np");
    py::module_ mod = m;

    f.def("date_extract", {"epoch"}, [mod](const Args& a) { return formulas::date_extract(mod, a["epoch"]); });
    f.def("dummyret2", {"x"}, [](const Args& a) -> py::object {
        PyObject* twice = PyNumber_Multiply(py::int_(2).ptr(), a["x"].ptr());
        if (!twice) throw py::error_already_set();
        return py::make_tuple(a["x"], py::reinterpret_steal<py::object>(twice));
    });
    f.def("hash_pair", {"x", "y"}, [mod](const Args& a) { return formulas::hash_pair(mod, a["x"], a["y"]); });
    f.def("distance", {"lat1", "long1", "lat2", "long2"}, [mod](const Args& a) {
        return formulas::distance(mod, a["lat1"], a["long1"], a["lat2"], a["long2"], false);
    });
    f.def("m_distance", {"lat1", "long1", "lat2", "long2"}, [mod](const Args& a) {
        return formulas::distance(mod, a["lat1"], a["long1"], a["lat2"], a["long2"], true);
    });
    f.def("speed", {"distance", "time1", "time2"}, [mod](const Args& a) {
        return formulas::speed(mod, a["distance"], a["time1"], a["time2"]);
    });
    f.def("cube", {"x"}, [mod](const Args& a) { return formulas::cube(mod, a["x"]); });
    f.def("sigmoid", {"x"}, [mod](const Args& a) { return formulas::sigmoid(mod, a["x"]); });
}
