"""Stand-in for trimesh, used only when the real package is not installed."""


class Trimesh:
    def __init__(self, vertices=None, faces=None, **kwargs):
        self.vertices = vertices
        self.faces = faces
