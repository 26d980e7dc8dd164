// Component members of connectivity: port selection, virtual connections, instance maps,
// the netlist, reference ports and queries through the reference tree.
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/hierarchy/component.h"
#include "core/hierarchy/connectivity_query.h"
#include "core/circuit/netlist.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/circuit/reference_ports.h"
#include "core/ports/terminal.h"
#include "core/hierarchy/virtual_connections.h"
#include "python/hierarchy/component_methods.h"
#include "python/hierarchy/component_share.h"
#include "python/hierarchy/component_object.h"
#include "python/hierarchy/connectivity_query.h"
#include "python/ports/gaussian_port_object.h"
#include "python/base/module_table.h"
#include "python/ports/port_object.h"
#include "python/hierarchy/py_model.h"
#include "python/base/py_ref.h"
#include "python/hierarchy/reference_object.h"
#include "python/ports/terminal_object.h"

namespace quarvane {

namespace {

// With an empty keyword list and a format of only ":name", any positional or keyword argument
// raises a TypeError that names the method.
bool no_arguments(PyObject* args, PyObject* kwds, const char* format) {
    static const char* keywords[] = {nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords)) != 0;
}

// Steals `item` into the list; false (list untouched) when the item is null.
bool append_new(PyObject* list, PyObject* new_item) {
    // PyList_Append takes a reference of its own, so the one received is dropped by PyRef on
    // success and on failure. Accepting null lets callers nest a conversion directly in the call:
    // its Python error stays set and false is returned.
    PyRef item(new_item);
    return item && PyList_Append(list, item.borrow()) == 0;
}

// (instance index, port name, number of modes)
PyObject* instance_port_tuple(const zolt::InstancePort& port) {
    PyObject* name = text_to_python(port.name);
    if (!name) return nullptr;
    // "N" hands the reference to 'name' over to the tuple, so it is not released here. "K" and "I"
    // expect exactly these unsigned types in the variable arguments, hence the casts.
    return Py_BuildValue("(KNI)", static_cast<unsigned long long>(port.index), name,
                         static_cast<unsigned int>(port.num_modes));
}

// A terminal of the instance itself gives (2, "GND"). One that belongs to a port of the instance
// gives (2, ("P0", "GND")), with the port name first.
PyObject* instance_terminal_tuple(const zolt::InstanceTerminal& terminal) {
    PyObject* name = text_to_python(terminal.name);
    if (!name) return nullptr;
    if (!terminal.from_port) return Py_BuildValue("(KN)", static_cast<unsigned long long>(terminal.index), name);
    // From here a second conversion can fail, so the name needs an owner that releases it on the
    // early return.
    PyRef owned_name(name);
    PyObject* port = text_to_python(terminal.port_name);
    if (!port) return nullptr;
    return Py_BuildValue("(K(NN))", static_cast<unsigned long long>(terminal.index), port, owned_name.release());
}

// (Reference | None, port name, repetition index)
PyObject* end_tuple(const zolt::ReferencePortEnd& end) {
    // The wrapped reference is held by PyRef until the name has been converted, so a failure in
    // between does not leak it.
    PyRef reference(wrap_reference(end.reference));
    if (!reference) return nullptr;
    PyObject* name = text_to_python(end.port_name);
    if (!name) return nullptr;
    return Py_BuildValue("(NNK)", reference.release(), name, static_cast<unsigned long long>(end.repetition_index));
}

// A list of 2-tuples, one per pair, each end converted by `convert` (new reference or null).
template <class Pair, class Convert>
PyObject* pair_list(const std::vector<Pair>& pairs, Convert convert) {
    // An empty vector gives an empty list, not None. On failure the partly filled list is released
    // by its PyRef and the error of the converter is left for the caller.
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& pair : pairs) {
        PyRef a(convert(pair.first));
        // The second end is converted only if the first succeeded, so no converter runs with a
        // Python error pending. Testing b alone then covers both. PyTuple_Pack takes references of
        // its own, and a and b drop theirs at the end of each turn.
        PyRef b(a ? convert(pair.second) : nullptr);
        if (!append_new(list.borrow(), b ? PyTuple_Pack(2, a.borrow(), b.borrow()) : nullptr)) return nullptr;
    }
    return list.release();
}

