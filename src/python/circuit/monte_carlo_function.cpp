// The module function s_matrix (monte_carlo.s_matrix): the S matrix of a component over
// corner, enumerated and Latin-hypercube samples of random variables, with the parametric
// technologies, components and models that carry them re-created for every sample and put
// back as they were afterwards.
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "core/parametric/monte_carlo.h"
#include "core/parametric/sampler.h"
#include "python/hierarchy/component_object.h"
#include "python/hierarchy/component_walks.h"
#include "python/base/converters.h"
#include "python/hierarchy/model_runs.h"
#include "python/base/module_table.h"
#include "python/hierarchy/py_model.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/parametric/random_variable_object.h"
#include "python/technology/technology_object.h"

namespace quarvane {

namespace {

using VariablePtr = std::shared_ptr<PyRandomVariable>;

enum class OwnerKind { technology, component, model };

// One owner of variables: the variables it receives by keyword, one per name (a later
// registration of a name replaces the earlier one in place).
struct OwnerEntry {
    // Address of the core object, used purely as a comparison key. Different Python objects that
    // lead to the same core therefore share one entry.
    const void* identity = nullptr;
    // Strong reference to the Python object, which later steps turn back into its core with
    // component_core_of, technology_core or model_from_python.
    PyRef object;
    // Kept in registration order, because build_sampled_list and save_originals derive sample
    // columns and result positions from it.
    std::vector<std::pair<std::string, VariablePtr>> variables;
};

// Owners of one kind, in the order they were first seen. There is one entry per core address
// because add searches before it appends.
struct Registry {
    std::vector<OwnerEntry> owners;

