"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/: small files of
each record kind, made with the test builders and the package's own writers.

    PYTHONPATH=build/python python3 tests/fuzz/make_corpus.py

Seeds are named "seed-<what>"; inputs that once failed are kept beside them under other names
and are never touched here."""
import hashlib
import os
import struct
import sys
import tempfile
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import numpy as np  # noqa: E402

import quarvane as qv  # noqa: E402
from quarvane import extension as ext  # noqa: E402
from gds_bytes import aref, boundary, cell, label, library, path, rec, sref  # noqa: E402
from legacy_builder import LegacyFile, real, text as legacy_text, uv  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")


def put(target, what, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + what), "wb") as f:
        f.write(data)


def components(tech):
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (2, 1)))
    leaf.add((2, 0), qv.Polygon([(0, 0), (4, 0), (4, 4), (2, 1), (0, 4)]))
    leaf.add((2, 0), qv.Polygon([(10, 0), (14, 0), (14, 4), (10, 4)], holes=[[(11, 1), (13, 1), (13, 3), (11, 3)]]))
    leaf.add((3, 0), qv.Circle(1, (6, 6)))
    leaf.add((4, 0), qv.Path((0, 10), 0.5).segment((5, 10)).arc(0, 90, 2))
    leaf.add((5, 0), qv.Label("pin", (1, 1), rotation=90))
    top = qv.Component("TOP", tech)
    top.add_reference(qv.Reference(leaf, (10, 0), rotation=90, x_reflection=True))
    top.add_reference(qv.Reference(leaf, (0, 20), columns=3, rows=2, spacing=(20, 30)))
    top.add((1, 0), qv.Rectangle((-5, -5), (-4, -4)))
    return [top, leaf]


def written(write, suffix):
    with tempfile.TemporaryDirectory() as folder:
        name = os.path.join(folder, "seed" + suffix)
        write(name)
        with open(name, "rb") as f:
            return f.read()


def gds_seeds(tops):
    square = boundary(1, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0)
    put("gds", "boundary", library(cell("TOP", square)))
    put("gds", "records", library(
        cell("LEAF", square, label(3, "pin", 500, 500), path(4, 200, 2, 0, 0, 0, 5000, 3000, 5000)),
        cell("TOP", aref("LEAF", 3, 2, (0, 0), (30000, 0), (0, 20000)), sref("LEAF", -5000, 0, angle=90.0, reflect=True)),
    ))
    put("gds", "missing-cell", library(cell("TOP", sref("GONE", 0, 0))))
    put("gds", "box", library(cell("TOP", rec(45, 0) + rec(13, 2, b"\x00\x01") + rec(46, 2, b"\x00\x00") +
                                       rec(16, 3, bytes(40)) + rec(17, 0))))
    put("gds", "written", written(lambda n: qv.write_layout(n, *tops), ".gds"))


def oasis_seeds(tops):
    put("oasis", "written", written(lambda n: tops[0].write_oas(n), ".oas"))
    many = qv.Component("MANY", tops[0].technology)
    for i in range(40):
        many.add((1, 0), qv.Rectangle((i * 3, 0), (i * 3 + 1, 1)))
    put("oasis", "repeated", written(lambda n: many.write_oas(n), ".oas"))
    # Many cells, names by number, tables after and around them: runs of cells parsed apart.
    from test_oasis import numbered_file
    put("oasis", "cells", numbered_file(count=12, cblocks=True, offsets="true"))
    put("oasis", "cells-names-around", numbered_file(count=12, tables="around"))


def native_seeds(tops, tech):
    put("native", "components", written(lambda n: qv.write_qlf(n, *tops), ".qlf"))
    put("native", "technology", written(lambda n: qv.write_qlf(n, tech), ".qlf"))
    s = qv.SMatrix([1e9, 2e9], {("P0@0", "P1@0"): [0.5, 0.25j]})
    put("native", "values", written(lambda n: qv.write_qlf(n, s, {"a": [1, 2.5, "x"]}, qv.Label("t")), ".qlf"))


def from_bytes_seeds():
    for version in (3, 5, 6):
        f = LegacyFile(version)
        t = f.technology("tech", "1.0")
        shapes = [f.rectangle((0, 0), (2, 1)), f.polygon([(0, 0), (5, 0), (0, 5)])]
        leaf = f.component("leaf", t, structures=[((1, 0), shapes)], labels=[((2, 0), [f.label("x", (1, 1))])])
        f.component("a", t, references=[f.reference(leaf, (3, 4))])
        put("from_bytes", "v%d" % version, f.bytes())
    f = LegacyFile(6)
    f.technology("t", "1", kwargs=b"\x07" + uv(1) + b"\x05" + uv(0) + b"\x04" + real(1.0) + real(-2.0))
    put("from_bytes", "kwargs", f.bytes())
    f = LegacyFile(6)
    f.technology("t", "1", kwargs=b"\x07" + uv(1) + b"\x05" + uv(0) + b"\x05" + legacy_text("é"))
    put("from_bytes", "text", f.bytes())


def store_seeds(tops, tech):
    s = qv.SMatrix([1e9, 2e9], {("P0@0", "P1@0"): [0.5, 0.25j]})
    values = {"components": tops, "technology": [tech], "values": [1, 2.5, "x", None, True, {"k": [1, (2, 3)]}],
              "s_matrix": [s], "label": [qv.Label("t", (1, 2))]}
    for what, items in values.items():
        put("store_json", what, ext._export(*items, use_json=True)[1])
        put("store_msgpack", what, ext._export(*items, use_json=False)[1])


def touchstone_seeds():
    for n in (1, 2, 3, 4):
        elements = {("P%d@0" % i, "P%d@0" % j): [0.1 * (i + 1), 0.2j * (j + 1)] for i in range(n) for j in range(n)}
        s = qv.SMatrix([1e9, 2e9], elements)
        data = written(lambda name: s.write_snp(name), ".s%dp" % n)
        put("touchstone", "%d-port" % n, bytes([n - 1]) + data)
    put("touchstone", "version-1", bytes([1]) + b"! comment\n# GHz S MA R 50\n1 0.5 10 0.1 20 0.1 20 0.5 10\n")
    put("touchstone", "db", bytes([0]) + b"# MHz S DB R 75\n100 -3 45\n200 -6 90\n")


def expression_seeds():
    for i, text in enumerate(["1 + 2 * 3", "sqrt(2)^2 - 1", "-(4 / 0.5) % 3", "atan2(1, 2) + sin(pi / 2)",
                              "max(1, min(2, 3)) * abs(-1e-3)", "((((1))))", "2 ^ 3 ^ 2", "1e308 * 10",
                              "floor(2.5) + ceil(2.5) + exp(log(3))"]):
        put("expression", "%d" % i, text.encode())


def mask_spec_seeds():
    for i, text in enumerate(["(1, 0)", "(1, 0) + (2, 0)", "(1, 0) * (2, 0) - (3, 0)", "((1, 0)**0.1)**-0.1",
                              "(1, 0)@(1, 2)**0.1", "-(0, 0) * (10, 0)", "WG + SLAB", "WG ** 0.5 - SLAB@(1, 1)",
                              "(1, 0) +"]):
        put("mask_spec", "%d" % i, bytes([i % 2]) + text.encode())


def query_pattern_seeds():
    for i, text in enumerate(["P1", "ARRAY", "a+", "[ab]{2,3}", "(x|y)*z$", "^P[0-9]+", "\\d\\w", "(a)\\1", ".*"]):
        put("query_pattern", "%d" % i, text.encode())


def sidecar_seeds(tops):
    with tempfile.TemporaryDirectory() as folder:
        layouts = {
            "written": written(lambda n: qv.write_layout(n, *tops), ".gds"),
            "records": library(
                cell("LEAF", boundary(1, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0), label(3, "pin", 500, 500),
                     path(4, 200, 2, 0, 0, 0, 5000, 3000, 5000)),
                cell("TOP", aref("LEAF", 3, 2, (0, 0), (30000, 0), (0, 20000)), sref("LEAF", -5000, 0))),
        }
        for what, data in layouts.items():
            source = os.path.join(folder, what + ".gds")
            with open(source, "wb") as f:
                f.write(data)
            meta = ext._ViewportScene.open(source, cache_dir=os.path.join(folder, "cache")).metadata()
            with open(meta["sidecar_path"], "rb") as f:
                put("sidecar", what, f.read())


def fnv1a(data, digest=0xCBF29CE484222325):
    for b in data:
        digest = ((digest ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return digest


FIELD_HEADER_SIZE = 112


def field_file(sidecar_digest, top_cell, bounds, width, height, planes, values):
    """A direct field file: header, plane table, then each plane's rows of little-endian floats."""
    plane_bytes = 4 * width * height
    values_offset = FIELD_HEADER_SIZE + 16 * len(planes)
    total = values_offset + plane_bytes * len(planes)
    tail = struct.pack("<Q4q4I2Q", top_cell, *bounds, width, height, len(planes), 1, FIELD_HEADER_SIZE,
                       values_offset)
    tail += b"".join(struct.pack("<IIQ", layer, 0, values_offset + i * plane_bytes) for i, layer in enumerate(planes))
    tail += struct.pack("<%df" % len(values), *values)
    head = b"QLVL\x01\x00\x01\x00" + struct.pack("<IIQQQ", 0x01020304, FIELD_HEADER_SIZE, total, sidecar_digest,
                                                 fnv1a(tail))
    return head + tail


