import copy
import math
import warnings

import numpy as np
import pytest

import quarvane.extension as q


@pytest.fixture
def defaults():
    saved = dict(q.config.default_kwargs)
    yield q.config.default_kwargs
    q.config.default_kwargs.clear()
    q.config.default_kwargs.update(saved)


def test_construction_and_attributes():
    p = q.Path((0.00024, 0.00025), 0.5, 0.1, caps="round")
    assert list(p.origin) == [0, 0.0005]
    assert p.caps == ("round", "round")
    assert q.Path((-0.00025, -0.00026), 0).origin.tolist() == [0, -0.0005]
    assert q.Path((0, 0), 1, caps=0.5).caps == (0.5, 0.5)
    assert q.Path((0, 0), 1, caps=("round", 1)).caps == ("round", 1.0)
    assert q.Path((0, 0), 0).size == 0
    with pytest.raises(ValueError, match="Path width cannot be negative."):
        q.Path((0, 0), -0.1)
    with pytest.raises(ValueError, match=r"Argument 'caps' must be a float, 'round', or a sequence with 2 values."):
        q.Path((0, 0), 1, caps=(1, 2, 3))
    with pytest.raises(ValueError, match=r"Argument 'caps\[0\]' must be a float or 'round'."):
        q.Path((0, 0), 1, caps=("flat", 1))
    with pytest.raises(ValueError, match="'caps' must be a tuple with 2 values."):
        p.caps = "round"
    p.caps = (0.5, "round")
    assert p.caps == (0.5, "round")
    assert repr(p) == "Path(origin=(0, 0.0005), width=0.5, offset=0.1, scale_profile=True)"
    assert str(p) == "Path with size 0 from (0, 0.0005) to (0, 0.0005)"


def test_moving_the_origin_moves_every_section():
    p = q.Path((0, 0), 1).segment((10, 0))
    assert p.size == 1
    p.origin = (5, 5)
    assert p.spine() == pytest.approx(np.array([[5, 5], [15, 5]]))
    p.x_min = 0
    assert p.spine()[0].tolist() == [0, 5]
    p.y_mid = 0
    assert p.bounds()[0].tolist() == [0, -0.5]
    with pytest.raises(TypeError, match="'x_mid' must be a number."):
        p.x_mid = "a"


def test_straight_outline_and_caps():
    p = q.Path((0, 0), 1).segment((10, 0))
    assert p.to_polygon().vertices.tolist() == [[0, -0.5], [10, -0.5], [10, 0.5], [0, 0.5]]
    assert p.area() == pytest.approx(10)
    p.caps = ("round", "round")
    low, high = p.bounds()
    assert low.tolist() == [-0.5, -0.5] and high.tolist() == [10.5, 0.5]
    empty = q.Path((1, 2), 2)
    assert empty.spine().tolist() == [[1, 2]]
    assert empty.left_vertices() == pytest.approx(np.array([[1, 3]]))
    assert len(empty.to_polygon().vertices) == 0
    capped = q.Path((0, 0), 2, caps=(0.5, 1))
    low, high = capped.bounds()
    assert low.tolist() == [-1, -1] and high.tolist() == [2, 1]


def test_segments_merge_with_compatible_last_sections():
    p = q.Path((0, 0), 1).segment((10, 0)).segment((10, 10))
    assert p.size == 2
    p.segment((20, 10), width=(1, "constant"))
    assert p.size == 3 and len(p.at(3)) == 4
    p.segment((30, 10), width=2)
    assert p.at(3.5, "width") == pytest.approx(1.5)
    r = q.Path((5, 5), 1).segment([(1, 0), (1, 1)], relative=True)
    assert r.spine() == pytest.approx(np.array([[5, 5], [6, 5], [6, 6]]))
    with pytest.raises(ValueError, match="Argument 'endpoint' must have at least 2 point."):
        p.segment([])
    with pytest.raises(ValueError, match="Argument 'join_limit' must be a float or 'round'."):
        p.segment((40, 10), join_limit="square")
    assert q.Path((0, 0), 1).segment([1 + 2j, (3, 4)]).spine() == pytest.approx(np.array([[0, 0], [1, 2], [3, 4]]))


def test_a_spine_that_returns_to_its_start_keeps_its_closing_segment():
    loop = q.Path((0, 0), 0.2).segment([(0, 2), (3, 2), (3, 0), (0, 0)])
    assert loop.spine() == pytest.approx(np.array([[0, 0], [0, 2], [3, 2], [3, 0], [0, 0]]))
    assert loop.size == 4
    # 10 um of spine at 0.2 um with mitred joins.
    assert loop.area() == pytest.approx(2.0)
    # Repeated points still go.
    assert q.Path((0, 0), 1).segment([(0, 0), (5, 0), (5, 0), (0, 0)]).spine() == pytest.approx(
        np.array([[0, 0], [5, 0], [0, 0]]))


def test_at_queries_and_output_names():
    p = q.Path((0, 0), 0.5).segment([(10, 0), (10, 6)], width=1)
    position, width, offset, gradient = p.at(0.5)
    assert position.tolist() == [5, 0] and width == 0.625 and offset == 0 and gradient.tolist() == [10, 0]
    assert p.at(2, "position") == pytest.approx([10, 6])
    assert p.at(2, "gradient") == pytest.approx([0, 6])
    with pytest.raises(ValueError, match="Argument 'output' must be one of"):
        p.at(1, "curvature")
    with pytest.raises(RuntimeError, match=r"Invalid path position: outside range \[0, 2\]."):
        p.at(2.5, "curvature")
    new = q.Path((1, 1), 2, 0.5)
    assert new.at(0, "width") == 2 and new.at(0, "gradient").tolist() == [0, 0]
    with pytest.raises(RuntimeError, match=r"outside range \[0, 0\]"):
        new.at(0.5)


@pytest.mark.parametrize(
    "spec, message",
    [
        ([2, "linear"], "Argument 'width' is not an interpolation specification. It must be a number or a tuple."),
        ((1, 2, "constant"), "Constant interpolator 'width' must have a single value."),
        ((1, "cubic"), "Last item in interpolator 'width' must be one of 'constant', 'linear', or 'smooth'."),
        (("u", 1), "Second item in interpolator 'width' must be a string."),
        (("u", "1", "2"), "Expression tuple must have only 2 items, not 3."),
        ((1, 2, 3, "linear"), "Interpolator 'width' must have length 2 or 3."),
        ((1, 2), "Last item in interpolator 'width' must be a string."),
        ((2, "x", "linear"), r"Interpolator 'width' value 1 cannot be parsed as a float."),
        (q.Expression(("a", "b"), ["a", "b"]), "Expression has 2 paramteres, 1 expected."),
        (q.Expression("u", ["u"]), "Expression has 1 expression, at least 2 are expected."),
    ],
)
def test_profile_specification_errors(spec, message):
    p = q.Path((0, 0), 1)
    with pytest.raises((TypeError, ValueError), match=message.replace("(", r"\(").replace(")", r"\)")):
        p.segment((10, 0), width=spec)
    assert p.size == 0


