"""MaskSpec: constructor, normalisation seen from Python, attributes, operators, parse and
format, copies and stored forms."""
import copy
import warnings

import numpy as np
import pytest

import quarvane as qv
from quarvane import extension as ext

MaskSpec = ext.MaskSpec
L1, L2, L3 = MaskSpec((1, 0)), MaskSpec((2, 0)), MaskSpec((3, 0))


def test_default_is_the_bounds_mask():
    m = MaskSpec()
    assert (m.operation, m.dilation, m.layer, m.operand1, m.operand2) == ("+", 0.0, None, [], [])
    assert list(m.translation) == [0.0, 0.0]
    assert m.get_layers() == set()
    assert MaskSpec(operation="*", dilation=0.5, translation=(1, 2)) == m
    assert MaskSpec(translation="not examined") == m
    with pytest.raises(ValueError, match=r"^Argument 'operation' must be one of '\+', '\*', '-', or '\^'\.$"):
        MaskSpec(operation="x")
    for bad in ["", "++"]:
        with pytest.raises(ValueError):
            MaskSpec((1, 0), operation=bad)


def test_operand_forms():
    assert MaskSpec(None, (1, 0), "-") == MaskSpec([], (1, 0), "-")
    single = MaskSpec((1, 0), dilation=0.29)
    assert single.layer == (1, 0)
    assert single.dilation == 28999 / 100000
    single.dilation = 0.29
    assert single.dilation == 0.29
    # A pair of layers or of masks is a list of operands; a pair of ints is one layer.
    assert MaskSpec(((1, 0), (2, 0))).operand1 == [L1, L2]
    assert MaskSpec([L1, L2]).operand1 == [L1, L2]
    assert MaskSpec((L1, L2)).operand1 == [L1, L2]
    assert MaskSpec([1, 0]).layer == (1, 0)
    with pytest.raises(TypeError, match="^Operands must be either a layer, a MaskSpec, or an iterable of those.$"):
        MaskSpec(5)
    with pytest.raises(TypeError, match="^All items in 'operands' must be MaskSpec instances or layers.$"):
        MaskSpec([(1, 0), 5])


@pytest.mark.parametrize(
    "translation, error, message",
    [
        ((1, "x"), RuntimeError, "Error parsing item 'translation[1]'."),
        (5, TypeError, "'translation' must be a sequence of 2 numbers."),
        ((1, 2, 3), TypeError, "'translation' must be a sequence of 2 numbers."),
    ],
)
def test_bad_translations(translation, error, message):
    m = MaskSpec((1, 0))
    with pytest.raises(error) as info:
        MaskSpec((1, 0), translation=translation)
    assert str(info.value) == message
    with pytest.raises(error):
        m.translation = translation
    assert list(m.translation) == [0, 0]


def test_translation_setter_and_copies_of_attributes():
    m = MaskSpec([(1, 0), (2, 0)])
    with pytest.raises(TypeError, match=r"^'translation' cannot be 'None'\.$"):
        m.translation = None
    m.translation = 1 + 2j
    assert list(m.translation) == [1.0, 2.0]
    array = m.translation
    array[0] = 7
    assert m.translation[0] == 1.0
    first, second = m.operand1, m.operand1
    assert first[0] is not second[0] and first == second
    first[0].dilation = 3
    assert m.operand1[0].dilation == 0.0
    with pytest.raises(TypeError):
        del m.operand1
    with pytest.raises(AttributeError):
        m.layer = (1, 0)


def test_setters_renormalise():
    m = MaskSpec([(1, 0), (2, 0)])
    m.operand1 = [(1, 0)]
    assert m.layer == (1, 0)
    # A layer mask stays a layer mask whatever is stored in its operation and operands.
    m.operation = "-"
    assert m.operation == "-"
    assert m == MaskSpec((1, 0))
    assert (m - (2, 0)).operand2 == [L2]
    bounds = MaskSpec()
    bounds.dilation = 1.0
    assert bounds.dilation == 0.0
    bounds.translation = (1, 2)
    assert list(bounds.translation) == [1.0, 2.0]
    with pytest.raises(ValueError):
        bounds.operation = "/"
    with pytest.raises(TypeError):
        bounds.operation = 1


def test_text_forms():
    assert repr(L1) == "MaskSpec((1, 0))"
    m = MaskSpec((1, 0), dilation=-0.05, translation=(2, 0))
    assert repr(m) == "MaskSpec((1, 0), dilation=-0.05, translation=(2, 0))"
    assert str(m) == "(1, 0)**(-0.05)@(2, 0)"
    assert repr(L1 + L2) == "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+')"
    assert str(L1 - (L2 + L3)) == "(1, 0) - ((2, 0) + (3, 0))"
    assert str((L1 + L2) * L3) == "((1, 0) + (2, 0)) * (3, 0)"
    assert str(-MaskSpec((0, 0)) * (10, 0)) == "(() - (0, 0)) * (10, 0)"


