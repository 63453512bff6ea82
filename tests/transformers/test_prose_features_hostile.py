"""The text features given cells, column lists, option mappings and fitted models whose own Python
code (__index__, __eq__, __hash__, __str__, an attribute read, ...) empties, shrinks or refills the
very table, list or mapping being read. Each call must answer or raise an ordinary error; none may
read a freed cell, item or key. The whole table runs in one fresh interpreter."""
import pytest

PRELUDE = """
import numpy as np
from hostile import HOOKS, Hostile, spoil, hlist, armed
from orvane_libs.transformers import prose_features as pf

SENTENCES = ["the cat sat on the mat", "a dog ran in the park", "the bird flew over the hill",
             "a fish swam in the sea"] * 2

def ttab(how="clear", value="the cat sat", hooks=HOOKS, at=(1, 0)):
    # A table of a text column and a label column whose cell `at` spoils the table itself.
    X = np.empty((len(SENTENCES), 2), dtype=object)
    X[:, 0] = SENTENCES
    X[:, 1] = ["x", "y"] * (len(SENTENCES) // 2)
    X[at] = Hostile(spoil(X, how), value, hooks=hooks)
    return X

def plain():
    X = np.empty((len(SENTENCES), 2), dtype=object)
    X[:, 0] = SENTENCES
    X[:, 1] = ["x", "y"] * (len(SENTENCES) // 2)
    return X

def col(how="clear", value="the cat sat", n=len(SENTENCES), hooks=HOOKS):
    c = np.empty(n, dtype=object)
    c[:] = (SENTENCES * (n // len(SENTENCES) + 1))[:n]
    c[1] = Hostile(spoil(c, how), value, hooks=hooks)
    return c

def hdict(items, key, hooks=("hash", "eq")):
    # A mapping holding `items` and, last, a key that empties the mapping when hashed again.
    d = dict(items)
    h = Hostile(lambda: None, key, hooks=hooks)
    d[h] = list(range(3))
    armed(h, spoil(d))
    return d

def w2v(**kw):
    return pf.Word2VecTransformer(output_dim=2, min_count=1, text_columns=[0], **kw)

def text_transformer(**kw):
    return pf.TextTransformer({"word2vec": {"output_dim": 2, "min_count": 1}}, **kw)

class Meta(type):
    # A class whose name is read through Python code that frees the cells of TARGET.
    @property
    def __name__(cls):
        TARGET[0][...] = None
        return "Odd"

class Odd(metaclass=Meta):
    pass

TARGET = [None]

def odd_tab():
    X = plain()
    X[2, 0] = Odd()
    TARGET[0] = X
    return X

class ClonedParams(pf.Word2VecTransformer):
    # Parameters kept in a mapping of its own, which a parameter's copy empties.
    def get_params(self, deep=True):
        return self.held

def cloned():
    w = ClonedParams()
    held = {"".join(["output", "_dim"]): None, "".join(["min", "_count"]): list(range(3))}
    held[next(iter(held))] = Hostile(spoil(held), 2, hooks=("attr",), attrs=("__deepcopy__",),
                                    attr_value=lambda memo: 2)
    w.held = held
    return w

def colliding_vocabulary():
    # A fitted model whose vocabulary holds, before the word "the", a key equal to it whose
    # comparison shrinks the vector table in place.
    w = w2v().fit(plain())
    wv = w.w2v_models[0].wv
    h = Hostile(lambda: None, "the", hooks=("eq",))
    kti = {h: len(wv.key_to_index) - 1}
    kti.update(wv.key_to_index)
    wv.key_to_index = kti
    armed(h, lambda: wv.vectors.resize((1, wv.vectors.shape[1]), refcheck=False))
    return w

def view_tab(hooks=("str",)):
    # A view of a larger table, with a cell whose text form shrinks that table in place (freeing
    # the memory the view shows).
    big = np.empty((len(SENTENCES), 3), dtype=object)
    big[:, 0] = SENTENCES
    big[:, 1] = ["x", "y"] * (len(SENTENCES) // 2)
    big[:, 2] = "z"
    X = big[:, :2]
    X[1, 0] = Hostile(lambda: big.resize((1, 1), refcheck=False), "the cat sat", hooks=hooks)
    return X

class ShrinkingRng:
    # A sampling generator whose draw shrinks `big` in place.
    def __init__(self, big):
        self.big, self.rng = big, np.random.default_rng(0)
    def choice(self, *args, **kwargs):
        self.big.resize((1, 1), refcheck=False)
        return self.rng.choice(*args, **kwargs)

def sampled_view(method):
    big = plain()
    det = pf.SmallDataTextDetector()
    det.rng = ShrinkingRng(big)
    return getattr(det, method)(big[:, 0])

class Words(str):
    # A text whose own split() shrinks the vector table of MODEL in place.
    def split(self, *args):
        wv = MODEL[0].w2v_models[0].wv
        wv.vectors.resize((1, wv.vectors.shape[1]), refcheck=False)
        return str.split(self, *args)

MODEL = [None]

def splitting_text():
    MODEL[0] = w2v().fit(plain())
    return MODEL[0].generate_feature(0, np.array([Words("zzz qqq"), "the hill", "a fish swam"], dtype=object))
"""

