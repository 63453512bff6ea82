// DatasetS: the dataset holder.
#include "pipeline_kit.hpp"

#include "orvane/object_ops.hpp"

namespace pipeline_kit {

using orvane::Args;

py::object build_datasets(orvane::ModuleFrame& f, const CallsPtr& calls) {
    auto cls = f.cls("DatasetS");

    cls.method("__init__", {"self", "dataframe"}, [](const Args& a) -> py::object {
        a["self"].attr("df") = a["dataframe"];
        return py::none();
    });

    cls.method("AddNewColumns", {"self", "fun"}, [](const Args& a) -> py::object {
        const py::object& self = a["self"];
        const py::object& fun = a["fun"];
        py::list colnames(self.attr("df").attr("columns"));
        for (py::handle label : colnames) {
            py::object df = self.attr("df");
            // Frames with a withColumn operation add the column themselves; a pandas frame gets
            // it the pandas way, as a new frame with the column assigned.
            bool pandas_frame = !py::hasattr(df, "withColumn") && orvane::compat::is_dataframe(df);
            py::object with_column = pandas_frame ? py::object() : df.attr("withColumn");
            py::object new_name = orvane::ops::add(py::str("log"), label);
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

    cls.staticmethod("GetTargetType", {"y"}, [calls](const Args& a) -> py::object {
        py::object r = calls->cp("is_not_categorical")(a["y"]);
        return py::str(orvane::ops::truth(r) ? "regression" : "classification");
    });

    return cls.build();
}

}  // namespace pipeline_kit
