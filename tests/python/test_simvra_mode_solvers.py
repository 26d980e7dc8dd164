"""Mode solvers of planar and fiber ports: the port's cross-section extruded into solver
structures, a small simulation around the port plane, the grid and the background medium."""
import math
import warnings

import numpy
import pytest

import quarvane as q

simvra = pytest.importorskip("simvra")
if not getattr(simvra, "__file__", "").endswith("_standins/simvra/__init__.py"):
    pytest.skip("the real solver package is installed", allow_module_level=True)

CORE, SLAB = (1, 0), (2, 0)


@pytest.fixture
def media():
    return {name: simvra.Medium(permittivity=eps) for name, eps in
            [("core", 12.0), ("core_e", 11.0), ("clad", 2.0), ("clad_e", 4.0), ("top", 1.0), ("top_e", 1.5)]}


def technology(media, extra=()):
    core = q.ExtrusionSpec(q.MaskSpec(CORE), {"optical": media["core"], "electrical": media["core_e"]}, (0, 0.2))
    clad = q.ExtrusionSpec(q.MaskSpec(), {"optical": media["clad"], "electrical": media["clad_e"]}, (-1, 1))
    background = {"optical": media["top"], "electrical": media["top_e"]}
    return q.Technology("T", "1", {}, [core, clad, *extra], {}, background)


def strip(limits=(-0.5, 0.7), **kwargs):
    return q.PortSpec("strip", 2, limits, path_profiles=[(0.5, 0, CORE)], **kwargs)


def test_planar_port_mode_solver(media):
    freqs = [1.9e14, 2e14]
    solver = q.Port((1, 2), 0, strip()).to_simvra_mode_solver(freqs, mesh_refinement=10, group_index=True,
                                                            technology=technology(media))
    assert isinstance(solver, simvra.ModeSolver) and solver.freqs is freqs and solver.direction == "+"
    assert solver.mode_spec.group_index_step is True
    sim = solver.simulation
    assert list(sim.fields) == ["structures", "medium", "grid_spec", "center", "size", "boundary_spec", "run_time"]
    assert sim.medium is media["top"] and sim.run_time == 1e-12
    assert sim.boundary_spec.x == simvra.Periodic()
    assert solver.plane.center == sim.center == pytest.approx((1, 2, 0.1))
    assert solver.plane.size == pytest.approx((0, 2, 1.2))
    # Half the smaller transverse size along the normal.
    assert sim.size == pytest.approx((0.6, 2, 1.2))
    # The core path and the cladding over the grown bounds, both with optical media.
    assert sorted(s.medium.permittivity for s in sim.structures) == [2.0, 12.0]
    core = next(s.geometry for s in sim.structures if s.medium is media["core"])
    # A path four widths long from the port center along the input direction.
    assert isinstance(core, simvra.ComplexPolySlabBase) and core.slab_bounds == pytest.approx((0, 0.2))
    assert core.vertices.min(axis=0).tolist() == pytest.approx([1, 1.75])
    assert core.vertices.max(axis=0).tolist() == pytest.approx([9, 2.25])
    grid = sim.grid_spec
    assert grid.wavelength == pytest.approx(2.99792458e14 / 2e14)
    assert (grid.max_scale, grid.min_steps_per_wvl, grid.min_steps_per_sim_size) == (1.4, 10, 10)
    assert grid.layer_refinement_specs == ()


def test_electrical_band(media):
    t = technology(media)
    port = q.Port((0, 0), 90, strip())
    solver = port.to_simvra_mode_solver([2e14, 5e12], technology=t)
    sim = solver.simulation
    # One frequency below 6e12 switches the extrusion and the background to electrical media.
    assert sim.medium is media["top_e"]
    assert sorted(s.medium.permittivity for s in sim.structures) == [4.0, 11.0]
    # An optical port keeps the plain grid even at electrical frequencies.
    assert sim.grid_spec.max_scale == 1.4 and sim.grid_spec.layer_refinement_specs == ()
    assert sim.size == pytest.approx((2, 0.6, 1.2)) and solver.plane.size == pytest.approx((2, 0, 1.2))


