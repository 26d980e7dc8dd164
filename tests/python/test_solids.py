import copy
import os

import numpy
import pytest

import quarvane as q

simvra = pytest.importorskip("simvra")

TETRA_VERTICES = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
TETRA = [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)]


@pytest.fixture
def medium():
    return simvra.Medium(permittivity=4.0)


def prism(medium, lower=0, upper=1, **kwargs):
    return q.Extruded(medium, q.Rectangle((0, 0), (1, 2)), (lower, upper), **kwargs)


class TestExtruded:
    def test_arguments_are_converted_and_shared(self, medium):
        r = q.Rectangle((0, 0), (1, 2))
        e = q.Extruded(medium, r, (2, -1), axis="Y")
        assert e.limits.tolist() == [-100000 * 1e-5, 200000 * 1e-5] and e.axis == "y"
        assert e.face is r and e.medium is medium
        e.limits = (5, 3)
        assert e.limits.tolist() == [300000 * 1e-5, 500000 * 1e-5]
        e.dilations = (0.2, -0.1)
        assert e.dilations.tolist() == [20000 * 1e-5, -10000 * 1e-5]
        assert q.Extruded(medium, r, 1 + 2j).limits.tolist() == [100000 * 1e-5, 200000 * 1e-5]
        assert q.Extruded(medium, r, (2.5e-05, -5e-06)).limits.tolist() == [-1 * 1e-5, 3 * 1e-5]
        r.size = (3, 3)
        assert "size=(3, 3)" in repr(e)

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"axis": ""}, ValueError, "Argument 'axis' must be one of 'x', 'y', or 'z'."),
            ({"axis": "xy"}, ValueError, "Argument 'axis' must be one of 'x', 'y', or 'z'."),
            ({"axis": "w"}, ValueError, "Argument 'axis' must be one of 'x', 'y', or 'z'."),
            ({"limits": None}, TypeError, "'limits' cannot be 'None'."),
            ({"face": 3}, TypeError, None),
            ({"axis": None}, TypeError, None),
        ],
    )
    def test_bad_arguments(self, medium, kwargs, error, message):
        arguments = {"medium": medium, "face": q.Rectangle((0, 0), (1, 1)), "limits": (0, 1)}
        arguments.update(kwargs)
        with pytest.raises(error) as info:
            q.Extruded(**arguments)
        if message:
            assert str(info.value) == message

    def test_setters_refuse_and_keep(self, medium):
        e = prism(medium)
        assert q.Extruded(medium, e.face, (0, 1), dilations=None).dilations.tolist() == [0, 0]
        with pytest.raises(TypeError, match="'dilations' cannot be 'None'."):
            e.dilations = None
        with pytest.raises(ValueError):
            e.axis = "q"
        assert e.axis == "z"
        del e.medium
        with pytest.raises(RuntimeError, match="Missing base model."):
            e.medium

    def test_text_and_equality(self, medium):
        e = prism(medium, 0, 2)
        assert repr(e).startswith("Extruded(face=Rectangle(")
        assert ", limits=(0, 2), dilations=(0, 0), axis=z, medium=" in repr(e)
        assert str(e).endswith(", with z between 0 and 2")
        assert e == prism(medium, 0, 2) and e != prism(medium, 0, 3)
        assert not (e == 5)
        with pytest.raises(TypeError):
            e < e
        with pytest.raises(TypeError):
            hash(e)

    def test_copies(self, medium):
        e = prism(medium)
        e.properties.note = 1
        shallow, deep = e.copy(), e.copy(deep=True)
        assert shallow == e and shallow._id != e._id and shallow.face is e.face
        assert deep == e and deep.face is not e.face and deep.face == e.face
        assert shallow.medium is deep.medium is medium
        assert copy.copy(e).face is e.face and copy.deepcopy(e, {"any": 1}).face is not e.face
        shallow.properties.extra = 2
        assert "extra" not in e.properties


