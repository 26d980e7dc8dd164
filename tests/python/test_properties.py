import copy
import warnings

import numpy as np
import pytest

from quarvane import Properties

KINDS = "Only objects of type int, float, str, bytes, or sequences of those can be set as properties."


def test_construction_and_access():
    p = Properties(a=1, b=b"x")
    assert len(p) == 2
    assert p["a"] == 1 and p.b == b"x"
    assert sorted(p) == ["a", "b"]
    assert "a" in p and "z" not in p


@pytest.mark.parametrize(
    "value, expected",
    [
        (3, 3), (3.0, 3.0), (True, 1), (-(2**63), -(2**63)),
        ("text", b"text"), ("ab\0cd", b"ab"), (b"a\0\xff", b"a\0\xff"), ("é", "é".encode()),
        ([7], 7), ([1, 2.5, "x"], (1, 2.5, b"x")), ([], ()), ((), ()),
        ([[1, 2]], (1, 2)), ([[1], [2, 3]], ((1,), (2, 3))), ([[1, 2], 3.5], ((1, 2), 3.5)),
        ([[]], ()), ([["a", b"b", 1.5]], (b"a", b"b", 1.5)),
        (bytearray(b"qr"), (113, 114)),  # a sequence of ints, not a bytes object
    ],
)
def test_value_conversion(value, expected):
    p = Properties()
    p["k"] = value
    got = p["k"]
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value", [{}, None, object(), [[[1]]], [None], [[1, None]], {1: 2}])
def test_unaccepted_values_leave_key_unchanged(value):
    p = Properties(k=5)
    with pytest.raises(TypeError, match=f"^{KINDS}$"):
        p["k"] = value
    with pytest.raises(TypeError, match=f"^{KINDS}$"):
        p.k = value
    assert p["k"] == 5


def test_conversion_errors_of_python_stand():
    p = Properties(k=5)
    with pytest.raises(OverflowError):
        p["k"] = 2**63
    with pytest.raises(OverflowError):
        p["k"] = [1, [2**64]]
    with pytest.raises(UnicodeEncodeError):
        p["k"] = "\ud800"

    class BadFloat:
        def __float__(self):
            raise ValueError("own error")

    with pytest.raises(TypeError, match=f"^{KINDS}$"):
        p["k"] = BadFloat()

    class BadSequence:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise LookupError("fetch failed")

    with pytest.raises(LookupError, match="fetch failed"):
        p["k"] = BadSequence()
    with pytest.raises(MemoryError):
        p["k"] = range(2**62)
    with pytest.raises(MemoryError):
        p["k"] = [range(2**62)]
    assert p["k"] == 5


def kinds(value):
    """The types of a read value, down into its arrays."""
    return [kinds(v) for v in value] if isinstance(value, tuple) else type(value)


# NumPy's scalars and arrays hold exactly what the built-in values of their kind hold.
@pytest.mark.parametrize(
    "value, expected",
    [
        (np.int64(2**53 + 1), 2**53 + 1),
        (np.int64(-(2**63)), -(2**63)),
        (np.uint64(2**63 - 1), 2**63 - 1),
        (np.int8(-7), -7),
        (np.bool_(True), 1),
        (np.float16(1.5), 1.5),
        (np.float32(0.1), 0.100000001490116119384765625),
        (np.float64(2.0), 2.0),
        (np.array(2**53 + 3), 2**53 + 3),
        (np.array(2.5, dtype=np.float32), 2.5),
        (np.array(False), 0),
        (np.array([2**53 + 1, -3], dtype=np.int64), (2**53 + 1, -3)),
        (np.array([[1, 2], [3, 4]], dtype=np.int16), ((1, 2), (3, 4))),
        (np.array([True, False]), (1, 0)),
        (np.array([1, "x", 2**62], dtype=object), (1, b"x", 2**62)),
        (np.array(["ab", "c"]), (b"ab", b"c")),
        ([np.int64(2**60 + 1), [np.uint32(5), np.float32(0.5)]], (2**60 + 1, (5, 0.5))),
    ],
    ids=repr,
)
def test_numpy_values_keep_their_kind(value, expected):
    p = Properties()
    p["k"] = value
    got = p["k"]
    assert got == expected
    assert kinds(got) == kinds(expected)


