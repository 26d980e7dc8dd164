// The Python type Component and the module function find_top_level.
#include "python/hierarchy/component_object.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/base/copy_memo.h"
#include "core/hierarchy/model.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "core/technology/technology.h"
#include "python/hierarchy/component_methods.h"
#include "python/hierarchy/component_share.h"
#include "python/hierarchy/component_walks.h"
#include "python/base/converters.h"
#include "python/base/deepcopy_memo.h"
#include "python/hierarchy/hierarchy_copy_methods.h"
#include "python/ports/gaussian_port_object.h"
#include "python/hierarchy/label_object.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/ports/port_object.h"
#include "python/hierarchy/py_model.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/hierarchy/reference_object.h"
#include "python/geometry/structure_methods.h"
#include "python/technology/technology_object.h"
#include "python/ports/terminal_object.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// The UTF-8 text of a str up to its first NUL; false with the conversion's error.
bool text_until_nul(PyObject* value, std::string& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return false;
    // strnlen stops at the first NUL and does not read past the str's own length. A str of the
    // characters a, b, NUL, c, d has size 5 and strnlen gives 2, so out becomes "ab"; a str
    // without a NUL is taken whole.
    out.assign(text, strnlen(text, static_cast<std::size_t>(size)));
    return true;
}

// Both kinds are kept in the component's ports3d map, while objects of port_type go to ports.
// add_port_item relies on this split: once its port_type test fails, it reads the object as a 3D
// port without a further check.
bool is_beam_port(PyObject* object) {
    return PyObject_TypeCheck(object, &gaussian_port_type) || PyObject_TypeCheck(object, &fiber_port_type);
}

// --- construction and attributes ---

int component_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"name", "technology", nullptr};
    const char* name = "";
    PyObject* technology_object = nullptr;
    // The s format refuses None and a str with an embedded NUL, so name points at plain text that
    // belongs to the argument. It is copied into the component below, before the call ends and the
    // argument may go away.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|sO:Component", const_cast<char**>(keywords), &name,
                                     &technology_object))
        return -1;
    // Owns a reference on both paths: config_default_technology hands over a new one, taken by
    // reset, while the caller's object gets a count of its own through PyRef::borrowed. One
    // release below therefore serves both cases. An omitted technology and an explicit None select
    // the default alike.
    PyRef technology;
    if (!technology_object || technology_object == Py_None) {
        technology.reset(config_default_technology());
        if (!technology) return -1;
    } else if (PyObject_TypeCheck(technology_object, &technology_type)) {
        technology = PyRef::borrowed(technology_object);
    } else {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance.");
        return -1;
    }
    // The core's shared pointer is copied out before the Python wrapper is released, so the core
    // survives even if this was the last reference to the wrapper. With the two statements
    // reversed, core would be read through a wrapper that may already be gone.
    auto core_technology = reinterpret_cast<TechnologyObject*>(technology.borrow())->core;
    technology.reset();
    // The type test above proves the wrapper's type and nothing more. Its core can still be null,
    // and a component built on it would hold a null technology.
    if (!core_technology) {
        PyErr_SetString(PyExc_RuntimeError, "'quarvane.Technology' object is not initialized.");
        return -1;
    }
    // The component is filled in completely before set_core hands it to the wrapper, so an
    // allocation that throws in make_shared or in the name copy leaves self as it was. A false
    // result becomes -1, the value by which tp_init reports a pending Python error.
    const bool ran = guarded_run([&] {
        auto component = std::make_shared<zolt::Component>();
        component->name = name;
        component->technology = std::move(core_technology);
        set_core<ComponentObject>(self, std::move(component));
    });
    if (!ran) return -1;
    return 0;
}

// Python calls a setter with a null value for a del statement. The setters that use this call it
// before they look at the value, because the type tests and conversions that follow would
// dereference null. It returns 0 to go on and -1 with the error set, so it can stand directly in a
// condition.
int refuse_deletion(PyObject* value, const char* name) {
    if (value) return 0;
    PyErr_Format(PyExc_AttributeError, "Attribute '%s' cannot be deleted.", name);
    return -1;
}

// The text attributes (name, _vkd_id): `label` names the attribute in the deletion error.
template <std::string zolt::Component::*field>
PyObject* component_text_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? text_before_nul_to_python(component->*field) : nullptr;
}

// One template serves both text attributes: field selects the member to write, label the name in
// the deletion error. The three tests run from left to right, so value is known to be non-null
// when text_until_nul converts it. The member is written after all three have passed, and a
// refused assignment keeps the old text.
template <std::string zolt::Component::*field, const char* label>
int component_text_set(PyObject* self, PyObject* value, void*) {
    auto component = component_share(self);
    std::string text;
    if (!component || refuse_deletion(value, label) || !text_until_nul(value, text)) return -1;
    (*component).*field = std::move(text);
    return 0;
}

// Named arrays, because a string literal cannot be a template argument while the address of a
// constexpr array with static storage can. component_getset passes them to component_text_set.
constexpr char name_label[] = "name";
constexpr char vkd_id_label[] = "_vkd_id";

PyObject* component_technology_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? wrap_technology(component->technology) : nullptr;
}

int component_technology_set(PyObject* self, PyObject* value, void*) {
    auto component = component_share(self);
    if (!component || refuse_deletion(value, "technology")) return -1;
    if (!PyObject_TypeCheck(value, &technology_type)) {
        PyErr_SetString(PyExc_TypeError, "Value must be an instance of Technology.");
        return -1;
    }
    auto technology = reinterpret_cast<TechnologyObject*>(value)->core;
    if (!technology) {
        PyErr_SetString(PyExc_RuntimeError, "'quarvane.Technology' object is not initialized.");
        return -1;
    }
    // Exchanges the pointer and nothing else: structures and labels stay under the layer keys they
    // already have. Layer names given to add or remove afterwards are resolved in the new
    // technology, as those methods read component->technology when they parse a layer.
    component->technology = std::move(technology);
    return 0;
}

// The parametric attributes pass straight through to helpers that work on
// component->parametric_data. The getters use the raw pointer from core_of; the setters take a
// share first, which keeps the component alive until the helper returns. Deletion is not filtered
// here, so the helper receives the null value.
PyObject* component_parametric_function_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? parametric_function_get(component->parametric_data) : nullptr;
}
int component_parametric_function_set(PyObject* self, PyObject* value, void*) {
    auto component = component_share(self);
    return component ? parametric_function_set(component->parametric_data, value) : -1;
}
PyObject* component_parametric_kwargs_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? parametric_kwargs_get(component->parametric_data) : nullptr;
}
int component_parametric_kwargs_set(PyObject* self, PyObject* value, void*) {
    auto component = component_share(self);
    return component ? parametric_kwargs_set(component->parametric_data, value) : -1;
}
PyObject* component_random_variables_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? random_variables_get(component->parametric_data, self) : nullptr;
}
int component_random_variables_set(PyObject* self, PyObject* value, void*) {
    auto component = component_share(self);
    return component ? random_variables_set(component->parametric_data, value) : -1;
}

// --- comparison and indexing ---