    // The returned pointer refers into the vector, so it is valid until owners grows or loses an
    // entry. Null means that no variable is registered for that address.
    OwnerEntry* find(const void* identity) {
        for (auto& owner : owners)
            if (owner.identity == identity) return &owner;
        return nullptr;
    }
    // Registering "width", then "gap", then "width" again leaves two variables: the new "width" in
    // first position and "gap" in second. A replaced variable thus keeps its predecessor's place
    // in the sampling and result order.
    void add(const void* identity, PyObject* object, const std::string& name, const VariablePtr& variable) {
        OwnerEntry* owner = find(identity);
        if (!owner) {
            owners.push_back(OwnerEntry{identity, PyRef::borrowed(object), {}});
            // The push_back may have moved the vector's storage, so the pointer is taken from
            // back() after it.
            owner = &owners.back();
        }
        for (auto& entry : owner->variables)
            if (entry.first == name) {
                entry.second = variable;
                return;
            }
        owner->variables.emplace_back(name, variable);
    }
};

// One '(ref_spec, updates)' argument. The index into sets is the index into update_keys, so the
// two arrays must keep the same order.
struct ReferenceRecord {
    PyRef ref_spec;
    std::vector<VariablePtr> sets[3];  // technology, component, model updates
};

// These strings are both the keys read from the caller's dictionary and the keys written into the
// dictionary that the model run receives.
const char* const update_keys[3] = {"technology_updates", "component_updates", "model_updates"};

// One step of the update plan. An empty variable list is meaningful: the component has no
// variables of its own but is updated again because something beneath it, or its technology,
// changes.
struct ComponentRecord {
    std::shared_ptr<zolt::Component> component;
    std::vector<VariablePtr> variables;
};

// A core object paired with a copy of the recipe keywords it had before the first sample, from
// which restore puts it back.
template <class Core>
struct SavedEntry {
    std::shared_ptr<Core> object;
    PyRef kwargs;
};

// Returns a new reference, as the stealing PyTuple_SET_ITEM in run_samples needs. A variable
// without a value yields None.
PyObject* value_or_none(const PyRandomVariable& variable) {
    return Py_NewRef(variable.value ? variable.value : Py_None);
}

bool is_technology(PyObject* object) { return PyObject_TypeCheck(object, &technology_type); }

// Gives null without setting a Python error, so callers can use it to test the kind of an object.
// The type check has to come before the cast, which does no checking itself.
std::shared_ptr<zolt::Technology> technology_core(PyObject* object) {
    if (!is_technology(object)) return nullptr;
    return reinterpret_cast<TechnologyObject*>(object)->core;
}

// The recipe of a Component, Technology or Model object; null when it has none held for Python.
PyParametricData* recipe_of(PyObject* object) {
    std::shared_ptr<zolt::ParametricData> slot;
    if (auto component = component_core_of(object)) slot = component->parametric_data;
    else if (auto technology = technology_core(object)) slot = technology->parametric_data;
    else if (auto model = model_from_python(object)) slot = model->parametric_data;
    // The result is a plain pointer that does not own the recipe, so it is usable while the object
    // still holds that recipe in its slot. The cast gives null for an empty slot and for recipe
    // data of another class.
    return dynamic_cast<PyParametricData*>(slot.get());
}

// The ok flag tells a failure apart from a valid empty string, since both return an empty
// std::string. On failure a Python error is set.
std::string utf8_of(PyObject* text, bool& ok) {
    ok = false;
    if (!text || !PyUnicode_Check(text)) {
        PyErr_SetString(PyExc_TypeError, "Random variable name must be a string.");
        return {};
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return {};
    ok = true;
    // Building from pointer and size keeps characters after an embedded null, which a plain C
    // string conversion would cut off.
    return std::string(data, static_cast<std::size_t>(size));
}

// Sets a slot's recipe keyword dictionary to `kwargs` (a new empty dict when null).
bool reset_recipe_kwargs(std::shared_ptr<zolt::ParametricData>& slot) {
    PyParametricData* recipe = parametric_data_in_slot(slot);
    if (!recipe) return false;
    PyRef empty(PyDict_New());
    if (!empty) return false;
    // Takes over the slot's old reference and drops it at the end of the function, when the slot
    // already points to the new dictionary. Releasing the old one can run Python code, which then
    // finds a valid slot.
    PyRef old(recipe->kwargs);
    recipe->kwargs = empty.release();
    return true;
}

// A copy of a slot's keyword dictionary, attaching an empty recipe first when there is none.
PyRef save_recipe_kwargs(std::shared_ptr<zolt::ParametricData>& slot) {
    PyParametricData* recipe = parametric_data_in_slot(slot);
    if (!recipe) return PyRef();
    // A shallow copy: keys added or replaced in the recipe's dictionary later do not show up in
    // it, while the values themselves are shared. A null result means a Python error, so a recipe
    // without a dictionary gives an empty one instead.
    if (recipe->kwargs && PyDict_Check(recipe->kwargs)) return PyRef(PyDict_Copy(recipe->kwargs));
    return PyRef(PyDict_New());
}

// Returns null with the Python error set, whether the lookup or the call failed. A method that
// returns None gives a non-null reference, so testing the result tests for success.
PyRef call_method(PyObject* object, const char* name, PyObject* args, PyObject* kwargs) {
    PyRef method(PyObject_GetAttrString(object, name));
    if (!method) return PyRef();
    return PyRef(PyObject_Call(method.borrow(), args, kwargs));
}

// State of one s_matrix call. The order matters: take_current, copying the current objects to the
// set-up ones, filling the registries, build_sampled_list, plan_updates, save_originals, then
// apply_sample and write_reference_updates per sample, and finally restore. The set-up objects
// stay fixed and serve as identities, while the current ones follow the main component as it is
// re-created.
class MonteCarloRun {
public:
    // Arguments.
    std::vector<double> frequencies;
    bool electrical = false;
    // An int and not a bool, because the "p" format of PyArg_ParseTupleAndKeywords writes through
    // an int pointer. The chain flags are ints for the same reason.
    int show_progress = 1;
    long long random_samples = 0, corner_samples = 0, parallel_jobs = 0;
    double corner_coverage = 0.95;
    int chain_technology = 1, chain_component = 1;
    // The borrowed pointers below are valid for the duration of the call, since the caller's
    // arguments outlive it. When no tuple was given this one points to the same empty tuple that
    // empty_args keeps alive.
    PyObject* component_args = nullptr;    // borrowed, a tuple
    PyObject* component_kwargs = nullptr;  // borrowed, a dict or null
    PyObject* model_kwargs = nullptr;      // borrowed, a dict or null
    PyObject* callback = nullptr;          // borrowed or null
    // Null when the caller passed a Component. This decides whether the main component is
    // re-created by calling the function or by its own update method.
    PyRef component_function;

    // Set-up identities and their Python objects.
    std::shared_ptr<zolt::Component> setup_component;
    std::shared_ptr<zolt::Technology> setup_technology;
    std::shared_ptr<zolt::Model> setup_model;
    PyRef component_object, technology_object, model_object;
    // The latest re-creation of the main component.
    PyRef current_component_object;
    std::shared_ptr<zolt::Component> current_component;
    std::shared_ptr<zolt::Technology> current_technology;
    std::shared_ptr<zolt::Model> current_model;

    // Filled while the arguments are read. plan_updates later empties components as it moves the
    // entries into records, whereas technologies and models stay filled for use in every sample.
    Registry technologies, components, models;
    std::vector<ReferenceRecord> reference_records;
    // The distinct variables from all reference updates. One variable may occur in several records
    // but appears here once.
    std::vector<VariablePtr> reference_set;
    // The variables that are not fixed. Position k here is column k of every sample row.
    std::vector<VariablePtr> sampled;
    // Every variable, fixed ones included, in the order of the returned list and of the values in
    // each result tuple. This order differs from that of sampled.
    std::vector<VariablePtr> update_order;
    std::vector<ComponentRecord> records;
    std::vector<SavedEntry<zolt::Technology>> saved_technologies;
    std::vector<SavedEntry<zolt::Component>> saved_components;
    std::vector<SavedEntry<zolt::Model>> saved_models;
    // updates is passed to the model run and rewritten in place for each sample, scratch is the
    // keyword dictionary reused for successive owners, and empty_args is a shared empty tuple.
    PyRef updates, scratch, empty_args;
    bool saved = false;
    // Components on the path from the root of the current walk down to the one being planned, used
    // to stop at reference cycles.
    std::unordered_set<const zolt::Component*> walking;

    const char* kind_word() const { return electrical ? "electrical" : "optical"; }

    // Points the current objects at the given component and re-reads its technology and active
    // model, which an update may have replaced. The object must already be known to be a
    // Component, because the core is used without a null check. When it returns true,
    // current_model is not null.
    bool take_current(PyObject* main_object, bool after_update) {
        current_component_object = PyRef::borrowed(main_object);
        current_component = component_core_of(main_object);
        current_technology = current_component->technology;
        current_model = current_component->active_model(electrical);
        if (!current_model) {
            PyErr_Format(PyExc_RuntimeError,
                         after_update ? "Component '%s' has no active %s model after update."
                                      : "Component '%s' has no active %s model.",
                         current_component->name.c_str(), kind_word());
            return false;
        }
        return true;
    }

    // Calls the component function; the result must be a Component.
    PyRef build_component(PyObject* kwargs) {
        PyRef result(PyObject_Call(component_function.borrow(), component_args, kwargs));
        if (!result) return PyRef();
        if (!is_component(result.borrow())) {
            PyErr_SetString(PyExc_TypeError, "Return object from 'component' function must be a Component instance.");
            return PyRef();
        }
        return result;
    }

    // Files the variable under its parent, testing for component, technology and model in turn. A
    // variable with no parent is accepted but not registered, so callers that want it sampled set
    // the parent first.
    bool register_variable(const VariablePtr& variable) {
        bool ok = false;
        const std::string name = utf8_of(variable->name, ok);
        if (!ok) return false;
        PyObject* parent = variable->parent;
        if (!parent) return true;
        if (auto component = component_core_of(parent)) components.add(component.get(), parent, name, variable);
        else if (auto technology = technology_core(parent)) technologies.add(technology.get(), parent, name, variable);
        else if (auto model = model_from_python(parent)) models.add(model.get(), parent, name, variable);
        return true;
    }

    bool parse_reference_updates(PyObject* item) {
        PyObject* ref_spec = PyTuple_GET_ITEM(item, 0);
        PyObject* given = PyTuple_GET_ITEM(item, 1);
        if (!PyTuple_Check(ref_spec) || !PyDict_Check(given)) {
            PyErr_SetString(PyExc_TypeError,
                            "In tuple '(ref_spec, updates)', 'ref_spec' must be a tuple, and 'updates' a dictionary.");
            return false;
        }
        // The record stays local until the whole argument has been read, so an argument that fails
        // halfway leaves no partial record behind.
        ReferenceRecord record{PyRef::borrowed(ref_spec), {}};
        bool any = false;
        for (int key = 0; key < 3; key++) {
            PyObject* value = PyDict_GetItemString(given, update_keys[key]);
            if (!value) {
                // PyDict_GetItemString returns null for a missing key. The three keys are
                // optional, so a missing one is passed over.
                if (PyErr_Occurred()) return false;
                continue;
            }
            if (!PySequence_Check(value)) {
                PyErr_Format(PyExc_TypeError, "'updates[\"%s\"]' be a sequence of 'RandomVariable' instances.",
                             update_keys[key]);
                return false;
            }
            const Py_ssize_t size = PySequence_Size(value);
            if (size < 0) return false;
            for (Py_ssize_t i = 0; i < size; i++) {
                PyRef entry(PySequence_GetItem(value, i));
                if (!entry) return false;
                VariablePtr variable = py_random_variable_share(entry.borrow());
                if (!variable) {
                    PyErr_Format(PyExc_TypeError, "'updates[\"%s\"][%zd]' is not a 'RandomVariable' instance.",
                                 update_keys[key], i);
                    return false;
                }
                record.sets[key].push_back(variable);
                // Compares shared pointers, so this removes repeats of the same variable object
                // and not of equal names. Two different variables named "width" for two references
                // both stay.
                if (std::find(reference_set.begin(), reference_set.end(), variable) == reference_set.end())
                    reference_set.push_back(variable);
                any = true;
            }
        }
        // An argument whose sequences are all empty or missing leaves no record, so no entry is
        // made for it in updates.
        if (any) reference_records.push_back(std::move(record));
        return true;
    }

    // Accepts four forms: a variable, a name with an owner, a name with an owner and constructor
    // keywords, or a reference update. The Python objects of the main component, its technology
    // and its model must be set beforehand, because a variable without parent and the owner words
    // resolve to them.
    bool parse_variable_argument(PyObject* item) {
        if (VariablePtr variable = py_random_variable_share(item)) {
            // A variable that has no owner yet is given to the main component, since
            // register_variable would otherwise leave it out of the run.
            if (!variable->parent || variable->parent == Py_None)
                PyRandomVariable::replace(variable->parent, component_object.borrow());
            return register_variable(variable);
        }
        const Py_ssize_t size = PyTuple_Check(item) ? PyTuple_GET_SIZE(item) : 0;
        if (size != 2 && size != 3) {
            PyErr_SetString(PyExc_TypeError,
                            "Arguments must be RandomVariable instances or tuples of length 2 or 3 with "
                            "'(parameter_name, object)', '(parameter_name, object, random_variable_kwargs)', or "
                            "'(ref_spec, updates)'.");
            return false;
        }
        PyObject* name = PyTuple_GET_ITEM(item, 0);
        // The type of the first element separates the tuple forms: a string is a parameter name,
        // anything else is taken as a ref_spec.
        if (!PyUnicode_Check(name)) return parse_reference_updates(item);
        PyObject* owner = PyTuple_GET_ITEM(item, 1);
        if (PyUnicode_Check(owner)) {
            const char* text = PyUnicode_AsUTF8(owner);
            if (!text) return false;
            const std::string word(text);
            if (word == "component") owner = component_object.borrow();
            else if (word == "technology") owner = technology_object.borrow();
            else if (word == "model") owner = model_object.borrow();
            else {
                PyErr_SetString(PyExc_TypeError, "'object' string can only be 'component', 'model', or 'technology'.");
                return false;
            }
        } else if (!is_component(owner) && !is_technology(owner) && !model_from_python(owner)) {
            PyErr_SetString(PyExc_TypeError,
                            "'object' must be a string or an instance of 'Technology', 'Component', or 'Model'.");
            return false;
        }
        if (size == 3) {
            PyObject* kwargs = PyTuple_GET_ITEM(item, 2);
            // The constructor receives name and owner as positional arguments and the third
            // element as keywords, so ("width", "component", {...}) builds the variable with the
            // main component as its owner.
            PyRef args(PyTuple_Pack(2, name, owner));
            if (!args) return false;
            PyRef created(PyObject_Call(reinterpret_cast<PyObject*>(&random_variable_type), args.borrow(),
                                      PyDict_Check(kwargs) ? kwargs : nullptr));
            if (!created) return false;
            VariablePtr variable = py_random_variable_share(created.borrow());
            if (!variable) {
                PyErr_SetString(PyExc_TypeError, "RandomVariable construction failed.");
                return false;
            }
            return register_variable(variable);
        }
        bool ok = false;
        const std::string wanted = utf8_of(name, ok);
        if (!ok) return false;
        PyParametricData* recipe = recipe_of(owner);
        // With two elements the variable must already exist in the owner's recipe. The first entry
        // with a matching name is taken, and entries that are not variables or have no string name
        // are passed over.
        if (recipe && recipe->random_variables && PyList_Check(recipe->random_variables)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recipe->random_variables); i++) {
                VariablePtr variable = py_random_variable_share(PyList_GET_ITEM(recipe->random_variables, i));
                if (!variable || !variable->name || !PyUnicode_Check(variable->name)) continue;
                const char* text = PyUnicode_AsUTF8(variable->name);
                if (!text) return false;
                if (wanted != text) continue;
                // The recipe in which the variable was found decides its owner. Setting the parent
                // here makes register_variable file it under this object.
                if (variable->parent != owner) PyRandomVariable::replace(variable->parent, owner);
                return register_variable(variable);
            }
        }
        PyErr_Format(PyExc_KeyError, "%S does not have a random variable '%s'.", owner, wanted.c_str());
        return false;
    }

