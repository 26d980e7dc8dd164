"""A short tour of the library: later steps extend it as their parts land."""
import os
import tempfile
import warnings

import numpy

import quarvane

print("quarvane", quarvane.__version__, "-", quarvane.extension.__doc__)
print()

# Global configuration: one object, read directly by all core code.
print(quarvane.config)
quarvane.config.grid = 0.002
quarvane.config.default_kwargs["radius"] = 5.0
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    quarvane.config.grid = 0.00001  # too small: warns and uses the minimum
print("grid after a too-small value:", quarvane.config.grid, "-", caught[0].message)
quarvane.config.grid = 0.001
print()

# Property bags: dictionary and attribute access, values stored as int, float, bytes or arrays.
props = quarvane.Properties(name="ring", radius=10.5, layers=[[1, 0], [2, 0]])
props.add_gds_property(1, "designer").add_gds_property(2, "rev A")
print(str(props))
print(repr(props))
print("radius:", props.radius, " layers:", props["layers"], " keys:", sorted(props))
print("copy equal:", props.copy() == props)
print()

# Planar geometry on the database grid: exact areas, quarter turns that stay integral.
ring = quarvane.Circle(radius=5, inner_radius=3)
disc = quarvane.Circle(1)
square = quarvane.Rectangle(center=(0, 0), size=(4, 4))
theta = numpy.linspace(0, 2 * numpy.pi, 7)[:-1]
hexagon = quarvane.Polygon(numpy.column_stack((2 * numpy.cos(theta), 2 * numpy.sin(theta))))
print(repr(square), " area:", square.area(), " perimeter:", square.perimeter())
print("Circle(1) has", len(disc.to_polygon().vertices), "vertices at tolerance", quarvane.config.tolerance)
print("ring area:", round(ring.area(), 3), " hexagon bounds:", hexagon.bounds())
print("rotated square:", square.copy().rotate(90).to_polygon().vertices.tolist())
print("snapped:", quarvane.snap_to_grid([0.12345, -0.0004, 2.0005]))
print()

# The basic technology: layers, extrusion specs, port specifications and media.
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    technology = quarvane.basic_technology()
print(technology.name, technology.version, "layers:", sorted(technology.layers))
print("Strip:", technology.ports["Strip"])
mask = quarvane.MaskSpec.parse("'WG_CORE' + 'SLAB'", technology)
print("mask:", mask)
print()

# Saving and loading: the native object file and the JSON object store.
scratch = tempfile.TemporaryDirectory()  # removed, with everything written into it, at exit
folder = scratch.name
path = os.path.join(folder, "demo.qlf")
quarvane.write_qlf(path, square, hexagon, props, {"note": "any Python value", "n": (1, 2.5)})
loaded = quarvane.load_full_qlf(path)
print("native file:", os.path.getsize(path), "bytes;", [type(o).__name__ for o in loaded])
print("shapes equal after loading:", loaded[0] == square, loaded[1] == hexagon)
objects, document = quarvane.extension._export(technology, hexagon, use_json=True)
restored = quarvane.extension._import(byte_repr=document, use_json=True)[0]
print("JSON document:", len(document), "bytes;", [type(o).__name__ for o in restored])
print()

# Components hold structures per layer, ports and references; paths are sampled within the tolerance.
quarvane.config.default_technology = technology
bend = quarvane.Component("bend")
guide = quarvane.Path((0, 0), 0.5).segment((10, 0)).turn(-90, 5).segment((15, -20))
bend.add("WG_CORE", guide)
bend.add_port(quarvane.Port((0, 0), 0, "Strip"))
print("path length:", round(guide.length(), 3), " outline vertices:", len(guide.to_polygon().vertices))
top = quarvane.Component("top")
top.add(quarvane.Reference(bend, (0, 0), columns=3, rows=2, spacing=(40, 40)))
top.add("WG_CORE", *quarvane.text("quarvane", 4, origin=(0, 30)))
print("top bounds:", [b.tolist() for b in top.bounds()], " SVG:", len(top._repr_svg_()), "characters")
print("boolean square minus disc, area:", round(quarvane.boolean(square, disc, "-")[0].area(), 4))
print("offset square by 1, area:", quarvane.offset(square, 1)[0].area())
print()

# Layout files: GDSII and OASIS, read back by cell name.
for suffix in ("gds", "oas"):
    layout = os.path.join(folder, "demo." + suffix)
    quarvane.write_layout(layout, top)
    cells = quarvane.load_layout(layout)
    print(suffix, "file:", os.path.getsize(layout), "bytes; cells:", sorted(cells))
print()

# S matrices and a pole-residue fit of a known two-pole response (s = -2 pi i f).
frequencies = numpy.linspace(1e9, 6e9, 101)
s_var = -2j * numpy.pi * frequencies
response = sum(r / (s_var - p) for p, r in [(-1e9 - 2e10j, 3e8 + 1e8j), (-1e9 + 2e10j, 3e8 - 1e8j)])
s_matrix = quarvane.SMatrix(frequencies, {("P0@0", "P1@0"): response, ("P1@0", "P0@0"): response})
model, error = quarvane.pole_residue_fit(s_matrix, real=True, passive=False, rms_error_tolerance=1e-10)
print("fit:", model, " RMS error: %.1e" % error)
