import copy

import numpy as np
import pytest

import quarvane as q


def strip(**kwargs):
    args = dict(path_profiles=[(0.45, 0, (1, 0)), (3, 0, (1, 2))])
    args.update(kwargs)
    return q.PortSpec("Single mode strip", 1.5, (-0.5, 0.75), **args)


def test_optical_defaults_and_text_forms():
    s = strip()
    assert s.classification == "optical"
    assert (s.num_modes, s.polarization, s.target_neff, s.default_radius) == (1, "", 1.0, 0.0)
    assert s.path_profiles == [(0.45, 0.0, (1, 0)), (3.0, 0.0, (1, 2))]
    assert s.voltage_path is None and s.current_path is None and s.impedance is None
    assert str(s) == 'PortSpec "Single mode strip"'
    assert repr(s) == (
        'PortSpec(description="Single mode strip", width=1.5, limits=(-0.5, 0.75), num_modes=1, '
        'added_solver_modes=0, polarization="", target_neff=1, default_radius=0, '
        "path_profiles=[(0.45, 0, (1, 0)), (3, 0, (1, 2))])"
    )


def test_limits_and_lengths():
    # Array views multiply by 1e-5: 75000 reads back as 0.7500000000000001.
    assert strip().limits.tolist() == [-50000 * 1e-5, 75000 * 1e-5]
    assert q.PortSpec("x", 1, (0.75, -0.5)).limits.tolist() == [-50000 * 1e-5, 75000 * 1e-5]
    assert q.PortSpec("x", 1, 0.1 + 0.2j).limits.tolist() == [0.1, 0.2]
    assert q.PortSpec("x", 1.5, (0, 1.5)).limits[1] == 1.5000000000000002
    with pytest.raises(TypeError, match=r"'limits' must be a sequence of 2 numbers\."):
        q.PortSpec("x", 1, (1, 2, 3))
    assert q.PortSpec("x", 1e-6, (0, 1)).width == 0.0
    for width in (0, -1, float("nan")):
        with pytest.raises(ValueError, match=r"Argument 'width' must be positive\."):
            q.PortSpec("x", width, (0, 1))
    with pytest.raises(ValueError, match="cannot be negative"):
        q.PortSpec("x", 1, (0, 1), default_radius=-1)
    with pytest.raises(ValueError):
        q.PortSpec("x", float("inf"), (0, 1))


@pytest.mark.parametrize("text, expected", [("te", "TE"), ("TE", "TE"), ("tm", "TM"), ("None", ""), ("", ""), (None, "")])
def test_polarization_accepted(text, expected):
    assert strip(polarization=text).polarization == expected


@pytest.mark.parametrize("text", ["Te", "X"])
def test_polarization_refused(text):
    with pytest.raises(ValueError, match=r"Argument 'polarization' must be 'TE', 'TM', or None\."):
        strip(polarization=text)
    s = strip()
    with pytest.raises(ValueError):
        s.polarization = text
    assert s.polarization == ""


def test_profile_forms_and_errors():
    d = strip(path_profiles={"core": (0.5, 0, (1, 0)), "clad": (3, 0, (2, 0))})
    assert list(d.path_profiles) == ["clad", "core"]
    assert repr(d).endswith('path_profiles={"clad": (3, 0, (2, 0)), "core": (0.5, 0, (1, 0))})')
    eleven = strip(path_profiles=[(i + 1, 0, (1, 0)) for i in range(11)])
    assert [p[0] for p in eleven.path_profiles] == [1, 2, 11, 3, 4, 5, 6, 7, 8, 9, 10]
    cases = [
        ({1: (0.5, 0, (1, 0))}, TypeError, r"Keys in 'path_profiles' must be strings\."),
        ([(0.5, 0)], TypeError, r"'path_profiles\[0\]' must be a sequence of length 3\."),
        ([(0.5, 0, (1, 0)), None], TypeError, r"'path_profiles\[1\]' cannot be 'None'\."),
        ([(0, 0, (1, 0))], ValueError, r"Width must be positive\."),
        (5, TypeError, r"Argument 'path_profiles' must be iterable\."),
        ([(0.5, 0, (1, -1))], RuntimeError, r"Error converting '\[1\]' to positive integer\."),
    ]
    for value, error, message in cases:
        with pytest.raises(error, match=message):
            strip(path_profiles=value)


