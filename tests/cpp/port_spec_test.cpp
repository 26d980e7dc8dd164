/*
 * Checks port specifications first as values in memory, then in their JSON and binary stored
 * forms. Small builders make a new spec per call, so a test can change one copy and hold it
 * against an untouched one. The memory tests cover text, equality, copying, mirroring, combining
 * and profile matching. The stored-form tests write such specs through a Store or a QlfStream,
 * read them back and compare them by equality plus the parts that equality leaves out. A binary
 * stream is closed before its bytes are taken, and the reader finds an object by the location the
 * writer returned.
 */
#include <gtest/gtest.h>

#include "core/technology/impedance.h"
#include "core/technology/port_spec.h"
#include "core/base/properties.h"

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
    // An unnamed key is the byte 0xff followed by the index in decimal. The literal is split
    // because a hex escape takes in as many hex digits as follow, so the 10 would otherwise join
    // the ff.
    EXPECT_EQ(zolt::unnamed_profile_key(10), std::string("\xff" "10"));
    auto spec = std::make_shared<PortSpec>();
    EXPECT_FALSE(zolt::path_profiles_named(spec->path_profiles));
    // Eleven profiles reach index 10, whose key sorts as text before that of 2. The listing
    // follows the map, so the widths read 0, 1, 10, 2.
    for (std::size_t i = 0; i < 11; ++i)
        spec->path_profiles[zolt::unnamed_profile_key(i)] = {static_cast<std::int64_t>(i) * 100000, 0, {1, 0}};
    EXPECT_FALSE(zolt::path_profiles_named(spec->path_profiles));
    const std::string text = spec->to_string(true);
    EXPECT_NE(text.find("path_profiles=[(0, 0, (1, 0)), (1, 0, (1, 0)), (10, 0, (1, 0)), (2, 0, (1, 0))"),
              std::string::npos)
        << text;

    spec->path_profiles.clear();
    // An empty string is still a name, and the listing switches from brackets to a keyed form.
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
    // 9 matches no polarization name and prints as empty text instead of failing. The electrical
    // spec, though without content, adds its three fields to the long form and the word Electrical
    // to the short one.
    empty.polarization = 9;
    empty.electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    EXPECT_EQ(empty.to_string(true),
              "PortSpec(description=\"x\", width=0, limits=(0, 0), num_modes=1, added_solver_modes=0, "
              "polarization=\"\", target_neff=0, default_radius=0, path_profiles=[], voltage_path=[], "
              "current_path=[], impedance=None)");
    EXPECT_EQ(empty.to_string(false), "Electrical PortSpec \"x\"");

    // One unit is 1e-05 µm, so a coordinate of 1 checks that small lengths are not rounded away.
    // The constant impedance shows up as a linear interpolator with 50 at both x = 0 and x = 1.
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

    // target_neff is compared with a tolerance: here a difference of 1e-16 counts and one of 5e-17
    // does not.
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
            // Copied before the erase, which would leave a reference dangling. Equality looks at
            // keys as well as values, so the renamed profile makes a difference.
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
    // An impedance on one side alone is a difference. Two separate objects with equal content are
    // not, so the comparison goes by value and not by pointer.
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

    // One memo serves the three calls. The second copy of a is the object made by the first, and
    // the impedance shared by a and b becomes one new impedance shared by their copies. With a
    // memo per call that sharing would be lost.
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
    // The pair at +30000 and -30000 agrees in width and layer, and a centered profile is its own
    // mirror. The next two cases break the pair by layer, then by width.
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
    // Mirroring negates profile offsets and the x of path points, and leaves keys, widths, layers
    // and y alone. The result has a new uuid and its own copy of the impedance but no properties,
    // unlike a deep copy. Mirroring twice gives back an equal spec.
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
    // Nine profiles with offsets 0 to 8 bring the total to eleven, enough to reach key 10, the
    // first that sorts out of numeric order.
    for (std::size_t i = 0; i < 9; ++i) b->path_profiles[zolt::unnamed_profile_key(i)] = {30, static_cast<long>(i), {3, 0}};
    b->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    b->electrical_spec->current_path = {{9, 9}};

    // The description, mode count and electrical spec come from a, and b's current path is
    // dropped. Both sets of profiles are numbered anew, so the name core disappears. Index 10 is
    // b's last profile, with offset 8 - 100 = -92.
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

    // Combining a spec with itself gives 2 + 2 profiles: equal ones are kept and not merged.
    auto self = a->combined_with(*a, 0);
    EXPECT_EQ(self->path_profiles.size(), 4u);
}

