"""Stand-in for the solver package, used only when the real one is not installed.

It holds data and nothing else: enough for layouts, technologies and stored files to
carry solver objects through this library without a solver. Objects serialise to JSON
(`to_bytes`, `from_bytes`); nothing is ever pickled or imported by name.
"""
import json as _json
import math as _math

from . import config  # noqa: F401
from .components import base as _b
from .components.base import SimvraBaseModel
from .components.geometry import polyslab as _g
from .components.geometry.polyslab import ComplexPolySlabBase, Geometry
from .plugins.mode import ModeSolver

_EPSILON_0 = 8.8541878128e-12


def _model(name, base=SimvraBaseModel, doc=""):
    return type(name, (base,), {"__doc__": doc or f"Stand-in solver class {name}.", "__module__": __name__})




class Box(Geometry):
    _keywords = {"center": _b.vector3, "size": _b.size3}
    _extra = True  # further fields travel as data (serialisation of arbitrary values)


class Cylinder(Geometry):
    _keywords = {
        "center": _b.vector3,
        "radius": _b.positive,
        "length": _b.non_negative,
        "sidewall_angle": _b.finite,
        "axis": _b.axis,
        "reference_plane": _g._REFERENCE_PLANES,
    }
    _required = ("radius", "length")


class PolySlab(ComplexPolySlabBase):
    pass


def _triangles(value):
    import numpy

    array = numpy.asarray(value)
    if array.ndim != 3 or array.shape[1:] != (3, 3):
        raise ValueError(f"expected an (m, 3, 3) array of triangle corners, got shape {array.shape}")


class TriangleMesh(Geometry):
    _keywords = {"triangles": _triangles}
    _required = ("triangles",)

    @classmethod
    def from_triangles(cls, triangles):
        import numpy

        return cls(triangles=numpy.asarray(triangles, dtype=float))


class GeometryGroup(Geometry):
    _keywords = {"geometries": _g.geometry_list}
    _required = ("geometries",)


class ClipOperation(Geometry):
    _keywords = {
        "operation": _b.one_of("union", "intersection", "difference", "symmetric_difference"),
        "geometry_a": _g.geometry,
        "geometry_b": _g.geometry,
    }
    _required = ("operation", "geometry_a", "geometry_b")


class Transformed(Geometry):
    _keywords = {"geometry": _g.geometry, "translation": _b.vector3, "rotation": None, "scale": _b.vector3}
    _required = ("geometry",)


class Structure(SimvraBaseModel):
    _keywords = {"geometry": _g.geometry, "medium": _b.model, "name": _b.optional_text}
    _required = ("geometry", "medium")
    _extra = True  # further fields travel as data (serialisation of arbitrary values)


MeshOverrideStructure = _model("MeshOverrideStructure")
CornerFinderSpec = _model("CornerFinderSpec")
GridRefinement = _model("GridRefinement")
Periodic = _model("Periodic")


def _optional_real(value):
    if value is not None:
        _b.real(value)


def _pml(value):
    if len(value) != 2 or not all(isinstance(v, int) and v >= 0 for v in value):
        raise ValueError("expected two non-negative integers")


def _count(value):
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError("expected a non-negative integer")


def _flag(value):
    if not isinstance(value, bool):
        raise TypeError("expected a bool")


class ModeSortSpec(SimvraBaseModel):
    _keywords = {"filter_key": _b.one_of("TE_fraction", "TM_fraction"), "filter_reference": _b.real}


class ModeSpec(SimvraBaseModel):
    _keywords = {
        "num_modes": _count,
        "target_neff": _optional_real,
        "sort_spec": _b.model,
        "angle_theta": _b.finite,
        "angle_phi": _b.finite,
        "bend_axis": _b.one_of(0, 1),
        "bend_radius": _optional_real,
        "num_pml": _pml,
        "group_index_step": _flag,
        "angle_rotation": _flag,
        "precision": _b.one_of("single", "double"),
    }


class ModeSource(SimvraBaseModel):
    _keywords = {
        "mode_spec": _b.model,
        "source_time": _b.model,
        "center": _b.vector3,
        "size": _b.size3,
        "direction": _b.direction,
        "mode_index": _count,
        "num_freqs": _count,
        "name": _b.optional_text,
    }
    _required = ("mode_spec", "source_time", "size", "direction")


class ModeMonitor(SimvraBaseModel):
    _keywords = {
        "freqs": _b.frequencies,
        "mode_spec": _b.model,
        "store_fields_direction": _b.direction,
        "center": _b.vector3,
        "size": _b.size3,
        "name": _b.text,
    }
    _required = ("freqs", "mode_spec", "size", "name")