class TestPolyhedron:
    def test_mesh_and_getters(self, medium):
        p = q.Polyhedron(medium, TETRA_VERTICES, TETRA)
        assert p.vertices.shape == (4, 3) and p.triangles.dtype == numpy.uint64
        assert p.triangles.tolist() == [list(t) for t in TETRA]
        assert str(p) == "Polyhedron with 4 vertices and 4 triangles"
        empty = q.Polyhedron(medium, [], [])
        assert empty.vertices.shape == (0, 3) and empty.triangles.shape == (0, 3)
        assert repr(empty).startswith("Polyhedron(vertices=[], triangles=[], medium=")
        assert q.Polyhedron(None, [], []).medium is None
        assert q.Polyhedron(medium, [(0.000025, -0.000025, 3e-05)], []).vertices.tolist() == [
            [3 * 1e-5, -3 * 1e-5, 3 * 1e-5]
        ]

    def test_invalid_meshes(self, medium):
        with pytest.raises(RuntimeError, match="Created polyhedron is invalid"):
            q.Polyhedron(medium, TETRA_VERTICES, TETRA[:3])
        p = q.Polyhedron(medium, TETRA_VERTICES, TETRA)
        with pytest.raises(RuntimeError, match=r"Error parsing item 'triangles\[0\]'."):
            p.triangles = [(0, 1)]
        assert p.triangles.shape == (4, 3)
        with pytest.raises(RuntimeError, match="^Polyhedron is invalid"):
            p.triangles = [(0, 1, 2)]
        assert p.triangles.tolist() == [[0, 1, 2]]
        with pytest.raises(RuntimeError, match="^Polyhedron is invalid"):
            p.vertices = p.vertices
        for bad, error in [(None, TypeError), (5, TypeError), ([(0, 1, -2)], RuntimeError), ([(0, 1, 2.0)], RuntimeError)]:
            with pytest.raises(error):
                q.Polyhedron(medium, TETRA_VERTICES, bad)

    def test_equality_and_copy(self, medium):
        p = q.Polyhedron(medium, TETRA_VERTICES, TETRA)
        other = q.Polyhedron(simvra.Medium(permittivity=4.0), TETRA_VERTICES, TETRA)
        assert p == other and p._id != other._id
        assert p != q.Polyhedron(medium, TETRA_VERTICES, TETRA[1:] + TETRA[:1])
        c = p.copy()
        assert c == p and c is not p and c.medium is medium

    def test_write_ply(self, medium, tmp_path):
        p = q.Polyhedron(medium, [(1, 2.5, -0.00001)] + TETRA_VERTICES[1:], TETRA)
        path = tmp_path / "mesh.ply"
        path.write_text("old contents")
        assert p.write_ply(path) is p
        lines = path.read_text().splitlines()
        assert lines[:3] == ["ply", "format ascii 1.0", "element vertex 4"]
        assert lines[lines.index("end_header") + 1] == "1 2.5 -1e-05"
        assert lines[-1] == "3 0 3 2"
        missing = str(tmp_path / "no" / "mesh.ply")
        with pytest.raises(RuntimeError, match="Error writing"):
            p.write_ply(missing)
        assert os.listdir(tmp_path) == ["mesh.ply"]

    def test_ply_keeps_every_coordinate(self, medium, tmp_path):
        # Chip-sized coordinates and points 1 nm apart: a plain reader gets back each stored
        # coordinate exactly (database units of 1e-5 µm, divided as integers).
        from decimal import Decimal

        texts = [("12345.6789", "2000.0005", "0"), ("12345.679", "2000.0005", "-0.00001"),
                 ("-119999.99999", "0.001", "3.5"), ("0.00013", "98765.43211", "-2000")]
        vertices = [tuple(float(t) for t in row) for row in texts]
        p = q.Polyhedron(medium, vertices, TETRA)
        path = tmp_path / "chip.ply"
        p.write_ply(path)
        lines = path.read_text().splitlines()
        header = lines[:lines.index("end_header")]
        assert [line for line in header if line.startswith("property") and "list" not in line] == [
            "property double x", "property double y", "property double z"]
        body = lines[len(header) + 1:len(header) + 1 + len(texts)]
        for row, line in zip(texts, body):
            expected = [int(Decimal(t) * 100000) / 100000 for t in row]
            assert [float(token) for token in line.split()] == expected


