import inspect
import math

import numpy as np
import pytest

import quarvane as q


def verts(polygon):
    return polygon.vertices.tolist()


def rect(r):
    return (near(r.center.tolist()), near(r.size.tolist()))


def near(values):
    return pytest.approx(values, abs=1e-9)


def approx_points(a, b):
    assert np.allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), atol=1e-9)


# --- linear_taper and cross -------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        ((10, 0.5), [[0, -0.25], [10, -0.25], [10, 0.25], [0, 0.25]]),
        ((10, (0, 1)), [[0, 0], [10, -0.5], [10, 0.5]]),
        ((10, 1j), [[0, 0], [10, -0.5], [10, 0.5]]),
        # Vertices half a grid step away snap towards +infinity.
        ((1, 0.001), [[0, 0.0], [1, 0.0], [1, 0.001], [0, 0.001]]),
        ((1, (0.001, 0)), [[0, 0.0], [1, 0.0], [0, 0.001]]),
    ],
)
def test_linear_taper_rings(args, expected):
    approx_points(verts(q.linear_taper(*args)), expected)


@pytest.mark.parametrize("args", [(10, (0, 0)), (0, 1), (-1, 1), (10, (-1, 1))])
def test_linear_taper_degenerate_gives_none(args):
    assert q.linear_taper(*args) is None


def test_linear_taper_argument_errors():
    with pytest.raises(TypeError, match="'widths' must be a sequence of 2 numbers."):
        q.linear_taper(10, (0.5, 1, 2))
    with pytest.raises(TypeError, match="'widths' cannot be 'None'."):
        q.linear_taper(10, None)
    with pytest.raises(TypeError):
        q.linear_taper("x", 1)
    with pytest.raises(ValueError):
        q.linear_taper(math.inf, 1)


def test_cross_ring_and_degenerate_cases():
    ring = verts(q.cross(1, 0.5))
    assert len(ring) == 12
    approx_points(ring[:3], [[-1, -0.25], [-0.25, -0.25], [-0.25, -1]])
    assert q.cross(1, 0.5).area() == pytest.approx(4 * 0.5 - 0.25)
    assert q.cross(1, 2) is None
    assert q.cross(1, 0.00001) is None
    assert q.cross(0, 0.5) is None
    with pytest.raises(ValueError):
        q.cross(math.nan, 1)


# --- mmi --------------------------------------------------------------------------------


def test_mmi_straight_ports():
    body, *ports = q.mmi(10, 4, 2, 1, 0.5)
    assert rect(body) == ([0, 0], [10, 4])
    assert [rect(p) for p in ports] == [
        ([-5.5, -1], [1, 0.5]),
        ([-5.5, 1], [1, 0.5]),
        ([5.5, -1], [1, 0.5]),
        ([5.5, 1], [1, 0.5]),
    ]


def test_mmi_tapered_ports():
    body, left, low, high = q.mmi(10, 4, (1, 2), 1, 0.5, tapered_width=1)
    approx_points(verts(left), [[-6, -0.25], [-5, -0.5], [-5, 0.5], [-6, 0.25]])
    approx_points(verts(low), [[6, -0.75], [5, -0.5], [5, -1.5], [6, -1.25]])
    assert high.bounds()[0].tolist() == [5, 0.5]


@pytest.mark.parametrize(
    "kwargs, centers",
    [
        ({"num_ports": (0, 3)}, [[5.5, -4 / 3], [5.5, 0], [5.5, 4 / 3]]),
        ({"num_ports": 2, "port_separation": (3, 0)}, [[-5.5, -1.5], [-5.5, 1.5], [5.5, -1], [5.5, 1]]),
        ({"num_ports": 1, "port_separation": None}, [[-5.5, 0], [5.5, 0]]),
    ],
)
def test_mmi_port_columns(kwargs, centers):
    ports = q.mmi(10, 4, port_length=1, port_width=0.5, **kwargs)[1:]
    approx_points([p.center.tolist() for p in ports], np.round(centers, 5))


def test_mmi_without_body_keeps_ports():
    ports = q.mmi(0, 4, 1, 1, 0.5)
    assert [p.center.tolist() for p in ports] == [[-0.5, 0], [0.5, 0]]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"num_ports": 2.0}, RuntimeError, "Unable to get value from 'num_ports'."),
        ({"num_ports": (1, 2, 3)}, TypeError, "'num_ports' must be a sequence of 2 numbers."),
        ({"num_ports": (1, "a")}, RuntimeError, r"Error parsing item 'num_ports\[1\]'."),
        ({"num_ports": None}, TypeError, "'num_ports' cannot be 'None'."),
        ({"port_width": None}, TypeError, "'port_width' cannot be 'None'."),
        ({"num_ports": 10**9}, ValueError, "num_ports"),
    ],
)
def test_mmi_argument_errors(kwargs, error, message):
    args = {"num_ports": 2, "port_length": 1, "port_width": 0.5}
    args.update(kwargs)
    with pytest.raises(error, match=message):
        q.mmi(10, 4, **args)


