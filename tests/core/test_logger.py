"""The one library logger "orvane_libs" gets one NullHandler of the library, whichever modules load."""
import pytest

IMPORT_EVERY_MODULE = """
    import importlib, logging, pkgutil
    {configure}
    import orvane_libs
    loaded = []
    for info in pkgutil.walk_packages(orvane_libs.__path__, "orvane_libs."):
        if not info.ispkg:
            importlib.import_module(info.name)
            loaded.append(info.name)
    handlers = logging.getLogger("orvane_libs").handlers
    print(len(loaded), sum(type(h) is logging.NullHandler for h in handlers), len(handlers))
"""


@pytest.mark.parametrize("configure, nulls, total", [
    ("", 1, 1),
    # The application's own handlers stay beside the library's one.
    ("logging.getLogger('orvane_libs').addHandler(logging.NullHandler())", 2, 2),
    ("logging.getLogger('orvane_libs').addHandler(logging.StreamHandler())", 1, 2),
], ids=["alone", "with the application's NullHandler", "with the application's handler"])
def test_every_module_loaded_leaves_one_null_handler_of_the_library(run_python, configure, nulls, total):
    out = run_python(IMPORT_EVERY_MODULE.format(configure=configure), check=True)
    loaded, got_nulls, got_total = map(int, out.stdout.split())
    assert loaded >= 29
    assert (got_nulls, got_total) == (nulls, total)
