"""The candidate-space classes given malformed trees, node ids and indexes: every call ends with a
Python exception (a TypeError for a wrong type) or a result, and never takes the interpreter down."""

import pytest

BAD_TREES = ["None", "0", "1.5", "''", "'abc'", "[]", "(1, 2)", "set()", "lambda: 0", "np.array([])",
             "np.zeros((2, 3))", "itertools.count()", "iter([1, 2])"]


def test_compute_cumul_left_tree_size_rejects_non_mappings(run_python):
    run = run_python(f"""
        import itertools
        import numpy as np
        from orvane_libs.brivel.transforms import derivation_core as dc
        d = dc.CandidatesSpaceDescriptor()
        d.add_dimension_spec([0, 1, 2])
        d.add_dimension_spec([1, 2])
        for text in {BAD_TREES!r}:
            try:
                d.compute_cumul_left_tree_size(eval(text))
            except TypeError as e:
                assert "mapping" in str(e), (text, e)
            else:
                raise SystemExit("no TypeError for " + text)
        print("ok")
    """, timeout=60)
    assert run.returncode == 0 and run.stdout.strip() == "ok", repr(run)


# Arguments tried in every position of every method: wrong types, malformed trees (wrong keys,
# short or mistyped entries, a key chain longer than the space), odd node ids and indexes.
MALFORMED = """[
    None, 0, -1, 1.5, float("nan"), 10**30, "", "abc", b"x", [], [[]], [0, "a"], (1, 2), (), ("a",),
    (0, 1, 2, 3, 4, 5, 6, 7), set(), {}, {(): 5}, {None: 1}, {(0,): None}, {(0,): (1,)},
    {(0,): ("a", "b", "c", "d")}, {(0,): (1, 1, [[0]], (1,)), (0, 1): (1, 1, "xy", (1, 1))},
    {(0,): (1, 1, [[0]], (1,)), (0, 1): (1, 1, [[0], [0]], (1, 1))},
    {(0,): (1, 1, [itertools.count()], (1,))},
    {(): (0, 2), (0,): (0, 2), (0, 0): ("a", 2), (0, 1): (0, None)},
    {(0,) * k: (0, 1, [[0]] * k, (1,) * k) for k in range(1, 80)},
    {(0, 2**70): (1, 1, [[0]], (1,)), (0, -1): (1, 1, [[0]], (1,)), (0, True): (1, 1, [[0]], (1,))},
    np.array([]), np.zeros((2, 3)), np.int64(1), lambda: 0, iter([1, 2]), object(),
]"""
MALFORMED = " ".join(line.strip() for line in MALFORMED.splitlines())  # one line, for the dedented code


def test_every_method_survives_malformed_arguments(run_python):
    run = run_python("""
        import inspect, itertools, signal
        import numpy as np
        from orvane_libs.brivel.transforms import derivation_core as dc

        signal.alarm(100)  # an endless loop fails the run instead of hanging it
        bad = MALFORMED

        def spaces():
            for lists in ([[0, 1, 2], [1, 2]], [[0, 1], [2, 3], [0, 2]], [[3]], [], [[], [1]]):
                d = dc.CandidatesSpaceDescriptor()
                for lst in lists:
                    d.add_dimension_spec(lst)
                yield d
            yield dc.SingletonCandidateSpaceDescriptor((0, 1))

        def valid_args(d, name):
            # Arguments that work for `name`, so that one malformed argument at a time is tried.
            if isinstance(d, dc.SingletonCandidateSpaceDescriptor):
                return {"get_candidate": [0]}.get(name, [])
            tree = d.get_tree_desc() if d.matching_colids_by_arg else {}
            cumul = d.compute_cumul_left_tree_size(tree)
            return {"get_candidate": [0], "_build_tree_desc": [1, [[0, 1, 2]], tree, (0,)],
                    "compute_cumul_left_tree_size": [tree], "_compute_cumul_left_tree_size": [tree, (), {}, 0],
                    "_get_node_id": [cumul, (), 0], "_get_candidate": [cumul, tree, 0]}.get(name, [])

        calls = 0
        for d in spaces():
            for name in dir(type(d)):
                if name.startswith("__") or name == "add_dimension_spec" or not callable(getattr(d, name)):
                    continue  # add_dimension_spec stores anything: malformed lists are tried below
                n = len(inspect.signature(getattr(d, name)).parameters)
                for pos in range(n):
                    for value in bad:
                        args = valid_args(d, name)
                        assert len(args) == n, name
                        args[pos] = value
                        calls += 1
                        try:
                            getattr(d, name)(*args)
                        except Exception:
                            pass
        # Malformed lists held by the descriptor itself.
        for lists in ([None], [[0, None]], [[0, 1.5]], [np.zeros((2, 2))], [[0], "ab"], [[2**70], [1]],
                      [[0, 1]] * 61, [itertools.islice(itertools.count(), 10**5)]):
            d = dc.CandidatesSpaceDescriptor()
            d.matching_colids_by_arg = dict(enumerate(lists))
            for call in (d.get_size, d.get_tree_desc, lambda: d.get_candidate(0), d._get_size):
                calls += 1
                try:
                    call()
                except Exception:
                    pass
        print("ok", calls)
    """.replace("MALFORMED", MALFORMED), timeout=150)
    assert run.returncode == 0 and run.stdout.startswith("ok"), repr(run)


