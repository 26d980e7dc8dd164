#include <gtest/gtest.h>

#include "core/impedance.h"
#include "core/port_spec.h"
#include "core/properties.h"

namespace {

using zolt::Layer;
using zolt::PathProfile;
using zolt::PortSpec;

std::shared_ptr<PortSpec> strip() {
    auto spec = std::make_shared<PortSpec>();
    spec->description = "strip";
    spec->width = 150000;
    spec->limits[0] = -50000;
    spec->limits[1] = 75000;
    spec->target_neff = 1.0;
    spec->path_profiles[zolt::unnamed_profile_key(0)] = {45000, 0, {1, 0}};
    spec->path_profiles[zolt::unnamed_profile_key(1)] = {300000, 0, {1, 2}};
    return spec;
}

std::shared_ptr<PortSpec> with_profiles(std::vector<PathProfile> profiles, std::int64_t width = 200000) {
    auto spec = std::make_shared<PortSpec>();
    spec->width = width;
    for (std::size_t i = 0; i < profiles.size(); ++i) spec->path_profiles[zolt::unnamed_profile_key(i)] = profiles[i];
    return spec;
}

TEST(PortSpec, ProfileKeysOrderAndNaming) {
    EXPECT_EQ(zolt::unnamed_profile_key(10), std::string("\xff" "10"));
    auto spec = std::make_shared<PortSpec>();
    EXPECT_FALSE(zolt::path_profiles_named(spec->path_profiles));
    for (std::size_t i = 0; i < 11; ++i)
        spec->path_profiles[zolt::unnamed_profile_key(i)] = {static_cast<std::int64_t>(i) * 100000, 0, {1, 0}};
    EXPECT_FALSE(zolt::path_profiles_named(spec->path_profiles));
    const std::string text = spec->to_string(true);
    EXPECT_NE(text.find("path_profiles=[(0, 0, (1, 0)), (1, 0, (1, 0)), (10, 0, (1, 0)), (2, 0, (1, 0))"),
              std::string::npos)
        << text;

    spec->path_profiles.clear();
    spec->path_profiles[""] = {50000, 0, {3, 1}};
    EXPECT_TRUE(zolt::path_profiles_named(spec->path_profiles));
    EXPECT_NE(spec->to_string(true).find("path_profiles={\"\": (0.5, 0, (3, 1))})"), std::string::npos);
}

TEST(PortSpec, TextForms) {
    auto spec = strip();
    spec->default_radius = 500000;
    spec->polarization = zolt::TMPolarization;
    EXPECT_EQ(spec->to_string(true),
              "PortSpec(description=\"strip\", width=1.5, limits=(-0.5, 0.75), num_modes=1, added_solver_modes=0, "
              "polarization=\"TM\", target_neff=1, default_radius=5, path_profiles=[(0.45, 0, (1, 0)), (3, 0, (1, "
              "2))])");
    EXPECT_EQ(spec->to_string(false), "PortSpec \"strip\"");

    PortSpec empty;
    empty.description = "x";
    empty.polarization = 9;
    empty.electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    EXPECT_EQ(empty.to_string(true),
              "PortSpec(description=\"x\", width=0, limits=(0, 0), num_modes=1, added_solver_modes=0, "
              "polarization=\"\", target_neff=0, default_radius=0, path_profiles=[], voltage_path=[], "
              "current_path=[], impedance=None)");
    EXPECT_EQ(empty.to_string(false), "Electrical PortSpec \"x\"");

    empty.electrical_spec->voltage_path = {{1, -150000}, {200000, 0}};
    empty.electrical_spec->impedance = zolt::constant_impedance(50.0, 1);
    const std::string text = empty.to_string(false);
    EXPECT_EQ(empty.to_string(true).substr(empty.to_string(true).find("voltage_path")),
              "voltage_path=[(1e-05, -1.5), (2, 0)], current_path=[], impedance=Interpolator(x=[0, 1], "
              "y=[[50+0j, 50+0j]], method=\"linear\", coords=\"real_imag\", extrapolation=\"extrapolate\", "
              "parameter_names=()))");
}

TEST(PortSpec, Equality) {
    auto a = strip();
    auto b = strip();
    b->description = "other";
    b->ensure_properties().add_gds_property(1, "p");
    EXPECT_TRUE(*a == *b);

    a->target_neff = 0;
    b->target_neff = 1e-16;
    EXPECT_FALSE(*a == *b);
    b->target_neff = 5e-17;
    EXPECT_TRUE(*a == *b);

    const std::vector<void (*)(PortSpec&)> changes = {
        [](PortSpec& s) { s.width += 1; },
        [](PortSpec& s) { s.limits[1] += 1; },
        [](PortSpec& s) { s.default_radius = 1; },
        [](PortSpec& s) { s.num_modes = 2; },
        [](PortSpec& s) { s.added_solver_modes = 1; },
        [](PortSpec& s) { s.polarization = 1; },
        [](PortSpec& s) { s.path_profiles.begin()->second.offset = 1; },
        [](PortSpec& s) { s.path_profiles.begin()->second.layer.datatype = 1; },
        [](PortSpec& s) {  // same values, other key
            auto p = s.path_profiles.begin()->second;
            s.path_profiles.erase(s.path_profiles.begin());
            s.path_profiles["core"] = p;
        },
        [](PortSpec& s) { s.electrical_spec = std::make_shared<zolt::ElectricalSpec>(); },
    };
    for (std::size_t k = 0; k < changes.size(); ++k) {
        auto c = strip();
        changes[k](*c);
        EXPECT_FALSE(*strip() == *c) << "change " << k;
    }

    auto e1 = strip();
    auto e2 = strip();
    e1->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    e2->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    EXPECT_TRUE(*e1 == *e2);
    e1->electrical_spec->impedance = zolt::constant_impedance(50.0, 1);
    EXPECT_FALSE(*e1 == *e2);
    e2->electrical_spec->impedance = zolt::constant_impedance(50.0, 1);
    EXPECT_TRUE(*e1 == *e2);
    e2->electrical_spec->impedance = zolt::constant_impedance(51.0, 1);
    EXPECT_FALSE(*e1 == *e2);
    e2->electrical_spec->impedance = e1->electrical_spec->impedance;
    e2->electrical_spec->current_path = {{0, 1}};
    EXPECT_FALSE(*e1 == *e2);
}

TEST(PortSpec, DeepCopySharesThroughMemo) {
    auto shared_impedance = zolt::constant_impedance(50.0, 1);
    auto a = strip();
    a->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    a->electrical_spec->voltage_path = {{1, 2}};
    a->electrical_spec->impedance = shared_impedance;
    a->ensure_properties().add_gds_property(3, "q");
    auto b = strip();
    b->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    b->electrical_spec->impedance = shared_impedance;

    zolt::CopyMemo memo;
    auto a1 = a->deep_copy(memo);
    auto a2 = a->deep_copy(memo);
    auto b1 = b->deep_copy(memo);
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1->uuid, a->uuid);
    EXPECT_TRUE(*a1 == *a);
    EXPECT_EQ(a1->description, "strip");
    ASSERT_TRUE(a1->properties);
    EXPECT_NE(a1->properties, a->properties);
    EXPECT_TRUE(*a1->properties == *a->properties);
    EXPECT_NE(a1->electrical_spec, a->electrical_spec);
    EXPECT_NE(a1->electrical_spec->impedance, shared_impedance);
    EXPECT_EQ(a1->electrical_spec->impedance, b1->electrical_spec->impedance);
    EXPECT_FALSE(b1->properties);
}

