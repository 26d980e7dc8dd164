import collections
import math
import warnings

import pytest

import quarvane
import quarvane.extension as ext

DOCS = {
    "grid": "float: Grid for snapping vertices from 2D structures.",
    "tolerance": "float: Tolerance for geometry discretization (e.g. setting the number of straight segments "
    "that make up a curve).",
    "default_mesh_refinement": "float: Default mesh refinement for Simvra grids.",
    "default_technology": "Technology: Default technology for new components.",
    "default_time_steppers": "TimeStepper: Default time stepper for models without a time stepper.",
    "default_kwargs": "dict[str, object]: Default kwargs for internal parametric components.",
    "svg_reference_depth": "int: Depth of references to display. References below this depth are shown as "
    "bounding boxes. A negative value removes the limit.",
    "svg_reference_names": "bool: Show reference names in svg representations.",
    "svg_reference_ports": "bool: Show reference ports in svg representations.",
    "svg_reference_port_names": "bool: Show reference port names in svg representations.",
    "svg_reference_labels": "bool: Show reference labels in svg representations.",
    "svg_ports": "bool: Show ports in svg representations.",
    "svg_port_names": "bool: Show port names in svg representations.",
    "svg_labels": "bool: Show labels in svg representations.",
    "svg_label_scaling": "float: Label scaling (positive values scale proportionally to :attr:`Label.scaling` "
    "and negative values are used as absolute factors).",
    "svg_virtual_connections": "bool: Show virtual connections in svg representations.",
    "use_local_mode_solver": "bool: Flag controlling the use of Simvra's local ModeSolver instead of the "
    "remote one.",
}
SWITCHES = {
    "svg_reference_names": False,
    "svg_reference_ports": False,
    "svg_reference_port_names": False,
    "svg_reference_labels": False,
    "svg_ports": True,
    "svg_port_names": True,
    "svg_labels": True,
    "svg_virtual_connections": True,
    "use_local_mode_solver": False,
}


