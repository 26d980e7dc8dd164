#include <deque>
#include <exception>
#include <functional>

#include "core/base/task_pool.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "layout/builder/compact_builder.h"
#include "layout/gds/gds_reader.h"
#include "layout/streams.h"

namespace zolt::layout {

CompactZoltBuilder::CompactZoltBuilder(std::shared_ptr<Technology> technology_,
                                       const std::unordered_set<Layer, LayerHash>& layer_filter_,
                                       const std::vector<std::string>& cell_name_filter_, bool compact_,
                                       std::string temp_dir_, ErrorHandler& error_, bool detect_reference_cycles_)
    : technology(std::move(technology_)),
      layer_filter(layer_filter_),
      cell_name_filter(cell_name_filter_),
      compact(compact_),
      detect_reference_cycles(detect_reference_cycles_),
      error(error_),
      temp_dir(std::move(temp_dir_)) {
    // Each cell adds a name to both tables, and most names are new: in a table mostly of empty
    // buckets a new name is added without reading any other entry (a cache miss each, the
    // entries being spread over the heap), for 8 bytes a bucket.
    cell_by_name.max_load_factor(0.25f);
    cell_by_unique_name.max_load_factor(0.25f);
}

CompactZoltBuilder::~CompactZoltBuilder() {
    if (spill_file) close_spill_file(spill_file);
}

bool CompactZoltBuilder::cell_name_used(const std::string& name) const {
    return cell_by_unique_name.count(name) != 0 || (!used_cell_names.empty() && used_cell_names.count(name) != 0);
}

std::string CompactZoltBuilder::register_cell_name(const std::string& name) {
    // Most names are new: they take one entry, and no count. The entry in cell_by_unique_name
    // is the name's mark of use (holding the next handle until the caller sets it).
    const std::uint64_t next = cells.size();
    const auto counted = duplicate_counts.find(name);
    if (counted == duplicate_counts.end() && (used_cell_names.empty() || used_cell_names.count(name) == 0) &&
        cell_by_unique_name.try_emplace(name, next).second)
        return name;
    std::string key = name;
    std::uint64_t& count = counted != duplicate_counts.end() ? counted->second : duplicate_counts[name];
    if (count != 0 || cell_name_used(key)) {
        do {
            ++count;
            key = name + "_DUPLICATE_" + std::to_string(count);
        } while (cell_name_used(key));
    }
    cell_by_unique_name.try_emplace(key, next);
    return key;
}

std::uint64_t CompactZoltBuilder::begin_cell(std::string name) {
    auto component = std::make_shared<Component>();
    component->technology = technology;
    return add_cell(std::move(name), std::move(component));
}

void CompactZoltBuilder::expect_cells(std::uint64_t count) {
    // Tables grown one rehash at a time cost more than the cells' own records; a file that
    // claims more than this many is let grow as it goes.
    constexpr std::uint64_t most = std::uint64_t{1} << 22;
    const std::size_t n = static_cast<std::size_t>(std::min(count, most)) + cells.size();
    cells.reserve(n);
    cell_by_name.reserve(n);
    cell_by_unique_name.reserve(n);
    // Targets are mostly cells' names.
    reserve_targets(n);
}

std::shared_ptr<void> CompactZoltBuilder::prepare_cell() const {
    auto component = std::make_shared<Component>();
    component->technology = technology;
    return component;
}

std::shared_ptr<Component> CompactZoltBuilder::prepared_component(const std::shared_ptr<void>& prepared) {
    return std::static_pointer_cast<Component>(prepared);
}

std::uint64_t CompactZoltBuilder::begin_prepared_cell(std::string name, std::shared_ptr<void>& prepared) {
    std::shared_ptr<Component> component = std::static_pointer_cast<Component>(std::move(prepared));
    prepared.reset();
    if (!component) return begin_cell(std::move(name));
    return add_cell(std::move(name), std::move(component));
}

std::shared_ptr<void> CompactZoltBuilder::prepare_named_cell(const std::string& name) const {
    std::shared_ptr<void> prepared = prepare_cell();
    static_cast<Component*>(prepared.get())->name = name;
    return prepared;
}

std::uint64_t CompactZoltBuilder::begin_named_cell(std::string name, std::shared_ptr<void>& prepared) {
    std::shared_ptr<Component> component = std::static_pointer_cast<Component>(std::move(prepared));
    prepared.reset();
    if (!component) return begin_cell(std::move(name));
    return add_cell(std::move(name), std::move(component), true);
}

std::uint64_t CompactZoltBuilder::add_cell(std::string name, std::shared_ptr<Component> component, bool named) {
    std::string key = register_cell_name(name);
    // A component made on another thread is not read here unless a duplicate renames it: its
    // memory is still in that thread's cache.
    if (!named || key != name) component->name = key;
    const std::uint64_t handle = cells.size();
    cell_by_name.try_emplace(name, handle);
    // The records ahead are made resident a window at a time: never more than a window beyond
    // the cells there are, whatever count a file announced.
    constexpr std::size_t window = 1024;
    if (cells.data() != resident_cells || cells.size() >= resident_count) {
        const std::size_t until = std::min(cells.capacity(), cells.size() + window);
        if (until > cells.size())
            make_pages_resident(cells.data() + cells.size(), (until - cells.size()) * sizeof(CompactCell));
        resident_cells = cells.data();
        resident_count = until;
    }
    // Made in place: the record is large, and most of it stays empty until the build.
    CompactCell& cell = cells.emplace_back();
    cell.name = std::move(name);
    cell.unique_name = std::move(key);
    cell.component = std::move(component);
    return handle;
}

void CompactZoltBuilder::set_cell_properties(std::uint64_t cell, std::shared_ptr<Properties>&& properties) {
    cells[cell].component->properties = std::move(properties);
    properties.reset();
}

TaskPool* CompactZoltBuilder::phase_pool() const {
    if (shared_pool) return shared_pool;
    if (!own_pool) {
        const unsigned threads = build_threads != 0 ? build_threads : gds_reader_threads();
        if (threads <= 1) return nullptr;
        own_pool = std::make_unique<TaskPool>(threads);
    }
    return own_pool.get();
}

namespace {

using CellTable = std::unordered_map<std::string, std::uint64_t>;
using CellNodes = std::vector<CellTable::node_type>;

// The table's nodes, to be filled again with new names: they are not freed and made anew.
CellNodes take_nodes(CellTable& table) {
    CellNodes nodes;
    nodes.reserve(table.size());
    while (!table.empty()) nodes.push_back(table.extract(table.begin()));
    return nodes;
}

// `key` -> `handle` unless the key is there already; true when it was put.
bool put_new(CellTable& table, CellNodes& nodes, const std::string& key, std::uint64_t handle) {
    if (nodes.empty()) return table.emplace(key, handle).second;
    auto node = std::move(nodes.back());
    nodes.pop_back();
    node.key() = key;
    node.mapped() = handle;
    auto result = table.insert(std::move(node));
    if (result.inserted) return true;
    nodes.push_back(std::move(result.node));
    return false;
}

}  // namespace

void CompactZoltBuilder::rename_cells(const std::unordered_map<std::string, std::string>& renames) {
    resolved_cache_cells = SIZE_MAX;
    // Names that nothing renames are kept without a look-up.
    const bool any = !renames.empty();
    // What each cell, target and group takes depends on it alone: many cells are done on the
    // phases' pool, in pieces (each with its own memory of the last answer).
    TaskPool* pool = cells.size() < 4096 ? nullptr : phase_pool();
    auto each = [pool](std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
        run_in_pieces(pool, count, 256, work);
    };
    // Runs of placements name one target: the last answer is asked first.
    struct Renamer {
        const std::unordered_map<std::string, std::string>& renames;
        bool any;
        std::string last_text;
        const std::string* last_result = nullptr;
        bool have_last = false;

        void operator()(std::string& text) {
            if (!any) return;
            if (!(have_last && text == last_text)) {
                const auto entry = renames.find(text);
                last_text = text;
                last_result = entry != renames.end() ? &entry->second : nullptr;
                have_last = true;
            }
            if (last_result) text = *last_result;
        }
    };
    // Each target name once. A group's target is its target number's name, so it takes that
    // name's answer without a look-up.
    std::vector<const std::string*> target_renames(any ? target_names.size() : 0, nullptr);
    const std::size_t cell_pieces = (cells.size() + 255) / 256;
    const std::size_t target_pieces = any ? (target_names.size() + 255) / 256 : 0;
    // The cells each piece renamed, with the names they had, and whether any target was: the
    // tables by name need only those, when the names were all distinct before and after.
    std::vector<std::vector<std::pair<std::uint64_t, std::string>>> renamed_cells(cell_pieces);
    std::vector<char> targets_renamed(target_pieces, 0);
    run_in_pieces(pool, cell_pieces + target_pieces, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            if (k >= cell_pieces) {
                const std::size_t from = (k - cell_pieces) * 256;
                const std::size_t to = std::min(target_names.size(), from + 256);
                for (std::size_t t = from; t < to; ++t) {
                    const auto entry = renames.find(target_names[t]);
                    if (entry != renames.end() && entry->second != target_names[t]) {
                        target_renames[t] = &entry->second;
                        targets_renamed[k - cell_pieces] = 1;
                    }
                }
                continue;
            }
            Renamer renamed{renames, any};
            for (std::size_t c = k * 256; c < std::min(cells.size(), (k + 1) * 256); ++c) {
                CompactCell& cell = cells[c];
                const auto entry = any ? renames.find(cell.name) : renames.end();
                if (entry != renames.end() && entry->second != cell.name) {
                    renamed_cells[k].emplace_back(c, std::move(cell.name));
                    cell.name = entry->second;
                }
                for (auto& [layer, labels] : cell.component->labels)
                    for (auto& label : labels) renamed(label->text);
            }
        }
    });
    bool any_target_renamed = false;
    for (const char flag : targets_renamed) any_target_renamed = any_target_renamed || flag;
    std::vector<std::pair<std::uint64_t, std::string>> cells_renamed;
    for (auto& piece : renamed_cells)
        for (auto& renamed : piece) cells_renamed.push_back(std::move(renamed));
    renamed_cells = {};
    // Before the renames every cell had a name of its own and kept it as its unique name:
    // then the tables by name differ only in the cells renamed, unless a new name is taken.
    // Past half the cells, the tables are made again whole for less.
    const bool names_distinct = duplicate_counts.empty() && used_cell_names.empty() &&
                                cell_by_name.size() == cells.size() && cell_by_unique_name.size() == cells.size();
    const bool few_renamed = 2 * cells_renamed.size() <= cells.size();
    each(shape_groups.size(), [&](std::size_t first, std::size_t last) {
        Renamer renamed{renames, any};
        for (std::size_t g = first; g < last; ++g) {
            ShapeGroup& group = shape_groups[g];
            if (!group.placement) continue;
            if (any && group.target_id < target_names.size() && group.target == target_names[group.target_id]) {
                if (const std::string* answer = target_renames[group.target_id]) group.target = *answer;
            } else {
                renamed(group.target);
            }
        }
    });
    group_remap.resize(shape_groups.size());
    for (std::uint64_t g = 0; g < shape_groups.size(); ++g) group_remap[g] = g;
    // From here every job writes what no other job reads or writes: the target numbers, the
    // table of first cells by name, the unique names with their table, and (in pieces of cells)
    // the copies of shared properties and the merges of groups that now read the same.
    auto targets_job = [&] {
        // Names nothing renamed are numbered as they are.
        if (!any_target_renamed) return;
        // Names that now read the same are one name again.
        for (std::uint32_t t = 0; t < target_renames.size(); ++t)
            if (target_renames[t]) target_names[t] = *target_renames[t];
        const std::vector<std::uint32_t> remap = reindex_targets();
        bool merged = false;
        for (std::uint32_t t = 0; t < remap.size(); ++t) merged = merged || remap[t] != t;
        if (merged)
            for (std::uint32_t& t : placement_targets)
                if (t != PlacementBatch::no_number) t = remap[t];
        for (ShapeGroup& group : shape_groups)
            if (group.placement) group.target_id = remap[group.target_id];
    };
    // Moves the renamed cells' entries in `table` to their new names; false (the table then
    // in no order to keep) when an old name was not the cell's or a new name was taken.
    auto move_renamed = [&](CellTable& table) {
        CellNodes nodes;
        nodes.reserve(cells_renamed.size());
        for (const auto& [handle, old_name] : cells_renamed) {
            const auto found = table.find(old_name);
            if (found == table.end() || found->second != handle) return false;
            nodes.push_back(table.extract(found));
        }
        for (std::size_t i = 0; i < cells_renamed.size(); ++i) {
            const std::uint64_t handle = cells_renamed[i].first;
            nodes[i].key() = cells[handle].name;
            if (!table.insert(std::move(nodes[i])).inserted) return false;
        }
        return true;
    };
    const bool incremental = names_distinct && few_renamed;
    auto by_name_job = [&] {
        if (cells_renamed.empty() && names_distinct) return;
        if (incremental && move_renamed(cell_by_name)) return;
        // The first cell of a name keeps it.
        CellNodes nodes = take_nodes(cell_by_name);
        for (std::uint64_t handle = 0; handle < cells.size(); ++handle)
            put_new(cell_by_name, nodes, cells[handle].name, handle);
    };
    auto unique_job = [&] {
        if (cells_renamed.empty() && names_distinct) return;
        if (incremental && move_renamed(cell_by_unique_name)) {
            for (const auto& [handle, old_name] : cells_renamed) {
                CompactCell& cell = cells[handle];
                cell.unique_name = cell.name;
                cell.component->name = cell.unique_name;
            }
            return;
        }
        CellNodes nodes = take_nodes(cell_by_unique_name);
        used_cell_names.clear();
        duplicate_counts.clear();
        used_cell_names.reserve(cells.size());
        for (std::uint64_t handle = 0; handle < cells.size(); ++handle) {
            CompactCell& cell = cells[handle];
            // A name no cell before has taken, and no count of duplicates: the cell's own
            // name, in one look-up.
            if ((duplicate_counts.empty() || duplicate_counts.count(cell.name) == 0) &&
                put_new(cell_by_unique_name, nodes, cell.name, handle)) {
                cell.unique_name = cell.name;
            } else {
                cell.unique_name = register_cell_name(cell.name);
                cell_by_unique_name[cell.unique_name] = handle;
            }
            cell.component->name = cell.unique_name;
        }
    };
    auto properties_piece = [&](std::size_t first, std::size_t last) {
        // Shared property objects would otherwise be renamed or edited together.
        for (std::size_t c = first; c < last; ++c) {
            Component& component = *cells[c].component;
            // A bag held nowhere else is the cell's own already.
            auto own = [](std::shared_ptr<Properties>& bag) {
                if (bag && bag.use_count() > 1) bag = Properties::copy(*bag);
            };
            own(component.properties);
            for (auto& [layer, structures] : component.structures)
                for (auto& structure : structures) own(structure->properties);
            for (auto& [layer, labels] : component.labels)
                for (auto& label : labels) own(label->properties);
        }
    };
    auto merge_piece = [&](std::size_t first, std::size_t last) {
        for (std::size_t c = first; c < last; ++c) {
            CompactCell& cell = cells[c];
            // A cell of one group has nothing to merge it with.
            if (cell.groups.size() <= 1) {
                cell.group_index.clear();
                cell.last_group = UINT64_MAX;
                continue;
            }
            std::map<std::string, std::uint64_t> survivors;
            std::vector<std::uint64_t> kept;
            for (std::uint64_t g : cell.groups) {
                const ShapeGroup& group = shape_groups[g];
                const std::string key =
                    group.placement
                        ? placement_group_key(group.target, group.x_reflection, group.properties, group.rotation,
                                              group.magnification)
                        : geometry_group_key(group.kind, group.circle, group.layer, group.data, group.properties);
                const auto [entry, inserted] = survivors.emplace(key, g);
                if (inserted) {
                    kept.push_back(g);
                    continue;
                }
                const std::uint64_t e = entry->second;
                group_remap[g] = e;
                group_counts[e] += group_counts[g];
                group_counts[g] = 0;
                if (!spill_file) {
                    auto& from = shape_groups[g].origins;
                    auto& to = shape_groups[e].origins;
                    to.insert(to.end(), from.begin(), from.end());
                    from.clear();
                }
            }
            cell.groups = std::move(kept);
            cell.group_index.clear();
            cell.last_group = UINT64_MAX;
        }
    };
    constexpr std::size_t jobs = 3;
    run_in_pieces(pool, jobs + 2 * cell_pieces, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            if (k == 0) {
                targets_job();
            } else if (k == 1) {
                by_name_job();
            } else if (k == 2) {
                unique_job();
            } else {
                const std::size_t piece = (k - jobs) % cell_pieces;
                const std::size_t from = piece * 256;
                const std::size_t to = std::min(cells.size(), from + 256);
                if (k - jobs < cell_pieces)
                    properties_piece(from, to);
                else
                    merge_piece(from, to);
            }
        }
    });
}

