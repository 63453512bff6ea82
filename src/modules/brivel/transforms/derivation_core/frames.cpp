// Frame transforms: MakeDFReady (numeric columns by position), DropTransform (one column by its
// label) and PreprocessDF (text dates to datetime columns).
#include "derivation_core.hpp"

#include "orvane/dates.hpp"

namespace derivation_core {
namespace {

namespace ops = orvane::ops;

// A slice with no start, stop or step, which selects every row in a positional pandas selection.
py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// Selects columns by position through iloc and keeps all rows. The positions may be one integer
// (as in the debug log in fit) or a list of integers (as in transform).
py::object iloc_columns(py::handle frame, py::handle positions) {
    return py::object(frame.attr("iloc"))[py::make_tuple(all_rows(), positions)];
}

}  // namespace

void build_make_df_ready(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = f.cls("MakeDFReady");
    // name, uid and long_name all end up holding the same generated text. run_ starts as None so
    // that transform refuses to run before fit.
    c.method("__init__", {"self"}, [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("name") = py::str("SkReady-" + std::string(uuid_text(m)));
        self.attr("uid") = self.attr("name");
        self.attr("long_name") = self.attr("uid");
        self.attr("run_") = py::none();
        return py::none();
    });
    c.method("transform", {"self", "X", P("n_jobs", py::int_(1))}, [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& X = a["X"];
        // numeric_colids_ exists only after fit, so calling transform first stops here with a
        // ValueError.
        if (py::object(self.attr("run_")).is_none()) orvane::raise(PyExc_ValueError, "MakeDFReady issue");
        try {
            return iloc_columns(X, self.attr("numeric_colids_"));
        } catch (py::error_already_set& e) {
            // Errors that are not ordinary are rethrown untouched. Ordinary ones have the input's
            // column count and the kept positions logged, then are raised again as a plain
            // Exception chained to the original.
            if (!orvane::is_ordinary(e)) throw;
            py::object logger = global(m, "logger");
            py::object n = py::object(X.attr("shape"))[py::int_(1)];
            logger.attr("error")(ops::add(py::str("present columns: "), ops::str(n)));
            logger.attr("error")(ops::add(py::str("numeric columns to keep"), ops::str(self.attr("numeric_colids_"))));
            orvane::raise_in_context(PyExc_Exception, "Issue in MakeDFReady.transform", e);
        }
    });
    // Keeps the positions of columns whose dtype text is listed in DataUtils.NumericDataTypes; y
    // is unused. For example, dtypes int64, object, float64 give numeric_colids_ [0, 2] when both
    // numeric names are listed.
    c.method("fit", {"self", "X", "y"}, [m](const Args& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("run_") = py::bool_(true);
        py::object df = global(m, "pd").attr("DataFrame")(a["X"]);
        py::list dtypes(df.attr("dtypes"));
        py::list kept;
        // The list is stored before it is filled; the attribute holds this same list object, so
        // the appends below show through numeric_colids_.
        self.attr("numeric_colids_") = kept;
        py::object numeric = global(m, "DataUtils").attr("NumericDataTypes")();
        for (size_t i = 0; i < dtypes.size(); ++i) {
            try {
                if (ops::contains(numeric, ops::str(dtypes[i]))) kept.append(py::int_(i));
            } catch (py::error_already_set& e) {
                if (!orvane::is_ordinary(e)) throw;
                py::object logger = global(m, "logger");
                logger.attr("debug")(ops::str(iloc_columns(df, py::int_(i))));
                logger.attr("debug")(ops::add(py::str("colname="), ops::str(py::object(df.attr("columns"))[py::int_(i)])));
            }
        }
        // Returning self allows chaining, as in fit(X, y).transform(X).
        return self;
    });
    c.build();
}

void build_drop_transform(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "DropTransform");
    orvane::ClassRef ref = c.ref();
    // The value is kept as one column label; nothing in this class splits it on commas.
    c.method("__init__", {"self", "columnStrCommaSep"}, [m, ref](const Args& a) -> py::object {
        const py::object& self = a["self"];
        base_init(ref, self);
        self.attr("columnStrCommaSep") = a["columnStrCommaSep"];
        self.attr("uid") = py::str("Drop_" + std::string(uuid_text(m)));
        return py::none();
    });
    c.method("transform", {"self", "df", P("n_jobs", py::int_(1))}, [m](const Args& a) -> py::object {
        py::object frame = global(m, "pd").attr("DataFrame")(a["df"]);
        py::list labels(frame.attr("columns"));
        // The first label equal to the value goes (identity, then equality, as list.remove).
        Py_ssize_t at = PySequence_Index(labels.ptr(), py::object(a["self"].attr("columnStrCommaSep")).ptr());
        // PySequence_Index returns -1 with an exception set. Only the not-found ValueError is
        // replaced by list.remove's message; any other error, such as a failing comparison,
        // propagates as it is.
        if (at < 0) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            orvane::raise(PyExc_ValueError, "list.remove(x): x not in list");
        }
        // Selected by position, so that a label shared by several columns drops one column only.
        py::list keep;
        // For example, labels [a, b, a] with value a give at = 0 and keep = [1, 2], so the later
        // column labelled a stays.
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(labels.size()); ++i) {
            if (i != at) keep.append(py::int_(i));
        }
        return iloc_columns(frame, keep);
    });
    // Nothing is learned from the data; fit returns the object unchanged.
    c.method("fit", {"self", "X", "y"}, [](const Args& a) -> py::object { return a["self"]; });
    learns_nothing(c);
    c.build();
}

