"""Stand-in for trimesh, used only when the real package is not installed."""
import numpy as _np


class Trimesh:
    """A triangle mesh: vertices (n × 3) and faces (m × 3 vertex indices)."""

    def __init__(self, vertices=None, faces=None, **kwargs):
        self.vertices = _np.asarray(vertices if vertices is not None else _np.zeros((0, 3)), dtype=float).reshape(-1, 3)
        self.faces = _np.asarray(faces if faces is not None else _np.zeros((0, 3)), dtype=_np.int64).reshape(-1, 3)
        if self.faces.size and (self.faces.min() < 0 or self.faces.max() >= len(self.vertices)):
            raise ValueError("Face indices out of range.")

    @property
    def triangles(self):
        return self.vertices[self.faces]

    def remove_degenerate_faces(self, height=1e-12):
        t = self.triangles
        area2 = _np.linalg.norm(_np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]), axis=1)
        keep = area2 > height
        self.faces = self.faces[keep]
        return keep
