// What the files of the date reader share, by the file that defines it.
#pragma once

#include "orvane/dates.hpp"
#include "orvane/cells.hpp"
#include "orvane/civil_date.hpp"
#include "orvane/kernels.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvane::dates::detail {
namespace civil = orvane::civil;

py::object pandas();
// The int64 values of an array-like, copied.
void copy_int64(py::handle values, std::vector<std::int64_t>& out);

// --- native_reader.cpp ----------------------------------------------------------------------

// True (with `arr` set) for a 1-D numpy array of objects.
bool is_object_column(py::handle column, py::array& arr);
// True when the array still has the header read and holds the very cells held, in order.
bool holds_cells(const py::array& arr, const char* base, py::ssize_t n, py::ssize_t stride,
                 const kernels::HeldCells& held);
// The native reader of ISO texts of one layout, m/d/yyyy texts and date-time cells of one zone
// (see native_reader.cpp); `held_out`: the cells read, for the read cache.
bool read_native(py::handle column, Parsed& p, NativeInfo* info = nullptr,
                 std::shared_ptr<const kernels::HeldCells>* held_out = nullptr);
// A 1-D datetime64 array of a unit from years to nanoseconds, read natively.
bool read_datetime64(py::handle column, Parsed& p);
// The first row of a datetime64 column (a 1-D numpy array, or a series of one) whose value lies
// outside the nanosecond range, or -1 (none, or another column).
py::ssize_t first_beyond_nanos(py::handle column);

// --- stamps.cpp -----------------------------------------------------------------------------

// The date-time cells the native reader takes: pandas' Timestamp and the standard datetime
// (exact types: their values cannot change), and pandas' missing instant NaT. Loaded on the first
// cell that is neither a text nor a float nor None; kept for the life of the process.
struct StampTypes {
    PyTypeObject* timestamp = nullptr;
    PyTypeObject* datetime = nullptr;
    PyObject* nat = nullptr;
    PyObject* nanosecond = nullptr;  // interned attribute names
    PyObject* value = nullptr;
};
const StampTypes& stamp_types();

// The column's zone while the native reader reads Timestamp cells. pandas gives a column of
// zone-aware Timestamps one zone when its own zone test takes every cell's zone as the first
// one's, and then shows each value in the zone of the last zone-aware cell. The reader takes a
// zone other than the first object when pandas takes it as that zone and it is equal to it (or
// both are pytz objects of one zone, which pandas converts alike); the wall-clock times are then
// pandas' conversion of the instants into the last zone, unless every zone is a fixed offset of
// the standard library (where each cell's own fields are those times). Each distinct zone
// object is tested once. The zone objects are borrowed from cells the reader holds.
struct ZoneState {
    PyObject* first = nullptr;  // the first stamp's zone (None for naive stamps); null before
    PyObject* last = nullptr;   // the last stamp's zone
    std::unordered_set<PyObject*> taken;  // zone objects other than `first` already taken
    bool fixed_only = true;        // every zone an exact datetime.timezone
};

// One Timestamp or datetime cell (held by the caller): its wall-clock time and its instant in
// UTC, in nanoseconds; false for what the reader leaves to pandas.
bool read_stamp(PyObject* cell, const StampTypes& t, ZoneState& zones, std::int64_t& wall, std::int64_t& utc);
// The wall-clock time a Timestamp or datetime cell shows, in nanoseconds; false outside the range.
bool stamp_fields(PyObject* cell, const StampTypes& t, std::int64_t& wall);
// A datetime.datetime cell (or one of a subclass). The datetime C API is loaded by this file only
// (datetime.h gives each file its own copy of it): other files ask here.
bool is_datetime(PyObject* cell);
// A timedelta's length in nanoseconds; false for anything else.
bool delta_nanos(PyObject* delta, std::int64_t& ns);
// The wall-clock times of instants `utc` in `zone`, by pandas' own conversion; false on an
// ordinary error.
bool pandas_walls(const std::vector<std::int64_t>& utc, py::handle zone, std::vector<std::int64_t>& wall);

// --- cells.cpp ------------------------------------------------------------------------------

// A 1-D object array of the cells of `column` (a numpy array or a pandas series), or null.
py::object source_cells(py::handle column);
// The cell of row `at` (a position) of a column: a numpy array, a pandas series or a sequence.
py::object cell_at(py::handle column, py::ssize_t at);
// Every error of the date reading about one cell reads "<sentence>: <cell> at row <row>", the
// cell quoted as the column holds it (a text as the str it holds, anything else by its repr), the
// row counted from 0 (a series' position, not its label).
// pandas' OutOfBoundsDatetime naming `value` and its row.
[[noreturn]] void out_of_bounds(py::handle value, py::ssize_t at);
// The OutOfBoundsDatetime of row `at` of `column`, naming its value.
[[noreturn]] void out_of_bounds_in(py::handle column, py::ssize_t at);
// OutOfBoundsDatetime for the first of the first `rows` rows whose instant `utc` is missing and
// whose cell is a text with a digit: pandas reads the instant one nanosecond before the range
// (which is numpy's missing value) as missing, where pd.Timestamp refuses it.
void refuse_nat_texts(py::handle column, const std::vector<std::int64_t>& utc, std::size_t rows = SIZE_MAX);
// The error `e` of a read of `column`, raised again (of its own type) naming the row and the cell
// it is about where pandas' message names a position (which counts distinct values where pandas
// read each one once), and without pandas' advice on `format=`. `read` is the same read of a
// column's first rows, raising as it does: the row is the first one whose prefix it refuses.
// Runs only once the error is known.
[[noreturn]] void raise_naming_row(const py::error_already_set& e, py::handle column,
                                   const std::function<void(py::handle)>& read);
