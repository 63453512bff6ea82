"""Test stand-in for the fairness-aware splitter of the caller's platform.

The holdout split imports `fair_stratified_train_test_split` from this module path at call time.
The real splitter belongs to the caller's platform; this one keeps its call form and result: it
stratifies on the pairs (favourable label, member of a reference group) and returns the six parts
of scikit-learn's `train_test_split` for (X, y, positions). Every call is recorded in `calls`.
"""
import numpy as np
from sklearn.model_selection import train_test_split

calls = []


def _column(X, feature):
    if hasattr(X, "iloc"):
        return np.asarray(X[feature])
    return np.asarray(X)[:, feature]


def _in_group(values, reference_group):
    member = np.zeros(len(values), dtype=bool)
    for ref in reference_group:
        if isinstance(ref, (list, tuple)) and len(ref) == 2:
            low, high = ref
            member |= np.array([low <= v <= high for v in values], dtype=bool)
        else:
            member |= np.array([v == ref for v in values], dtype=bool)
    return member


def fair_stratified_train_test_split(X, y, *arrays, favorable_labels, protected_attributes, test_size=0.25,
                                     random_state=None):
    calls.append({"args": (X, y) + arrays, "favorable_labels": favorable_labels,
                  "protected_attributes": protected_attributes, "test_size": test_size,
                  "random_state": random_state})
    favorable = np.isin(np.asarray(y), list(favorable_labels))
    privileged = np.zeros(len(favorable), dtype=bool)
    for attribute in protected_attributes:
        privileged |= _in_group(_column(X, attribute["feature"]), attribute["reference_group"])
    strata = favorable.astype(int) * 2 + privileged.astype(int)
    return train_test_split(X, y, *arrays, test_size=test_size, random_state=random_state, stratify=strata)