// A dict from `key_of(key)` to the text of each value; null with the Python error.
template <class Map, class Key>
PyObject* text_dict(const Map& map, Key key_of) {
    // key_of must return a new reference to something hashable; the tuples made by
    // instance_port_tuple and instance_terminal_tuple qualify, as they hold only integers, strings
    // and tuples of strings.
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, text] : map) {
        PyRef k(key_of(key));
        PyRef value(k ? text_to_python(text) : nullptr);
        if (!value || PyDict_SetItem(dict.borrow(), k.borrow(), value.borrow()) < 0) return nullptr;
    }
    return dict.release();
}

// Indices are parsed as signed so that a negative one can be seen here. The callers cast to an
// unsigned 64-bit type afterwards, where -1 would turn into the largest index.
bool refuse_negative(long long value, const char* name) {
    if (value >= 0) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' may not be negative.", name);
    return false;
}

// Planar ports then 3D ports, as Port, GaussianPort or FiberPort objects.
PyObject* port_lists(const std::vector<std::shared_ptr<zolt::Port>>& ports,
                     const std::vector<std::shared_ptr<zolt::Port3D>>& ports3d) {
    // The order is part of the result: callers return this list to Python directly or append
    // terminals after it.
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& port : ports)
        if (!append_new(list.borrow(), wrap_port(port))) return nullptr;
    for (const auto& port : ports3d)
        if (!append_new(list.borrow(), wrap_port3d(port))) return nullptr;
    return list.release();
}

template <class T, class Wrap>
bool fill_named(PyObject* dict, const zolt::NameMap<T>& map, Wrap wrap, bool (*keep)(const T&)) {
    // Entries without an object are skipped, and a null 'keep' accepts the rest. PyDict_SetItem
    // replaces an existing key, so a second call on the same dict overrides entries of the same
    // name.
    for (const auto& entry : map) {
        if (!entry.second || (keep && !keep(*entry.second))) continue;
        PyRef key(text_to_python(entry.first));
        PyRef value(key ? wrap(entry.second) : nullptr);
        if (!value || PyDict_SetItem(dict, key.borrow(), value.borrow()) < 0) return false;
    }
    return true;
}

// Plain functions rather than lambdas, so that their address fits the 'keep' parameter of
// fill_named and both have the same type in the conditional that picks one. A planar port is
// optical exactly when it is not electrical.
bool is_electrical_port(const zolt::Port& port) { return port.is_electrical(); }
bool is_optical_port(const zolt::Port& port) { return !port.is_electrical(); }

// The model handed to reference-port promotion: a copy that fails leaves its Python error
// behind, which is cleared here so that the promotion may go on (calling Python again) and
// report "Error copying model." at the end.
class CopyingModel : public zolt::Model {
public:
    // Every operation shown here is forwarded to the wrapped model; copy is the one that adds
    // something. A virtual function with a default body that is added to zolt::Model must be
    // forwarded too, or the default would run in place of the inner model's version.
    explicit CopyingModel(std::shared_ptr<zolt::Model> inner) : inner_(std::move(inner)) {}
    std::string name() const override { return inner_->name(); }
    // The copy comes from the inner model and is returned as it is, not wrapped again, so
    // components receive ordinary models. Null still tells the caller that copying failed,
    // although the Python error is gone.
    std::shared_ptr<zolt::Model> copy(bool deep, zolt::CopyMemo& memo) const override {
        auto result = inner_->copy(deep, memo);
        if (!result) PyErr_Clear();
        return result;
    }
    std::shared_ptr<zolt::SMatrix> s_matrix(zolt::Component* component, const std::vector<double>& frequencies,
                                            bool show_progress, _object* kwargs, zolt::ErrorHandler& error) override {
        return inner_->s_matrix(component, frequencies, show_progress, kwargs, error);
    }
    std::shared_ptr<zolt::TimeStepper> default_time_stepper() const override { return inner_->default_time_stepper(); }
    bool equals(const std::shared_ptr<zolt::Model>& other, zolt::ErrorHandler& error) const override {
        return inner_->equals(other, error);
    }
    bool write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const override {
        return inner_->write_qlf(out, file, error);
    }
    // The result is what the inner model reads, so this wrapper does not appear in it; from_json
    // and from_legacy_bytes behave the same way.
    std::shared_ptr<zolt::Model> read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const override {
        return inner_->read_qlf(file, error);
    }
    bool to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const override {
        return inner_->to_json(out, store, error);
    }
    std::shared_ptr<zolt::Model> from_json(const nlohmann::json& value, zolt::Store& store,
                                           zolt::ErrorHandler& error) const override {
        return inner_->from_json(value, store, error);
    }
    std::shared_ptr<zolt::Model> from_legacy_bytes(const std::string& bytes) const override {
        return inner_->from_legacy_bytes(bytes);
    }

private:
    // Shared ownership keeps the user's model alive while the promotion makes copies of it.
    std::shared_ptr<zolt::Model> inner_;
};