    // Used when the caller names no variables. It visits the main component, its technology and
    // its active model, but does not descend into referenced components.
    bool gather_from_recipes() {
        PyObject* owners[3] = {component_object.borrow(), technology_object.borrow(), model_object.borrow()};
        for (PyObject* owner : owners) {
            PyParametricData* recipe = recipe_of(owner);
            if (!recipe || !recipe->random_variables || !PyList_Check(recipe->random_variables)) continue;
            // Holds the list itself for the length of the loop, so that it survives if the
            // recipe's pointer is replaced meanwhile.
            PyRef list = PyRef::borrowed(recipe->random_variables);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.borrow()); i++) {
                VariablePtr variable = py_random_variable_share(PyList_GET_ITEM(list.borrow(), i));
                if (!variable) continue;
                if (variable->parent != owner) PyRandomVariable::replace(variable->parent, owner);
                if (!register_variable(variable)) return false;
            }
        }
        return true;
    }

    // Must run before plan_updates, which removes the entries of components. Fixed variables are
    // left out because they take no column in the sample plan; they still get their value applied
    // through update_order's owners and appear in the results.
    void build_sampled_list() {
        auto take = [this](const Registry& registry) {
            for (const auto& owner : registry.owners)
                for (const auto& entry : owner.variables)
                    if (entry.second->variant != zolt::RandomVariable::fixed) sampled.push_back(entry.second);
        };
        take(components);
        take(technologies);
        take(models);
        for (const auto& variable : reference_set)
            if (variable->variant != zolt::RandomVariable::fixed) sampled.push_back(variable);
    }

    // One walk of the update plan; -1 with a Python error.
    int plan_component(const std::shared_ptr<zolt::Component>& component,
                       std::unordered_set<const zolt::Component*>& visited, std::vector<ComponentRecord>& out,
                       PyObject* args) {
        // A registered technology marks the component as changed before its references are looked
        // at, provided chaining of technology updates is on.
        bool changed = chain_technology && component->technology && technologies.find(component->technology.get());
        // A reference cycle would walk forever: components on the current path are skipped
        // like visited ones, and the interpreter's recursion limit bounds the depth.
        if (Py_EnterRecursiveCall(" while planning Monte-Carlo updates")) return -1;
        walking.insert(component.get());
        for (const auto& reference : component->references) {
            const std::shared_ptr<zolt::Component>& child = reference->component;
            // Without the visited test a component referenced many times would be planned many
            // times; without the walking test a cycle would recurse until the limit raised an
            // error.
            if (!child || visited.count(child.get()) || walking.count(child.get())) continue;
            // Referenced components get the empty tuple, because the caller's positional arguments
            // belong to the main component.
            const int walked = plan_component(child, visited, out, empty_args.borrow());
            if (walked < 0) {
                Py_LeaveRecursiveCall();
                return -1;
            }
            // If A references B, B references C, and C owns a variable, C returns 1 and so marks
            // B, which in turn marks A. With chain_component off, the mark stops at C.
            if (chain_component && walked) changed = true;
        }
        walking.erase(component.get());
        Py_LeaveRecursiveCall();
        visited.insert(component.get());
        // The component's own record is added after its children were walked, so records list
        // children before their parents. That lets a parent be re-created from children that
        // already have the sample's values.
        for (auto it = components.owners.begin(); it != components.owners.end(); ++it) {
            if (it->identity != component.get()) continue;
            ComponentRecord record{component, {}};
            for (auto& entry : it->variables) record.variables.push_back(entry.second);
            out.push_back(std::move(record));
            // Removing the entry marks the owner as planned, which is what ends the loop in
            // plan_updates. The erase invalidates the iterator, so the function returns straight
            // away.
            components.owners.erase(it);
            return 1;
        }
        if (!changed) return 0;
        auto* recipe = dynamic_cast<PyParametricData*>(component->parametric_data.get());
        // A component without a creation function cannot be re-created and gets no record, yet it
        // still counts as changed so that its parents are considered.
        if (!recipe || !recipe->function) return 1;
        // The re-creation is tried once here, before sampling. A component for which it fails is
        // left out of the plan with a warning, so the samples do not stumble over it each time.
        if (rerun_parametric_component(component, args)) {
            out.push_back(ComponentRecord{component, {}});
            return 1;
        }
        PyErr_Clear();
        // The result is negative when Python's warning filter turns the warning into an exception,
        // and the plan then stops with that error.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "Component '%s' will not be updated because it has been modified after creation.",
                             component->name.c_str()) < 0)
            return -1;
        return 1;
    }

    bool plan_updates() {
        // Shared by all the walks, so a component that belongs to several trees is planned once.
        std::unordered_set<const zolt::Component*> visited;
        if (plan_component(setup_component, visited, records, component_args) < 0) return false;
        // What is left after the first walk are owners that the main component does not reach
        // through its references. Each pass removes at least the front entry, because
        // plan_component erases the entry of the component it is given, so the loop ends.
        while (!components.owners.empty()) {
            auto component = component_core_of(components.owners.front().object.borrow());
            std::vector<ComponentRecord> extra;
            if (plan_component(component, visited, extra, empty_args.borrow()) < 0) return false;
            // Later finds go in front: records [A] and extra [X, Y] become [X, Y, A]. Components
            // outside the main tree are thus updated before it, and the order within each batch is
            // kept.
            records.insert(records.begin(), std::make_move_iterator(extra.begin()),
                           std::make_move_iterator(extra.end()));
        }
        return true;
    }

    // Needs the finished plan, since it reads records and not the emptied components registry. It
    // must also precede the first sample, because afterwards the recipes hold sampled keywords.
    bool save_originals() {
        for (const auto& owner : technologies.owners) {
            auto technology = technology_core(owner.object.borrow());
            PyRef kwargs = save_recipe_kwargs(technology->parametric_data);
            if (!kwargs) return false;
            saved_technologies.push_back({technology, std::move(kwargs)});
        }
        // Includes the chained components without variables, since they are updated in every
        // sample too and have to be put back.
        for (const auto& record : records) {
            PyRef kwargs = save_recipe_kwargs(record.component->parametric_data);
            if (!kwargs) return false;
            saved_components.push_back({record.component, std::move(kwargs)});
        }
        for (const auto& owner : models.owners) {
            auto model = model_from_python(owner.object.borrow());
            PyRef kwargs = save_recipe_kwargs(model->parametric_data);
            if (!kwargs) return false;
            saved_models.push_back({model, std::move(kwargs)});
        }
        saved = true;
        // Update order: technologies, record components, models, reference updates.
        for (const auto& owner : technologies.owners)
            for (const auto& entry : owner.variables) update_order.push_back(entry.second);
        for (const auto& record : records)
            for (const auto& variable : record.variables) update_order.push_back(variable);
        for (const auto& owner : models.owners)
            for (const auto& entry : owner.variables) update_order.push_back(entry.second);
        for (const auto& variable : reference_set) update_order.push_back(variable);
        return true;
    }

    // Clears the shared dictionary before filling it, so no keyword of the previous owner leaks
    // into the next call. An empty variable list leaves it empty, and the update then runs with no
    // changed keywords.
    bool fill_scratch(const std::vector<VariablePtr>& variables) {
        PyDict_Clear(scratch.borrow());
        for (const auto& variable : variables) {
            PyRef value(value_or_none(*variable));
            if (PyDict_SetItem(scratch.borrow(), variable->name, value.borrow()) < 0) return false;
        }
        return true;
    }

    // Strips the names from the pairs to give fill_scratch the plain list that it takes; the names
    // are read again from the variables.
    static std::vector<VariablePtr> owner_variables(const OwnerEntry& owner) {
        std::vector<VariablePtr> out;
        for (const auto& entry : owner.variables) out.push_back(entry.second);
        return out;
    }

    // The main component may have come back with another technology object, so the set-up
    // technology is redirected to the current one. Other technologies are addressed directly.
    PyRef technology_target_object(const std::shared_ptr<zolt::Technology>& technology) {
        const auto& target = technology == setup_technology ? current_technology : technology;
        return PyRef(wrap_technology(target));
    }

    // Pushes the variables' present values into their owners: technologies first, then components
    // from children to parents, then models. A component has to be rebuilt after its technology
    // changed, and models come last because rebuilding the main component can replace its active
    // model.
    bool apply_sample() {
        for (const auto& owner : technologies.owners) {
            if (!fill_scratch(owner_variables(owner))) return false;
            PyRef target = technology_target_object(technology_core(owner.object.borrow()));
            if (!target) return false;
            if (!call_method(target.borrow(), "update", empty_args.borrow(), scratch.borrow())) return false;
        }
        for (const auto& record : records) {
            if (!fill_scratch(record.variables)) return false;
            if (record.component == setup_component) {
                // The zero means that existing keys are kept, so sampled values win over the
                // caller's. With {"width": 0.5} sampled and {"width": 0.45, "gap": 0.2} given, the
                // call receives {"width": 0.5, "gap": 0.2}.
                if (component_kwargs && PyDict_Merge(scratch.borrow(), component_kwargs, 0) < 0) return false;
                PyRef main;
                if (component_function) {
                    main = build_component(scratch.borrow());
                    if (!main) return false;
                } else {
                    if (!call_method(current_component_object.borrow(), "update", component_args, scratch.borrow())) return false;
                    main = PyRef::borrowed(current_component_object.borrow());
                }
                // Must happen before the models are updated and the run is started, as both use
                // current_model.
                if (!take_current(main.borrow(), true)) return false;
            } else {
                PyRef object(wrap_component(record.component));
                if (!object || !call_method(object.borrow(), "update", empty_args.borrow(), scratch.borrow())) return false;
            }
        }
        for (const auto& owner : models.owners) {
            if (!fill_scratch(owner_variables(owner))) return false;
            auto model = model_from_python(owner.object.borrow());
            // Like the technology, the set-up model stands for whichever model is active on the
            // main component now.
            const auto& target = model == setup_model ? current_model : model;
            PyRef result(update_model_parameters(target, empty_args.borrow(), scratch.borrow()));
            if (!result) return false;
        }
        return true;
    }

    // Changes values inside the nested dictionaries that s_matrix_function built, without
    // replacing the dictionaries. The keyword dictionary of the model run refers to the same
    // objects and so sees the new values without being rebuilt.
    bool write_reference_updates() {
        for (const auto& record : reference_records) {
            // Returns null without an error for a missing key, so the two cases are told apart
            // with PyErr_Occurred.
            PyObject* entry = PyDict_GetItemWithError(updates.borrow(), record.ref_spec.borrow());
            if (!entry) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "Missing reference update entry.");
                return false;
            }
            for (int key = 0; key < 3; key++) {
                if (record.sets[key].empty()) continue;
                PyObject* target = PyDict_GetItemString(entry, update_keys[key]);
                if (!target || !PyDict_Check(target)) {
                    if (!PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "Missing '%s' entry.", update_keys[key]);
                    return false;
                }
                for (const auto& variable : record.sets[key]) {
                    PyRef value(value_or_none(*variable));
                    if (PyDict_SetItem(target, variable->name, value.borrow()) < 0) return false;
                }
            }
        }
        return true;
    }

    // Puts every saved object back; restore failures are warnings. False when a warning was
    // turned into an exception.
    bool restore() {
        for (const auto& entry : saved_technologies) {
            // The saved entry names the set-up object, but the object now in use by the main
            // component is the one to reset.
            const auto& target = entry.object == setup_technology ? current_technology : entry.object;
            // The recipe is emptied first, so keywords that a sample introduced do not linger
            // beside the saved ones when update runs.
            bool ok = target && reset_recipe_kwargs(target->parametric_data);
            if (ok) {
                PyRef object(wrap_technology(target));
                ok = object && call_method(object.borrow(), "update", empty_args.borrow(), entry.kwargs.borrow());
            }
            if (!ok) {
                // The failure is reported as a warning and the loop goes on, so one object that
                // cannot be put back does not keep the others from being restored.
                PyErr_Clear();
                std::string text = target ? target->name : std::string();
                if (text.empty()) text = "Unnamed technology";
                if (target && !target->version.empty()) text += " " + target->version;
                if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                     "Technology '%s' could not be reset after run. This can be caused by using "
                                     "positional arguments instead of keyword arguments when creating the "
                                     "parametric technology (used kwargs: %R).",
                                     text.c_str(), entry.kwargs.borrow()) < 0)
                    return false;
            }
        }
        // Follows the order of records, so children are back at their original parameters before
        // their parents are re-created.
        for (const auto& entry : saved_components) {
            // A main component made by a function is rebuilt by calling it with the caller's
            // original keywords. A failure here is an error and not a warning, since it is the
            // caller's function that failed.
            if (entry.object == setup_component && component_function) {
                PyRef main = build_component(component_kwargs);
                if (!main || !take_current(main.borrow(), true)) return false;
                continue;
            }
            const auto& target = entry.object == setup_component ? current_component : entry.object;
            bool ok = reset_recipe_kwargs(target->parametric_data);
            if (ok) {
                PyRef object(wrap_component(target));
                ok = object && call_method(object.borrow(), "update", empty_args.borrow(), entry.kwargs.borrow());
            }
            if (!ok) {
                PyErr_Clear();
                if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                     "Component '%s' could not be reset after run. This can be caused by using "
                                     "positional arguments instead of keyword arguments when creating the "
                                     "parametric component (used kwargs: %R).",
                                     target->name.c_str(), entry.kwargs.borrow()) < 0)
                    return false;
            }
        }
        // Models follow the components for the same reason as in apply_sample: restoring the main
        // component may have replaced current_model.
        for (const auto& entry : saved_models) {
            const auto& target = entry.object == setup_model ? current_model : entry.object;
            bool ok = target && reset_recipe_kwargs(target->parametric_data);
            if (ok) ok = bool(PyRef(update_model_parameters(target, empty_args.borrow(), entry.kwargs.borrow())));
            if (!ok) {
                PyErr_Clear();
                // A model may have no Python object, and %S needs a valid one to print, so None
                // takes its place.
                PyObject* shown = target && target->python_object ? reinterpret_cast<PyObject*>(target->python_object)
                                                                  : Py_None;
                if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                     "Model '%S' could not be reset after run. This can be caused by using "
                                     "positional arguments instead of keyword arguments when creating the "
                                     "parametric model (used kwargs: %R).",
                                     shown, entry.kwargs.borrow()) < 0)
                    return false;
            }
        }
        return true;
    }
};