def test_profile_forms():
    def width_at_half(spec):
        return q.Path((0, 0), 1).segment((10, 0), width=spec).at(0.5, "width")

    assert width_at_half(2) == 1.5
    assert width_at_half((2, "constant")) == 2
    assert width_at_half((1, 3, "smooth")) == 2
    assert width_at_half(("1 + u", "1")) == 1.5
    assert width_at_half(q.Expression("u", [("w", "2 * u"), ("dw", "2")])) == 1.0
    with pytest.raises(RuntimeError, match="Compilation error"):
        q.Path((0, 0), 1).segment((10, 0), width=("1 + v", "1"))


def test_arc_turn_and_defaults(defaults):
    defaults.pop("radius", None)
    p = q.Path((0, 0), 1)
    with pytest.raises(RuntimeError, match="config.default_kwargs"):
        p.turn(90)
    defaults["Path"] = {"radius": 10}
    p.turn(90)
    assert p.spine()[-1] == pytest.approx([10, 10])
    assert q.Path((0, 0), 1).turn(-90, 10).spine()[-1] == pytest.approx([10, -10])
    with pytest.raises(ValueError, match="Arc radius must be positive."):
        p.arc(0, 90, -1)
    with pytest.raises(RuntimeError, match="Argument 'euler_fraction' must be 0 for elliptical arcs."):
        p.arc(0, 90, (10, 6), euler_fraction=0.5)
    with pytest.raises(ValueError, match="Argument 'euler_fraction' must be between 0 and 1."):
        p.turn(90, 10, euler_fraction=1.5)
    with pytest.warns(RuntimeWarning, match="Argument 'rotation' is ignored when 'euler_fraction' is not 0."):
        size = p.size
        p.arc(0, 90, 10, rotation=30, euler_fraction=0.5)
    assert p.size == size + 1
    with pytest.raises(TypeError):
        p.turn(90, (10, 10))
    with pytest.raises(RuntimeError, match="Arc angle too large for required Euler fraction"):
        p.turn(300, 10, euler_fraction=1)
    assert p.size == size + 1
    ellipse = q.Path((0, 0), 1).arc(0, 90, (20, 10))
    assert ellipse.spine()[-1] == pytest.approx([-20, 10])


def test_s_bend_and_bezier():
    p = q.Path((0, 0), 1).s_bend((10, 2))
    assert p.size == 2
    assert p.spine()[-1].tolist() == [10, 2]
    assert len(p.interpolate([5.1], output="position")) == 1
    clockwise = q.Path((0, 0), 1).s_bend((-6, 1), direction=(-1, 0))
    assert clockwise.spine()[-1] == pytest.approx([-6, 1])
    assert q.Path((0, 0), 1).s_bend((10, 0)).size == 1
    with pytest.raises(RuntimeError, match="Invalid S bend endpoint."):
        q.Path((0, 0), 1).s_bend((-1, 5))
    with pytest.raises(ValueError, match="between 0 and 1"):
        q.Path((0, 0), 1).s_bend((10, 2), euler_fraction=1.5)
    b = q.Path((0, 0), 1).bezier([(10, 0), (10, 5), (0, 10)])
    assert b.spine()[-1].tolist() == [0, 10]
    with pytest.raises(ValueError, match="Argument 'controls' must have at least 2 points."):
        b.bezier([(1, 1)])


def test_evaluation_limits():
    p = q.Path((0, 0), 1)
    with pytest.raises(ValueError, match="'min_evals' value is out of range."):
        p.turn(90, 10, min_evals=4294967296)
    with pytest.raises(ValueError, match="'max_evals' value is out of range."):
        p.turn(90, 10, max_evals=-1)
    p.turn(90, 10, max_evals=5)
    assert len(p.spine()) > 3


def test_parametric_sections():
    p = q.Path((1, 1), 0.5).parametric(("10 * u", "2 * u^2"), (10, "4 * u"))
    assert p.spine()[-1] == pytest.approx([11, 3])
    e = q.Expression("u", [("x", "10 * u"), ("y", "0"), ("dx", "10"), ("dy", "0")])
    assert q.Path((0, 0), 1).parametric(e, relative=False).spine()[-1].tolist() == [10, 0]
    with pytest.raises(TypeError, match="Argument 'gradient' must be None when 'position' is an Expression."):
        p.parametric(e, (1, 1))
    with pytest.raises(TypeError, match="Expression has 3 expression, at least 4 are expected."):
        p.parametric(q.Expression("u", ["u", "u", "u"]))
    with pytest.raises(TypeError, match="Argument 'gradient' must be a tuple with size 2."):
        p.parametric(("u", "u"))
    with pytest.raises(TypeError, match=r"Unable to evaluate 'position\[1\]' as an expression."):
        p.parametric(("u", None), (1, 1))


def test_lengths_measure_the_right_line():
    p = q.Path((0, 0), 1, offset=1).turn(90, 10)
    assert p.length(False) == pytest.approx(math.pi * 5, abs=0.01)
    assert p.length() == pytest.approx(math.pi * 4.5, abs=0.01)
    straight = q.Path((0, 0), 1).segment((10, 0))
    assert straight.interpolate(2.5, output="position").tolist() == [[2.5, 0]]
    assert straight.interpolate([-1, 20], output="position").tolist() == [[0, 0], [10, 0]]
    lengths, positions, directions, curvatures, widths, offsets = p._integration_points(0, 0, 0)
    assert lengths[0] == 0 and lengths[-1] == pytest.approx(p.length(), rel=1e-6)
    assert curvatures == pytest.approx(1 / 9)


def turn_then_straight():
    return q.Path((0, 0), 1).turn(90, 10).segment((10, 30))


def straight_with_repeated_vertex():
    return q.Path((0, 0), 1).segment((10, 0)).segment((10, 0)).segment((20, 0))


def turn_straight_turn():
    return q.Path((0, 0), 1).turn(90, 10).segment((10, 20)).turn(-90, 5)