class GaussianBeam(SimvraBaseModel):
    _keywords = {
        "source_time": _b.model,
        "num_freqs": _count,
        "center": _b.vector3,
        "size": _b.size3,
        "direction": _b.direction,
        "angle_theta": _b.finite,
        "angle_phi": _b.finite,
        "pol_angle": _b.finite,
        "waist_radius": _b.positive,
        "waist_distance": _b.finite,
        "name": _b.optional_text,
    }
    _required = ("source_time", "size", "direction", "waist_radius")


class GaussianOverlapMonitor(SimvraBaseModel):
    _keywords = {
        "name": _b.text,
        "freqs": _b.frequencies,
        "center": _b.vector3,
        "size": _b.size3,
        "angle_theta": _b.finite,
        "angle_phi": _b.finite,
        "pol_angle": _b.finite,
        "waist_radius": _b.positive,
        "waist_distance": _b.finite,
    }
    _required = ("name", "freqs", "size", "waist_radius")


def _plane_vertices(value):
    import numpy

    array = numpy.asarray(value)
    if array.ndim != 2 or array.shape[1] != 2 or array.shape[0] < 2:
        raise ValueError(f"expected an (n >= 2, 2) array of vertices, got shape {array.shape}")


def _optional_model(value):
    if value is not None:
        _b.model(value)


class AxisAlignedVoltageIntegral(SimvraBaseModel):
    _keywords = {"center": _b.vector3, "size": _b.size3, "sign": _b.direction, "extrapolate_to_endpoints": None,
                 "snap_path_to_grid": None}
    _required = ("center", "size", "sign")


class AxisAlignedCurrentIntegral(SimvraBaseModel):
    _keywords = {"center": _b.vector3, "size": _b.size3, "sign": _b.direction, "snap_contour_to_grid": None}
    _required = ("center", "size", "sign")


class Custom2DVoltageIntegral(SimvraBaseModel):
    _keywords = {"axis": _b.axis, "position": _b.finite, "vertices": _plane_vertices}
    _required = ("axis", "position", "vertices")


class Custom2DCurrentIntegral(Custom2DVoltageIntegral):
    pass


class ImpedanceCalculator(SimvraBaseModel):
    _keywords = {"voltage_integral": _optional_model, "current_integral": _optional_model}


def _structures(value):
    if not isinstance(value, (list, tuple)):
        raise TypeError("expected a list of structures")
    for item in value:
        if not isinstance(item, Structure):
            raise TypeError(f"expected a Structure, got {type(item).__name__}")


def _layer_refinements(value):
    if not isinstance(value, (list, tuple)):
        raise TypeError("expected a sequence of layer refinement specifications")
    for item in value:
        if not isinstance(item, LayerRefinementSpec):
            raise TypeError(f"expected a LayerRefinementSpec, got {type(item).__name__}")


def _scale(value):
    if not _b.real(value) >= 1.0:
        raise ValueError("expected a growth factor of at least 1")


class GridSpec(SimvraBaseModel):
    _auto_keywords = {
        "wavelength": _b.positive,
        "max_scale": _scale,
        "min_steps_per_wvl": _b.positive,
        "min_steps_per_sim_size": _b.positive,
        "layer_refinement_specs": _layer_refinements,
    }

    @classmethod
    def auto(cls, **kwargs):
        _b.check_keywords("GridSpec.auto", cls._auto_keywords, kwargs, ordered=True)
        return cls(kind="auto", **kwargs)


def _grid_spec(value):
    if not isinstance(value, GridSpec):
        raise TypeError(f"expected a GridSpec, got {type(value).__name__}")


def _boundary_spec(value):
    if not isinstance(value, BoundarySpec):
        raise TypeError(f"expected a BoundarySpec, got {type(value).__name__}")


class Simulation(SimvraBaseModel):
    _keywords = {
        "structures": _structures,
        "medium": _b.model,
        "grid_spec": _grid_spec,
        "center": _b.vector3,
        "size": _b.size3,
        "boundary_spec": _boundary_spec,
        "run_time": _b.positive,
    }
    _required = ("size", "run_time")
    _ordered = True


class LayerRefinementSpec(SimvraBaseModel):
    @classmethod
    def from_layer_bounds(cls, **kwargs):
        return cls(**kwargs)


class GaussianPulse(SimvraBaseModel):
    @classmethod
    def from_frequency_range(cls, fmin, fmax, **kwargs):
        return cls(freq0=0.5 * (fmin + fmax), fwidth=0.5 * (fmax - fmin), fmin=fmin, fmax=fmax, **kwargs)


class BoundarySpec(SimvraBaseModel):
    @classmethod
    def all_sides(cls, boundary):
        return cls(x=boundary, y=boundary, z=boundary)


class Medium(SimvraBaseModel):
    """Non-dispersive medium: relative permittivity and conductivity (S/um)."""

    _defaults = {"permittivity": 1.0, "conductivity": 0.0}

    def eps_comp(self, l, m, frequency):
        eps = complex(self.permittivity)
        if self.conductivity and frequency:
            eps += 1j * self.conductivity * 1e6 / (2 * _math.pi * frequency * _EPSILON_0)
        return eps