void print_line(const std::string& text) { write_progress((text + "\n").c_str()); }

// Fills seed from the system's random device when none is given, so such runs differ from one
// another. A given integer makes the sampler's seed repeatable.
bool read_seed(PyObject* random_seed, std::uint32_t& seed) {
    if (!random_seed || random_seed == Py_None) {
        std::random_device device("default");
        seed = static_cast<std::uint32_t>(device());
        return true;
    }
    if (!PyLong_Check(random_seed)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'random_seed' must be an integer.");
        return false;
    }
    const long long value = PyLong_AsLongLong(random_seed);
    // -1 is also a legal seed, so it counts as a failure only together with a pending error, such
    // as an integer outside the long long range.
    if (value == -1 && PyErr_Occurred()) return false;
    // Keeps the low 32 bits: -1 becomes 4294967295, and 4294967301 becomes 5, the same seed as a
    // plain 5.
    seed = static_cast<std::uint32_t>(static_cast<unsigned long long>(value));
    return true;
}

// The sample loop: start, wait, poll. False with a Python error.
bool run_samples(MonteCarloRun& run, const std::vector<std::vector<double>>& samples, PyObject* results,
                 PyObject* run_kwargs, PyObject* callback_args) {
    const std::size_t n = samples.size();
    // Handles of started runs, indexed by sample. An empty slot means that the sample has not
    // started or that its matrix was already collected.
    std::vector<PyRef> slots(n);
    std::vector<PyRef> tuples(n);
    long long in_flight = 0;
    // Number of variable values in a result tuple and also the index of the matrix behind them.
    // With 3 variables a tuple has 4 items and the matrix is item 3.
    const std::size_t width = run.update_order.size();
    int spinner = 0;
    // Looks once at every run in flight, stores the matrices of those that finished and reports
    // through running whether any is still busy. A false return means a Python error is set.
    auto poll_pass = [&](bool& running) {
        running = false;
        for (std::size_t i = 0; i < n; i++) {
            if (!slots[i]) continue;
            std::string message;
            if (!read_model_status(slots[i].borrow(), message, nullptr, nullptr)) return false;
            if (message == "success") {
                PyObject* matrix = model_result_s_matrix(slots[i].borrow());
                if (!matrix) return false;
                // Replaces the None placeholder.
                Py_DECREF(PyTuple_GET_ITEM(tuples[i].borrow(), static_cast<Py_ssize_t>(width)));
                PyTuple_SET_ITEM(tuples[i].borrow(), static_cast<Py_ssize_t>(width), matrix);
                // Drops the handle and marks the sample as collected, so later passes skip it and
                // in_flight is lowered once per run.
                slots[i] = PyRef();
                in_flight--;
                if (run.show_progress) print_line("Sample " + std::to_string(i + 1) + " done.");
            } else if (message == "running") {
                running = true;
            } else if (message == "error") {
                if (!PyErr_Occurred()) raise_model_run_error("Model run resulted in error", slots[i].borrow());
                return false;
            } else {
                PyErr_Format(PyExc_RuntimeError,
                             "Model status 'message' must be one of 'success', 'error', or 'running' (found '%s').",
                             message.c_str());
                return false;
            }
        }
        return true;
    };
    for (std::size_t s = 0; s < n; s++) {
        if (run.show_progress)
            print_line("Starting sample " + std::to_string(s + 1) + " of " + std::to_string(n) + "\xe2\x80\xa6");
        for (std::size_t k = 0; k < run.sampled.size(); k++) {
            // The returned object is checked for failure and then dropped. The steps that follow
            // read the sampled value from the variable itself.
            PyRef value(run.sampled[k]->inverse_cdf(samples[s][k]));
            if (!value) return false;
        }
        // Owners are updated before the callback runs, so the callback finds this sample's
        // parameters already applied.
        if (!run.apply_sample()) return false;
        if (run.callback) {
            PyRef result(PyObject_Call(run.callback, callback_args, nullptr));
            if (!result) return false;
        }
        // Comes after the callback and before the start, so the reference updates carry the values
        // that the variables hold when the run begins.
        if (!run.write_reference_updates()) return false;
        PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(width + 1)));
        if (!tuple) return false;
        // The values are captured now because the next sample overwrites them in the shared
        // variables, possibly while this run is still in flight.
        for (std::size_t k = 0; k < width; k++)
            PyTuple_SET_ITEM(tuple.borrow(), static_cast<Py_ssize_t>(k), value_or_none(*run.update_order[k]));
        // The matrix slot holds None until the run is collected.
        PyTuple_SET_ITEM(tuple.borrow(), static_cast<Py_ssize_t>(width), Py_NewRef(Py_None));
        PyList_SET_ITEM(results, static_cast<Py_ssize_t>(s), tuple.new_reference());
        // The result list and this vector refer to the same tuple, so the matrix that poll_pass
        // stores later appears in the returned list without another assignment.
        tuples[s] = std::move(tuple);
        PyRef handle(call_model_start_checked(run.current_model, run.current_component.get(), run.frequencies,
                                            run_kwargs));
        if (!handle) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error starting S matrix computation.");
            return false;
        }
        slots[s] = std::move(handle);
        in_flight++;
        const bool last = s + 1 == n;
        while (true) {
            // Before the last sample this waits while the number in flight has reached the limit;
            // after the last it waits until nothing is left. With parallel_jobs 2, starting the
            // second of five samples blocks until one run finishes. With 0 there is no waiting
            // until the last sample has started.
            if (!(in_flight > 0 && last) && (run.parallel_jobs <= 0 || in_flight < run.parallel_jobs)) break;
            bool running = false;
            if (!poll_pass(running)) return false;
            // The pause is skipped when no run is busy any more, because the loop condition then
            // lets go at once. A false return ends the loop with an error.
            if (running && !poll_pause(0.0, spinner, false)) return false;
        }
    }
    return true;
}

}  // namespace

