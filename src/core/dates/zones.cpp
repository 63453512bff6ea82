// The zone classification of date texts, and texts of several UTC offsets read as local times.
#include "iso_layout.hpp"
#include "reader.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::dates::detail {

namespace {

// Alphabetic words that date texts hold besides zones: month and weekday names, and the small
// words and suffixes of written dates ("3rd of March 2021 at 10am"). Compared as their length and
// their first eight letters (lower case) packed in one integer, and the ninth where there is one:
// the test runs once or twice for every text of a column.
namespace words {

constexpr std::string_view kWords[] = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec",
    "january", "february", "march", "april", "june", "july", "august", "september", "october",
    "november", "december", "mon", "tue", "tues", "wed", "thu", "thur", "thurs", "fri", "sat", "sun",
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
    "am", "pm", "st", "nd", "rd", "th", "of", "at", "on", "and"};
constexpr std::size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
constexpr std::size_t kLongest = 9;

// The first eight characters of a word, each with bit 0x20 set (the lower case of a letter).
constexpr std::uint64_t head(const char* s, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && i < 8; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i] | 0x20)) << (8 * i);
    return v;
}

struct Packed {
    std::uint64_t head;
    std::size_t size;
    char ninth;
};

struct Table {
    Packed entries[kCount];
    constexpr Table() : entries() {
        for (std::size_t k = 0; k < kCount; ++k)
            entries[k] = Packed{head(kWords[k].data(), kWords[k].size()), kWords[k].size(),
                                kWords[k].size() > 8 ? kWords[k][8] : '\0'};
    }
};

constexpr Table kTable;

}  // namespace words

bool date_word(const char* s, std::size_t n) {
    if (n == 0 || n > words::kLongest) return false;
    const std::uint64_t h = words::head(s, n);
    const char ninth = n > 8 ? static_cast<char>(s[8] | 0x20) : '\0';
    for (const words::Packed& w : words::kTable.entries)
        if (w.head == h && w.size == n && w.ninth == ninth) return true;
    return false;
}

inline bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when the text (ASCII) cannot state a zone: no '+', no '-' once the time part may have
// begun (at the first blank, ':' or 'T'), and letters only in date words or as the 'T' between
// a date and a time.
bool zone_free(const char* s, std::size_t n) {
    bool time_part = false;
    for (std::size_t i = 0; i < n;) {
        const char c = s[i];
        if (c == '+') return false;
        if (c == '-' && time_part) return false;
        if (c == ' ' || c == ':') time_part = true;
        if (!letter(c)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && letter(s[j])) ++j;
        const bool separator = j - i == 1 && (c == 'T' || c == 't') && i > 0 && digit(s[i - 1]) && j < n && digit(s[j]);
        if (separator) time_part = true;
        else if (!date_word(s + i, j - i)) return false;
        i = j;
    }
    return true;
}

// The designator at the end of a text: false when the text may state a zone some other way.
// `word`: the designator is the word "UTC" (which pandas reads as a zone of its own kind).
// `cut` is the length of the text before the designator (and a blank before a numeric one or
// the word).
bool text_zone(const char* s, std::size_t n, bool& stated, bool& word, std::int64_t& seconds, std::size_t& cut) {
    stated = word = false;
    seconds = 0;
    cut = n;
    std::size_t at = n;  // where the designator starts
    int hours = 0, minutes = 0;
    if (n > 0 && s[n - 1] == 'Z') {
        at = n - 1;
    } else if (n > 3 && std::memcmp(s + n - 3, "UTC", 3) == 0) {
        at = n - 3;
        word = true;
    } else {
        for (std::size_t len : {6, 5, 3}) {
            if (n <= len) continue;
            const char* d = s + n - len;
            if (d[0] != '+' && d[0] != '-') continue;
            bool ok = digit(d[1]) && digit(d[2]);
            if (len == 6) ok = ok && d[3] == ':' && digit(d[4]) && digit(d[5]);
            if (len == 5) ok = ok && digit(d[3]) && digit(d[4]);
            if (!ok) continue;
            hours = num2(d + 1);
            minutes = len == 3 ? 0 : num2(d + len - 2);
            at = n - len;
            break;
        }
    }
    if (at < n) {
        // A designator follows a time: digits with a ':' among them before it (a numeric one may
        // stand after a blank). Else the end is part of a date ("2021-03-13").
        std::size_t end = at;
        if (s[at] != 'Z' && end > 0 && s[end - 1] == ' ') --end;  // "09:30 -0500", "09:30 UTC"
        const bool after_time = end > 0 && digit(s[end - 1]) && std::memchr(s, ':', end) != nullptr;
        if (after_time) {
            if (hours > 23 || minutes > 59) return false;  // pandas decides (and refuses)
            stated = true;
            seconds = (s[at] == '-' ? -1 : 1) * (hours * 3600LL + minutes * 60LL);
            cut = end;
        }
    }
    return zone_free(s, cut);
}

