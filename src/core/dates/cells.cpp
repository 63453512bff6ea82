// pandas' object results read value by value, and the errors of a column's read naming its row and cell.
#include "reader.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::dates::detail {

// A 1-D object array of the cells of `column` (a numpy array or a pandas series), or null.
py::object source_cells(py::handle column) {
    py::object values = compat::is_series(column) ? py::object(column.attr("values"))
                                                  : py::reinterpret_borrow<py::object>(column);
    py::array arr;
    return is_object_column(values, arr) ? values : py::object();
}

py::object cell_at(py::handle column, py::ssize_t at) {
    if (compat::is_series(column)) return column.attr("iloc")[py::int_(at)];
    return column[py::int_(at)];
}

namespace {

// A cell as an error names it: a text (of any str class) quoted as the str it holds, anything
// else by its repr.
std::string quoted(py::handle cell) {
    if (PyUnicode_Check(cell.ptr())) {
        // An exact str of the text's own characters: no method of a str subclass runs.
        py::object text = py::reinterpret_steal<py::object>(PyUnicode_FromObject(cell.ptr()));
        if (!text) throw py::error_already_set();
        return py::repr(text).cast<std::string>();
    }
    try {
        return py::repr(cell).cast<std::string>();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return std::string("<") + Py_TYPE(cell.ptr())->tp_name + " object>";  // a repr that fails
    }
}

// The text of `sentence`, the cell `cell` and its row, in the form of every error of the date
// reading about one cell: "<sentence>: <cell> at row <row>".
std::string about_cell(const std::string& sentence, py::handle cell, py::ssize_t row) {
    return sentence + ": " + quoted(cell) + " at row " + std::to_string(row);
}

// What an error message of pandas' date reading says: its sentence, the position it names (-1
// for none), and whether pandas' advice on `format=` follows. pandas ends the message of an
// error about one value with ", at position <n>" (counting the values it read: the rows, or the
// distinct values where it reads each one once), and then, for some, its advice.
struct PandasMessage {
    std::string sentence;
    py::ssize_t position = -1;
    bool advice = false;
};

PandasMessage read_pandas_message(const std::string& msg) {
    static const std::string kMark = ", at position ", kAdvice = ". You might want to try:";
    PandasMessage m;
    m.sentence = msg;
    // The last mark followed by digits and then the end of the message or the advice.
    for (std::size_t at = msg.find(kMark); at != std::string::npos; at = msg.find(kMark, at + 1)) {
        std::size_t end = at + kMark.size(), digits = 0;
        long long position = 0;
        while (end < msg.size() && msg[end] >= '0' && msg[end] <= '9' && digits < 18) {
            position = position * 10 + (msg[end] - '0');
            ++end;
            ++digits;
        }
        if (digits == 0 || (end != msg.size() && msg.compare(end, kAdvice.size(), kAdvice) != 0)) continue;
        m.sentence = msg.substr(0, at);
        m.position = static_cast<py::ssize_t>(position);
        m.advice = end != msg.size();
    }
    if (m.position < 0) {
        const std::size_t advice = msg.rfind(kAdvice);
        if (advice != std::string::npos) {
            m.sentence = msg.substr(0, advice);
            m.advice = true;
        }
    }
    return m;
}

// pandas' sentence without the value it quotes (the value as pandas read it: without its
// offset, cut to whole seconds, or the local time of a text read without its designator): the
// value follows the sentence's first ": ", or stands in `time data "<value>" doesn't match ...`.
std::string without_value(const std::string& sentence) {
    static const std::string kTimeData = "time data \"", kMatch = "\" doesn't match format ";
    if (sentence.compare(0, kTimeData.size(), kTimeData) == 0) {
        const std::size_t match = sentence.rfind(kMatch);
        if (match != std::string::npos && match >= kTimeData.size() - 1)
            return "time data" + sentence.substr(match + 1);
        return sentence;
    }
    const std::size_t colon = sentence.find(": ");
    return colon == std::string::npos ? sentence : sentence.substr(0, colon);
}

// The row of the first distinct value of the cells beyond the first `count` (in order of first
// appearance, as pandas counts them: every float NaN one value), or -1 (none, or a cell that
// cannot be hashed).
py::ssize_t row_of_distinct(py::handle cells, py::ssize_t count) {
    py::list values(py::reinterpret_borrow<py::object>(cells));  // held: the cells' own hash and equality may run any code
    py::set seen;
    bool nan_seen = false;
    py::ssize_t distinct = 0;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(values.size()); ++i) {
        py::object c = values[static_cast<std::size_t>(i)];
        bool known;
        if (PyFloat_Check(c.ptr()) && std::isnan(PyFloat_AS_DOUBLE(c.ptr()))) {
            known = nan_seen;
            nan_seen = true;
        } else {
            const int found = PySet_Contains(seen.ptr(), c.ptr());
            if (found < 0 || (found == 0 && PySet_Add(seen.ptr(), c.ptr()) < 0)) {
                // A cell without hash (or whose hash fails): no candidate, the bisection decides.
                py::error_already_set e;
                if (!is_ordinary(e)) throw e;
                return -1;
            }
            known = found == 1;
        }
        if (known) continue;
        if (distinct == count) return i;
        ++distinct;
    }
    return -1;
}

