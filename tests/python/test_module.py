import subprocess
import sys

import pytest

import quarvane
import quarvane.extension as ext

BASETYPE = 1 << 10

# Attribute, type name, subclassable: in the order the module adds them.
TYPES = [
    ("Circle", "quarvane.Circle", False),
    ("Component", "quarvane.Component", False),
    ("ConstructiveSolid", "quarvane.ConstructiveSolid", False),
    ("Extruded", "quarvane.Extruded", False),
    ("ExtrusionSpec", "quarvane.ExtrusionSpec", False),
    ("FiberPort", "quarvane.FiberPort", True),
    ("GaussianPort", "quarvane.GaussianPort", False),
    ("_Iterator", "extension._Iterator", False),
    ("Label", "quarvane.Label", False),
    ("LayerSpec", "quarvane.LayerSpec", False),
    ("MaskSpec", "quarvane.MaskSpec", False),
    ("Model", "quarvane.Model", True),
    ("Path", "quarvane.Path", False),
    ("QlfStream", "quarvane.QlfStream", False),
    ("Expression", "quarvane.Expression", False),
    ("PoleResidueMatrix", "quarvane.PoleResidueMatrix", False),
    ("Polygon", "quarvane.Polygon", False),
    ("Polyhedron", "quarvane.Polyhedron", False),
    ("Port", "quarvane.Port", False),
    ("PortSpec", "quarvane.PortSpec", False),
    ("Properties", "quarvane.Properties", False),
    ("RandomVariable", "quarvane.monte_carlo.RandomVariable", False),
    ("Rectangle", "quarvane.Rectangle", False),
    ("Reference", "quarvane.Reference", False),
    ("SMatrix", "quarvane.SMatrix", False),
    ("Technology", "quarvane.Technology", False),
    ("Terminal", "quarvane.Terminal", False),
    ("TimeDomainModel", "quarvane.TimeDomainModel", False),
    ("TimeSeries", "quarvane.TimeSeries", False),
    ("TimeStepper", "quarvane.TimeStepper", True),
    ("Interpolator", "quarvane.Interpolator", False),
    ("ZMatrix", "quarvane.ZMatrix", False),
    ("YMatrix", "quarvane.YMatrix", False),
    ("MNAMatrix", "quarvane.MNAMatrix", False),
    ("LumpedModel", "quarvane.LumpedModel", True),
    ("_ViewportScene", "extension._ViewportScene", False),
]
# Types whose records carry fields of their own after the core pointer.
EXTENDED = {"QlfStream", "Interpolator", "_ViewportScene"}

FUNCTIONS = """basic_technology write_layout load_layout simvra_structures_from_layout find_top_level
set_unique_names snap_to_grid grid_floor grid_ceil s_bend_length boolean offset heal envelope
register_model_class register_time_stepper_class z_to_s_matrix s_to_z_matrix y_to_s_matrix s_to_y_matrix
y_to_z_matrix z_to_y_matrix write_qlf load_qlf load_full_qlf load_snp s_matrix pole_residue_fit text
linear_taper mmi grating apodized_grating focused_grating apodized_focused_grating cross vernier_scale ruler
frequency_classification _route _route_auto _manhatan_path _connect_s_matrices _auto_scale_from_refinement
_layer_steps_from_refinement _make_layer_refinement_spec _pack_rectangles _triangulate _prbs7 _prbs15 _prbs31
_from_bytes _content_repr _export _import _store_type""".split()


def test_module_identity():
    assert ext.__name__ == "quarvane.extension"
    assert ext.__doc__ == "Design, simulation and verification of optical components."
    assert isinstance(ext.__version__, str) and ext.__version__ == quarvane.__version__


def test_types_in_order_with_names_flags_and_sizes():
    added = [name for name, value in vars(ext).items() if isinstance(value, type)]
    assert added == [name for name, _, _ in TYPES]
    for name, type_name, subclassable in TYPES:
        t = getattr(ext, name)
        assert f"{t.__module__}.{t.__qualname__}" == type_name
        assert bool(t.__flags__ & BASETYPE) == subclassable, name
        # The Python header and one shared pointer.
        if name in EXTENDED:
            assert t.__basicsize__ >= object.__basicsize__ + 16, name
        else:
            assert t.__basicsize__ == object.__basicsize__ + 16, name
        if not name.startswith("_"):
            assert getattr(quarvane, name) is t