@pytest.mark.parametrize("tolerance", [0.005, 0.0005])
@pytest.mark.parametrize("make", [turn_then_straight, straight_with_repeated_vertex, turn_straight_turn])
def test_length_is_the_length_of_the_spine(restore_config, tolerance, make):
    # A section whose first vertex coincides with the previous section's last one used to
    # contribute no length and could not be interpolated.
    restore_config.tolerance = tolerance
    p = make()
    spine = p.spine()
    steps = np.hypot(*np.diff(spine, axis=0).T)
    # The end-gradient vertex is not measured, which may shift the sum in its last digits.
    assert p.length() == pytest.approx(steps.sum(), abs=1e-6)
    along = np.concatenate(([0.0], np.cumsum(steps)))
    for d in (0.3 * along[-1], 0.8 * along[-1], along[-1] - 0.5):
        k = int(np.searchsorted(along, d)) - 1
        a, b = spine[k], spine[k + 1]
        expected = a + (b - a) * (d - along[k]) / (along[k + 1] - along[k])
        position = p.interpolate(d, output="position")[0]
        assert position == pytest.approx(expected, abs=2 * tolerance)


@pytest.mark.parametrize("width, offset", [(0.75, 0.35), (0.3, -0.07), (1.1, 0.0)])
def test_widths_and_offsets_come_back_divided(width, offset):
    # 75000 / 100000 is 0.75; 75000 * (1 / 100000) is not.
    p = q.Path((0, 0), width, offset).segment((10, 0)).turn(90, 5)
    widths = p.interpolate([0, 3, 12], output="width")
    offsets = p.interpolate([0, 3, 12], include_offset=False, output="offset")
    assert widths.tolist() == [width] * 3 and offsets.tolist() == [offset] * 3
    _, _, _, _, widths, offsets = p._integration_points(0, 0, 0)
    assert set(widths.tolist()) == {width} and set(offsets.tolist()) == {offset}


def test_curved_outline_within_tolerance():
    p = q.Path((0, 0), 2).turn(90, 10)
    for x, y in p.spine():
        assert math.hypot(x, y - 10) == pytest.approx(10, abs=0.0051)
    vertices = p.to_polygon().vertices
    radii = np.hypot(vertices[:, 0], vertices[:, 1] - 10)
    assert radii.min() == pytest.approx(9, abs=0.0051) and radii.max() == pytest.approx(11, abs=0.0051)


def test_copies_transforms_and_equality():
    p = q.Path((0, 0), 1, 0.2).segment((10, 0)).turn(90, 5)
    p.add_gds_property(1, "a")
    for c in (p.copy(), copy.copy(p), copy.deepcopy(p)):
        assert c == p and c is not p and c._id != p._id
    shifted = p.updated_copy(1, -0.1)
    assert shifted.at(0, "offset") == pytest.approx(-0.1)
    assert shifted.interpolate([1, 12], output="offset") == pytest.approx([-0.1, -0.1])
    assert p.at(0, "offset") == pytest.approx(0.2)
    assert shifted.updated_copy(2, constant_width=True).at(0.5, "width") == 2
    relative = p.updated_copy(0, -0.1, relative=True)
    assert relative.at(1.5, "offset") == pytest.approx(0.1)
    assert len(shifted.properties) == 0
    m = p.copy().mirror()
    assert m.at(0, "offset") == pytest.approx(-0.2)
    assert m.spine()[-1] == pytest.approx([15, -5])
    r = p.copy().rotate(90)
    assert r.spine()[-1] == pytest.approx([-5, 15])
    s = p.copy().scale(2)
    assert s.at(0, "width") == 2
    kept = q.Path((0, 0), 1, scale_profile=False).segment((1, 0)).scale(2)
    assert kept.at(0, "width") == 1
    assert (p == 3) is False
    with pytest.raises(TypeError):
        p < p
    far = q.Path((4e13, 0), 1).segment((4.6e13, 0))
    with pytest.raises(RuntimeError, match="beyond the database unit range"):
        far.translate((4.6e13, 0))
    assert far.spine()[-1].tolist() == [4.6e13, 0]


def test_stored_forms(tmp_path):
    p = q.Path((0, 0), 1, caps=(0.5, "round")).segment((10, 0), width=2).turn(45, 5).s_bend((30, 10))
    p.parametric(("u", "u"), (1, 1), offset=("0.1 * u", "0.1"))
    for use_json in (True, False):
        back = q._import(byte_repr=q._export(p, use_json=use_json)[1], use_json=use_json)[0][0]
        assert isinstance(back, q.Path) and back == p
        assert back.to_polygon().vertices.tolist() == p.to_polygon().vertices.tolist()
    name = tmp_path / "p.qlf"
    q.write_qlf(name, p)
    (loaded,) = q.load_full_qlf(name)
    assert loaded == p


def test_port_spec_paths():
    spec = q.PortSpec("p", 2, (0, 1), path_profiles=[(0.5, 0.25, (1, 0)), (1.5, 0, (2, 0))])
    paths = spec.get_paths((0.00024, 1))
    assert [layer for layer, _ in paths] == [(1, 0), (2, 0)]
    layer, path = paths[0]
    assert isinstance(path, q.Path) and path.size == 0
    assert path.at(0, "width") == 0.5 and path.at(0, "offset") == 0.25
    assert path.origin.tolist() == [0, 1]
    assert path.scale_profile is True
    assert spec.get_paths((0, 0), scale_width=False)[1][1].scale_profile is False


@pytest.mark.parametrize(
    "offset, radius, meander, expected",
    [
        (0, 10, True, 0.0),
        (2, 10, True, math.ceil(math.sqrt(76) * 1000) / 1000),
        (-2, 10, True, math.ceil(math.sqrt(76) * 1000) / 1000),
        (20, 10, True, 20.0),
        (20, 10, False, 20.0),
        (25, 10, True, math.ceil(math.sqrt(375) * 1000) / 1000),
        (25, 10, False, 20.0),
        (30, 10, True, math.ceil(math.sqrt(300) * 1000) / 1000),
        (45, 10, True, 20.0),
    ],
)
def test_s_bend_length(offset, radius, meander, expected):
    assert q.s_bend_length(offset, radius, meander) == pytest.approx(expected, abs=1e-12)


def test_s_bend_length_errors(defaults):
    for radius in (0, -1):
        with pytest.raises(ValueError, match="Arc radius must be positive."):
            q.s_bend_length(1, radius)
    defaults.pop("radius", None)
    defaults["Path"] = {"radius": 10}
    with pytest.raises(RuntimeError, match="radius"):
        q.s_bend_length(1)
    defaults["radius"] = 10
    assert q.s_bend_length(20) == 20.0


def test_svg_and_warnings_free():
    p = q.Path((0, 0), 1).segment((10, 0))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert p._repr_svg_().startswith("<?xml")