def test_profile_setter_keeps_old_value_on_failure():
    s = strip()
    before = s.path_profiles
    with pytest.raises(TypeError, match=r"'path_profiles' cannot be 'None'\."):
        s.path_profiles = None
    with pytest.raises(ValueError):
        s.path_profiles = [(1, 0, (1, 0)), (-1, 0, (1, 0))]
    assert s.path_profiles == before
    s.path_profiles = []
    assert s.path_profiles == []
    with pytest.raises(TypeError):
        del s.path_profiles


def test_electrical_with_constant_impedance():
    e = q.PortSpec("cpw", 10, (0, 1), impedance=50)
    assert e.classification == "electrical"
    assert e.voltage_path.shape == (0, 2)
    assert isinstance(e.impedance, q.Interpolator)
    assert e.impedance is e.impedance
    assert np.all(e.impedance([1e9, 5e10]) == 50)
    assert str(e) == 'Electrical PortSpec "cpw"'
    assert repr(e).endswith("voltage_path=[], current_path=[], impedance=" + repr(e.impedance) + ")")
    assert e != q.PortSpec("cpw", 10, (0, 1), voltage_path=[])


def test_impedance_per_mode():
    one = q.Interpolator([0, 1], [50, 60])
    e = q.PortSpec("e", 1, (0, 1), num_modes=2, impedance=one)
    assert len(e.impedance.y) == 2 and e.impedance is not one
    assert [y.tolist() for y in e.impedance.y] == [[50, 60], [50, 60]]
    with pytest.raises(RuntimeError, match="must have a single value or one value per mode"):
        q.PortSpec("e", 1, (0, 1), num_modes=2, impedance=q.Interpolator([0, 1], [[1, 2], [3, 4], [5, 6]]))
    two = q.PortSpec("e", 1, (0, 1), num_modes=2, impedance=q.Interpolator([0, 1], [[1, 2], [3, 4]]))
    old = two.impedance
    two.num_modes = 4
    assert [y.tolist() for y in two.impedance.y] == [[1, 2], [3, 4], [3, 4], [3, 4]]
    assert len(old.y) == 2
    two.num_modes = 1
    assert [y.tolist() for y in two.impedance.y] == [[1, 2]]
    assigned = q.Interpolator([0, 1], [7, 8])
    two.impedance = assigned
    # A copy fitted to the modes: one value sequence per mode, so no longer scalar.
    assert two.impedance is not assigned and two.impedance != assigned
    assert [y.tolist() for y in two.impedance.y] == [[7, 8]] and assigned.y.tolist() == [7, 8]
    with pytest.raises(TypeError):
        two.impedance = "x"


def test_current_path_from_structures():
    r = q.PortSpec("e", 1, (0, 1), current_path=q.Rectangle((0, 0), (1, 1)))
    assert sorted(map(tuple, r.current_path.tolist())) == [(0, 0), (0, 1), (1, 0), (1, 1)]
    holed = q.Polygon([(0, 0), (4, 0), (4, 3), (0, 3)], [[(1, 1), (2, 1), (2, 2), (1, 2)]])
    with pytest.raises(RuntimeError, match="Structures used as current paths cannot contain holes."):
        q.PortSpec("e", 1, (0, 1), current_path=holed)
    with pytest.raises(TypeError, match=r"'current_path' must be a sequence\."):
        r.current_path = q.Rectangle((0, 0), (1, 1))
    r.voltage_path = [(0, 0), (1e-5, -2)]
    assert r.voltage_path.tolist() == [[0, 0], [1e-5, -2]]


@pytest.mark.parametrize("name", ["voltage_path", "current_path", "impedance"])
def test_electrical_attributes_on_optical(name):
    s = strip()
    with pytest.raises(RuntimeError, match=f"'{name}' can only be set on electrical port specs."):
        setattr(s, name, [(0, 0)] if name != "impedance" else 50)


def test_setters_ranges_and_failures():
    s = strip()
    with pytest.raises(AttributeError):
        s.classification = "electrical"
    for name, value in [("num_modes", 0), ("num_modes", 2**32), ("added_solver_modes", -1),
                        ("added_solver_modes", 2**31)]:
        with pytest.raises(ValueError, match=r"Value out of range\."):
            setattr(s, name, value)
    s.num_modes = 3000000000
    assert s.num_modes == 3000000000
    with pytest.raises(OverflowError):
        strip(num_modes=3000000000)
    with pytest.raises(TypeError):
        s.target_neff = "x"
    assert s.target_neff == 1.0
    with pytest.raises(TypeError):
        s.limits = None
    assert s.limits.tolist() == pytest.approx([-0.5, 0.75])
    s.width = 2
    s.default_radius = 5
    s.description = "new"
    assert (s.width, s.default_radius, s.description) == (2.0, 5.0, "new")
    with pytest.raises(ValueError):
        s.width = 0