bool CompactZoltBuilder::has_dependency_cycle() const {
    const std::size_t n = cells.size();
    // Many names are looked up side by side, unless the import keeps its memory bounded.
    TaskPool* pool = !compact && target_names.size() >= 8192 ? phase_pool() : nullptr;
    resolved_cache_cells = SIZE_MAX;
    std::vector<std::uint64_t>& resolved = resolved_cache;
    resolve_names(resolved, pool);
    auto graph = std::make_unique<CycleTestGraph>(n);
    std::vector<std::uint64_t>& all = graph->all;
    for (std::uint64_t i = 0; i < n; ++i) all[i] = i;
    CellEdges& edges = graph->edges;
    auto visit = [&](std::uint64_t i, auto&& edge) {
        auto to = [&](std::uint32_t target) {
            if (resolved[target] != UINT64_MAX) edge(resolved[target]);
        };
        for (std::uint64_t p : cells[i].placement_indices) to(placement_targets[p]);
        for (std::uint64_t g : cells[i].groups)
            if (shape_groups[g].placement) to(shape_groups[g].target_id);
    };
    // The edges of many cells are gathered side by side, unless the import keeps its memory
    // bounded.
    TaskPool* edge_pool = !compact && n >= 4096 ? phase_pool() : nullptr;
    if (edge_pool) {
        edges.collect_in_pieces(all, edge_pool, visit);
    } else {
        std::size_t most = 0;
        for (const CompactCell& cell : cells) most += cell.placement_indices.size() + cell.groups.size();
        edges.collect(all, most, visit);
    }
    const bool cycle = edges.acyclic_count(all) < n;
    // The graph is done with, and the build that follows takes the most memory of the read:
    // its pages go back now (a few calls, whatever its size), not with the builder.
    for (std::vector<std::uint64_t>* spent : {&all, &edges.offsets, &edges.targets, &edges.in_degree, &edges.queue})
        drop_resident_pages(spent->data(), spent->capacity() * sizeof(std::uint64_t));
    graph.reset();
    // Kept for the build; an import of bounded memory keeps nothing it can do without.
    if (compact) {
        resolved_cache = std::vector<std::uint64_t>();
    } else {
        resolved_cache_cells = n;
        resolved_cache_targets = target_names.size();
    }
    return cycle;
}