// The first `k` rows of a column (positions, for a series).
py::object first_rows(py::handle column, py::ssize_t k) {
    py::slice rows(0, k, 1);
    if (compat::is_series(column)) return column.attr("iloc")[rows];
    return column[rows];
}

// The row of `column` that the error of pandas at `position` is about: the first row whose
// prefix `read` refuses with an error of `type`. The position counts the rows before it, or the
// distinct values before its value (the distinct values of the texts themselves, or of their
// local times where their designators were read apart): the row is at least the position, and
// the rows that hold the first appearance of a distinct value are tried first. Prefixes of
// other lengths are bisected. The first `position` rows are taken as read (pandas read them).
py::ssize_t refused_row(py::handle column, py::handle type, py::ssize_t position,
                        const std::function<void(py::handle)>& read) {
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(column));
    if (position >= n) position = 0;
    py::ssize_t lo = position, hi = n;  // the prefix of `lo` rows is read, that of `hi` refused
    auto probe = [&](py::ssize_t k) {
        if (k <= lo || k >= hi) return;
        bool refused = false;
        try {
            read(first_rows(column, k));
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            refused = e.type().is(type);
        }
        (refused ? hi : lo) = k;
    };
    probe(position + 1);
    if (hi - lo > 1) {
        std::vector<py::ssize_t> candidates;
        py::object cells = compat::is_series(column) ? py::object(column.attr("values")) : py::reinterpret_borrow<py::object>(column);
        candidates.push_back(row_of_distinct(cells, position));
        const ColumnZones zones = column_zones(column);
        if (zones.kind == ColumnZones::Kind::Several) candidates.push_back(row_of_distinct(local_texts(zones), position));
        std::sort(candidates.begin(), candidates.end());
        for (py::ssize_t c : candidates) {
            if (c < 0) continue;
            probe(c + 1);
            probe(c);
        }
    }
    while (hi - lo > 1) probe(lo + (hi - lo) / 2);
    return hi - 1;
}

}  // namespace

[[noreturn]] void out_of_bounds(py::handle value, py::ssize_t at) {
    raise(import_from("pandas.errors", "OutOfBoundsDatetime"), about_cell("Out of bounds nanosecond timestamp", value, at));
}

// The OutOfBoundsDatetime of row `at` of `column`, naming its value.
[[noreturn]] void out_of_bounds_in(py::handle column, py::ssize_t at) { out_of_bounds(cell_at(column, at), at); }