def field_file_seeds():
    """Fields of the fuzz target's own scene: a top cell (cell 1) over [0, 1024000] x [0, 2000] on
    layers 0 and 2, planned as 1024 x 2 pixels of 1000 units, so every record covers whole pixels."""
    width, height, unit = 1024, 2, 1000
    records = {0: [(0, 0, 1024000, 2000)], 2: [(0, 0, 4000, 1000), (2000, 0, 9000, 2000)]}
    values = []
    for layer in sorted(records):
        plane = [[0.0] * width for _ in range(height)]
        for x0, y0, x1, y1 in records[layer]:
            for r in range(y0 // unit, y1 // unit):
                for c in range(x0 // unit, x1 // unit):
                    plane[r][c] += 1
        values += [v for row in plane for v in row]

    def seed(what, values):
        put("field_file", what, field_file(0x5EED, 1, (0, 0, 1024000, 2000), width, height, sorted(records), values))

    seed("sound", values)
    seed("nan-value", values[:width * height + 3] + [float("nan")] + values[width * height + 4:])
    seed("negative-value", values[:-1] + [-1.0])


def main():
    warnings.simplefilter("ignore")
    tech = qv.basic_technology()
    tops = components(tech)
    gds_seeds(tops)
    oasis_seeds(tops)
    native_seeds(tops, tech)
    from_bytes_seeds()
    store_seeds(tops, tech)
    touchstone_seeds()
    expression_seeds()
    mask_spec_seeds()
    query_pattern_seeds()
    sidecar_seeds(tops)
    field_file_seeds()
    for target in sorted(os.listdir(CORPUS)):
        files = os.listdir(os.path.join(CORPUS, target))
        size = sum(os.path.getsize(os.path.join(CORPUS, target, n)) for n in files)
        print("%-14s %3d files %8d bytes" % (target, len(files), size))


if __name__ == "__main__":
    main()
