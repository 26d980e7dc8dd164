import struct

import pytest

import quarvane as q


TECH = q.basic_technology()


def sref_records(path):
    """The bytes of each SREF element (SREF through ENDEL) of a GDSII file, in order."""
    data = open(path, "rb").read()
    out = []
    current = None
    i = 0
    while i + 4 <= len(data):
        length, rtype, _ = struct.unpack(">HBB", data[i:i + 4])
        record = data[i:i + length]
        if rtype == 10:
            current = bytearray()
        if current is not None:
            current += record
            if rtype == 17:
                out.append(bytes(current))
                current = None
        if rtype == 4 or length < 4:
            break
        i += length
    return out


def child():
    c = q.Component("CHILD", technology=TECH)
    c.add((1, 0), q.Rectangle((0, 0), (3, 2)))
    return c


# An array that GDSII cannot hold as AREF (a turn that is not a quarter) is written as one
# SREF per instance; each must be byte for byte the SREF of a single reference placed there.
@pytest.mark.parametrize(
    "rotation, x_reflection, scaling, origin, spacing",
    [
        (45, False, 1, (0, 0), (4, 6)),
        (30, True, 2, (-7.5, 2), (10, -3)),
        (-120, False, 0.5, (1000, -2000), (0.25, 0.5)),
    ],
)
def test_expanded_array_instances_match_single_references(tmp_path, rotation, x_reflection, scaling, origin,
                                                          spacing):
    cell = child()
    array = q.Component("TOP", technology=TECH)
    array.add(q.Reference(cell, origin, rotation=rotation, x_reflection=x_reflection, scaling=scaling,
                          columns=3, rows=2, spacing=spacing))
    singles = q.Component("TOP", technology=TECH)
    for j in range(2):
        for i in range(3):
            at = (origin[0] + i * spacing[0], origin[1] + j * spacing[1])
            singles.add(q.Reference(cell, at, rotation=rotation, x_reflection=x_reflection, scaling=scaling))
    a = str(tmp_path / "array.gds")
    s = str(tmp_path / "singles.gds")
    array.write_gds(a)
    singles.write_gds(s)
    expanded = sref_records(a)
    assert len(expanded) == 6
    assert expanded == sref_records(s)