def test_electrical_port_refines_used_layers_thickest_first(media):
    spec = strip(voltage_path=[(0, 0), (0, 0.2)])
    solver = q.Port((0, 0), 0, spec).to_simvra_mode_solver([1e10], mesh_refinement=20, technology=technology(media))
    grid = solver.simulation.grid_spec
    assert grid.max_scale == pytest.approx(q.extension._auto_scale_from_refinement(20))
    bounds = [r.bounds for r in grid.layer_refinement_specs]
    assert bounds == [pytest.approx((-1, 1)), pytest.approx((0, 0.2))]
    steps = q.extension._layer_steps_from_refinement(20)
    assert all(r.axis == 2 for r in grid.layer_refinement_specs) and steps > 0


def test_structures_outside_the_limits_are_dropped(media):
    above = q.ExtrusionSpec(q.MaskSpec(CORE), media["core"], (0.8, 1.5))
    touching = q.ExtrusionSpec(q.MaskSpec(CORE), media["core"], (0.7, 1.5))
    for extra, count in [((above,), 2), ((touching,), 3)]:
        sim = q.Port((0, 0), 0, strip()).to_simvra_mode_solver([2e14], technology=technology(media, extra)).simulation
        assert len(sim.structures) == count


def test_configured_mesh_refinement_is_the_default(media, restore_config):
    restore_config.default_mesh_refinement = 7.0
    solver = q.Port((0, 0), 0, strip()).to_simvra_mode_solver([2e14], technology=technology(media))
    assert solver.simulation.grid_spec.min_steps_per_wvl == 7.0


@pytest.mark.parametrize("call, error, message", [
    (lambda p, t: p.to_simvra_mode_solver([], technology=t), ValueError, "At least 1 frequency value required."),
    (lambda p, t: p.to_simvra_mode_solver([2e14], technology=3), TypeError,
     "Argument 'technology' must be a Technology instance."),
    (lambda p, t: p.to_simvra_mode_solver(None, technology=t), TypeError, None),
    (lambda p, t: p.to_simvra_mode_solver([2e14], mesh_refinement="x", technology=t), TypeError, None),
    (lambda p, t: p.to_simvra_mode_solver([2e14], mesh_refinement=0, technology=t), ValueError,
     "Argument 'mesh_refinement' must be positive."),
    (lambda p, t: p.to_simvra_mode_solver([2e14], tech=t), TypeError, None),
])
def test_argument_errors(media, call, error, message):
    with pytest.raises(error) as info:
        call(q.Port((0, 0), 0, strip()), technology(media))
    if message:
        assert str(info.value) == message


def test_one_dimensional_port_is_refused_before_the_arguments():
    with pytest.raises(RuntimeError, match="Mode solving for 1D ports is not supported."):
        q.Port((0, 0), 0, strip(limits=(0.5, 0.5))).to_simvra_mode_solver()


def test_missing_background_medium(media):
    t = technology(media)
    t.background_medium = {"optical": media["top"]}
    # Electrical falls back to the optical medium.
    assert q.Port((0, 0), 0, strip()).to_simvra_mode_solver([1e9], technology=t).simulation.medium is media["top"]


def tilted(degrees):
    a = math.radians(degrees)
    return (math.sin(a), 0, -math.cos(a))


def test_fiber_structures_are_tilted_and_placed(media):
    cross_section = [(q.Circle(0.5), media["core"]), (q.Rectangle((-1, -1), (1, 1)), media["clad"])]
    port = q.FiberPort((1, 2, 3), tilted(10), (2, 2), (-1, 1), cross_section)
    structures = port.to_simvra_structures()
    assert [s.medium for s in structures] == [media["core"], media["clad"]]
    placed = structures[0].geometry
    assert placed.translation == pytest.approx((1, 2, 3))
    turned, tilt = placed.geometry, placed.geometry.geometry
    assert tilt.rotation == pytest.approx((math.radians(170), 0))
    assert turned.rotation == pytest.approx((math.radians(90), 2))
    assert tilt.geometry == simvra.Cylinder(center=(0.0, 0.0, 0.0), radius=0.5, length=2.0, sidewall_angle=0.0,
                                            axis=2, reference_plane="top")
    assert q.FiberPort((0, 0, 0), (0, 0, -1), (2, 2), (-1, 1), ()).to_simvra_structures() == []


