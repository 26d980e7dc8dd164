import warnings

import pytest
import simvra

import quarvane
import quarvane.extension as ext


def technology(medium, **kwargs):
    return quarvane.Technology("T", "1", {"A": quarvane.LayerSpec((1, 0), "A")}, [], {}, medium, **kwargs)


def json_round_trip(objects, use_json=True):
    _, data = ext._export(*objects, use_json=use_json)
    loaded, _ = ext._import(byte_repr=data, set_config=False, use_json=use_json)
    return loaded


@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip_keeps_media_and_drops_vkd_id(use_json):
    optical = simvra.Medium(permittivity=2.25, name="glass")
    electrical = simvra.LossyMetalMedium(conductivity=3.0)
    t = technology({"optical": optical, "electrical": electrical}, connections=[((2, 0), (1, 0))])
    t._vkd_id = "store-key"
    exported, data = ext._export(t, use_json=use_json)
    assert list(exported) == ["store-key"]
    loaded, _ = ext._import(byte_repr=data, set_config=False, use_json=use_json)
    (back,) = loaded
    assert back == t and back is not t
    assert back._vkd_id == ""
    assert back.background_medium == {"optical": optical, "electrical": electrical}
    assert back.connections == [((1, 0), (2, 0))]


def test_native_file_round_trip(tmp_path):
    import subprocess
    import sys

    # A fresh interpreter whose default technology (stored with the file's configuration) is
    # the technology itself.
    code = (
        "import sys, quarvane, quarvane.extension as ext, simvra\n"
        "medium = simvra.Medium(permittivity=4.0)\n"
        "t = quarvane.Technology('T', '1', {'A': quarvane.LayerSpec((1, 0), 'A')}, [], {}, medium)\n"
        "t.add_layer('B', t._layers['A'])\n"
        "quarvane.config.default_technology = t\n"
        "ext.write_qlf(sys.argv[1], t)\n"
        "(back,) = ext.load_qlf(sys.argv[1], set_config=False)['technologies']\n"
        "print(back == t, back is t, back._layers['A'] is back._layers['B'],\n"
        "      back.get_background_medium('electrical') == medium)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "t.qlf")], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "False", "True", "True"]


def test_technology_with_only_an_electrical_medium():
    medium = simvra.Medium(permittivity=3.0)
    t = technology({"electrical": medium})
    assert t.background_medium == {"electrical": medium}
    (back,) = json_round_trip([t])
    assert back.background_medium == {"electrical": medium}
    assert "- Optical: None" in repr(back)


def test_media_compare_by_serialised_content():
    a = technology(simvra.Medium(permittivity=2.0))
    b = technology(simvra.Medium(permittivity=2.0))
    c = technology(simvra.Medium(permittivity=2.5))
    assert a == b and a != c


def test_dictionary_keys_are_checked():
    medium = simvra.Medium()
    t = technology(medium)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t.background_medium = {"optical": medium, 7: medium}
    assert [str(w.message) for w in caught] == [
        "Key 7 in 'background_medium' is invalid and will be ignored. Valid keys are 'optical' and 'electrical' only."]
    assert t.background_medium is medium


@pytest.mark.parametrize("action", ["always", "error"])
def test_bad_value_then_bad_key_keeps_the_first_type_error(action):
    # The key after the bad value is still warned about, and neither the warning nor its
    # escalation to an error may replace the first TypeError (nor meet it pending).
    medium = simvra.Medium()
    t = technology(medium)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
        with pytest.raises(TypeError) as info:
            t.background_medium = {"optical": 5, "bogus": medium, "electrical": medium}
    assert str(info.value) == "Dictionary value 'background_medium['optical']' is expected to be a Simvra base model."
    expected = [] if action == "error" else [
        "Key 'bogus' in 'background_medium' is invalid and will be ignored. Valid keys are 'optical' and 'electrical' only."]
    assert [str(w.message) for w in caught] == expected
    assert t.background_medium is medium


def test_opaque_bytes_travel_as_base64():
    import subprocess
    import sys

    code = (
        "import json, quarvane, quarvane.extension as ext, simvra\n"
        "import quarvane._helpers as h\n"
        "plain = h._simvra_to_bytes\n"
        "quarvane._simvra_to_bytes = lambda obj: b'OPAQUE' + plain(obj)\n"
        "quarvane._simvra_from_bytes = lambda data: h._simvra_from_bytes(bytes(data)[6:])\n"
        "t = quarvane.Technology('T', '1', {}, [], {}, simvra.Medium(permittivity=5.0))\n"
        "_, data = ext._export(t, use_json=True)\n"
        "doc = json.loads(data)\n"
        "(entry,) = doc['data'].values()\n"
        "print(type(entry['background_media']['optical']['medium']).__name__)\n"
        "(back,), _ = ext._import(byte_repr=data, set_config=False, use_json=True)\n"
        "print(back == t, back.background_medium.permittivity)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["str", "True", "5.0"]


def test_deep_copy_reports_a_medium_that_cannot_be_copied():
    class Stubborn(simvra.Medium):
        def copy(self, *args, **kwargs):
            raise ValueError("no copies")

    t = technology(Stubborn())
    with pytest.raises(ValueError, match="no copies"):
        t.copy(deep=True)
    assert t.copy().background_medium is t.background_medium