# --- grating and apodized_grating ---------------------------------------------------------


def test_grating_constant_fill_factor():
    teeth = q.grating(0.6, 3, 10)
    assert [rect(t) for t in teeth] == [([0.45, 0], [0.3, 10]), ([1.05, 0], [0.3, 10]), ([1.65, 0], [0.3, 10])]


def test_grating_expression_fill_factor_samples_u_over_the_grating():
    teeth = q.grating(1, 5, 2, fill_factor="u")
    assert [t.size[0] for t in teeth] == near([0.25, 0.5, 0.75, 1.0])
    assert [t.bounds()[1][0] for t in teeth] == near([2, 3, 4, 5])
    e = q.Expression("t", [("f", "1 - t")])
    assert [t.size[0] for t in q.grating(1, 3, 2, fill_factor=e)] == near([1.0, 0.5])
    assert [t.size[0] for t in q.grating(1, 1, 2, fill_factor="0.5 + u")] == [0.5]


def test_grating_with_taper_only():
    (taper,) = q.grating(1, 0, 2, taper_length=5, taper_width=0.5)
    approx_points(verts(taper), [[0, -0.25], [5, -1], [5, 1], [0, 0.25]])
    taper, tooth = q.grating(1, 1, 2, taper_length=5, taper_width=0.5)
    assert tooth.bounds()[1][0] == pytest.approx(6)


def test_grating_errors():
    two = q.Expression(["a", "b"], [("f", "a + b")])
    # The width test comes before the parameter test.
    assert q.grating(1, 3, 0, fill_factor=two) == []
    with pytest.raises(RuntimeError, match="Expression 'fill_factor' must have a single parameter."):
        q.grating(1, 3, 1, fill_factor=two)
    with pytest.raises(TypeError, match="'fill_factor' cannot be 'None'."):
        q.grating(1, 3, 1, fill_factor=None)
    with pytest.raises(RuntimeError, match="Compilation error"):
        q.grating(1, 3, 1, fill_factor="undefined_name * 2")
    with pytest.raises(RuntimeError, match="exceeds the limit"):
        q.grating(1, 10**12, 1)


def test_apodized_grating_padding_and_negative_widths():
    assert [t.bounds()[0][0] for t in q.apodized_grating([0.2, 0.3], 0.4, 10)] == near([0.2, 0.9])
    teeth = q.apodized_grating([0.2, 0.3], [0.4, -0.1, 0.4], 10)
    assert len(teeth) == 2
    assert teeth[1].bounds()[0][0] == pytest.approx(1.1)
    # A negative width keeps the tooth height positive and prevents the taper.
    (tooth,) = q.apodized_grating(0, 1, -2, taper_length=3)
    assert tooth.size.tolist() == [1, 2]


@pytest.mark.parametrize(
    "gaps, widths, message",
    [
        ([], 0.4, "Length of teeth spacings must be > 0."),
        ([], [], "Length of teeth spacings must be > 0."),
        (0.2, [], "Length of teeth widths must be > 0."),
    ],
)
def test_apodized_grating_empty_lists(gaps, widths, message):
    with pytest.raises(RuntimeError, match=message):
        q.apodized_grating(gaps, widths, 10)


# --- focused gratings ------------------------------------------------------------------


def test_focused_grating_circular_teeth():
    teeth = q.focused_grating(1.55, 0.6, 0, 10, 5, width=10)
    assert len(teeth) == 9
    first = teeth[0]
    assert first.inner_radius == pytest.approx(10.2)
    assert first.radius == pytest.approx(10.5)
    assert first.center.tolist() == [0, 0]
    t = math.degrees(math.asin(5 / 10.5))
    assert first.sector.tolist() == pytest.approx([-t, t], abs=1e-12)


def test_focused_grating_ellipses_cross_the_axis_at_multiples_of_the_period():
    teeth = q.focused_grating(1.55, 0.6, 0.2, 10, 5, width=10)
    for i, tooth in enumerate(teeth):
        a_in, b_in = tooth.inner_radius
        a_out, _ = tooth.radius
        assert b_in < a_in
        # The tooth centre is the mean of the two boundary centres, so the crossings move by
        # half the difference of the two semi-axes.
        xc_in = tooth.center[0] - 0.5 * (a_out - a_in) * 0.2 / (1.55 / 0.6 + 0.2)
        assert xc_in + a_in == pytest.approx((17 + i) * 0.6, abs=2e-5)


