"""Module frame, text cleaning and the text-column detector of prose_features."""
import inspect

import numpy as np
import pytest

import orvane_libs.transformers.prose_features as pf


def test_module_frame():
    names = [k for k in vars(pf) if not k.startswith("__")]
    assert names == ["statistics", "gensim", "np", "pd", "Word2Vec", "BaseEstimator", "TransformerMixin", "PCA",
                     "DateDatasetDetector", "SEED", "gensim_major_version", "custom_unique", "replace_nan",
                     "_compute_num_batches", "_compute_end_index", "replace_unicode", "ProseFeaturesList",
                     "SmallDataTextDetector", "TextTransformer", "SmallDataTextTransformer", "Word2VecTransformer"]
    assert pf.SEED == 33
    assert pf.ProseFeaturesList.word2vec == "word2vec"
    assert pf.gensim_major_version == int(pf.gensim.__version__.split(".")[0])
    assert pf.TextTransformer.__doc__.startswith("TextTransformer is the point of entry from orvane_core")
    assert pf.SmallDataTextTransformer.__doc__ == "Every text transformer must extend from this class."
    assert pf.Word2VecTransformer.__bases__ == (pf.SmallDataTextTransformer,)
    assert pf.TextTransformer.__module__ == "orvane_libs.transformers.prose_features"
    sig = inspect.signature(pf.Word2VecTransformer.__init__)
    assert list(sig.parameters) == ["self", "output_dim", "column_headers_list", "svd_num_iter", "drop_columns",
                                    "activate_flag", "min_count", "text_columns", "text_processing_options"]
    methods = [k for k in vars(pf.SmallDataTextDetector) if k == "__init__" or not k.startswith(("__", "_sklearn"))]
    assert methods == ["__init__", "_is_text", "_is_sentence", "compute_num_words", "detect_string_type",
                       "detect_sentence_type", "fit"]


@pytest.mark.parametrize("rows, index, num, size, end", [
    (3, 0, 1, 10000, 3), (3, 0, 2, 10000, 10000), (25000, 2, 3, 10000, 25000), (25000, 1, 3, 10000, 20000)])
def test_compute_end_index(rows, index, num, size, end):
    assert pf._compute_end_index(np.zeros(rows), index, num, size) == end


@pytest.mark.parametrize("rows, batches", [(0, 0), (10000, 1), (10001, 2), (25000, 3)])
def test_compute_num_batches(rows, batches):
    got = pf._compute_num_batches(np.zeros(rows), 10000)
    assert got == batches and type(got) is int


def test_replace_nan_small_column_is_new_and_text():
    col = np.array([np.nan, None, "nan", "NaN", 1.5, b"ab"], dtype=object)
    before = col.copy()
    out = pf.replace_nan(col)
    assert out.tolist() == ["", "None", "", "NaN", "1.5", "ab"]
    assert out.dtype.kind == "U"
    assert col.tolist()[1:] == before.tolist()[1:] and np.isnan(col[0])
    assert pf.replace_nan(np.array([], dtype=object)).shape == (0,)


