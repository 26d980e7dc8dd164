"""Every public callable shows its parameters to inspect.signature, and so to help() and IDEs."""
import inspect

import pytest

import quarvane as q


def _owner(cls, name):
    for base in cls.__mro__:
        if name in vars(base):
            return base
    return None


def public_callables():
    """(name, object) of every public function, type and method the package defines; what a
    class inherits from the interpreter's own types (dict, list, object) is theirs to describe."""
    found = []
    for name in sorted(dir(q)):
        obj = getattr(q, name)
        if name.startswith("_") or inspect.ismodule(obj) or not callable(obj):
            continue
        found.append((name, obj))
        if not isinstance(obj, type):
            continue
        for attr in sorted(dir(obj)):
            owner = _owner(obj, attr)
            if attr.startswith("_") or owner is None or owner.__module__ == "builtins":
                continue
            raw = vars(owner)[attr]
            if isinstance(raw, property) or inspect.isgetsetdescriptor(raw) or inspect.ismemberdescriptor(raw):
                continue
            value = getattr(obj, attr)
            if callable(value):
                found.append((f"{name}.{attr}", value))
    return found


def test_every_public_callable_has_a_signature():
    callables = dict(public_callables())
    # The walk reaches module functions, types and their methods alike.
    assert {"mmi", "s_matrix", "pole_residue_fit", "Component", "Component.add", "Port.copy"} <= callables.keys()
    missing = []
    for name, obj in callables.items():
        try:
            inspect.signature(obj)
        except (TypeError, ValueError):
            missing.append(name)
    assert missing == []


def test_methods_of_native_types_bind_self():
    # "$self" marks the first parameter as the bound one: unbound it is positional-only, bound
    # it is gone. A plain "self" would stay in the bound method's signature.
    unbound = [(name, obj) for name, obj in public_callables() if inspect.ismethoddescriptor(obj)]
    assert unbound
    wrong = []
    for name, obj in unbound:
        first = next(iter(inspect.signature(obj).parameters.values()), None)
        if first is None or first.name != "self" or first.kind is not inspect.Parameter.POSITIONAL_ONLY:
            wrong.append(name)
    assert wrong == []
    rectangle = q.Rectangle(center=(0, 0), size=(2, 1))
    assert str(inspect.signature(rectangle.rotate)) == "(rotation, center=(0, 0))"
    assert str(inspect.signature(rectangle.copy)) == "()"


@pytest.mark.parametrize(
    "obj, expected",
    [
        (q.pole_residue_fit,
         "(s_matrix, initial_poles=(), min_poles=0, max_poles=30, loss_factor=0.001, rms_error_tolerance=0.0001, "
         "max_iterations=100, max_stale_iterations=3, real=False, passive=True, feedthrough=False, delays=0, "
         "stable=True, silence_warnings=False)"),
        (q.PoleResidueMatrix, "(poles, residues, frequency_scaling=6.283185, ports=None, delays=None)"),
        (q.TimeDomainModel, "(pole_residue_matrix, time_step)"),
        (q.GaussianPort,
         "(center, input_vector, waist_radius, waist_position=0, polarization_angle=0, field_tolerance=0.001, *, "
         "waist_distance=None)"),
        (q.z_to_s_matrix, "(z_matrix, impedances=50.0)"),
        (q.y_to_z_matrix, "(y_matrix)"),
        (q.LayerSpec, "(layer, description, color=None, pattern='')"),
        (q.Expression, "(parameter, expression)"),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_signatures_name_the_parameters_the_callable_takes(obj, expected):
    assert str(inspect.signature(obj)) == expected


def test_no_documentation_shows_an_unrecognised_signature_block():
    # The interpreter strips the signature block from __doc__ only when the block names the
    # callable itself; a copied block (a "__copy__" documented as "copy(...)") stays in view.
    shown = []
    for name in dir(q):
        obj = getattr(q, name)
        members = vars(obj).items() if isinstance(obj, type) else []
        for label, value in [(name, obj)] + [(f"{name}.{attr}", v) for attr, v in members]:
            doc = getattr(value, "__doc__", None)
            if isinstance(doc, str) and ("\n--\n" in doc or doc.startswith("--")):
                shown.append(label)
    assert shown == []
    assert not q.mmi.__doc__.startswith("mmi(") and q.mmi.__text_signature__.startswith("(length, width")