// pandas' object result of a column of several UTC offsets, read value by value.
bool read_cells(py::handle column, py::handle result, Parsed& p);

// --- zones.cpp ------------------------------------------------------------------------------

// The time zones that date texts state, told apart without pandas, so that a column of texts of
// several UTC offsets is read without pandas' warning about such columns. A text states an offset
// by a designator at its end, after a time: 'Z' or (+|-)HH[[:]MM]. The word "UTC" after a time
// counts as a designator too (other zone words depend on the machine's own zone to pandas' text
// reader). A column whose texts all end in one and the same other word after a time ("EST",
// "GMT+3") states one zone, whatever pandas reads in it (Named). Texts that may state a zone in
// any other way (an offset elsewhere, letters other than month and weekday names) leave the column
// Unknown.
struct ColumnZones {
    enum class Kind { Unknown, None, One, Several, Named } kind = Kind::Unknown;
    std::shared_ptr<const kernels::HeldCells> cells;  // the cells classified (held)
    std::vector<std::int64_t> offset;  // per row: the stated offset in seconds (0 without one)
    std::vector<std::size_t> cut;      // per row: the text's length without its designator (or word)
    std::vector<char> stated;          // per row: the text states an offset
    std::string name;                  // Named: the last word of every text
    bool dropped = false;              // Named: pandas drops that word (reads the texts without it)
};

// Classifies a 1-D object column of texts and missing values (None, NaN, NaT, the empty text).
ColumnZones column_zones(py::handle column);

// How one cell of a column of texts states its zone, for the columns column_zones leaves Unknown
// or finds of several zones: missing; a text without zone; an offset its designator states; or a
// zone that only pandas reads (`key`: the last word after a time where the text is written so,
// "UTC" for that word as designator, else the whole text). Texts of one key state one zone.
struct CellZone {
    enum class Kind { Missing, Naive, Offset, Named } kind = Kind::Missing;
    std::int64_t offset = 0;
    std::string key;
    bool word = false;  // Named: the key is the last word after a time
};
// False for a cell that is neither a text nor a missing value.
bool cell_zone(PyObject* c, CellZone& out);
// True when pandas' text reader drops the zone word `word` after a time (it warns that it does not
// recognise it) and reads the text as if it were not there.
bool dropped_zone_word(const std::string& word);
// The texts of a column classified as `z` without their designators, as a 1-D object array.
py::object local_texts(const ColumnZones& z);
// A column of texts of several UTC offsets read as its local times less each text's own offset.
bool read_local_times(const ColumnZones& z, Parsed& p, bool with_index);

// --- pandas_read.cpp ------------------------------------------------------------------------

// pandas_to_datetime, with the zones of `column` where the caller classified them already.
py::object pandas_read(py::handle column, const ColumnZones* zones, Retry retry, bool utc);
// pandas_to_datetime of texts that state no zone (local_texts of a column): not classified again.
py::object zone_free_to_datetime(py::handle texts, Retry retry);
// Each instant `utc` (nanoseconds, NaT kept) as a Timestamp in the zone of its row (an index into
// `zones`, -1 for NaT; a zone of None gives a naive Timestamp of that time), made per zone.
py::list stamps_in_zones(const std::vector<std::int64_t>& utc, const std::vector<int>& zone_of_row,
                         const std::vector<py::object>& zones);

// --- pandas_parse.cpp -----------------------------------------------------------------------

// pandas' parse of a column classified as `zones` (see pandas_parse.cpp).
py::object pandas_result(py::handle column, const ColumnZones& zones, Parsed& read);
// pandas' parse of any column: a nanosecond DatetimeIndex, or the Index of each value's own
// date-time for values of several UTC offsets.
py::object pandas_index(py::handle column);
// pandas' parse of the column in UTC, as a nanosecond DatetimeIndex.
py::object utc_index(py::handle column);

// --- read_cache.cpp -------------------------------------------------------------------------

// The native read of a 1-D object column, through the read cache. `take`: the entry found is
// removed (the caller is the read's last user).
bool read_native_cached(py::handle column, Parsed& p, NativeInfo* info, bool take);

}  // namespace orvane::dates::detail