PyObject* component_richcompare(PyObject* self, PyObject* other, int op) {
    // For ordering operators and foreign types, NotImplemented lets Python try the other operand
    // and then apply its own default, where an error would end the comparison at once.
    if ((op != Py_EQ && op != Py_NE) || !is_component(other)) Py_RETURN_NOTIMPLEMENTED;
    auto a = component_share(self);
    auto b = component_share(other);
    if (!a || !b) return nullptr;
    // Two wrappers can hold the same core. Comparing the pointers first settles that case without
    // running operator== on a component against itself.
    bool equal = a == b || *a == *b;
    // Gives the answer for both operators. With equal components, == computes true == true and
    // yields True, while != computes true == false and yields False.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// Implements component[name] over three maps, since one name may occur in each of them. A single
// hit is returned bare; with "P0" in both ports and terminals the result is the list [port,
// terminal], in the order of the lookups below. An unknown name gives an empty list, not a
// KeyError. Entries that hold a null pointer are skipped.
PyObject* component_subscript(PyObject* self, PyObject* key) {
    auto component = component_share(self);
    if (!component) return nullptr;
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Indexing key must be a port or terminal name string.");
        return nullptr;
    }
    std::string name;
    if (!text_until_nul(key, name)) return nullptr;
    PyRef hits(PyList_New(0));
    if (!hits) return nullptr;
    // Takes over the new reference it is given, null included: a failed wrap yields false with its
    // error still set. PyList_Append adds a count of its own, so view has to drop the one it came
    // with or the object would leak.
    auto append = [&](PyObject* new_view) {
        PyRef view(new_view);
        return view && PyList_Append(hits.borrow(), view.borrow()) == 0;
    };
    bool ok = true;
    auto port = component->ports.find(name);
    if (ok && port != component->ports.end() && port->second) ok = append(wrap_port(port->second));
    auto beam = component->ports3d.find(name);
    if (ok && beam != component->ports3d.end() && beam->second) ok = append(wrap_port3d(beam->second));
    auto terminal = component->terminals.find(name);
    if (ok && terminal != component->terminals.end() && terminal->second) ok = append(wrap_terminal(terminal->second));
    if (!ok) return nullptr;
    // PyList_GET_ITEM only lends its reference and the list dies with hits, so the lone view needs
    // a count of its own before it is returned.
    if (PyList_GET_SIZE(hits.borrow()) == 1) return Py_NewRef(PyList_GET_ITEM(hits.borrow(), 0));
    return hits.release();
}

// The slots are length, subscript and item assignment. With the outer two null, len(component) and
// component[name] = port raise TypeError; ports and terminals are changed through the add and
// remove methods.
PyMappingMethods component_mapping = {nullptr, component_subscript, nullptr};

// --- copies ---

constexpr char copy_failure[] = "Error copying component.";
// The three copy entry points are instances of shared templates, bound to this wrapper type, to
// wrap_component for the result and to one error text. copy_failure is a named array for the same
// reason as name_label above.
constexpr auto component_copy = hierarchy_copy<ComponentObject, wrap_component, copy_failure>;
constexpr auto component_shallow_copy = hierarchy_shallow_copy<ComponentObject, wrap_component, copy_failure>;
constexpr auto component_deepcopy = hierarchy_deepcopy<ComponentObject, wrap_component, copy_failure>;

// --- adding and removing content ---

const char* add_argument_message =
    "Argument %zd cannot be processed: arguments must be 2D structures, labels, references, components, layer "
    "tuples, or layer names from this component's technology.";
// For items drawn from an iterator. They have no argument position to report, so unlike the
// message above this one carries no %zd and is set without formatting.
const char* add_item_message =
    "Arguments must be 2D structures, labels, references, components, layer tuples, or layer names from this "
    "component's technology.";

// Whether placing `child` in `component` closes a cycle. `component` is the call's own share
// beside the wrapper's: with no other owner no reference can hold it, so nothing below the
// child reaches it and the walk is skipped (a chain built bottom-up stays linear).
bool closes_cycle(const std::shared_ptr<zolt::Component>& component, const zolt::Component* child) {
    // A component placed directly in itself is the shortest possible cycle and needs no walk.
    if (child == component.get()) return true;
    // The limit of 2 holds as long as the caller owns a share and passes it by reference. A fresh
    // component counts 2, wrapper and call, and skips the walk; once a Reference in some parent
    // holds it, the count is 3 and the walk runs. Further shares held elsewhere cost a walk but
    // cannot hide a cycle. A caller without a share of its own would lower the count by one, and a
    // real parent would go unnoticed.
    if (component.use_count() <= 2) return false;
    return component->would_create_cycle(child);
}

// The current layer of one add call, with its lists looked up once per layer change (map
// nodes stay put, so the pointers stay valid while the call runs).
struct LayerCursor {
    // Starts as zolt::Layer{} and holds until an argument names another layer. One cursor serves
    // the whole call, so a layer named inside an iterator stays current for the arguments after
    // it.
    zolt::Layer layer;
    // Null means not looked up yet. The lookup by operator[] creates a missing entry, so putting
    // it off until an item arrives keeps a layer that is named but receives nothing out of the
    // map. The pointer belongs to the current layer, which is why set has to forget it.
    std::vector<std::shared_ptr<zolt::Structure>>* structures = nullptr;
    std::vector<std::shared_ptr<zolt::Label>>* labels = nullptr;
    // Items an iterator announced, reserved when its first structure lands.
    std::size_t hint = 0;

    // Python code may have run (a sequence's __getitem__, a generator) and changed the
    // component: look the lists up again.
    void forget() {
        structures = nullptr;
        labels = nullptr;
    }
    void set(const zolt::Layer& value) {
        layer = value;
        forget();
    }
};

// 1 taken, 0 not one of the kinds, -1 error.
int add_one(const std::shared_ptr<zolt::Component>& owner, PyObject* item, LayerCursor& cursor, bool in_iterator) {
    zolt::Component& component = *owner;
    // Layer parsing stands last in this chain of tests: it may call an object's own Python code,
    // and by then structures, labels, references and components are ruled out.
    if (auto structure = structure_from_python(item)) {
        if (!cursor.structures) cursor.structures = &component.structures[cursor.layer];
        if (cursor.hint) {
            // Never less than doubling: calls that each add a few would otherwise copy the
            // whole list every time.
            auto& list = *cursor.structures;
            // With 10 structures, capacity 16 and a hint of 8, 18 places are needed, so the list
            // reserves max(18, 32) = 32. With capacity 20 the 18 fit and nothing moves. The hint
            // is cleared afterwards, so it acts once, on the list that receives the first
            // structure.
            if (list.size() + cursor.hint > list.capacity())
                list.reserve(std::max(list.size() + cursor.hint, 2 * list.capacity()));
            cursor.hint = 0;
        }
        cursor.structures->push_back(std::move(structure));
        return 1;
    }
    if (is_label(item)) {
        auto label = label_core_of(item);
        // A label wrapper without a core: core_of is called for the error it sets, and the comma
        // operator then yields the failure value. The reference and component branches and the add
        // functions further on use the same form.
        if (!label) return core_of<LabelObject>(item), -1;
        if (!cursor.labels) cursor.labels = &component.labels[cursor.layer];
        cursor.labels->push_back(std::move(label));
        return 1;
    }
    if (is_reference(item)) {
        auto reference = reference_core_of(item);
        if (!reference) return core_of<ReferenceObject>(item), -1;
        // The test comes before push_back, so a refused reference leaves the list unchanged.
        // in_iterator selects the wording of the message and has no other effect.
        if (closes_cycle(owner, reference->component.get())) {
            PyErr_SetString(PyExc_RuntimeError, in_iterator ? "Adding reference would create a dependency cycle."
                                                            : "Adding this reference would create a dependency cycle.");
            return -1;
        }
        component.references.push_back(std::move(reference));
        return 1;
    }
    if (is_component(item)) {
        auto child = component_core_of(item);
        if (!child) return core_of<ComponentObject>(item), -1;
        if (closes_cycle(owner, child.get())) {
            PyErr_SetString(PyExc_RuntimeError, in_iterator ? "Adding component would create a dependency cycle."
                                                            : "Adding this component would create a dependency cycle.");
            return -1;
        }
        // A bare component gets a Reference of its own, built from the child alone. Adding the
        // same component twice therefore makes two references to one child.
        component.references.push_back(std::make_shared<zolt::Reference>(std::move(child)));
        return 1;
    }
    zolt::Layer parsed;
    // A layer adds nothing itself; it moves the cursor for the items that follow. Layer names are
    // resolved in the technology the component has at this moment.
    if (try_parse_layer(item, component.technology.get(), parsed)) {
        cursor.set(parsed);
        return 1;
    }
    // A failed parse may leave a Python error behind. The caller still has to try the item as an
    // iterator and tests PyErr_Occurred after its loop, where a stale error would turn a
    // successful fill into a failure.
    PyErr_Clear();
    return 0;
}

