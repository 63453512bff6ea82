// Date columns: one parse per column (a native reader for the unambiguous ISO forms whose result
// equals pandas', pandas' to_datetime for everything else), then the calendar parts of every
// value extracted natively with the civil-date kernel.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orvane::dates {
namespace py = pybind11;

// One parsed column: nanoseconds since 1970-01-01 00:00:00 UTC (INT64_MIN for a missing value),
// and the same instants in the wall-clock time of the column's zone (equal for naive values).
struct Parsed {
    std::vector<std::int64_t> utc;
    std::vector<std::int64_t> wall;
    bool aware = false;
    bool has_nat = false;
    py::object index;  // pandas' DatetimeIndex (or Index of Timestamps) when pandas parsed the column (else null)
    // Every calendar field of every value, when prepare_fields() made them in one pass.
    std::shared_ptr<const std::array<std::vector<std::int32_t>, 9>> fields;
};

// Parses a column the way pandas.to_datetime(column) does (with the mixed-format retry of the
// compatibility layer). `need_index`: the caller needs pandas' DatetimeIndex itself.
// A column whose values state different UTC offsets is aware: its instants in UTC, and as
// wall-clock time the local time each value states (its index, when pandas parsed it, is
// pandas' Index of each value's own Timestamp).
Parsed parse(py::handle column, bool need_index = false);

// What the native reader met in a column it read: the kinds of missing cells and the length of
// the shortest text.
struct NativeInfo {
    bool has_none = false;
    bool has_nan = false;
    bool has_empty = false;
    bool has_nat = false;  // pandas' NaT (among Timestamp or datetime cells)
    std::size_t min_len = static_cast<std::size_t>(-1);
};

// True when the native reader alone reads the column (a 1-D object array or a pandas series
// of objects, or a 1-D datetime64 array): pandas' to_datetime then accepts it, with the same
// result. The forms it reads: ISO dates and date-times of one layout (with a UTC offset, which
// may differ between values, or 'Z', or none), m/d/yyyy when pandas reads the first value month
// first, Timestamp and datetime cells of one
// time zone (or none: zone objects pandas takes as one zone and that are equal, or the objects of
// one pytz zone), and datetime64 values of a unit from years to nanoseconds in either byte order.
bool parsed_natively(py::handle column, NativeInfo* info = nullptr);

// What the native reader met in a 1-D object column it read before and whose cells are still
// the very objects it read (false when there is no such read at hand).
bool cached_read_info(py::handle column, NativeInfo& info);

// Marks a library call whose steps share the native reads of date columns (detection, then a
// fit's aggregation). While one is open the reads are kept for the call's later steps; when the
// outermost one ends, the reads kept for later calls are cut back to a few MiB. Outside any,
// that bound holds at once. GIL held.
class ReadScope {
public:
    ReadScope();
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
};

// The native reader alone: true (with `p` filled) when it reads the whole column.
bool parse_natively(py::handle column, Parsed& p);

// pandas.to_datetime(column) with all defaults (pandas_to_datetime: no retry, pandas' own result
// or error) for a column of one zone or none, in nanoseconds. For a column whose values state
// several UTC offsets (texts of local times across a daylight-saving change, which pandas gives as
// each text's own Timestamp), and for texts pandas 2 refuses where the date detection takes them
// (texts of an offset beside texts without one, ISO 8601 texts whose layouts differ): null, with
// `several` filled by parse(column). A value outside the nanosecond range raises
// OutOfBoundsDatetime; every error about one value names it and its row.
py::object to_datetime_or_several(py::handle column, Parsed& several);

enum class Field { Year, Month, Day, Hour, Minute, Second, DayOfWeek, DayOfYear, Week };

// Computes every calendar field of the column in one pass, for field() to read (for callers
// that take several fields of one column).
void prepare_fields(Parsed& p);
// A calendar field in wall-clock time: int32, or float64 with NaN at missing values.
py::object field(const Parsed& p, Field f);
// Nanoseconds since the epoch (UTC) as int64, INT64_MIN at missing values.
py::object nanos_int64(const Parsed& p);
// The same as float64, NaN at missing values.
py::object nanos_float64(const Parsed& p);
// Seconds since the epoch as float64 (naive values only; TypeError for zoned values, which
// cannot be set against the naive epoch), NaN at missing values.
py::object seconds_float64(const Parsed& p);
// Seconds of the wall-clock time since 1970-01-01 00:00:00 as float32, NaN at missing values.
py::object wall_seconds_float32(const Parsed& p);
// pandas' DatetimeIndex of the column.
py::object datetime_index(py::handle column);

