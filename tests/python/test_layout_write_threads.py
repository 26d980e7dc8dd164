"""Libraries written on several threads (GDSII pieces, OASIS runs of a large cell and cells side
by side) are the libraries one thread writes, byte for byte (GDSII timestamps aside), and fail
with the same first error, leaving the previous file."""
import json
import os
import subprocess
import sys

import pytest

from gds_bytes import without_timestamps

# Runs in a child: the thread count is read from its environment, and a fault stays there.
WRITE = r"""
import json, sys, warnings
import quarvane as q
case, out, level = sys.argv[1], sys.argv[2], int(sys.argv[3])
tech = q.basic_technology()
def comp(name):
    return q.Component(name, technology=tech)
leaf = comp("LEAF")
leaf.add((1, 0), q.Rectangle((0, 0), (10, 10)))
other = comp("OTHER")
other.add((3, 0), q.Polygon([(0, 0), (7, 0), (0, 9)]))
# Shapes whose writing fills caches of their own, held by several cells and runs at once.
arc = q.Path((0, 0), 2).arc(0, 90, 30)
round_path = q.Path((0, 0), 3, caps="round").segment([(40, 0), (40, 25)])
ring = q.Circle(12, (5, 5), inner_radius=4)
big = comp("BIG")
props = q.Properties()
props["origin"] = "hand-built"
props["version"] = 3
big.properties = props
# Layer 1/0 fills the first 1023 records; the first record of 2/0 is degenerate and writes
# nothing, so the next run starts with the layer of 1/0, not the one its records name.
for k in range(1023):
    big.add((1, 0), q.Rectangle((k * 20, 0), (k * 20 + 10, 10 + k % 5)))
big.add((2, 0), q.Rectangle((0, 0), (0, 0)))
for k in range(9000):
    x = 20 * k
    kind = k % 9
    if kind == 0:
        big.add((2, 0), q.Polygon([(x, 0), (x + 13, 0), (x + 6, 11 + k % 4)]))
    elif kind == 1:
        big.add((2, 0), q.Path((x, 50), 2).segment([(x + 10, 50), (x + 10, 70 + k % 3)]))
    elif kind == 2:
        big.add((2, 0), q.Path((x, 90), 1.5, caps=(0.2, 0.7)).segment([(x + 12, 95)]))
    elif kind in (3, 4) and 4000 <= k < 4300:
        # Only a few runs and pieces hold them: the others are encoded side by side.
        big.add((2, 0), (arc, round_path, ring, q.Circle(4 + k % 3, (x, 200)))[k % 4])
    elif kind == 3:
        big.add((2, 0), q.Path((x, 150), 1 + k % 3, caps=(0, 0.5, (0.3, 0.1))[k % 3]).segment([(x + 9, 150)]))
    elif kind == 4:
        big.add((2, 0), q.Polygon([(x, 200), (x + 7, 203), (x + 2, 209)]))
    elif kind == 5:
        r = q.Rectangle((x, 300), (x + 8, 309))
        r.properties = q.Properties()
        r.properties["note"] = "r%d" % (k % 7)
        big.add((2 + k % 2, 0), r)
    elif kind == 6:
        big.add((2, 0), q.Polygon([(x, 400), (x + 9, 400), (x + 9, 409), (x, 409), (x, 404), (x + 1, 404)]))
    else:
        big.add((2, 0), q.Rectangle((x, 500), (x + 5 + k % 4, 505)))
# Placements across runs: targets that change, empty arrays that write nothing, arrays on and
# off the grid, one with properties.
for k in range(3000):
    target = leaf if (k // 5) % 2 else other
    columns = 0 if k % 1024 == 1023 else 1 + k % 3
    spacing = (40, 50) if k % 11 else (40.0005, 50)
    ref = q.Reference(target, (30 * k, -100), rotation=90 * (k % 4), columns=columns, rows=1 + k % 2,
                      spacing=spacing)
    if k % 17 == 0:
        ref.properties = q.Properties()
        ref.properties["index"] = k
    big.add(ref)
for k in range(2100):
    label = q.Label("t%d" % (k % 13), (k, 700), anchor="sw" if k % 2 else "n")
    if k % 29 == 0:
        label.properties = q.Properties()
        label.properties["owner"] = "big"
    big.add((5 + k % 2, k % 3), label)
cells = [leaf, other, big]
# Many small cells share a piece or a batch, and share the cached shapes above.
for k in range(400):
    c = comp("C%d" % k)
    c.add((1 + k % 3, 0), q.Polygon([(0, 0), (30 + k, 0), (10, 20 + k)]))
    if k % 50 == 0:
        c.add((4, 0), arc if k % 100 else ring)
    c.add((2, 3), q.Label("s%d" % k, (k, 2)))
    c.add(q.Reference(cells[-1], (100 * k, 0), columns=1 + k % 3, rows=2, spacing=(40, 50)))
    cells.append(c)
if case in ("late", "both"):
    late = comp("LATE")
    late.add((1, 0), q.Rectangle((0, 0), (5, 5)))
    # Beyond the 32-bit GDSII range; too many copies for an OASIS repetition.
    late.add((1, 0), q.Rectangle((-2e9, 0), (3e9, 10)))
    late.add(q.Reference(leaf, (0, 0), columns=5000, rows=5000, spacing=(20, 20)))
    cells.append(late)
if case == "both":
    # An earlier failure, in a late run of the large cell: the one reported. Too many columns
    # for a GDSII array; too many copies for an OASIS repetition.
    big.add(q.Reference(leaf, (0, 0), columns=70000, rows=1, spacing=(20, 0)))
    big.add(q.Reference(other, (0, 0), columns=5000, rows=5000, spacing=(20, 20)))
try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        q.write_layout(out, *cells, paths_to_polygons=False, compression_level=level)
    print(json.dumps({"ok": True}))
except Exception as exc:
    print(json.dumps({"error": "%s: %s" % (type(exc).__name__, exc)}))
"""