def test_python_values_hold_paths_and_expressions(tmp_path):
    p = q.Path((0, 0), 0.5).turn(90, 10)
    e = q.Expression("u", "2 * u")
    name = tmp_path / "v.qlf"
    q.write_qlf(name, {"a": [p, e]})
    (value,) = q.load_full_qlf(name)
    assert value["a"][0] == p and value["a"][1] == e
    back = q._import(byte_repr=q._export({"a": [p, e]}, use_json=True)[1], use_json=True)[0][0]
    assert back["a"][0] == p and back["a"][1] == e


def _rotation(angle):
    a = math.radians(angle)
    return np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])


_AXIS = np.array([1, 2]) / math.sqrt(5)


@pytest.mark.parametrize(
    "apply, expected",
    [
        (lambda p: p.rotate(30), lambda x: x @ _rotation(30).T),
        (lambda p: p.rotate(90, (1, 1)), lambda x: (x - 1) @ _rotation(90).T + 1),
        (lambda p: p.mirror((1, 2), (0, 0)), lambda x: x @ (2 * np.outer(_AXIS, _AXIS) - np.eye(2)).T),
        (lambda p: p.scale(2), lambda x: 2 * x),
        (lambda p: p.transform((3, 4), 45, 1.5, True), lambda x: (x * [1, -1] * 1.5) @ _rotation(45).T + [3, 4]),
    ],
)
def test_transforms_move_every_section_kind(apply, expected):
    def build():
        return (q.Path((1, 2), 0.5).parametric(("10 * u", "2 * u^2"), (10, "4 * u"))
                .turn(30, 5, euler_fraction=0.3).arc(0, 40, (6, 3), rotation=20)
                .bezier([(3, 0), (3, 3)], relative=True).segment((5, 0), relative=True))

    source, moved = build(), build()
    apply(moved)
    parameters = np.linspace(0, source.size, 17)
    before = np.array([source.at(u, "position") for u in parameters])
    after = np.array([moved.at(u, "position") for u in parameters])
    # Positions come back on the half grid.
    assert np.abs(expected(before) - after).max() <= 0.001


def _segment_body(start, end, half_width, inset):
    # The rectangle a straight piece covers, drawn a little inside so grid snapping of the
    # outline cannot show as a difference.
    (x0, y0), (x1, y1) = start, end
    length = math.hypot(x1 - x0, y1 - y0)
    ux, uy = (x1 - x0) / length, (y1 - y0) / length
    nx, ny = -uy, ux
    a = (x0 + ux * inset, y0 + uy * inset)
    b = (x1 - ux * inset, y1 - uy * inset)
    h = half_width - inset
    return q.Polygon([(a[0] + nx * h, a[1] + ny * h), (a[0] - nx * h, a[1] - ny * h),
                      (b[0] - nx * h, b[1] - ny * h), (b[0] + nx * h, b[1] + ny * h)])


@pytest.mark.parametrize("join_limit", [0.0, 0.25, 0.5, 1.0, 2.0, 5.0])
def test_a_bevel_cuts_the_miter_tip_and_never_the_segments(join_limit):
    for turn in (30, 60, 90, 120, 135, 150, 160, 170, 175, -150, -170):
        theta = math.radians(turn)
        corner, end = (8, 0), (8 + 8 * math.cos(theta), 8 * math.sin(theta))
        bevelled = q.Path((0, 0), 0.4).segment([corner, end], join_limit=join_limit).to_polygon()
        mitred = q.Path((0, 0), 0.4).segment([corner, end]).to_polygon()
        bodies = [_segment_body((0, 0), corner, 0.2, 0.002), _segment_body(corner, end, 0.2, 0.002)]
        outside = q.boolean(bodies, bevelled, "-")
        assert sum(p.area() for p in outside) < 1e-6, (turn, join_limit)
        # What the bevel keeps lies within the miter it cuts (grown a little: both outlines
        # are snapped to the grid along long edges).
        beyond = q.boolean(bevelled, q.offset(mitred, 0.002), "-")
        assert sum(p.area() for p in beyond) < 1e-6, (turn, join_limit)
        # Sharp enough that the cut reaches the vertex: a whole corner triangle goes.
        if math.tan(math.radians(abs(turn)) / 2) > 2 * join_limit:
            assert bevelled.area() < mitred.area() - 1e-4, (turn, join_limit)


# Outlines against the bodies of their pieces: the rectangle around each straight piece of the
# spine (a trapezoid where the width changes along it). Areas come from the module's own
# boolean, which fills an outline that winds over itself by the nonzero rule; the tolerance is
# what snapping the outline to the grid may cost along its edges.
GRID = 0.001


def _body(start, end, half_start, half_end=None, offset=0.0):
    half_end = half_start if half_end is None else half_end
    (x0, y0), (x1, y1) = start, end
    length = math.hypot(x1 - x0, y1 - y0)
    nx, ny = -(y1 - y0) / length, (x1 - x0) / length
    x0, y0, x1, y1 = x0 + nx * offset, y0 + ny * offset, x1 + nx * offset, y1 + ny * offset
    return q.Polygon([(x0 + nx * half_start, y0 + ny * half_start), (x0 - nx * half_start, y0 - ny * half_start),
                      (x1 - nx * half_end, y1 - ny * half_end), (x1 + nx * half_end, y1 + ny * half_end)])


def _area(polygons):
    return sum(p.area() for p in polygons)


def _uncovered(bodies, outline):
    return _area(q.boolean(bodies, outline, "-"))