def test_operators():
    assert (1, 0) + L2 == L1 + (2, 0) == MaskSpec([(1, 0), (2, 0)])
    abc = L1 - L2 - L3
    assert abc.operand1 == [L1] and abc.operand2 == [L2, L3]
    nested = (L1 * L2) * L3
    assert nested.operand1 == [L1 * L2] and nested.operand2 == [L3]
    assert (L1 ^ L2).operation == "^"
    assert L1 ** 0.1 ** 1 == MaskSpec((1, 0), dilation=0.1)
    merged = (L1 ** 0.1) ** 0.2
    assert merged.layer == (1, 0) and merged.dilation == 30000 / 100000
    wrapped = (L1 ** 0.1) ** -0.2
    assert wrapped.layer is None and wrapped.dilation == -0.2 and wrapped.operand1 == [L1 ** 0.1]
    assert MaskSpec() ** 1 != MaskSpec()  # the power path keeps a bounds mask's dilation
    for value in [L1, MaskSpec((1, 0), dilation=0.1, translation=(1, 2)), L1 + L2]:
        assert -(-value) == value
    assert -(MaskSpec() - L1) == L1
    assert -((MaskSpec() - (L1 + L2)) ** 0.1) == (L1 + L2) ** -0.1
    operands = [L1, L2]
    _ = L1 + L2
    assert operands == [L1, L2] and L1.layer == (1, 0)


@pytest.mark.parametrize(
    "expression, message",
    [
        (lambda: L1 + 5, "Operation can only be performed between MaskSpec instances and layers."),
        (lambda: L1 * [1, 2, 3], "Operation can only be performed between MaskSpec instances and layers."),
        (lambda: L1 + [(1, 0), (2, 0)], "Operation can only be performed between MaskSpec instances and layers."),
        (lambda: 5 - L1, "Operation can only be performed between MaskSpec instances and layers."),
        (lambda: 2 ** L1, "Dilation operation can only be performed between MaskSpec instances and a number."),
        (lambda: L1 ** "x", "Dilation operation can only be performed between MaskSpec instances and a number."),
    ],
)
def test_operator_errors(expression, message):
    with pytest.raises(RuntimeError) as info:
        expression()
    assert str(info.value) == message


def test_unsupported_operations():
    for op in [lambda: L1 & L2, lambda: L1 | L2, lambda: ~L1, lambda: L1 / L2, lambda: L1 @ L2, lambda: L1 < L2]:
        with pytest.raises(TypeError):
            op()
    with pytest.raises(TypeError):
        hash(L1)
    assert (L1 == 5) is False


def test_layers_and_translation_queries():
    m = (L1 + L2 - L1) * MaskSpec([MaskSpec((4, 0), translation=(0, 0.001))])
    assert m.get_layers() == {(1, 0), (2, 0), (4, 0)}
    assert m.uses_translation()
    assert not (L1 + L2).uses_translation()
    assert not MaskSpec().uses_translation()


def test_copies():
    m = L1 + L2
    m.properties.p = 3
    for c in [m.copy(), copy.copy(m), copy.deepcopy(m), m.__deepcopy__({}, extra=1)]:
        assert c == m and c._id != m._id and c.properties.p == 3


@pytest.mark.parametrize(
    "text, expression",
    [
        ("", "()"),
        ("  ", "()"),
        ("( )", "()"),
        ("(1,0)* *0.5", "(1, 0)**0.5"),
        ("-(0, 0) * (10, 0)", "(() - (0, 0)) * (10, 0)"),
        ("(1, 0) + (2, 0) + (1, 0)", "(1, 0) + (2, 0)"),
        ("((1, 0)**0.1)**-0.1", "((1, 0)**0.1)**(-0.1)"),
        ("((1, 0)**0.1)**0.1", "(1, 0)**0.2"),
        ("(1, 0)@(1, 2)**0.1", "(1, 0)**0.1@(1, 2)"),
    ],
)
def test_parse(text, expression):
    assert str(MaskSpec.parse(text)) == expression


@pytest.mark.parametrize(
    "text, position",
    [("(1, 0) +", 8), ("foo", 1), ("  foo", 3), ("(1, 0)**0.1**0.2", 12), ("(1, 0) * 2", 8)],
)
def test_parse_errors(text, position):
    with pytest.raises(RuntimeError) as info:
        MaskSpec.parse(text)
    assert str(info.value) == f"Failed parsing expression <{text}> at position {position}."


def test_parse_and_format_arguments():
    with pytest.raises(TypeError, match="^Argument 'technology' must be a Technology instance.$"):
        MaskSpec.parse("(1, 0)", technology=5)
    with pytest.raises(TypeError, match="^Argument 'technology' must be a Technology instance.$"):
        L1.format(technology=5)
    m = MaskSpec.parse("(0, 0) * (1, 0)")
    assert m.format({(0, 0): "A", (1, 0): "B"}) == "'A' * 'B'"
    assert m.format(layer_names={(1, 0): "B"}, technology=5) == "(0, 0) * 'B'"
    assert L1.format({(1, 0): "first", (1, 2**32): "second"}) == "'first'"
    assert L1.format({(1, 2**32): "second", (1, 0): "first"}) == "'second'"
    with pytest.raises(TypeError, match="^Argument 'layer_names' must be a dictionary.$"):
        L1.format([])
    with pytest.raises(TypeError, match="^Argument 'layer_names' must be a dictionary mapping"):
        L1.format({(1, 0): 5})
    with pytest.raises(TypeError, match="^Argument 'layer_names' must be a dictionary mapping"):
        L1.format({1: "a"})
    for key, index in [((-1, 0), 0), ((1, -1), 1), ((1.5, 0), 0)]:
        with pytest.raises(RuntimeError) as info:
            L1.format({key: "a"})
        assert str(info.value) == f"Error converting item {index} from layer sequence to positive integer."