TEST(PortSpec, ProfileMatching) {
    auto one = with_profiles({{50000, 0, {1, 0}}});
    // The halves cover [-25000, 0] and [0, 25000], together the single profile's [-25000, 25000].
    // Matching compares what is covered on a layer and not the list of profiles.
    auto halves = with_profiles({{25000, -12500, {1, 0}}, {25000, 12500, {1, 0}}});
    EXPECT_TRUE(one->profile_matches(*halves));
    EXPECT_TRUE(halves->profile_matches(*one));

    // Outside the window (widths 2 µm: window [-1, 1] µm), or touching its edge only.
    auto far = with_profiles({{50000, 0, {1, 0}}, {10000, 1000000, {1, 0}}, {20000, 110000, {2, 0}}});
    EXPECT_TRUE(one->profile_matches(*far));
    // This strip covers [90000, 110000] and enters the window by 10000, while the one on the same
    // layer above started at 100000, the window's edge, and did not count.
    auto inside = with_profiles({{50000, 0, {1, 0}}, {20000, 100000, {2, 0}}});
    EXPECT_FALSE(one->profile_matches(*inside));

    // Differences in width, limits and radius alone do not matter.
    auto wider = with_profiles({{50000, 0, {1, 0}}}, 300000);
    wider->limits[1] = 7;
    wider->default_radius = 9;
    EXPECT_TRUE(one->profile_matches(*wider));

    EXPECT_TRUE(PortSpec().profile_matches(*with_profiles({}, 5)));

    // Each of these changes breaks a match by itself, and the check runs both ways because the
    // answer must not depend on which spec is asked. The 1e-16 again lies just beyond the
    // tolerance.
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

// ---- Stored forms

#include <sstream>

#include "store/port_spec_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace {

using json = nlohmann::json;

// Backs the store with a memory stream, so the JSON tests need no file. The stream is opened for
// reading as well as writing, and in binary mode so that bytes pass unchanged.
std::shared_ptr<zolt::Store> json_store() {
    zolt::ErrorHandler error;
    auto stream = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    return std::make_shared<zolt::Store>(stream, zolt::store_write_mode, true, error);
}

std::shared_ptr<PortSpec> electrical_example(bool impedance) {
    auto spec = strip();
    // The unnamed keys from strip have to go before named ones are added, or the map would mix
    // both kinds. gnd0 is inserted second but sorts first.
    spec->path_profiles.clear();
    spec->path_profiles["signal"] = {1000000, 0, {3, 0}};
    spec->path_profiles["gnd0"] = {2000000, -2000000, {3, 0}};
    spec->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    spec->electrical_spec->voltage_path = {{1, 1}, {3, 1}};
    spec->electrical_spec->current_path = {{-5, -5}, {5, -5}, {5, 5}};
    if (impedance) spec->electrical_spec->impedance = zolt::constant_impedance({50, -2}, 1);
    spec->polarization = zolt::TEPolarization;
    spec->default_radius = 7;
    spec->added_solver_modes = 3;
    spec->ensure_properties().add_gds_property(1, "p");
    return spec;
}

// Adds what equality leaves out: the description, and the properties by both presence and content.
// The keys are collected into lists, so a failure prints them in order.
void expect_same(const PortSpec& a, const PortSpec& b) {
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.description, b.description);
    std::vector<std::string> ka, kb;
    for (const auto& [k, p] : a.path_profiles) ka.push_back(k);
    for (const auto& [k, p] : b.path_profiles) kb.push_back(k);
    EXPECT_EQ(ka, kb);
    EXPECT_EQ(static_cast<bool>(a.properties), static_cast<bool>(b.properties));
    if (a.properties && b.properties) {
        EXPECT_TRUE(*a.properties == *b.properties);
    }
}

