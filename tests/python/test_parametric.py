"""Parametric recipes seen through an owner type (a technology): the three attributes, copies,
equality and the stored forms."""
import copy
import json

import pytest

import quarvane as q
import quarvane.extension as ext

RV = q.RandomVariable


def make_owner():
    try:
        return q.Technology("t", "1", {}, {}, {}, {})
    except (NotImplementedError, TypeError):
        pass
    try:
        return q.basic_technology()
    except NotImplementedError:
        pytest.skip("no owner type of parametric recipes is available yet")


@pytest.fixture
def owner():
    return make_owner()


def test_new_owner_has_an_empty_recipe(owner):
    owner.parametric_function = None
    owner.parametric_kwargs = None
    owner.random_variables = None
    assert owner.parametric_function is None
    kwargs = owner.parametric_kwargs
    assert kwargs == {}
    kwargs["a"] = 1  # not stored: the next read gives another empty dictionary
    assert owner.parametric_kwargs == {} and owner.parametric_kwargs is not kwargs
    assert owner.random_variables == []


def test_parametric_function(owner):
    owner.parametric_function = "make"
    assert owner.parametric_function == "make"
    sub = type("Name", (str,), {})("sub")
    owner.parametric_function = sub
    assert owner.parametric_function is sub
    with pytest.raises(TypeError, match="'parametric_function' must be a string or None."):
        owner.parametric_function = 5
    assert owner.parametric_function is sub
    owner.parametric_function = None
    assert owner.parametric_function is None


def test_parametric_kwargs(owner):
    d = {"w": 1}
    owner.parametric_kwargs = d
    assert owner.parametric_kwargs is d  # stored itself, not a copy
    owner.parametric_kwargs["h"] = 2
    assert d == {"w": 1, "h": 2}
    empty = {}
    owner.parametric_kwargs = empty
    assert owner.parametric_kwargs is empty
    owner.parametric_kwargs = {"w": 1}
    with pytest.raises(TypeError, match="Value assigned to 'parametric_kwargs' must be a dictionary."):
        owner.parametric_kwargs = 5
    assert owner.parametric_kwargs == {}  # the rejected value leaves no arguments


def test_random_variables(owner):
    v = RV("w", value=1, stdev=0.1)
    owner.random_variables = (v,)
    listed = owner.random_variables
    assert type(listed) is list and listed == [v] and listed[0] is v
    assert v.parent is owner
    other = make_owner()
    other.random_variables = [v]
    assert v.parent is None  # cleared by the assignment until the new owner's list is read
    other.random_variables
    assert v.parent is other
    owner.random_variables = []
    assert owner.random_variables == [] and owner.random_variables is not owner.random_variables


@pytest.mark.parametrize(
    "value, message",
    [
        (["a"], "Items in 'random_variables' must be instances of RandomVariable."),
        (5, "Value assigned to 'random_variables' must be an iterable of RandomVariable instances."),
    ],
)
def test_random_variables_errors(owner, value, message):
    owner.random_variables = [RV("w", value=1)]
    with pytest.raises(TypeError) as info:
        owner.random_variables = value
    assert str(info.value) == message
    assert owner.random_variables == []


def test_stored_list_with_a_foreign_item(owner):
    owner.random_variables = [RV("w", value=1)]
    owner.random_variables.append("x")
    with pytest.raises(TypeError, match=r"Item 'random_variables\[1\]' is not a RandomVariable instance."):
        owner.random_variables


def recipe_owner(function="make", kwargs=None, variables=None):
    o = make_owner()
    o.parametric_function = function
    o.parametric_kwargs = kwargs
    o.random_variables = variables
    return o


