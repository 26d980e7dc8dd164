"""How soon the object store and the native-file stream answer Ctrl-C, and what they leave.

Each case writes a large document over an existing file in a child process; a second process
sends it SIGINT a given time into the call and notes the moment (CLOCK_MONOTONIC, shared by both
processes). The figure is the time from that moment to the KeyboardInterrupt in the child,
median and largest over the delays, and what stood at the target afterwards. A write that ended
before the signal came is counted apart ("finished"). There is no peer for this figure.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_interrupts_store.py [case ...]

Cases: list-tech, list, component-tech, component-msgpack, stream, stream-drop.

On this project's 15-core machine (loaded by other work), signals 0.02-3 s into the call,
seconds from the signal to the exception (median / largest over the interrupted calls), and
what stood at the target afterwards ("finished": the call ended before the signal came):

| case | before | after |
| --- | --- | --- |
| _export(list(range(4*10^6))), JSON, default technology | 5.54 / 6.34; RuntimeError and the file replaced x9 | 0.013 / 0.018, kept x10 |
| the same without a default technology | 3.07 / 3.81, kept x10 | 0.013 / 0.020, kept x10 |
| _export of 3*10^5 rectangles, JSON, default technology | 0.133 / 1.18; RuntimeError x2, replaced x1 | 0.016 / 0.030, kept x8 |
| the same, MessagePack | 0.199 / 1.11; RuntimeError x2 | 0.013 / 0.017, kept x8 |
| QlfStream.write of 4*10^5 rectangles | 0.246 / 0.396 | 0.015 / 0.022, kept |
| the same, the stream then dropped | 0.266 / 0.359, replaced x5 | 0.016 / 0.017, kept x5 |

An interrupt at the very end of a stream's write is raised by the interpreter as the call
returns: the stream is still open then (its temporary file beside the target) and the previous
file stays until `close`.
"""
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import os, signal, subprocess, sys, time, warnings
warnings.simplefilter("ignore")
import quarvane as qv
from quarvane import extension as ext

folder, case, delay = {folder!r}, {case!r}, {delay!r}
if case.endswith("tech") or case.startswith("component"):
    qv.config.default_technology = qv.basic_technology()


def component(count):
    c = qv.Component("TOP")
    for i in range(count):
        c.add((1, 0), qv.Rectangle((i, 0), (i + 1, 1)))
    return c


path = os.path.join(folder, "out")
if case.startswith("list"):
    value = list(range(4_000_000))
    operation = lambda: ext._export(value, filename=path, use_json=True)
elif case == "component-tech":
    c = component(300_000)
    operation = lambda: ext._export(c, filename=path, use_json=True)
elif case == "component-msgpack":
    c = component(300_000)
    operation = lambda: ext._export(c, filename=path, use_json=False)
else:
    c = component(400_000)
    stream = ext.QlfStream(path, "w")
    operation = lambda: stream.write(c)

with open(path + ".keep", "wb") as f:
    f.write(b"previous")
os.replace(path + ".keep", path)
signal.signal(signal.SIGINT, signal.default_int_handler)
# The sender starts its clock when it reads the go of the call.
sender = subprocess.Popen(
    [sys.executable, "-c",
     "import os, sys, time; sys.stdin.read(1); time.sleep(%r); t = time.monotonic(); os.kill(%d, 2); print(t)"
     % (delay, os.getpid())],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
state = "before"
try:
    sender.stdin.write("g")
    sender.stdin.close()
    state = "running"
    operation()
    state = "finished"
    sender.wait()
    time.sleep(0.5)  # a signal sent meanwhile lands here
except KeyboardInterrupt:
    caught = time.monotonic()
except Exception as e:  # the failure an interrupt must never turn into
    caught, state = time.monotonic(), type(e).__name__
outcome = "interrupted" if state == "running" else state
if case == "stream-drop":
    del stream  # dropped without close()
elif case == "stream" and outcome == "finished":
    stream.close()
sent = float(sender.stdout.read())
sender.wait()
with open(path, "rb") as f:
    kept = f.read() == b"previous"
left = [n for n in os.listdir(folder) if ".tmp." in n]
print(outcome, "%.4f" % (caught - sent) if outcome not in ("finished", "before") else "-", "kept" if kept else "replaced",
      "temporary-left" if left else "clean")
"""

CASES = ["list-tech", "list", "component-tech", "component-msgpack", "stream", "stream-drop"]
DELAYS = [float(a) for a in os.environ.get("DELAYS", "").split()] or [0.02, 0.05, 0.1, 0.2, 0.3, 0.5, 0.8, 1.2, 2.0, 3.0]


def main():
    only = [a for a in sys.argv[1:]]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    print("%-18s %10s %10s  %s" % ("case", "median s", "largest s", "outcomes over %d delays" % len(DELAYS)))
    for case in [c for c in CASES if not only or c in only]:
        latencies, outcomes = [], {}
        for delay in DELAYS:
            with tempfile.TemporaryDirectory() as folder:
                script = CHILD.format(folder=folder, case=case, delay=delay)
                child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
            words = (child.stdout.strip().splitlines() or ["failed"])[-1].split()
            if len(words) != 4:
                key = "failed: " + (child.stderr.strip().splitlines() or ["?"])[-1][:60]
            else:
                if words[0] not in ("finished", "before"):
                    latencies.append(float(words[1]))
                key = " ".join([words[0], words[2]] + ([words[3]] if words[3] != "clean" else []))
            outcomes[key] = outcomes.get(key, 0) + 1
        latencies.sort()
        median = "%.3f" % latencies[len(latencies) // 2] if latencies else "-"
        largest = "%.3f" % latencies[-1] if latencies else "-"
        print("%-18s %10s %10s  %s" % (case, median, largest,
                                       ", ".join("%s x%d" % item for item in sorted(outcomes.items()))))


if __name__ == "__main__":
    main()
