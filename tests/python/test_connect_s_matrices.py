"""Joining the S-matrix elements of a netlist's instances, checked against closed forms and
scikit-rf's connect."""
import numpy as np
import pytest

from quarvane import extension as ext


def two_port_elements(instance, dense, names=("a0", "a1")):
    """Elements of a two-port from a (F, 2, 2) array (row output, column input)."""
    return {
        ((instance, names[c] + "@0"), (instance, names[r] + "@0")): dense[:, r, c] for r in range(2) for c in range(2)
    }


def random_two_port(rng, f):
    return 0.4 * (rng.normal(size=(f, 2, 2)) + 1j * rng.normal(size=(f, 2, 2)))


def test_empty_inputs():
    assert ext._connect_s_matrices({}, [((0, "a", 1), (1, "b", 1))], 2) == {}
    elements = {((0, "a@0"), (0, "b@0")): [1, 2j]}
    out = ext._connect_s_matrices(elements, [], 1)
    assert list(out) == [((0, "a@0"), (0, "b@0"))] and out[((0, "a@0"), (0, "b@0"))].dtype == np.complex128


def test_two_instances_join_by_the_closed_formula():
    rng = np.random.default_rng(5)
    a, b = random_two_port(rng, 3), random_two_port(rng, 3)
    elements = {**two_port_elements(0, a), **two_port_elements(1, b, ("b0", "b1"))}
    out = ext._connect_s_matrices(elements, [((0, "a1", 1), (1, "b0", 1))], 2)
    assert sorted(out) == sorted(
        [((0, "a0@0"), (0, "a0@0")), ((0, "a0@0"), (1, "b1@0")), ((1, "b1@0"), (0, "a0@0")), ((1, "b1@0"), (1, "b1@0"))]
    )
    d = 1 / (1 - a[:, 1, 1] * b[:, 0, 0])
    # Input a0, output b1: through A, into B.
    np.testing.assert_allclose(out[((0, "a0@0"), (1, "b1@0"))], b[:, 1, 0] * a[:, 1, 0] * d, rtol=1e-13)
    np.testing.assert_allclose(
        out[((0, "a0@0"), (0, "a0@0"))], a[:, 0, 0] + a[:, 0, 1] * b[:, 0, 0] * a[:, 1, 0] * d, rtol=1e-13
    )


def test_agrees_with_scikit_rf_connect_on_a_chain():
    np.complex = complex  # scikit-rf 0.15 still names the removed alias
    skrf = pytest.importorskip("skrf")
    rng = np.random.default_rng(9)
    f = np.linspace(1e9, 2e9, 4)
    freq = skrf.Frequency.from_f(f, unit="hz")
    blocks = [random_two_port(rng, 4) for _ in range(5)]
    peer = skrf.Network(frequency=freq, s=blocks[0])
    for block in blocks[1:]:
        peer = skrf.connect(peer, 1, skrf.Network(frequency=freq, s=block), 0)
    elements = {}
    for i, block in enumerate(blocks):
        elements.update(two_port_elements(i, block, ("in", "out")))
    connections = [((i, "out", 1), (i + 1, "in", 1)) for i in range(4)]
    out = ext._connect_s_matrices(elements, connections, 5)
    ends = [(0, "in@0"), (4, "out@0")]
    got = np.stack([np.stack([out[(ends[c], ends[r])] for c in range(2)], axis=-1) for r in range(2)], axis=-2)
    np.testing.assert_allclose(got, peer.s, rtol=1e-11, atol=1e-14)


def test_loop_inside_one_instance_and_mode_counts():
    rng = np.random.default_rng(2)
    three = 0.3 * (rng.normal(size=(2, 3, 3)) + 1j * rng.normal(size=(2, 3, 3)))
    names = ["p@0", "q@0", "r@0"]
    elements = {((0, names[c]), (0, names[r])): three[:, r, c] for r in range(3) for c in range(3)}
    out = ext._connect_s_matrices(elements, [((0, "q", 1), (0, "r", 1))], 1)
    assert list(out) == [((0, "p@0"), (0, "p@0"))]
    s = three
    d = 1 / ((1 - s[:, 1, 2]) * (1 - s[:, 2, 1]) - s[:, 1, 1] * s[:, 2, 2])
    expected = s[:, 0, 0] + d * (
        s[:, 1, 0] * (s[:, 0, 1] * s[:, 2, 2] + (1 - s[:, 2, 1]) * s[:, 0, 2])
        + s[:, 2, 0] * (s[:, 0, 2] * s[:, 1, 1] + (1 - s[:, 1, 2]) * s[:, 0, 1])
    )
    np.testing.assert_allclose(out[((0, "p@0"), (0, "p@0"))], expected, rtol=1e-13)


