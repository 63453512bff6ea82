// The library's narrow warning filter for pandas' parse of values of several UTC offsets.
#include "orvane/compat.hpp"

namespace orvane::compat {

void ignore_mixed_zones_warning(py::handle warnings) {
    py::dict kw;
    kw["message"] = ".*mixed time zones";
    kw["category"] = py::reinterpret_borrow<py::object>(PyExc_FutureWarning);
    warnings.attr("filterwarnings")("ignore", **kw);
}

}  // namespace orvane::compat
