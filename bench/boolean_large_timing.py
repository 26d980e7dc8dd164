"""Large booleans of non-rectilinear results (random triangles and 64-gons in the thousands),
builds alternating, each case the best of three calls in a round and of the rounds (ms).

    /usr/bin/python3 bench/boolean_large_timing.py BUILD_BEFORE/python,build/python [ROUNDS]

Each build runs in a child process of its own; the operands come from a seeded generator, so
every build sees the same ones.
"""
import json
import os
import subprocess
import sys

CHILD = r'''
import sys, time, json
import numpy as np
import quarvane as q
rng = np.random.default_rng(5)
def tris(n, span, size):
    c = rng.uniform(0, span, (n, 1, 2))
    return [q.Polygon(p) for p in c + rng.uniform(-size, size, (n, 3, 2))]
def ngons(n, k, span, r):
    out = []
    for _ in range(n):
        a = np.sort(rng.uniform(0, 2*np.pi, k)); rr = r*rng.uniform(0.5, 1, k)
        c = rng.uniform(0, span, 2)
        out.append(q.Polygon(np.column_stack((c[0]+rr*np.cos(a), c[1]+rr*np.sin(a)))))
    return out
cases = {
  "tri5000 ^": (tris(5000, 100, 0.8), tris(5000, 100, 0.8), "^"),
  "tri5000 +": (tris(5000, 100, 0.8), tris(5000, 100, 0.8), "+"),
  "tri5000big ^": (tris(5000, 100, 1.5), tris(5000, 100, 1.5), "^"),
  "64gon1500 ^": (ngons(1500, 64, 100, 1.5), ngons(1500, 64, 100, 1.5), "^"),
  "64gon1500 +": (ngons(1500, 64, 100, 1.5), ngons(1500, 64, 100, 1.5), "+"),
  "64gon1500 -": (ngons(1500, 64, 100, 1.5), ngons(1500, 64, 100, 1.5), "-"),
}
only = sys.argv[1:]
out = {}
for name, (a, b, op) in cases.items():
    if only and name not in only: continue
    best = 1e9
    for _ in range(3):
        t = time.perf_counter(); r = q.boolean(a, b, op); best = min(best, time.perf_counter() - t)
    out[name] = (best * 1e3, len(r))
print(json.dumps(out))
'''
builds = sys.argv[1].split(",")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 4
best = {}
for k in range(rounds):
    for b in builds:
        p = subprocess.run([sys.executable, "-c", CHILD], env=dict(os.environ, PYTHONPATH=b), capture_output=True, text=True, check=True)
        for name, (t, n) in json.loads(p.stdout).items():
            cur = best.setdefault((name, b), [1e9, n, []])
            cur[0] = min(cur[0], t); cur[2].append(round(t, 1))
for name in dict.fromkeys(n for n, _ in best):
    print(f"{name:14s}", "  ".join(f"{b}: best {best[(name,b)][0]:7.1f} ms ({best[(name,b)][1]} pieces) {best[(name,b)][2]}" for b in builds))
