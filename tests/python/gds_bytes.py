"""A small GDSII byte builder for tests: records, the element kinds the tests need, and a
library with 1 nm database units (1000 file units are 1 um), and written bytes made comparable."""
import struct


def rec(rtype, dtype, payload=b""):
    return struct.pack(">HBB", len(payload) + 4, rtype, dtype) + payload


def i16(*values):
    return struct.pack(">%dH" % len(values), *values)


def i32(*values):
    return struct.pack(">%di" % len(values), *values)


def text(s):
    """A GDSII string payload from a str (UTF-8) or from bytes as they are."""
    b = s if isinstance(s, bytes) else s.encode()
    return b + (b"\0" if len(b) % 2 else b"")


def real8(value):
    """Excess-64 base-16 real, exact for the values used here."""
    if value == 0:
        return b"\0" * 8
    sign = 0x80 if value < 0 else 0
    value = abs(value)
    exponent = 64
    while value >= 1:
        value /= 16
        exponent += 1
    while value < 1 / 16:
        value *= 16
        exponent -= 1
    mantissa = int(round(value * 2**56))
    return bytes([sign | exponent]) + mantissa.to_bytes(7, "big")


def library(*cells, dbu_m=1e-9):
    head = rec(0, 2, i16(600)) + rec(1, 2, b"\0" * 24) + rec(2, 6, text("LIB"))
    head += rec(3, 5, real8(1e-3) + real8(dbu_m))
    return head + b"".join(cells) + rec(4, 0)


def cell(name, *elements):
    return rec(5, 2, b"\0" * 24) + rec(6, 6, text(name)) + b"".join(elements) + rec(7, 0)


def boundary(layer, *xy, datatype=0, extra=b""):
    return rec(8, 0) + rec(13, 2, i16(layer)) + rec(14, 2, i16(datatype)) + rec(16, 3, i32(*xy)) + extra + rec(17, 0)


def path(layer, width, pathtype, *xy, ext=None):
    body = rec(9, 0) + rec(13, 2, i16(layer)) + rec(14, 2, i16(0)) + rec(33, 2, i16(pathtype))
    body += rec(15, 3, i32(width))
    if ext:
        body += rec(48, 3, i32(ext[0])) + rec(49, 3, i32(ext[1]))
    return body + rec(16, 3, i32(*xy)) + rec(17, 0)


def label(layer, string, x, y, anchor=0):
    return (rec(12, 0) + rec(13, 2, i16(layer)) + rec(22, 2, i16(0)) + rec(23, 1, i16(anchor)) +
            rec(16, 3, i32(x, y)) + rec(25, 6, text(string)) + rec(17, 0))


def sref(target, x, y, angle=None, mag=None, reflect=False, extra=b""):
    body = rec(10, 0) + rec(18, 6, text(target))
    if angle is not None or mag is not None or reflect:
        body += rec(26, 1, i16(0x8000 if reflect else 0))
        if mag is not None:
            body += rec(27, 5, real8(mag))
        if angle is not None:
            body += rec(28, 5, real8(angle))
    return body + rec(16, 3, i32(x, y)) + extra + rec(17, 0)


def aref(target, columns, rows, origin, col_end, row_end, angle=None):
    body = rec(11, 0) + rec(18, 6, text(target))
    if angle is not None:
        body += rec(26, 1, i16(0)) + rec(28, 5, real8(angle))
    return body + rec(19, 2, i16(columns, rows)) + rec(16, 3, i32(*origin, *col_end, *row_end)) + rec(17, 0)


def without_timestamps(data):
    """GDSII bytes with the dates of BGNLIB and BGNSTR zeroed, for comparing two writes."""
    out = bytearray(data)
    i = 0
    while i + 4 <= len(out):
        length, rtype = struct.unpack(">HB", out[i:i + 3])
        if length < 4:
            break
        if rtype in (1, 5):  # BGNLIB, BGNSTR
            out[i + 4:i + length] = bytes(length - 4)
        i += length
    return bytes(out)