// Handles the arguments from left to right. In add((1, 0), a, b, "SLAB", c) the tuple sets the
// layer, a and b go to (1, 0), the name moves the cursor and c goes to SLAB. Items enter the
// component one by one with no rollback: when argument 3 is refused, what arguments 0 to 2 added
// stays.
PyObject* component_add(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    // One structure, the call generating scripts make most: no Python code runs on its way
    // in, so the record's own share of the component serves and none is taken.
    if (count == 1) {
        auto* record = reinterpret_cast<ComponentObject*>(self);
        // A wrapper without a core falls through to component_share below, which reports the
        // error. An argument that is not a structure falls through as well; nothing has changed by
        // then, so the general path can start afresh.
        if (record->core) {
            if (auto structure = structure_from_python(args[0])) {
                try {
                    // This is the layer a new LayerCursor starts with, so a lone structure lands
                    // in the same list on either path.
                    record->core->structures[zolt::Layer{}].push_back(std::move(structure));
                } catch (const std::bad_alloc&) {
                    return PyErr_NoMemory();
                }
                return placement_self(self);
            }
        }
    }
    auto component = component_share(self);
    if (!component) return nullptr;
    LayerCursor layer;
    // Room for every argument when the first structure lands, so a call with many structures
    // grows its list once.
    layer.hint = static_cast<std::size_t>(count);
    try {
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* argument = args[i];
            int taken = add_one(component, argument, layer, false);
            if (taken < 0) return nullptr;
            if (taken) continue;
            // PyIter_Check asks for an iterator, not for an iterable: a generator or iter(shapes)
            // is walked, while the list shapes itself is refused with its argument index.
            if (!PyIter_Check(argument)) {
                PyErr_Format(PyExc_TypeError, add_argument_message, i);
                return nullptr;
            }
            // Room for what the iterator announces, so a large fill grows its list once.
            Py_ssize_t hint = PyObject_LengthHint(argument, 0);
            // The default of 0 covers iterators that announce nothing. A negative result means
            // that the length hint raised, and that error is passed on.
            if (hint < 0) return nullptr;
            layer.hint = static_cast<std::size_t>(hint);
            // Iterators over lists and tuples run no Python code between items.
            bool plain = Py_TYPE(argument) == &PyListIter_Type || Py_TYPE(argument) == &PyTupleIter_Type;
            while (PyRef item{PyIter_Next(argument)}) {
                // Fetching an item from a generator can run code that changes this component, for
                // instance a nested call that removes structures, and a cached list pointer could
                // then dangle. Forgetting costs a map lookup per item, which list and tuple
                // iterators are spared.
                if (!plain) layer.forget();
                int status = add_one(component, item.borrow(), layer, true);
                item.reset();
                if (status < 0) return nullptr;
                // Iterators do not nest: add_one reports 0 for an inner iterator, and here that is
                // an error instead of a second level of walking.
                if (status == 0) {
                    PyErr_SetString(PyExc_TypeError, add_item_message);
                    return nullptr;
                }
            }
            // The fetch that ends the loop can run Python code too, such as the lines after a
            // generator's last yield, so the lists are looked up again for the arguments that
            // follow.
            if (!plain) layer.forget();
            // PyIter_Next returns null both at the end and on an exception; the pending error
            // tells the two apart. The loops in component_remove and find_top_level_function need
            // the same test.
            if (PyErr_Occurred()) return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return placement_self(self);
}

// What one remove call has to take out, matched by object identity. The sets keep raw pointers, so
// held must own the objects behind them: an iterator may yield a wrapper that dies right after its
// step, and a freed address could be reused by a later object and match by mistake.
struct RemovalSets {
    zolt::IdentitySet<zolt::Structure> structures;
    zolt::IdentitySet<zolt::Label> labels;
    zolt::IdentitySet<zolt::Reference> references;
    // Shares held while the call runs.
    std::vector<std::shared_ptr<void>> held;
};

// Sorts one object into the set of its kind and returns false, with the wording of the error left
// to the caller, when it fits none. A label or reference wrapper without a core counts as not
// fitting. The raw pointer is inserted before the move, which empties the local share.
bool collect_removal(PyObject* item, RemovalSets& sets) {
    if (auto structure = structure_from_python(item)) {
        sets.structures.insert(structure.get());
        sets.held.push_back(std::move(structure));
        return true;
    }
    if (auto label = is_label(item) ? label_core_of(item) : nullptr) {
        sets.labels.insert(label.get());
        sets.held.push_back(std::move(label));
        return true;
    }
    if (auto reference = is_reference(item) ? reference_core_of(item) : nullptr) {
        sets.references.insert(reference.get());
        sets.held.push_back(std::move(reference));
        return true;
    }
    return false;
}

// Works in two phases: it gathers the objects of all arguments first and changes the component
// afterwards. A refused argument or a failing iterator therefore leaves the component's lists as
// they were, unlike in add, and a generator has run to its end before the lists it may be reading
// are touched.
PyObject* component_remove(PyObject* self, PyObject* args, PyObject* kwds) {
    auto component = component_share(self);
    if (!component) return nullptr;
    PyObject* layer_object = nullptr;
    // The positional arguments are open-ended, so the one keyword is read by hand. Two or more
    // keywords are refused by their count, and a single one under another name by the failed
    // lookup. PyDict_GetItemString lends its reference, so there is nothing to release.
    if (kwds && PyDict_Size(kwds) > 0) {
        if (PyDict_Size(kwds) > 1) {
            PyErr_SetString(PyExc_TypeError, "'remove()' expects only 1 keyword argument.");
            return nullptr;
        }
        layer_object = PyDict_GetItemString(kwds, "layer");
        if (!layer_object) {
            PyErr_SetString(PyExc_TypeError, "'remove()' expects only 'layer' keyword argument.");
            return nullptr;
        }
    }
    // layer=None means the same as no layer: the removal is not tied to one layer. A given layer
    // sends structures and labels to the per-layer calls below. References have no layer and are
    // removed whether or not one is given.
    bool has_layer = layer_object && layer_object != Py_None;
    zolt::Layer layer;
    if (has_layer && !parse_layer_arg(layer_object, component->technology.get(), "layer", false, layer)) return nullptr;
    RemovalSets sets;
    try {
        Py_ssize_t count = PyTuple_GET_SIZE(args);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* argument = PyTuple_GET_ITEM(args, i);
            if (collect_removal(argument, sets)) continue;
            if (!PyIter_Check(argument)) {
                PyErr_Format(PyExc_TypeError, "Argument %zd cannot be removed from a 2D component.", i);
                return nullptr;
            }
            while (PyRef item{PyIter_Next(argument)}) {
                if (!collect_removal(item.borrow(), sets)) {
                    PyErr_SetString(PyExc_TypeError, "Object cannot be removed from a 2D component.");
                    return nullptr;
                }
            }
            if (PyErr_Occurred()) return nullptr;
        }
        if (!sets.structures.empty()) {
            if (has_layer) component->remove_structure_on_layer(sets.structures, layer);
            else component->remove_structure(sets.structures);
        }
        if (!sets.labels.empty()) {
            if (has_layer) component->remove_label_on_layer(sets.labels, layer);
            else component->remove_label(sets.labels);
        }
        if (!sets.references.empty()) component->remove_reference(sets.references);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return placement_self(self);
}

PyObject* component_add_reference(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"reference", nullptr};
    PyObject* object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:add_reference", const_cast<char**>(keywords), &object))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    if (is_reference(object)) {
        auto reference = reference_core_of(object);
        if (!reference) return core_of<ReferenceObject>(object), nullptr;
        if (closes_cycle(component, reference->component.get())) {
            PyErr_SetString(PyExc_RuntimeError, "Adding this reference would create a dependency cycle.");
            return nullptr;
        }
        component->references.push_back(std::move(reference));
        // The caller gets back the very object it passed in, not the component, so the result can
        // be used to adjust the new reference.
        return placement_self(object);
    }
    if (is_component(object)) {
        auto child = component_core_of(object);
        if (!child) return core_of<ComponentObject>(object), nullptr;
        if (closes_cycle(component, child.get())) {
            PyErr_SetString(PyExc_RuntimeError, "Adding this component would create a dependency cycle.");
            return nullptr;
        }
        // The new Reference is shared between the component's list and the wrapper that is
        // returned. push_back therefore copies the pointer here, while the branch above could move
        // it.
        auto reference = std::make_shared<zolt::Reference>(std::move(child));
        component->references.push_back(reference);
        return wrap_reference(reference);
    }
    PyErr_SetString(PyExc_TypeError, "'reference' must be an instance of Reference or Component.");
    return nullptr;
}

