import copy
import math

import numpy as np
import pytest

import quarvane.extension as q


def test_call_forms():
    e = q.Expression("u", "2 * u")
    assert e(1.5) == 3.0 and isinstance(e(1.5), float)
    assert e(u=1.5) == 3.0
    assert e() == 0.0
    chain = q.Expression("u", [("a", 2), ("b", "u^(a - 1)"), "a * b"])
    result = chain(3)
    assert result.dtype == np.float64
    assert list(result) == [2.0, 3.0, 6.0]
    assert chain.expressions == [("a", 2.0), ("b", "u^(a - 1)"), ("unnamed_2", "a * b")]
    assert chain.parameters == ["u"]
    assert str(chain) == "a = 2\nb = u^(a - 1)\nunnamed_2 = a * b"
    assert repr(chain) == ('Expression(parameter=u, expression=[("a", 2), ("b", "u^(a - 1)"), '
                           '("unnamed_2", "a * b")])')


def test_two_parameters_and_call_errors():
    e = q.Expression(("x", "y"), ["sqrt(x^2 + y^2)", "atan2(y, x)"])
    r, t = e(1, -1)
    assert r == pytest.approx(math.sqrt(2)) and t == pytest.approx(-math.pi / 4)
    assert repr(e).startswith("Expression(parameter=[x, y], ")
    with pytest.raises(RuntimeError, match="Expression has only 2 parameters, but 3 arguments were provided."):
        e(1, 2, 3)
    with pytest.raises(KeyError, match="Parameter 'x' is already set."):
        e(1, x=2)
    with pytest.raises(KeyError, match="'z' is not a valid parameter name."):
        e(z=1)
    with pytest.raises(TypeError, match="Keyword argument values must be floats."):
        e(y="a")
    empty = q.Expression([], "1 + 1")
    assert empty() == 2.0
    with pytest.raises(RuntimeError, match="only 0 parameters"):
        empty(1)
    assert list(q.Expression("u", [])()) == []


@pytest.mark.parametrize(
    "parameter, expression, error, message",
    [
        (5, "u", TypeError, "Argument 'parameter' must be a string or sequence of strings."),
        (["x", 1], "x", TypeError, r"Item 'parameter\[1\]' is not a string."),
        ("u", ("a", "b", "c"), TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        ("u", 2.0, TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        ("u", (1, "u"), TypeError, "Expression tuples must contain a name string as first item."),
        ("u", ("a", None), TypeError, "second item"),
        ("u", "2 * v", RuntimeError, r'Compilation error near position 5 in expression "2 \* v".'),
    ],
)
def test_constructor_errors(parameter, expression, error, message):
    with pytest.raises(error, match=message):
        q.Expression(parameter, expression)


@pytest.mark.parametrize(
    "text, value",
    [
        ('"1^" * 9000 + "u"', 1.0),
        ('"1^" * 400000 + "u"', None),
        ('"u^" * 400000 + "2"', None),
        ('"1+" * 400000 + "u"', None),
        ('"2^-" * 400000 + "u"', None),
    ],
)
def test_tall_expressions_are_refused_without_exhausting_the_stack(text, value):
    # A tree built past the height limit and released recursively would take the interpreter along.
    import subprocess
    import sys

    code = f"""
import quarvane.extension as q
try:
    print(q.Expression("u", {text})(3))
except RuntimeError as error:
    assert str(error).startswith("Compilation error near position "), str(error)[:200]
    print("refused")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == ("refused" if value is None else repr(value))


def test_failed_init_keeps_the_previous_expression():
    e = q.Expression("u", "u + 1")
    with pytest.raises(RuntimeError):
        e.__init__("u", "w")
    assert e(1) == 2.0


def test_equality_copies_and_identity():
    a = q.Expression("u", [("v", "2 * u")])
    b = q.Expression("u", ("v", "2 * u"))
    assert a == b and not (a != b)
    assert q.Expression("u", ("v", "1 + 1")) != q.Expression("t", ("v", "1 + 1"))
    assert (a == 5) is False
    with pytest.raises(TypeError):
        hash(a)
    a(3)
    for c in (a.copy(), copy.copy(a), copy.deepcopy(a)):
        assert c == a and c is not a and c._id != a._id
        c(10)
        assert a(3) == 6.0
    a._id = "12345678-1234-5678-1234-567812345678".upper()
    assert a._id == "12345678-1234-5678-1234-567812345678"
    with pytest.raises(RuntimeError, match="invalid uuid string"):
        a._id = "xyz"
    nan = q.Expression("u", [("c", float("nan"))])
    assert nan == nan
    assert nan != q.Expression("u", [("c", float("nan"))])


def test_stored_forms_round_trip(tmp_path):
    e = q.Expression(("x", "y"), [("r", "sqrt(x^2 + y^2)"), ("k", 0.5)])
    e.properties["note"] = [1, 2.5]
    for use_json in (True, False):
        back = q._import(byte_repr=q._export(e, use_json=use_json)[1], use_json=use_json)[0][0]
        assert back == e and back is not e
        assert back(3, 4)[0] == 5.0
        assert back.properties["note"] == e.properties["note"]
    name = tmp_path / "e.qlf"
    q.write_qlf(name, e)
    (loaded,) = q.load_full_qlf(name)
    assert isinstance(loaded, q.Expression) and loaded == e