void build_preprocess_df(orvane::ModuleFrame& f) {
    py::module_ m = f.module();
    auto c = brivel_class(f, "PreprocessDF");
    orvane::ClassRef ref = c.ref();
    c.method("__init__", {"self"}, [m, ref](const Args& a) -> py::object {
        base_init(ref, a["self"]);
        a["self"].attr("uid") = py::str("T1-preproc_" + std::string(uuid_text(m)));
        return py::none();
    });
    c.method("transform", {"self", "df", P("n_jobs", py::int_(1))}, [m](const Args& a) -> py::object {
        py::object pd = global(m, "pd");
        py::object wrapped = pd.attr("DataFrame")(a["df"]);
        // A shallow copy, so that replacing columns through isetitem leaves the caller's frame as
        // it was, while unconverted columns still share their data.
        py::object result = wrapped.attr("copy")(py::arg("deep") = false);
        py::object object_dtype = global(m, "np").attr("dtype")("O");
        // The count is read once before the loop. Conversions replace columns at the same
        // positions, so the number of columns stays the same throughout.
        Py_ssize_t n = PyObject_Length(py::object(wrapped.attr("columns")).ptr());
        if (n < 0) throw py::error_already_set();
        py::object iloc = result.attr("iloc");
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Reading by position keeps columns with repeated labels apart, where a label lookup
            // would return all of them together.
            py::object column = iloc[py::make_tuple(all_rows(), py::int_(i))];
            // Only object-dtype columns are tried; numeric, boolean and datetime columns are
            // passed over.
            if (!ops::eq(column.attr("dtype"), object_dtype)) continue;
            py::object converted;
            try {
                // pandas' own reading with its defaults (texts of several UTC offsets become each
                // text's own Timestamp, as pandas gives them), without pandas' warnings about how
                // it is called.
                converted = orvane::dates::pandas_to_datetime(column);
            } catch (py::error_already_set& e) {
                // Values that are not dates (ValueError) leave the column as it is; cells the
                // conversion cannot take at all (TypeError: booleans, lists, Decimals) are the
                // caller's to see.
                if (e.matches(PyExc_ValueError)) continue;
                throw;
            }
            // Replaces column i by position, whatever its label, so the right one of several
            // same-labelled columns is written.
            result.attr("isetitem")(py::int_(i), converted);
        }
        return result;
    });
    c.method("fit", {"self", "X", "y"}, [](const Args& a) -> py::object { return a["self"]; });
    learns_nothing(c);
    c.build();
}

}  // namespace derivation_core