def fresh(code):
    """Runs code in a fresh interpreter (the defaults of a new module) and returns its output."""
    import subprocess
    import sys

    result = subprocess.run([sys.executable, "-c", "import quarvane\n" + code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_attribute_table_and_docs():
    t = type(quarvane.config)
    names = [n for n, v in vars(t).items() if type(v).__name__ == "getset_descriptor"]
    assert names == list(DOCS)
    for name, doc in DOCS.items():
        assert getattr(t, name).__doc__ == doc


def test_type_doc_and_no_construction():
    t = type(quarvane.config)
    assert t.__doc__ == "Global configuration is accessible as :attr:`config`. Do not instantiate\nthis class directly."
    assert t.__text_signature__ == "()"
    with pytest.raises(TypeError):
        t()
    with pytest.raises(RuntimeError, match=r"^The config class cannot be instantiated\. Use 'quarvane\.config' "
                       r"to control the module configuration\.$"):
        quarvane.config.__init__()
    with pytest.raises(TypeError):
        type("Sub", (t,), {})


def test_defaults_and_text_form_of_a_fresh_module():
    out = fresh(
        "c = quarvane.config\n"
        "print(repr((c.grid, c.tolerance, c.default_mesh_refinement, c.svg_reference_depth, c.svg_label_scaling)))\n"
        f"print([getattr(c, n) for n in {list(SWITCHES)!r}])\n"
        "print(c.default_time_steppers, c.default_kwargs)\n"
        "print(repr(str(c)), str(c) == repr(c))\n"
    )
    lines = out.splitlines()
    assert lines[0] == "(0.001, 0.005, 20.0, -1, -1.0)"
    assert lines[1] == repr(list(SWITCHES.values()))
    assert lines[2] == "{} {}"
    assert lines[3] == repr(
        "Current configuration:\n- grid: 0.001\n- tolerance: 0.005\n- default mesh refinement: 20\n"
        "- default technology: (unset)\n- default time steppers: {}\n- default kwargs: {}\n"
        "- use local mode solver: False"
    ) + " True"


@pytest.mark.parametrize(
    "value, units, warns",
    [(0.0011, 110, False), (0.00004, 4, False), (0.00003, 4, True), (0.000014, 4, True), (0, 4, True),
     (-1, 4, True), (math.nan, 4, True), (math.inf, 4, True), (1e300, 4, True), (1, 100000, False),
     (True, 100000, False)],
)
def test_grid(restore_config, value, units, warns):
    c = restore_config
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c.grid = value
    assert [str(w.message) for w in caught] == (["Grid value too small. Resetting to minimal value."] if warns else [])
    assert all(w.category is RuntimeWarning for w in caught)
    assert c.grid == units / 100000.0


def test_grid_warning_as_error_leaves_grid(restore_config):
    c = restore_config
    c.grid = 0.002
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            c.grid = 0.00001
    assert c.grid == 0.002


@pytest.mark.parametrize("value", [0, -1, math.nan, -math.inf, 0.000004])
def test_tolerance_refused(restore_config, value):
    c = restore_config
    c.tolerance = 0.01
    with pytest.raises(ValueError, match=r"^Tolerance must be a positive number after conversion\. Please "
                       r"increase the desired value\.$"):
        c.tolerance = value
    assert c.tolerance == 0.01


def test_tolerance_accepted(restore_config):
    c = restore_config
    c.tolerance = 0.000005
    assert c.tolerance == 1e-05
    c.tolerance = 2
    assert c.tolerance == 2.0


def test_mesh_refinement(restore_config):
    c = restore_config
    for bad in (0, -0.0, -3):
        with pytest.raises(RuntimeError, match=r"^The default mesh_refinement must be positive\.$"):
            c.default_mesh_refinement = bad
    assert c.default_mesh_refinement == 20.0
    c.default_mesh_refinement = 7
    assert c.default_mesh_refinement == 7.0
    c.default_mesh_refinement = math.nan  # a NaN passes the test, as it always has
    assert math.isnan(c.default_mesh_refinement)


@pytest.mark.parametrize("name", ["grid", "tolerance", "default_mesh_refinement", "svg_label_scaling"])
def test_float_conversion_errors(restore_config, name):
    c = restore_config
    before = getattr(c, name)
    with pytest.raises(TypeError):
        setattr(c, name, "0.1")
    with pytest.raises(TypeError):
        delattr(c, name)
    assert getattr(c, name) == before


def test_float_conversion_accepts_index_and_float_objects(restore_config):
    class F:
        def __float__(self):
            return 0.25

    c = restore_config
    c.svg_label_scaling = F()
    assert c.svg_label_scaling == 0.25


def test_label_scaling(restore_config):
    c = restore_config
    for value, expected in [(0, -1.0), (-0.0, -1.0), (-0.5, -0.5), (2, 2.0)]:
        c.svg_label_scaling = value
        assert c.svg_label_scaling == expected


def test_reference_depth(restore_config):
    c = restore_config
    c.svg_reference_depth = 3
    assert c.svg_reference_depth == 3
    c.svg_reference_depth = -(2**63)
    assert c.svg_reference_depth == -(2**63)
    with pytest.raises(OverflowError):
        c.svg_reference_depth = 2**63
    with pytest.raises(TypeError):
        c.svg_reference_depth = 1.5
    with pytest.raises(TypeError):
        del c.svg_reference_depth
    assert c.svg_reference_depth == -(2**63)


@pytest.mark.parametrize("name", list(SWITCHES))
def test_switches_accept_only_true_and_false(restore_config, name):
    c = restore_config
    setattr(c, name, True)
    assert getattr(c, name) is True
    for bad in (1, 0, None, "yes", [1]):
        with pytest.raises(RuntimeError, match=r"^Expected 'True' or 'False'\.$"):
            setattr(c, name, bad)
    with pytest.raises(RuntimeError, match=r"^Expected 'True' or 'False'\.$"):
        delattr(c, name)
    assert getattr(c, name) is True
    setattr(c, name, False)
    assert getattr(c, name) is False


@pytest.mark.parametrize("name", ["default_time_steppers", "default_kwargs"])
def test_dicts_are_held_as_given(restore_config, name):
    c = restore_config
    d = {}
    setattr(c, name, d)
    assert getattr(c, name) is d
    d["radius"] = 5
    assert getattr(c, name)["radius"] == 5
    for bad in (collections.OrderedDict(), None, [], "x"):
        with pytest.raises(RuntimeError, match=rf"^'{name}' must be a dictionary\.$"):
            setattr(c, name, bad)
    with pytest.raises(RuntimeError):
        delattr(c, name)
    assert getattr(c, name) is d


def test_text_form_shows_dicts_and_local_solver(restore_config):
    c = restore_config
    c.default_kwargs = {"radius": 2}
    c.use_local_mode_solver = True
    c.grid = 0.00004
    lines = str(c).split("\n")
    assert lines[1] == "- grid: 4e-05"
    assert lines[6] == "- default kwargs: {'radius': 2}"
    assert lines[7] == "- use local mode solver: True"


def test_text_form_passes_dict_str_errors(restore_config):
    class Bad:
        def __repr__(self):
            raise ValueError("no text")

    c = restore_config
    c.default_kwargs = {"x": Bad()}
    with pytest.raises(ValueError, match="no text"):
        str(c)


def test_default_technology_refuses_other_objects():
    for bad in (None, 1, object(), {}):
        with pytest.raises(TypeError, match=r"^The default technology must be an instance of the Technology "
                           r"class\.$"):
            quarvane.config.default_technology = bad
    with pytest.raises(TypeError):
        del quarvane.config.default_technology


def test_default_technology_falls_back_to_basic_technology_once():
    out = fresh(
        "import warnings\n"
        "try:\n"
        "    quarvane.basic_technology()\n"
        "except NotImplementedError as e:\n"
        "    try:\n"
        "        quarvane.config.default_technology\n"
        "    except NotImplementedError as f:\n"
        "        print('pending', str(f) == str(e), str(quarvane.config).split(chr(10))[4])\n"
        "    raise SystemExit\n"
        "with warnings.catch_warnings():\n"
        "    warnings.simplefilter('error')\n"
        "    try:\n"
        "        quarvane.config.default_technology\n"
        "    except RuntimeWarning as w:\n"
        "        print('error', str(quarvane.config).split(chr(10))[4])\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    t1 = quarvane.config.default_technology\n"
        "    t2 = quarvane.config.default_technology\n"
        "print('ok', t1 is t2, isinstance(t1, quarvane.Technology), [str(w.message) for w in caught])\n"
    )
    if out.startswith("pending"):
        # basic_technology is not linked in yet: its error reaches the caller, nothing is stored.
        assert out.split() == ["pending", "True", "-", "default", "technology:", "(unset)"]
        return
    lines = out.splitlines()
    assert lines[0] == "error - default technology: (unset)"
    expected = ["Setting default technology to a basic default. Set "
                "'quarvane.config.default_technology' to the desired technology."]
    assert lines[1] == "ok True True " + repr(expected)