void refuse_nat_texts(py::handle column, const std::vector<std::int64_t>& utc, std::size_t rows) {
    rows = std::min(rows, utc.size());
    std::size_t first = 0;
    while (first < rows && utc[first] != civil::kNaT) ++first;
    if (first == rows) return;
    // True for a text with a digit: pandas reads the texts of no date ("", "NaT", "nan", ...)
    // as missing values, and no such text has a digit.
    auto dated = [](PyObject* c) {
        if (!PyUnicode_Check(c) || !PyUnicode_IS_READY(c)) return false;
        const int kind = PyUnicode_KIND(c);
        const void* data = PyUnicode_DATA(c);
        for (Py_ssize_t k = 0, len = PyUnicode_GET_LENGTH(c); k < len; ++k) {
            const Py_UCS4 ch = PyUnicode_READ(kind, data, k);
            if (ch >= '0' && ch <= '9') return true;
        }
        return false;
    };
    py::object values = compat::is_series(column) ? py::object(column.attr("values")) : py::reinterpret_borrow<py::object>(column);
    py::array arr;
    if (is_object_column(values, arr)) {
        if (arr.shape(0) < static_cast<py::ssize_t>(rows)) return;
        const char* base = static_cast<const char*>(arr.data());
        const py::ssize_t stride = arr.strides(0);
        // No Python code runs in this loop.
        for (std::size_t i = first; i < rows; ++i) {
            if (utc[i] != civil::kNaT) continue;
            PyObject* c = *reinterpret_cast<PyObject* const*>(base + static_cast<py::ssize_t>(i) * stride);
            if (c && dated(c)) out_of_bounds(py::reinterpret_borrow<py::object>(c), static_cast<py::ssize_t>(i));
        }
        return;
    }
    // Columns of numbers or dates hold no texts.
    if (py::hasattr(values, "dtype")) {
        py::object kind = values.attr("dtype").attr("kind");
        if (py::isinstance<py::str>(kind) && kind.cast<std::string>().find_first_of("Mmiufbc") != std::string::npos)
            return;
    }
    if (static_cast<std::size_t>(py::len(column)) < rows) return;
    for (std::size_t i = first; i < rows; ++i) {
        if (utc[i] != civil::kNaT) continue;
        py::object c = cell_at(column, static_cast<py::ssize_t>(i));
        if (dated(c.ptr())) out_of_bounds(c, static_cast<py::ssize_t>(i));
    }
}

[[noreturn]] void raise_naming_row(const py::error_already_set& e, py::handle column,
                                   const std::function<void(py::handle)>& read) {
    if (!is_ordinary(e)) throw e;
    const PandasMessage m = read_pandas_message(py::str(e.value()).cast<std::string>());
    if (m.position < 0 && e.matches(import_from("pandas.errors", "OutOfBoundsDatetime"))) {
        // pandas names no position for a datetime64 value beyond the range (it names the value).
        const py::ssize_t row = first_beyond_nanos(column);
        if (row >= 0) out_of_bounds(cell_at(column, row), row);
    }
    if (m.position < 0 && !m.advice) throw e;
    py::object type = e.type();
    std::string text = m.sentence;
    if (m.position >= 0) {
        py::ssize_t row = -1;
        try {
            row = refused_row(column, type, m.position, read);
            text = about_cell(without_value(m.sentence), cell_at(column, row), row);
        } catch (py::error_already_set& failed) {
            if (!is_ordinary(failed)) throw;
            throw e;
        }
    }
    py::object exc;
    try {
        exc = make_exception(type, text);
    } catch (py::error_already_set& failed) {
        if (!is_ordinary(failed)) throw;
        throw e;
    }
    raise_object(exc);
}