// Instances of Python subclasses of either type are accepted too.
bool is_model_instance(PyObject* object) {
    return PyObject_TypeCheck(object, &model_type) || PyObject_TypeCheck(object, &lumped_model_type);
}

}  // namespace

// --- ports ---

extern const char component_select_ports_doc[] =
    "select_ports($self, classification)\n--\n\nReturn electrical or optical ports from this component.\n\n"
    "Args:\n    classification (str): One of \"electrical\" or \"optical\".\n\n"
    "Returns:\n    dict[str, Port | FiberPort | GaussianPort]: Ports of that classification by name; 3D ports\n"
    "      count as optical.";

PyObject* component_select_ports(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"classification", nullptr};
    const char* classification = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:select_ports", const_cast<char**>(keywords), &classification))
        return nullptr;
    // The match is exact and case-sensitive, so "Optical" is refused with a ValueError.
    const std::string kind = classification;
    if (kind != "electrical" && kind != "optical") {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    auto component = component_share(self);
    if (!component) return nullptr;
    // Both maps are copied before any wrapping. Creating Python objects can run other Python code,
    // and a change to the component's ports there would invalidate an iteration over the live
    // maps.
    const zolt::NameMap<zolt::Port> planar = component->ports;
    const zolt::NameMap<zolt::Port3D> beams = component->ports3d;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    const bool electrical = kind == "electrical";
    // The planar ports are filtered by kind, so each call returns one of the two groups and a
    // second call with the other classification returns the rest.
    bool ok = fill_named(dict.borrow(), planar, wrap_port, electrical ? is_electrical_port : is_optical_port);
    // 3D ports are added only for "optical", and without a filter. The template argument is
    // written out because T cannot be deduced from a nullptr given for the function pointer. An
    // optical planar port of the same name would be replaced by the 3D port, since it is stored
    // later.
    if (ok && !electrical) ok = fill_named<zolt::Port3D>(dict.borrow(), beams, wrap_port3d, nullptr);
    return ok ? dict.release() : nullptr;
}

// --- virtual connections ---

extern const char component_add_virtual_connection_doc[] =
    "add_virtual_connection($self, reference0, port_name0, reference1, port_name1, repetition_index0=0, "
    "repetition_index1=0)\n--\n\nAdds a virtual connection between references in this component.\n\n"
    "Virtual connections join reference ports in the netlist whether or not they touch in the\n"
    "layout. They are checked only when used (see 'invalid_virtual_connections').\n\n"
    "Args:\n    reference0 (Reference): First reference.\n    port_name0 (str): Port of the first reference.\n"
    "    reference1 (Reference): Second reference.\n    port_name1 (str): Port of the second reference.\n"
    "    repetition_index0 (int): Repetition of the first reference.\n"
    "    repetition_index1 (int): Repetition of the second reference.\n\nReturns:\n    Component: This component.";

// Checks only the argument types and the sign of the indices. Whether the references are instances
// of this component, the ports exist and the mode counts agree is left to
// invalid_virtual_connections and to the use of the connection.
PyObject* component_add_virtual_connection(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"reference0",        "port_name0",        "reference1", "port_name1",
                                     "repetition_index0", "repetition_index1", nullptr};
    PyObject *reference0 = nullptr, *reference1 = nullptr;
    const char *name0 = nullptr, *name1 = nullptr;
    long long index0 = 0, index1 = 0;
    // Four arguments are required, and the repetition indices default to 0, the first repetition.
    // The two object pointers are borrowed from the arguments, so they are not released here.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OsOs|LL:add_virtual_connection", const_cast<char**>(keywords),
                                     &reference0, &name0, &reference1, &name1, &index0, &index1))
        return nullptr;
    if (!is_reference(reference0)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'reference0' is not a 'Reference' instance.");
        return nullptr;
    }
    if (!is_reference(reference1)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'reference1' is not a 'Reference' instance.");
        return nullptr;
    }
    if (!refuse_negative(index0, "repetition_index0") || !refuse_negative(index1, "repetition_index1"))
        return nullptr;
    // The shares are taken after parsing, because "L" may call __index__ and so run Python code
    // that changes what the objects hold.
    auto component = component_share(self);
    auto first = reference_core_of(reference0);
    auto second = reference_core_of(reference1);
    if (!component) return nullptr;
    // A reference object whose initialiser never ran has no core. core_of is called only for the
    // error it sets, on the first of the two that is empty, and the comma operator then returns
    // null.
    if (!first || !second) return core_of<ReferenceObject>(first ? reference1 : reference0), nullptr;
    // Appended without looking for an equal entry, so connecting the same two ports twice stores
    // two connections. The order of the ends is kept as given.
    component->virtual_connections.push_back({{first, name0, static_cast<std::uint64_t>(index0)},
                                              {second, name1, static_cast<std::uint64_t>(index1)}});
    // Returns the component itself, so calls can be chained.
    return placement_self(self);
}