PyObject* component_dependencies(PyObject* self, PyObject*) {
    auto component = component_share(self);
    if (!component) return nullptr;
    // The map is a local result, so its pointers can be moved into the list without touching the
    // reference counts. The list keeps the map's order.
    zolt::ComponentPtrMap map = component->dependencies();
    std::vector<std::shared_ptr<zolt::Component>> list;
    list.reserve(map.size());
    for (auto& entry : map) list.push_back(std::move(entry.second));
    return component_list(list);
}

PyObject* component_detect_dependency_cycle(PyObject* self, PyObject*) {
    auto component = component_share(self);
    if (!component) return nullptr;
    auto found = component->detect_dependency_cycle();
    if (!found) Py_RETURN_NONE;
    return wrap_component(found);
}

// Reading a number runs no Python code, so the raw pointer from core_of is enough and no share is
// taken; component_label_count does the same.
PyObject* component_structure_count(PyObject* self, PyObject*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? PyLong_FromSize_t(component->structure_count()) : nullptr;
}

PyObject* component_label_count(PyObject* self, PyObject*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? PyLong_FromSize_t(component->label_count()) : nullptr;
}

// --- ports and terminals ---

// Adds one port object; the name used, or null with a Python error. `item` is known to be
// a port of one of the three classes.
// The wrong-kind messages of an add call given a dictionary or a sequence of items.
struct AddEachMessages {
    const char* key;
    const char* value;
    const char* item_format;  // with the item's index (%zd)
};

// The sequence half of add_each: every item of the sequence `items`, named `base` plus its
// index when `base` is given; returns the names used. `item_format` takes the index (%zd).
template <class IsKind, class Add>
PyObject* add_sequence(PyObject* items, const char* base, IsKind is_kind, Add add, const char* item_format) {
    Py_ssize_t size = PySequence_Size(items);
    if (size < 0) return nullptr;
    // The list starts with null slots, which PyList_SET_ITEM fills without releasing an old value.
    // On an early return the PyRef frees the list, and Python copes with slots that are still
    // null. Items added before the failure stay in the component.
    PyRef result(PyList_New(size));
    if (!result) return nullptr;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item(PySequence_GetItem(items, i));
        if (!item) return nullptr;
        if (!is_kind(item.borrow())) {
            PyErr_Format(PyExc_TypeError, item_format, i);
            return nullptr;
        }
        // With base "P" the items are named P0, P1, P2 and so on. Without a base, add gets a null
        // name and returns the one the component settled on.
        std::string name = base ? base + std::to_string(i) : std::string();
        PyObject* added = add(item.borrow(), base ? name.c_str() : nullptr);
        if (!added) return nullptr;
        // PyList_SET_ITEM takes over the reference in added, so releasing it here as well would
        // free the name while the list still uses it.
        PyList_SET_ITEM(result.borrow(), i, added);
    }
    return result.release();
}

// Adds every item of a dictionary (named by its keys; returns the list of keys) or of a
// sequence (named `base` plus the index when `base` is given; returns the names used).
// Null with no error set when `items` is neither, so the caller raises its own message.
template <class IsKind, class Add>
PyObject* add_each(PyObject* items, const char* base, IsKind is_kind, Add add, const AddEachMessages& messages) {
    // In a dictionary the keys are the names and base plays no part: add_port({"in": a}, "P") adds
    // one port named "in", not "P0".
    if (PyDict_Check(items)) {
        const Py_ssize_t size = PyDict_Size(items);
        PyRef result(PyList_New(size));
        if (!result) return nullptr;
        Py_ssize_t position = 0, index = 0;
        PyObject *key, *value;
        while (PyDict_Next(items, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, messages.key);
                return nullptr;
            }
            if (!is_kind(value)) {
                PyErr_SetString(PyExc_TypeError, messages.value);
                return nullptr;
            }
            // Adding may run Python code that changes the dictionary: both stay held, and a
            // dictionary that grew past the list is refused rather than written past its end.
            PyRef held_key = PyRef::borrowed(key), held_value = PyRef::borrowed(value);
            if (index >= size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return nullptr;
            }
            // The text is a buffer cached inside the key, so it lives as long as held_key does.
            // The conversion can fail, for example on a lone surrogate, and its error is then
            // passed on.
            const char* key_text = PyUnicode_AsUTF8(key);
            // add returns the name as a new reference, which the temporary PyRef drops, because
            // the result lists the keys themselves. held_key then gives its count to the list
            // instead of releasing it.
            if (!key_text || !PyRef(add(value, key_text))) return nullptr;
            PyList_SET_ITEM(result.borrow(), index++, held_key.release());
        }
        return result.release();
    }
    // A text is a sequence like any other: its characters are the items.
    if (PySequence_Check(items))
        return add_sequence(items, base, is_kind, add, messages.item_format);
    return nullptr;
}

// Planar ports go to one map and beam ports to the other. The second half takes the item for a
// Port3D wrapper without testing it, so callers must have passed it through is_any_port. With a
// name the given text is returned, otherwise the name the component reports.
PyObject* add_port_item(zolt::Component& component, PyObject* item, const char* name) {
    if (PyObject_TypeCheck(item, &port_type)) {
        auto port = port_core_of(item);
        if (!port) return core_of<PortObject>(item), nullptr;
        if (name) {
            component.insert_port(port, name);
            return PyUnicode_FromString(name);
        }
        return text_to_python(component.unique_port_name(port));
    }
    auto port = port3d_core_of(item);
    if (!port) return core_of<Wrapper<zolt::Port3D>>(item), nullptr;
    if (name) {
        component.insert_port3d(port, name);
        return PyUnicode_FromString(name);
    }
    return text_to_python(component.unique_port3d_name(port));
}

bool is_any_port(PyObject* object) { return PyObject_TypeCheck(object, &port_type) || is_beam_port(object); }