CASES = {}
for how in ("clear", "replace"):
    CASES.update({
        f"replace_special_chars_{how}": f"text_transformer().replace_special_chars(ttab('{how}'))",
        f"replace_nan_small_{how}": f"pf.replace_nan(col('{how}'))",
        f"replace_nan_batched_{how}": f"pf.replace_nan(col('{how}', n=10001))",
        f"custom_unique_{how}": f"pf.custom_unique(col('{how}'))",
        f"is_text_{how}": f"pf.SmallDataTextDetector()._is_text(col('{how}'), True)",
        f"compute_num_words_{how}": f"pf.SmallDataTextDetector().compute_num_words(col('{how}'))",
        f"detect_string_type_{how}": f"pf.SmallDataTextDetector().detect_string_type(ttab('{how}'))",
        f"detect_sentence_type_{how}": f"pf.SmallDataTextDetector().detect_sentence_type(ttab('{how}'), 3)",
        f"text_transformer_fit_{how}": f"text_transformer(text_columns=[0]).fit(ttab('{how}'))",
        f"text_transformer_transform_{how}": f"text_transformer(text_columns=[0]).fit(plain()).transform(ttab('{how}'))",
        f"text_transformer_detects_{how}": f"text_transformer().fit(ttab('{how}'))",
        f"word2vec_fit_{how}": f"w2v().fit(ttab('{how}'))",
        f"word2vec_transform_{how}": f"w2v().fit(plain()).transform(ttab('{how}'))",
        f"word2vec_feature_{how}": f"w2v().fit(plain()).generate_feature(0, col('{how}'))",
        f"word2vec_text_cell_{how}":
            f"w2v().fit(plain()).generate_feature(0, col('{how}', hooks=('attr', 'str', 'eq', 'hash')))",
    })
for how in ("clear", "shrink", "grow"):
    CASES.update({
        f"text_columns_{how}": f"text_transformer(text_columns=hlist([0, 1], how='{how}')).fit(plain()).transform(plain())",
        f"deleted_columns_{how}":
            f"text_transformer(text_columns=[0], drop_columns=True, columns_to_be_deleted=hlist([1, 0], how='{how}')).fit(plain()).transform(plain())",
        f"headers_{how}":
            f"text_transformer(text_columns=[0], column_headers_list=hlist(['t', 'l'], how='{how}')).fit(plain()).transform(plain())",
        f"word2vec_text_columns_{how}":
            f"pf.Word2VecTransformer(output_dim=2, min_count=1, text_columns=hlist([0, 0], how='{how}')).fit(plain()).transform(plain())",
        f"word2vec_headers_drop_{how}":
            f"w2v(drop_columns=True, column_headers_list=hlist(['t', 'l'], how='{how}')).fit(plain()).transform(plain())",
        f"word2vec_fitted_columns_{how}":
            f"w = w2v().fit(plain()); w.text_columns = hlist([0], how='{how}'); w.transform(plain())",
        f"sentence_words_{how}": f"w2v().w2v_for_sentence(None, hlist(['the', 'cat'], how='{how}'))",
    })
CASES.update({
    "options_key_hashed_again": "text_transformer(text_columns=[0]).set_params(text_processing_options="
                                "{'word2vec': hdict({'output_dim': 2, 'min_count': 1}, 'svd_num_iter')}).fit(plain())",
    "options_mapping_cleared": "o = {'word2vec': {'output_dim': 2, 'min_count': 1}}; "
                               "o[Hostile(spoil(o), 'word2vec', hooks=('eq',))] = {}; "
                               "text_transformer(text_columns=[0]).set_params(text_processing_options=o).fit(plain())",
    "type_name_read_twice": "w2v().fit(odd_tab())",
    "clone_parameters_emptied": "import sklearn.base; sklearn.base.clone(cloned())",
    "vocabulary_comparison_shrinks_vectors": "colliding_vocabulary().generate_feature(0, plain()[:, 0])",
    "text_split_shrinks_vectors": "splitting_text()",
    "view_cleaned_fit": "text_transformer(text_columns=[0]).fit(view_tab())",
    "view_cleaned_transform": "text_transformer(text_columns=[0]).fit(plain()).transform(view_tab())",
    "view_cleaned_replace_special_chars": "text_transformer().replace_special_chars(view_tab())",
    "view_sampled_is_text": "sampled_view('_is_text')",
    "view_sampled_num_words": "sampled_view('compute_num_words')",
})


# Outcomes that matter beyond finishing cleanly: a vector table resized in place while its rows
# are read is refused; a cell's type name read through Python code still names it.
EXPECTED = {
    "clone_parameters_emptied": "answered",
    "type_name_read_twice": "raised AttributeError",
    "vocabulary_comparison_shrinks_vectors": "raised RuntimeError",
    "text_split_shrinks_vectors": "raised RuntimeError",
}
# A view of a table resized in place by Python code run meanwhile is refused before it is read.
EXPECTED.update({name: "raised RuntimeError" for name in CASES if name.startswith("view_")})


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_case_finishes_cleanly(run_python, hostile, name):
    # One interpreter for the whole table, run by the first case that asks.
    run, results = hostile.run_table_once(run_python, CASES, prelude=PRELUDE)
    hostile.check(run, results, name, EXPECTED.get(name))
