"""Estimator extensions.

``XGBClassifier`` (from :mod:`orvane_libs.estimators.xgboost`) is offered here as
``orvane_libs.estimators.XGBClassifier``. It is looked up on first use, so importing this package
does not load xgboost, and it is absent when xgboost cannot be imported (the module then logs a
warning with an install hint).
"""

def __getattr__(name):
    if name == "XGBClassifier":
        from . import xgboost as _wrapper

        try:
            value = _wrapper.XGBClassifier
        except (AttributeError, ImportError):  # the module's __getattr__ raises ImportError then
            raise AttributeError(
                "orvane_libs.estimators.XGBClassifier is unavailable: the xgboost package "
                "cannot be imported"
            ) from None
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