class LossyMetalMedium(Medium):
    _defaults = {"permittivity": 1.0, "conductivity": 1.0}


class PECMedium(SimvraBaseModel):
    @property
    def is_pec(self):
        return True

    def eps_comp(self, l, m, frequency):
        return complex(1.0, 1e30)


PEC = PECMedium()

# Material name -> variant name -> medium; the solver package's own data is not available,
# so each entry is a constant medium of a typical permittivity.
material_library = {
    "cSi": {"Li1993_293K": Medium(permittivity=12.3, name="cSi")},
    "SiO2": {"Palik_LowLoss": Medium(permittivity=2.09, name="SiO2")},
    "Si3N4": {"Luke2015PMLStable": Medium(permittivity=3.98, name="Si3N4")},
    "Cu": {"JohnsonChristy1972": LossyMetalMedium(conductivity=59.6, name="Cu")},
    "Au": {"JohnsonChristy1972": LossyMetalMedium(conductivity=41.0, name="Au")},
}

_CLASSES = {
    cls.__name__: cls
    for cls in (
        Box, Cylinder, PolySlab, TriangleMesh, GeometryGroup, ClipOperation, Transformed, Structure,
        MeshOverrideStructure, CornerFinderSpec, GridRefinement, ModeSpec, ModeSortSpec, Simulation,
        ModeMonitor, GaussianOverlapMonitor, ModeSource, GaussianBeam, Periodic, AxisAlignedVoltageIntegral,
        AxisAlignedCurrentIntegral, Custom2DVoltageIntegral, Custom2DCurrentIntegral, ImpedanceCalculator,
        GridSpec, LayerRefinementSpec, GaussianPulse, BoundarySpec, Medium, LossyMetalMedium, PECMedium,
        ModeSolver, ComplexPolySlabBase,
    )
}


def _encode(value):
    if isinstance(value, SimvraBaseModel):
        name = type(value).__name__
        if _CLASSES.get(name) is not type(value):
            raise TypeError(f"Cannot serialise solver object of type '{name}'.")
        return {"model": name, "fields": {k: _encode(v) for k, v in value._fields.items()}}
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if _math.isfinite(value) else {"float": repr(value)}
    if isinstance(value, complex):
        return {"complex": [_encode(value.real), _encode(value.imag)]}
    if isinstance(value, list):
        return [_encode(v) for v in value]
    if isinstance(value, tuple):
        return {"tuple": [_encode(v) for v in value]}
    if isinstance(value, dict):
        if not all(isinstance(k, str) for k in value):
            raise TypeError("Only dictionaries with str keys can be serialised.")
        return {"dict": {k: _encode(v) for k, v in value.items()}}
    if hasattr(value, "tolist") and hasattr(value, "dtype"):
        return {"array": _encode(value.tolist()), "dtype": str(value.dtype)}
    raise TypeError(f"Cannot serialise object of type '{type(value).__name__}'.")


def _decode(value):
    if isinstance(value, list):
        return [_decode(v) for v in value]
    if not isinstance(value, dict):
        return value
    if len(value) == 2 and "model" in value and "fields" in value:
        cls = _CLASSES.get(value["model"])
        if cls is None or not isinstance(value["fields"], dict):
            raise ValueError(f"Unknown solver object {value['model']!r}.")
        return cls._restore({str(k): _decode(v) for k, v in value["fields"].items()})
    if len(value) == 1:
        (tag, inner), = value.items()
        if tag == "float" and inner in ("inf", "-inf", "nan"):
            return float(inner)
        if tag == "complex" and isinstance(inner, list) and len(inner) == 2:
            return complex(_decode(inner[0]), _decode(inner[1]))
        if tag == "tuple" and isinstance(inner, list):
            return tuple(_decode(v) for v in inner)
        if tag == "dict" and isinstance(inner, dict):
            return {k: _decode(v) for k, v in inner.items()}
    if len(value) == 2 and "array" in value and "dtype" in value:
        import numpy

        return numpy.array(_decode(value["array"]), dtype=str(value["dtype"]))
    raise ValueError("Malformed solver data.")


def to_bytes(obj):
    """Data-only serialisation (strict JSON, UTF-8); never pickle."""
    return _json.dumps(_encode(obj), sort_keys=True, allow_nan=False, separators=(",", ":")).encode("utf-8")


def from_bytes(data):
    """Inverse of `to_bytes`; refuses anything but the stand-in's own classes."""
    try:
        tree = _json.loads(bytes(data).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise ValueError(f"Malformed solver data: {error}") from None
    except RecursionError:
        raise ValueError("Malformed solver data: nested too deeply.") from None
    try:
        return _decode(tree)
    except RecursionError:
        raise ValueError("Malformed solver data: nested too deeply.") from None
