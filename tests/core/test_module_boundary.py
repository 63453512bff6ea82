"""Extension modules load in the main interpreter only: the core's caches are process-wide."""
import pytest


def test_a_sub_interpreter_cannot_import_a_module(run_python):
    run = run_python("""
        try:
            import _interpreters as interpreters          # Python 3.13+
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters  # Python 3.11, 3.12
            except ImportError:
                raise SystemExit(77)
        import orvane_libs.utils.dtype_tools  # loaded in the main interpreter: fine
        interp = interpreters.create()
        code = (
            "try:\\n"
            "    import orvane_libs.utils.dtype_tools\\n"
            "except ImportError as e:\\n"
            "    assert 'interpreter' in str(e), str(e)\\n"
            "else:\\n"
            "    raise AssertionError('imported in a sub-interpreter')\\n")
        try:
            r = interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)
        assert r is None, r   # 3.13 returns the uncaught exception instead of raising it
        print("refused")
    """)
    if run.returncode == 77:
        pytest.skip("no sub-interpreter support in this Python")
    assert run.returncode == 0 and "refused" in run.stdout, repr(run)
