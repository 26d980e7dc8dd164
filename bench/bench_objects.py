"""Object creation and Properties access rates, beside a plain dict as the reference."""
import timeit

import quarvane


def rate(stmt, setup="pass", number=200000, namespace=None):
    timer = timeit.Timer(stmt, setup, globals=namespace)
    best = min(timer.repeat(repeat=5, number=number))
    return number / best


def row(label, ours, peer=None, peer_name="dict"):
    if peer is None:
        print(f"{label:<40} {ours / 1e6:8.3f} M/s")
    else:
        print(f"{label:<40} {ours / 1e6:8.3f} M/s   {peer_name} {peer / 1e6:8.3f} M/s   ratio {ours / peer:5.2f}")


def main():
    ns = {"Properties": quarvane.Properties}
    row("Properties() (one identifier each)", rate("Properties()", namespace=ns), rate("dict()"))
    # An object with its random identifier, beside drawing one identifier from the system source.
    row("Properties() vs uuid.uuid4()", rate("Properties()", namespace=ns, number=50000),
        rate("uuid4()", "from uuid import uuid4", number=50000), "uuid4")
    row("Properties(a=1, b=2.5, c='x')", rate("Properties(a=1, b=2.5, c='x')", namespace=ns),
        rate("dict(a=1, b=2.5, c='x')"))
    setup = "p = Properties(a=1, b=2.5, c='x', d=[1, 2, 3]); d = {'a': 1, 'b': 2.5, 'c': b'x', 'd': (1, 2, 3)}"
    row("p['a'] (int)", rate("p['a']", setup, namespace=ns), rate("d['a']", setup, namespace=ns))
    row("p.a (attribute)", rate("p.a", setup, namespace=ns), rate("d['a']", setup, namespace=ns))
    row("p.get('z', 0) (missing)", rate("p.get('z', 0)", setup, namespace=ns),
        rate("d.get('z', 0)", setup, namespace=ns))
    row("p['d'] (three values to a tuple)", rate("p['d']", setup, namespace=ns), rate("d['d']", setup, namespace=ns))
    row("p['a'] = 5", rate("p['a'] = 5", setup, namespace=ns), rate("d['a'] = 5", setup, namespace=ns))
    row("p.copy()", rate("p.copy()", setup, namespace=ns), rate("d.copy()", setup, namespace=ns))
    row("list(p) (keys)", rate("list(p)", setup, namespace=ns), rate("list(d)", setup, namespace=ns))


if __name__ == "__main__":
    main()
