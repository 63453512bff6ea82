// orvane_libs.transformers.date_time.calendar_aggregates: apply_date_aggregations, which appends
// the selected date parts of every date column in a fixed order, deletes the source columns on
// request and names the new columns in a copy of the header list.
//
// The work is the core's (orvane/dates.hpp, apply_aggregations), with the date-part classes
// bound in this module.
#include "orvane/core.hpp"
#include "orvane/dates.hpp"
#include "orvane/object_ops.hpp"

namespace py = pybind11;
namespace ops = orvane::ops;
namespace dates = orvane::dates;
using orvane::Args;
using orvane::P;

namespace {

// Names of the date-part classes imported from calendar_parts; each is bound into this module at
// load, and the object bound then is kept in originals under the same name.
const char* const kImported[] = {
    "DatetimeExtractTransformer", "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
    "DayExtractTransformer", "DayOfWeekExtractTransformer", "DayOfYearExtractTransformer",
    "FloatTimestampExtractTransformer", "FloatTimestampExtractTransformer32", "HourExtractTransformer",
    "MinuteExtractTransformer", "MonthExtractTransformer", "SecondExtractTransformer",
    "TimestampExtractTransformer", "WeekExtractTransformer", "YearExtractTransformer",
};

const char* const kDoc =
    "Transform date columns from X based on date_column_indices.\n"
    "Transformations that could be applied (options):\n"
    "- 'Datetime'\n- 'DateToFloatTimestamp'\n- 'DateToTimestamp'\n- 'Timestamp'\n- 'FloatTimestamp'\n"
    "- 'Year'\n- 'Month'\n- 'Week'\n- 'DayOfYear'\n- 'DayOfMonth'\n- 'DayOfWeek'\n- 'Hour'\n- 'Minute'\n"
    "- 'Second'\n"
    "\n"
    "or:\n"
    "- 'all' that indicates that all transformations should be applied.";

}  // namespace

ORVANE_MODULE(calendar_aggregates, m) {
    orvane::ModuleFrame f(m);
    py::list all_names;
    all_names.append("apply_date_aggregations");
    // Only apply_date_aggregations is listed in __all__, so a star import takes just the function
    // and not the imported classes.
    f.constant("__all__", all_names);
    f.import("logging");
    py::object List = f.import_from("typing", "List");
    py::object Tuple = f.import_from("typing", "Tuple");
    py::object np = f.import("numpy", "np");
    py::dict originals;
    for (const char* name : kImported)
        originals[py::str(name)] = f.import_from("orvane_libs.transformers.date_time.calendar_parts", name);
    f.bind_logger();
    // The impl captures mod and looks names up on it at call time, so a class rebound on the
    // module later is what the identity test below compares.
    py::module_ mod = m;

    py::object builtins = orvane::import("builtins");
    py::object str_t = builtins.attr("str"), int_t = builtins.attr("int"), bool_t = builtins.attr("bool");
    py::object ndarray = np.attr("ndarray");

    orvane::FunctionSpec spec;
    spec.module = f.name();
    spec.qualname = "apply_date_aggregations";
    // Defaults: delete_source_columns, one_timestamp_type_flag and float32_processing_flag are
    // True, and column_headers_list is None.
    spec.params = {P("X").ann(ndarray), P("date_column_indices").ann(List[int_t]), P("options").ann(List[str_t]),
                   P("delete_source_columns", py::bool_(true)).ann(bool_t),
                   P("column_headers_list", py::none()).ann(List[str_t]),
                   P("one_timestamp_type_flag", py::bool_(true)).ann(bool_t),
                   P("float32_processing_flag", py::bool_(true)).ann(bool_t)};
    spec.doc = kDoc;
    spec.has_doc = true;
    // Annotated as Tuple[ndarray, list], matching the (Y, H) pair the impl returns.
    spec.return_annotation = Tuple[py::make_tuple(ndarray, builtins.attr("list"))];
    // Each argument is copied into the AggregationCall as given, with no conversion here; the
    // core's apply_aggregations does all checking and work.
    spec.impl = [mod, originals](const Args& a) -> py::object {
        dates::AggregationCall call;
        call.X = a["X"];
        call.date_column_indices = a["date_column_indices"];
        call.options = a["options"];
        call.delete_source_columns = a["delete_source_columns"];
        call.column_headers_list = a["column_headers_list"];
        call.one_timestamp_type_flag = a["one_timestamp_type_flag"];
        call.float32_processing_flag = a["float32_processing_flag"];
        call.module = mod;
        // Tells the core, per class name, whether the module's current binding is the very object
        // imported at load (identity, not equality); the captured references point at the impl's
        // own copies, which outlive call.
        call.library_class = [&mod, &originals](const char* name) -> bool {
            py::object bound = mod.attr(name), original = originals[py::str(name)];
            return bound.is(original);
        };
        // Y is the resulting table and H the copied header list, returned as a pair.
        dates::AggregationResult r = dates::apply_aggregations(call);
        return py::make_tuple(r.Y, r.H);
    };
    f.def(std::move(spec));
}