// The object result pandas gives a column whose values state different UTC offsets (or zone-aware
// values beside naive ones), read value by value: each value's wall-clock time is the one it
// states and its instant is that time less its own offset (a naive value's instant is its time,
// read as UTC). A text that pandas' per-value retry gave back as a standard datetime (which keeps
// microseconds only) is read again as pd.Timestamp(text). `p.index` is pandas' result, or an
// Index of objects of the values read. False when the result holds anything but date-times and
// NaT; OutOfBoundsDatetime for a value whose time or instant is outside the nanosecond range.
bool read_cells(py::handle column, py::handle result, Parsed& p) {
    if (!py::hasattr(result, "values")) return false;
    py::object values = result.attr("values");
    py::array arr;
    if (!is_object_column(values, arr)) return false;
    const StampTypes& t = stamp_types();
    const kernels::HeldCells cells{kernels::ObjectCells(arr)};
    const py::ssize_t n = cells.size();
    py::object source = source_cells(column);
    std::optional<kernels::HeldCells> texts;
    if (source) texts.emplace(kernels::ObjectCells(source));
    if (texts && texts->size() != n) texts.reset();
    py::object timestamp = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t.timestamp));
    py::list stamps(n);
    std::vector<py::ssize_t> naive;  // positions of values without offset
    bool replaced = false;
    p.utc.assign(static_cast<std::size_t>(n), civil::kNaT);
    p.wall.assign(static_cast<std::size_t>(n), civil::kNaT);
    p.has_nat = false;
    p.aware = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* c = cells[i];
        // Missing values: NaT, and what pandas' per-value retry leaves of missing texts (None,
        // NaN, the text "NaT").
        if (c == t.nat || c == Py_None || (PyFloat_CheckExact(c) && std::isnan(PyFloat_AS_DOUBLE(c))) ||
            (PyUnicode_CheckExact(c) && PyUnicode_CompareWithASCIIString(c, "NaT") == 0)) {
            p.has_nat = true;
            stamps[static_cast<std::size_t>(i)] = py::reinterpret_borrow<py::object>(t.nat);
            continue;
        }
        if (!is_datetime(c)) return false;
        py::object stamp = py::reinterpret_borrow<py::object>(c);
        if (Py_TYPE(c) != t.timestamp && texts && PyUnicode_Check((*texts)[i])) {
            // pd.Timestamp takes exact str only: a str subclass's text (copied without its methods).
            PyObject* text = PyUnicode_FromObject((*texts)[i]);
            if (!text) throw py::error_already_set();
            stamp = timestamp(py::reinterpret_steal<py::object>(text));
            if (!is_datetime(stamp.ptr())) return false;
            replaced = true;
        }
        stamps[static_cast<std::size_t>(i)] = stamp;
        // The offset first: it may run a zone's own code, which reads nothing the loop holds.
        py::object offset = stamp.attr("utcoffset")();
        std::int64_t wall, utc;
        // An error names the cell as the column holds it (the text, not the value read from it).
        py::object held = texts ? py::reinterpret_borrow<py::object>((*texts)[i]) : stamp;
        if (!stamp_fields(stamp.ptr(), t, wall)) out_of_bounds(held, i);
        if (offset.is_none()) {
            utc = wall;
            naive.push_back(i);
        } else {
            std::int64_t off;
            if (!delta_nanos(offset.ptr(), off)) return false;
            if (__builtin_sub_overflow(wall, off, &utc) || utc == civil::kNaT) out_of_bounds(held, i);
            p.aware = true;
        }
        p.wall[static_cast<std::size_t>(i)] = wall;
        p.utc[static_cast<std::size_t>(i)] = utc;
    }
    // Beside zone-aware values, a value without offset is read as UTC (which its own Timestamp
    // then states): the Timestamps of one column stay comparable with each other.
    if (p.aware && !naive.empty()) {
        py::str utc_zone("UTC");
        for (py::ssize_t i : naive)
            stamps[static_cast<std::size_t>(i)] = stamps[static_cast<std::size_t>(i)].attr("tz_localize")(utc_zone);
        replaced = true;
    }
    if (replaced || p.has_nat || !py::isinstance(result, pandas().attr("Index"))) {
        py::dict kw;
        kw["dtype"] = py::str("object");
        p.index = pandas().attr("Index")(stamps, **kw);
    } else {
        p.index = py::reinterpret_borrow<py::object>(result);
    }
    return true;
}

}  // namespace orvane::dates::detail
