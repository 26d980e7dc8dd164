from ..base import SimvraBaseModel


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