PyObject* component_add_port(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"port", "port_name", nullptr};
    PyObject* port = nullptr;
    // The z format turns None into a null pointer, so port_name=None and a missing port_name have
    // the same effect.
    const char* port_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|z:add_port", const_cast<char**>(keywords), &port, &port_name))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    // A single port is tried before the collections and gives a str; the dictionary and sequence
    // paths below give a list, even for one item.
    if (is_any_port(port)) return add_port_item(*component, port, port_name);
    const AddEachMessages messages = {
        "Dictionary keys must be strings, because they will be used as port names.",
        "Dictionary values must be instances of one of the port classes.",
        "Object 'port[%zd]' is not an instance of a port class."};
    PyObject* added = add_each(port, port_name, is_any_port, [&](PyObject* item, const char* name) {
        return add_port_item(*component, item, name);
    }, messages);
    // There are three outcomes: a list of names, null with an error raised on the way, or null
    // without one when port is neither a dictionary nor a sequence. The message below is for the
    // third; setting it in the second case would cover the real cause.
    if (added || PyErr_Occurred()) return added;
    PyErr_SetString(PyExc_TypeError,
                    "Argument 'port' must be an instance of one of the port classes, or a sequence or dictionary of "
                    "ports.");
    return nullptr;
}

PyObject* component_remove_port(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"port_name", nullptr};
    const char* port_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:remove_port", const_cast<char**>(keywords), &port_name))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    // The planar map is searched first. A name present in both maps loses its planar port on the
    // first call and its beam port on the second. An unknown name gives None without an error.
    auto planar = component->ports.find(port_name);
    if (planar != component->ports.end()) {
        // The view is made before the entry is erased, so if wrapping fails the port is still in
        // the component. An entry with a null pointer is reported as None and erased all the same.
        PyObject* view = planar->second ? wrap_port(planar->second) : (Py_INCREF(Py_None), Py_None);
        if (!view) return nullptr;
        component->ports.erase(planar);
        return view;
    }
    auto beam = component->ports3d.find(port_name);
    if (beam != component->ports3d.end()) {
        PyObject* view = beam->second ? wrap_port3d(beam->second) : (Py_INCREF(Py_None), Py_None);
        if (!view) return nullptr;
        component->ports3d.erase(beam);
        return view;
    }
    Py_RETURN_NONE;
}

// Common body of the three rename methods, which differ in keyword names, error prefix and the
// member function called. That function returns nothing, so the result is self and does not tell
// whether the old name was found. The keywords array is built on each call because its entries are
// parameters.
PyObject* rename_with(PyObject* self, PyObject* args, PyObject* kwds, const char* format, const char* first,
                      const char* second, void (zolt::Component::*rename)(const std::string&, const std::string&)) {
    const char* keywords[] = {first, second, nullptr};
    const char* old_name = nullptr;
    const char* new_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &old_name, &new_name))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    ((*component).*rename)(old_name, new_name);
    return placement_self(self);
}

PyObject* component_rename_port(PyObject* self, PyObject* args, PyObject* kwds) {
    return rename_with(self, args, kwds, "ss:rename_port", "old_name", "new_name", &zolt::Component::rename_port);
}

PyObject* component_rename_terminal(PyObject* self, PyObject* args, PyObject* kwds) {
    return rename_with(self, args, kwds, "ss:rename_terminal", "old_name", "new_name",
                       &zolt::Component::rename_terminal);
}

// The keywords differ from those of the other two renames. Python callers may pass them by name,
// so they cannot be unified without breaking such calls.
PyObject* component_rename_model(PyObject* self, PyObject* args, PyObject* kwds) {
    return rename_with(self, args, kwds, "ss:rename_model", "old_model_name", "new_model_name",
                       &zolt::Component::rename_model);
}

PyObject* add_terminal_item(zolt::Component& component, PyObject* item, const char* name, bool add_structure,
                            const zolt::Layer* layer) {
    auto terminal = terminal_core_of(item);
    if (!terminal) return core_of<TerminalObject>(item), nullptr;
    // Without an explicit layer the terminal's own routing layer is used, so in a sequence the
    // terminals may go to different layers. target may refer into the terminal, which the local
    // share keeps alive through the call.
    const zolt::Layer& target = layer ? *layer : terminal->routing_layer;
    if (name) {
        component.insert_terminal(terminal, name, add_structure, target);
        return PyUnicode_FromString(name);
    }
    return text_to_python(component.add_terminal(terminal, add_structure, target));
}

PyObject* component_add_terminal(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"terminal", "terminal_name", "add_structure", "structure_layer", nullptr};
    PyObject* terminal = nullptr;
    const char* terminal_name = nullptr;
    // The p format writes a whole int, so this cannot be declared bool; the value is converted
    // after parsing.
    int add_structure = 0;
    PyObject* layer_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|zpO:add_terminal", const_cast<char**>(keywords), &terminal,
                                     &terminal_name, &add_structure, &layer_object))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::Layer layer;
    // Null stands for no layer given. A plain Layer could not express that, as its default value
    // would pass for a chosen layer, and add_terminal_item would not fall back to the routing
    // layer.
    const zolt::Layer* layer_pointer = nullptr;
    if (layer_object && layer_object != Py_None) {
        if (!parse_layer_arg(layer_object, component->technology.get(), "structure_layer", false, layer))
            return nullptr;
        layer_pointer = &layer;
    }
    bool structure = add_structure != 0;
    if (PyObject_TypeCheck(terminal, &terminal_type))
        return add_terminal_item(*component, terminal, terminal_name, structure, layer_pointer);
    const AddEachMessages messages = {
        "Dictionary keys must be strings, because they will be used as terminal names.",
        "Dictionary values must be Terminal instances.", "Object 'terminal[%zd]' is not a Terminal instance."};
    auto is_terminal = [](PyObject* item) { return PyObject_TypeCheck(item, &terminal_type) != 0; };
    PyObject* added = add_each(terminal, terminal_name, is_terminal, [&](PyObject* item, const char* name) {
        return add_terminal_item(*component, item, name, structure, layer_pointer);
    }, messages);
    if (added || PyErr_Occurred()) return added;
    PyErr_SetString(PyExc_TypeError,
                    "Argument 'terminal' must be a Terminal instance, or a sequence or dictionary of terminals.");
    return nullptr;
}

PyObject* component_remove_terminal(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"terminal_name", "remove_structure", nullptr};
    const char* terminal_name = nullptr;
    // Defaults to true, whereas add_structure in add_terminal defaults to false. The int type is
    // again what the p format requires.
    int remove_structure = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|p:remove_terminal", const_cast<char**>(keywords), &terminal_name,
                                     &remove_structure))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    auto found = component->terminals.find(terminal_name);
    if (found == component->terminals.end()) Py_RETURN_NONE;
    // The view is made while found is still valid; remove_terminal takes the entry out by name,
    // and the iterator must not be used after that. If wrapping fails, nothing has been removed.
    PyObject* view = found->second ? wrap_terminal(found->second) : (Py_INCREF(Py_None), Py_None);
    if (!view) return nullptr;
    component->remove_terminal(terminal_name, remove_structure != 0);
    return view;
}

// --- models ---

// The set_active argument: true with the two flags, false with TypeError.
bool read_set_active(PyObject* value, bool& optical, bool& electrical) {
    // An absent argument and True select both kinds, False and None neither, so passing None
    // differs from leaving the argument out. The comparison is by identity: 1 or 0 in place of a
    // bool is refused. A string selects one kind and clears the other flag. On failure the two
    // flags keep the values the caller gave them.
    if (!value || value == Py_True) {
        optical = electrical = true;
        return true;
    }
    if (value == Py_False || value == Py_None) {
        optical = electrical = false;
        return true;
    }
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "optical") == 0) {
            optical = true;
            electrical = false;
            return true;
        }
        if (PyUnicode_CompareWithASCIIString(value, "electrical") == 0) {
            optical = false;
            electrical = true;
            return true;
        }
    }
    PyErr_SetString(PyExc_TypeError, "Argument 'set_active' must be \"optical\", \"electrical\", True, or False.");
    return false;
}

// Accepts wrappers of both model types. PyObject_TypeCheck follows inheritance, so models written
// as Python subclasses pass too.
bool is_model(PyObject* object) {
    return PyObject_TypeCheck(object, &model_type) || PyObject_TypeCheck(object, &lumped_model_type);
}