extern const char component_add_virtual_connection_by_instance_doc[] =
    "add_virtual_connection_by_instance($self, instance_index0, port_name0, instance_index1, port_name1)\n--\n\n"
    "Adds a virtual connection between two instances of this component.\n\n"
    "Instances are numbered as in 'get_instance_maps'.\n\n"
    "Args:\n    instance_index0 (int): First instance.\n    port_name0 (str): Port of the first instance.\n"
    "    instance_index1 (int): Second instance.\n    port_name1 (str): Port of the second instance.\n\n"
    "Returns:\n    Component: This component.";

// Names each end by instance number instead of by reference and repetition. The core translates
// the number, and a failure there comes back through the error handler as a Python exception.
PyObject* component_add_virtual_connection_by_instance(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"instance_index0", "port_name0", "instance_index1", "port_name1", nullptr};
    long long index0 = 0, index1 = 0;
    const char *name0 = nullptr, *name1 = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "LsLs:add_virtual_connection_by_instance",
                                     const_cast<char**>(keywords), &index0, &name0, &index1, &name1))
        return nullptr;
    // Must come before the casts to unsigned below, which would hide a negative index.
    if (!refuse_negative(index0, "instance_index0") || !refuse_negative(index1, "instance_index1")) return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::ErrorHandler error;
    zolt::add_virtual_connection_by_instance(*component, {static_cast<std::uint64_t>(index0), name0},
                                             {static_cast<std::uint64_t>(index1), name1}, error);
    if (raise_error_handler(error)) return nullptr;
    return placement_self(self);
}

extern const char component_remove_virtual_connection_doc[] =
    "remove_virtual_connection($self, reference, port_name, repetition_index=0)\n--\n\n"
    "Remove every virtual connection with an end at a reference port.\n\n"
    "Args:\n    reference (Reference): Reference (the same object that was connected).\n"
    "    port_name (str): Port name.\n    repetition_index (int): Repetition of the reference.\n\n"
    "Returns:\n    bool: Whether any connection was removed.";

// Finding nothing to remove is not an error: the result is False. One call can remove several
// connections, because every one with an end at this port goes, whichever end it is.
PyObject* component_remove_virtual_connection(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"reference", "port_name", "repetition_index", nullptr};
    PyObject* reference = nullptr;
    const char* name = nullptr;
    long long index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Os|L:remove_virtual_connection", const_cast<char**>(keywords),
                                     &reference, &name, &index))
        return nullptr;
    if (!is_reference(reference)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'reference' is not a 'Reference' instance.");
        return nullptr;
    }
    if (!refuse_negative(index, "repetition_index")) return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    // The core object itself is handed over, not a description of it, so another Reference with
    // equal contents does not stand for the connected one.
    auto core = reference_core_of(reference);
    if (!core) return core_of<ReferenceObject>(reference), nullptr;
    return PyBool_FromLong(
        zolt::remove_virtual_connection(*component, {core, name, static_cast<std::uint64_t>(index)}));
}

extern const char component_remove_virtual_connection_by_instance_doc[] =
    "remove_virtual_connection_by_instance($self, instance_index, port_name)\n--\n\n"
    "Remove every virtual connection with an end at an instance port.\n\n"
    "Args:\n    instance_index (int): Instance index (see 'get_instance_maps').\n    port_name (str): Port name.\n\n"
    "Returns:\n    bool: Whether any connection was removed.";