def test_mode_count_zero_only_joins_clusters_and_huge_counts_stay_cheap():
    elements = {((0, "a@0"), (0, "b@0")): [0.5], ((1, "c@0"), (1, "d@0")): [0.25]}
    joined = ext._connect_s_matrices(elements, [((0, "x", 0), (1, "y", 0)), ((0, "z", 1), (0, "w", 1))], 2)
    # The second connection names no element: it fills every pair of the joined cluster.
    ends = {(0, "a@0"), (0, "b@0"), (1, "c@0"), (1, "d@0")}
    assert set(joined) == {(u, v) for u in ends for v in ends}
    assert joined[((1, "c@0"), (1, "d@0"))][0] == 0.25 and joined[((0, "a@0"), (1, "d@0"))][0] == 0
    huge = ext._connect_s_matrices(elements, [((0, "x", 1), (1, "y", 2**62))], 2)
    assert len(huge) == 16


def test_second_mode_sees_the_first():
    elements = {((0, "p@0"), (0, "p@0")): [0.5], ((0, "p@1"), (0, "p@1")): [0.25], ((1, "q@0"), (1, "q@0")): [0.5]}
    out = ext._connect_s_matrices(elements, [((0, "p", 2), (1, "q", 2))], 2)
    assert out == {}


def test_zero_denominator_gives_non_finite_values():
    elements = {((0, "a@0"), (0, "a@0")): [1.0], ((1, "b@0"), (1, "b@0")): [1.0], ((0, "a@0"), (0, "c@0")): [1.0],
                ((0, "c@0"), (0, "a@0")): [1.0]}
    out = ext._connect_s_matrices(elements, [((0, "a", 1), (1, "b", 1))], 2)
    assert not np.isfinite(out[((0, "c@0"), (0, "c@0"))][0])


@pytest.mark.parametrize(
    "args, error, message",
    [
        (({}, []), RuntimeError, "Expected 3 arguments."),
        (([], [], 1), TypeError, "Argument 's_dict' must be a dictionary."),
        (({(1, 2, 3): [1]}, [], 1), TypeError, "'s_dict' key must be 2-tuples."),
        (({((0, "a"), 1): [1]}, [], 1), TypeError, "'s_dict' key elements must be 2-tuples."),
        (({((0, "a"), (0, "b")): 1}, [], 1), TypeError, "'s_dict' value must be a sequence."),
        (({}, 3, 1), TypeError, "Argument 'connections' must be a sequence."),
        (({}, [1], 1), TypeError, "'connections' items must be 2-tuples."),
        (({}, [((0, "a"), (0, "b", 1))], 1), TypeError, "'connections' must be tuples of 3-tuples."),
        (({}, [], -1), TypeError, "Argument 'num_instances' must be a non-negative integer."),
        (({((0, "a@0"), (5, "b@0")): [1]}, [], 2), ValueError, "Instance index out of range"),
        (({}, [((0, "a", 1), (3, "b", 1))], 2), ValueError, "Instance index out of range"),
        (({((0, "a@0"), (0, "b@0")): [1, 2], ((0, "b@0"), (0, "a@0")): [1]}, [], 1), ValueError,
         "All values in 's_dict' must have the same length."),
        (({((-1, "a@0"), (0, "b@0")): [1]}, [], 1), OverflowError, ""),
        (({((0, "a@0"), (0, "b@0")): ["x"]}, [], 1), TypeError, "must be real number"),
    ],
)
def test_input_is_checked_before_joining(args, error, message):
    with pytest.raises(error, match=message):
        ext._connect_s_matrices(*args)
