import pytest

from quarvane import extension as ext

METHOD_ERROR = "Argument 'method' must be one of 'blsf', 'bssf', 'baf', 'bl', or 'cp'."


def pack(sizes, method="bl", max_size=(0, 0), aspect=1.0, growth=1.1, in_order=True, rotation=False):
    return ext._pack_rectangles(sizes, method, max_size, aspect, growth, in_order, rotation)


def as_tuples(result):
    return [(i, tuple(p.tolist()), r) for i, p, r in result]


def test_four_unit_squares_bottom_left():
    result = pack([(1, 1)] * 4)
    assert as_tuples(result) == [(0, (0, 0), False), (1, (1, 0), False), (2, (0, 1), False), (3, (1, 1), False)]
    i, position, rotated = result[0]
    assert type(i) is int and type(rotated) is bool and position.dtype.name == "float64"


def test_rotation_needed_to_fit():
    assert as_tuples(pack([(10, 2)], max_size=(5, 20), rotation=True)) == [(0, (0, 0), True)]
    assert pack([(10, 2)], max_size=(5, 20), rotation=False) == []


@pytest.mark.parametrize("method", ["bssf", "blsf", "baf", "bl", "cp"])
@pytest.mark.parametrize("in_order", [True, False])
def test_methods_place_without_overlap(method, in_order):
    sizes = [(3, 2), (1, 1), (2, 2), (1, 1), (4, 1), (2, 3), (1, 2)]
    result = pack(sizes, method, in_order=in_order, rotation=True)
    assert sorted(i for i, _, _ in result) == list(range(len(sizes)))
    boxes = []
    for i, (x, y), rotated in result:
        w, h = sizes[i][::-1] if rotated else sizes[i]
        assert x >= 0 and y >= 0
        boxes.append((x, y, x + w, y + h))
    for a in range(len(boxes)):
        for b in range(a + 1, len(boxes)):
            p, q = boxes[a], boxes[b]
            assert p[2] <= q[0] or q[2] <= p[0] or p[3] <= q[1] or q[3] <= p[1], (p, q)
    if in_order:
        assert [i for i, _, _ in result] == list(range(len(sizes)))


def test_batch_mode_gives_equal_sizes_successive_indices():
    result = pack([(1, 1), (2, 2), (1, 1), (1, 1)], in_order=False)
    ones = [i for i, _, _ in result if i != 1]
    assert ones == [0, 2, 3]


def test_empty_and_growth_defaults():
    assert pack([]) == []
    # A growth factor of 1 or less behaves as 1.1, and an aspect ratio of 0 uses the maxima.
    assert as_tuples(pack([(1, 1)] * 3, growth=1.0)) == as_tuples(pack([(1, 1)] * 3, growth=1.1))
    assert as_tuples(pack([(1, 1)] * 2, aspect=0, max_size=(0, 0))) == as_tuples(pack([(1, 1)] * 2, aspect=1))


def test_growth_just_above_one_terminates():
    assert pack([(10, 1)], max_size=(5, 0), growth=1.0 + 1e-12) == []


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([(0, 1)], "bl", (0, 0), 1.0, 1.1, True, False), RuntimeError, "Sizes must all be positive for packing."),
        (([(1, -1)], "bl", (0, 0), 1.0, 1.1, True, False), RuntimeError, "Sizes must all be positive for packing."),
        (([(1, 1)], "BL", (0, 0), 1.0, 1.1, True, False), TypeError, METHOD_ERROR),
        (([(1, 1)], "xy", (0, 0), 1.0, 1.1, True, False), TypeError, METHOD_ERROR),
        (([(1, 1)], 3, (0, 0), 1.0, 1.1, True, False), TypeError, METHOD_ERROR),
        (([(1, 1)], "bl", (0, 0), 1.0, 1.1, True), RuntimeError, "Expected 7 positional arguments."),
        (([(1, 1)], "bl", (0, 0), 1.0, 1.1, True, False, 0), RuntimeError, "Expected 7 positional arguments."),
        ((None, "bl", (0, 0), 1.0, 1.1, True, False), TypeError, "'sizes' cannot be 'None'."),
        (([(1, 1)], "bl", None, 1.0, 1.1, True, False), TypeError, "'max_size' cannot be 'None'."),
        (([(1, 1)], "bl", (1, 2, 3), 1.0, 1.1, True, False), TypeError, "'max_size' must be a sequence of 2 numbers."),
        (([(1, 1), "ab"], "bl", (0, 0), 1.0, 1.1, True, False), RuntimeError, "Error parsing item 'sizes[1]'."),
    ],
)
def test_errors(args, error, message):
    with pytest.raises(error) as info:
        ext._pack_rectangles(*args)
    assert str(info.value) == message