@pytest.mark.parametrize(
    "value",
    [
        1 + 1j,
        np.complex128(1 + 1j),
        np.complex64(2),
        np.array(1j),
        np.array([1 + 1j]),
        np.array([0.5 - 2j, 3 + 4j]),
        [1, np.complex64(1)],
        [[1, 1j]],
        np.array([[[5]]]),  # nested three deep, as [[[5]]]
        np.datetime64("2020-01-01"),
    ],
    ids=repr,
)
def test_complex_and_deep_numpy_values_are_refused(value):
    p = Properties(k=5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no ComplexWarning on the way to the refusal
        with pytest.raises(TypeError, match=f"^{KINDS}$"):
            p["k"] = value
    assert p["k"] == 5


def test_numpy_integers_beyond_64_bits_fail_as_python_ints_do():
    p = Properties(k=5)
    for value in (2**63 + 5, np.uint64(2**63 + 5), [np.uint64(2**64 - 1)]):
        with pytest.raises(OverflowError):
            p["k"] = value
    assert p["k"] == 5


def test_failed_construction_keeps_previous_bag():
    p = Properties(a=1)
    with pytest.raises(TypeError, match=f"^{KINDS}$"):
        p.__init__(b=2, c=None)
    assert p.a == 1 and len(p) == 1
    with pytest.raises(RuntimeError, match=r"^Only keyword arguments are allowed in initializer\.$"):
        Properties({"a": 1})


def test_reinitialising_during_a_conversion_is_safe():
    p = Properties(a=1)

    class Reinit:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            p.__init__(x=1)  # drops the bag being assigned to
            return 5

    p["k"] = Reinit()
    p.k = Reinit()
    assert p == Properties(x=1)


def test_keys_must_be_str():
    p = Properties(a=1)
    for op in (lambda: p[1], lambda: p.__setitem__(1, 2), lambda: p.__delitem__(b"a")):
        with pytest.raises(TypeError, match=r"^Property keys must be of type 'str'\.$"):
            op()


def test_missing_keys():
    p = Properties(a=1)
    with pytest.raises(KeyError, match="Key not found in properties."):
        p["b"]
    with pytest.raises(KeyError, match="Key not found in properties."):
        p.b
    assert p.get("b") is None
    assert p.get("b", 7) == 7
    assert p.get(key="a") == 1
    with pytest.raises(ValueError):
        p.get("a\0b")
    del p["b"]
    del p.b
    del p["a"]
    assert len(p) == 0


def test_keys_hide_methods():
    p = Properties()
    p.keys = 1
    p["get"] = 3
    assert p.keys == 1 and p.get == 3
    del p.get
    assert p.get("keys") == 1


def test_keys_snapshot_and_iterator_type():
    p = Properties(a=1, b=2)
    it = p.keys()
    assert type(it).__name__ == "_Iterator" and iter(it) is it
    p["c"] = 3
    assert sorted(it) == ["a", "b"]
    with pytest.raises(StopIteration):
        next(it)


def test_nul_in_key_is_cut():
    p = Properties()
    p["ab\0cd"] = 1
    assert list(p) == ["ab"] and p.ab == 1


def test_equality_and_hash():
    assert Properties(a=1) == Properties(a=1)
    assert Properties(a=1) != Properties(a=1.0)
    assert Properties(a=1) != {"a": 1}
    assert not (Properties(a=1) == 1)
    with pytest.raises(TypeError):
        Properties() < Properties()
    with pytest.raises(TypeError):
        hash(Properties())
    nan = Properties(a=float("nan"))
    assert nan != nan.copy()


def test_text_forms():
    assert str(Properties()) == "Properties with 0 values"
    assert repr(Properties()) == "Properties()"
    assert str(Properties(a=1)) == "Properties with 1 value"
    assert repr(Properties(a=[1.0, "q\"\n"])) == 'Properties(**{"a": [1, b"q\\"\\x0a"]})'
    assert repr(Properties(a=[[1, 2]])) == 'Properties(**{"a": [1, 2]})'
    assert repr(Properties(a=[[1], [2]])) == 'Properties(**{"a": [[1], [2]]})'
    assert repr(Properties(a=[])) == 'Properties(**{"a": []})'


@pytest.mark.parametrize("make", [lambda p: p.copy(), copy.copy, copy.deepcopy, lambda p: p.__deepcopy__({})])
def test_copies_are_independent(make):
    p = Properties(a=[1, 2])
    q = make(p)
    assert q == p and q is not p
    q["a"] = 3
    assert p["a"] == (1, 2)


def test_add_gds_property_chains():
    p = Properties()
    assert p.add_gds_property(5, "v") is p
    assert p["S_GDS_PROPERTY"] == (5, b"v")
    assert p.add_gds_property(attribute=6, value=b"w") is p
    assert p["S_GDS_PROPERTY"] == ((5, b"v"), (6, b"w"))
    p.add_gds_property(0, "a\0b")
    assert p["S_GDS_PROPERTY"][2] == (0, b"a")


def test_add_gds_property_errors():
    p = Properties()
    with pytest.raises(ValueError, match=r"^Argument 'attribute' cannot be negative\.$"):
        p.add_gds_property(-1, "v")
    with pytest.raises(TypeError, match=r"^Argument 'value' must be a str or bytes instance\.$"):
        p.add_gds_property(1, 2)
    with pytest.raises(OverflowError):
        p.add_gds_property(2**64, "v")
    with pytest.raises(TypeError):
        p.add_gds_property("1", "v")
    assert len(p) == 0


def test_uninitialised_bag_never_crashes():
    p = Properties.__new__(Properties)
    for op in (len, str, repr, list, lambda q: q["a"], lambda q: q.__setitem__("a", 1), lambda q: q.keys(),
               lambda q: q.copy(), lambda q: q.get("a"), lambda q: q == Properties()):
        with pytest.raises(RuntimeError, match="not initialized"):
            op(p)
    with pytest.raises(RuntimeError):
        p.a = 1
    with pytest.raises(AttributeError):
        p.missing
    assert p.add_gds_property(1, "x") is p  # makes the bag
    assert len(p) == 1