PyObject* s_matrix_function(PyObject*, PyObject* args, PyObject* kwds) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional < 2) {
        PyErr_SetString(PyExc_TypeError,
                        "'s_matrix' expects at least 2 positional arguments: component and frequencies.");
        return nullptr;
    }
    MonteCarloRun run;
    run.frequencies = parse_real_sequence(PyTuple_GET_ITEM(args, 1), "frequencies", true);
    // The parser returns a vector, which cannot signal failure by itself, so the error indicator
    // is checked.
    if (PyErr_Occurred()) return nullptr;
    // One frequency below 6e12 makes the whole run electrical, which selects the model that
    // take_current looks up. [1.9e14, 2.0e14] is optical, [1e9, 1.9e14] is electrical, and an
    // empty list counts as optical.
    run.electrical = std::any_of(run.frequencies.begin(), run.frequencies.end(), [](double f) { return f < 6e12; });

    static const char* keywords[] = {"show_progress",
                                     "random_samples",
                                     "corner_samples",
                                     "corner_coverage",
                                     "random_seed",
                                     "parallel_jobs",
                                     "chain_technology_updates",
                                     "chain_component_updates",
                                     "component_args",
                                     "component_kwargs",
                                     "model_kwargs",
                                     "callback_fn",
                                     nullptr};
    PyObject *random_seed = nullptr, *component_args = nullptr, *component_kwargs = nullptr;
    PyObject *model_kwargs = nullptr, *callback = nullptr;
    // Positional arguments are handled by hand because their number is open. The keyword parser
    // gets this empty tuple instead, which also serves as the default for calls without arguments.
    PyRef no_args(PyTuple_New(0));
    if (!no_args) return nullptr;
    // The format letters, the keywords array and the output pointers must stay in the same order.
    // The "L" fields need long long targets and the "p" fields int targets.
    if (!PyArg_ParseTupleAndKeywords(no_args.borrow(), kwds, "|$pLLdOLppOOOO:s_matrix", const_cast<char**>(keywords),
                                     &run.show_progress, &run.random_samples, &run.corner_samples,
                                     &run.corner_coverage, &random_seed, &run.parallel_jobs, &run.chain_technology,
                                     &run.chain_component, &component_args, &component_kwargs, &model_kwargs,
                                     &callback))
        return nullptr;
    // Written as a negated range test so that NaN is rejected too, since comparisons with NaN are
    // false.
    if (!(run.corner_coverage > 0.0 && run.corner_coverage < 1.0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'corner_coverage' must be strictly between 0 and 1.");
        return nullptr;
    }
    if (component_args && !PyTuple_Check(component_args)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component_args' must be a tuple.");
        return nullptr;
    }
    if (component_kwargs && !PyDict_Check(component_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component_kwargs' must be a dict.");
        return nullptr;
    }
    if (model_kwargs && !PyDict_Check(model_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'model_kwargs' must be a dict.");
        return nullptr;
    }
    if (callback == Py_None) callback = nullptr;
    if (callback && !PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'callback_fn' must be callable.");
        return nullptr;
    }
    std::uint32_t seed = 0;
    if (!read_seed(random_seed, seed)) return nullptr;
    zolt::LatinHypercubeSampler sampler(seed);

    run.empty_args = PyRef::borrowed(no_args.borrow());
    run.component_args = component_args ? component_args : no_args.borrow();
    run.component_kwargs = component_kwargs;
    run.model_kwargs = model_kwargs;
    run.callback = callback;

    PyObject* component_arg = PyTuple_GET_ITEM(args, 0);
    PyRef main;
    if (is_component(component_arg)) {
        main = PyRef::borrowed(component_arg);
    } else if (PyCallable_Check(component_arg)) {
        run.component_function = PyRef::borrowed(component_arg);
        // The function is called once before any sampling to find the technology, the model and
        // the recipes that the variables refer to.
        main = run.build_component(component_kwargs);
        if (!main) return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'component' must be a Component instance or a callable that returns a Component "
                        "instance.");
        return nullptr;
    }
    if (!run.take_current(main.borrow(), false)) return nullptr;
    // Freezes the first build as the identities against which apply_sample and restore compare,
    // before anything can replace the current objects.
    run.setup_component = run.current_component;
    run.setup_technology = run.current_technology;
    run.setup_model = run.current_model;
    run.component_object = PyRef::borrowed(main.borrow());
    run.technology_object = PyRef(wrap_technology(run.setup_technology));
    if (!run.technology_object) return nullptr;
    if (!run.setup_model->python_object) {
        PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        return nullptr;
    }
    run.model_object = PyRef::borrowed(reinterpret_cast<PyObject*>(run.setup_model->python_object));

    // Variables named by the caller replace the ones in the recipes; the two sources are not
    // combined.
    if (positional == 2) {
        if (!run.gather_from_recipes()) return nullptr;
    } else {
        for (Py_ssize_t i = 2; i < positional; i++)
            if (!run.parse_variable_argument(PyTuple_GET_ITEM(args, i))) return nullptr;
    }
    // These three calls depend on their order: the sampled list reads the components registry,
    // planning empties it into records, and saving reads those records.
    run.build_sampled_list();
    if (!run.plan_updates()) return nullptr;
    if (!run.save_originals()) return nullptr;
    if (run.sampled.size() > zolt::max_sampled_variables) {
        PyErr_Format(PyExc_OverflowError, "Number of random variables is above the maximum allowed: %zu.",
                     zolt::max_sampled_variables);
        return nullptr;
    }
    // Built in the order of sampled, so that column k of the plan belongs to sampled[k] in
    // run_samples.
    std::vector<zolt::SampledVariableInfo> infos;
    for (const auto& variable : run.sampled) {
        zolt::SampledVariableInfo info;
        info.variant = variable->variant;
        // A discrete variable contributes the number of its possible values: a value_spec of (0.4,
        // 0.45, 0.5) gives a count of 3. Other variants keep the default count.
        if (variable->variant == zolt::RandomVariable::discrete && variable->value_spec &&
            PyTuple_Check(variable->value_spec))
            info.count = static_cast<std::uint64_t>(PyTuple_GET_SIZE(variable->value_spec));
        infos.push_back(info);
    }
    zolt::SamplePlan plan;
    const bool ran = guarded_run([&] {
        plan = zolt::make_sample_plan(infos, run.corner_samples, run.random_samples, run.corner_coverage, sampler);
    });
    if (!ran) return nullptr;
    if (plan.combinations_overflow) {
        PyErr_SetString(PyExc_OverflowError,
                        "Number of discrete variable combinations overflows the maximum integer size in this "
                        "platform. Please reduce the number of possible combinations.");
        return nullptr;
    }
    if (plan.too_many_samples) {
        PyErr_Format(PyExc_MemoryError, "Number of samples is above the maximum allowed: %llu.",
                     static_cast<unsigned long long>(zolt::max_samples));
        return nullptr;
    }
    if (plan.negative_random_samples_ignored &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "Argument 'random_samples' ignored: negative value is only meaningful when all variables are "
                     "discrete.",
                     1) < 0)
        return nullptr;

    // Result containers.
    PyRef variables(PyList_New(static_cast<Py_ssize_t>(run.update_order.size())));
    if (!variables) return nullptr;
    // The list takes over the reference returned by wrap_random_variable. If a later one fails,
    // the partly filled list is released correctly because Python tolerates empty items when it
    // frees a list.
    for (std::size_t k = 0; k < run.update_order.size(); k++) {
        PyObject* object = wrap_random_variable(run.update_order[k]);
        if (!object) return nullptr;
        PyList_SET_ITEM(variables.borrow(), static_cast<Py_ssize_t>(k), object);
    }
    const std::size_t count = plan.samples.size();
    PyRef results(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!results) return nullptr;
    // A new list starts with null items, which Python code must not see, so they are filled with
    // None until run_samples puts the tuples in.
    for (std::size_t i = 0; i < count; i++)
        PyList_SET_ITEM(results.borrow(), static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));
    run.scratch = PyRef(PyDict_New());
    run.updates = PyRef(PyDict_New());
    if (!run.scratch || !run.updates) return nullptr;
    // Builds the nested form {ref_spec: {"component_updates": {}}}, with inner dictionaries just
    // for the kinds that have variables. write_reference_updates skips the same empty kinds and
    // expects the others to exist.
    for (const auto& record : run.reference_records) {
        PyRef entry(PyDict_New());
        if (!entry) return nullptr;
        for (int key = 0; key < 3; key++) {
            if (record.sets[key].empty()) continue;
            PyRef inner(PyDict_New());
            if (!inner || PyDict_SetItemString(entry.borrow(), update_keys[key], inner.borrow()) < 0) return nullptr;
        }
        // The ref_spec tuple becomes a dictionary key, so its elements must be hashable; otherwise
        // this call fails with a TypeError.
        if (PyDict_SetItem(run.updates.borrow(), record.ref_spec.borrow(), entry.borrow()) < 0) return nullptr;
    }
    // Copied so that adding the "updates" key does not change the caller's dictionary. An
    // "updates" entry already in it is replaced.
    PyRef run_kwargs(model_kwargs ? PyDict_Copy(model_kwargs) : PyDict_New());
    if (!run_kwargs || PyDict_SetItemString(run_kwargs.borrow(), "updates", run.updates.borrow()) < 0) return nullptr;
    PyRef callback_args;
    if (callback) {
        PyRef order(PyTuple_New(static_cast<Py_ssize_t>(run.update_order.size())));
        if (!order) return nullptr;
        for (std::size_t k = 0; k < run.update_order.size(); k++) {
            PyObject* item = PyList_GET_ITEM(variables.borrow(), static_cast<Py_ssize_t>(k));
            PyTuple_SET_ITEM(order.borrow(), static_cast<Py_ssize_t>(k), Py_NewRef(item));
        }
        // Built once and reused for every sample. The variable objects in it are those of the
        // returned list, so the callback reads each sample's values from the same objects.
        callback_args = PyRef(PyTuple_Pack(2, run.component_object.borrow(), order.borrow()));
        if (!callback_args) return nullptr;
    }

    if (!run_samples(run, plan.samples, results.borrow(), run_kwargs.borrow(), callback_args.borrow())) {
        // A failed or interrupted sample still puts every object back before the error
        // propagates; the original error wins over anything the restore reports.
        PyObject *type, *value, *traceback;
        // Fetching also clears the error indicator. The restore calls into Python, which must not
        // happen with an exception still pending.
        PyErr_Fetch(&type, &value, &traceback);
        if (!run.restore()) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    // If the restore raises an error after a successful run, the computed results are dropped and
    // the error is reported instead.
    if (!run.restore()) return nullptr;
    if (run.show_progress && count > 0) print_line("All samples done!");
    // PyTuple_Pack takes its own references, so the local ones can be released normally on return.
    return PyTuple_Pack(2, variables.borrow(), results.borrow());
}