@pytest.mark.parametrize("rows", [9999, 10000, 25000])
def test_replace_nan_batched_in_place_from_10000_rows(rows):
    col = np.array([np.nan, "a", 2, None] * (rows // 4) + ["x"] * (rows % 4), dtype=object)
    expected = [("" if str(v) == "nan" else str(v)) for v in col]
    out = pf.replace_nan(col)
    assert out.tolist() == expected
    if rows >= 10000:
        assert out is col and col.tolist() == expected
    else:
        assert out is not col and isinstance(col[0], float)


@pytest.mark.parametrize("text, expected", [("", ""), ("café", "caf"), ("naïve text", "nave text"),
                                            ("éà€", ""), ("plain, text!", "plain, text!")])
def test_replace_unicode(text, expected):
    assert pf.replace_unicode(text) == expected


def test_replace_unicode_needs_text():
    with pytest.raises(AttributeError):
        pf.replace_unicode(3)


@pytest.mark.parametrize("values, counts, after", [
    ([3, 1, 3, 2, 3], [1, 1, 3], [1, 2, 3, 3, 3]),
    (["b", "a", "b"], [1, 2], ["a", "b", "b"]),
    ([], [], []),
])
@pytest.mark.parametrize("dtype", [None, object])
def test_custom_unique(values, counts, after, dtype):
    aux = np.array(values, dtype=dtype)
    got = pf.custom_unique(aux)
    assert got.tolist() == counts and aux.tolist() == after
    if len(values):
        assert got.tolist() == np.unique(np.array(values, dtype=dtype), return_counts=True)[1].tolist()


# ---- detector -----------------------------------------------------------------------------------

def words(n_distinct, n=100, k=1):
    return np.array([" ".join([f"w{i % n_distinct}"] * k) for i in range(n)], dtype=object)


@pytest.mark.parametrize("column, verdict", [
    (words(19), (False, 1)),          # categorical: fewer than n/5 distinct texts
    (words(20), (True, 1)),           # 5 occurrences per text on average
    (words(50), (True, 1)),           # 2.0 occurrences
    (words(51), (False, 1)),          # identifier-like: 1.96 truncated to 1
    (words(20, k=2), (True, 2)),
    (np.array(["1", "2.5", "nan", "inf", "1e5"] * 4, dtype=object), (False, 0)),
    (np.array([1.0, 2.0, np.nan, 4.0] * 25, dtype=object), (False, 0)),  # missing values left out
    (np.arange(100.0), (False, 0)),
])
def test_is_text(column, verdict):
    assert pf.SmallDataTextDetector()._is_text(column, True) == verdict
    assert pf.SmallDataTextDetector()._is_text(column) is verdict[0]


@pytest.mark.parametrize("n, verdict", [(1, False), (2, True), (5, True), (6, False)])
def test_is_text_all_missing(n, verdict):
    assert pf.SmallDataTextDetector()._is_text(np.array([None] * n, dtype=object)) is verdict


def test_is_text_empty_column_and_table():
    d = pf.SmallDataTextDetector()
    assert d._is_text(np.array([], dtype=object), True) == (False, 0)
    assert d.detect_string_type(np.empty((0, 3), dtype=object)).tolist() == []


@pytest.mark.parametrize("text, count", [("a  b", 3), ("  a b  ", 2), ("a\tb", 1), ("", 1), ("one", 1)])
def test_compute_num_words(text, count):
    assert pf.SmallDataTextDetector().compute_num_words(np.array([text], dtype=object)) == count


def test_compute_num_words_mean_and_missing():
    d = pf.SmallDataTextDetector()
    assert d.compute_num_words(np.array(["a b", "c", None, np.nan], dtype=object)) == 1.5
    got = d.compute_num_words(np.array(["a b", "c d"], dtype=object))
    assert got == 2 and type(got) is int
    with pytest.raises(Exception, match="at least one data point"):
        d.compute_num_words(np.array([None], dtype=object))


@pytest.mark.parametrize("mean, min_words, verdict", [(2.5, 3, False), (2.51, 3, True), (3.5, 4, True)])
def test_is_sentence_rounds_half_to_even(monkeypatch, mean, min_words, verdict):
    d = pf.SmallDataTextDetector()
    monkeypatch.setattr(d, "_is_text", lambda column, return_counts=False: (True, mean))
    assert d._is_sentence(np.array(["x"]), min_words) is verdict


def test_sampling_is_seeded_and_continues():
    rng = np.random.default_rng(0)
    col = np.array([" ".join(rng.choice(list("abcdefgh"), rng.integers(1, 6))) for _ in range(12000)], dtype=object)
    a, b = pf.SmallDataTextDetector(), pf.SmallDataTextDetector()
    assert a._is_text(col, True) == b._is_text(col, True)
    # One draw for the column, one more for the word count of its 10,000 sampled texts.
    ref = np.random.default_rng(33)
    idx = ref.choice(12000, 10000, replace=False)
    ref.choice(10000, 10000, replace=False)
    assert a.rng.bit_generator.state == ref.bit_generator.state
    mean = np.mean([len(t.strip().split(" ")) for t in col[idx]])
    assert a.__class__()._is_text(col, True)[1] == pytest.approx(mean)


class FakeDates:
    """Stands in for the date detector: marks column 0 of whatever it is given."""
    seen = []

    def __init__(self, X, y=None, column_headers_list=None, missing_values_reference_list=None):
        FakeDates.seen.append(X.shape)
        self.date_columns_indices = [0]

    def detect(self):
        return True


def test_detect_sentence_type_skips_date_columns(monkeypatch):
    monkeypatch.setattr(pf, "DateDatasetDetector", FakeDates)
    FakeDates.seen.clear()
    text = words(40, n=60, k=4)
    X = np.column_stack([text, text, words(2, n=60), np.arange(60.0)]).astype(object)
    d = pf.SmallDataTextDetector()
    assert d.detect_sentence_type(X, 3).tolist() == [1]
    assert FakeDates.seen == [(10, 4)]
    assert d.detect_sentence_type(np.empty((3, 0), dtype=object), 3).tolist() == []


def test_detect_string_type_and_fit():
    X = np.column_stack([words(30, n=60), words(2, n=60), np.arange(60.0), words(25, n=60, k=3)]).astype(object)
    d = pf.SmallDataTextDetector()
    assert d.fit(X) is d
    assert d.text_columns.tolist() == [0, 3]
    assert d.get_params() == {}
