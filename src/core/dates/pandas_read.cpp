// pandas' to_datetime as the library calls it: with the keywords under which pandas has nothing to
// say about how it is called, and columns of several zones read in UTC and given each value's own
// zone, as pandas gives them.
#include "reader.hpp"

#include "orvane/civil_date.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/module.hpp"
#include "orvane/object_ops.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::dates {

namespace detail {

namespace {

py::object read_with(py::handle values, const py::dict& kw, Retry retry) {
    switch (retry) {
    case Retry::Mixed:
        return compat::to_datetime_retried(values, kw, {"mixed"});
    case Retry::Iso:
        return compat::to_datetime_retried(values, kw, {"ISO8601"});
    case Retry::IsoThenMixed:
        return compat::to_datetime_retried(values, kw, {"ISO8601", "mixed"});
    case Retry::None:
        break;
    }
    return compat::to_datetime_retried(values, kw, {});
}

// The values as a 1-D column of objects whose zones can be told apart (a numpy object array or a
// series of objects as it is; a list, a tuple or a numpy text array as the object array pandas
// makes of it), or null for values that state no zone of their own (numbers, datetime64) or are
// not one column.
py::object classified_view(py::handle values) {
    if (source_cells(values)) return py::reinterpret_borrow<py::object>(values);
    bool texts = PyList_Check(values.ptr()) || PyTuple_Check(values.ptr());
    if (!texts && py::isinstance<py::array>(values)) {
        const char kind = py::reinterpret_borrow<py::array>(values).dtype().kind();
        texts = kind == 'U';
    }
    if (!texts) return py::object();
    py::dict kw;
    kw["dtype"] = py::str("object");
    py::object view = numpy().attr("asarray")(values, **kw);
    return source_cells(view) ? view : py::object();
}

// The zone of every row of a column of texts: an index into `zones` (-1 for a missing cell), each
// zone a tzinfo or None for texts without zone.
struct RowZones {
    std::vector<int> of_row;
    std::vector<py::object> zones;
};

// Each row's zone: the offset its designator states (read here), none, or the zone pandas reads
// in one text of its key (each key read once, as pd.Timestamp reads the text). False where a cell
// is neither a text nor missing, or pandas does not read a text on its own: the column's own read
// decides then.
bool row_zones(const kernels::HeldCells& cells, RowZones& out) {
    const py::ssize_t n = cells.size();
    out.of_row.assign(static_cast<std::size_t>(n), -1);
    std::map<std::int64_t, int> by_offset;
    std::unordered_map<std::string, int> by_key;
    int naive = -1;
    auto naive_zone = [&]() {
        if (naive < 0) {
            naive = static_cast<int>(out.zones.size());
            out.zones.push_back(py::none());
        }
        return naive;
    };
    py::object timezone, timedelta, timestamp;
    CellZone cz;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* c = cells[i];
        if (!cell_zone(c, cz)) return false;
        int zone = -1;
        switch (cz.kind) {
        case CellZone::Kind::Missing:
            continue;
        case CellZone::Kind::Naive:
            zone = naive_zone();
            break;
        case CellZone::Kind::Offset: {
            auto found = by_offset.find(cz.offset);
            if (found != by_offset.end()) {
                zone = found->second;
                break;
            }
            if (!timezone) {
                timezone = import_from("datetime", "timezone");
                timedelta = import_from("datetime", "timedelta");
            }
            zone = static_cast<int>(out.zones.size());
            out.zones.push_back(cz.offset == 0 ? py::object(timezone.attr("utc"))
                                               : timezone(timedelta(py::arg("seconds") = cz.offset)));
            by_offset.emplace(cz.offset, zone);
            break;
        }
        case CellZone::Kind::Named: {
            auto found = by_key.find(cz.key);
            if (found != by_key.end()) {
                zone = found->second;
                break;
            }
            if (cz.word && dropped_zone_word(cz.key)) {
                // A word pandas drops: such texts state no zone (and are not read here, which
                // would show pandas' warning about the word once more).
                zone = naive_zone();
                by_key.emplace(cz.key, zone);
                break;
            }
            if (!timestamp) timestamp = pandas().attr("Timestamp");
            // pd.Timestamp takes exact str only: the cell's text, copied without its methods.
            py::object text = py::reinterpret_steal<py::object>(PyUnicode_FromObject(c));
            if (!text) throw py::error_already_set();
            py::object stamp;
            try {
                stamp = timestamp(text);
            } catch (py::error_already_set& e) {
                if (!is_ordinary(e)) throw;
                return false;
            }
            zone = static_cast<int>(out.zones.size());
            out.zones.push_back(py::getattr(stamp, "tzinfo", py::none()));
            by_key.emplace(cz.key, zone);
            break;
        }
        }
        out.of_row[static_cast<std::size_t>(i)] = zone;
    }
    return true;
}

// True when `kw` gives pandas a format of its own (not "mixed") without a zone field (%z, %Z).
bool naive_format(const py::dict& kw) {
    PyObject* format = PyDict_GetItemString(kw.ptr(), "format");
    if (!format || !PyUnicode_CheckExact(format)) return false;
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(format, &n);
    if (!text) throw py::error_already_set();
    const std::string_view f(text, static_cast<std::size_t>(n));
    return f != "mixed" && f.find("%z") == std::string_view::npos && f.find("%Z") == std::string_view::npos;
}

// What tells zones apart for pandas' choice between one zone and several: none, a fixed offset (a
// zone whose utcoffset(None) answers: its seconds), or the zone object itself (compared by ==).
struct ZoneClass {
    bool naive = false;
    bool fixed = false;
    std::int64_t seconds = 0;
    py::object zone;
};

ZoneClass zone_class(const py::object& zone) {
    ZoneClass k;
    if (zone.is_none()) {
        k.naive = true;
        return k;
    }
    k.zone = zone;
    py::object offset;
    try {
        offset = zone.attr("utcoffset")(py::none());
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return k;
    }
    std::int64_t ns;
    if (!offset.is_none() && delta_nanos(offset.ptr(), ns)) {
        k.fixed = true;
        k.seconds = ns / civil::kNanosPerSecond;
    }
    return k;
}

bool same_class(const ZoneClass& a, const ZoneClass& b) {
    if (a.naive || b.naive) return a.naive && b.naive;
    if (a.fixed || b.fixed) return a.fixed && b.fixed && a.seconds == b.seconds;
    const int eq = PyObject_RichCompareBool(a.zone.ptr(), b.zone.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// The object result pandas gives `values` (a series, an Index, anything else) of these cells.
py::object object_result(py::handle values, const py::list& stamps) {
    py::object pd = pandas();
    py::dict kw;
    kw["dtype"] = py::str("object");
    if (compat::is_series(values)) {
        kw["index"] = values.attr("index");
        kw["name"] = values.attr("name");
        return pd.attr("Series")(stamps, **kw);
    }
    if (py::isinstance(values, pd.attr("Index"))) kw["name"] = values.attr("name");
    return pd.attr("Index")(stamps, **kw);
}

}  // namespace

py::list stamps_in_zones(const std::vector<std::int64_t>& utc, const std::vector<int>& zone_of_row,
                         const std::vector<py::object>& zones) {
    const std::size_t n = utc.size();
    if (zone_of_row.size() != n) raise(PyExc_ValueError, "inconsistent zones of a date column");
    py::object pd = pandas();
    py::object nat = pd.attr("NaT");
    py::list stamps(n);
    std::vector<std::vector<std::size_t>> rows(zones.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int z = zone_of_row[i];
        if (utc[i] == civil::kNaT || z < 0 || static_cast<std::size_t>(z) >= zones.size()) stamps[i] = nat;
        else rows[static_cast<std::size_t>(z)].push_back(i);
    }
    for (std::size_t z = 0; z < zones.size(); ++z) {
        const std::vector<std::size_t>& in_zone = rows[z];
        if (in_zone.empty()) continue;
        py::array_t<std::int64_t> ns(static_cast<py::ssize_t>(in_zone.size()));
        std::int64_t* out = ns.mutable_data();
        for (std::size_t k = 0; k < in_zone.size(); ++k) out[k] = utc[in_zone[k]];
        py::object group = pd.attr("DatetimeIndex")(ns.attr("view")("M8[ns]"));
        if (!zones[z].is_none()) group = group.attr("tz_localize")("UTC").attr("tz_convert")(zones[z]);
        py::list objs(group.attr("astype")(py::str("object")));
        if (py::len(objs) != in_zone.size()) raise(PyExc_ValueError, "inconsistent zones of a date column");
        for (std::size_t k = 0; k < in_zone.size(); ++k) stamps[in_zone[k]] = objs[k];
    }
    return stamps;
}

py::object pandas_read(py::handle column, const ColumnZones* known, Retry retry, bool utc) {
    py::object values = compat::plain_texts(compat::dates_for_pandas(column));
    py::dict kw = compat::inferred_format(values);
    if (utc) {
        kw["utc"] = true;
        return read_with(values, kw, retry);
    }
    // A format of no zone field reads naive values or refuses the column, with nothing to say
    // about zones (no retry under another format follows): no need to classify the texts.
    if (retry == Retry::None && naive_format(kw)) return read_with(values, kw, retry);
    py::object view = classified_view(values);
    if (!view) return read_with(values, kw, retry);
    ColumnZones own;
    if (!known) {
        own = column_zones(view);
        known = &own;
    }
    switch (known->kind) {
    case ColumnZones::Kind::None:
    case ColumnZones::Kind::One:
    case ColumnZones::Kind::Named:
        // Texts of one zone (or none): pandas has nothing to say about zones.
        return read_with(values, kw, retry);
    case ColumnZones::Kind::Several:
    case ColumnZones::Kind::Unknown:
        break;
    }
    // Texts that may state several zones, where pandas warns that such columns will need utc=True:
    // the instants read with utc=True, each value then shown in the zone it states.
    RowZones rz;
    if (!known->cells || !row_zones(*known->cells, rz) || rz.zones.size() < 2) return read_with(values, kw, retry);
    std::vector<ZoneClass> classes;
    classes.reserve(rz.zones.size());
    bool one = true;
    for (const py::object& z : rz.zones) {
        classes.push_back(zone_class(z));
        one = one && same_class(classes.front(), classes.back());
    }
    if (one) return read_with(values, kw, retry);
    py::dict in_utc = py::reinterpret_borrow<py::dict>(orvane::ops::checked(PyDict_Copy(kw.ptr())));
    in_utc["utc"] = true;
    py::object instants = read_with(values, in_utc, retry);
    std::vector<std::int64_t> ns;
    copy_int64(compat::datetime_ns(pandas().attr("DatetimeIndex")(instants)).attr("asi8"), ns);
    if (ns.size() != rz.of_row.size()) return read_with(values, kw, retry);
    // The zones of the values read (a text of no date, such as "NaT", states none).
    int first = -1;
    bool several = false;
    for (std::size_t i = 0; i < ns.size() && !several; ++i) {
        const int z = rz.of_row[i];
        if (ns[i] == civil::kNaT || z < 0) continue;
        if (first < 0) first = z;
        else if (z != first) several = !same_class(classes[static_cast<std::size_t>(first)], classes[static_cast<std::size_t>(z)]);
    }
    if (!several) return read_with(values, kw, retry);
    return object_result(values, stamps_in_zones(ns, rz.of_row, rz.zones));
}

}  // namespace detail

py::object pandas_to_datetime(py::handle column, Retry retry, bool utc) {
    return detail::pandas_read(column, nullptr, retry, utc);
}

namespace detail {

py::object zone_free_to_datetime(py::handle texts, Retry retry) {
    static const ColumnZones none = [] {
        ColumnZones z;
        z.kind = ColumnZones::Kind::None;
        return z;
    }();
    return pandas_read(texts, &none, retry, false);
}

}  // namespace detail

}  // namespace orvane::dates
