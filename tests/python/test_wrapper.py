import gc
import sys
import warnings

import pytest

import quarvane
import quarvane.extension as ext

# Factories of wrapped types with `_id`, `properties` and `add_gds_property`.
FACTORIES = {
    "Rectangle": lambda: quarvane.Rectangle(corner1=(0, 0), corner2=(1, 1)),
    "Circle": lambda: quarvane.Circle(1),
    "Polygon": lambda: quarvane.Polygon([(0, 0), (1, 0), (0, 1)]),
}


@pytest.fixture(params=list(FACTORIES))
def wrapped(request):
    return FACTORIES[request.param]()


def test_id_is_a_version_4_uuid(wrapped):
    text = wrapped._id
    assert len(text) == 36 and [i for i, c in enumerate(text) if c == "-"] == [8, 13, 18, 23]
    assert text[14] == "4" and text[19] in "89ab"


def test_id_setter_forms(wrapped):
    digits = "00112233-4455-6677-8899-aabbccddeeff"
    for form in (digits, "{" + digits.upper() + "}", digits.replace("-", "")):
        wrapped._id = wrapped._id  # its own value
        wrapped._id = form
        assert wrapped._id == digits
    for bad in ("00112233-4455-66778899-aabbccddeeff", "{" + digits, digits + "0", "", digits[:-1] + "g"):
        with pytest.raises(RuntimeError, match="^invalid uuid string$"):
            wrapped._id = bad
        assert wrapped._id == digits
    with pytest.raises(TypeError):
        wrapped._id = 5
    with pytest.raises(AttributeError):
        del wrapped._id
    assert wrapped._id == digits


def test_properties_are_shared_and_copied_on_assignment(wrapped):
    p = wrapped.properties
    assert type(p) is quarvane.Properties and len(p) == 0
    assert wrapped.properties is p
    p["a"] = 1
    assert wrapped.properties["a"] == 1
    other = FACTORIES[type(wrapped).__name__]()
    other.properties = wrapped.properties
    p["a"] = 2
    assert other.properties["a"] == 1
    with pytest.raises(TypeError, match=r"^Value must be an instance of 'Properties'\.$"):
        other.properties = {"a": 1}
    with pytest.raises(AttributeError):
        del other.properties
    assert other.properties["a"] == 1


def test_add_gds_property(wrapped):
    assert wrapped.add_gds_property(1, "a") is None
    wrapped.add_gds_property(attribute=1, value="a")
    assert wrapped.properties["S_GDS_PROPERTY"] == ((1, b"a"), (1, b"a"))
    with pytest.raises(TypeError, match="set_property"):
        wrapped.add_gds_property(1, b"a")
    with pytest.raises(ValueError):
        wrapped.add_gds_property(1, "a\0b")
    with pytest.raises(OverflowError):
        wrapped.add_gds_property(2**63, "a")


def test_comparison_protocol(wrapped):
    assert (wrapped == 1) is False
    assert wrapped != "x"
    with pytest.raises(TypeError):
        wrapped < wrapped


def test_uninitialised_wrapped_objects_raise(wrapped):
    t = type(wrapped)
    bare = t.__new__(t)
    for op in (lambda o: o._id, lambda o: o.properties, str, repr, lambda o: o.add_gds_property(1, "a")):
        with pytest.raises(RuntimeError, match="not initialized"):
            op(bare)


def test_wrapper_of_a_bag_is_stable_while_alive():
    # The Python object of a bag survives as long as something holds it, then is remade.
    p = quarvane.Properties(a=1)
    q = p.copy()
    assert q is not p
    del p
    gc.collect()
    assert q.a == 1


def test_iterator_made_from_python_is_empty():
    it = ext._Iterator(1, 2, x=3)
    assert iter(it) is it
    assert list(it) == []
    assert str(it) == "Iterator" and repr(it) == "Iterator"
    bare = ext._Iterator.__new__(ext._Iterator)
    with pytest.raises(StopIteration):
        next(bare)
    assert repr(bare) == "Iterator"
    bare.__init__()
    assert list(bare) == []


def test_subclass_skipping_super_init_raises():
    class Sub(ext.Model):
        def __init__(self):
            pass

    s = Sub()
    with pytest.raises(RuntimeError, match="not initialized"):
        s._id


def test_config_dicts_own_one_reference():
    d1, d2 = {}, {}
    before = sys.getrefcount(d1)
    saved = quarvane.config.default_kwargs
    try:
        quarvane.config.default_kwargs = d1
        assert sys.getrefcount(d1) == before + 1
        quarvane.config.default_kwargs = d2
        assert sys.getrefcount(d1) == before
    finally:
        quarvane.config.default_kwargs = saved


def test_warnings_reach_python_as_runtime_warnings():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        saved = quarvane.config.grid
        quarvane.config.grid = 0
        quarvane.config.grid = saved
    assert caught and caught[0].category is RuntimeWarning
    assert caught[0].filename == __file__  # stack level 1: the caller's line


def test_reinitialising_during_argument_parsing_is_safe(wrapped):
    make = FACTORIES[type(wrapped).__name__]

    class Index:
        def __index__(self):
            wrapped.__init__(*make_args[type(wrapped).__name__])  # drops the core being changed
            return 3

    make_args = {"Rectangle": ((0, 0), (2, 2)), "Circle": (2,), "Polygon": ([(0, 0), (2, 0), (0, 2)],)}
    wrapped.add_gds_property(Index(), "a")
    assert len(wrapped.properties) == 0  # the new core has a bag of its own
    assert make() is not wrapped


def test_core_messages_that_are_not_utf8_keep_their_text(tmp_path):
    # A file name that is not UTF-8 ends up inside the core's message.
    missing = bytes(tmp_path) + b"/\xff-missing.qlf"
    with pytest.raises(RuntimeError) as caught:
        ext.load_qlf(missing)
    assert "\\xff-missing.qlf" in str(caught.value)
    assert caught.value.__context__ is None
