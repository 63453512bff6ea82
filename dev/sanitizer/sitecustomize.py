"""Loaded at the start of every interpreter of a dev/sanitize.sh run (this folder is on PYTHONPATH).

GCC keeps UBSan in a runtime library of its own beside ASan's; with ASan started first, UBSan's
report file stays on stderr whatever UBSAN_OPTIONS says, and a report would vanish in a test that
captures a child's output. This points UBSan's own report file at the report folder."""
import ctypes
import os

_prefix = os.environ.get("ORVANE_SAN_REPORT_PREFIX")
_ubsan = os.environ.get("ORVANE_SAN_UBSAN")
if _prefix and _ubsan:
    ctypes.CDLL(_ubsan).__sanitizer_set_report_path(_prefix.encode())
del _prefix, _ubsan