PyObject* add_model_item(zolt::Component& component, PyObject* item, const char* name, bool optical,
                         bool electrical) {
    auto model = model_from_python(item);
    if (name) {
        component.insert_model(model, name, optical, electrical);
        return PyUnicode_FromString(name);
    }
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Model instance is not initialized in 'add_model'. Ensure derived __init__ calls "
                        "super().__init__(...).");
        return nullptr;
    }
    return text_to_python(component.add_model(model, optical, electrical));
}

PyObject* component_add_model(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"model", "model_name", "set_active", nullptr};
    PyObject* model = nullptr;
    const char* model_name = nullptr;
    PyObject* set_active = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|zO:add_model", const_cast<char**>(keywords), &model, &model_name,
                                     &set_active))
        return nullptr;
    bool optical = true, electrical = true;
    // Runs before the component is touched, so a bad set_active adds no model.
    if (!read_set_active(set_active, optical, electrical)) return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    if (is_model(model)) return add_model_item(*component, model, model_name, optical, electrical);
    // A str is a sequence too and would be walked character by character; excluded here, it gets
    // the general message below. Dictionaries are not taken as tables of names and models, unlike
    // in add_port and add_terminal. With model_name "m" a sequence of two gives m0 and m1.
    if (PySequence_Check(model) && !PyUnicode_Check(model) && !PyDict_Check(model))
        return add_sequence(model, model_name, is_model, [&](PyObject* item, const char* name) {
            return add_model_item(*component, item, name, optical, electrical);
        }, "Object 'model[%zd]' is not an instance of Model.");
    PyErr_SetString(PyExc_TypeError, "Argument 'model' must be a Model instance or a sequence of models.");
    return nullptr;
}

PyObject* component_remove_model(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"model_name", nullptr};
    const char* model_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:remove_model", const_cast<char**>(keywords), &model_name))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    auto found = component->models.find(model_name);
    if (found == component->models.end()) Py_RETURN_NONE;
    // Converted before the removal, like the views in remove_port and remove_terminal, so a failed
    // conversion leaves the model in place. found must not be used once remove_model has run.
    PyObject* view = model_to_python(found->second);
    if (!view) return nullptr;
    component->remove_model(model_name);
    return view;
}

PyObject* component_activate_model(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"model_name", "classification", nullptr};
    const char* model_name = nullptr;
    PyObject* classification = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|O:activate_model", const_cast<char**>(keywords), &model_name,
                                     &classification))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    auto found = component->models.find(model_name);
    // An unknown name raises KeyError here, whereas remove_model answers it with None.
    if (found == component->models.end()) {
        PyErr_Format(PyExc_KeyError, "No model with name '%s' found.", model_name);
        return nullptr;
    }
    // Without a classification the model becomes active for both kinds; a given one changes that
    // kind and leaves the other name alone. A bad classification reaches the last branch with
    // neither name changed.
    if (!classification || classification == Py_None) {
        component->active_optical_model_name = model_name;
        component->active_electrical_model_name = model_name;
    } else if (PyUnicode_Check(classification) && PyUnicode_CompareWithASCIIString(classification, "electrical") == 0) {
        component->active_electrical_model_name = model_name;
    } else if (PyUnicode_Check(classification) && PyUnicode_CompareWithASCIIString(classification, "optical") == 0) {
        component->active_optical_model_name = model_name;
    } else {
        PyErr_SetString(PyExc_TypeError, "Argument 'classification' must be \"optical\", \"electrical\", or None.");
        return nullptr;
    }
    return model_to_python(found->second);
}

PyObject* component_select_active_model(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"classification", nullptr};
    const char* classification = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:select_active_model", const_cast<char**>(keywords),
                                     &classification))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    // classification is required here. A str other than the two gives ValueError, while another
    // type already fails in the parser with TypeError; activate_model uses TypeError for both.
    bool electrical = std::strcmp(classification, "electrical") == 0;
    if (!electrical && std::strcmp(classification, "optical") != 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    auto model = component->active_model(electrical);
    if (!model) Py_RETURN_NONE;
    return model_to_python(model);
}

namespace {

// Takes the reference of `view` (null: a failed conversion, whose error stays).
bool put_view(PyObject* dict, const std::string& key, PyObject* new_view) {
    PyRef view(new_view);
    return view && set_text_item(dict, key, view.borrow());
}

}  // namespace

PyObject* component_models_get(PyObject* self, void*) {
    auto component = component_share(self);
    if (!component) return nullptr;
    // The walk goes over a copy of the map with shares of the models. Should a conversion run code
    // that adds or removes a model, the loop's iterators stay valid and the result shows the
    // models as they were at the start.
    zolt::NameMap<zolt::Model> models = component->models;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& entry : models)
        if (!put_view(dict.borrow(), entry.first, model_to_python(entry.second))) return nullptr;
    return dict.release();
}

PyObject* component_active_model_get(PyObject* self, void*) {
    auto component = component_share(self);
    if (!component) return nullptr;
    auto optical = component->active_model(false);
    auto electrical = component->active_model(true);
    // The shape of the result depends on the pair: a model active for both kinds is returned bare,
    // none at all gives None, and otherwise a dict holds the kinds that have a model. With an
    // optical model and no electrical one the result is {"optical": model}, so it cannot be
    // mistaken for a model that serves both.
    if (optical && optical == electrical) return model_to_python(optical);
    if (!optical && !electrical) Py_RETURN_NONE;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (auto [key, model] : {std::pair{"optical", optical}, std::pair{"electrical", electrical}})
        if (model && !put_view(dict.borrow(), key, model_to_python(model))) return nullptr;
    return dict.release();
}

PyObject* component_active_model_name_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    if (!component) return nullptr;
    const std::string& optical = component->active_optical_model_name;
    const std::string& electrical = component->active_electrical_model_name;
    // A stored name need not have an entry in models, so names are checked there before they are
    // reported. Equal names give the text itself or None. With optical "a" and electrical "b", of
    // which only "a" exists, the result is {"optical": "a"}; with neither present it is an empty
    // dict.
    if (optical == electrical) {
        if (component->models.count(optical)) return text_to_python(optical);
        Py_RETURN_NONE;
    }
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // The pairs carry pointers to the two strings, not copies, so the component must stay alive
    // until the loop ends.
    for (auto [key, name] : {std::pair{"optical", &optical}, std::pair{"electrical", &electrical}})
        if (component->models.count(*name) && !put_view(dict.borrow(), key, text_to_python(*name))) return nullptr;
    return dict.release();
}

namespace {

// A dict filled from a name-ordered map through `wrap`; false with a Python error.
template <class T, class Wrap>
bool fill_named(PyObject* dict, const zolt::NameMap<T>& map, Wrap wrap) {
    // The first failure ends the walk with the dict partly filled. The callers then return null,
    // and their PyRef frees the dict, so Python code does not see a partial result.
    for (const auto& entry : map) {
        PyRef value(wrap(entry.second));
        if (!value || !set_text_item(dict, entry.first, value.borrow())) return false;
    }
    return true;
}

}  // namespace

PyObject* component_ports_get(PyObject* self, void*) {
    // The share is copied straight from the wrapper. core_of in the next line is called for the
    // error it sets, not for its result.
    auto component = reinterpret_cast<ComponentObject*>(self)->core;
    if (!component) return core_of<ComponentObject>(self), nullptr;
    // Snapshots: wrapping runs no user code, but keep the maps' pointers for the whole walk.
    zolt::NameMap<zolt::Port> planar = component->ports;
    zolt::NameMap<zolt::Port3D> beams = component->ports3d;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Both maps feed one dict, which has a single slot per name. If a planar and a beam port share
    // a name, the dict cannot show both; component[name] returns the two as a list.
    if (!fill_named(dict.borrow(), planar, wrap_port) || !fill_named(dict.borrow(), beams, wrap_port3d)) return nullptr;
    return dict.release();
}

