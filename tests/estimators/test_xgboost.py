import pickle
import sys

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import cross_val_score

import orvane_libs

pytest.importorskip("xgboost")

from orvane_libs.estimators.xgboost import XGBClassifier, XGBClassifierBase  # noqa: E402



@pytest.fixture(scope="module")
def data():
    rng = np.random.RandomState(0)
    X = rng.rand(90, 3)
    group = (X[:, 0] * 3).astype(int)  # 0, 1, 2 from the first feature
    return X, group


LABELS = {
    "text": np.array(["hi", "lo", "mid"], dtype=object),
    "sparse-int": np.array([3, 7, 40]),
}


@pytest.mark.parametrize("kind", LABELS)
def test_round_trip_of_labels(data, kind):
    X, group = data
    y = LABELS[kind][group]
    clf = XGBClassifier(n_estimators=20, max_depth=2, n_jobs=1)
    assert not hasattr(clf, "classes_")
    assert clf.fit(X, y) is clf
    assert "_fitting_label_codes" not in vars(clf)
    np.testing.assert_array_equal(clf.classes_, np.sort(LABELS[kind]))
    assert clf.n_classes_ == 3
    pred = clf.predict(X)
    assert set(pred) <= set(LABELS[kind]) and (pred == y).mean() > 0.9
    proba = clf.predict_proba(X)
    assert proba.shape == (90, 3)
    np.testing.assert_array_equal(clf.classes_[proba.argmax(axis=1)], pred)
    restored = pickle.loads(pickle.dumps(clf))
    assert type(restored) is XGBClassifier
    np.testing.assert_array_equal(restored.predict(X), pred)
    np.testing.assert_allclose(restored.predict_proba(X), proba)


def test_two_labels_and_sklearn_tools(data):
    X, group = data
    y = np.where(group > 0, "yes", "no")
    scores = cross_val_score(XGBClassifier(n_estimators=5, n_jobs=1), X, y, cv=3, scoring="roc_auc")
    assert scores.shape == (3,) and (scores > 0.8).all()
    clf = XGBClassifier(n_estimators=7, learning_rate=0.5, n_jobs=1)
    assert clone(clf).get_params()["n_estimators"] == 7
    assert clf.fit(X, y).score(X, y) > 0.9


def test_eval_set_labels_are_encoded(data):
    X, group = data
    y = LABELS["text"][group]
    clf = XGBClassifier(n_estimators=4, eval_metric="mlogloss", n_jobs=1)
    clf.fit(X, y, eval_set=[(X[:30], y[:30])], verbose=False)
    assert len(clf.evals_result()["validation_0"]["mlogloss"]) == 4
    with pytest.raises(ValueError, match="unseen labels"):
        clf.fit(X, y, eval_set=[(X[:2], np.array(["hi", "other"]))], verbose=False)


def test_margins_and_errors(data):
    X, group = data
    clf = XGBClassifier(n_estimators=3, n_jobs=1).fit(X, np.where(group > 0, 10, 20))
    margin = clf.predict(X[:4], output_margin=True)
    assert margin.dtype.kind == "f" and margin.shape == (4,)
    with pytest.raises(TypeError, match="positional argument"):
        XGBClassifier(5)
    assert issubclass(XGBClassifier, XGBClassifierBase)


def test_text_and_path_data_are_refused_instead_of_read_as_files(run_python):
    # xgboost reads a text given as data as a file location (and crashes on the empty text):
    # run in a fresh interpreter so that a crash shows as a failure of this test alone.
    out = run_python("""
        import pathlib
        import numpy as np
        from orvane_libs.estimators.xgboost import XGBClassifier
        fitted = XGBClassifier(n_estimators=2, n_jobs=1).fit(np.zeros((4, 2)), ["a", "b", "a", "b"])
        calls = {
            "fit": lambda X: XGBClassifier(n_estimators=2).fit(X, ["a", "b"]),
            "eval_set": lambda X: XGBClassifier(n_estimators=2).fit(
                np.zeros((4, 2)), ["a", "b", "a", "b"], eval_set=[(X, ["a"])]),
            "predict": fitted.predict, "predict_proba": fitted.predict_proba, "apply": fitted.apply,
            "score": lambda X: fitted.score(X, ["a"]),
        }
        for name, call in calls.items():
            for X in ["", "data.csv", b"", pathlib.Path("data.csv")]:
                try:
                    call(X)
                except TypeError as e:
                    print(name, e)
        print(fitted.predict(np.zeros((2, 2))).tolist())
        """)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[-1] == "['a', 'a']"
    expected = [f"{name} Argument 'X' has incorrect type (expected array-like, got {kind})"
                for name in ["fit", "eval_set", "predict", "predict_proba", "apply", "score"]
                for kind in ["str", "str", "bytes", "PosixPath"]]
    assert lines[:-1] == expected


