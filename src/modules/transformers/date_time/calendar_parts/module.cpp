// orvane_libs.transformers.date_time.calendar_parts: the date-part column transformers. Each
// gives SmallDataColumnTransformer a conversion function that parses one column of dates once and
// returns one date part per row (a calendar field, a timestamp or the parsed values).
#include "orvane/core.hpp"
#include "orvane/dates.hpp"

namespace py = pybind11;
namespace dates = orvane::dates;
using orvane::Args;
using orvane::P;

namespace {

// One class to build: its Python name and the date part that its conversion function returns.
struct Member {
    const char* name;
    dates::Part part;
};

// In module order.
const Member kMembers[] = {
    {"DayExtractTransformer", dates::Part::Day},
    {"HourExtractTransformer", dates::Part::Hour},
    {"DayOfWeekExtractTransformer", dates::Part::DayOfWeek},
    {"DayOfYearExtractTransformer", dates::Part::DayOfYear},
    {"WeekExtractTransformer", dates::Part::Week},
    {"MonthExtractTransformer", dates::Part::Month},
    {"YearExtractTransformer", dates::Part::Year},
    {"SecondExtractTransformer", dates::Part::Second},
    {"MinuteExtractTransformer", dates::Part::Minute},
    {"DateToSecondsTransformer", dates::Part::DateToSeconds},
    {"DateToFloatTimestampTransformer", dates::Part::DateToFloatTimestamp},
    {"DateToTimestampTransformer", dates::Part::DateToTimestamp},
    {"TimestampExtractTransformer", dates::Part::Timestamp},
    {"FloatTimestampExtractTransformer", dates::Part::FloatTimestamp},
    {"DatetimeExtractTransformer", dates::Part::Datetime},
    {"FloatTimestampExtractTransformer32", dates::Part::FloatTimestamp32},
};

}  // namespace

// Builds one class for each entry of kMembers, in table order, each with
// SmallDataColumnTransformer as its only base.
ORVANE_MODULE(calendar_parts, m) {
    orvane::ModuleFrame f(m);
    f.import("numpy", "np");
    f.import("pandas", "pd");
    py::object base = f.import_from("orvane_libs.transformers.tiny_column_runner", "SmallDataColumnTransformer");
    f.import_from("datetime", "datetime");
    // Captured by value into every __init__, so each conversion function is created under this
    // module's name.
    const std::string module_name = f.name();

    for (const Member& member : kMembers) {
        auto c = f.cls(member.name, py::make_tuple(base));
        orvane::ClassRef r = c.ref();
        // Copied by value into the lambdas: each class keeps its own part, so
        // YearExtractTransformer's functions always return dates::Part::Year.
        const dates::Part part = member.part;
        // The qualified name Python would give a lambda defined in the class's __init__, for
        // example "DayExtractTransformer.__init__.<locals>.<lambda>".
        const std::string func_qualname = std::string(member.name) + ".__init__.<locals>.<lambda>";
        c.method("__init__", {"self", P::varargs(), P::varkw()}, [r, part, module_name, func_qualname](const Args& a) -> py::object {
            // A new conversion function per object; it holds nothing of the object.
            py::object func = orvane::make_function(module_name, func_qualname, {"column"}, [part](const Args& fa) -> py::object {
                const py::object& column = fa["column"];
                // The column is parsed once per call, and the flag passed to parse is true only
                // for the Datetime part.
                dates::Parsed parsed = dates::parse(column, part == dates::Part::Datetime);
                return dates::part(parsed, part, column);
            });
            py::tuple rest = a.varargs();
            py::list args;
            // The conversion function goes first, so the base __init__ gets it as its first
            // positional argument, followed by the caller's own positional arguments in order.
            args.append(func);
            for (py::handle h : rest) args.append(h);
            // super() starts from this class's reference, and the caller's keyword arguments are
            // passed on unchanged.
            orvane::super(r, a["self"]).attr("__init__")(*py::tuple(args), **a.varkw());
            return py::none();
        });
        // Each loop pass finishes its class here, once __init__ has been added.
        c.build();
    }
}