@pytest.mark.parametrize(
    "a, b, equal",
    [
        ({"kwargs": {"a": 1, "b": 2}}, {"kwargs": {"a": 1, "b": 2}}, True),
        ({"kwargs": {"a": 1, "b": 2}}, {"kwargs": {"b": 2, "a": 1}}, False),  # insertion order counts
        ({"kwargs": {"a": 1}}, {"kwargs": {"a": 1.0}}, False),  # value types count
        ({"function": "f"}, {"function": None}, False),
        ({"function": "f"}, {"function": "g"}, False),
        ({"variables": [RV("w", value=1)]}, {"variables": [RV("w", value=1)]}, True),
        ({"variables": [RV("w", value=1)]}, {"variables": [RV("w", value=2)]}, False),
    ],
)
def test_recipe_equality(a, b, equal):
    # Owners alike in everything but their recipes: the recipe decides their equality.
    first = recipe_owner(**a)
    second = recipe_owner(**b)
    assert (first == second) is equal
    assert (first != second) is not equal


def test_shallow_copy_shares_the_keyword_dictionary(owner):
    owner.parametric_kwargs = {"w": 1}
    twin = copy.copy(owner)
    twin.parametric_kwargs["h"] = 2
    assert owner.parametric_kwargs == {"w": 1, "h": 2}


def test_deep_copy_copies_the_keyword_dictionary(owner):
    inner = [1, 2]
    owner.parametric_kwargs = {"w": inner}
    owner.random_variables = [RV("v", values=[1, 2])]
    twin = copy.deepcopy(owner)
    assert twin.parametric_kwargs == {"w": [1, 2]} and twin.parametric_kwargs["w"] is not inner
    assert twin.random_variables == owner.random_variables
    assert twin.random_variables[0] is not owner.random_variables[0]


def test_qlf_round_trip(owner, tmp_path):
    owner.parametric_function = "make"
    owner.parametric_kwargs = {"b": 1, "a": [2.5, "x"]}
    owner.random_variables = [RV("w", value=0.5, stdev=0.1), RV("g", values=(1, 2))]
    path = tmp_path / "t.qlf"
    q.write_qlf(path, owner)
    (back,) = q.load_full_qlf(path)
    assert back.parametric_function == "make"
    assert list(back.parametric_kwargs.items()) == [("b", 1), ("a", [2.5, "x"])]
    assert back.random_variables == owner.random_variables
    assert back.random_variables[0].parent is back


def test_qlf_round_trip_of_an_empty_recipe(owner, tmp_path):
    owner.parametric_function = None
    owner.parametric_kwargs = None
    owner.random_variables = None
    path = tmp_path / "t.qlf"
    q.write_qlf(path, owner)
    (back,) = q.load_full_qlf(path)
    assert back.parametric_function is None and back.parametric_kwargs == {} and back.random_variables == []


def test_json_round_trip(owner):
    owner.parametric_function = "make"
    owner.parametric_kwargs = {"b": 1, "a": 2}
    owner.random_variables = [RV("w", value=0.5, stdev=0.1)]
    objects, data = ext._export(owner, use_json=True)
    document = json.loads(data)
    recipe = document["data"][owner._id]["parametric_data"]
    assert recipe["function"] == "make"
    assert [pair[0] for pair in recipe["kwargs"]] == ["b", "a"]
    assert recipe["random_variables"][0]["name"] == "w"
    loaded, _ = ext._import(byte_repr=data, use_json=True)
    back = loaded[0]
    assert back.parametric_function == "make"
    assert list(back.parametric_kwargs) == ["b", "a"]
    assert back.random_variables == owner.random_variables


def test_json_recipe_forms(owner):
    owner.parametric_function = "make"
    owner.parametric_kwargs = {"w": 1}
    objects, data = ext._export(owner, use_json=True)
    document = json.loads(data)
    recipe = document["data"][owner._id]["parametric_data"]
    # A function that is not a string reads back as none; kwargs given as an object of pairs.
    recipe["function"] = 5
    recipe["kwargs"] = {"ignored": recipe["kwargs"][0]}
    loaded, _ = ext._import(byte_repr=json.dumps(document).encode(), use_json=True)
    assert loaded[0].parametric_function is None
    assert loaded[0].parametric_kwargs == {"w": 1}
    del recipe["kwargs"]
    with pytest.raises(Exception):
        ext._import(byte_repr=json.dumps(document).encode(), use_json=True)


def test_json_refuses_keys_that_are_not_strings(owner):
    owner.parametric_kwargs = {1: 2}
    with pytest.raises(Exception):
        ext._export(owner, use_json=True)