TEST(PortSpec, Symmetry) {
    EXPECT_TRUE(PortSpec().is_symmetric());
    EXPECT_TRUE(with_profiles({{50000, 30000, {1, 0}}, {50000, -30000, {1, 0}}, {90000, 0, {4, 0}}})->is_symmetric());
    EXPECT_FALSE(with_profiles({{50000, 30000, {1, 0}}, {50000, -30000, {2, 0}}})->is_symmetric());
    EXPECT_FALSE(with_profiles({{50000, 30000, {1, 0}}, {40000, -30000, {1, 0}}})->is_symmetric());
    // Repetitions do not matter: one mirror serves two equal profiles.
    EXPECT_TRUE(with_profiles({{5, 3, {1, 0}}, {5, 3, {1, 0}}, {5, -3, {1, 0}}})->is_symmetric());
}

TEST(PortSpec, InvertedMirrorsProfilesAndPaths) {
    auto spec = with_profiles({{50000, 30000, {1, 0}}, {10, -7, {2, 0}}});
    spec->path_profiles["named"] = {1, 5, {3, 0}};
    spec->ensure_properties().add_gds_property(1, "p");
    spec->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    spec->electrical_spec->voltage_path = {{1, 2}, {-3, 4}};
    spec->electrical_spec->current_path = {{5, 6}};
    spec->electrical_spec->impedance = zolt::constant_impedance(50.0, 1);
    auto inv = spec->inverted();
    EXPECT_NE(inv->uuid, spec->uuid);
    EXPECT_FALSE(inv->properties);
    ASSERT_EQ(inv->path_profiles.size(), 3u);
    for (const auto& [key, p] : spec->path_profiles) {
        const auto& q = inv->path_profiles.at(key);
        EXPECT_EQ(q.offset, -p.offset);
        EXPECT_EQ(q.width, p.width);
        EXPECT_EQ(q.layer, p.layer);
    }
    EXPECT_EQ(inv->electrical_spec->voltage_path, (std::vector<zolt::IntVector>{{-1, 2}, {3, 4}}));
    EXPECT_EQ(inv->electrical_spec->current_path, (std::vector<zolt::IntVector>{{-5, 6}}));
    EXPECT_NE(inv->electrical_spec->impedance, spec->electrical_spec->impedance);
    EXPECT_TRUE(*inv->electrical_spec->impedance == *spec->electrical_spec->impedance);
    EXPECT_EQ(spec->path_profiles.at("named").offset, 5);  // operand unchanged
    EXPECT_TRUE(*inv->inverted() == *spec);
}

