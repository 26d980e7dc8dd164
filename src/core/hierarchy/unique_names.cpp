/*
 * Gives components names that are non-empty and unique, either in place or on copies made for a
 * layout file. A registry from name to component, filled in walk order, decides every clash: the
 * first component met keeps its name and later ones get a numbered suffix. The caller must store
 * each returned name in the component before asking for that component again, since the registry
 * recognises it only by its current name.
 */
#include "core/hierarchy/unique_names.h"

#include <unordered_set>

#include "core/base/copy_memo.h"

namespace zolt {

std::string unique_name_with_suffix(const Component& component, NameRegistry& registry) {
    const std::string name = component.name.empty() ? std::string("C_0") : component.name;
    const auto entry = registry.find(name);
    if (entry == registry.end()) {
        registry.emplace(name, &component);
        return name;
    }
    if (entry->second == &component) return name;
    const std::string base = component.name.empty() ? std::string("C") : component.name;
    // With "WG" already held by another component, the next "WG" becomes "WG_1" and the one after
    // it "WG_2". A candidate held by anything is passed over.
    for (std::uint64_t i = 1;; ++i) {
        std::string candidate = base + "_" + std::to_string(i);
        if (!registry.count(candidate)) {
            registry.emplace(candidate, &component);
            return candidate;
        }
    }
}

std::vector<std::shared_ptr<Component>> set_unique_names(const std::vector<std::shared_ptr<Component>>& components) {
    NameRegistry registry;
    std::vector<std::shared_ptr<Component>> changed;
    // A component reached again through another parent finds its own name in the registry, so it
    // is renamed and listed at most once.
    auto settle = [&](const std::shared_ptr<Component>& component) {
        std::string name = unique_name_with_suffix(*component, registry);
        if (name != component->name) {
            component->name = std::move(name);
            changed.push_back(component);
        }
    };
    for (const auto& component : components) {
        if (!component) continue;
        settle(component);
        // The dependencies in pre-order rather than hash order, so that the same tree is
        // renamed the same way on every run; the walk's pointers do not own, the dependency
        // map's do.
        std::vector<std::shared_ptr<Component>> walk;
        ComponentPtrMap seen;
        collect_export_components(component, walk, seen);
        const ComponentPtrMap owners = component->dependencies();
        // The walk starts with the component itself, settled above, so the dependencies begin at
        // 1.
        for (std::size_t i = 1; i < walk.size(); ++i) {
            const auto owner = owners.find(walk[i].get());
            if (owner != owners.end()) settle(owner->second);
        }
    }
    return changed;
}

// On the early return the list holds pointers that do not own, so the given components must
// outlive it. A false return can leave the list and map partly filled.
bool make_unique_layout_names(const std::vector<std::shared_ptr<Component>>& components,
                              std::vector<std::shared_ptr<Component>>& export_list, ComponentPtrMap& export_map,
                              const ComponentCallback& pre_export, ErrorHandler& error) {
    if (!pre_export) {
        for (const auto& component : components) collect_export_components(component, export_list, export_map);
        std::unordered_set<std::string> names;
        bool unique = true;
        for (const auto& component : export_list) {
            if (component->name.empty() || !names.insert(component->name).second) {
                unique = false;
                break;
            }
        }
        if (unique) return true;
        export_list.clear();
        export_map.clear();
    }
    CopyMemo memo;
    for (const auto& component : components)
        if (!copy_hierarchy_for_export(component, export_list, export_map, memo, pre_export, &error)) return false;
    // Renaming waits until every copy has been through the callback, so names set there count too,
    // and the sources keep theirs.
    NameRegistry registry;
    std::vector<std::string> renamed;
    for (const auto& copy : export_list) {
        std::string name = unique_name_with_suffix(*copy, registry);
        if (name != copy->name) {
            copy->name = name;
            renamed.push_back(std::move(name));
        }
    }
    // The warning is left out when the handler already holds something.
    if (!renamed.empty() && error.level == ErrorHandler::ok_level) {
        std::string text =
            "The following components have been renamed in the layout because all names must be non-empty and "
            "unique: '";
        for (std::size_t i = 0; i < renamed.size(); ++i) {
            if (i) text += "', '";
            text += renamed[i];
        }
        text += "'.";
        error.warning(std::move(text));
    }
    return true;
}

std::string default_layout_filename(const std::string& name) {
    std::string file;
    for (const char c : name) {
        // The unsigned byte keeps the range test right where char is signed. "a/b:c" gives
        // "abc.gds".
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte <= 126 && c != '/' && c != ':' && c != '\\') file.push_back(c);
    }
    if (file.empty()) file = "component";
    return file + ".gds";
}

}  // namespace zolt
