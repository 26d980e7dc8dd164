"""Components, references, labels and Python models in native files and the object store."""
import json
import warnings

import pytest

import quarvane as qv
from quarvane import extension as ext


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


class DiskModel(qv.Model):
    def __init__(self, radius=1, name="d"):
        super().__init__(radius=radius, name=name)


qv.register_model_class(DiskModel)


def hierarchy(tech):
    leaf = qv.Component("leaf", tech)
    leaf.add((2, 0), qv.Circle(1), qv.Label("L", (1, 1), "SE", 10, 2, True))
    shared = qv.Rectangle((0, 0), (1, 1))
    top = qv.Component("top", tech)
    top.add((1, 0), shared, (1, 5), shared)
    top.add(qv.Reference(leaf, (5, 5), 90, 1, True, 2, 3, (4, 4), component_updates={"w": 1, ("w", 2): 3}))
    top.add(leaf)
    top.add_port(qv.Port((0, 0), 0, tech.ports["Strip"]), "in")
    top.add_port(qv.Port((5, 0), 180, qv.PortSpec("own", 1, (-1, 1))), "out")
    top.add_terminal(qv.Terminal((5, 0), qv.Rectangle((0, 0), (2, 2))), "t")
    top.add_port(qv.GaussianPort((0, 0, 1), (0, 0, -1), 2), "beam")
    top.add_model(DiskModel(radius=3))
    top.add_model(DiskModel(radius=4), "e", set_active="electrical")
    top.parametric_kwargs = {"size": 3}
    top.properties.note = "kept"
    return top


def qlf_round_trip(tmp_path, *objects):
    path = tmp_path / "h.qlf"
    qv.write_qlf(str(path), *objects)
    return qv.load_qlf(str(path))["components"]


def store_round_trip(use_json, *objects):
    _, data = ext._export(*objects, use_json=use_json)
    loaded, _ = ext._import(byte_repr=data, use_json=use_json)
    return [o for o in loaded if isinstance(o, qv.Component)], data


@pytest.mark.parametrize("form", ["qlf", "json", "msgpack"])
def test_round_trip_is_equal_and_keeps_sharing(tech, tmp_path, form):
    top = hierarchy(tech)
    if form == "qlf":
        (back,) = qlf_round_trip(tmp_path, top)
    else:
        (back,), _ = store_round_trip(form == "json", top)
    assert back == top and back is not top and back._id != top._id
    assert isinstance(back.ports["beam"], qv.GaussianPort)
    assert back.references[0].component is back.references[1].component
    assert back.active_model_name == {"optical": "Disk", "electrical": "e"}
    assert back.models["Disk"] == top.models["Disk"] and back.parametric_kwargs == {"size": 3}
    assert back.properties.note == top.properties.note
    assert back.references[0].get_repetition(2).component_updates == {"w": 3}
    if form == "qlf":
        # The two layers keep one structure object.
        assert back.structures[(1, 0)][0] is back.structures[(1, 5)][0]
    else:
        # A port on one of the technology's own specifications shares the reloaded one.
        assert back.ports["in"].spec is back.technology.ports["Strip"]


def test_qlf_stores_shared_component_once(tech, tmp_path):
    leaf = qv.Component("leaf", tech)
    top = qv.Component("top", tech)
    top.add(leaf, leaf, qv.Reference(leaf, (1, 0)))
    (back,) = qlf_round_trip(tmp_path, top)
    placed = [r.component for r in back.references]
    assert len(placed) == 3 and placed[0] is placed[1] is placed[2]
    stream = qv.QlfStream(str(tmp_path / "h.qlf"))
    assert [c.name for c in stream.load_component("leaf")] == ["leaf"]
    assert stream.load_component("missing") == []


def test_json_document_layout(tech):
    top = hierarchy(tech)
    _, data = ext._export(top, use_json=True)
    document = json.loads(data)
    entry = next(v for v in document["data"].values() if isinstance(v, dict) and v.get("name") == "top")
    assert sorted(entry) == sorted(
        ["active_electrical_model_name", "active_optical_model_name", "labels", "models", "name", "parametric_data",
         "ports", "properties", "references", "structures", "technology", "terminals", "type", "type_version",
         "virtual_connections"])
    assert [layer for layer, _ in entry["structures"]] == [[1, 0], [1, 5]]
    ports = dict(entry["ports"])
    assert ports["in"]["spec"] == "Strip" and isinstance(ports["out"]["spec"], dict)
    reference = entry["references"][0]
    assert reference["x_reflection"] == 1 and reference["columns"] == 2 and reference["type"] == 25
    leaf = document["data"][reference["component"]]
    label = leaf["labels"][0][1][0]
    assert label["anchor"] == "SE" and label["x_reflection"] == 1 and label["properties"] is None