TEST(PortSpecJson, ExampleLayout) {
    zolt::ErrorHandler error;
    auto store = json_store();
    json value = zolt::port_spec_to_json(*store, strip(), error);
    // The dump lists keys alphabetically, as the json library's default object is a sorted map. An
    // absent electrical spec and absent properties are written as null and not left out, while
    // unnamed profiles carry no name field. Lengths are raw integer units.
    EXPECT_EQ(value.dump(),
              "{\"added_solver_modes\":0,\"default_radius\":0,\"description\":\"strip\",\"electrical_spec\":null,"
              "\"limits\":[-50000,75000],\"num_modes\":1,\"path_profiles\":[{\"layer\":[1,0],\"offset\":0,"
              "\"width\":45000},{\"layer\":[1,2],\"offset\":0,\"width\":300000}],\"polarization\":\"\","
              "\"properties\":null,\"target_neff\":1.0,\"type\":10,\"type_version\":\"0.0\",\"width\":150000}");
}

TEST(PortSpecJson, RoundTrips) {
    auto twelve = strip();
    // Indices 0 and 1 replace strip's own profiles, and 10 and 11 sort before 2 in the map. Width
    // i + 1 marks the position, so the check on the written array below shows index order and not
    // key order.
    for (std::size_t i = 0; i < 12; ++i)
        twelve->path_profiles[zolt::unnamed_profile_key(i)] = {static_cast<std::int64_t>(i + 1), 0, {1, 0}};
    auto empty_name = strip();
    empty_name->path_profiles = {{"", {5, 0, {2, 0}}}};
    auto bare_electrical = strip();
    bare_electrical->electrical_spec = std::make_shared<zolt::ElectricalSpec>();

    for (const auto& spec : {strip(), twelve, empty_name, electrical_example(false), electrical_example(true),
                             bare_electrical}) {
        zolt::ErrorHandler error;
        auto store = json_store();
        json value = zolt::port_spec_to_json(*store, spec, error);
        // Through the text form, as documents are.
        auto back = zolt::port_spec_from_json(*store, json::parse(value.dump()), error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_TRUE(error.ok()) << error.message;
        EXPECT_NE(back->uuid, spec->uuid);
        expect_same(*spec, *back);
    }

    zolt::ErrorHandler error;
    json value = zolt::port_spec_to_json(*json_store(), twelve, error);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(value["path_profiles"][i]["width"], i + 1);
    // An empty name is written out, since without it the profile would be read back as an unnamed
    // one.
    value = zolt::port_spec_to_json(*json_store(), empty_name, error);
    EXPECT_EQ(value["path_profiles"][0]["name"], "");
    value = zolt::port_spec_to_json(*json_store(), electrical_example(false), error);
    EXPECT_EQ(value["path_profiles"][0]["name"], "gnd0");
    EXPECT_EQ(value["polarization"], "TE");
    EXPECT_EQ(value["electrical_spec"]["impedance"], nullptr);
    // An electrical spec without content becomes an object with empty parts, which keeps it apart
    // from the null that stands for no electrical spec.
    value = zolt::port_spec_to_json(*json_store(), bare_electrical, error);
    EXPECT_EQ(value["electrical_spec"], json::parse(R"({"current_path":[],"impedance":null,"voltage_path":[]})"));
}

TEST(PortSpecJson, ReaderCases) {
    zolt::ErrorHandler error;
    const json base = zolt::port_spec_to_json(*json_store(), strip(), error);

    auto read = [](const json& value, zolt::ErrorHandler& e) { return zolt::port_spec_from_json(*json_store(), value, e); };
    // Returns the exception's text, or an empty string if nothing was thrown. A missing required
    // key throws, whereas a wrong type number is reported through the error handler with a null
    // result, as the end of this test shows.
    auto thrown = [&](const json& value) {
        zolt::ErrorHandler e;
        try {
            read(value, e);
        } catch (const std::exception& ex) {
            return std::string(ex.what());
        }
        return std::string();
    };

    json v = base;
    // The first entry decides how the list is read. It has a name here, so the second entry's
    // missing name throws; in the next case the first has none, and the later name b is ignored.
    v["path_profiles"] = json::parse(R"([{"width": 1, "offset": 0, "layer": [1, 0], "name": "a"},
                                         {"width": 2, "offset": 0, "layer": [1, 0]}])");
    EXPECT_NE(thrown(v).find("key 'name' not found"), std::string::npos) << thrown(v);

    v["path_profiles"] = json::parse(R"([{"width": 1, "offset": 0, "layer": [1, 0]},
                                         {"width": 2, "offset": 0, "layer": [1, 0], "name": "b"}])");
    auto spec = read(v, error);
    ASSERT_TRUE(spec);
    EXPECT_FALSE(zolt::path_profiles_named(spec->path_profiles));
    EXPECT_EQ(spec->path_profiles.at(zolt::unnamed_profile_key(1)).width, 2);

    v["path_profiles"] = json::parse(R"([{"width": 1, "offset": 0, "layer": [1, 0], "name": "a"},
                                         {"width": 2, "offset": 0, "layer": [1, 0], "name": "a"}])");
    spec = read(v, error);
    // When a name repeats, the first profile is kept: width 1, not 2.
    ASSERT_EQ(spec->path_profiles.size(), 1u);
    EXPECT_EQ(spec->path_profiles.at("a").width, 1);

    v = base;
    // The electrical_spec key may be missing, but once it holds an object the impedance key is
    // required, though its value may be null.
    v.erase("electrical_spec");
    EXPECT_FALSE(read(v, error)->electrical_spec);
    v["electrical_spec"] = json::parse(R"({"voltage_path": [], "current_path": []})");
    EXPECT_NE(thrown(v).find("key 'impedance' not found"), std::string::npos);
    v["electrical_spec"]["impedance"] = nullptr;
    spec = read(v, error);
    ASSERT_TRUE(spec->electrical_spec);
    EXPECT_FALSE(spec->electrical_spec->impedance);

    v = base;
    // The reader takes these values as they come: reversed limits, no modes and zero width are
    // kept. Polarization must match its text exactly, so te and the number 1 both fall back to 0.
    v["limits"] = {75000, -50000};
    v["polarization"] = "te";
    v["num_modes"] = 0;
    v["width"] = 0;
    spec = read(v, error);
    EXPECT_EQ(spec->limits[0], 75000);
    EXPECT_EQ(spec->limits[1], -50000);
    EXPECT_EQ(spec->polarization, 0);
    EXPECT_EQ(spec->num_modes, 0u);
    v["polarization"] = 1;
    EXPECT_EQ(read(v, error)->polarization, 0);
    v["num_modes"] = 4000000000u;  // what the setter allows survives the round trip
    EXPECT_EQ(read(v, error)->num_modes, 4000000000u);

    v = base;
    // 266 is 256 + 10, and the type number is cut to its low 8 bits, which leaves the 10 of a
    // PortSpec. A string is not converted and throws.
    v["type"] = 266;
    EXPECT_TRUE(read(v, error));
    v["type"] = "10";
    EXPECT_NE(thrown(v).find("type must be number, but is string"), std::string::npos);
    v = base;
    v.erase("properties");
    EXPECT_NE(thrown(v).find("key 'properties' not found"), std::string::npos);
    v = base;
    v["width"] = std::nan("");
    EXPECT_FALSE(thrown(v).empty());

    zolt::ErrorHandler mismatch;
    v = base;
    v["type"] = 7;
    EXPECT_FALSE(read(v, mismatch));
    EXPECT_EQ(mismatch.message, "Expected type 'PortSpec', found 'LayerSpec'.");
}

