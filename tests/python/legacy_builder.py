"""Byte builders for native files of the older format versions 1 to 6."""
import struct


def uv(value):
    """Unsigned legacy varint: the value doubled, 7 bits a byte, low group first."""
    return raw(value << 1)


def raw(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def sv(value):
    return raw((abs(value) << 1) | (1 if value < 0 else 0))


def text(s):
    data = s.encode() if isinstance(s, str) else s
    return uv(len(data)) + data


def real(x):
    return struct.pack("<d", x)


def byte(b):
    return bytes([b])


def points(pts):
    out = uv(len(pts))
    px = py = 0
    for x, y in pts:
        out += sv(x - px) + sv(y - py)
        px, py = x, y
    return out


class LegacyFile:
    """Object records appended in order; locations are their byte offsets."""

    def __init__(self, version, grid=100, tolerance=500):
        self.version = version
        self.body = bytearray(uv(grid) + uv(tolerance))
        self.components = []
        self.technologies = []
        self.properties = []

    def base(self, properties=()):
        out = text("") if self.version <= 1 else text("") + text("")
        if self.version >= 6:
            out += uv(len(properties))
            for name, values in properties:
                out += text(name) + uv(len(values))
                for v in values:
                    if isinstance(v, int):
                        out += byte(1) + sv(v)
                    elif isinstance(v, float):
                        out += byte(2) + real(v)
                    else:
                        out += byte(3) + text(v)
        return out

    def add(self, tag, body):
        location = 26 + len(self.body)
        self.body += byte(tag) + body
        return location

    def ref(self, location):
        return uv(location)

    # ----- record builders, one per kind
    def rectangle(self, center, size, properties=()):
        return self.add(8, byte(0) + byte(0) + sv(center[0]) + sv(center[1]) + sv(size[0]) + sv(size[1])
                        + self.base(properties))

    def polygon(self, ring):
        return self.add(8, byte(2) + byte(0) + points(ring) + uv(0) + self.base())

    def path(self, end, width, sections=b"", count=0):
        return self.add(8, byte(3) + byte(0) + sv(end[0]) + sv(end[1]) + sv(width) + sv(0) + uv(count)
                        + sections + self.base())

    def segment_section(self, vertices, width):
        counts = uv(0) + uv(10000) if self.version >= 6 else b""
        return (byte(0) + counts + byte(0) + real(width) + byte(0) + real(0.0) + points(vertices)
                + real(-1.0) + byte(0))

    def label(self, s, origin):
        return self.add(12, byte(0) + text(s) + sv(origin[0]) + sv(origin[1]) + self.base())

    def layer_spec(self, layer, description):
        return self.add(4, byte(0) + uv(layer[0]) + uv(layer[1]) + text(description) + bytes([255, 0, 0, 128])
                        + byte(0) + self.base())

    def port_spec(self, description, width):
        profile = (b"" if self.version <= 2 else text("core")) + sv(width) + sv(0) + uv(1) + uv(0)
        return self.add(7, byte(0) + text(description) + sv(width) + sv(-100) + sv(100) + uv(1) + byte(0)
                        + real(2.5) + uv(1) + profile + self.base())

    def port(self, center, direction, spec):
        return self.add(10, byte(0) + sv(center[0]) + sv(center[1]) + real(direction) + self.ref(spec)
                        + self.base())

    def model(self, class_name, data, kwargs=b"\x00"):
        return self.add(1, byte(0) + text(class_name) + text(data) + b"\x00" + kwargs + b"\x00" + self.base())

    def recipe(self, kwargs=None):
        if kwargs is None:
            return b"\x00\x00\x00"
        return b"\x00" + kwargs + b"\x00"

    def technology(self, name, version, layers=(), port_specs=(), kwargs=None, explicit=True):
        body = text(name) + text(version) + uv(len(layers))
        for layer_name, location in layers:
            body += text(layer_name) + self.ref(location)
        body += uv(0) + uv(len(port_specs))
        for spec_name, location in port_specs:
            body += text(spec_name) + self.ref(location)
        if self.version >= 3:
            body += uv(0) + byte(0)  # no connections, no background media
        else:
            raise ValueError("versions 1 and 2 need a background medium")
        body += self.recipe(kwargs) + self.base()
        location = self.add(3, body)
        self.technologies.append((location, explicit, name, version))
        return location

    def component(self, name, technology, ports=(), structures=(), labels=(), references=(), explicit=True,
                  function=b"\x00", kwargs=None, models=(), active=""):
        body = text(name) + self.ref(technology) + uv(len(ports))
        for port_name, location in ports:
            body += text(port_name) + self.ref(location)
        body += uv(0) + uv(0) + uv(0) + uv(len(models))
        for model_name, location in models:
            body += text(model_name) + self.ref(location)
        body += text(active)
        if self.version >= 3:
            body += text("")
        for groups in (structures, labels):
            body += uv(len(groups))
            for layer, locations in groups:
                body += uv(layer[0]) + uv(layer[1]) + uv(len(locations))
                for location in locations:
                    body += self.ref(location)
        body += uv(len(references))
        for location in references:
            body += self.ref(location)
        body += (function + (kwargs or b"\x00") + b"\x00") + self.base()
        location = self.add(13, body)
        self.components.append((location, explicit, name))
        return location

    def reference(self, component, origin, connections=b"\x00", updates=b"\x00\x00\x00\x00"):
        return self.add(14, byte(0) + self.ref(component) + sv(origin[0]) + sv(origin[1]) + connections
                        + updates + self.base())

    def bytes(self, size_delta=0):
        index = 26 + len(self.body)
        tail = uv(len(self.components))
        for location, explicit, name in self.components:
            tail += uv(location) + byte(1 if explicit else 0) + text(name)
        tail += uv(len(self.technologies))
        for location, explicit, name, version in self.technologies:
            tail += uv(location) + byte(1 if explicit else 0) + text(name) + text(version)
        tail += self.base(self.properties)
        size = index + len(tail)
        header = b"ZENKQLF\x00" + struct.pack("<HQQ", self.version, size + size_delta, index)
        return header + bytes(self.body) + tail