def edited_document(tech, edit):
    top = hierarchy(tech)
    _, data = ext._export(top, use_json=True)
    document = json.loads(data)
    edit(document)
    return json.dumps(document).encode()


def top_entry(document):
    return next(v for v in document["data"].values() if isinstance(v, dict) and v.get("name") == "top")


def leaf_entry(document):
    return next(v for v in document["data"].values() if isinstance(v, dict) and v.get("name") == "leaf")


def set_in(getter, path, value):
    def edit(document):
        target = getter(document)
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return edit


@pytest.mark.parametrize(
    "edit, message",
    [
        (set_in(top_entry, ["type"], 25), "Expected type 'Component', found 'Reference'."),
        (set_in(top_entry, ["type"], 99), "Expected type 'Component', found ''."),
        (set_in(top_entry, ["references", 0, "x_reflection"], True), "Expected integer 0 or 1."),
        (set_in(top_entry, ["references", 0, "type"], 19), "Expected type 'Reference', found 'Label'."),
        (set_in(leaf_entry, ["labels", 0, 1, 0, "x_reflection"], 2), "Expected integer 0 or 1."),
        (set_in(leaf_entry, ["labels", 0, 1, 0, "type"], 25), "Expected type 'Label', found 'Reference'."),
        (set_in(top_entry, ["ports", 0, 1, "spec"], "Missing"), "Port spec 'Missing' not found in technology."),
        (set_in(top_entry, ["references", 0, "component"], ""), "Component required"),
    ],
)
def test_damaged_documents(tech, edit, message):
    data = edited_document(tech, edit)
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(")):
        ext._import(byte_repr=data, use_json=True)


def test_empty_layers(tech, tmp_path):
    def edit(document):
        top_entry(document)["structures"].append([[7, 0], None])
        top_entry(document)["labels"] = None
    loaded, _ = ext._import(byte_repr=edited_document(tech, edit), use_json=True)
    (top,) = [o for o in loaded if isinstance(o, qv.Component) and o.name == "top"]
    assert top.structures[(7, 0)] == [] and top.labels == {}
    (back,) = qlf_round_trip(tmp_path, top)
    # The native file writes the empty entry, and reading leaves it out.
    assert (7, 0) not in back.structures and back != top


def test_virtual_connection_index_out_of_range(tech):
    def edit(document):
        end = {"reference": 3, "port_name": "in", "repetition_index": 0}
        top_entry(document)["virtual_connections"] = [[end, end]]
    with pytest.raises(RuntimeError, match="Virtual connection reference index out of range: 3"):
        ext._import(byte_repr=edited_document(tech, edit), use_json=True)


def test_looping_document_is_refused(tech):
    def edit(document):
        top_id = next(k for k, v in document["data"].items() if isinstance(v, dict) and v.get("name") == "top")
        leaf = leaf_entry(document)
        reference = dict(top_entry(document)["references"][0])
        reference["component"] = top_id
        leaf["references"] = [reference]
    with pytest.raises(RuntimeError, match="places itself through references"):
        ext._import(byte_repr=edited_document(tech, edit), use_json=True)


def test_unregistered_model_class(tech, tmp_path):
    class Unknown(qv.Model):
        def __init__(self):
            super().__init__()

    top = qv.Component("top", tech)
    top.add_model(Unknown())
    path = tmp_path / "m.qlf"
    qv.write_qlf(str(path), top)
    with pytest.raises(RuntimeError, match="Model class 'Unknown' not found in register"):
        qv.load_qlf(str(path))


def test_truncated_files_fail_cleanly(tech, tmp_path):
    path = tmp_path / "h.qlf"
    qv.write_qlf(str(path), hierarchy(tech))
    data = path.read_bytes()
    for cut in range(30, len(data), max(1, len(data) // 60)):
        damaged = tmp_path / "d.qlf"
        damaged.write_bytes(data[:cut] + bytes(len(data) - cut))
        with pytest.raises(RuntimeError):
            qv.load_qlf(str(damaged))