def test_package_exports_wrapper():
    from orvane_libs.estimators import XGBClassifier as exported

    assert exported is XGBClassifier


def test_without_xgboost_the_wrapper_is_absent_and_a_warning_logged(run_python):
    result = run_python("""
        import logging, sys
        sys.modules["xgboost"] = None
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        logging.getLogger("orvane_libs").addHandler(Keep())
        import orvane_libs.estimators as est
        from orvane_libs.estimators import xgboost as mod
        assert "XGBClassifier" not in vars(mod) and not hasattr(est, "XGBClassifier")
        try:
            from orvane_libs.estimators.xgboost import XGBClassifier
        except ImportError:
            pass
        else:
            raise SystemExit("wrapper present")
        assert len(records) == 1, records
        r = records[0]
        assert r.levelname == "WARNING" and r.name == "orvane_libs"
        assert r.getMessage() == ("orvane_libs.estimators.XGBClassifier will be unavailable. "
                                  "To install, run:\\npip install 'orvane-libs[xgboost-wrapper]'")
        assert isinstance(r.exc_info[1], ImportError)
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


_WRAPPER_NAMES_WITHOUT_XGBOOST = """
import logging, sys
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger("orvane_libs").addHandler(Keep())
import orvane_libs.estimators.xgboost
mod = sys.modules["orvane_libs.estimators.xgboost"]
for name in ["XGBClassifier", "XGBClassifierBase"]:
    assert name not in vars(mod), name
    try:
        exec(f"from orvane_libs.estimators.xgboost import {name}")
    except ImportError as e:
        print(type(e).__name__, repr(str(e)), type(e.__cause__).__name__, repr(str(e.__cause__)))
    for read in (lambda: getattr(mod, name), lambda: hasattr(mod, name)):
        try:
            read()
        except ImportError as e:
            print(type(e).__name__, repr(str(e)))
try:
    mod.absent
except AttributeError as e:
    print(type(e).__name__, e)
try:
    from orvane_libs.estimators.xgboost import absent
except ImportError as e:
    print(type(e).__name__, str(e).split(" (")[0])
print(hasattr(mod, "absent"), hasattr(mod, "XGBClassifierBases"),
      hasattr(sys.modules["orvane_libs.estimators"], "XGBClassifier"))
import orvane_libs.estimators.xgboost  # again, from sys.modules
print(len(records), records[0].getMessage().splitlines()[0])
"""


@pytest.mark.parametrize("missing, cause", [
    ("blocked", "ModuleNotFoundError 'import of xgboost halted; None in sys.modules'"),
    ("no-classifier", "ImportError \"cannot import name 'XGBClassifier' from 'xgboost'\""),
])
def test_without_xgboost_the_wrapper_names_raise_an_import_error_naming_the_extra(tmp_path, run_python,
                                                                                   missing, cause):
    # Without a usable xgboost (blocked, or one without the classifier) the module imports, the two
    # wrapper names stay out of it and reading them says what to install, raised from the failed
    # import; other names are absent as in any module, and the warning is logged once.
    if missing == "no-classifier":
        (tmp_path / "xgboost.py").write_text("")
    block = 'import sys; sys.modules["xgboost"] = None\n' if missing == "blocked" else ""
    result = run_python(block + _WRAPPER_NAMES_WITHOUT_XGBOOST, extra_path=tmp_path)
    assert result.returncode == 0, result.stderr
    needs = ("ImportError \"{} needs the xgboost package, which is not installed. To install, run:\\n"
             "pip install 'orvane-libs[xgboost-wrapper]'\"")
    assert result.stdout.splitlines() == [
        needs.format("XGBClassifier") + " " + cause,
        needs.format("XGBClassifier"),
        needs.format("XGBClassifier"),
        needs.format("XGBClassifierBase") + " " + cause,
        needs.format("XGBClassifierBase"),
        needs.format("XGBClassifierBase"),
        "AttributeError module 'orvane_libs.estimators.xgboost' has no attribute 'absent'",
        "ImportError cannot import name 'absent' from 'orvane_libs.estimators.xgboost'",
        "False False False",
        "1 orvane_libs.estimators.XGBClassifier will be unavailable. To install, run:",
    ]


def test_with_xgboost_the_module_has_no_getattr():
    import orvane_libs.estimators.xgboost as mod

    assert "__getattr__" not in vars(mod) and vars(mod)["XGBClassifier"] is XGBClassifier


def test_other_import_failures_propagate(tmp_path, run_python):
    (tmp_path / "xgboost.py").write_text("raise RuntimeError('broken install')\n")
    result = run_python("""
        import sys
        try:
            import orvane_libs.estimators.xgboost
        except Exception as e:
            failure = e
        print(type(failure).__name__, failure, "orvane_libs.estimators.xgboost" in sys.modules)
    """, extra_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "RuntimeError broken install False"
