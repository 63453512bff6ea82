import itertools
import math

import numpy as np
import pytest

pytest.importorskip("orvane_libs.brivel.transforms.derivation_formulas")
from orvane_libs.brivel.transforms import derivation_core as dc  # noqa: E402


def space(*lists):
    d = dc.CandidatesSpaceDescriptor()
    for lst in lists:
        d.add_dimension_spec(lst)
    return d


def brute_force(lists):
    """Every ordered tuple of pairwise distinct positions, one from each list."""
    return {c for c in itertools.product(*[sorted(set(lst)) for lst in lists]) if len(set(c)) == len(c)}


def reference_order(lists):
    """The numbering written out plainly: the tree of set intersections and differences, children
    numbered as the rows of numpy's meshgrid, leaves depth first, the last argument fastest."""
    n = len(lists)
    out = []

    def walk(k, sets, counts):
        if k == n:
            total = math.prod(counts)
            for rest in range(total):
                chosen = []
                for j in reversed(range(k)):
                    avail = [p for p in sets[j] if p not in chosen]
                    chosen.append(avail[rest % len(avail)])
                    rest //= len(avail)
                out.append(tuple(reversed(chosen)))
            return
        grid = np.array(np.meshgrid(*[[0, 1]] * k)).T.reshape(-1, k)
        for bits in grid:
            s = set(lists[k])
            z = []
            for j in range(k):
                z.append(counts[j] - bits[j])
                s = s & set(sets[j]) if bits[j] else s - set(sets[j])
            z.append(len(s))
            if math.prod(z) > 0:
                walk(k + 1, sets + [sorted(s)], z)

    walk(1, [sorted(set(lists[0]))], [len(set(lists[0]))])
    return [c[0] if n == 1 else c for c in out]


WORKED = [
    ([[3, 5, 7]], [3, 5, 7]),
    ([[7, 3, 5]], [3, 5, 7]),
    ([[2, 0, 1]], [0, 1, 2]),
    ([[0, 1], [0, 1]], [(1, 0), (0, 1)]),
    ([[0, 1, 2], [1, 2]], [(0, 1), (0, 2), (2, 1), (1, 2)]),
    ([[1, 2], [0, 1, 2]], [(1, 0), (2, 0), (2, 1), (1, 2)]),
    ([[0, 1], [5, 6]], [(0, 5), (0, 6), (1, 5), (1, 6)]),
    ([[0, 1, 2], [1, 2, 3]], [(0, 3), (1, 3), (2, 3), (0, 1), (0, 2), (2, 1), (1, 2)]),
    ([[0, 1], [2, 3], [0, 2]], [(0, 3, 2), (1, 3, 2), (1, 2, 0), (1, 3, 0)]),
    ([[0, 1, 2]] * 3, [(2, 1, 0), (2, 0, 1), (1, 0, 2), (1, 2, 0), (0, 2, 1), (0, 1, 2)]),
    ([[0, 1], [0, 1, 2], [1, 2]], [(0, 2, 1), (1, 0, 2), (0, 1, 2)]),
    ([[0, 1]] * 3, []),
    ([[3], [3]], []),
]


@pytest.mark.parametrize("lists, expected", WORKED)
def test_worked_examples(lists, expected):
    d = space(*lists)
    assert d.get_size() == len(expected)
    assert [d.get_candidate(i) for i in range(len(expected))] == expected


def test_four_arguments():
    d = space([0, 1], [2, 3], [4, 5], [0, 2, 4, 6])
    assert d.get_size() == 20
    got = [d.get_candidate(i) for i in range(20)]
    assert [c[3] for c in got] == [6] * 8 + [2] * 4 + [0] * 4 + [4] * 4
    assert (got[8], got[12], got[16]) == ((0, 3, 4, 2), (1, 2, 4, 0), (0, 2, 5, 4))


@pytest.mark.parametrize("seed", range(40))
def test_random_spaces_match_brute_force_and_reference(seed):
    rng = np.random.default_rng(seed)
    n_args = int(rng.integers(1, 5))
    width = int(rng.integers(1, 9))
    lists = [list(rng.choice(width, size=int(rng.integers(0, width + 1)), replace=False)) for _ in range(n_args)]
    d = space(*lists)
    size = d.get_size()
    got = [d.get_candidate(np.int64(i)) for i in range(size)]
    expected = brute_force(lists)
    assert size == len(expected)
    as_tuples = {c if isinstance(c, tuple) else (c,) for c in got}
    assert as_tuples == expected and len(got) == len(as_tuples)
    if lists[0]:
        assert got == reference_order(lists)
    # the dict forms agree with the native answers
    tree = d.get_tree_desc()
    cumul = d.compute_cumul_left_tree_size(tree)
    if lists[0]:
        assert cumul[()][1] == size
        assert [d._get_candidate(cumul, tree, i) for i in range(size)] == got


