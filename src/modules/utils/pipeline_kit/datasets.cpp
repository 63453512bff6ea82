// DatasetS: the dataset holder.
#include "column_kernels.hpp"

namespace pipeline_kit {

using orvane::Args;

py::object build_datasets(orvane::ModuleFrame& f) {
    py::module_ mod = f.module();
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
            PyObject* name = PyNumber_Add(py::str("log").ptr(), label.ptr());
            if (!name) throw py::error_already_set();
            py::object new_name = py::reinterpret_steal<py::object>(name);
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

    cls.staticmethod("GetTargetType", {"y"}, [mod](const Args& a) -> py::object {
        py::object r = mod.attr("cp").attr("is_not_categorical")(a["y"]);
        return py::str(columns::truth(r) ? "regression" : "classification");
    });

    return cls.build();
}

}  // namespace pipeline_kit
