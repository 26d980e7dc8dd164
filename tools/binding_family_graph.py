#!/usr/bin/env python3
"""Prints which src/python families include which, and fails on an include that runs upward.

A family is one folder under src/python; the families stand in the order of FAMILIES, lowest
first (src/python/README.md gives the same order).  A unit may include its own family, `base`
and the families below its own.  An include of "python/<family>/..." that names a higher
family, a unit outside every family folder, or a family folder missing from the order fails
the check; so does a cycle, which always runs upward somewhere.

    tools/binding_family_graph.py          # summary and order, exit 1 on an upward include
    tools/binding_family_graph.py -v       # also every include behind each edge
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src" / "python"
FAMILIES = ["base", "geometry", "paths", "parametric", "technology", "ports", "hierarchy", "circuit",
            "solids", "store", "layout", "routing", "viewport"]
INCLUDE = re.compile(r'^\s*#\s*(?:include|if\s+__has_include\s*\()\s*"python/([^"/]+)/([^"]+)"', re.M)
FLAT_INCLUDE = re.compile(r'^\s*#\s*include\s+"python/([^"/]+)"', re.M)


def scan():
    edges = collections.defaultdict(list)
    problems = []
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc") or not path.is_file():
            continue
        name = path.relative_to(ROOT)
        if len(name.parts) != 2:
            problems.append(f"{name}: not in a family folder")
            continue
        family = name.parts[0]
        if family not in FAMILIES:
            problems.append(f"{name}: family '{family}' is not in the order")
            continue
        text = path.read_text(errors="replace")
        for header in FLAT_INCLUDE.findall(text):
            problems.append(f"{name} -> python/{header}: not in a family folder")
        for target, header in INCLUDE.findall(text):
            line = f"{name} -> python/{target}/{header}"
            if target not in FAMILIES:
                problems.append(f"{line}: family '{target}' is not in the order")
            elif target != family:
                edges[(family, target)].append(line)
                if FAMILIES.index(target) > FAMILIES.index(family):
                    problems.append(f"{line}: upward ({family} < {target})")
    return edges, problems


def main():
    verbose = "-v" in sys.argv[1:]
    edges, problems = scan()
    for family in FAMILIES:
        uses = sorted({b for (a, b) in edges if a == family}, key=FAMILIES.index)
        print(f"{family}: {', '.join(uses) or '(nothing)'}")
        if verbose:
            for (a, b), lines in sorted(edges.items()):
                if a == family:
                    for line in lines:
                        print(f"    {line}")
    if problems:
        print("\nincludes against the order:")
        for line in problems:
            print(f"    {line}")
        return 1
    print("\norder (lowest first): " + " < ".join(FAMILIES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