// Writes the specs into one stream and reads them through one reader, so that a part shared
// between specs can come back shared. Locations are collected while writing because the reader
// needs them. Returns the first spec; the bytes and the full list are filled in when a pointer is
// given.
std::shared_ptr<PortSpec> qlf_read_back(const std::vector<std::shared_ptr<PortSpec>>& specs, std::string* bytes_out,
                                        std::vector<std::shared_ptr<PortSpec>>* all = nullptr) {
    zolt::ErrorHandler error;
    zolt::QlfStream stream(error);
    std::vector<std::uint64_t> locations;
    for (const auto& s : specs) locations.push_back(stream.write_object(s, true, error));
    stream.close(error);
    EXPECT_TRUE(error.ok()) << error.message;
    if (bytes_out) *bytes_out = stream.bytes();
    zolt::QlfStream reader(std::make_shared<const std::string>(stream.bytes()), error);
    std::shared_ptr<PortSpec> first;
    for (auto location : locations) {
        auto read = reader.read_object<PortSpec>(location, true, "PortSpec", error);
        EXPECT_TRUE(read) << error.message;
        if (!first) first = read;
        if (all) all->push_back(read);
    }
    return first;
}

TEST(PortSpecQlf, RoundTripsAndSharesTheImpedance) {
    for (const auto& spec : {strip(), electrical_example(false), electrical_example(true)}) {
        auto back = qlf_read_back({spec}, nullptr);
        ASSERT_TRUE(back);
        expect_same(*spec, *back);
        EXPECT_EQ(back->default_radius, spec->default_radius);
    }
    auto a = electrical_example(true);
    auto b = electrical_example(false);
    // From here on both specs hold the same impedance object, which has to be stored once and come
    // back as one object.
    b->electrical_spec->impedance = a->electrical_spec->impedance;
    std::vector<std::shared_ptr<PortSpec>> read;
    std::string bytes;
    qlf_read_back({a, b}, &bytes, &read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0]->electrical_spec->impedance, read[1]->electrical_spec->impedance);
    // One interpolator record: its type byte followed by "no properties" appears once.
    std::size_t records = 0;
    const std::string marker = std::string(1, char(zolt::InterpolatorType)) + '\0' + '\x02';
    for (std::size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) ++records;
    EXPECT_EQ(records, 1u);
}