def test_only_the_four_types_can_be_subclassed():
    for name, _, subclassable in TYPES:
        t = getattr(ext, name)
        if subclassable:
            type("Sub", (t,), {})
        else:
            with pytest.raises(TypeError):
                type("Sub", (t,), {})


def test_lumped_model_is_a_model():
    assert issubclass(ext.LumpedModel, ext.Model)
    assert ext.LumpedModel.__base__ is ext.Model


def test_functions_in_order():
    functions = [name for name, value in vars(ext).items() if type(value).__name__ == "builtin_function_or_method"]
    assert functions == FUNCTIONS
    assert len(FUNCTIONS) == 56


def test_constants_and_registries():
    assert ext._local_simvra_solver is False
    assert type(ext.Z_MAX) is float and ext.Z_MAX == 1e7
    assert type(ext.Z_INF) is float and ext.Z_INF == 2e7
    for name in ("_model_registry", "_time_stepper_registry", "_component_registry"):
        assert type(getattr(ext, name)) is dict
    assert ext._technology_registry == {"quarvane.basic_technology": ext.basic_technology}
    assert ext._technology_registry["quarvane.basic_technology"] is ext.basic_technology


def test_config_object():
    c = ext.config
    assert type(c).__name__ == "Config"
    assert c is quarvane.config
    assert not hasattr(ext, "Config") and not hasattr(ext, "LumpedModelRunner")
    with pytest.raises(TypeError):
        type(c)()
    assert type(c.default_time_steppers) is dict
    assert type(c.default_kwargs) is dict


def test_package_helpers_exist():
    for name in ("_Tree", "LayerTable", "ExtrusionTable", "PortSpecTable", "_simvra_from_bytes",
                 "_simvra_to_bytes", "_simvra_to_str"):
        assert hasattr(quarvane, name), name


def test_package_helpers_are_fetched_all_or_none():
    # A fresh interpreter: the helpers are fetched on first use and kept once complete.
    code = (
        "import warnings, quarvane\n"
        "warnings.simplefilter('ignore')\n"
        "saved = quarvane.PortSpecTable\n"
        "del quarvane.PortSpecTable\n"
        "t = quarvane.basic_technology()\n"
        "for table in ('ports', 'layers'):\n"
        "    try:\n"
        "        getattr(t, table)\n"
        "    except AttributeError as e:\n"
        "        print(table, 'AttributeError', 'PortSpecTable' in str(e))\n"
        "quarvane.PortSpecTable = saved\n"
        "print(type(t.ports).__name__, type(t.layers).__name__)\n"
        "del quarvane.PortSpecTable\n"
        "print(type(t.ports).__name__)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ports AttributeError True", "layers AttributeError True", "PortSpecTable LayerTable", "PortSpecTable"]


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**__import__("os").environ})


def test_import_without_numpy_fails_cleanly():
    code = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'numpy' or name.startswith('numpy.'):\n"
        "            raise ModuleNotFoundError(name)\n"
        "sys.meta_path.insert(0, Block())\n"
        "try:\n"
        "    import quarvane\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert "ImportError: numpy._core.multiarray failed to import" in result.stdout