TEST(PortSpec, CombinedWith) {
    auto a = with_profiles({{10, 1, {1, 0}}});
    a->path_profiles["core"] = {20, 2, {2, 0}};
    a->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    a->electrical_spec->voltage_path = {{1, 1}};
    a->description = "a";
    a->num_modes = 2;
    auto b = with_profiles({});
    for (std::size_t i = 0; i < 9; ++i) b->path_profiles[zolt::unnamed_profile_key(i)] = {30, static_cast<long>(i), {3, 0}};
    b->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    b->electrical_spec->current_path = {{9, 9}};

    auto c = a->combined_with(*b, -100);
    EXPECT_EQ(c->description, "a");
    EXPECT_EQ(c->num_modes, 2u);
    ASSERT_EQ(c->path_profiles.size(), 11u);
    EXPECT_FALSE(zolt::path_profiles_named(c->path_profiles));
    // a's profiles in a's key order ("core" before the unnamed key), then b's shifted.
    EXPECT_EQ(c->path_profiles.at(zolt::unnamed_profile_key(0)).width, 20);
    EXPECT_EQ(c->path_profiles.at(zolt::unnamed_profile_key(1)).width, 10);
    EXPECT_EQ(c->path_profiles.at(zolt::unnamed_profile_key(2)).offset, -100);
    EXPECT_EQ(c->path_profiles.at(zolt::unnamed_profile_key(10)).offset, -92);
    EXPECT_EQ(std::next(c->path_profiles.begin(), 2)->first, zolt::unnamed_profile_key(10));
    ASSERT_TRUE(c->electrical_spec);
    EXPECT_EQ(c->electrical_spec->voltage_path, a->electrical_spec->voltage_path);
    EXPECT_TRUE(c->electrical_spec->current_path.empty());

    auto self = a->combined_with(*a, 0);
    EXPECT_EQ(self->path_profiles.size(), 4u);
}

TEST(PortSpec, ProfileMatching) {
    auto one = with_profiles({{50000, 0, {1, 0}}});
    auto halves = with_profiles({{25000, -12500, {1, 0}}, {25000, 12500, {1, 0}}});
    EXPECT_TRUE(one->profile_matches(*halves));
    EXPECT_TRUE(halves->profile_matches(*one));

    // Outside the window (widths 2 µm: window [-1, 1] µm), or touching its edge only.
    auto far = with_profiles({{50000, 0, {1, 0}}, {10000, 1000000, {1, 0}}, {20000, 110000, {2, 0}}});
    EXPECT_TRUE(one->profile_matches(*far));
    auto inside = with_profiles({{50000, 0, {1, 0}}, {20000, 100000, {2, 0}}});
    EXPECT_FALSE(one->profile_matches(*inside));

    // Differences in width, limits and radius alone do not matter.
    auto wider = with_profiles({{50000, 0, {1, 0}}}, 300000);
    wider->limits[1] = 7;
    wider->default_radius = 9;
    EXPECT_TRUE(one->profile_matches(*wider));

    EXPECT_TRUE(PortSpec().profile_matches(*with_profiles({}, 5)));

    const std::vector<void (*)(PortSpec&)> breaking = {
        [](PortSpec& s) { s.num_modes = 2; },
        [](PortSpec& s) { s.added_solver_modes = 1; },
        [](PortSpec& s) { s.polarization = 2; },
        [](PortSpec& s) { s.target_neff = 1e-16; },
        [](PortSpec& s) { s.electrical_spec = std::make_shared<zolt::ElectricalSpec>(); },
        [](PortSpec& s) { s.path_profiles.begin()->second.layer = {1, 1}; },
        [](PortSpec& s) { s.path_profiles.begin()->second.offset = 1; },
    };
    for (std::size_t k = 0; k < breaking.size(); ++k) {
        auto c = with_profiles({{50000, 0, {1, 0}}});
        breaking[k](*c);
        EXPECT_FALSE(one->profile_matches(*c)) << "change " << k;
        EXPECT_FALSE(c->profile_matches(*one)) << "change " << k;
    }

    // Extreme stored values do not overflow the window arithmetic.
    auto extreme = with_profiles({{INT64_MAX, INT64_MIN, {1, 0}}, {INT64_MAX, INT64_MAX, {1, 0}}}, INT64_MAX);
    // The strip at INT64_MIN lies wholly left of the window; the one at INT64_MAX reaches 1
    // unit into it, and its mirror reaches 1 unit into the window from the other side.
    EXPECT_TRUE(extreme->profile_matches(*extreme->combined_with(PortSpec(), 0)));
    EXPECT_FALSE(extreme->profile_matches(*extreme->inverted()));
}

}  // namespace