std::uint64_t CellEdges::acyclic_count(const std::vector<std::uint64_t>& cells) {
    // A queue in one array: every cell enters it at most once. It stays with the edges, to be
    // freed where they are.
    queue.clear();
    queue.reserve(cells.size());
    for (std::uint64_t cell : cells)
        if (in_degree[cell] == 0) queue.push_back(cell);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint64_t c = queue[head];
        for (std::uint64_t e = offsets[c]; e < offsets[c + 1]; ++e)
            if (--in_degree[targets[e]] == 0) queue.push_back(targets[e]);
    }
    return queue.size();
}

std::uint64_t acyclic_cell_count(const std::vector<std::vector<std::uint64_t>>& edges,
                                 std::vector<std::uint64_t>& in_degree, const std::vector<std::uint64_t>& cells) {
    std::deque<std::uint64_t> queue;
    for (std::uint64_t cell : cells)
        if (in_degree[cell] == 0) queue.push_back(cell);
    std::uint64_t taken = 0;
    while (!queue.empty()) {
        const std::uint64_t c = queue.front();
        queue.pop_front();
        ++taken;
        for (std::uint64_t t : edges[c])
            if (--in_degree[t] == 0) queue.push_back(t);
    }
    return taken;
}

}  // namespace zolt::layout