PyObject* component_terminals_get(PyObject* self, void*) {
    auto component = reinterpret_cast<ComponentObject*>(self)->core;
    if (!component) return core_of<ComponentObject>(self), nullptr;
    zolt::NameMap<zolt::Terminal> terminals = component->terminals;
    PyRef dict(PyDict_New());
    if (!dict || !fill_named(dict.borrow(), terminals, wrap_terminal)) return nullptr;
    return dict.release();
}

PyObject* component_structures_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? structures_by_layer_dict(component->structures) : nullptr;
}

PyObject* component_labels_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? labels_by_layer_dict(component->labels) : nullptr;
}

PyObject* component_references_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    if (!component) return nullptr;
    // A new list is built on each read, so appending to it in Python does not change the
    // component; that takes add or add_reference.
    return list_of_items(component->references.size(),
                         [&](std::size_t i) { return wrap_reference(component->references[i]); });
}

// A null in the third slot makes an attribute read-only: Python itself then raises AttributeError
// on assignment and del. For the others, del reaches the setter with a null value. The all-null
// row ends the table and must stay last, as Python scans up to it.
PyGetSetDef component_getset[] = {
    // Table order: properties first, then _id.
    {"properties", object_properties_get<ComponentObject>, object_properties_set<ComponentObject>, "Properties: Object properties.",
     nullptr},
    {"_id", object_id_get<ComponentObject>, object_id_set<ComponentObject>, "Internal object ID.", nullptr},
    {"_vkd_id", component_text_get<&zolt::Component::_vkd_id>,
     component_text_set<&zolt::Component::_vkd_id, vkd_id_label>, "str: VKD identifier.", nullptr},
    {"name", component_text_get<&zolt::Component::name>, component_text_set<&zolt::Component::name, name_label>, "src: Component name.", nullptr},
    {"technology", component_technology_get, component_technology_set, "Technology: Component technology.", nullptr},
    {"ports", component_ports_get, nullptr, "dict[str, Port | FiberPort | GaussianPort]: Component ports (read only).",
     nullptr},
    {"terminals", component_terminals_get, nullptr, "dict[str, Terminal]: Component terminals (read only).", nullptr},
    {"models", component_models_get, nullptr, "dict[str, Model]: Component models (read only).", nullptr},
    {"active_model", component_active_model_get, nullptr,
     "dict[str, Model] | Model | None: Current active model for this component (read only).", nullptr},
    {"active_model_name", component_active_model_name_get, nullptr,
     "dict[str, str] | str | None: Current active model name for this component (read only).", nullptr},
    {"structures", component_structures_get, nullptr,
     "dict[tuple[int, int], Rectangle | Circle | Polygon | Path]: Component structures indexed by layer (read "
     "only).",
     nullptr},
    {"labels", component_labels_get, nullptr, "dict[tuple[int, int], Label]: Component labels indexed by layer (read only).",
     nullptr},
    {"references", component_references_get, nullptr, "list[Reference]: Component references (read only).", nullptr},
    {"virtual_connections", component_virtual_connections_get, nullptr,
     "list[tuple[tuple[Reference, str, int], tuple[Reference, str, int]]]: Virtual connections (read only).", nullptr},
    {"virtual_connections_by_instance", component_virtual_connections_by_instance_get, nullptr,
     "list[tuple[tuple[int, str], tuple[int, str]]]: Virtual connections by instance index (read only).", nullptr},
    {"parametric_function", component_parametric_function_get, component_parametric_function_set,
     "str: Function used to update the component.", nullptr},
    {"parametric_kwargs", component_parametric_kwargs_get, component_parametric_kwargs_set,
     "dict[str, object]: Keyword arguments used to update the component.", nullptr},
    {"random_variables", component_random_variables_get, component_random_variables_set,
     "list[RandomVariable]: Random variables associated to the component's parameters.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Short for the keyword-method slots of the table below.
#define K QUARVANE_KEYWORD_METHOD
// Makes the table row for a method listed in component_methods.h: OUTER(bounds) becomes {"bounds",
// K(component_bounds), component_bounds_doc}. K supplies two fields, the function pointer and its
// flags, which together with the name and the docstring fills the four fields of PyMethodDef.
#define OUTER(name) {#name, K(component_##name), component_##name##_doc}

// The flags of a row must match its function's signature, as a cast hides a mismatch from the
// compiler: METH_NOARGS functions take self and an unused argument, and add, with METH_FASTCALL,
// takes a C array and its length. In the docstrings, the text before the -- marker is the
// signature Python shows in help, so it has to follow the real defaults.
PyMethodDef component_methods[] = {
    {"copy", K(component_copy),
     "copy($self, deep=False, copy_technology=False)\n--\n\nCreate a copy of this component.\n\nArgs:\n"
     "    deep (bool): If set, creates copies of all subcomponents. Otherwise,\n"
     "      all subcomponents are re-used.\n"
     "    copy_technology (bool): If set, a copy of the component technology\n"
     "      is used, otherwise the same technology instance.\n\nReturns:\n    Component: New copy."},
    {"__copy__", component_shallow_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", K(component_deepcopy), nullptr},
    {"add", (PyCFunction)(void (*)(void))component_add, METH_FASTCALL,
     "add($self, *args)\n--\n\nAdd structures, labels, and references to this component.\n\n"
     "Args:\n    *args: Structures, labels, references or components, preceded by the layer (a tuple\n"
     "      (layer, datatype) or a layer name of the technology) they go to.\n\n"
     "Returns:\n    Component: This component.\n\nExample:\n"
     "    >>> component.add((1, 0), rect1, rect2, \"SLAB\", rect3)"},
    {"add_reference", K(component_add_reference),
     "add_reference($self, reference)\n--\n\nAdd a reference to this component.\n\nArgs:\n"
     "    reference (Reference | Component): Reference to add, or component to place at the origin.\n\n"
     "Returns:\n    Reference: The reference added."},
    {"remove", K(component_remove),
     "remove($self, *args, layer=None)\n--\n\nRemove structures, labels, and references from this component.\n\n"
     "Args:\n    *args: Objects to remove.\n    layer: Layer to remove structures and labels from. Naming the\n"
     "      layer makes the removal faster.\n\nReturns:\n    Component: This component."},
    {"add_port", K(component_add_port),
     "add_port($self, port, port_name=None)\n--\n\nAdd a port to this component.\n\nArgs:\n"
     "    port (Port | GaussianPort | FiberPort | Sequence | dict): Port or ports to add.\n"
     "    port_name (str | None): Port name (prefix for sequences); generated when omitted.\n\n"
     "Returns:\n    str | list[str]: Name or names of the ports added."},
    {"remove_port", K(component_remove_port),
     "remove_port($self, port_name)\n--\n\nRemove a port from this component.\n\nReturns:\n"
     "    Port | GaussianPort | FiberPort | None: The removed port."},
    {"rename_port", K(component_rename_port),
     "rename_port($self, old_name, new_name)\n--\n\nRename port in the component.\n\nReturns:\n    Component: This "
     "component."},
    OUTER(detect_ports),
    OUTER(select_ports),
    {"add_terminal", K(component_add_terminal),
     "add_terminal($self, terminal, terminal_name=None, add_structure=False, structure_layer=None)\n--\n\n"
     "Add a terminal to this component.\n\nReturns:\n    str | list[str]: Name or names of the terminals added."},
    {"remove_terminal", K(component_remove_terminal),
     "remove_terminal($self, terminal_name, remove_structure=True)\n--\n\nRemove a terminal from this component.\n\n"
     "Returns:\n    Terminal | None: The removed terminal."},
    {"rename_terminal", K(component_rename_terminal),
     "rename_terminal($self, old_name, new_name)\n--\n\nRename terminal in the component.\n\nReturns:\n    Component: "
     "This component."},
    OUTER(query),
    OUTER(add_virtual_connection),
    OUTER(add_virtual_connection_by_instance),
    OUTER(remove_virtual_connection),
    OUTER(remove_virtual_connection_by_instance),
    OUTER(invalid_virtual_connections),
    {"add_model", K(component_add_model),
     "add_model($self, model, model_name=None, set_active=True)\n--\n\nAdd a model to this component.\n\nArgs:\n"
     "    model (Model | Sequence[Model]): Model or models to add.\n"
     "    model_name (str | None): Model name (prefix for sequences); derived from the class when omitted.\n"
     "    set_active (bool | str): True, False, \"optical\" or \"electrical\".\n\n"
     "Returns:\n    str | list[str]: Name or names of the models added."},
    {"remove_model", K(component_remove_model),
     "remove_model($self, model_name)\n--\n\nRemove a model from this component.\n\nReturns:\n    Model | None: The "
     "removed model."},
    {"activate_model", K(component_activate_model),
     "activate_model($self, model_name, classification=None)\n--\n\nSet model as active for S matrix computation.\n\n"
     "Returns:\n    Model: The activated model."},
    {"select_active_model", K(component_select_active_model),
     "select_active_model($self, classification)\n--\n\nReturn the electrical or optical active model from this "
     "component.\n\nReturns:\n    Model | None: Active model."},
    {"rename_model", K(component_rename_model),
     "rename_model($self, old_model_name, new_model_name)\n--\n\nRename the model if model exists in the component.\n\n"
     "Returns:\n    Component: This component."},
    OUTER(bounds),
    OUTER(center),
    OUTER(size),
    {"structure_count", component_structure_count, METH_NOARGS,
     "structure_count($self)\n--\n\nReturn the number structures in this component, excluding dependencies.\n\n"
     "Returns:\n    int: Structure count."},
    {"label_count", component_label_count, METH_NOARGS,
     "label_count($self)\n--\n\nReturn the number labels in this component, excluding dependencies.\n\n"
     "Returns:\n    int: Label count."},
    OUTER(convex_hull),
    OUTER(get_structures),
    OUTER(get_labels),
    {"dependencies", component_dependencies, METH_NOARGS,
     "dependencies($self)\n--\n\nReturn a list of components recursively present in this component's\nreferences.\n\n"
     "Returns:\n    list[Component]: Dependencies."},
    {"detect_dependency_cycle", component_detect_dependency_cycle, METH_NOARGS,
     "detect_dependency_cycle($self)\n--\n\nCheck wheter this component includes a dependency cycle.\n\n"
     "Returns:\n    Component | None: A component that reaches itself through references."},
    OUTER(replace_technology),
    OUTER(layers),
    OUTER(remap_layers),
    OUTER(filter_layers),
    OUTER(remap_label_layers),
    OUTER(filter_label_layers),
    OUTER(flatten),
    OUTER(set_bounds),
    OUTER(slice_profile),
    OUTER(disconnected_reference_ports),
    OUTER(add_reference_ports),
    OUTER(build_mask),
    OUTER(extrude),
    OUTER(get_netlist),
    OUTER(get_instance_maps),
    OUTER(s_matrix),
    OUTER(setup_time_stepper),
    OUTER(write_gds),
    OUTER(write_oas),
    OUTER(update),
    OUTER(tree_view),
    OUTER(_repr_svg_),
    {nullptr, nullptr, 0, nullptr},
};

#undef OUTER
#undef K

// A static object, so its constructor runs while the library is loaded. It pairs the core's type
// tag with wrap_component before Python code can call into the module.
WrapperRegistration registration(zolt::ComponentType, wrap_as<zolt::Component, wrap_component>);

}  // namespace

PyObject* wrap_component(const std::shared_ptr<zolt::Component>& component) {
    return wrap_core<ComponentObject>(&component_type, component);
}

bool is_component(PyObject* object) { return PyObject_TypeCheck(object, &component_type); }

std::shared_ptr<zolt::Component> component_core_of(PyObject* object) {
    // The result is null both for a foreign object and for a wrapper without a core, and no Python
    // error is set in either case. Callers that must tell the two apart test is_component first
    // and call core_of for the message, as add_one does.
    if (!is_component(object)) return nullptr;
    return reinterpret_cast<ComponentObject*>(object)->core;
}

PyObject* component_list(const std::vector<std::shared_ptr<zolt::Component>>& components) {
    return list_of_items(components.size(), [&](std::size_t i) { return wrap_component(components[i]); });
}

PyObject* find_top_level_function(PyObject*, PyObject* args) {
    std::vector<std::shared_ptr<zolt::Component>> set;
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* argument = PyTuple_GET_ITEM(args, i);
        if (is_component(argument)) {
            // A wrapper without a core is left out of the set and so does not appear in the
            // result, while an object of another type is an error. Items drawn from an iterator
            // are treated the same way.
            if (auto core = component_core_of(argument)) set.push_back(std::move(core));
            continue;
        }
        // As in add, an iterator is accepted and a list is not, and the walk goes one level deep.
        if (!PyIter_Check(argument)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a 'Component' instance.", i);
            return nullptr;
        }
        while (PyRef item{PyIter_Next(argument)}) {
            bool ok = is_component(item.borrow());
            if (ok)
                if (auto core = component_core_of(item.borrow())) set.push_back(std::move(core));
            if (!ok) {
                PyErr_SetString(PyExc_TypeError, "Item in iterable is not a 'Component' instance.");
                return nullptr;
            }
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return component_list(zolt::find_top_level(set));
}

// extern is needed because a const array at namespace scope is otherwise local to its unit, and
// code elsewhere could not refer to it.
extern const char find_top_level_function_doc[] =
    "find_top_level(*args)\n--\n\nFilter a set of components to return only top-level ones.\n\n"
    "Args:\n    *args: Components or iterators over components.\n\n"
    "Returns:\n    list[Component]: The components that no other argument references.";

// The lambda sets the fields by name, and the braces leave the rest zero. It runs at load time;
// until then other units see a zeroed object at the same address, so they may take the address
// earlier but must not read the fields. PyType_Ready has to run before Python uses the type.
PyTypeObject component_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Component";
    t.tp_basicsize = sizeof(ComponentObject);
    // Without Py_TPFLAGS_BASETYPE, Python code cannot derive a class from Component.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Component(name=\"\", technology=None)\n--\n\nComponent object.\n\n"
        "A component holds planar structures and labels per layer, references to other components,\n"
        "ports, terminals and models.\n\n"
        "Args:\n    name (str): Component name.\n"
        "    technology (Technology): Component technology; the configured default when None.";
    // Creation takes two steps: tp_new makes the wrapper and component_init gives it a core.
    // Python code can stop after the first, as with Component.__new__(Component), which is why the
    // functions above test for a null core before they use it.
    t.tp_new = generic_new<ComponentObject>;
    t.tp_dealloc = generic_dealloc<ComponentObject>;
    t.tp_init = component_init;
    t.tp_str = generic_str<ComponentObject>;
    t.tp_repr = generic_repr<ComponentObject>;
    // A type that defines tp_richcompare without tp_hash does not inherit object's hash, so as set
    // up here components cannot be dict keys or set members. Equality follows contents that can
    // change, and a hash would have to change with them.
    t.tp_richcompare = component_richcompare;
    t.tp_as_mapping = &component_mapping;
    t.tp_methods = component_methods;
    t.tp_getset = component_getset;
    return t;
}();

}  // namespace quarvane
