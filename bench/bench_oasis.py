"""OASIS reading and writing beside KLayout, and the memory of compact imports.

    /usr/bin/python3 bench/bench_oasis.py [--scale S] [--compact-gb 0.1,0.3] [--keep DIR]

The corpus comes from the shared generator (KLayout writes OASIS with compressed blocks).
Every measurement runs in a fresh process, so the peak RSS printed is that of one read or one
write; both sides read and write the same files in the same run, and each figure is the best
of --repeat processes (the machine may be shared). The ratios to KLayout close the run, beside
the goals of reading at 4.5 times and writing at 1.5 times KLayout's rate. The default run is
short; --scale 1 and --compact-gb 1,3,10 give the full figures.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "bench", "make_corpus.py")
PYTHON = "/usr/bin/python3"


def module_path():
    for candidate in (os.path.join(ROOT, "build", "python"), os.path.join(ROOT, "python")):
        if os.path.isdir(os.path.join(candidate, "quarvane")):
            return candidate
    return ""


# Runs `body` in a child process and reports (seconds, peak RSS in MiB) of the child.
CHILD = textwrap.dedent('''
    import json, resource, sys, time, warnings
    warnings.simplefilter("ignore")
    sys.path.insert(0, {path!r})
    {setup}
    start = time.perf_counter()
    {body}
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({{"seconds": elapsed, "rss": peak}}))
''')

KLAYOUT_CHILD = textwrap.dedent('''
    import json, resource, time
    import pya
    start = time.perf_counter()
    layout = pya.Layout()
    layout.read(source)
    if target:
        options = pya.SaveLayoutOptions()
        options.format = "OASIS"
        options.oasis_compression_level = 2
        options.oasis_write_cblocks = True
        write_start = time.perf_counter()
        layout.write(target, options)
        start = write_start
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    open(report, "w").write(json.dumps({"seconds": elapsed, "rss": peak}))
''')


REPEAT = 3
READ_GOAL = 4.5
WRITE_GOAL = 1.5
RATIOS = []


def fastest(measure):
    """The fastest of REPEAT calls of measure(), which gives a report or None."""
    best = None
    for _ in range(REPEAT):
        report = measure()
        if report is None:
            return None
        if best is None or report["seconds"] < best["seconds"]:
            best = report
    return best


def ours(setup, body):
    failure = []

    def measure():
        report, fault = ours_once(setup, body)
        if fault:
            failure.append(fault)
        return report

    report = fastest(measure)
    return report, (failure[0] if failure else None)


def ours_once(setup, body):
    script = CHILD.format(path=module_path(), setup=setup, body=body)
    result = subprocess.run([PYTHON, "-c", script], capture_output=True, text=True, timeout=3600)
    if result.returncode != 0:
        return None, result.stderr.strip().splitlines()[-1] if result.stderr else "failed"
    return json.loads(result.stdout.strip().splitlines()[-1]), None


def klayout(folder, source, target=""):
    if shutil.which("klayout") is None:
        return None
    return fastest(lambda: klayout_once(folder, source, target))


def klayout_once(folder, source, target=""):
    script = os.path.join(folder, "klayout_child.py")
    report = os.path.join(folder, "klayout_report.json")
    with open(script, "w") as f:
        f.write(KLAYOUT_CHILD)
    subprocess.run(["klayout", "-b", "-r", script, "-rd", f"source={source}", "-rd", f"target={target}",
                    "-rd", f"report={report}"], check=True, capture_output=True, timeout=3600)
    with open(report) as f:
        return json.load(f)


def mb(path):
    return os.path.getsize(path) / 1e6


def line(label, size, mine, peer):
    if mine is None:
        print(f"  {label:28s} failed")
        return
    rate = size / mine["seconds"]
    text = f"  {label:28s} {rate:8.1f} MB/s  {mine['rss']:8.1f} MiB"
    if peer:
        peer_rate = size / peer["seconds"]
        text += f"   klayout {peer_rate:8.1f} MB/s {peer['rss']:8.1f} MiB   speed x{rate / peer_rate:5.2f}"
        text += f"  rss x{mine['rss'] / peer['rss']:5.2f}"
    print(text)
    return rate / peer_rate if peer else None


def bench_corpus(folder, scale):
    corpus = os.path.join(folder, "corpus")
    subprocess.run(["klayout", "-b", "-r", CORPUS, "-rd", f"out={corpus}", "-rd", f"scale={scale}"], check=True,
                   capture_output=True, timeout=7200)
    print(f"OASIS corpus at scale {scale} (sizes in MB of the OASIS file)")
    for name in sorted(os.listdir(corpus)):
        if not name.endswith(".oas"):
            continue
        source = os.path.join(corpus, name)
        size = mb(source)
        print(f"{name} ({size:.1f} MB)")
        for compact in (False, True):
            mine, failure = ours("import quarvane as q",
                                 f"cells = q.load_layout({source!r}, compact={compact}, technology=q.basic_technology())")
            if failure:
                print(f"  read compact={compact}: {failure}")
                continue
            ratio = line(f"read compact={compact}", size, mine, klayout(folder, source) if not compact else None)
            if not compact:
                RATIOS.append((name, "read", ratio, READ_GOAL))
        target = os.path.join(folder, "ours_" + name)
        setup = textwrap.dedent(f'''
            import quarvane as q
            cells = q.load_layout({source!r}, technology=q.basic_technology())
            tops = [c for c in cells.values()]
        ''')
        mine, failure = ours(setup, f"q.write_layout({target!r}, *tops, compression_level=2)")
        if failure:
            print(f"  write: {failure}")
            continue
        peer_target = os.path.join(folder, "klayout_" + name)
        RATIOS.append((name, "write", line("write level 2", mb(target), mine, klayout(folder, source, peer_target)),
                       WRITE_GOAL))


def print_ratios():
    if not RATIOS:
        return
    print(f"ratios to KLayout (goal: read >= {READ_GOAL}x, write >= {WRITE_GOAL}x)")
    for name, what, ratio, goal in RATIOS:
        if ratio is None:
            print(f"  {name:12s} {what:5s}    --")
            continue
        short = "" if ratio >= goal else f"  (short {100 * (1 - ratio / goal):.0f}%)"
        print(f"  {name:12s} {what:5s} {ratio:6.2f}x{short}")


GDS_ARRAYS = textwrap.dedent('''
    import pya
    layout = pya.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    tooth = layout.create_cell("TOOTH")
    tooth.shapes(layout.layer(1, 0)).insert(pya.Box(0, 0, 100, 300))
    # Every grating is written as single placements, so that the importer has to find the
    # arrays again: 16 bytes of origin per copy before compaction.
    # About 2.8 MB of GDSII per grating cell of 100000 placements.
    copies = max(1, int(round(float(target_gb) * 1e9 / (100000 * 28))))
    for k in range(copies):
        grating = layout.create_cell("G%d" % k)
        for i in range(1000):
            for j in range(100):
                grating.insert(pya.CellInstArray(tooth.cell_index(), pya.Trans(pya.Point(i * 200, j * 600 + k))))
        top.insert(pya.CellInstArray(grating.cell_index(), pya.Trans(pya.Point(0, k * 70000))))
    options = pya.SaveLayoutOptions()
    options.format = "GDS2"
    layout.write(out, options)
''')


def bench_compact(folder, sizes):
    if not sizes:
        return
    print("Compact import of an array-heavy GDSII file (single placements to be recovered)")
    for gb in sizes:
        path = os.path.join(folder, f"arrays_{gb}.gds")
        script = os.path.join(folder, "make_arrays.py")
        with open(script, "w") as f:
            f.write(GDS_ARRAYS)
        subprocess.run(["klayout", "-b", "-r", script, "-rd", f"out={path}", "-rd", f"target_gb={gb}"], check=True,
                       capture_output=True, timeout=7200)
        size = mb(path)
        mine, failure = ours("import quarvane as q",
                             f"cells = q.load_layout({path!r}, compact=True, temp_dir={folder!r}, "
                             "technology=q.basic_technology())")
        if failure:
            print(f"  {size / 1000:.2f} GB: {failure}")
        else:
            print(f"  {size / 1000:6.2f} GB  {mine['seconds']:8.1f} s  peak RSS {mine['rss']:8.1f} MiB")
        os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=float, default=0.05)
    parser.add_argument("--compact-gb", default="0.05")
    parser.add_argument("--keep", default="")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    global REPEAT
    REPEAT = max(1, args.repeat)
    if shutil.which("klayout") is None:
        print("klayout is not installed: the corpus cannot be made")
        return 1
    folder = args.keep or tempfile.mkdtemp(prefix="quarvane_bench_oasis_")
    os.makedirs(folder, exist_ok=True)
    try:
        bench_corpus(folder, args.scale)
        print_ratios()
        bench_compact(folder, [float(s) for s in args.compact_gb.split(",") if s])
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