def test_fiber_extrusion_limit_warnings(media):
    e = q.FiberPort((0, 0, 0), tilted(10), (2, 2), (-1, 1), ())._axis_aligned_properties()[5]
    cases = [((-e, e), []), ((-0.9 * e, 1), ["lower"]), ((-1, 0.9 * e), ["upper"]),
             ((-0.9 * e, 0.9 * e), ["lower", "upper"])]
    for limits, expected in cases:
        port = q.FiberPort((0, 0, 0), tilted(10), (2, 2), limits, [(q.Circle(0.5), media["core"])])
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            assert len(port.to_simvra_structures()) == 1
        assert [str(w.message).split()[1] for w in record] == expected, limits
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="FiberPort lower extrusion limit is too high"):
            port.to_simvra_structures()


def test_fiber_mode_solver(media):
    port = q.FiberPort((0, 0, 1), (0, 0, -1), (2, 1), (-1, 1), [(q.Circle(0.5), media["core"])])
    freqs = numpy.array([2e14])
    solver = port.to_simvra_mode_solver(freqs, technology=technology(media), use_angle_rotation=True)
    sim = solver.simulation
    assert solver.freqs is freqs and solver.direction == "-"
    assert list(sim.fields) == ["structures", "medium", "grid_spec", "center", "size", "run_time"]
    assert sim.medium is media["top"] and len(sim.structures) == 1
    # The mean of the two transverse sizes along the normal.
    assert solver.plane.size == pytest.approx((2, 1, 0)) and sim.size == pytest.approx((2, 1, 1.5))
    assert list(sim.grid_spec.fields) == ["kind", "wavelength", "min_steps_per_wvl", "min_steps_per_sim_size"]
    empty = q.FiberPort((0, 0, 0), (0, 0, -1), (2, 2), (-1, 1), ())
    assert empty.to_simvra_mode_solver([1e9], technology=technology(media)).simulation.structures == []
    with pytest.raises(ValueError, match="At least 1 frequency value required."):
        empty.to_simvra_mode_solver([])


def test_stand_in_checks_keyword_order():
    with pytest.raises(TypeError, match="out of order"):
        simvra.Simulation(size=(1, 1, 1), structures=[], run_time=1e-12)
    with pytest.raises(TypeError, match="unexpected keyword"):
        simvra.GridSpec.auto(wavelength=1.0, steps=2)
    with pytest.raises(ValueError, match="ModeSolver.plane"):
        simvra.plugins.mode.ModeSolver(simulation=simvra.Simulation(size=(1, 1, 1), run_time=1.0),
                                       plane=simvra.Box(center=(0, 0, 0), size=(1, 1, 1)), freqs=[1.0],
                                       mode_spec=simvra.ModeSpec())


def test_port_spec_exports_through_a_port_at_the_origin(media):
    t, spec = technology(media), strip()
    freqs = [2e14]
    solver = spec.to_simvra(freqs, mesh_refinement=12, technology=t, use_angle_rotation=True)
    assert solver == q.Port((0, 0), 0, spec).to_simvra_mode_solver(freqs, 12, technology=t)
    assert solver.plane.center == pytest.approx((0, 0, 0.1)) and solver.direction == "+"
    with pytest.raises(TypeError, match="to_simvra_mode_solver"):
        spec.to_simvra()
    with pytest.raises(RuntimeError, match="Mode solving for 1D ports is not supported."):
        strip(limits=(0, 0)).to_simvra([2e14], technology=t)


def test_port_spec_impedance_calculator():
    technology = q.basic_technology()
    cpw = technology.ports["CPW"]
    calculator = cpw.to_simvra_impedance_calculator(False, snap_to_grid=False)
    assert calculator == q.Port((0, 0), 0, cpw).to_simvra_impedance_calculator(False, False)
    assert calculator.voltage_integral.extrapolate_to_endpoints is False
    with pytest.raises(TypeError, match="Only electrical ports can export an impedance calculator."):
        technology.ports["Strip"].to_simvra_impedance_calculator()
    with pytest.raises(TypeError, match="to_simvra_impedance_calculator"):
        cpw.to_simvra_impedance_calculator(snap=True)