def test_focused_grating_sectors_and_lengths():
    assert all(t.sector.tolist() == [-15, 15] for t in q.focused_grating(1.55, 0.6, 0, 10, 5, angle=30))
    assert all(t.sector.tolist() == [-90, 90] for t in q.focused_grating(1.55, 0.6, 0, 10, 5, width=100))
    (single,) = q.focused_grating(1.55, 0.6, 0, 10, 0, width=10, fill_factor="0.2 + u")
    assert single.radius - single.inner_radius == pytest.approx(0.2 * 0.6, abs=1e-5)


def test_focused_grating_input_region():
    region, *teeth = q.focused_grating(1.55, 0.6, 0, 10, 5, width=10, input_width=0.5)
    ring = verts(region)
    assert ring[-2:] == [[0, 0.25], [0, -0.25]]
    assert max(p[0] for p in ring) == pytest.approx(9.9, abs=1e-3)
    (apex, *_) = [p for p in verts(q.focused_grating(1.55, 0.6, 0, 10, 5, width=10, input_width=0)[0]) if p[0] == 0]
    assert apex == [0, 0]
    # No input region before the first period.
    teeth = q.focused_grating(1.55, 0.6, 0, 0.2, 1, width=10, input_width=0.5)
    assert all(isinstance(t, q.Circle) for t in teeth)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"width": 1, "angle": 2}, ValueError, "Only one of 'width' and 'angle' can be defined."),
        ({}, ValueError, "One of 'width' and 'angle' must be defined."),
        ({"width": 0}, RuntimeError, "'width' and 'angle' must be positive."),
        ({"width": 1, "input_width": -1}, RuntimeError, "'input_width' must be non-negative."),
        ({"width": 1, "fill_factor": None}, TypeError, "'fill_factor' cannot be 'None'."),
        ({"width": math.nan}, RuntimeError, "finite"),
    ],
)
def test_focused_grating_argument_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        q.focused_grating(1.55, 0.6, 0, 10, 5, **kwargs)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 0.6, 0, 10, 5), "'wavelength' must be positive."),
        ((1.55, -1, 0, 10, 5), "'period' must be positive."),
        ((1.55, 0.6, 0, -1, 5), "'focal_length' must be non-negative."),
        ((1.55, 0.6, 0, 10, -5), "'grating_length' must be non-negative."),
        ((1.55, 1e-9, 0, 10, 1e9), "exceeds the limit"),
    ],
)
def test_focused_grating_validation(args, message):
    with pytest.raises(RuntimeError, match=message):
        q.focused_grating(*args, width=1)


def test_apodized_focused_grating_skips_negative_widths():
    first, third = q.apodized_focused_grating(0.2, [0.3, -0.1, 0.3], 2.8, 0.2, 10, angle=40)
    s = 0.2 / 2.8
    for tooth, start, end in ((first, 10, 10.3), (third, 10.6, 10.9)):
        a_in, a_out = tooth.inner_radius[0], tooth.radius[0]
        # Each boundary ellipse crosses the axis at the tooth edge: xc + a = a (1 + s).
        assert a_in * (1 + s) == pytest.approx(start, abs=2e-5)
        assert a_out * (1 + s) == pytest.approx(end, abs=2e-5)
        assert tooth.sector.tolist() == [-20, 20]


def test_apodized_focused_grating_input_region_ends_before_the_first_gap():
    region, tooth = q.apodized_focused_grating(0.5, 0.3, 2.8, 0, 10, width=4, input_width=1)
    assert max(p[0] for p in verts(region)) == pytest.approx(9.5, abs=1e-3)


@pytest.mark.parametrize(
    "n_eff, error",
    [([2.8, 0], "'n_eff' must be a positive value."), ([], "Length of n_eff must be > 0.")],
)
def test_apodized_focused_grating_index_errors(n_eff, error):
    with pytest.raises(RuntimeError, match=error):
        q.apodized_focused_grating(0.2, 0.3, n_eff, 0, 10, width=4)


# --- ruler and vernier_scale ------------------------------------------------------------


def test_ruler_default_markers():
    markers = q.ruler(1, 1, 0.1)
    assert [m.center[0] for m in markers] == near(list(range(11)))
    assert [m.size[1] for m in markers] == near([2, 1, 1, 1, 1, 1.5, 1, 1, 1, 1, 2])
    assert all(m.size[0] == 0.1 and m.bounds()[0][1] == 0 for m in markers)
    assert len({id(m) for m in markers}) == 11