// The counterpart of add_virtual_connection_by_instance for one end. The count of removed
// connections is not reported, only whether there was any.
PyObject* component_remove_virtual_connection_by_instance(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"instance_index", "port_name", nullptr};
    long long index = 0;
    const char* name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Ls:remove_virtual_connection_by_instance",
                                     const_cast<char**>(keywords), &index, &name))
        return nullptr;
    if (!refuse_negative(index, "instance_index")) return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    return PyBool_FromLong(
        zolt::remove_virtual_connection_by_instance(*component, {static_cast<std::uint64_t>(index), name}));
}

extern const char component_invalid_virtual_connections_doc[] =
    "invalid_virtual_connections($self)\n--\n\nReturn the virtual connections that cannot be used.\n\n"
    "A connection is invalid when an end is not an instance of this component, names a port its\n"
    "component lacks, or joins ports with different numbers of modes.\n\n"
    "Returns:\n    list[tuple[tuple[Reference | None, str, int], tuple[Reference | None, str, int]]]: Invalid\n"
    "      connections, in the form of 'virtual_connections'.";

// Gives the same tuple form as the 'virtual_connections' attribute, so entries of the two lists
// can be compared. The component is only inspected; invalid connections stay stored until they are
// removed.
PyObject* component_invalid_virtual_connections(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!no_arguments(args, kwds, ":invalid_virtual_connections")) return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    return pair_list(zolt::invalid_virtual_connections(*component), end_tuple);
}

PyObject* component_virtual_connections_get(PyObject* self, void*) {
    auto component = component_share(self);
    if (!component) return nullptr;
    // A copy is converted rather than the live vector, because wrapping the ends creates Python
    // objects and may run code that adds or removes connections, which would invalidate the
    // iteration.
    const std::vector<zolt::VirtualConnection> snapshot = component->virtual_connections;
    return pair_list(snapshot, end_tuple);
}

// The same connections as 'virtual_connections', but with each end as (instance index, port name),
// for example ((0, "P1"), (3, "P0")).
PyObject* component_virtual_connections_by_instance_get(PyObject* self, void*) {
    auto component = component_share(self);
    if (!component) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& pair : zolt::virtual_connections_by_instance(*component)) {
        PyRef a(text_to_python(pair.first.name));
        PyRef b(a ? text_to_python(pair.second.name) : nullptr);
        // b is null whenever a is, so this one test covers both names.
        if (!b) return nullptr;
        // release() passes each name to the tuple through "N". A failed tuple arrives in
        // append_new as null and ends the loop there.
        PyObject* item = Py_BuildValue("((KN)(KN))", static_cast<unsigned long long>(pair.first.index), a.release(),
                                       static_cast<unsigned long long>(pair.second.index), b.release());
        if (!append_new(list.borrow(), item)) return nullptr;
    }
    return list.release();
}

// --- instances and netlist ---

extern const char component_get_instance_maps_doc[] =
    "get_instance_maps($self)\n--\n\nCompute mappings between references and instace indices.\n\n"
    "Instances are the references with a component, in order, each repeated over its grid\n"
    "(rows outer, columns inner).\n\n"
    "Returns:\n    tuple[dict[tuple[int, int], int], list[tuple[int, int]]]: Map from (reference index,\n"
    "      repetition index) to instance index, and the list of (reference index, repetition index)\n"
    "      by instance index.";

PyObject* component_get_instance_maps(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!no_arguments(args, kwds, ":get_instance_maps")) return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::ErrorHandler error;
    // Checked before the maps are built, because each reference is repeated over its whole grid
    // and the lists grow with the number of repetitions. A refusal is raised as a Python error.
    if (!zolt::check_instance_expansion(*component, error)) {
        raise_error_handler(error);
        return nullptr;
    }
    zolt::InstanceMap map;
    std::vector<zolt::InstanceRef> list;
    // Instance numbers are positions in 'list'. A first reference with a grid of 2 rows and 3
    // columns takes instances 0 to 5, and the next reference starts at 6.
    zolt::get_instance_maps(*component, map, list);
    PyRef dict(PyDict_New());
    PyRef items(dict ? PyList_New(static_cast<Py_ssize_t>(list.size())) : nullptr);
    if (!items) return nullptr;
    // Starts at -1 because the first entry always begins a new reference and raises it to 0.
    long long reference_index = -1;
    const zolt::Reference* previous = nullptr;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Repetitions of one reference stand next to each other, so a change of pointer marks the
        // next reference: entries A, A, B are numbered 0, 0, 1. The test on i makes the first
        // entry count even if its pointer is null, the initial value of 'previous'.
        if (list[i].reference.get() != previous || i == 0) {
            ++reference_index;
            previous = list[i].reference.get();
        }
        PyRef key(Py_BuildValue("(LK)", reference_index, static_cast<unsigned long long>(list[i].repetition_index)));
        PyRef value(key ? PyLong_FromUnsignedLongLong(i) : nullptr);
        // value is null when key is, so both conversions are covered by this test.
        if (!value || PyDict_SetItem(dict.borrow(), key.borrow(), value.borrow()) < 0) return nullptr;
        // The same tuple serves as dict key and as list item. The dict took its own reference
        // above, and release() gives this one to the list, whose slot takes it over without a
        // further count.
        PyList_SET_ITEM(items.borrow(), static_cast<Py_ssize_t>(i), key.release());
    }
    return Py_BuildValue("(NN)", dict.release(), items.release());
}

