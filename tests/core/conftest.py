import importlib.util
import os

# The core's own tests go through the test-only module orvane_libs._core_probe, which is built only
# for the tests (dev/build.sh, .ci/run, or ORVANE_TEST_MODULES=ON pip install). Where it was not
# built they are left out, unless ORVANE_TEST_MODULES=ON says it must be there.
if os.environ.get("ORVANE_TEST_MODULES") != "ON" and importlib.util.find_spec("orvane_libs._core_probe") is None:
    collect_ignore = ["test_core.py", "test_core_crash_safety.py"]