@pytest.mark.parametrize(
    "args, kwargs, positions",
    [
        ((1, 1, 0.1), {"major_marker_steps": 0, "medium_marker_steps": 0}, list(range(11))),
        ((1, 0, 0.1), {}, []),
        ((1, 1, 0.1), {"major_marker_length": -1}, list(range(1, 10))),
        ((1, 1, 0.00001), {}, []),
        ((1, 1, 0.1), {"num_markers": 0}, []),
        ((2, 1, 0.1), {"num_markers": 3, "major_marker_steps": -2}, [2]),
    ],
)
def test_ruler_marker_selection(args, kwargs, positions):
    assert [m.center[0] for m in q.ruler(*args, **kwargs)] == near(positions)


def test_ruler_narrow_and_triangular_markers():
    assert q.ruler(1, 1, 0.00003)[0].size[0] == 0.00002
    tri = q.ruler(1, 1, 0.1, triangular_marker=True)
    approx_points(verts(tri[3]), [[3, 0], [3.05, 1], [2.95, 1]])
    with pytest.raises(ValueError, match="num_markers"):
        q.ruler(1, 1, 0.1, num_markers=2**31 - 1)


def test_vernier_scale_positions():
    main, secondary = q.vernier_scale(1, 2, 0.2)
    assert [m.center[0] for m in main] == near(list(range(11)))
    assert [m.center[0] for m in secondary] == pytest.approx([0.9 * j for j in range(11)])
    assert main[0].bounds()[0].tolist() == [-0.1, 0] and main[0].bounds()[1].tolist() == [0.1, 2]
    assert secondary[4].bounds()[0][1] == -2 and secondary[4].bounds()[1][1] == 0


def test_vernier_scale_gap_divider_and_triangles():
    main, secondary = q.vernier_scale(1, 2, 0.2, gap=1)
    assert main[1].bounds()[0][1] == 0.5 and main[1].bounds()[1][1] == 2.5
    assert secondary[1].bounds()[0][1] == -2.5 and secondary[1].bounds()[1][1] == -0.5
    _, secondary = q.vernier_scale(1, 2, 0.2, divider=3)
    assert [m.center[0] for m in secondary] == near([0, 0.66667, 1.33333, 2])
    assert q.vernier_scale(1, 2, 0.2, divider=1) == ([], [])
    main, secondary = q.vernier_scale(1, 2, 0.2, gap=1, triangular_marker=True)
    approx_points(verts(main[0]), [[0, 0.5], [0.1, 2.5], [-0.1, 2.5]])
    approx_points(verts(secondary[0]), [[0, -0.5], [-0.1, -2.5], [0.1, -2.5]])


@pytest.mark.parametrize("name, signature, summary", [
    ("linear_taper", "(length, widths)", "Create a linear taper."),
    ("cross", "(arm_length, arm_width)", "Create an equal-armed cross."),
    ("mmi", "(length, width, num_ports, port_length, port_width, tapered_width=None, port_separation=None)",
     "Create an MxN MMI."),
    ("grating", "(period, num_periods, width, fill_factor=0.5, taper_length=0, taper_width=0)",
     "Create a linear grating."),
    ("apodized_grating", "(teeth_gaps, teeth_widths, width, taper_length=0, taper_width=0)",
     "Create an apodized grating."),
    ("focused_grating", "(wavelength, period, n_sin, focal_length, length, width=None, angle=None, "
     "input_width=None, fill_factor=0.5)", "Create a focused grating."),
    ("apodized_focused_grating", "(teeth_gaps, teeth_widths, n_eff, n_sin, focal_length, width=None, angle=None, "
     "input_width=None)", "Create an apodized focused grating."),
    ("ruler", "(unit, minor_marker_length, marker_width, num_markers=11, medium_marker_steps=5, "
     "medium_marker_length=0, major_marker_steps=10, major_marker_length=0, triangular_marker=False)",
     "Create a ruler."),
    ("vernier_scale", "(unit, marker_length, marker_width, divider=10, gap=0, triangular_marker=False)",
     "Create a Vernier scale."),
])
def test_generator_signatures_in_docs(name, signature, summary):
    f = getattr(q, name)
    # The text-signature form: introspection sees the signature and the doc string keeps the rest.
    assert str(inspect.signature(f)) == signature
    assert f.__doc__.startswith(summary + "\n\nArgs:")
