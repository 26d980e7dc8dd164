// Copies of components and references through one copy memo. A deep copy of a hierarchy
// runs over a work list of components whose copies are recorded but not yet filled, so a
// chain of any depth takes no call stack; every source is copied once per memo and the
// copies are shared exactly as the sources were.
#include <utility>

#include "core/base/copy_memo.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/model.h"
#include "core/parametric/parametric.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "core/technology/technology.h"

namespace zolt {

namespace {

using Pending = std::vector<std::pair<std::shared_ptr<Component>, std::shared_ptr<Component>>>;

// A copy recorded before any content: whatever in the hierarchy leads back to the source
// during this copy receives it.
std::shared_ptr<Component> recorded_shell(const std::shared_ptr<Component>& source, CopyMemo& memo,
                                          Pending& pending) {
    auto copy = std::make_shared<Component>();
    copy->name = source->name;
    // The technology is shared with the source at this point. fill_copy replaces it with a copy
    // only when copy_technology is set and the source has one.
    copy->technology = source->technology;
    memo.components.emplace(source.get(), copy);
    // The entry owns both ends, so the source stays alive until it has been filled, even if it is
    // dropped from the hierarchy meanwhile.
    pending.emplace_back(source, copy);
    return copy;
}

// Copies the placement itself. A shallow copy keeps placing the source's component; a deep one
// places that component's copy, taken from the memo or recorded now as a shell for drain to fill.
// Null means failure: the reference places no component, or its update arguments could not be
// cloned.
std::shared_ptr<Reference> copy_reference(const std::shared_ptr<Reference>& source, bool deep, bool copy_technology,
                                          CopyMemo& memo, Pending& pending) {
    if (!source->component) return nullptr;
    // A reference met twice through one memo gives the same copy both times, which lets virtual
    // connections find their ends again.
    auto found = memo.references.find(source.get());
    if (found != memo.references.end()) return found->second;
    std::shared_ptr<Component> placed = source->component;
    if (deep) {
        auto copied = memo.components.find(placed.get());
        placed = copied != memo.components.end() ? copied->second : recorded_shell(placed, memo, pending);
    }
    auto result = std::make_shared<Reference>(std::move(placed));
    result->origin = source->origin;
    result->rotation = source->rotation;
    result->scaling = source->scaling;
    result->x_reflection = source->x_reflection;
    result->repetition = source->repetition;
    // Recorded before the update arguments are cloned, so the memo already holds this copy if
    // cloning leads back to the reference.
    memo.references.emplace(source.get(), result);
    if (source->update_kwargs) {
        result->update_kwargs = source->update_kwargs->clone(true, memo);
        if (!result->update_kwargs) return nullptr;
    }
    result->copy_properties(*source);
    (void)copy_technology;
    return result;
}

// The memo's `others` map does not keep the type, so the cast back relies on the entry having been
// stored under a terminal's address. Passing memo.structures gives the terminal the same record of
// copied structures that fill_copy uses for the layers.
std::shared_ptr<Terminal> copy_terminal(const std::shared_ptr<Terminal>& terminal, CopyMemo& memo) {
    auto found = memo.others.find(terminal.get());
    if (found != memo.others.end()) return std::static_pointer_cast<Terminal>(found->second);
    auto copy = terminal->deep_copy(memo.structures);
    memo.others.emplace(terminal.get(), copy);
    return copy;
}

// Fills one recorded shell. `deep` decides only whether placed components are copied and how the
// parametric data is cloned; structures, labels, ports, terminals and models are copied either
// way. False leaves the shell partly filled, and the callers then return null instead of the copy.
bool fill_copy(const Component& source, Component& copy, bool deep, bool copy_technology, CopyMemo& memo,
               Pending& pending) {
    if (copy_technology && source.technology) {
        copy.technology = Technology::deep_copy(*source.technology, memo);
        if (!copy.technology) return false;
    }
    // Copies of update dictionaries and models run host-language code, which may change the
    // source meanwhile: walk snapshots of the containers it visits.
    const std::vector<std::shared_ptr<Reference>> references = source.references;
    copy.references.reserve(references.size());
    for (const auto& reference : references) {
        // A null reference fails the whole copy, whereas null structures and labels below are
        // carried over as null entries.
        if (!reference) return false;
        auto copied = copy_reference(reference, deep, copy_technology, memo, pending);
        if (!copied) return false;
        copy.references.push_back(std::move(copied));
    }
    for (const auto& entry : source.structures) {
        auto& list = copy.structures[entry.first];
        list.reserve(entry.second.size());
        for (const auto& structure : entry.second)
            list.push_back(structure ? copy_structure_memoized(*structure, memo.structures) : nullptr);
    }
    for (const auto& entry : source.labels) {
        auto& list = copy.labels[entry.first];
        list.reserve(entry.second.size());
        for (const auto& label : entry.second) list.push_back(label ? Label::copy(label, memo) : nullptr);
    }
    // Finds the copy of a connection's end by identity. It works because the references were
    // copied above and are in the memo by now; an end whose reference was not copied through this
    // memo becomes null.
    auto copied_reference = [&](const std::shared_ptr<Reference>& reference) -> std::shared_ptr<Reference> {
        if (!reference) return nullptr;
        auto found = memo.references.find(reference.get());
        return found != memo.references.end() ? found->second : nullptr;
    };
    copy.virtual_connections.reserve(source.virtual_connections.size());
    for (const auto& connection : source.virtual_connections)
        copy.virtual_connections.push_back(
            {{copied_reference(connection.first.reference), connection.first.port_name,
              connection.first.repetition_index},
             {copied_reference(connection.second.reference), connection.second.port_name,
              connection.second.repetition_index}});
    for (const auto& entry : source.ports)
        copy.insert_port(entry.second ? entry.second->deep_copy(memo) : nullptr, entry.first);
    for (const auto& entry : source.ports3d)
        copy.insert_port3d(entry.second ? entry.second->deep_copy(memo) : nullptr, entry.first);
    for (const auto& entry : source.terminals)
        copy.terminals[entry.first] = entry.second ? copy_terminal(entry.second, memo) : nullptr;
    const NameMap<Model> models = source.models;
    for (const auto& entry : models) {
        std::shared_ptr<Model> model;
        if (entry.second) {
            auto found = memo.models.find(entry.second.get());
            if (found != memo.models.end()) {
                model = found->second;
            } else {
                // Unlike a component, a model enters the memo only once its copy has succeeded, so
                // a failed one leaves no entry here.
                model = entry.second->copy(true, memo);
                if (!model) return false;
                memo.models.emplace(entry.second.get(), model);
            }
        }
        copy.insert_model(model, entry.first, false, false);
    }
    // Assigned after the models are inserted, so both names end up equal to the source's whatever
    // the insertions did.
    copy.active_optical_model_name = source.active_optical_model_name;
    copy.active_electrical_model_name = source.active_electrical_model_name;
    if (source.parametric_data) {
        // A shallow copy shares the Python values of the keyword arguments.
        copy.parametric_data = parametric_data_clone(*source.parametric_data, deep, memo);
        if (!copy.parametric_data) return false;
    }
    copy.copy_properties(source);
    return true;
}

// Fills shells until none is left. For a deep copy of A placing B placing C, filling A records B
// and filling B records C: three rounds at the same call depth. A second reference to B finds it
// in the memo and adds no entry, so cycles end too.
bool drain(Pending& pending, bool deep, bool copy_technology, CopyMemo& memo) {
    while (!pending.empty()) {
        // The pair is moved out before the call because fill_copy may append to `pending`, and a
        // reallocation would invalidate a reference to its last element.
        auto [source, copy] = std::move(pending.back());
        pending.pop_back();
        if (!fill_copy(*source, *copy, deep, copy_technology, memo, pending)) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<Component> Component::copy(const std::shared_ptr<Component>& source, bool deep, bool copy_technology,
                                           CopyMemo& memo) {
    // A source already in the memo is returned as it is, so the flags of the call that first
    // copied it decide its form. The source must not be null.
    auto found = memo.components.find(source.get());
    if (found != memo.components.end()) return found->second;
    Pending pending;
    auto root = recorded_shell(source, memo, pending);
    if (!drain(pending, deep, copy_technology, memo)) return nullptr;
    return root;
}

std::shared_ptr<Reference> Reference::copy(const std::shared_ptr<Reference>& source, bool deep, bool copy_technology,
                                           CopyMemo& memo) {
    Pending pending;
    auto result = copy_reference(source, deep, copy_technology, memo, pending);
    // In a shallow copy nothing is pending and drain succeeds at once; in a deep one this is where
    // the placed component and those below it get their content.
    if (!result || !drain(pending, deep, copy_technology, memo)) return nullptr;
    return result;
}

}  // namespace zolt