// A const array at namespace scope would be private to its translation unit; extern makes it
// visible to the code that registers the function. The "--" line after the signature is CPython's
// marker for splitting off the text signature that inspect and help show.
extern const char s_matrix_function_doc[] =
    "s_matrix(component, frequencies, *variables, show_progress=True, random_samples=0, corner_samples=0, "
    "corner_coverage=0.95, random_seed=None, parallel_jobs=0, chain_technology_updates=True, "
    "chain_component_updates=True, component_args=(), component_kwargs={}, model_kwargs={}, callback_fn=None)\n--\n\n"
    "Compute the S matrix of a component over samples of random variables.\n\n"
    "Args:\n"
    "    component (Component | Callable): Component, or function that returns the component.\n"
    "    frequencies (Sequence[float]): Frequency values.\n"
    "    *variables: ``RandomVariable`` instances, ``(parameter_name, object)`` or\n"
    "      ``(parameter_name, object, random_variable_kwargs)`` tuples, or ``(ref_spec, updates)``\n"
    "      tuples. If none are given, the random variables of the component, its technology and\n"
    "      its active model are used.\n"
    "    show_progress (bool): Print progress lines.\n"
    "    random_samples (int): Number of Latin-hypercube samples. A negative value runs every\n"
    "      combination when all variables are discrete.\n"
    "    corner_samples (int): Number of corner cases; negative for all corners.\n"
    "    corner_coverage (float): Probability mass between the corners of a normal variable.\n"
    "    random_seed (int): Seed of the random generator.\n"
    "    parallel_jobs (int): Most computations in flight at once (0 for no limit).\n"
    "    chain_technology_updates (bool): A technology update also updates the components using it.\n"
    "    chain_component_updates (bool): A component update also updates its parents.\n"
    "    component_args (tuple): Positional arguments for the component function or update.\n"
    "    component_kwargs (dict): Keyword arguments for the component function or update.\n"
    "    model_kwargs (dict): Keyword arguments for the model's ``start``.\n"
    "    callback_fn (Callable): Called before each computation with the component and the\n"
    "      tuple of variables.\n\n"
    "Returns:\n"
    "    tuple[list[RandomVariable], list[tuple]]: The variables and, for each sample, the\n"
    "    variables' values followed by the S matrix.\n";

}  // namespace quarvane
