// The built-in example technology.
#include "core/technology/basic_technology.h"

#include <algorithm>
#include <cmath>

#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/technology/extrusion_spec.h"
#include "core/technology/layer_spec.h"
#include "core/technology/mask_spec.h"
#include "core/technology/port_spec.h"

namespace zolt {

namespace {

// The substrate and the trench reach far beyond any device: ±20000000 µm.
constexpr std::int64_t far_z = 2000000000000;

// Rounds toward zero, so half(7) is 3 and half(-7) is -3.
std::int64_t half(std::int64_t x) { return x / 2; }

MaskSpec layer_mask(const Layer& layer, std::int64_t dilation) {
    MaskSpec mask(layer);
    mask.dilation = dilation;
    return mask;
}

MaskSpec union_mask(const Layer& a, const Layer& b) {
    return MaskSpec({MaskSpec(a), MaskSpec(b)}, {}, Union, 0, 0, 0);
}

// The mask is moved into an object of its own for this entry, while entries built from the same
// medium share it. An entry holds no rank, so its place in the vector is the only order it has
// relative to the others.
void add_extrusion(Technology& technology, MaskSpec mask, const Media& media, std::int64_t lower, std::int64_t upper,
                   double angle, std::int64_t reference) {
    technology.extrusion_specs.push_back(std::make_shared<ExtrusionSpec>(
        std::make_shared<MaskSpec>(std::move(mask)), media, lower, upper, angle, reference));
}

std::shared_ptr<PortSpec> optical_port(const char* description, std::int64_t width, std::int64_t lower,
                                       std::int64_t upper, const std::vector<PathProfile>& profiles) {
    auto spec = std::make_shared<PortSpec>();
    spec->description = description;
    spec->width = width;
    spec->limits[0] = lower;
    spec->limits[1] = upper;
    spec->default_radius = 0;
    spec->num_modes = 1;
    spec->added_solver_modes = 0;
    spec->polarization = NoPolarization;
    spec->target_neff = 4.0;
    // Keys come from the position in the list, so reordering the profiles of a template changes
    // which key belongs to which layer.
    for (std::size_t i = 0; i < profiles.size(); ++i) spec->path_profiles.emplace(unnamed_profile_key(i), profiles[i]);
    return spec;
}

// Takes 90 % of the given span, rounded to the nearest unit: 450000 gives 405000. The port edges
// thus end inside the outermost profile, 22500 short of it on either side.
std::int64_t port_width(std::int64_t sum) { return std::llround(0.9 * static_cast<double>(sum)); }

}  // namespace

Technology build_basic_technology(Media& core_medium, Media& clad_medium, Media& trench_medium, Media& metal_medium,
                                  Media& top_medium, double sidewall_angle, Media& substrate_medium,
                                  std::int64_t core_thickness, std::int64_t slab_thickness,
                                  std::int64_t metal_thickness, std::int64_t metal_separation,
                                  std::int64_t clad_thickness, std::int64_t box_thickness, std::int64_t port_z_gap,
                                  Layer core_layer, Layer slab_layer, Layer clad_layer, Layer trench_layer,
                                  Layer metal_layer, std::int64_t strip_width, std::int64_t rib_width,
                                  std::int64_t clad_width, std::int64_t cpw_width, std::int64_t cpw_gap,
                                  std::int64_t mask_dilation, bool core_fill) {
    Technology technology;
    technology.name = "Basic Technology";
    technology.version = "1.5.2";
    technology.background_media = top_medium;

    const std::int64_t d = mask_dilation;
    const double a = sidewall_angle;
    // Heights count from the core bottom at 0. With a core of 22000, a separation of 100000 and a
    // metal thickness of 50000, the metal runs from 122000 to 172000.
    const std::int64_t metal_bottom = core_thickness + metal_separation;
    const std::int64_t metal_top = metal_bottom + metal_thickness;
    // The stack is appended from the general to the particular, and its ranges overlap: the
    // substrate reaches up to 0 while the cladding already begins at -box_thickness. Keep this
    // order when inserting entries.
    add_extrusion(technology, MaskSpec(), substrate_medium, -far_z, 0, 0.0, 0);
    add_extrusion(technology, MaskSpec(), clad_medium, -box_thickness, core_thickness + clad_thickness, 0.0, 0);
    // Two ways to describe the waveguide. Without core_fill, the core and slab shapes are added in
    // core medium. With it, a core film without a layer mask comes first and cladding medium is
    // then put where the film is to be removed.
    if (!core_fill) {
        add_extrusion(technology, layer_mask(core_layer, d), core_medium, 0, core_thickness, a, core_thickness);
        add_extrusion(technology, layer_mask(slab_layer, d), core_medium, 0, slab_thickness, a, slab_thickness);
    } else {
        add_extrusion(technology, MaskSpec(), core_medium, 0, core_thickness, 0.0, core_thickness);
        // Removes the upper part of the film, from slab_thickness up, wherever clad or slab is
        // drawn without core. The shape is the complement of what remains, so both signs flip:
        // shrinking the cut by d widens the core by d, and the angle -a gives the remaining core
        // the lean that a gives a drawn one.
        MaskSpec etched = mask_dilate(mask_subtract(union_mask(clad_layer, slab_layer), MaskSpec(core_layer)), -d);
        add_extrusion(technology, std::move(etched), clad_medium, slab_thickness, core_thickness, -a, core_thickness);
        // Where clad is drawn without core or slab, the film goes over its full height, down to 0.
        // Outside all three layers neither cut applies and the film stays.
        MaskSpec cleared = mask_dilate(mask_subtract(MaskSpec(clad_layer), union_mask(core_layer, slab_layer)), -d);
        add_extrusion(technology, std::move(cleared), clad_medium, 0, core_thickness, -a, core_thickness);
    }
    add_extrusion(technology, layer_mask(metal_layer, 0), metal_medium, metal_bottom, metal_top, 0.0, metal_top);
    // Appended last and spanning the whole height, so the trench crosses all the entries before
    // it. As with the metal, mask_dilation is not applied.
    add_extrusion(technology, layer_mask(trench_layer, 0), trench_medium, -far_z, far_z, 0.0, far_z);

    const Color clad_color{157, 166, 162, 24}, core_color{109, 181, 221, 24}, slab_color{136, 81, 173, 24},
        trench_color{83, 94, 89, 24}, metal_color{184, 161, 139, 24};
    technology.layers["WG_CLAD"] = std::make_shared<LayerSpec>(clad_layer, "Waveguide clad", clad_color, DotPattern);
    technology.layers["WG_CORE"] = std::make_shared<LayerSpec>(core_layer, "Waveguide core", core_color, SlashPattern);
    technology.layers["SLAB"] = std::make_shared<LayerSpec>(slab_layer, "Slab region", slab_color, DoubleDotPattern);
    technology.layers["TRENCH"] =
        std::make_shared<LayerSpec>(trench_layer, "Deep-etched trench for chip facets", trench_color, PlusPattern);
    technology.layers["METAL"] = std::make_shared<LayerSpec>(metal_layer, "Metal layer", metal_color, BackslashPattern);

    const std::int64_t sw = strip_width, rw = rib_width, cw = clad_width;
    const std::int64_t lower = -port_z_gap, upper = core_thickness + port_z_gap;
    // clad_width is a margin per side, so the cladding profile is the strip plus twice that
    // margin.
    technology.ports["Strip"] = optical_port("Strip waveguide", port_width(sw + 2 * cw), lower, upper,
                                             {{sw, 0, core_layer}, {sw + 2 * cw, 0, clad_layer}});
    // The slab profile is as wide as the cladding one, so it extends past both edges of the port.
    technology.ports["Rib"] =
        optical_port("Rib waveguide", port_width(rw + 2 * cw), lower, upper,
                     {{rw, 0, core_layer}, {rw + 2 * cw, 0, slab_layer}, {rw + 2 * cw, 0, clad_layer}});

    // The exponents apply to database-unit values, so S is not unit-free.
    const std::int64_t w = cpw_width, g = cpw_gap, t = metal_thickness;
    const std::int64_t zm = metal_bottom + half(t);
    // The fraction is dropped: with w and g both 100000 the product is about 31622.8 and s is
    // 31622. The grounds and the margins of the port scale with this length.
    const auto s = static_cast<std::int64_t>(std::pow(static_cast<double>(g), 0.3) *
                                             std::pow(static_cast<double>(w), 0.6));
    auto cpw = std::make_shared<PortSpec>();
    cpw->description = "CPW transmission line";
    // The metal spans w + 2 * g + 20 * s; taking off the smallest dimension puts the port edges
    // inside the grounds. With w = g = 100000, t = 50000 and s = 31622 the span is 932440 and the
    // port 882440, so 25000 of each ground lies outside.
    cpw->width = w + 2 * g + 20 * s - std::min({w, g, t});
    cpw->limits[0] = metal_bottom - 12 * s;
    cpw->limits[1] = zm + half(t) + 12 * s;
    cpw->default_radius = 0;
    cpw->num_modes = 1;
    cpw->added_solver_modes = 0;
    cpw->polarization = NoPolarization;
    cpw->target_neff = 4.0;
    cpw->path_profiles["signal"] = {w, 0, metal_layer};
    // The offset is that of the ground's centre. Half its width is 5 * s, so the inner edge lies
    // at g + half(w), one gap away from the signal.
    cpw->path_profiles["gnd0"] = {10 * s, -(g + half(w) + 5 * s), metal_layer};
    cpw->path_profiles["gnd1"] = {10 * s, g + half(w) + 5 * s, metal_layer};
    auto electrical = std::make_shared<ElectricalSpec>();
    // Crosses the gap on the positive side at mid-height of the metal, from the inner edge of gnd1
    // to the edge of the signal.
    electrical->voltage_path = {IntVector{g + half(w), zm}, IntVector{half(w), zm}};
    ErrorHandler ignored;
    // The loop encloses the signal conductor at a distance of half a gap on all sides, so its
    // vertical sides run midway between signal and ground.
    auto box = Rectangle::from_center(IntVector{0, zm}, IntVector{w + g, t + g}, 0.0);
    electrical->current_path = box->to_polygon(ignored).vertices;
    cpw->electrical_spec = std::move(electrical);
    technology.ports["CPW"] = std::move(cpw);
    return technology;
}

}  // namespace zolt
