/*
 * Emits a set of entries that share one lattice form as a single repeated reference to a synthetic
 * cell holding one shape per entry. Each shape's geometry key and its offset from the entries'
 * common minimum corner are joined into a composite key. That key finds an existing component in
 * the builder or, through its hash, names a new one, so equal arrangements at different positions
 * share a cell.
 */
#include <algorithm>

#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "layout/builder/lattice.h"

namespace zolt::layout {

namespace {

// Writes a fixed eight bytes, most significant first, so 258 becomes six zero bytes, then 1 and 2.
void append_big_endian(std::string& key, std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

}  // namespace

// Distinct keys can hash to the same name, so the caller must still check that the name is free.
std::string synthetic_cell_name(const std::string& composite_key) {
    std::uint64_t hash = 0x14650fb0739d0383ull;
    for (const char c : composite_key) {
        // Without the cast, a byte such as 0xFF would be sign-extended where char is signed and
        // flip the upper bits of the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string name = "_QUARVANE_COMPACT_";
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(digits[(hash >> shift) & 0xF]);
    return name;
}

bool emit_composite_lattices(CompactZoltBuilder& builder, std::uint64_t cell, const LatticeForm& form,
                             std::vector<LatticeEntry> entries) {
    if (entries.empty()) return true;
    struct Keyed {
        std::string key;
        LatticeEntry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (const LatticeEntry& entry : entries) {
        const ShapeGroup& shape = builder.shape_groups[entry.group];
        if (shape.placement) {
            builder.error.error("invalid compact area group");
            return false;
        }
        keyed.push_back({geometry_group_key(shape.kind, shape.circle, shape.layer, shape.data, shape.properties), entry});
    }
    // Sorting makes the composite independent of the order in which entries arrive. A common shift
    // does not change the order either, so a moved copy gives the same key.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) return a.key < b.key;
        if (a.entry.x0 != b.entry.x0) return a.entry.x0 < b.entry.x0;
        return a.entry.y0 < b.entry.y0;
    });
    // The corner takes its minimum per axis and may match no entry: (0, 5) and (3, 2) give (0, 2),
    // with offsets (0, 3) and (3, 0).
    std::int64_t mx = keyed.front().entry.x0;
    std::int64_t my = keyed.front().entry.y0;
    for (const Keyed& k : keyed) mx = std::min(mx, k.entry.x0), my = std::min(my, k.entry.y0);
    std::string composite;
    for (const Keyed& k : keyed) {
        std::int64_t ox = 0;
        std::int64_t oy = 0;
        if (__builtin_sub_overflow(k.entry.x0, mx, &ox) || __builtin_sub_overflow(k.entry.y0, my, &oy)) {
            // Shapes too far apart for one cell: each gets a cell of its own.
            if (keyed.size() == 1) return false;
            // A lone entry is its own corner with offsets 0, so this recursion goes one level
            // deep.
            for (const Keyed& single : keyed)
                if (!emit_composite_lattices(builder, cell, form, {single.entry})) return false;
            return true;
        }
        composite += k.key;
        append_big_endian(composite, ox);
        append_big_endian(composite, oy);
    }
    std::shared_ptr<Component> synthetic;
    // The lookup uses the whole composite, not its hash, so a hash collision cannot return the
    // wrong component.
    const auto found = builder.compact_components.find(composite);
    if (found != builder.compact_components.end()) {
        synthetic = found->second;
    } else {
        const std::string base = synthetic_cell_name(composite);
        std::string name = base;
        for (std::uint64_t n = 1; builder.cell_name_used(name); ++n) name = base + "_" + std::to_string(n);
        auto component = std::make_shared<Component>();
        component->name = name;
        component->technology = builder.technology;
        for (const Keyed& k : keyed) {
            const ShapeGroup& shape = builder.shape_groups[k.entry.group];
            std::shared_ptr<Structure> structure;
            // A failure returns before the name and component are registered below, so no
            // half-filled cell can be reused.
            if (!materialize_shape(shape, k.entry.x0 - mx, k.entry.y0 - my, structure, true, builder.error))
                return false;
            component->structures[shape.layer].push_back(std::move(structure));
        }
        builder.used_cell_names.insert(name);
        builder.compact_components.emplace(composite, component);
        synthetic = std::move(component);
    }
    const auto& [nx, ny, dx, dy] = form;
    // Shapes were stored relative to (mx, my), so placing the reference there puts them back at
    // their entries' coordinates.
    builder.add_reference(cell, synthetic, mx, my, 0.0, 1.0, false, nullptr, nx, ny, dx, dy);
    return true;
}

}  // namespace zolt::layout
