#!/usr/bin/env python3
"""Prints which src/core families include which, and fails if two families depend on each other.

A family is one folder under src/core.  An include of "core/<family>/..." from a file of another
family is an edge.  The check passes when the family graph has no cycle; it then prints the
families lowest first, the order src/core/README.md gives.

    tools/core_family_graph.py          # summary and order, exit 1 on a cycle
    tools/core_family_graph.py -v       # also every include behind each edge
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src" / "core"
INCLUDE = re.compile(r'^\s*#\s*include\s+"core/([a-z_]+)/([^"]+)"', re.M)
# The core sits below every other folder of src and never sees the interpreter.
UPWARD = re.compile(r'^\s*#\s*include\s+[<"]((?:layout|store|routing|viewport|python)/[^">]+|Python\.h)[">]', re.M)


def edges():
    found = collections.defaultdict(list)
    upward = []
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc") or not path.is_file():
            continue
        family = path.relative_to(ROOT).parts[0]
        if family == path.name:
            continue
        text = path.read_text(errors="replace")
        for target, header in INCLUDE.findall(text):
            if target != family:
                found[(family, target)].append(f"{path.relative_to(ROOT)} -> core/{target}/{header}")
        upward += [f"{path.relative_to(ROOT)} -> {header}" for header in UPWARD.findall(text)]
    return found, upward


def main():
    verbose = "-v" in sys.argv[1:]
    found, upward = edges()
    families = sorted({p.name for p in ROOT.iterdir() if p.is_dir()})
    uses = {f: sorted({b for (a, b) in found if a == f}) for f in families}
    for f in families:
        print(f"{f}: {', '.join(uses[f]) or '(nothing)'}")
        if verbose:
            for (a, b), lines in sorted(found.items()):
                if a == f:
                    for line in lines:
                        print(f"    {line}")
    # Kahn's order; whatever remains sits on a cycle.
    pending = {f: set(uses[f]) for f in families}
    order = []
    while True:
        ready = sorted(f for f, deps in pending.items() if not deps)
        if not ready:
            break
        for f in ready:
            order.append(f)
            del pending[f]
        for deps in pending.values():
            deps.difference_update(ready)
    if pending:
        print("\ncycle among: " + ", ".join(sorted(pending)))
        for a in sorted(pending):
            for b in sorted(pending[a]):
                if a in uses.get(b, ()):
                    print(f"  {a} <-> {b}: {len(found[(a, b)])} / {len(found[(b, a)])} includes")
                    for line in found[(a, b)] + found[(b, a)]:
                        print(f"    {line}")
        return 1
    print("\norder (lowest first): " + " < ".join(order))
    if upward:
        print("\nincludes from above the core:")
        for line in upward:
            print(f"    {line}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