def test_modes_of_an_impedance_are_bounded():
    e = q.PortSpec("e", 1, (0, 1), impedance=50)
    with pytest.raises(ValueError):
        e.num_modes = 4000000000
    assert e.num_modes == 1 and len(e.impedance.y) == 1
    with pytest.raises(ValueError):
        q.PortSpec("e", 1, (0, 1), num_modes=2**31 - 1, impedance=50)


def test_equality_and_copies():
    a = strip()
    b = strip()
    b.description = "other"
    assert a == b
    a.properties["k"] = [1]
    for c in (a.copy(), copy.copy(a), copy.deepcopy(a)):
        assert c == a and c is not a and c._id != a._id
        assert c.properties["k"] == a.properties["k"]
    e = q.PortSpec("e", 1, (0, 1), impedance=50)
    ec = e.copy()
    assert ec == e and ec.impedance is not e.impedance


def test_symmetry_and_inversion():
    def spec(profiles):
        return q.PortSpec("p", 2, (0, 1), path_profiles=profiles)

    assert spec([]).symmetric()
    assert spec([(0.5, 0.3, (1, 0)), (0.5, -0.3, (1, 0))]).symmetric()
    assert not spec([(0.5, 0.3, (1, 0)), (0.5, -0.3, (2, 0))]).symmetric()
    sym = spec([(0.5, 0, (1, 0))])
    assert sym.inverted() is sym
    asym = spec({"a": (0.5, 0.3, (1, 0)), "b": (1, -2, (2, 0))})
    inv = asym.inverted()
    assert inv is not asym
    assert inv.path_profiles == {"a": (0.5, -0.3, (1, 0)), "b": (1.0, 2.0, (2, 0))}
    e = q.PortSpec("e", 2, (0, 1), voltage_path=[(1, 2)], path_profiles=[(0.5, 0.3, (1, 0))])
    assert e.inverted().voltage_path.tolist() == [[-1, 2]]


def test_profile_matching_and_combination():
    one = q.PortSpec("a", 2, (0, 1), path_profiles=[(0.5, 0, (1, 0))])
    halves = q.PortSpec("b", 3, (0, 2), default_radius=4,
                        path_profiles=[(0.25, -0.125, (1, 0)), (0.25, 0.125, (1, 0)), (0.1, 10, (1, 0))])
    assert one.profile_matches(halves) and halves.profile_matches(port_spec=one)
    assert not one.profile_matches(q.PortSpec("c", 2, (0, 1), path_profiles=[(0.5, 0, (1, 0))], num_modes=2))
    with pytest.raises(TypeError, match=r"'port_spec' must be a PortSpec instance\."):
        one.profile_matches(3)
    with pytest.raises(TypeError, match=r"'port_spec' must be a PortSpec instance\."):
        one.combined_with(None)
    c = one.combined_with(halves, offset=1)
    assert c.description == "a" and c.width == 2.0
    assert c.path_profiles == [(0.5, 0.0, (1, 0)), (0.25, 0.875, (1, 0)), (0.25, 1.125, (1, 0)), (0.1, 11.0, (1, 0))]
    many = one.combined_with(q.PortSpec("m", 1, (0, 1), path_profiles=[(i + 1, 0, (2, 0)) for i in range(10)]))
    assert [p[0] for p in many.path_profiles][:3] == [0.5, 1.0, 10.0]


def test_profile_queries():
    s = q.PortSpec("p", 2, (0, 0), path_profiles=[(0.5, 0.25, (1, 0)), (0.3, -1, (1, 0)), (2, 0, (2, 0))])
    assert s.path_profile_for((2, 0)) == (2.0, 0.0)
    assert s.path_profile_for((1, 0)) == ([0.5, 30000 * 1e-5], [0.25, -1.0])
    assert s.path_profile_for((3, 0)) is None
    assert q.PortSpec("p", 2, (0, 1)).path_profile_for((1, 0)) is None
    with pytest.raises(TypeError, match=r"Argument 'technology' must be a Technology instance\."):
        s.path_profile_for((1, 0), technology=5)
    assert s.path_profiles_list() == [(0.5, 0.25, (1, 0)), (0.3, -1.0, (1, 0)), (2.0, 0.0, (2, 0))]
    assert s._is_1D() and not strip()._is_1D()
    assert q.PortSpec("p", 2, (0, 1)).get_paths((0, 0)) == []
    with pytest.raises(TypeError, match=r"'origin' cannot be 'None'\."):
        s.get_paths(None)


