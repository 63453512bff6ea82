"""The text feature generators of prose_features: SmallDataTextTransformer and Word2VecTransformer."""
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline

import orvane_libs.transformers.prose_features as pf

VOCAB = ["red", "green", "blue", "cat", "dog", "bird", "runs", "sleeps", "eats", "fast", "slow", "big"]


def sentences(n, seed=0, k=4):
    rng = np.random.default_rng(seed)
    return np.array([" ".join(rng.choice(VOCAB, k)) for _ in range(n)], dtype=object)


def table(n=60, seed=0):
    return np.column_stack([np.arange(n), sentences(n, seed), np.array(["a", "b"] * (n // 2))]).astype(object)


def python_mean(model, words):
    known = [model.wv[w] for w in words if w in model.wv]
    total = np.zeros(50)
    for vector in known:
        total += vector
    return total / max(len(known), 1)


class Blocks(pf.SmallDataTextTransformer):
    """A generator with blocks of fixed width whose values are the row numbers."""

    def __init__(self, width=3, column_headers_list=None, text_columns=None, drop_columns=False):
        super().__init__("word2vec")
        self.width = width
        self.column_headers_list = column_headers_list
        self.text_columns = text_columns
        self.drop_columns = drop_columns

    def generate_feature(self, index, column):
        return np.tile(np.arange(len(column))[:, None], (1, self.width)).astype(float)


@pytest.mark.parametrize("drop", [False, True])
def test_base_transform_headers_and_positions(drop):
    X = np.array([list("abcdefghij")] * 4, dtype=object)
    t = Blocks(width=30, column_headers_list=list("abcdefghij"), text_columns=[2, 7], drop_columns=drop)
    out = t.transform(X)
    off = 8 if drop else 0
    assert out.shape == (4, 68 if drop else 70)
    assert t.additional_columns == {"NewTextFeature_2_word2vec(c)": list(range(off, off + 30)),
                                    "NewTextFeature_7_word2vec(h)": list(range(off + 30, off + 60))}
    inputs = [h for i, h in enumerate("abcdefghij") if not (drop and i in (2, 7))]
    names = [f"NewTextFeature_{x}_word2vec(c)_{x}" for x in range(off, off + 30)] + \
            [f"NewTextFeature_{x}_word2vec(h)_{x}" for x in range(off + 30, off + 60)]
    assert t.column_headers_list == inputs + names
    assert len(t.column_headers_list) == out.shape[1]
    assert t.first_time is False
    again = t.transform(X)
    assert again.shape == out.shape and t.column_headers_list == inputs + names
    assert list(t.additional_columns) == ["NewTextFeature_2_word2vec(c)", "NewTextFeature_7_word2vec(h)"]


def test_base_empty_header_list_is_padded_to_the_input_width():
    X = np.zeros((2, 6), dtype=object)
    t = Blocks(width=3, column_headers_list=[], text_columns=[5])
    t.transform(X)
    assert t.additional_columns == {"NewTextFeature_5_word2vec()": [0, 1, 2]}
    assert t.column_headers_list == [""] * 6 + [f"NewTextFeature_{x}_word2vec()_{x}" for x in range(3)]
    t.transform(X)
    assert list(t.additional_columns) == ["NewTextFeature_5_word2vec()"]


def test_base_no_text_columns_and_hook():
    X = np.zeros((2, 3), dtype=object)
    t = Blocks(column_headers_list=["x"], text_columns=[])
    assert t.transform(X) is X and t.first_time is False
    base = pf.SmallDataTextTransformer("word2vec")
    assert (base.first_time, base.columns_added_flag, base.additional_columns) == (True, False, {})
    assert base.fit(X) is base
    with pytest.raises(NotImplementedError, match="Please Implement this method"):
        base.generate_feature(0, X[:, 0])


def test_base_properties():
    t = pf.SmallDataTextTransformer("word2vec")
    given = []
    t.column_headers_list = given
    assert t.column_headers_list == [] and t.column_headers_list is not given
    names = ["a"]
    t.column_headers_list = names
    assert t.column_headers_list is names
    for value, flag in [([], False), (None, False), ([3], True), ([], True)]:
        t.text_columns = value
        assert t.text_columns is value and t.columns_added_flag is flag


def test_constructor_options():
    w = pf.Word2VecTransformer(output_dim=20, text_processing_options={"output_dim": 10, "svm_num_iter": 7,
                                                                        "svd_num_iter": 99})
    assert (w.output_dim, w.svd_num_iter, w.pca_max_size) == (10, 7, 50000)
    w = pf.Word2VecTransformer(text_processing_options={"text_columns": [1]})
    assert w.text_columns == [1] and w.columns_added_flag is False
    assert w.get_params()["text_processing_options"] == {"text_columns": [1]}
    assert "Word2VecTransformer" in repr(w)
    c = clone(w)
    assert c.get_params()["text_columns"] == [1] and c is not w


def test_w2v_for_sentence_matches_python():
    X = table()
    w = pf.Word2VecTransformer(output_dim=5, text_columns=[1]).fit(X)
    model = w.w2v_models[0]
    a, b = model.wv["red"].astype(np.float64), model.wv["cat"].astype(np.float64)
    assert np.array_equal(w.w2v_for_sentence(model, ["red", "red", "cat"]), (2 * a + b) / 3)
    assert np.array_equal(w.w2v_for_sentence(model, ["red", "unknown"]), a)
    assert w.w2v_for_sentence(model, []).tolist() == [0.0] * 50
    assert w.w2v_for_sentence(None, ["red"]).tolist() == [0.0] * 50
    for text in X[:, 1]:
        assert np.array_equal(w.w2v_for_sentence(model, text.split()), python_mean(model, text.split()))


def test_fit_learns_the_reduction_and_transform_applies_it():
    X = table(60)
    w = pf.Word2VecTransformer(output_dim=5, text_columns=[1]).fit(X)
    assert w.is_svd_fit == [True] and w.prev_fit_size == [60]
    components = w.truncated_svd[0].components_.copy()
    model = w.w2v_models[0]
    big = sentences(8001, seed=1)
    big[5] = "zebra unknown"
    got = w.generate_feature(0, big)
    emb = np.array([python_mean(model, t.split()) for t in big])
    assert got.shape == (8001, 5)
    pca = w.truncated_svd[0]
    assert np.array_equal(got, np.vstack([pca.transform(emb[:8000]), pca.transform(emb[8000:])]))  # batches of 8000
    assert np.array_equal(w.truncated_svd[0].components_, components)   # no refit on a longer column
    assert w.prev_fit_size == [60]
    assert w.generate_feature(0, np.array([], dtype=object)).shape == (0, 5)


def test_transform_output_and_headers():
    X = table(60)
    w = pf.Word2VecTransformer(output_dim=4, text_columns=[1], column_headers_list=["id", "text", "cat"]).fit(X)
    out = w.transform(X)
    assert out.shape == (60, 7) and out.dtype == object
    assert w.column_headers_list[3:] == [f"NewTextFeature_{i}_word2vec(text)_{i}" for i in range(4)]
    d = pf.Word2VecTransformer(output_dim=4, text_columns=[1], column_headers_list=["id", "text", "cat"],
                               drop_columns=True).fit(X)
    out = d.transform(X)
    assert out.shape == (60, 6)
    assert d.column_headers_list == ["id", "cat"] + [f"NewTextFeature_{i}_word2vec(text)_{i}" for i in range(2, 6)]


def test_detection_when_no_text_columns_given():
    X = table(60)
    w = pf.Word2VecTransformer(output_dim=3).fit(X)
    assert w.text_columns.tolist() == [1] and w.columns_added_flag is True
    none = pf.Word2VecTransformer().fit(np.column_stack([np.arange(40.0), np.ones(40)]))
    assert none.w2v_models == [] and none.text_columns.tolist() == []
    Z = np.zeros((3, 2))
    assert none.transform(Z) is Z


@pytest.mark.parametrize("kwargs, X, match", [
    ({"output_dim": 60}, table(60), "from 1 to 50"),
    ({"output_dim": 0}, table(60), "from 1 to 50"),
    ({"output_dim": 2.5}, table(60), "from 1 to 50"),
    ({"output_dim": 30}, table(20), "at least output_dim=30 rows"),
    ({"text_columns": [7]}, table(60), "no column"),
])
def test_fit_refuses_what_cannot_work(kwargs, X, match):
    w = pf.Word2VecTransformer(**{"text_columns": [1], **kwargs})
    with pytest.raises(ValueError, match=match):
        w.fit(X)
    assert w.w2v_models == []


def test_fit_needs_texts():
    X = table(60)
    X[3, 1] = np.nan
    w = pf.Word2VecTransformer(output_dim=3, text_columns=[1])
    with pytest.raises(AttributeError, match="row 3 .*float"):
        w.fit(X)
    assert w.w2v_models == []


def test_column_without_frequent_words_gives_zeros():
    X = np.column_stack([np.arange(40), [f"word{i}" for i in range(40)]]).astype(object)
    w = pf.Word2VecTransformer(output_dim=3, text_columns=[1])
    with pytest.warns(UserWarning, match="min_count"):
        w.fit(X)
    assert w.w2v_models == [None]
    out = w.transform(X)
    assert out[:, 2:].astype(float).tolist() == [[0.0] * 3] * 40


def test_gensim_keyword_by_major_version(monkeypatch):
    seen = {}

    def fake(sentences, **kwargs):
        seen.update(kwargs)
        raise RuntimeError("stop")

    monkeypatch.setattr(pf, "Word2Vec", fake)
    for major, key in [(3, "size"), (4, "vector_size")]:
        seen.clear()
        monkeypatch.setattr(pf, "gensim_major_version", major)
        with pytest.raises(RuntimeError, match="stop"):
            pf.Word2VecTransformer(output_dim=3, text_columns=[1]).fit(table())
        assert seen == {"min_count": 5, "workers": 4, key: 50}


def test_replaced_w2v_for_sentence_is_used():
    class Ones(pf.Word2VecTransformer):
        def w2v_for_sentence(self, train_w2v, words):
            return np.arange(50.0) * len(set(words))

    w = Ones(output_dim=2, text_columns=[1]).fit(table())
    emb = np.array([np.arange(50.0) * len(set(t.split())) for t in table()[:, 1]])
    assert np.array_equal(w.generate_feature(0, table()[:, 1]), w.truncated_svd[0].transform(emb))


def test_pipeline_clone_and_pickle_after_fit():
    X = table(60)
    pipe = Pipeline([("w2v", pf.Word2VecTransformer(output_dim=3, text_columns=[1]))]).fit(X)
    out = pipe.transform(X)
    w = pipe[-1]
    back = pickle.loads(pickle.dumps(w))
    assert np.array_equal(back.transform(X)[:, 3:].astype(float), out[:, 3:].astype(float))
    fresh = clone(w)
    assert fresh.w2v_models == [] and fresh.output_dim == 3
    with pytest.raises(Exception, match="fit"):
        pf.Word2VecTransformer(text_columns=[1]).transform(X)
