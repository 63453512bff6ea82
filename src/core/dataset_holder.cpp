/*
 * Builds the Python class DatasetS, which holds a frame under `df`, replaces that frame with one
 * that has an extra column per existing column, and classifies a target through a probe function
 * resolved from `probes_alias`. The class object comes from the frame's builder once every method
 * is attached.
 */
#include "orvane/dataset_holder.hpp"

#include "orvane/compat.hpp"
#include "orvane/object_ops.hpp"


namespace orvane {

py::object build_dataset_class(ModuleFrame& f, const char* probes_alias) {
    LateCall is_not_categorical = f.late(probes_alias, "is_not_categorical");
    auto cls = f.cls("DatasetS");

    cls.method("__init__", {"self", "dataframe"}, [](const Args& a) -> py::object {
        a["self"].attr("df") = a["dataframe"];
        return py::none();
    });

    cls.method("AddNewColumns", {"self", "fun"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& fun = a["fun"];
        // The labels are copied before the loop, so the columns added below are never themselves
        // transformed again.
        py::list colnames(self.attr("df").attr("columns"));
        for (py::handle label : colnames) {
            // Read anew each pass, since each pass replaces `self.df` with the frame holding the
            // previous new column.
            py::object df = self.attr("df");
            // Frames with a withColumn operation add the column themselves; a pandas frame gets
            // it the pandas way, as a new frame with the column assigned.
            bool pandas_frame = !py::hasattr(df, "withColumn") && compat::is_dataframe(df);
            py::object with_column = pandas_frame ? py::object() : df.attr("withColumn");
            // For a label "price" the new column is named "logprice", whatever `fun` computes.
            py::object new_name = ops::add(py::str("log"), label);
            py::object column = fun(df[label]);
            if (pandas_frame) {
                py::dict kw;
                kw[new_name] = column;
                self.attr("df") = df.attr("assign")(**kw);
            } else {
                self.attr("df") = with_column(new_name, column);
            }
        }
        return py::none();
    });

    cls.staticmethod("GetTargetType", {"y"}, [is_not_categorical](const Args& a) -> py::object {
        py::object r = is_not_categorical(a["y"]);
        // A truthy probe result means "regression"; a falsy one means "classification".
        return py::str(ops::truth(r) ? "regression" : "classification");
    });

    return cls.build();
}

}  // namespace orvane