extern const char component_get_netlist_doc[] =
    "get_netlist($self, include_virtual_connections=True, *, suppress_warnings=False)\n--\n\n"
    "Create a netlist for this component.\n\n"
    "Instance ports at one place facing each other are connected when their profiles match and\n"
    "butt coupled otherwise. Component ports and terminals expose the instance ports and\n"
    "terminals they coincide with.\n\n"
    "Args:\n    include_virtual_connections (bool): Include the virtual connections.\n"
    "    suppress_warnings (bool): Do not warn about unmatched or unconnected ports.\n\n"
    "Returns:\n    dict: Netlist with keys \"instances\" (list[Reference]), \"ports\" (instance port to\n"
    "      component port name), \"terminals\" (instance terminal to component terminal name),\n"
    "      \"connections\", \"butt couplings\" and \"virtual connections\" (lists of pairs of instance\n"
    "      ports). An instance port is (instance index, port name, number of modes); an instance\n"
    "      terminal is (instance index, terminal name) or (instance index, (port name, terminal name)).";

PyObject* component_get_netlist(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"include_virtual_connections", "suppress_warnings", nullptr};
    int include_virtual = 1, suppress = 0;
    // "$" makes suppress_warnings keyword-only, while include_virtual_connections may also be
    // positional. "p" accepts any object with a truth value.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p$p:get_netlist", const_cast<char**>(keywords), &include_virtual,
                                     &suppress))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::ErrorHandler error;
    // The core takes the opposite sense, whether to warn, hence the negation.
    zolt::Netlist netlist = zolt::get_netlist(*component, error, !suppress, include_virtual != 0);
    if (raise_error_handler(error)) return nullptr;

    PyRef result(PyDict_New());
    if (!result) return nullptr;
    // Takes over new_value and accepts null, so the converters below can be nested in the call.
    // PyDict_SetItemString adds its own reference, and PyRef drops the one received.
    auto put = [&](const char* key, PyObject* new_value) {
        PyRef value(new_value);
        return value && PyDict_SetItemString(result.borrow(), key, value.borrow()) == 0;
    };

    PyRef instances(PyList_New(static_cast<Py_ssize_t>(netlist.instances.size())));
    // 'ok' also covers a failure to create the list, in which case the loop does not run.
    bool ok = bool(instances);
    for (std::size_t i = 0; ok && i < netlist.instances.size(); ++i) {
        // Each reference is copied, so changing an item of "instances" does not change the
        // component's own reference. The copies are also other objects than the ones in the
        // component. Position in this list is the instance index used in the other entries.
        PyObject* item = wrap_reference(std::make_shared<zolt::Reference>(*netlist.instances[i]));
        if (!item) ok = false;
        else PyList_SET_ITEM(instances.borrow(), static_cast<Py_ssize_t>(i), item);
    }
    // All failures while filling the list end in this one error, which replaces the one set
    // before.
    if (!ok) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to 'instances' list.");
        return nullptr;
    }
    // The chain stops at the first failure, so later converters do not run with a Python error
    // pending. The keys of "ports" and "terminals" are tuples, so one entry can be looked up as
    // netlist["ports"][(0, "P1", 1)].
    ok = put("instances", instances.release()) && put("ports", text_dict(netlist.ports, instance_port_tuple)) &&
         put("terminals", text_dict(netlist.terminals, instance_terminal_tuple)) &&
         put("connections", pair_list(netlist.connections, instance_port_tuple)) &&
         put("butt couplings", pair_list(netlist.butt_couplings, instance_port_tuple)) &&
         put("virtual connections", pair_list(netlist.virtual_connections, instance_port_tuple));
    return ok ? result.release() : nullptr;
}

