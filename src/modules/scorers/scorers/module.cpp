// orvane_libs.scorers.scorers: negated error metrics, larger is better.
#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
using orvane::Args;
using orvane::ops::add;
using orvane::ops::checked;
using orvane::ops::neg;
using orvane::ops::sub;

namespace {

// Computes a ** b with no modulus. The result passes through checked.
py::object power(py::handle a, py::handle b) {
    return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

// PyObject_Length returns -1 with an error set on failure, and this is rethrown as a C++
// exception.
Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

}  // namespace

ORVANE_MODULE(scorers, m) {
    orvane::ModuleFrame f(m);
    py::object np = f.import("numpy", "np");
    py::object mean_squared_error = f.import_from("sklearn.metrics", "mean_squared_error");

    // Computes -sqrt(mean((log(y_pred+1) - log(y_true+1))^2)). For example, y_true=[0] and
    // y_pred=[e-1] give a difference of 1, a mean of 1 and a result of -1.
    f.def("neg_root_mean_squared_log_error", {"y_true", "y_pred"}, [np](const Args& a) -> py::object {
        const py::object& y_true = a["y_true"];
        const py::object& y_pred = a["y_pred"];
        // The equal-length check is skipped when optimize_flag is set.
        if (!orvane::optimize_flag()) orvane::bare_assert(length(y_true) == length(y_pred));
        py::int_ one(1);
        py::object diff = sub(np.attr("log")(add(y_pred, one)), np.attr("log")(add(y_true, one)));
        py::object mean = np.attr("square")(diff).attr("mean")();
        return neg(power(mean, py::float_(0.5)));
    });

    // Negates the root of scikit-learn's mean squared error, so an MSE of 4 gives -2.
    f.def("neg_root_mean_squared_error", {"y_true", "y_pred"},
          [np, mean_squared_error](const Args& a) -> py::object {
        py::object mse = mean_squared_error(py::arg("y_true") = a["y_true"],
                                            py::arg("y_pred") = a["y_pred"]);
        return neg(np.attr("sqrt")(mse));
    });
}