# ---- Stored forms through the module's native-file and object-store functions


def stored_examples():
    e = q.PortSpec("cpw", 10, (-1, 2), num_modes=2, polarization="TM", default_radius=3, added_solver_modes=1,
                   path_profiles={"signal": (5, 0, (3, 0)), "gnd0": (4, -6, (3, 0))},
                   voltage_path=[(1, 0), (3, 0)], current_path=[(-1, -1), (1, -1), (1, 1)],
                   impedance=q.Interpolator([0, 1e9], [[50, 51 + 1j], [49, 48]]))
    e.properties["k"] = [2]
    twelve = strip(path_profiles=[(i + 1, 0, (1, 0)) for i in range(12)])
    return [strip(), e, twelve, q.PortSpec("bare", 1, (0, 1), voltage_path=[])]


@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip(use_json):
    from quarvane import extension as ext

    specs = stored_examples()
    _, data = ext._export(*specs, use_json=use_json)
    loaded, _ = ext._import(byte_repr=data, use_json=use_json)
    assert len(loaded) == len(specs)
    for a, b in zip(specs, loaded):
        assert b == a and b._id != a._id and b.description == a.description
        assert b.path_profiles == a.path_profiles
        assert b.classification == a.classification
    assert loaded[1].properties["k"] == specs[1].properties["k"]
    assert loaded[1].impedance == specs[1].impedance


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip_of_a_non_finite_target_index(value, use_json):
    # JSON text has no form for these (they travel as null and read back as NaN); the
    # MessagePack form keeps them.
    from quarvane import extension as ext

    spec = q.PortSpec("n", 1, (0, 1), target_neff=value)
    _, data = ext._export(spec, use_json=use_json)
    (back,), _ = ext._import(byte_repr=data, use_json=use_json)
    expected = "nan" if use_json else repr(value)
    assert repr(back.target_neff) == expected and back.width == 1


@pytest.mark.parametrize(
    "impedance, values", [(float("nan"), "[[nan+0j, nan+0j]]"), (complex(50, float("inf")), "[[50-nanj, 50-nanj]]")]
)
def test_json_round_trip_of_a_non_finite_impedance(impedance, values):
    from quarvane import extension as ext

    spec = q.PortSpec("n", 1, (0, 1), impedance=impedance)
    _, data = ext._export(spec, use_json=True)
    (back,), _ = ext._import(byte_repr=data, use_json=True)
    # The solver-side interpolant refuses such values; the stored ones show in the text form
    # (a NaN imaginary part is not "0 or more", so it prints after a minus sign).
    assert back.classification == "electrical"
    assert f"y={values}," in repr(back)


def test_native_file_round_trip_shares_the_impedance(tmp_path):
    specs = stored_examples()
    other = q.PortSpec("other", 1, (0, 1), impedance=50)
    specs.append(other)
    path = tmp_path / "specs.qlf"
    q.write_qlf(path, *specs)
    loaded = q.load_full_qlf(path)
    assert len(loaded) == len(specs)
    for a, b in zip(specs, loaded):
        assert b == a and b.path_profiles == a.path_profiles
    # A shared interpolator stays shared.
    shared = q.PortSpec("s", 1, (0, 1), impedance=50)
    twin = shared.copy()
    path2 = tmp_path / "shared.qlf"
    q.write_qlf(path2, shared, twin, shared.impedance)
    a, b, z = q.load_full_qlf(path2)
    assert a.impedance is z and b.impedance is not z and b.impedance == z


def test_interpolator_stored_forms(tmp_path):
    from quarvane import extension as ext

    f = q.Interpolator([[0, 0], [1, -1], [2, 0]], [10, 20j, 30], parameter_names=["u", "v"],
                       method="linear", coords="mag_phase")
    for use_json in (True, False):
        _, data = ext._export(f, use_json=use_json)
        (back,), _ = ext._import(byte_repr=data, use_json=use_json)
        assert back == f and back.coords == "mag_phase" and back.parameter_names == ("u", "v")
        assert back([0.5, -0.5]) == pytest.approx(f([0.5, -0.5]))
    path = tmp_path / "f.qlf"
    q.write_qlf(path, f)
    (back,) = q.load_full_qlf(path)
    assert back == f and back.y.dtype == np.complex128
