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


def test_placeholders_raise_not_available():
    with pytest.raises(NotImplementedError, match="'_prbs7' is not available yet."):
        ext._prbs7()
    with pytest.raises(NotImplementedError, match="not available yet"):
        ext._prbs31()


def test_package_helpers_exist():
    for name in ("_Tree", "LayerTable", "ExtrusionTable", "PortSpecTable", "_simvra_from_bytes",
                 "_simvra_to_bytes", "_simvra_to_str"):
        assert hasattr(quarvane, name), name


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