class TestConstructiveSolid:
    def test_operands_and_medium(self, medium):
        a, b = prism(medium), prism(simvra.Medium(permittivity=2.0), 1, 2)
        c = q.ConstructiveSolid([a, a, b], [], "+")
        assert len(c.operand1) == 2 and c.operand2 == []
        assert c.medium is medium
        other = simvra.Medium(permittivity=9.0)
        assert q.ConstructiveSolid([], b, "-", other).medium is other
        assert q.ConstructiveSolid(a, [], "*").operation == "*"

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (([], [], "+"), ValueError, "ConstructiveSolid requires at least 1 operand."),
            ((5, [], ""), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
            ((5, [], "++"), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
            ((5, [], "+"), TypeError, "Argument 'operand1' must be either a 3D structure or an iterable of those."),
            (([], [1], "+"), TypeError, "All items in 'operand2' must be 3D structures."),
        ],
    )
    def test_bad_arguments(self, args, error, message):
        with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+").replace("*", r"\*").replace("^", r"\^")):
            q.ConstructiveSolid(*args)

    def test_cycles_are_refused(self, medium):
        a = prism(medium)
        inner = q.ConstructiveSolid(a, [], "+")
        outer = q.ConstructiveSolid(inner, [], "-")
        with pytest.raises(ValueError):
            inner.operand2 = [outer]
        with pytest.raises(ValueError):
            inner.operand1 = inner
        assert inner.operand2 == []
        inner.operand2 = []

    def test_text_equality_and_copies(self, medium):
        a, b, c = prism(medium, 0, 1), prism(medium, 1, 2), prism(medium, 2, 3)
        d = q.ConstructiveSolid([a, b], c, "-")
        assert str(d) == "ConstructiveSolid from 2 - 1 operands"
        assert repr(d).startswith("ConstructiveSolid(operation='-', operand1=[")
        assert d == q.ConstructiveSolid([b, a], [c], "-", medium)
        assert d != q.ConstructiveSolid([a.copy(), b], [c], "-")
        shared = q.ConstructiveSolid(a, a, "*")
        deep = shared.copy(deep=True)
        assert deep.operand1[0] is deep.operand2[0] and deep.operand1[0] is not a
        assert deep.medium is medium

    def test_setters(self, medium):
        a = prism(medium)
        c = q.ConstructiveSolid(a, [], "+")
        c.operation = "^"
        assert c.operation == "^"
        with pytest.raises(ValueError):
            c.operation = "/"
        with pytest.raises(TypeError):
            c.operation = 1
        with pytest.raises(TypeError):
            c.operand1 = [a, 3]
        assert c.operand1 == [a]


class TestOperators:
    def test_unions_flatten_and_sum(self, medium):
        a, b, c = prism(medium, 0, 1), prism(medium, 1, 2), prism(medium, 2, 3)
        u = a + b + c
        assert u.operation == "+" and len(u.operand1) == 3 and u.operand2 == []
        assert sum([a, b, c]) == u
        assert sum([a]) is a and a + 0 is a and 0 + a is a and a + False is a
        for other in (True, 2, 0.0, "x", 2**80):
            with pytest.raises(RuntimeError, match="Operation can only be performed between 3D structures."):
                a + other
        assert a + a is a and a * a is a
        assert a - a is None and a ^ a is None

    def test_differences_and_intersections(self, medium):
        a, b, c = prism(medium, 0, 1), prism(medium, 1, 2), prism(medium, 2, 3)
        d = (a - b) - c
        assert d.operation == "-" and len(d.operand1) == 1 and d.operand1[0].operation == "-"
        assert (a + b) - (a + b + c) is None
        i = a * b
        assert i.operation == "*" and i.operand1 == [a] and i.operand2 == [b] and i.medium is medium
        u1, u2 = a + b, b + a
        assert u1 == u2 and u1 - u2 is None and u1 ^ u2 is None and u1 * u2 is u1
        built = q.ConstructiveSolid(a, b, "+")
        assert built != u1
        merged = built * u1
        assert merged.operation == "+" and len(merged.operand1) == 2

    def test_results_share_operands(self, medium):
        a, b = prism(medium, 0, 1), prism(medium, 1, 2)
        u = a + b
        a.medium = simvra.Medium(permittivity=1.5)
        assert any(m.medium.permittivity == 1.5 for m in u.operand1)
        assert u.medium is medium
        p = q.Polyhedron(medium, TETRA_VERTICES, TETRA)
        assert (p ^ a).operation == "^"