WRONG_TYPES = [
    "d._compute_cumul_left_tree_size({}, [0], {}, 0)",
    "d._compute_cumul_left_tree_size({}, (), {}, 'x')",
    "d._compute_cumul_left_tree_size({}, ('a',), {}, 0)",
    "d._compute_cumul_left_tree_size({}, (), None, 0)",
    "d._get_node_id(None, (), 0)",
    "d._get_node_id({}, (), 1.5)",
    "d._get_node_id({(): (0, 4), (0,): ('a', 4)}, (), 0)",
    "d._get_candidate({}, None, 0)",
    "d._get_candidate(d.compute_cumul_left_tree_size(t), {(0,): 1, (0, 1): (2, 4, 'xy', (2, 2))}, 0)",
    "d._build_tree_desc(1, [[0, 1, 2]], None, (0,))",
    "d._build_tree_desc(1, None, t, (0,))",
    "d._build_tree_desc(1, [[0, 1, 2]], t, [0])",
    "d.get_candidate(1.5)",
]


def test_wrong_types_raise_type_error(run_python):
    # One interpreter runs the whole table (a crash of one call would take the others down too).
    run = run_python(f"""
        from orvane_libs.brivel.transforms import derivation_core as dc
        d = dc.CandidatesSpaceDescriptor()
        d.add_dimension_spec([0, 1, 2])
        d.add_dimension_spec([1, 2])
        t = d.get_tree_desc()
        for call in {WRONG_TYPES!r}:
            try:
                eval(call)
            except Exception as e:
                print(type(e).__name__, flush=True)
            else:
                print("nothing", flush=True)
    """, timeout=60)
    assert run.returncode == 0, repr(run)
    assert dict(zip(WRONG_TYPES, run.stdout.split())) == {call: "TypeError" for call in WRONG_TYPES}


def test_well_formed_walks_still_match_the_numbering():
    from orvane_libs.brivel.transforms import derivation_core as dc
    d = dc.CandidatesSpaceDescriptor()
    for lst in ([0, 1, 2], [1, 2, 3]):
        d.add_dimension_spec(lst)
    tree = d.get_tree_desc()
    cumul = d.compute_cumul_left_tree_size(tree)
    assert cumul == {(): (0, 7), (0,): (0, 7), (0, 0): (0, 3), (0, 1): (3, 4)}
    assert [d._get_candidate(cumul, tree, i) for i in range(7)] == \
        [(0, 3), (1, 3), (2, 3), (0, 1), (0, 2), (2, 1), (1, 2)]
    assert d._get_node_id(cumul, (), 5) == (0, 1) and d._get_node_id(cumul, (), 7) is None
    assert d._compute_cumul_left_tree_size(tree, (0, 1), {}, 10) == {(0, 1): (10, 4)}
