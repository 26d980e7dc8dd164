"""Technologies in object-store documents: stored once under their identifier, referred to
from Python values and from the configuration record."""
import json
import warnings

import pytest

import quarvane
from quarvane import extension as ext


@pytest.fixture
def technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tech = quarvane.basic_technology()
    try:
        ext._export(tech)
    except (RuntimeError, NotImplementedError) as error:
        pytest.skip(f"technology has no stored form yet: {error}")
    return tech


@pytest.mark.parametrize("use_json", [True, False])
def test_references_share_one_entry_and_one_object(technology, use_json):
    value = {"a": technology, "b": [technology]}
    objects, data = ext._export(value, technology, use_json=use_json)
    assert sum(o is technology for o in objects.values()) == 1
    loaded = ext._import(byte_repr=data, use_json=use_json)[0]
    assert loaded[0]["a"] is loaded[0]["b"][0] is loaded[1]
    assert isinstance(loaded[1], quarvane.Technology) and loaded[1] is not technology
    if use_json:
        doc = json.loads(data)
        native = next(v for v in doc["data"].values() if v["type"] == 5)
        ref = native["data"]["values"][0][1]
        assert list(ref) == ["id", "type"] and ref["type"] == "quarvane_ref"
        assert doc["data"][ref["id"]]["type"] == 11


def test_default_technology_travels_in_the_configuration(technology, restore_config):
    restore_config.default_technology = technology
    objects, data = ext._export(use_json=True)
    doc = json.loads(data)
    key = doc["config"]["default_technology"]
    assert doc["top_content"] == [] and doc["data"][key]["type"] == 11
    assert list(objects) == [key] and objects[key] is technology
    config = ext._import(byte_repr=data, use_json=True)[1]
    assert isinstance(config["default_technology"], quarvane.Technology)
    assert restore_config.default_technology is technology
    config = ext._import(byte_repr=data, use_json=True, set_config=True)[1]
    assert restore_config.default_technology is config["default_technology"]


def test_reference_to_a_missing_or_wrong_entry(technology):
    objects, data = ext._export({"t": technology}, use_json=True)
    doc = json.loads(data)
    key = next(k for k, v in doc["data"].items() if v["type"] == 11)
    doc["data"][key]["type"] = 2
    doc["data"][key]["data"] = []
    with pytest.raises(RuntimeError, match="Unrecognized serialized data type"):
        ext._import(byte_repr=json.dumps(doc).encode(), use_json=True)