def _crosses_itself(ring):
    # Any two edges that are not neighbours meet, or two neighbours fold onto each other.
    pts = [(round(x / GRID), round(y / GRID)) for x, y in ring]
    n = len(pts)

    def orient(a, b, c):
        v = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
        return (v > 0) - (v < 0)

    def on(a, b, c):
        return min(a[0], b[0]) <= c[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= c[1] <= max(a[1], b[1])

    def meet(a, b, c, d):
        o1, o2, o3, o4 = orient(a, b, c), orient(a, b, d), orient(c, d, a), orient(c, d, b)
        if o1 != o2 and o3 != o4:
            return True
        return ((o1 == 0 and on(a, b, c)) or (o2 == 0 and on(a, b, d)) or (o3 == 0 and on(c, d, a)) or
                (o4 == 0 and on(c, d, b)))

    edges = [(pts[i], pts[(i + 1) % n]) for i in range(n)]
    for i in range(n):
        a, b = edges[i]
        c = edges[(i + 1) % n][1]
        if orient(a, b, c) == 0 and (b[0] - a[0]) * (c[0] - b[0]) + (b[1] - a[1]) * (c[1] - b[1]) < 0:
            return True
        for j in range(i + 2, n):
            if i == 0 and j == n - 1:
                continue
            if meet(a, b, *edges[j]):
                return True
    return False


def _path_crosses_itself(spine, half, offset=0.0):
    # Pieces that are not neighbours overlap, or a cap's cross-section runs into another
    # piece's body: then no single ring drawn along both sides can avoid crossing itself.
    bodies = [_body(spine[k], spine[k + 1], half, offset=offset) for k in range(len(spine) - 1)]
    for i in range(len(bodies)):
        for j in range(i + 2, len(bodies)):
            if _area(q.boolean(bodies[i], bodies[j], "*")) > 1e-9:
                return True
    def slab(at, towards):
        # A sliver of the body behind the cap's cross-section, two grid steps deep.
        d = math.dist(at, towards)
        inside = (at[0] + (towards[0] - at[0]) * 2 * GRID / d, at[1] + (towards[1] - at[1]) * 2 * GRID / d)
        return _body(at, inside, half, offset=offset)

    start_cap = slab(spine[0], spine[1])
    end_cap = slab(spine[-1], spine[-2])
    return (_area(q.boolean(start_cap, bodies[1:], "*")) > 1e-7 or
            _area(q.boolean(end_cap, bodies[:-1], "*")) > 1e-7)


def _turn(first, second, degrees):
    theta = math.radians(degrees)
    return [(0, 0), (first, 0), (first + second * math.cos(theta), second * math.sin(theta))]


def _check_outline(spine, outline, bodies, half, offset=0.0, case=None):
    ring = [tuple(v) for v in outline.vertices]
    assert len(ring) >= 3
    perimeter = sum(math.dist(ring[k], ring[k - 1]) for k in range(len(ring)))
    missing = _uncovered(bodies, outline)
    assert missing < GRID * perimeter / 2, (case, missing)
    if not _path_crosses_itself(spine, half, offset):
        assert not _crosses_itself(ring), case


@pytest.mark.parametrize("join_limit", [-1, 0, 1, 2, None, "round"])
def test_outlines_cover_their_pieces_at_every_turn_and_length(join_limit):
    kwargs = {} if join_limit is None else {"join_limit": join_limit}
    lengths = [(0.2, 0.2), (0.5, 0.5), (1, 1), (3, 3), (10, 10), (30, 30), (0.2, 10), (10, 0.2), (1, 30), (30, 1)]
    for turn in (90, 120, 150, 170, 175, 179, 179.9):
        for sign in (1, -1):
            for first, second in lengths:
                spine = _turn(first, second, sign * turn)
                outline = q.Path(spine[0], 1).segment(spine[1:], **kwargs).to_polygon()
                bodies = [_body(spine[0], spine[1], 0.5), _body(spine[1], spine[2], 0.5)]
                _check_outline(spine, outline, bodies, 0.5, case=(sign * turn, first, second))


def test_the_issues_sharp_turns_stay_on_their_pieces():
    # Two pieces of length L, width 1, turning by 170 or 179 degrees: the inner edges cross far
    # behind the path's start. The outline keeps to the pieces: it covers both, and with a
    # bevel it reaches no further than the pieces' own corners (the old outline went to
    # x = -4.7 and left half the pieces uncovered).
    for length, turn in ((1, 170), (3, 170), (10, 179), (10, 150)):
        spine = _turn(length, length, turn)
        bodies = [_body(spine[0], spine[1], 0.5), _body(spine[1], spine[2], 0.5)]
        for limit in (0, 1):
            outline = q.Path(spine[0], 1).segment(spine[1:], join_limit=limit).to_polygon()
            assert _uncovered(bodies, outline) < 0.005, (length, turn, limit)
            assert _area(q.boolean(outline, q.offset(bodies, 0.002), "-")) < 0.07, (length, turn, limit)
            corners = [v for body in bodies for v in body.vertices.tolist()]
            assert outline.vertices[:, 0].min() >= min(x for x, _ in corners) - GRID
    # A turn with integral directions: the inner edge runs to the end of the first piece,
    # across its end to the vertex and out along the start of the second.
    inner = q.Path((0, 0), 1).segment([(1, 0), (0.2, 0.6)]).left_vertices()
    assert inner == pytest.approx(np.array([[0, 0.5], [1, 0.5], [1, 0], [0.7, -0.4], [-0.1, 0.2]]))


def test_zigzags_offsets_tapers_and_sections_cover_their_pieces():
    def zigzag(count, length, turns):
        points, angle = [(0.0, 0.0)], 0.0
        for k in range(count):
            if k:
                angle += math.radians(turns[(k - 1) % len(turns)])
            x, y = points[-1]
            points.append((x + length * math.cos(angle), y + length * math.sin(angle)))
        return points

    for limit in (-1, 0):
        for turn in (90, 150, 170):
            for sign in (1, -1):
                for length in (0.2, 0.5, 1, 5):
                    for turns in ([sign * turn, -sign * turn], [sign * turn]):
                        spine = zigzag(5, length, turns)
                        bodies = [_body(spine[k], spine[k + 1], 0.5) for k in range(5)]
                        merged = q.Path(spine[0], 1).segment(spine[1:], join_limit=limit)
                        # Every piece its own section (a width given as a number starts one).
                        split = q.Path(spine[0], 1)
                        for point in spine[1:]:
                            split.segment(point, width=1, join_limit=limit)
                        for path in (merged, split):
                            _check_outline(spine, path.to_polygon(), bodies, 0.5, case=(limit, turns, length))
                # An offset path is the path of its centre line, where that keeps its pieces'
                # directions; both sides then cover the centre line's pieces.
                for first, second in ((0.3, 1), (1, 1), (3, 10), (10, 0.3)):
                    for offset in (0.2, -0.3, 0.8):
                        spine = _turn(first, second, sign * turn)
                        path = q.Path(spine[0], 1, offset).segment(spine[1:], join_limit=limit)
                        centre = [tuple(v) for v in path.center()]
                        if len(centre) != 3 or any(
                                (centre[k + 1][0] - centre[k][0]) * (spine[k + 1][0] - spine[k][0]) +
                                (centre[k + 1][1] - centre[k][1]) * (spine[k + 1][1] - spine[k][1]) <= 0
                                for k in range(2)):
                            continue
                        bodies = [_body(centre[0], centre[1], 0.5), _body(centre[1], centre[2], 0.5)]
                        _check_outline(centre, path.to_polygon(), bodies, 0.5, case=(limit, sign * turn, offset))
                # A width that tapers along the pieces (from 1 to w over the whole polyline).
                for first, second in ((1, 1), (3, 3), (10, 10)):
                    for end_width in (0.4, 2.0):
                        spine = _turn(first, second, sign * turn)
                        path = q.Path(spine[0], 1).segment(spine[1:], width=end_width, join_limit=limit)
                        middle = (1 + end_width) / 4
                        bodies = [_body(spine[0], spine[1], 0.5, middle), _body(spine[1], spine[2], middle, end_width / 2)]
                        _check_outline(spine, path.to_polygon(), bodies, max(0.5, end_width / 2),
                                       case=(limit, sign * turn, first, second, end_width))


def test_a_path_that_turns_straight_back_is_the_piece_it_runs_along():
    # No crossing exists: both edges fold at the vertex, and the lines run around the piece once
    # out and once back (as one section and as two); the ring they draw runs over itself, and the
    # outline is the piece they cover, once.
    one = q.Path((0, 0), 1).segment([(2, 0), (0, 0)])
    two = q.Path((0, 0), 1).segment((2, 0)).segment((0, 0), width=1)
    for path in (one, two):
        outline = path.to_polygon()
        assert _uncovered([q.Rectangle((0, -0.5), (2, 0.5))], outline) < 1e-9
        assert outline.area() == pytest.approx(2)
        assert sorted(outline.vertices.tolist()) == [[0, -0.5], [0, 0.5], [2, -0.5], [2, 0.5]]


def test_sharp_turns_read_back_from_gdsii_keep_their_outlines(tmp_path):
    technology = q.basic_technology()
    top = q.Component("TOP", technology=technology)
    paths = []
    for k, (length, turn) in enumerate([(1, 170), (3, 170), (10, 179), (10, 150), (0.5, -120), (2, -175)]):
        spine = [(x, y + 40 * k) for x, y in _turn(length, length, turn)]
        spine = [(round(x, 3), round(y, 3)) for x, y in spine]
        paths.append(q.Path(spine[0], 1).segment(spine[1:]))
        top.add((1, 0), paths[-1])
    for as_polygons in (False, True):
        name = str(tmp_path / ("paths%d.gds" % as_polygons))
        q.write_layout(name, top, paths_to_polygons=as_polygons)
        back = q.load_layout(name, technology=technology)["TOP"]
        read = sorted((tuple(map(tuple, s.to_polygon().vertices.round(6).tolist())) for s in back.structures[(1, 0)]))
        kept = sorted(tuple(map(tuple, p.to_polygon().vertices.round(6).tolist())) for p in paths)
        assert read == kept


# Tapered outlines measured without the module: the farthest outline vertex from the spine and,
# through Shapely's noding, the area of the pieces' trapezoids the outline leaves uncovered by the
# nonzero rule.
def _spine_distance(point, spine):
    best = math.inf
    for (ax, ay), (bx, by) in zip(spine, spine[1:]):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((point[0] - ax) * dx + (point[1] - ay) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(point[0] - ax - t * dx, point[1] - ay - t * dy))
    return best


def _reach(outline, spine):
    return max(_spine_distance(p, spine) for p in outline.vertices.tolist())


def _nonzero_uncovered(outline, spine, widths):
    geometry = pytest.importorskip("shapely.geometry")
    ops = pytest.importorskip("shapely.ops")
    ring = [tuple(p) for p in outline.vertices.tolist()]

    def winding(x, y):
        w = 0
        for (ax, ay), (bx, by) in zip(ring, ring[1:] + ring[:1]):
            if ay <= y < by or by <= y < ay:
                side = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
                w += 1 if by > ay and side > 0 else -1 if by < ay and side < 0 else 0
        return w

    faces = ops.polygonize(ops.unary_union(geometry.LineString(ring + ring[:1])))
    filled = ops.unary_union([f for f in faces if winding(*f.representative_point().coords[0])])
    n = len(spine) - 1
    bodies = []
    for k in range(n):
        (x0, y0), (x1, y1) = spine[k], spine[k + 1]
        h0 = (widths[0] + (widths[1] - widths[0]) * k / n) / 2
        h1 = (widths[0] + (widths[1] - widths[0]) * (k + 1) / n) / 2
        length = math.hypot(x1 - x0, y1 - y0)
        nx, ny = -(y1 - y0) / length, (x1 - x0) / length
        bodies.append(geometry.Polygon([(x0 + nx * h0, y0 + ny * h0), (x0 - nx * h0, y0 - ny * h0),
                                        (x1 - nx * h1, y1 - ny * h1), (x1 + nx * h1, y1 + ny * h1)]))
    return ops.unary_union(bodies).difference(filled).area


@pytest.mark.parametrize("join_limit", [0, 1, "round", 2, -1])
@pytest.mark.parametrize("end_width", [2.5, 0.4])
def test_tapers_turning_back_at_a_short_piece_keep_to_their_pieces(join_limit, end_width):
    # A taper from 1 over a 10 µm piece, then a short piece turning back: the slanted side
    # lines once crossed far out along their extensions (y = -19.3 for 2.5, join_limit 1, and
    # 89 µm at 179 degrees). Bevels and round joins keep to the largest half width; miters
    # reach no farther than a miter of that half width at the same turn.
    largest = max(1, end_width) / 2
    for turn in (120, 150, 170, 179, -150, -179):
        theta = math.radians(turn)
        miter = largest / math.cos(math.radians(abs(turn)) / 2)
        for second in (0.1, 0.3, 0.5, 1, 2, 5):
            spine = [(0, 0), (10, 0), (10 + second * math.cos(theta), second * math.sin(theta))]
            outline = q.Path(spine[0], 1).segment(spine[1:], width=end_width, join_limit=join_limit).to_polygon()
            case = (turn, second)
            if join_limit in (0, 1, "round"):
                assert _reach(outline, spine) <= largest + 2 * GRID, case
            elif join_limit == 2:
                assert _reach(outline, spine) <= 2 * largest * math.sqrt(1 + 4) + 2 * GRID, case
            else:
                assert _reach(outline, spine) <= miter + 2 * GRID, case
            if join_limit in (0, 1, "round"):
                assert _nonzero_uncovered(outline, spine, (1, end_width)) < 0.01, case


def test_a_tapered_zigzag_whose_sampler_wandered_off_gets_its_outline():
    # The slanted lines of the third and fourth pieces crossed 8 mm away, and the sampler ran out
    # of evaluations on its way there.
    spine = [(0, 0), (1.159, 0), (-1.438, -1.892), (-1.367, -1.817), (-1.841, -3.426), (3.281, 9.305),
             (-9.214, 7.983)]
    for join_limit in (-1, 0, 1, 2, "round"):
        outline = q.Path(spine[0], 4.308).segment(spine[1:], width=2.089, join_limit=join_limit).to_polygon()
        if join_limit != -1:  # a miter at the sharp turns reaches out as far as its turn allows
            assert _reach(outline, spine) < 4.308 / 2 * 1.5, join_limit
        assert _nonzero_uncovered(outline, spine, (4.308, 2.089)) < 0.05, join_limit


@pytest.mark.parametrize("join_limit", [-1, 0, 1, 2, "round"])
def test_a_constant_width_path_crossing_itself_covers_all_of_itself(join_limit):
    # A short first piece, then a long piece and one turning back over the start: the inner
    # line once passed the long piece by from the first piece to the third, leaving a corner of
    # the third piece's end (0.27 µm² at width 2.628) outside the outline. The line folds at
    # both vertices instead, as KLayout's outline does.
    base = [(0, 0), (0.462, 0), (-1.679, -1.865), (-0.359, 0.434)]
    for mirror in (1, -1):
        for width in (2.2, 2.628, 3.0):
            spine = [(x, mirror * y) for x, y in base]
            outline = q.Path(spine[0], width).segment(spine[1:], join_limit=join_limit).to_polygon()
            assert _nonzero_uncovered(outline, spine, (width, width)) < 0.005, (mirror, width)


def _trapezoids(spine, widths):
    geometry = pytest.importorskip("shapely.geometry")
    n = len(spine) - 1
    half = [(widths[0] + (widths[1] - widths[0]) * k / n) / 2 for k in range(n + 1)]
    bodies = []
    for k in range(n):
        (x0, y0), (x1, y1) = spine[k], spine[k + 1]
        length = math.hypot(x1 - x0, y1 - y0)
        nx, ny = -(y1 - y0) / length, (x1 - x0) / length
        bodies.append(geometry.Polygon([(x0 + nx * half[k], y0 + ny * half[k]), (x0 - nx * half[k], y0 - ny * half[k]),
                                        (x1 - nx * half[k + 1], y1 - ny * half[k + 1]),
                                        (x1 + nx * half[k + 1], y1 + ny * half[k + 1])]))
    return bodies, half


def _reach_beyond_joins(outline, spine, widths, join_limit):
    # How far the outline reaches past the pieces' bodies and what each join adds at the vertex
    # width there: the miter up to its tip (with a negative limit at any turn), a miter whose tip
    # lies more than join_limit half widths along the lines cut there, or a disc for round joins.
    geometry = pytest.importorskip("shapely.geometry")
    parts, half = _trapezoids(spine, widths)
    for k in range(1, len(spine) - 1):
        (px, py), (vx, vy), (qx, qy) = spine[k - 1], spine[k], spine[k + 1]
        la, lb = math.hypot(vx - px, vy - py), math.hypot(qx - vx, qy - vy)
        a, b = ((vx - px) / la, (vy - py) / la), ((qx - vx) / lb, (qy - vy) / lb)
        cross, dot, h = a[0] * b[1] - a[1] * b[0], a[0] * b[0] + a[1] * b[1], half[k]
        if join_limit == "round":
            parts.append(geometry.Point(vx, vy).buffer(h, 64))
            continue
        if cross == 0:
            continue
        side = -1 if cross > 0 else 1
        na, nb = (-a[1] * side, a[0] * side), (-b[1] * side, b[0] * side)
        ca, cb = (vx + na[0] * h, vy + na[1] * h), (vx + nb[0] * h, vy + nb[1] * h)
        tangent = math.tan(abs(math.atan2(cross, dot)) / 2)
        if join_limit < 0 or tangent <= join_limit:
            f = h / (1 + na[0] * nb[0] + na[1] * nb[1])
            parts.append(geometry.Polygon([(vx, vy), ca, (vx + (na[0] + nb[0]) * f, vy + (na[1] + nb[1]) * f), cb]))
        else:
            e = join_limit * h
            parts.append(geometry.Polygon([(vx, vy), ca, (ca[0] + a[0] * e, ca[1] + a[1] * e),
                                           (cb[0] - b[0] * e, cb[1] - b[1] * e), cb]).buffer(0))
    # The distance to the union is the least distance to its parts.
    return max(min(part.distance(geometry.Point(p)) for part in parts) for p in outline.vertices.tolist())


def _pieces_overlap(spine, widths):
    # Pieces that are not neighbours overlap, or a cap's cross-section runs into another piece.
    geometry = pytest.importorskip("shapely.geometry")
    ops = pytest.importorskip("shapely.ops")
    bodies, _ = _trapezoids(spine, widths)
    if any(bodies[i].intersection(bodies[j]).area > 1e-9 for i in range(len(bodies))
           for j in range(i + 2, len(bodies))):
        return True
    for body, others in ((bodies[0], bodies[1:]), (bodies[-1], bodies[:-1])):
        corners = body.exterior.coords
        cap = geometry.LineString([corners[0], corners[1]] if body is bodies[0] else [corners[2], corners[3]])
        if others and cap.intersection(ops.unary_union(others)).length > 2 * GRID:
            return True
    return False


# Spines of a random sweep whose outlines reached past what their joins allow (tapered bevels
# stepping out along the extensions of short pieces, 6 µm beyond a 2 µm half width; slanted
# lines meeting far out along them) or left parts of their pieces uncovered (inner lines of
# tapers crossing on a piece's extension or on short pieces whose corners the other piece does
# not reach, lines passing a short tapered piece by whose corner sticks out, a bevel before a
# short piece cutting off the next piece's corner, a tapered zigzag leaving 2.1 µm² out), and
# constant widths whose first or last piece is short, where the pieces' inner lines cross ahead
# of the next piece's corner (or the one before) and the flat cap left it outside.
OUTLINE_CASES = [
    ([(0, 0), (0.349, 0), (0.325, -0.123), (2.698, -0.027)], (0.229, 4.005)),
    ([(0, 0), (5.961, 0), (0.029, -1.339), (0.014, -1.209), (-0.053, -1.061)], (4.253, 1.383)),
    ([(0, 0), (1.967, 0), (0.793, 1.433)], (0.897, 3.673)),
    ([(0, 0), (0.623, 0), (1.007, -0.147), (-1.147, -0.837)], (3.584, 4.774)),
    ([(0, 0), (0.113, 0), (-0.153, 0.059), (-0.179, -0.058)], (3.963, 3.307)),
    ([(0, 0), (4.432, 0), (4.796, 0.046), (3.414, -0.127), (3.641, -0.431), (5.119, -3.733), (5.329, -3.567)],
     (4.969, 2.477)),
    ([(0, 0), (2.679, 0), (2.62, -0.28), (2.833, 0.765), (1.425, -0.928)], (3.779, 2.232)),
    ([(0, 0), (1.59, 0), (0.806, -4.108), (1.506, -4.252), (1.332, -4.233), (1.195, -4.329), (-0.913, -14.026)],
     (1.078, 4.769)),
    ([(0, 0), (8.454, 0), (8.696, 0.115)], (3.632, 1.529)),
    ([(0, 0), (0.515, 0), (0.627, 0.147)], (0.317, 3.831)),
    ([(0, 0), (0.584, 0), (0.833, -0.21)], (0.591, 3.617)),
    ([(0, 0), (4.119, 0), (4.717, 0.114)], (3.344, 1.563)),
    ([(0, 0), (0.198, 0), (1.227, -0.245)], (0.962, 1.752)),
    ([(0, 0), (0.643, 0), (0.937, -0.023), (3.959, 1.535), (5.096, 0.452)], (3.969, 2.244)),
    ([(0, 0), (0.169, 0), (0.305, -0.006)], (1.09, 2.357)),
    ([(0, 0), (0.224, 0), (6.225, 5.441), (5.849, 4.577)], (0.793, 2.957)),
    ([(0, 0), (0.133, 0), (1.452, -0.622), (1.595, -0.518)], (0.976, 3.857)),
    ([(0, 0), (2.72, 0), (2.655, 0.083), (2.15, -0.032), (2.953, 1.188), (3.083, 1.229)], (4.562, 0.897)),
    ([(0, 0), (0.106, 0), (4.834, -4.153), (4.976, -4.096), (5.804, -5.055)], (4.989, 1.372)),
    ([(0, 0), (0.825, 0), (0.767, 0.103), (-4.868, 4.126)], (3.16, 1.913)),
    ([(0, 0), (3.657, 0), (3.925, 0.126), (3.644, 0.233)], (2.729, 3.781)),
    ([(0, 0), (0.628, 0), (2.088, 2.948), (2.69, 4.056), (1.509, 4.045), (1.407, 1.002)], (2.14, 0.286)),
    ([(0, 0), (0.219, 0), (3.099, -0.515), (-4.659, 1.053), (-0.846, -5.658)], (4.539, 4.253)),
    ([(0, 0), (0.106, 0), (8.305, -2.389), (8.313, -2.559), (8.759, -3.17), (8.875, -3.236)], (3.124, 2.24)),
    ([(0, 0), (0.734, 0), (1.511, 0.819), (0.152, 0.264), (-0.959, 1.257), (-1.04, 1.373)], (3.665, 4.918)),
    ([(0, 0), (0.18, 0), (0.094, -0.17), (-6.03, -1.993)], (2.99, 0.969)),
    ([(0, 0), (3.073, 0), (3.466, 0.184), (3.441, -0.068)], (2.231, 0.255)),
    ([(0, 0), (0.104, 0), (-0.503, -1.037), (-0.934, -1.262)], (2.086, 4.646)),
    ([(0, 0), (3.604, 0), (3.443, 2.859), (3.498, 2.718), (3.518, -2.544)], (1.955, 3.898)),
    ([(0, 0), (0.191, 0), (-6.225, 0.086), (-7.142, -0.073), (-7.806, 0.377)], (1.375, 4.796)),
    ([(0, 0), (0.139, 0), (1.144, -0.599), (1.255, -0.566), (8.776, -1.219), (8.718, -0.816), (8.428, -0.817)],
     (4.71, 2.952)),
    ([(0, 0), (3.807, 0), (3.297, 0.052), (2.659, 0.689)], (2.801, 2.801)),
    ([(0, 0), (1.167, 0), (6.178, -7.699)], (3.755, 3.755)),
    ([(0, 0), (1.03, 0), (6.849, 7.652), (5.394, -0.747), (5.313, -1.643)], (3.669, 3.669)),
    ([(0, 0), (0.547, 0), (5.63, 2.589), (8.14, 2.735)], (4.025, 4.025)),
    ([(0, 0), (0.736, 0), (0.862, 0.011), (4.845, -7.764), (4.757, -8.143)], (2.189, 2.189)),
    ([(0, 0), (1.913, 0), (2.111, 0.067), (3.786, -0.846), (10.105, 3.61), (10.383, 3.707)], (4.155, 4.155)),
    ([(0, 0), (2.017, 0), (0.848, 2.577), (1.258, 3.785)], (4.64, 4.64)),
    ([(0, 0), (0.814, 0), (0.934, -0.015)], (3.005, 3.005)),
    ([(0, 0), (2.247, 0), (2.148, 0.036), (4.9, 3.109), (5.079, 3.172)], (1.348, 1.348)),
    # Tapers whose line passes a short piece by where the next piece's corner on that side
    # reaches out past the bodies around it.
    ([(0, 0), (0.526, 0), (-0.035, -0.051), (-0.159, -0.075), (-0.831, -1.257)], (4.369, 2.992)),
    ([(0, 0), (0.178, 0), (-0.891, -1.147), (-0.847, -1.423), (-0.809, -1.572)], (2.264, 4.397)),
    ([(0, 0), (5, 0), (4.731, 0.175), (0.051, 2.01)], (0.604, 2.975)),
    # Constant widths whose outer bevel before a short piece that the line passes by cuts off
    # the start corner of the piece after it (join_limit 0 and 1; the last is a spine of
    # KLayout's path corpus).
    ([(0, 0), (3.765, 0), (3.715, -0.533), (3.77, -0.755), (1.186, -0.269)], (2.555, 2.555)),
    ([(0, 0), (0.205, 0), (-2.047, 1.348), (-3.313, 1.129), (-6.935, -2.48), (-7.451, -2.622), (-6.975, -2.861)],
     (3.599, 3.599)),
    ([(0, 0), (1.844, 0), (1.786, 0.108), (2.897, 4.792), (2.824, 4.699), (2.748, 4.809), (3.741, 7.447)],
     (2.846, 2.846)),
    ([(0, 0), (0.829, -0.829), (2, -0.829), (2, 0.18), (164.475, 0.18)], (4.652, 4.652)),
]


@pytest.mark.parametrize("join_limit", [-1, 0, 1, 2, "round"])
@pytest.mark.parametrize("spine, widths", OUTLINE_CASES)
def test_outlines_keep_within_their_joins_and_cover_their_pieces(spine, widths, join_limit):
    path = q.Path(spine[0], widths[0])
    kwargs = {"join_limit": join_limit} if widths[1] == widths[0] else {"join_limit": join_limit, "width": widths[1]}
    outline = path.segment(spine[1:], **kwargs).to_polygon()
    assert len(outline.vertices) >= 3
    assert _reach_beyond_joins(outline, spine, widths, join_limit) <= 2 * GRID
    assert _nonzero_uncovered(outline, spine, widths) < 0.005
    if not _pieces_overlap(spine, widths):
        geometry = pytest.importorskip("shapely.geometry")
        assert geometry.LinearRing(outline.vertices.tolist()).is_simple