def write(case, out, level, threads):
    env = dict(os.environ, _QUARVANE_LAYOUT_THREADS=str(threads))
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", WRITE, case, out, str(level)], capture_output=True, text=True,
                          env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])



MESSAGES = {
    ("late", ".gds"): "32-bit coordinate range",
    ("both", ".gds"): "65535 columns or rows",
    ("late", ".oas"): "instance bound",
    ("both", ".oas"): "instance bound",
}


@pytest.mark.parametrize("suffix, level", [(".gds", 0), (".oas", 0), (".oas", 9)])
@pytest.mark.parametrize("case", ["ok", "late", "both"])
def test_threads_write_what_one_thread_writes(tmp_path, suffix, level, case):
    results = {}
    for threads in (1, 3, 8):
        out = str(tmp_path / ("t%d%s" % (threads, suffix)))
        with open(out, "wb") as f:
            f.write(b"previous")
        results[threads] = (write(case, out, level, threads), open(out, "rb").read())
    one, one_bytes = results[1]
    for threads in (3, 8):
        assert results[threads][0] == one, threads
    if case == "ok":
        assert one == {"ok": True}
        assert len(one_bytes) > 100000
        for threads in (3, 8):
            assert without_timestamps(results[threads][1]) == without_timestamps(one_bytes), threads
    else:
        assert MESSAGES[case, suffix] in one.get("error", ""), one
        for threads in results:
            assert results[threads][1] == b"previous", threads



def varint(data, i):
    value, shift = 0, 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, i


def inflated_blocks(data):
    """The bodies of the CBLOCK records of an OASIS file: every place that reads as a CBLOCK
    header whose payload inflates to exactly the size it declares."""
    import zlib
    bodies = []
    i = 0
    while True:
        i = data.find(b"\x22\x00", i)
        if i < 0 or i + 4 > len(data):
            return bodies
        try:
            size, j = varint(data, i + 2)
            count, j = varint(data, j)
        except IndexError:
            return bodies
        if 0 < size and j + count <= len(data):
            inflater = zlib.decompressobj(-15)
            try:
                body = inflater.decompress(data[j:j + count])
            except zlib.error:
                body = None
            if body is not None and inflater.eof and not inflater.unused_data and len(body) == size:
                bodies.append(body)
                i = j + count
                continue
        i += 1


def test_large_body_compressed_in_pieces_inflates_to_the_raw_body(tmp_path):
    # The large cell's body is longer than a compression piece, so its one CBLOCK is made of
    # pieces compressed apart (side by side on several threads); it must still be one stream that
    # inflates to the body an uncompressed write stores.
    raw = str(tmp_path / "raw.oas")
    assert write("ok", raw, 0, 1) == {"ok": True}
    raw_bytes = open(raw, "rb").read()
    for threads in (1, 8):
        packed = str(tmp_path / ("packed%d.oas" % threads))
        assert write("ok", packed, 9, threads) == {"ok": True}
        bodies = inflated_blocks(open(packed, "rb").read())
        largest = max(bodies, key=len)
        assert len(largest) > 2 * 131072
        assert largest in raw_bytes

# Many cells, their names and strings gathered on several threads; faults in two of them.
GATHER = r"""
import json, sys, warnings
import quarvane as q
case, out = sys.argv[1], sys.argv[2]
tech = q.basic_technology()
cells = []
for k in range(1500):
    c = q.Component("G%d" % k, technology=tech)
    c.add((1, 0), q.Rectangle((0, 0), (k + 1, 2)))
    c.add((2, 0), q.Label("g%d" % (k % 37), (0, 0)))
    if k % 3 == 0:
        c.properties = q.Properties()
        c.properties["p%d" % (k % 5)] = "v%d" % (k % 11)
    cells.append(c)
if case in ("text", "both"):
    cells[1300].add((2, 0), q.Label("bad\u00e9", (0, 0)))
if case in ("name", "both"):
    cells[600].properties = q.Properties()
    cells[600].properties["bad name"] = 1
try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        q.write_layout(out, *cells)
    print(json.dumps({"ok": True}))
except Exception as exc:
    print(json.dumps({"error": "%s: %s" % (type(exc).__name__, exc)}))
"""


@pytest.mark.parametrize("case, message", [
    ("ok", None),
    ("text", "a-string range"),
    ("name", "n-string range"),
    ("both", "n-string range"),
])
def test_names_gathered_on_threads_as_on_one(tmp_path, case, message):
    results = {}
    for threads in (1, 8):
        out = str(tmp_path / ("g%d.oas" % threads))
        with open(out, "wb") as f:
            f.write(b"previous")
        env = dict(os.environ, _QUARVANE_LAYOUT_THREADS=str(threads), PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, "-c", GATHER, case, out], capture_output=True, text=True, env=env,
                              timeout=600)
        assert done.returncode == 0, done.stderr[-2000:]
        results[threads] = (json.loads(done.stdout.strip().splitlines()[-1]), open(out, "rb").read())
    assert results[1] == results[8]
    result, data = results[1]
    if message is None:
        assert result == {"ok": True} and data.startswith(b"%SEMI-OASIS")
    else:
        assert message in result.get("error", ""), result
        assert data == b"previous"