// A zone named by a last word after a time: "<date> <time> <suffix>", the suffix any text
// without a blank ("EST", "GMT+3", "CET"), the rest zone-free and ending in a time (digits with
// a ':' among them). `at` is the length of the text before the blank.
bool zone_suffix(const char* s, std::size_t n, std::size_t& at) {
    at = n;
    while (at > 0 && s[at - 1] != ' ') --at;
    if (at == 0) return false;
    --at;  // the blank
    if (at + 1 >= n || at == 0 || !digit(s[at - 1]) || std::memchr(s, ':', at) == nullptr) return false;
    return zone_free(s, at);
}

// True when pandas' text reader drops the zone word `w` (it warns that it does not recognise it)
// and reads the text as if it were not there: a word of two to five capital letters that
// dateutil takes as a zone name after a time, which is none of the words it reads otherwise
// (month and weekday names, AM/PM and the like, its UTC names) and none of the machine's own
// zone names (which pandas reads as the machine's zone).
bool dropped_word(const char* w, std::size_t n) {
    if (n < 2 || n > 5) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (w[i] < 'A' || w[i] > 'Z') return false;
    if (date_word(w, n)) return false;
    static constexpr std::string_view kRead[] = {"UTC", "GMT", "AD", "HOUR", "HOURS", "MIN", "MINS", "SEC",
                                                 "SECS", "AM", "PM"};
    const std::string_view word(w, n);
    for (std::string_view r : kRead)
        if (r == word) return false;
    py::object names = import_from("time", "tzname");
    if (!py::isinstance<py::tuple>(names)) return false;
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) return false;
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
        if (!text) throw py::error_already_set();
        if (std::string_view(text, static_cast<std::size_t>(len)) == word) return false;
    }
    return true;
}

}  // namespace

namespace {

// True for a missing cell of a text column: None, a float NaN, pandas' NaT, the empty text.
bool missing_cell(PyObject* c) {
    if (c == Py_None || (PyFloat_Check(c) && std::isnan(PyFloat_AS_DOUBLE(c)))) return true;
    if (PyUnicode_Check(c)) return PyUnicode_IS_READY(c) && PyUnicode_GET_LENGTH(c) == 0;
    return c == stamp_types().nat;
}

// `z` (its cells held, Unknown) as a column of Named kind when every text names its zone by one
// and the same last word (see zone_suffix); Unknown otherwise.
ColumnZones named_zone(ColumnZones z) {
    const kernels::HeldCells& cells = *z.cells;
    const std::size_t n = static_cast<std::size_t>(cells.size());
    std::fill(z.offset.begin(), z.offset.end(), 0);
    std::fill(z.cut.begin(), z.cut.end(), 0);
    std::fill(z.stated.begin(), z.stated.end(), 0);
    std::string_view name;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* c = cells[static_cast<py::ssize_t>(i)];
        if (missing_cell(c)) continue;
        if (!PyUnicode_Check(c) || !PyUnicode_IS_READY(c) || !PyUnicode_IS_ASCII(c)) return z;
        const char* s = static_cast<const char*>(PyUnicode_DATA(c));
        const std::size_t len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(c));
        std::size_t at;
        if (!zone_suffix(s, len, at)) return z;
        const std::string_view suffix(s + at + 1, len - at - 1);
        if (name.data() == nullptr) name = suffix;
        else if (suffix != name) return z;
        z.cut[i] = at;
    }
    if (name.data() == nullptr) return z;
    z.name.assign(name.data(), name.size());  // the cells that hold it are held by `z`
    z.kind = ColumnZones::Kind::Named;
    z.dropped = dropped_word(name.data(), name.size());
    return z;
}

}  // namespace

bool dropped_zone_word(const std::string& word) { return dropped_word(word.data(), word.size()); }

bool cell_zone(PyObject* c, CellZone& out) {
    out = CellZone{};
    if (missing_cell(c)) return true;
    if (!PyUnicode_Check(c)) return false;
    if (!PyUnicode_IS_READY(c)) return false;
    const std::size_t len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(c));
    out.kind = CellZone::Kind::Named;
    if (!PyUnicode_IS_ASCII(c)) return true;
    const char* s = static_cast<const char*>(PyUnicode_DATA(c));
    bool stated, word;
    std::size_t cut, at;
    if (text_zone(s, len, stated, word, out.offset, cut)) {
        // A text without designator, or one whose designator the reader reads (the word UTC,
        // which pandas reads as a zone of its own kind, counts as a name).
        if (!stated) out.kind = CellZone::Kind::Naive;
        else if (!word) out.kind = CellZone::Kind::Offset;
        else out.key.assign("UTC");
        return true;
    }
    out.word = zone_suffix(s, len, at);
    if (out.word) out.key.assign(s + at + 1, len - at - 1);
    else out.key.assign(s, len);
    return true;
}