// --- reference ports ---

extern const char component_disconnected_reference_ports_doc[] =
    "disconnected_reference_ports($self)\n--\n\nReturn the reference ports that nothing connects to.\n\n"
    "Ports of the references that take part in no connection, butt coupling or virtual\n"
    "connection and that no port of this component exposes, placed in this component.\n\n"
    "Returns:\n    list[Port | GaussianPort | FiberPort]: Planar ports, then 3D ports.";

// The component is not changed: the ports are collected into two local lists and returned.
// add_reference_ports is the method that adds them.
PyObject* component_disconnected_reference_ports(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!no_arguments(args, kwds, ":disconnected_reference_ports")) return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    std::vector<std::shared_ptr<zolt::Port>> ports;
    std::vector<std::shared_ptr<zolt::Port3D>> ports3d;
    zolt::ErrorHandler error;
    zolt::disconnected_reference_ports(*component, ports, ports3d, error);
    if (raise_error_handler(error)) return nullptr;
    return port_lists(ports, ports3d);
}

extern const char component_add_reference_ports_doc[] =
    "add_reference_ports($self, include_dependencies=False, add_model=None)\n--\n\n"
    "Add the disconnected reference ports as ports of this component.\n\n"
    "Args:\n    include_dependencies (bool): Do the same first in every component this one depends\n"
    "      on (each once).\n"
    "    add_model (Model | None): Model copied into every processed component that has no active\n"
    "      model.\n\n"
    "Returns:\n    list[str]: Names of the ports added to this component, in order of addition.";

PyObject* component_add_reference_ports(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"include_dependencies", "add_model", nullptr};
    int include_dependencies = 0;
    PyObject* add_model = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|pO:add_reference_ports", const_cast<char**>(keywords),
                                     &include_dependencies, &add_model))
        return nullptr;
    // Stays empty when 'add_model' is omitted or None, and the promotion then gets no model to
    // copy.
    std::shared_ptr<zolt::Model> model;
    if (add_model && add_model != Py_None) {
        if (!is_model_instance(add_model)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'add_model' must be a Model instance.");
            return nullptr;
        }
        // Wrapped so that an error raised by a Python copy method does not stay pending while the
        // promotion goes on.
        if (auto core = model_from_python(add_model)) model = std::make_shared<CopyingModel>(std::move(core));
    }
    auto component = component_share(self);
    if (!component) return nullptr;
    // Made anew for each call and passed through the dependencies, so a component reached through
    // several references is processed once per call but again in the next call.
    zolt::IdentitySet<zolt::Component> visited;
    zolt::ErrorHandler error;
    std::vector<std::string> names =
        zolt::add_reference_ports(*component, include_dependencies != 0, model, visited, error);
    if (raise_error_handler(error)) return nullptr;
    // Holds only the names added to this component, in the order the core returned them. An empty
    // list means that nothing was added here.
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& name : names)
        if (!append_new(list.borrow(), text_to_python(name))) return nullptr;
    return list.release();
}

// --- queries ---

