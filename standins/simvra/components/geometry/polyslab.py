from .. import base as _b
from ..base import SimvraBaseModel


def geometry(value):
    if not isinstance(value, Geometry):
        raise TypeError(f"expected a solver geometry, got {type(value).__name__}")


def geometry_list(value):
    if not isinstance(value, (list, tuple)):
        raise TypeError("expected a list of geometries")
    for g in value:
        geometry(g)


def polygon_vertices(value):
    import numpy

    array = numpy.asarray(value)
    if array.ndim != 2 or array.shape[1] != 2 or array.shape[0] < 3:
        raise ValueError(f"expected an (n >= 3, 2) array of vertices, got shape {array.shape}")
    if not numpy.issubdtype(array.dtype, numpy.floating) or not numpy.isfinite(array).all():
        raise ValueError("vertices must be finite reals")


_REFERENCE_PLANES = _b.one_of("top", "middle", "bottom")


class Geometry(SimvraBaseModel):
    """Geometries answer translated, rotated and scaled with a transformed view."""

    def translated(self, x, y, z):
        from ... import Transformed

        return Transformed(geometry=self, translation=(float(x), float(y), float(z)))

    def rotated(self, angle, axis):
        from ... import Transformed

        return Transformed(geometry=self, rotation=(float(angle), axis))

    def scaled(self, x=1.0, y=1.0, z=1.0):
        from ... import Transformed

        return Transformed(geometry=self, scale=(float(x), float(y), float(z)))


class ComplexPolySlabBase(Geometry):
    """A slab of a non-simple polygon, split into simple slabs by the solver."""

    _keywords = {
        "axis": _b.axis,
        "sidewall_angle": _b.finite,
        "reference_plane": _REFERENCE_PLANES,
        "slab_bounds": _b.bounds,
        "dilation": _b.finite,
        "vertices": polygon_vertices,
    }
    _required = ("slab_bounds", "vertices")
