"""Mask specifications: build, normalise, compare, print and parse wide and deep trees, and
stored round trips. Prints figures; there is no peer library for this mask language, so the
Python `set` of layer tuples is shown as a yardstick for the wide cases."""
import os
import tempfile
import time

import quarvane as qv
from quarvane import extension as ext

MaskSpec = ext.MaskSpec


def timed(label, function, repeat=5, unit="ms"):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    scale = 1e3 if unit == "ms" else 1e6
    print(f"{label:<52} {best * scale:10.3f} {unit}")
    return result, best


def wide_text(n):
    return " + ".join(f"({i}, 0)" for i in range(n))


def deep_text(n):
    text = "(0, 0)"
    for i in range(1, n):
        text = f"({text}) * ({i}, 0)" if i % 2 else f"({text}) - ({i}, 0)"
    return text


def main():
    for n in [1000, 10000, 100000]:
        layers = [(i, 0) for i in range(n)]
        print(f"-- wide union of {n} layers")
        wide, t_ctor = timed("MaskSpec(list of layer tuples)", lambda: MaskSpec(layers))
        _, t_set = timed("  yardstick: set(list of layer tuples)", lambda: set(layers))
        print(f"{'  ratio':<52} {t_ctor / t_set:10.1f} x")
        reversed_mask = MaskSpec(list(reversed(layers)))
        timed("== against the reversed order", lambda: wide == reversed_mask)
        text, _ = timed("str()", lambda: str(wide))
        timed("MaskSpec.parse(str())", lambda: MaskSpec.parse(text))
        timed("MaskSpec.parse(a + b + ...)", lambda: MaskSpec.parse(wide_text(n)))
        timed("copy()", lambda: wide.copy())
    for n in [50, 150]:
        print(f"-- deep chain of {n} alternating products and differences")
        text = deep_text(n)
        deep, _ = timed("MaskSpec.parse", lambda: MaskSpec.parse(text))
        other = MaskSpec.parse(text)
        timed("== (structurally equal)", lambda: deep == other)
        timed("str()", lambda: str(deep))
        timed("get_layers()", lambda: deep.get_layers())

        def build():
            m = MaskSpec((0, 0))
            for i in range(1, n):
                m = m * (i, 0) if i % 2 else m - (i, 0)
            return m

        timed("operators", build)
    print("-- nested parentheses (the parser reads each level once)")
    for depth in [50, 100, 190]:
        text = "(" * depth + "(1, 0)" + ")" * depth
        timed(f"parse {depth} levels", lambda: MaskSpec.parse(text), unit="us")
    print("-- stored round trips of a wide mask (10^4 layers)")
    wide = MaskSpec([(i, 0) for i in range(10000)])
    for use_json in [True, False]:
        kind = "JSON" if use_json else "MessagePack"

        def store():
            _, data = ext._export(wide, use_json=use_json)
            return ext._import(byte_repr=data, use_json=use_json)

        timed(f"store {kind}", store)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "m.qlf")

        def native():
            qv.write_qlf(path, wide)
            return qv.load_full_qlf(path)

        timed("native file write + load", native)


if __name__ == "__main__":
    main()