bool parse_query_arguments(PyObject* args, PyObject* kwds, const char* method, std::vector<zolt::QueryElement>& query) {
    // Turns the arguments into one element per string, plus one marker per run of None. (None,
    // "ARRAY", 2, "GND") becomes three elements: the marker, ARRAY with index 2, and GND. On false
    // a Python error is set and 'query' may be partly filled, so the caller must not use it. No
    // arguments give an empty query and true.
    if (kwds && PyDict_Check(kwds) && PyDict_Size(kwds) > 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", method);
        return false;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    // True only directly after a string, the one place where an integer is allowed. query(2) is
    // refused at argument 0 and query("A", 1, 2) at argument 2.
    bool after_text = false;
    for (Py_ssize_t p = 0; p < count; ++p) {
        PyObject* item = PyTuple_GET_ITEM(args, p);
        if (item == Py_None) {
            // The marker carries no pattern, only the special index. Any further None that follows
            // directly is skipped, so (None, None, "P0") means the same as (None, "P0").
            zolt::QueryElement marker;
            marker.index = zolt::QueryElement::any_depth;
            query.push_back(std::move(marker));
            while (p + 1 < count && PyTuple_GET_ITEM(args, p + 1) == Py_None) ++p;
            after_text = false;
        } else if (PyUnicode_Check(item)) {
            Py_ssize_t size = 0;
            // The size is taken along because a Python string may contain null characters, where a
            // plain C string would end early. The buffer belongs to the string object and is not
            // freed here.
            const char* text = PyUnicode_AsUTF8AndSize(item, &size);
            if (!text) return false;
            const std::string pattern(text, static_cast<std::size_t>(size));
            try {
                // Patterns are compiled here so that a bad one is refused before the component is
                // searched. The exception must be caught at this point, as it may not pass into
                // the Python interpreter.
                query.push_back(zolt::compile_query_pattern(pattern));
            } catch (const std::exception&) {
                PyErr_Format(PyExc_ValueError, "'%s' is not a valid regular expression.", pattern.c_str());
                return false;
            }
            after_text = true;
        } else if (after_text && PyLong_Check(item)) {
            long long value = PyLong_AsLongLong(item);
            // -1 is both a legal value and the error mark of PyLong_AsLongLong, so the pending
            // error decides. An integer too large for 64 bits ends here with an OverflowError.
            if (value == -1 && PyErr_Occurred()) return false;
            // The index belongs to the string just before it, which is the last element stored.
            // All negative values become -1, so -7 selects all matches just as -1 does. A bool
            // passes PyLong_Check too, so True counts as 1.
            query.back().index = value < 0 ? -1 : value;
            after_text = false;
        } else {
            // The message gives the position counted from 0 and mentions an integer only where one
            // would have been accepted.
            PyErr_Format(PyExc_TypeError, "Argument %zd cannot be processed: expected a string%s, or 'None'.", p,
                         after_text ? ", an integer" : "");
            return false;
        }
    }
    return true;
}

PyObject* query_results_to_python(const zolt::QueryResults& results) {
    // One match is returned as the bare object, while none or several come as a list. Callers in
    // Python must be ready for both, since the same query changes its return type when a second
    // match appears.
    if (results.size() == 1) {
        if (!results.ports.empty()) return wrap_port(results.ports.front());
        if (!results.ports3d.empty()) return wrap_port3d(results.ports3d.front());
        // With a total of one and both port lists empty, the match must be a terminal, so front()
        // has an element.
        return wrap_terminal(results.terminals.front());
    }
    // Several matches are grouped by kind: planar ports, then 3D ports, then terminals. With no
    // match the list is empty.
    PyRef list(port_lists(results.ports, results.ports3d));
    if (!list) return nullptr;
    for (const auto& terminal : results.terminals)
        if (!append_new(list.borrow(), wrap_terminal(terminal))) return nullptr;
    return list.release();
}

extern const char component_query_doc[] =
    "query($self, *args)\n--\n\nQuery ports and terminals from the component or its references.\n\n"
    "Args:\n"
    "    *args: Each string is a regular expression (ECMA-262 grammar) matched against whole\n"
    "      names: all but the last against the names of the components placed by references, one\n"
    "      level down per argument, the last against port and terminal names. An integer after a\n"
    "      string limits the match to that index (matches of one name are numbered from 0); a\n"
    "      negative value selects all matches. 'None' lets the following arguments match at any\n"
    "      sub-component depth.\n\n"
    "Returns:\n"
    "    Port | FiberPort | GaussianPort | Terminal | list: The one object selected, otherwise a\n"
    "      list of them, placed in this component's coordinates.\n\n"
    "Examples:\n"
    "    >>> component.query(\"P1\")  # port or terminal P1 of the component\n"
    "    >>> component.query(\"SUBCOMPONENT\", \"T.*\")  # names starting with T in SUBCOMPONENT\n"
    "    >>> component.query(\"PREFIX.*\", \"P0\")  # port P0 of components named PREFIX...\n"
    "    >>> component.query(None, \"ARRAY\", 2, \"GND\")  # GND of the third ARRAY at any depth\n"
    "    >>> component.query(\"SUBCOMPONENT\", None, \".*\")  # everything inside SUBCOMPONENT";

PyObject* component_query(PyObject* self, PyObject* args, PyObject* kwds) {
    std::vector<zolt::QueryElement> query;
    // Arguments are checked before the component is looked at, so a bad pattern is reported even
    // on an object whose component is not available.
    if (!parse_query_arguments(args, kwds, "query", query)) return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::QueryResults results;
    zolt::ErrorHandler error;
    zolt::query_component(*component, query, results, error);
    // Checked before the conversion, so results gathered ahead of an error are dropped and the
    // caller sees only the exception.
    if (raise_error_handler(error)) return nullptr;
    return query_results_to_python(results);
}

}  // namespace quarvane
