import pytest

import quarvane.extension as ext

CASES = [
    (ext._prbs7, 1, 2), (ext._prbs7, 0x40, 0x01), (ext._prbs7, 0x60, 0x40), (ext._prbs7, 0, 0),
    (ext._prbs7, 0x80, 0), (ext._prbs15, 0x4000, 1), (ext._prbs31, 2**30, 1), (ext._prbs31, 2**27, 2**28 + 1),
]


@pytest.mark.parametrize("function, state, expected", CASES)
def test_single_steps(function, state, expected):
    assert function(state) == expected


@pytest.mark.parametrize("function, width", [(ext._prbs7, 7), (ext._prbs15, 15)])
def test_maximal_period(function, width):
    state, seen = 1, set()
    while state not in seen:
        seen.add(state)
        state = function(state)
    assert state == 1 and len(seen) == 2**width - 1


def test_prbs31_against_the_sequence_recurrence():
    # x(n) = x(n - 31) XOR x(n - 28): the bit entering at step n.
    state, bits = 0x1234567, []
    history = [(0x1234567 >> (30 - i)) & 1 for i in range(31)]
    for _ in range(200):
        state = ext._prbs31(state)
        bits.append(state & 1)
        history.append(history[-31] ^ history[-28])
    assert bits == history[31:]


@pytest.mark.parametrize("args", [(), (1, 2)])
def test_argument_count(args):
    with pytest.raises(RuntimeError, match="^Expected 1 positional argument.$"):
        ext._prbs7(*args)


@pytest.mark.parametrize("value, error", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError)])
def test_argument_conversion(value, error):
    with pytest.raises(error):
        ext._prbs31(value)
    with pytest.raises(TypeError):
        ext._prbs7(state=1)