def test_tree_forms():
    d = space([0, 1, 2], [1, 2, 3])
    tree = d.get_tree_desc()
    assert tree == {(0,): (3, 3, [[0, 1, 2]], (3,)), (0, 0): (1, 3, [[0, 1, 2], [3]], (3, 1)),
                    (0, 1): (2, 4, [[0, 1, 2], [1, 2]], (2, 2))}
    # a child shares the path lists of its parent
    assert tree[(0, 1)][2][0] is tree[(0,)][2][0]
    cumul = d.compute_cumul_left_tree_size(tree)
    assert cumul == {(): (0, 7), (0,): (0, 7), (0, 0): (0, 3), (0, 1): (3, 4)}
    assert d._get_node_id(cumul, (), 5) == (0, 1)
    assert d._get_node_id(cumul, (), 7) is None
    d2 = space([0, 1, 2], [1, 2])
    assert d2.get_tree_desc() == {(0,): (3, 3, [[0, 1, 2]], (3,)), (0, 1): (2, 4, [[0, 1, 2], [1, 2]], (2, 2))}


def test_sizes_and_growth():
    m = 7
    for n in range(1, 5):
        assert space(*[list(range(m))] * n).get_size() == math.perm(m, n)
    assert space(*[list(range(3))] * 4).get_size() == 0
    d = space([0, 1, 2])
    assert d.get_size() == 3
    d.add_dimension_spec([1])
    assert d.get_size() == 2
    lst = [5]
    d = space(lst)
    lst.append(6)  # the descriptor holds the caller's list
    assert d.get_size() == 2 and d.get_candidate(1) == 6


def test_large_space_counted_without_enumeration():
    cols = list(range(200))
    d = space(cols, cols[::2], cols[1::3], cols)
    size = d.get_size()
    evens, thirds = set(cols[::2]), set(cols[1::3])
    # a in 200, b in evens, c in thirds, d in 200; all distinct
    expected = 0
    for b in evens:
        for c in thirds:
            if b == c:
                continue
            expected += (200 - 2) * (200 - 3)
    assert size == expected
    rng = np.random.default_rng(0)
    for i in rng.choice(size, 50, replace=False):
        a, b, c, e = d.get_candidate(i)
        assert len({a, b, c, e}) == 4 and b in evens and c in thirds


@pytest.mark.parametrize("lists, index", [([], 0), ([[]], 0), ([[0, 1], []], 0), ([[0, 1]], 2), ([[0, 1]], -1),
                                          ([[3], [3]], 0), ([[0, 1]], 2**70)])
def test_index_outside_the_space_raises_key_error(lists, index):
    d = space(*lists)
    assert d.get_size() == 0 or index >= d.get_size() or index < 0
    with pytest.raises(KeyError):
        d.get_candidate(index)


def test_empty_first_list_builds_no_tree():
    class Counting(dc.CandidatesSpaceDescriptor):
        def get_tree_desc(self):
            raise AssertionError("no tree expected")

    d = Counting()
    assert d.get_size() == 0
    d.add_dimension_spec([])
    d.add_dimension_spec([1, 2])
    assert d.get_size() == 0


def test_repeated_positions_count_once():
    d = space([3, 3, 4], [4, 4, 5])
    assert d.get_size() == 3
    assert sorted(d.get_candidate(i) for i in range(3)) == [(3, 4), (3, 5), (4, 5)]


def test_bad_positions_and_arguments():
    with pytest.raises(TypeError, match="column positions must be integers"):
        space([0, "a"]).get_size()
    with pytest.raises(TypeError):
        space([0]).get_candidate("x")
    with pytest.raises(TypeError):
        dc.AbstractCandidatesSpaceDescriptor()
    with pytest.raises(TypeError):
        dc.CandidatesSpaceDescriptor(1)


def test_subclass_steps_are_used():
    class Halved(dc.CandidatesSpaceDescriptor):
        def _get_size(self):
            return 1

    d = Halved()
    d.add_dimension_spec([1, 2, 3])
    assert d.get_size() == 1


def test_singleton_space():
    c = (0, 1, 2)
    s = dc.SingletonCandidateSpaceDescriptor(c)
    assert s.get_size() == 1
    assert s.get_candidate(0) is c and s.get_candidate(0.0) is c and s.get_candidate(False) is c
    with pytest.raises(IndexError) as err:
        s.get_candidate(1)
    assert err.value.args == ()
    assert isinstance(s, dc.AbstractCandidatesSpaceDescriptor)


def test_numpy_positions_and_indices():
    d = space(np.array([4, 2]), list(np.arange(3)))
    assert d.get_size() == 5
    got = [d.get_candidate(np.int64(i)) for i in range(5)]
    assert got == [(2, 0), (2, 1), (4, 0), (4, 1), (4, 2)]
    assert all(type(p) is int for p in d.get_candidate(np.int32(0)))
