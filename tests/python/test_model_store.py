"""Stored forms of Python models and the model registry."""
import json

import pytest

import quarvane as qv
from quarvane import extension as ext


class WaveguideModel(ext.Model):
    def __init__(self, length=1.0, n=2.4):
        super().__init__(length=length, n=n)

    def start(self, component, frequencies, **kwargs):
        return ext.SMatrix(frequencies, {})


def round_trip(obj, use_json):
    return ext._import(byte_repr=ext._export(obj, use_json=use_json)[1], use_json=use_json)[0][0]


def test_register_model_class():
    class A(ext.Model):
        pass

    class B:
        pass

    with pytest.raises(TypeError, match="Argument 1 is not a subclass of 'Model'."):
        ext.register_model_class(A, B)
    assert ext._model_registry["A"] is A
    with pytest.raises(TypeError):
        ext.register_model_class(3)
    ext.register_model_class(ext.Model, ext.LumpedModel)
    assert ext._model_registry["LumpedModel"] is ext.LumpedModel


@pytest.mark.parametrize("use_json", [True, False])
def test_models_round_trip(use_json, tmp_path):
    ext.register_model_class(WaveguideModel)
    m = WaveguideModel(length=3.5)
    m.properties.kind = "wg"
    back = round_trip(m, use_json)
    assert type(back) is WaveguideModel and back is not m and back == m
    assert back.parametric_kwargs == {"length": 3.5, "n": 2.4} and back.properties.kind == b"wg"
    qv.write_qlf(tmp_path / "m.qlf", m, m)
    assert qv.load_full_qlf(tmp_path / "m.qlf")[0] == m


def test_unregistered_classes_and_bad_documents():
    class NeverRegisteredModel(ext.Model):
        pass

    m = NeverRegisteredModel()
    data = ext._export(m, use_json=True)[1]
    with pytest.raises(RuntimeError, match="Model class 'NeverRegisteredModel' not found in register: use the "
                                           "'register_model_class' function"):
        ext._import(byte_repr=data, use_json=True)
    ext.register_model_class(WaveguideModel)
    w = WaveguideModel()
    document = json.loads(ext._export(w, use_json=True)[1])
    body = document["data"][w._id]
    for change, message in [({"base_class": "LumpedModel"},
                             "Invalid model JSON: base_class is 'LumpedModel', but deserialized object is not a LumpedModel."),
                            ({"base_class": "Other"}, "Invalid model JSON: 'base_class' must be 'Model' or 'LumpedModel'."),
                            ({"type": 26}, "Expected type 'Model', found 'Component'.")]:
        document["data"][w._id] = dict(body, **change)
        with pytest.raises(RuntimeError, match=message):
            ext._import(byte_repr=json.dumps(document).encode(), use_json=True)
    document["data"][w._id] = {k: v for k, v in body.items() if k != "time_stepper"}
    with pytest.raises(RuntimeError, match="time_stepper"):
        ext._import(byte_repr=json.dumps(document).encode(), use_json=True)


class Fragile(ext.Model):
    refused = None

    def __init__(self, x=0):
        if x == Fragile.refused:
            raise LookupError(f"no model for {x}")
        super().__init__(x=x)


def test_constructor_errors_of_stored_classes_propagate():
    ext.register_model_class(Fragile)
    f = Fragile(x=1)
    document = json.loads(ext._export(f, use_json=True)[1])
    document["data"][f._id]["parametric_data"]["kwargs"] = [["x", {"type": "integer", "value": 7}]]
    Fragile.refused = 7
    try:
        with pytest.raises(LookupError, match="^no model for 7$"):
            ext._import(byte_repr=json.dumps(document).encode(), use_json=True)
    finally:
        Fragile.refused = None


@pytest.mark.parametrize("form", ["qlf", "json", "msgpack"])
@pytest.mark.parametrize("inside_component", [False, True])
def test_rebuild_errors_reach_the_caller_unchanged(tmp_path, form, inside_component):
    # The class's own error, not the readers' RuntimeError for damaged data.
    ext.register_model_class(Fragile)
    model = Fragile(x=3)
    stored = model
    if inside_component:
        stored = qv.Component("c", qv.basic_technology())
        stored.add_model(model)
    if form == "qlf":
        qv.write_qlf(tmp_path / "m.qlf", stored)
        load = lambda: qv.load_full_qlf(tmp_path / "m.qlf")  # noqa: E731
    else:
        data = ext._export(stored, use_json=form == "json")[1]
        load = lambda: ext._import(byte_repr=data, use_json=form == "json")  # noqa: E731
    Fragile.refused = 3
    try:
        with pytest.raises(LookupError, match="^no model for 3$"):
            load()
    finally:
        Fragile.refused = None
    assert load()  # the same data reads once the class accepts it