def test_deep_and_wide_masks_stay_within_limits():
    deep = L1
    with pytest.raises(RuntimeError, match="nesting exceeds the limit"):
        for i in range(1000):
            deep = deep * (i + 2, 0)
    assert "(" in str(deep)
    with pytest.raises(RuntimeError):
        MaskSpec.parse("(" * 500 + "(1, 0)" + ")" * 500)
    wide = MaskSpec.parse(" + ".join(f"({i}, 0)" for i in range(5000)))
    assert len(wide.operand1) == 5000
    assert MaskSpec.parse(str(wide)) == wide


@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip(use_json):
    m = (L1 + L2) ** 0.1 - MaskSpec((3, 0), translation=(1, 2))
    m.properties.x = 5
    _, data = ext._export(m, use_json=use_json)
    (back,), _ = ext._import(byte_repr=data, use_json=use_json)
    assert back == m and back.properties.x == 5
    assert str(back) == str(m)


def test_native_file_round_trip(tmp_path):
    m = -(L1 + L2) ^ MaskSpec((3, 0), dilation=-0.05)
    path = tmp_path / "m.qlf"
    qv.write_qlf(path, m)
    (back,) = qv.load_full_qlf(path)
    assert back == m
    assert str(back) == str(m)


# ---- Layer names through a technology ---------------------------------------------------


@pytest.fixture
def technology():
    return qv.basic_technology()


def test_names_in_parse_format_and_operators(technology):
    slab, core = technology.layers["SLAB"].layer, technology.layers["WG_CORE"].layer
    text = "('SLAB' - 'WG_CORE') * (9, 10)"
    m = MaskSpec.parse(text, technology)
    assert m == (MaskSpec(slab) - core) * (9, 10)
    assert m.format(technology=technology) == text
    with pytest.raises(RuntimeError) as info:
        MaskSpec.parse("'NOPE' + (1, 0) + foo", technology)
    assert str(info.value) == f"LayerSpec name 'NOPE' not found in technology '{technology.name}'."


def test_format_prefers_first_name_in_byte_order(technology):
    layer = technology.layers["SLAB"].layer
    technology.add_layer("AAA", ext.LayerSpec(layer, "alias"))
    assert MaskSpec(layer).format(technology=technology) == "'AAA'"


def test_names_in_the_default_technology():
    """In a fresh interpreter, so that installing the default technology stays there."""
    import subprocess
    import sys

    code = (
        "import warnings\n"
        "import quarvane as qv\n"
        "M = qv.MaskSpec\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    plain = M.parse('(1, 0) + (2, 0)')\n"
        "    print(len(caught))\n"
        "    text = \"('SLAB' - 'WG_CORE') * (9, 10)\"\n"
        "    m = M.parse(text)\n"
        "    print(len(caught), m.format() == text, str(m))\n"
        "    print(M('SLAB') + 'WG_CORE', 'SLAB' - M((2, 0)), qv.LayerSpec('SLAB', 'x').layer)\n"
        "    try:\n"
        "        qv.LayerSpec('NOPE', 'x')\n"
        "    except ValueError as e:\n"
        "        print(e)\n"
        "    try:\n"
        "        M(['SLAB', 'NOPE'])\n"
        "    except TypeError as e:\n"
        "        print(e)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "0",
        "1 True ((3, 0) - (2, 0)) * (9, 10)",
        "(3, 0) + (2, 0) (3, 0) - (2, 0) (3, 0)",
        "Layer name not found in technology.",
        "All items in 'operands' must be MaskSpec instances or layers.",
    ]


def test_repeated_dilation_keeps_its_sign():
    # Three dilations of 40000000 km each pass the end of the database range together; the
    # sums stay at the end of the range (about 9.2e13 micrometres) with their sign.
    grown, shrunk = MaskSpec((1, 0)), MaskSpec((1, 0))
    for _ in range(3):
        grown, shrunk = grown ** 4e13, shrunk ** -4e13
    assert grown.dilation > 9e13 and shrunk.dilation < -9e13
    nested = MaskSpec([MaskSpec((1, 0), translation=(4e13, -4e13))], translation=(4e13, -4e13))
    assert list(nested.translation) == [8e13, -8e13]
    nested = MaskSpec([nested], translation=(4e13, -4e13))
    assert nested.translation[0] > 9e13 and nested.translation[1] < -9e13
