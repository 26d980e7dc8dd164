"""Native object files: write and read 10^5 shapes and nested values, beside pickle; and the
refusal of a legacy file whose records nest 2 * 10^5 deep, through one load and through one
request per component name.

Each measurement runs in a fresh interpreter so that its peak resident memory is its own.
Shapes have no pickle form, so pickle stores the same shapes as plain tuples of their
parameters; the nested values are the same objects for both.
"""

import os
import pickle
import resource
import subprocess
import sys
import tempfile
import time

N = 100_000


def make_shapes(qv):
    shapes = []
    for i in range(N):
        k = i % 3
        if k == 0:
            shapes.append(qv.Rectangle(center=(i, -i), size=(2, 3), rotation=(i % 4) * 15))
        elif k == 1:
            shapes.append(qv.Circle(radius=(1 + i % 5), center=(i, 0)))
        else:
            shapes.append(qv.Polygon([(i, 0), (i + 1, 0), (i + 1, 1), (i, 2)]))
    return shapes


def shape_tuples():
    out = []
    for i in range(N):
        k = i % 3
        if k == 0:
            out.append(("r", (i, -i), (2, 3), (i % 4) * 15))
        elif k == 1:
            out.append(("c", 1 + i % 5, (i, 0)))
        else:
            out.append(("p", [(i, 0), (i + 1, 0), (i + 1, 1), (i, 2)]))
    return out


def make_values():
    return [{"id": i, "name": f"item{i}", "xy": (i * 0.5, -i), "tags": ["a", "b"], "ok": i % 2 == 0}
            for i in range(N)]


def measure(case, library, op, path):
    """Runs in the child: prints the seconds and the peak RSS growth (KiB) of one operation."""
    import quarvane as qv

    if op == "write":
        if case == "shapes":
            data = make_shapes(qv) if library == "qlf" else shape_tuples()
        else:
            data = make_values()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    if op == "write" and library == "qlf":
        if case == "shapes":
            qv.write_qlf(path, *data)
        else:
            qv.write_qlf(path, data)
    elif op == "write":
        with open(path, "wb") as f:
            pickle.dump(data, f, protocol=pickle.HIGHEST_PROTOCOL)
    elif library == "qlf":
        back = qv.load_full_qlf(path)
    else:
        with open(path, "rb") as f:
            back = pickle.load(f)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    if op == "read":
        assert len(back) in (N, 1)
    print(seconds, peak, os.path.getsize(path))


def run(case, library):
    results = []
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "data.bin")
        for op in ("write", "read"):
            out = subprocess.run([sys.executable, __file__, "--child", case, library, op, path], check=True,
                                 capture_output=True, text=True).stdout.split()
            results.append([float(x) for x in out])
    (w, wm, size), (r, rm, _) = results
    return w, r, wm, rm, int(size)


def main():
    print(f"{N} objects per case; times in seconds, peak memory growth in MiB, ratio = qlf / pickle")
    print(f"{'case':8} {'op':6} {'qlf':>9} {'pickle':>9} {'ratio':>7}   {'qlf MiB':>8} {'pickle MiB':>10} {'ratio':>6}")
    for case in ("shapes", "values"):
        q = run(case, "qlf")
        p = run(case, "pickle")
        for i, op in enumerate(("write", "read")):
            qm, pm = q[2 + i] / 1024, p[2 + i] / 1024
            print(f"{case:8} {op:6} {q[i]:9.3f} {p[i]:9.3f} {q[i] / p[i]:7.2f}   {qm:8.1f} {pm:10.1f} "
                  f"{(qm / pm) if pm > 0 else float('nan'):6.2f}")
        print(f"{case:8} {'size':6} {q[4] / 1e6:8.2f}M {p[4] / 1e6:8.2f}M {q[4] / p[4]:7.2f}   "
              f"throughput qlf {N / q[0]:,.0f} writes/s, {N / q[1]:,.0f} reads/s")


def legacy_nesting():
    """A legacy file of 10^5 components, each holding a reference to the next, all listed
    explicitly: every request descends to the nesting limit unless a refusal is remembered."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
    import quarvane.extension as qv
    from legacy_builder import LegacyFile

    f = LegacyFile(6)
    tech = f.technology("t", "1")
    child = f.component(f"c{N}", tech)
    for i in range(N - 1, -1, -1):
        child = f.component(f"c{i}", tech, references=[f.reference(child, (0, 0))])
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "deep.qlf")
        with open(path, "wb") as out:
            out.write(f.bytes())
        t0 = time.process_time()
        try:
            qv.load_qlf(path)
        except RuntimeError:
            pass
        whole = time.process_time() - t0
        stream = qv.QlfStream(path)
        names = sorted(stream.contents()["components"])
        refused = 0
        t0 = time.process_time()
        for name in names:
            try:
                stream.load_component(name)
            except RuntimeError:
                refused += 1
        each = time.process_time() - t0
        stream.close()
    print(f"legacy nesting: load_qlf refused in {whole:.3f} s CPU; {len(names)} requests by name "
          f"({refused} refused) in {each:.3f} s CPU")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        measure(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        main()
        legacy_nesting()