def test_stand_ins_only_when_missing():
    # A real solver package or trimesh found anywhere on the path wins over the stand-ins.
    result = run_python(
        "import importlib.util as u, sys\n"
        "real = [u.find_spec(n) is not None for n in ('simvra', 'trimesh')]\n"
        "import quarvane, simvra, trimesh\n"
        "used = [not m.__file__.startswith(sys.path[-1]) for m in (simvra, trimesh)]\n"
        "print(real == used, sys.path[-1].endswith('_standins') or all(real))\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


# The solver bridge at start-up, against a doctored solver package.
def start_up_with(doctor):
    import os

    standins = os.path.join(os.path.dirname(quarvane.__file__), "_standins")
    return run_python(
        "import sys\n"
        f"sys.path.append({standins!r})\n"
        "import simvra\n"
        f"{doctor}\n"
        "try:\n"
        "    import quarvane\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, e)\n"
        "else:\n"
        "    print('imported')\n"
    )


@pytest.mark.parametrize(
    "doctor, expected",
    [
        ("pass", "imported"),
        ("simvra.material_library = 5",
         "RuntimeError Object 'simvra.material_library' does not support mapping interface. Default materials "
         "will not be available."),
        ("del simvra.PEC", "AttributeError"),
        ("del simvra.GaussianPulse.from_frequency_range", "AttributeError"),
        ("simvra.Medium = None", "TypeError"),
        ("import simvra.config; del simvra.config.logging", "AttributeError"),
    ],
)
def test_start_up_needs_the_solver_classes(doctor, expected):
    import importlib.util

    if "_standins" not in (importlib.util.find_spec("simvra").origin or ""):
        pytest.skip("the real solver package is installed")
    result = start_up_with(doctor)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(expected), result.stdout


class TestStandIns:
    """The stand-ins carry data only; their serialisation is JSON and refuses foreign classes."""

    @pytest.fixture(autouse=True)
    def only_stand_ins(self):
        import simvra

        if "_standins" not in simvra.__file__:
            pytest.skip("the real solver package is installed")

    def test_round_trip_through_the_package_helpers(self):
        import numpy
        import simvra

        box = simvra.Box(center=(0, 0, 0.5), size=(1, 2, float("inf")))
        structure = simvra.Structure(geometry=box.translated(1, 0, 0), medium=simvra.Medium(permittivity=4.0),
                                     name="s", tags=["a", ("b", 1j)], table={"k": [1, None, True]},
                                     values=numpy.arange(3.0))
        data = quarvane._simvra_to_bytes(structure)
        assert data[:2] == b"\0\0"
        import json

        json.loads(data[2:])  # strict JSON: no NaN or Infinity literals
        back = quarvane._simvra_from_bytes(data)
        assert back == structure and back is not structure
        assert type(back.values) is numpy.ndarray and back.values.tolist() == [0.0, 1.0, 2.0]
        assert quarvane._simvra_to_str(back) == repr(structure)

    @pytest.mark.parametrize(
        "data",
        [b'{"model": "Popen", "fields": {}}', b'{"model": "Box", "fields": 3}', b"\xff", b"[1,", b'{"x": 1}',
         b'{"__reduce__": "os.system"}', b"[" * 100000 + b"]" * 100000],
    )
    def test_from_bytes_refuses_anything_else(self, data):
        import simvra

        with pytest.raises(ValueError):
            simvra.from_bytes(data)

    def test_to_bytes_refuses_foreign_objects(self):
        import simvra

        class Mine(simvra.Box):
            pass

        for value in (Mine(), simvra.Box(x=object()), simvra.Box(x={1: 2})):
            with pytest.raises(TypeError):
                simvra.to_bytes(value)

    def test_models_are_immutable_values(self):
        import copy

        import simvra

        m = simvra.Medium(permittivity=2.0)
        with pytest.raises(AttributeError):
            m.permittivity = 3.0
        assert m.copy(update={"permittivity": 3.0}).permittivity == 3.0
        assert copy.deepcopy(m) == m and hash(copy.copy(m)) == hash(m)
        assert not m.is_pec and simvra.PEC.is_pec

    def test_media_answer_eps_comp(self):
        import simvra

        assert simvra.Medium(permittivity=12.3).eps_comp(0, 0, 2e14) == 12.3
        lossy = simvra.Medium(permittivity=2.0, conductivity=1.0).eps_comp(0, 0, 1e14)
        assert lossy.real == 2.0 and lossy.imag > 0
        library = simvra.material_library
        for material, variant in [("cSi", "Li1993_293K"), ("SiO2", "Palik_LowLoss"), ("Cu", "JohnsonChristy1972")]:
            assert isinstance(library[material][variant].eps_comp(0, 0, 1.9e14), complex)
        assert library["cSi"]["Li1993_293K"].permittivity == 12.3

    def test_bridge_factories(self):
        import simvra

        pulse = simvra.GaussianPulse.from_frequency_range(fmin=1e14, fmax=2e14)
        assert pulse.freq0 == 1.5e14
        boundary = simvra.BoundarySpec.all_sides(simvra.Periodic())
        assert boundary.x == boundary.z == simvra.Periodic()
        box = simvra.Box(size=(1, 1, 1))
        assert isinstance(box.rotated(0.5, 2), simvra.Transformed)
        assert box.scaled(2, 2, 2).geometry is box
        import simvra.config

        assert simvra.config.logging.level == "WARNING"

    def test_trimesh(self):
        import trimesh

        if "_standins" not in trimesh.__file__:
            pytest.skip("the real trimesh is installed")
        mesh = trimesh.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], [2, 0, 0]], [[0, 1, 2], [0, 1, 3]])
        assert mesh.triangles.shape == (2, 3, 3)
        mesh.remove_degenerate_faces()
        assert mesh.faces.tolist() == [[0, 1, 2]]
        with pytest.raises(ValueError):
            trimesh.Trimesh([[0, 0, 0]], [[0, 1, 2]])
