// orvane_libs.transformers.prose_features: text features. Free-text columns are found by a
// sampling detector, cleaned, and turned into reduced Word2Vec sentence embeddings.
#include "prose.hpp"

namespace py = pybind11;

ORVANE_MODULE(prose_features, m) {
    orvane::ModuleFrame f(m);
    // One shared Frame is handed to every add_* call below; it holds the module and the numpy and
    // pandas objects, so the bound code can read module names when it is called rather than when
    // it is bound.
    auto fr = std::make_shared<prose::Frame>();
    fr->mod = m;
    f.import("statistics");
    py::object gensim = f.import("gensim");
    fr->np = f.import("numpy", "np");
    fr->pd = f.import("pandas", "pd");
    f.import_from("gensim.models", "Word2Vec");
    py::object BaseEstimator = f.import_from("sklearn.base", "BaseEstimator");
    py::object TransformerMixin = f.import_from("sklearn.base", "TransformerMixin");
    f.import_from("sklearn.decomposition", "PCA");
    f.import_from("orvane_libs.detectors.date_time.calendar_finder", "DateDatasetDetector");

    f.constant("SEED", py::int_(33));
    // The version string is split on "." and its first piece is kept, which int() below turns into
    // the major number.
    py::object major = py::str(gensim.attr("__version__")).attr("split")(".")[py::int_(0)];
    f.constant("gensim_major_version", orvane::import("builtins").attr("int")(major));

    prose::add_module_functions(f, fr);

    auto words = f.cls("ProseFeaturesList");
    // The class's single attribute, word2vec, holds its own name as a string.
    words.attr("word2vec", py::str("word2vec"));
    words.build();

    // The detector and both transformer classes share these sklearn bases; add_word2vec is given
    // none.
    py::tuple bases = py::make_tuple(BaseEstimator, TransformerMixin);
    prose::add_detector(f, fr, bases);
    prose::add_text_transformer(f, fr, bases);
    prose::add_text_transformer_base(f, fr, bases);
    prose::add_word2vec(f, fr);
}
