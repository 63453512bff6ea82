// orvane_libs.brivel.transforms.derivation_core: shared declarations of the module's files.
//
// The module's top level (module.cpp) binds its imports, constants and logger, then builds the
// classes in their definition order by calling the builders below; each file builds the classes
// of one family:
//   spaces.cpp      AbstractCandidatesSpaceDescriptor, SingletonCandidateSpaceDescriptor,
//                   CandidatesSpaceDescriptor (native counting and indexing of column tuples)
//   data_utils.cpp  DataUtils (dtype-name lists, in-place NaN/infinity zeroing, lineage records)
//                   and resolve_basic_datatypes
//   selectors.cpp   FS1, FS2, FS3, NSFA and find_k_top_indices
//   frames.cpp      MakeDFReady, DropTransform, PreprocessDF
//   passthrough.cpp TNoOp, Tproxy
//   transforms.cpp  TA1, TA2, TGen, TB1, TB2, TAM (class statements and constructors)
//   catalogue.cpp   TransformBase (name lists and the factory GetTransformObj)
#pragma once

#include "orvane/core.hpp"
#include "orvane/object_ops.hpp"

#include <string>

namespace derivation_core {
namespace py = pybind11;
using orvane::Args;
using orvane::P;

// Module-level names the code reads at call time (callers may rebind them).
inline py::object global(const py::module_& m, const char* name) { return m.attr(name); }

// Late-bound calls of the library functions that the derivation transforms call (what the module's
// names hold at the time of each call); bound once when the module loads.
struct LibraryCalls {
    orvane::LateCall resolve_basic_datatypes;
    orvane::LateCall replace_nan_and_inf;  // DataUtils.replace_nan_and_inf
    orvane::LateCall get_json_for_name;    // DataUtils.get_json_for_name
};
const LibraryCalls& calls();
void bind_calls(orvane::ModuleFrame& f);

// BrivelTransformer.__init__ through the instance's method resolution order, without arguments:
// what every subclass constructor runs first.
void base_init(const orvane::ClassRef& cls, py::handle self);

// str(uuid.uuid4()) through the module's binding of `uuid`.
py::str uuid_text(const py::module_& m);

// prefix + str(middle) + "_" + str(uuid.uuid4()): the identity text of the derivation transforms.
py::str identity_text(const py::module_& m, const char* prefix, py::handle middle);

// A class statement whose base is the module-level name `BrivelTransformer`.
orvane::ClassBuilder brivel_class(orvane::ModuleFrame& f, const char* name);

// __sklearn_is_fitted__ answering True, for a transform that learns nothing (so that it can end a
// scikit-learn Pipeline without being fitted).
void learns_nothing(orvane::ClassBuilder& c);

// Class builders, called by module.cpp in the module's class order.
void build_abstract_space(orvane::ModuleFrame& f);
void build_singleton_space(orvane::ModuleFrame& f);
void build_candidates_space(orvane::ModuleFrame& f);
void build_make_df_ready(orvane::ModuleFrame& f);
void build_fs1(orvane::ModuleFrame& f);
void build_fs2(orvane::ModuleFrame& f);
void build_fs3(orvane::ModuleFrame& f);
void build_tproxy(orvane::ModuleFrame& f);
void build_data_utils(orvane::ModuleFrame& f);
void build_tnoop(orvane::ModuleFrame& f);
void build_ta1(orvane::ModuleFrame& f);
void build_ta2(orvane::ModuleFrame& f);
void build_nsfa(orvane::ModuleFrame& f);
void build_tgen(orvane::ModuleFrame& f);
void build_tb1(orvane::ModuleFrame& f);
void build_tb2(orvane::ModuleFrame& f);
void build_tam(orvane::ModuleFrame& f);
void build_drop_transform(orvane::ModuleFrame& f);
void build_transform_base(orvane::ModuleFrame& f);
void build_preprocess_df(orvane::ModuleFrame& f);

// The module function resolve_basic_datatypes (data_utils.cpp).
void def_resolve_basic_datatypes(orvane::ModuleFrame& f);

}  // namespace derivation_core