// How a read of a column that pandas 2 refuses because its values mix forms (its error suggests
// format='mixed') is tried again: not at all (pandas' own error), per value ("mixed"), with any
// ISO 8601 layout per value ("ISO8601"), or both in turn (see compat::to_datetime_retried).
enum class Retry { None, Mixed, Iso, IsoThenMixed };

// pandas.to_datetime(column) with its defaults (utc=True with `utc`), tried again as `retry`
// asks, exactly as pandas gives it (a series for a series, an Index otherwise) or raises it, but
// without pandas' warnings about how the library calls it, and without touching the process's
// warning filters: pandas is given the format it would infer itself (compat::inferred_format),
// and texts that state several zones, which pandas gives as each value in its own zone with a
// FutureWarning that such columns will need utc=True, are read with utc=True and each value shown
// in the zone its text states (the offset of its designator, read here, or the zone pandas reads
// in one text of each last word). Where a column's zones cannot be told apart that way (cells
// that are not texts beside several zones, texts pandas reads only within the column), pandas
// reads the column as it is and its warnings pass as pandas gives them. Texts of str subclasses
// (numpy.str_) are read as their text.
py::object pandas_to_datetime(py::handle column, Retry retry = Retry::None, bool utc = false);

// Whether pandas reads the column as dates (pandas' error when not): pandas_to_datetime with the
// ISO 8601 retry, where texts of several UTC offsets are tried as their local times (what pandas
// must read of them: each designator is read natively), unless `local_times` is false (pandas'
// result of the texts themselves is wanted), and texts that all end in one zone word that pandas
// drops (it reads them as if the word were not there, with a warning) are given without it.
py::object trial_parse(py::handle column, bool local_times = true);

// The date parts of the column transformers.
enum class Part {
    Day, Hour, DayOfWeek, DayOfYear, Week, Month, Year, Second, Minute, DateToSeconds,
    DateToFloatTimestamp, DateToTimestamp, Timestamp, FloatTimestamp, Datetime, FloatTimestamp32
};
// The first row whose value of part `k` (not Datetime) differs from the part's first
// non-missing value, or -1 when the part is constant over the rows with a value.
std::ptrdiff_t first_change(const Parsed& p, Part k);
// One part of a parsed column (`column` is the source, read again by pandas only for Datetime
// when the column was parsed natively).
py::object part(const Parsed& p, Part k, py::handle column);

}  // namespace orvane::dates

namespace orvane::dates {

// One call of the date aggregation (apply_date_aggregations' arguments, by their names there).
struct AggregationCall {
    py::object X, date_column_indices, options, delete_source_columns, column_headers_list,
        one_timestamp_type_flag, float32_processing_flag;
    // The module whose `logger` and date-part classes (by their names there) the call uses.
    py::object module;
    // True when the class bound in `module` under this name is the library's own date part:
    // then the parts of every date column are extracted from one parse and the table is written
    // in one step; otherwise the bound classes are built and applied one after the other.
    std::function<bool(const char* class_name)> library_class;
    // Optional: the positions (in the full result's layout) of the columns to return, in their
    // order, as numpy's Y[:, select] would give them; and the table (X's shape, same cells outside
    // the date columns) whose input columns the kept input columns are copied from. Honoured
    // only where the table is written in one step and every position is a column of the result.
    const std::vector<py::ssize_t>* select = nullptr;
    py::object cells;
};

struct AggregationResult {
    py::object Y, H;
    bool selected = false;  // Y holds only the `select` columns
    py::ssize_t width = 0;  // the full result's column count (when `selected`)
};

// apply_date_aggregations: the selected date parts of the date columns appended in their fixed
// order, the source columns deleted on request, the new columns named in a copy of the headers.
AggregationResult apply_aggregations(const AggregationCall& call);

}  // namespace orvane::dates
