"""Labels whose __eq__ replaces the cells of the array being transformed: the transform must keep
each cell alive while it works on it. A failure would take the interpreter down, so the scenario
runs in a fresh interpreter."""
import textwrap


def test_unknown_values_labels_that_replace_cells(run_python):
    code = textwrap.dedent("""
        import numpy as np
        from orvane_libs.transformers.exportable import NumpyReplaceUnknownValues

        class Label(str):
            def __eq__(self, other):
                X[...] = None  # drops the last reference of every cell
                return str.__eq__(self, other)
            __hash__ = str.__hash__

        for _ in range(3):
            X = np.empty((4, 1), dtype=object)
            X[:, 0] = [" ".join(["a", "b" * k]) for k in (3, 2, 1, 4)]
            t = NumpyReplaceUnknownValues(known_values_list=[Label("abbb"), Label("abb"), Label("ab")])
            Y = t.transform(X)
            assert Y[0, 0] == "a bbb", Y
        print("survived")
        """)
    p = run_python(code, flags=("-X", "faulthandler"), check=True)
    assert "survived" in p.stdout