TEST(PortSpecQlf, BodyLayout) {
    // Optical, radius 0, no added modes, no polarization: flag byte 0x00, no optional field.
    auto spec = std::make_shared<PortSpec>();
    spec->description = "d";
    spec->width = 1;
    spec->limits[0] = -1;
    spec->limits[1] = 2;
    spec->target_neff = 0.0;
    spec->path_profiles["k"] = {3, -1, {4, 5}};
    zolt::ErrorHandler error;
    zolt::QlfStream stream(error);
    const auto location = stream.write_object(spec, true, error);
    stream.close(error);
    const std::string& bytes = stream.bytes();
    // Strings with zero bytes need an explicit length, or they would end at the first one. Signed
    // fields double the magnitude and add 1 if negative: width 1 is 02, the limits -1 and 2 are 03
    // and 04, and the profile's 3 and -1 are 06 and 03. The layer's 4 and 5 are unsigned and stay
    // as they are.
    const std::string expected = std::string("\x0a\x00", 2)           // type, no properties
                                 + std::string("\x00", 1)             // flags
                                 + "\x01" "d" "\x02\x03\x04"          // description, width, limits
                                 + "\x01"                             // num_modes
                                 + std::string(8, '\0')               // target_neff
                                 + "\x01" "\x01" "k" "\x06\x03\x04\x05";  // one profile
    EXPECT_EQ(bytes.substr(location, expected.size()), expected);

    // Electrical with an impedance: flags 0x18 and point deltas.
    auto e = std::make_shared<PortSpec>();
    e->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    e->electrical_spec->voltage_path = {{1, 1}, {3, 1}};
    e->electrical_spec->impedance = zolt::constant_impedance(50.0, 1);
    zolt::QlfStream second(error);
    const auto l2 = second.write_object(e, true, error);
    second.close(error);
    const std::string& b2 = second.bytes();
    EXPECT_EQ(static_cast<unsigned char>(b2[l2 + 2]), 0x18u);
    // The voltage path is a count of 2, the first point (1, 1) as 02 02, then the step (2, 0) to
    // the second as 04 00. The last zero is the count of the empty current path.
    const std::string points = std::string("\x02\x02\x02\x04\x00", 5) + std::string("\x00", 1);
    EXPECT_NE(b2.find(points, l2), std::string::npos);
}

TEST(PortSpecQlf, HugeCountsAreRefused) {
    auto spec = electrical_example(false);
    std::string bytes;
    zolt::ErrorHandler error;
    zolt::QlfStream stream(error);
    const auto location = stream.write_object(spec, true, error);
    stream.close(error);
    bytes = stream.bytes();
    // Replace the body after the header with a profile count of 2^60.
    std::string body = std::string("\x0a\x00\x00\x00\x00\x00\x00\x01", 8) + std::string(8, '\0');
    // The bytes before this are valid: type, no properties, no flags, empty description, zero
    // width and limits, one mode and a zero double. 2^60 profiles could not fit in the data, so
    // the reader has to fail on the count or on running out of input.
    zolt::write_qlf_varint(body, std::uint64_t(1) << 60);
    // Replaces as many bytes as it inserts, so what follows in the file stays at its location.
    bytes.replace(location, body.size(), body);
    zolt::QlfStream reader(std::make_shared<const std::string>(bytes), error);
    EXPECT_FALSE(reader.read_object<PortSpec>(location, true, "PortSpec", error));
    EXPECT_TRUE(error.failed());
}

}  // namespace