// Classifies a 1-D object column of texts and missing values (None, NaN, NaT, the empty text).
ColumnZones column_zones(py::handle column) {
    ColumnZones z;
    py::object values = source_cells(column);
    if (!values) return z;
    z.cells = std::make_shared<const kernels::HeldCells>(kernels::ObjectCells(values));
    const kernels::HeldCells& cells = *z.cells;
    const std::size_t n = static_cast<std::size_t>(cells.size());
    z.offset.assign(n, 0);
    z.cut.assign(n, 0);
    z.stated.assign(n, 0);
    const StampTypes* types = nullptr;
    bool naive = false, any_stated = false, several = false, first_word = false;
    std::int64_t first = 0;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* c = cells[static_cast<py::ssize_t>(i)];
        if (c == Py_None || (PyFloat_Check(c) && std::isnan(PyFloat_AS_DOUBLE(c)))) continue;
        if (!PyUnicode_Check(c)) {
            if (!types) types = &stamp_types();
            if (c == types->nat) continue;
            return z;
        }
        if (!PyUnicode_IS_READY(c) || !PyUnicode_IS_ASCII(c)) return z;
        const char* s = static_cast<const char*>(PyUnicode_DATA(c));
        const std::size_t len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(c));
        if (len == 0) continue;
        bool stated, word;
        if (!text_zone(s, len, stated, word, z.offset[i], z.cut[i])) return named_zone(std::move(z));
        z.stated[i] = stated;
        if (!stated) {
            naive = true;
            continue;
        }
        if (!any_stated) {
            first = z.offset[i];
            first_word = word;
        }
        // One zone to pandas: one offset, stated by numbers (or 'Z') in every text or by the word
        // in every text.
        several = several || z.offset[i] != first || word != first_word;
        any_stated = true;
    }
    if (!any_stated) z.kind = ColumnZones::Kind::None;
    else z.kind = several || naive ? ColumnZones::Kind::Several : ColumnZones::Kind::One;
    return z;
}

// The texts of a column classified as `z` without their designators, as a 1-D object array
// (missing cells as they are).
py::object local_texts(const ColumnZones& z) {
    const kernels::HeldCells& cells = *z.cells;
    const std::size_t n = static_cast<std::size_t>(cells.size());
    py::list local(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* c = cells[static_cast<py::ssize_t>(i)];
        py::object cell = py::reinterpret_borrow<py::object>(c);
        // column_zones read every text as ASCII: a cut is a cut of characters.
        if (PyUnicode_Check(c) && z.cut[i] < static_cast<std::size_t>(PyUnicode_GET_LENGTH(c)))
            cell = py::str(static_cast<const char*>(PyUnicode_DATA(c)), z.cut[i]);
        local[i] = cell;
    }
    py::dict as_objects;
    as_objects["dtype"] = py::str("object");
    return numpy().attr("array")(local, **as_objects);
}

// A column of texts of several UTC offsets (see ColumnZones), read without pandas' warning: pandas
// reads the texts without their designators (local times), and each text's instant is its local
// time less its own offset (a text without one is read as UTC). `p.index` (made `with_index`) is
// the Index of each text's own Timestamp (a text without offset in UTC). False when pandas does
// not read the local times as one naive column (the caller then asks pandas about the texts).
bool read_local_times(const ColumnZones& z, Parsed& p, bool with_index) {
    const kernels::HeldCells& cells = *z.cells;
    const std::size_t n = static_cast<std::size_t>(cells.size());
    py::object idx = zone_free_to_datetime(local_texts(z), Retry::IsoThenMixed);
    if (!py::isinstance(idx, pandas().attr("DatetimeIndex")) || !idx.attr("tz").is_none()) return false;
    idx = compat::datetime_ns(idx);
    copy_int64(idx.attr("asi8"), p.wall);
    if (p.wall.size() != n) return false;
    p.utc.assign(n, civil::kNaT);
    p.has_nat = false;
    p.aware = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (p.wall[i] == civil::kNaT) {
            p.has_nat = true;
            continue;
        }
        std::int64_t utc;
        if (__builtin_sub_overflow(p.wall[i], z.offset[i] * civil::kNanosPerSecond, &utc) || utc == civil::kNaT)
            out_of_bounds(cells[static_cast<py::ssize_t>(i)], static_cast<py::ssize_t>(i));
        p.utc[i] = utc;
    }
    if (!with_index) return true;
    // Each text's Timestamp in its own fixed offset (a text without one in UTC), made per offset.
    std::vector<int> zone_of_row(n, -1);
    std::vector<py::object> zones;
    std::map<std::int64_t, int> by_offset;
    py::object dt_timezone = import_from("datetime", "timezone"), dt_timedelta = import_from("datetime", "timedelta");
    for (std::size_t i = 0; i < n; ++i) {
        if (p.utc[i] == civil::kNaT) continue;
        auto found = by_offset.find(z.offset[i]);
        if (found == by_offset.end()) {
            const std::int64_t off = z.offset[i];
            found = by_offset.emplace(off, static_cast<int>(zones.size())).first;
            zones.push_back(off == 0 ? py::object(dt_timezone.attr("utc"))
                                     : dt_timezone(dt_timedelta(py::arg("seconds") = off)));
        }
        zone_of_row[i] = found->second;
    }
    py::dict as_objects;
    as_objects["dtype"] = py::str("object");
    p.index = pandas().attr("Index")(stamps_in_zones(p.utc, zone_of_row, zones), **as_objects);
    return true;
}

}  // namespace orvane::dates::detail
