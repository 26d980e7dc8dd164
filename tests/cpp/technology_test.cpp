// The technology record: identifier, text forms, equality, connections, copies, the
// in-place update, the basic technology and the two stored forms.
#include <gtest/gtest.h>

#include <sstream>

#include "core/base/config.h"
#include "core/technology/basic_technology.h"
#include "core/technology/extrusion_spec.h"
#include "core/technology/layer_spec.h"
#include "core/technology/mask_spec.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"
#include "store/medium_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace {

using zolt::Layer;
using zolt::LayerSpec;
using zolt::Media;
using zolt::Technology;

// A medium whose serialised form is its label; its prototype rebuilds it from bytes.
class LabelMedium : public zolt::Medium {
public:
    std::string label;
    // The empty default lets the fixture create a prototype without choosing a label.
    explicit LabelMedium(std::string text = {}) : label(std::move(text)) {}
    std::string to_string(bool) const override { return "Medium(" + label + ")"; }
    // The flag is ignored: the label is the whole state, so a new object with the same label
    // serves as a shallow and as a deep copy.
    std::shared_ptr<zolt::Medium> clone(bool) const override { return std::make_shared<LabelMedium>(label); }
    // A null pointer or a medium of another class makes the cast yield null, so both compare
    // unequal; otherwise the labels decide.
    bool equals(const std::shared_ptr<zolt::Medium>& other) const override {
        auto* that = dynamic_cast<const LabelMedium*>(other.get());
        return that && that->label == label;
    }
    // Hashing the same field that equals compares keeps the two consistent: equal media get equal
    // hashes.
    std::uint64_t hash() const override { return std::hash<std::string>()(label); }
    bool to_json(nlohmann::json& out) const override {
        out = label;
        return true;
    }
    std::shared_ptr<zolt::Medium> from_json(const nlohmann::json& value) const override {
        return std::make_shared<LabelMedium>(value.get<std::string>());
    }
    // assign replaces whatever the buffer held, so the form is the bare label without a length or
    // terminator, and from_bytes takes the whole vector back as the label.
    bool to_bytes(std::vector<std::uint8_t>& out) const override {
        out.assign(label.begin(), label.end());
        return true;
    }
    // Uses nothing of the object it is called on, which is why a prototype with an empty label can
    // rebuild any medium.
    std::shared_ptr<zolt::Medium> from_bytes(const std::vector<std::uint8_t>& bytes) const override {
        return std::make_shared<LabelMedium>(std::string(bytes.begin(), bytes.end()));
    }
    std::shared_ptr<zolt::Medium> from_binary(const std::vector<std::uint8_t>& bytes) const override {
        return from_bytes(bytes);
    }
};

std::shared_ptr<zolt::Medium> medium(const char* label) { return std::make_shared<LabelMedium>(label); }

// Datatype, color and pattern are fixed, so two results differ at most in layer number and
// description, the two values that the equality and update tests vary.
std::shared_ptr<LayerSpec> layer_spec(std::uint32_t layer, const char* description) {
    return std::make_shared<LayerSpec>(Layer{layer, 0}, description, zolt::Color{1, 2, 3, 4}, zolt::SlashPattern);
}

// Each call makes a new mask, medium and spec. Two calls with the same arguments therefore give
// objects that are equal by value but are different pointers, which the equality test relies on.
std::shared_ptr<zolt::ExtrusionSpec> extrusion(std::uint32_t layer, std::int64_t lower, std::int64_t upper) {
    return std::make_shared<zolt::ExtrusionSpec>(std::make_shared<zolt::MaskSpec>(Layer{layer, 0}),
                                                 Media{medium("m"), nullptr}, lower, upper, 0.0, upper);
}

// Installs LabelMedium as the process-wide medium prototype around each test. Tests that read
// media back from JSON or native bytes need it, because the readers have to know which kind of
// medium to create.
class TechnologyTest : public ::testing::Test {
protected:
    // The previous prototype must be saved before it is overwritten; TearDown puts it back so that
    // other tests in the same program don't inherit LabelMedium.
    void SetUp() override {
        saved_ = global_config.medium_prototype;
        global_config.medium_prototype = std::make_shared<LabelMedium>();
    }
    void TearDown() override { global_config.medium_prototype = saved_; }

private:
    std::shared_ptr<zolt::Medium> saved_;
};

// A non-empty vkd_id takes precedence over the uuid. Clearing it brings back the same uuid text as
// before, so setting an external identifier doesn't touch the uuid.
TEST_F(TechnologyTest, IdentifierIsVkdIdWhenSet) {
    Technology t;
    std::string uuid = zolt::uuid_to_text(t.uuid);
    EXPECT_EQ(t.id(), uuid);
    t.vkd_id = "external";
    EXPECT_EQ(t.id(), "external");
    t.vkd_id.clear();
    EXPECT_EQ(t.id(), uuid);
}

TEST_F(TechnologyTest, TextForms) {
    Technology t;
    // An empty name is replaced by a placeholder in the short form, and an empty version adds no
    // trailing space.
    EXPECT_EQ(t.to_string(false), "Unnamed technology");
    t.version = "2.1";
    EXPECT_EQ(t.to_string(false), "Unnamed technology 2.1");
    t.name = "T";
    EXPECT_EQ(t.to_string(false), "T 2.1");
    t.version = "1";
    EXPECT_EQ(t.to_string(true),
              "Technology(name=\"T\", version=\"1\", layers={}, extrusion_specs=[], ports={}, connections={}, "
              "background_medium={})");
    // The layers are given in descending order on purpose: the text below shows them as ((1, 0),
    // (3, 0)), the order in which they are stored.
    t.add_connection({3, 0}, {1, 0});
    t.background_media = {medium("air"), medium("pec")};
    // With both media set, the text names each by its key. Only this tail of the long form is
    // searched for, as the rest was compared in full above.
    EXPECT_NE(t.to_string(true).find("connections={((1, 0), (3, 0))}, "
                                     "background_medium={\"optical\": Medium(air), \"electrical\": Medium(pec)})"),
              std::string::npos);
}

// A connection is an unordered pair stored with the smaller layer first. Of the four calls, the
// second repeats the first in reverse, the third joins a layer to itself and is dropped, and the
// fourth is swapped, leaving ((1, 0), (3, 0)) and ((1, 1), (1, 2)).
TEST_F(TechnologyTest, ConnectionsAreNormalisedAndUnique) {
    Technology t;
    t.add_connection({3, 0}, {1, 0});
    t.add_connection({1, 0}, {3, 0});
    t.add_connection({2, 5}, {2, 5});
    t.add_connection({1, 2}, {1, 1});
    ASSERT_EQ(t.connections.size(), 2u);
    EXPECT_EQ(t.connections.begin()->first, (Layer{1, 0}));
    EXPECT_EQ(t.connections.begin()->second, (Layer{3, 0}));
    // Removal normalises its arguments too, so the reversed pair matches; removing a pair that
    // isn't there changes nothing.
    t.remove_connection({3, 0}, {1, 0});
    t.remove_connection({7, 0}, {8, 0});
    ASSERT_EQ(t.connections.size(), 1u);
    EXPECT_EQ(t.connections.begin()->first, (Layer{1, 1}));
    EXPECT_EQ(t.connections.begin()->second, (Layer{1, 2}));
}

TEST_F(TechnologyTest, EqualityIgnoresInsertionOrderButNotExtrusionOrder) {
    Technology a, b;
    for (const char* key : {"a", "B", "ab", "A"}) a.layers[key] = layer_spec(1, key);
    for (const char* key : {"A", "ab", "B", "a"}) b.layers[key] = layer_spec(1, key);
    std::vector<std::string> keys;
    for (const auto& entry : a.layers) keys.push_back(entry.first);
    // Keys are ordered by byte value: capitals come before small letters, and \"a\" before the
    // longer \"ab\". Both technologies thus iterate in the same order however they were filled.
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "a", "ab"}));
    // The identifier and the properties are left out of the comparison, as is the uuid, which
    // differs between any two technologies made here.
    b.vkd_id = "other";
    b.ensure_properties();
    EXPECT_TRUE(a == b);
    // The spec is changed through its pointer, so the inequality shows that layers are compared by
    // content; restoring the description is needed for the checks that follow.
    b.layers["a"]->description = "changed";
    EXPECT_FALSE(a == b);
    b.layers["a"]->description = "a";

    auto e1 = extrusion(1, 0, 10), e2 = extrusion(2, 0, 20);
    a.extrusion_specs = {e1, e2};
    // The same two specs in another order count as a different technology, unlike layers, whose
    // insertion order is lost in the map.
    b.extrusion_specs = {e2, e1};
    EXPECT_FALSE(a == b);
    // These are new objects with the same values, so equality here can't come from shared
    // pointers.
    b.extrusion_specs = {extrusion(1, 0, 10), extrusion(2, 0, 20)};
    EXPECT_TRUE(a == b);
    b.background_media.optical = medium("air");
    EXPECT_FALSE(a == b);
}

// The fallback works one way. Index 1 with no electrical medium gives the optical one, but index 0
// with no optical medium gives null, and so does an index outside the pair.
TEST_F(TechnologyTest, MediaFallbackAndPrint) {
    Media media{medium("o"), nullptr};
    EXPECT_EQ(media.get(1), media.optical);
    EXPECT_FALSE(media.get(2));
    // An optical medium alone prints without a key, while an electrical one alone keeps its key,
    // so the two cases can be told apart in the text.
    EXPECT_EQ(media.print(true), "Medium(o)");
    Media electrical{nullptr, medium("e")};
    EXPECT_FALSE(electrical.get(0));
    EXPECT_EQ(electrical.print(true), "{\"electrical\": Medium(e)}");
    EXPECT_EQ(Media{}.print(true), "{}");
}

// The second mask is a difference and has no single layer of its own; its layers are found by
// descending into the operands, so the subtracted layer (2, 3) is reported as well.
TEST_F(TechnologyTest, ExtrusionLayersWalkMasks) {
    Technology t;
    t.extrusion_specs.push_back(extrusion(4, 0, 1));
    auto difference = zolt::mask_subtract(zolt::MaskSpec(Layer{1, 0}), zolt::MaskSpec(Layer{2, 3}));
    t.extrusion_specs.push_back(std::make_shared<zolt::ExtrusionSpec>(std::make_shared<zolt::MaskSpec>(difference),
                                                                      Media{}, 0, 1, 0.0, 0));
    EXPECT_EQ(t.extrusion_layers(), (std::set<Layer>{{1, 0}, {2, 3}, {4, 0}}));
}

TEST_F(TechnologyTest, CopiesShareOrCopyThroughTheMemo) {
    auto source = std::make_shared<Technology>();
    source->vkd_id = "vkd";
    auto shared = layer_spec(1, "shared");
    source->layers["A"] = shared;
    // One spec under two names lets the deep copy show whether sharing inside the technology
    // survives.
    source->layers["B"] = shared;
    source->extrusion_specs.push_back(extrusion(1, 0, 5));

    // The copy constructor makes a new uuid but keeps vkd_id, and shares the layer specs with the
    // source, so editing a spec through either technology shows in both.
    Technology shallow(*source);
    EXPECT_NE(shallow.uuid, source->uuid);
    EXPECT_EQ(shallow.vkd_id, "vkd");
    EXPECT_EQ(shallow.layers["A"], shared);
    EXPECT_TRUE(shallow == *source);

    // The memo records which copy belongs to which source object. That is how \"A\" and \"B\" end
    // up on one new spec, and why a second deep copy with the same memo returns the first result
    // instead of making another.
    zolt::CopyMemo memo;
    auto deep = Technology::deep_copy(*source, memo);
    ASSERT_TRUE(deep);
    // Unlike the copy constructor, a deep copy drops the external identifier; equality still holds
    // because vkd_id isn't compared.
    EXPECT_TRUE(deep->vkd_id.empty());
    EXPECT_NE(deep->layers["A"], shared);
    EXPECT_EQ(deep->layers["A"], deep->layers["B"]);
    EXPECT_NE(deep->extrusion_specs[0], source->extrusion_specs[0]);
    EXPECT_TRUE(*deep == *source);
    EXPECT_EQ(Technology::deep_copy(*source, memo), deep);
    // The test releases the memo itself, after the last copy that uses it.
    zolt::copy_memo_destroy(memo);
}

// Updating writes new values into the objects a technology already holds, so pointers kept
// elsewhere to specs and masks stay valid and see the change. Layers are matched by name and
// extrusion specs by position.
TEST_F(TechnologyTest, UpdateKeepsIdentitiesOfCommonEntries) {
    Technology t, rebuilt;
    auto kept = layer_spec(1, "old");
    auto gone = layer_spec(2, "gone");
    t.layers["CORE"] = kept;
    t.layers["OLD"] = gone;
    t.extrusion_specs = {extrusion(1, 0, 10), extrusion(2, 0, 20), extrusion(3, 0, 30)};
    // Taken before the update, as are the uuid and the first spec below, to compare identity as
    // well as values afterwards.
    auto first_mask = t.extrusion_specs[0]->mask_spec;
    auto uuid = t.uuid;
    t.vkd_id = "keep";
    rebuilt.name = "New";
    rebuilt.layers["CORE"] = layer_spec(9, "new");
    rebuilt.layers["NEW"] = layer_spec(3, "added");
    rebuilt.extrusion_specs = {extrusion(7, 1, 11), extrusion(8, 2, 22)};
    rebuilt.add_connection({1, 0}, {2, 0});

    auto first = t.extrusion_specs[0];
    zolt::technology_update(t, rebuilt);
    EXPECT_EQ(t.uuid, uuid);
    EXPECT_EQ(t.vkd_id, "keep");
    EXPECT_EQ(t.name, "New");
    // CORE exists on both sides, so the old object stays in the map and takes over the description
    // and layer of the rebuilt one.
    EXPECT_EQ(t.layers["CORE"], kept);
    EXPECT_EQ(kept->description, "new");
    EXPECT_EQ(kept->layer, (Layer{9, 0}));
    // A name missing from the rebuilt technology leaves the map, but its spec isn't modified; the
    // local pointer still sees the old description.
    EXPECT_FALSE(t.layers.count("OLD"));
    EXPECT_EQ(gone->description, "gone");
    EXPECT_EQ(t.layers["NEW"]->description, "added");
    ASSERT_EQ(t.extrusion_specs.size(), 2u);
    // Position 0 exists on both sides, so spec and mask keep their identity while the values
    // become those of extrusion(7, 1, 11). The third old spec has no partner and is dropped.
    EXPECT_EQ(t.extrusion_specs[0], first);
    EXPECT_EQ(first->mask_spec, first_mask);
    EXPECT_EQ(first_mask->layer, (Layer{7, 0}));
    EXPECT_EQ(first->limits[1], 11);
    // The rebuilt technology is left with the old counts of the updated one, three extrusion specs
    // and no connections. It is used up by the call and must not be read as the new value
    // afterwards.
    EXPECT_EQ(rebuilt.extrusion_specs.size(), 3u);
    EXPECT_EQ(t.connections.size(), 1u);
    EXPECT_TRUE(rebuilt.connections.empty());
}

// All six media have equal labels, so the tests that use this depend on the thicknesses, layers
// and sizes alone. The expected numbers below are derived from these arguments, and changing one
// means working them out again.
Technology basic(bool core_fill = false, std::int64_t dilation = 0) {
    Media m[6];
    for (auto& media : m) media = {medium("o"), medium("e")};
    return zolt::build_basic_technology(m[0], m[1], m[2], m[3], m[4], 0.0, m[5], 22000, 7000, 50000, 150000,
                                        150000, 200000, 100000, {2, 0}, {3, 0}, {1, 0}, {4, 0}, {5, 0}, 50000,
                                        40000, 100000, 360000, 100000, dilation, core_fill);
}

TEST_F(TechnologyTest, BasicTechnologyTables) {
    Technology t = basic();
    EXPECT_EQ(t.to_string(false), "Basic Technology 1.5.2");
    std::vector<std::string> names;
    for (const auto& entry : t.layers) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"METAL", "SLAB", "TRENCH", "WG_CLAD", "WG_CORE"}));
    EXPECT_EQ(t.layers["METAL"]->pattern, zolt::BackslashPattern);
    EXPECT_EQ(t.layers["WG_CLAD"]->color, (zolt::Color{157, 166, 162, 24}));
    ASSERT_EQ(t.extrusion_specs.size(), 6u);
    // The range ends at 172000, which is 22000 + 150000. The fifth spec starts there and adds
    // 50000 to reach 222000, so the two meet without a gap.
    EXPECT_EQ(t.extrusion_specs[1]->limits[0], -200000);
    EXPECT_EQ(t.extrusion_specs[1]->limits[1], 172000);
    EXPECT_EQ(t.extrusion_specs[4]->limits[0], 172000);
    EXPECT_EQ(t.extrusion_specs[4]->limits[1], 222000);
    EXPECT_EQ(t.extrusion_specs[4]->reference, 222000);
    // The first spec covers the whole bounds instead of a drawn layer.
    EXPECT_TRUE(t.extrusion_specs[0]->mask_spec->is_bounds());

    const auto& strip = *t.ports["Strip"];
    EXPECT_EQ(strip.width, 225000);
    // The port reaches 100000 beyond the core on both sides: from 0 - 100000 to 22000 + 100000.
    EXPECT_EQ(strip.limits[0], -100000);
    EXPECT_EQ(strip.limits[1], 122000);
    EXPECT_FALSE(zolt::path_profiles_named(strip.path_profiles));
    EXPECT_EQ(t.ports["Rib"]->width, 216000);
    EXPECT_EQ(t.ports["Rib"]->path_profiles.size(), 3u);

    const auto& cpw = *t.ports["CPW"];
    ASSERT_TRUE(cpw.electrical_spec);
    const auto& e = *cpw.electrical_spec;
    ASSERT_EQ(e.voltage_path.size(), 2u);
    // The voltage path runs horizontally across the gap beside the centre conductor: half of
    // 360000 is 180000, and adding 100000 gives 280000. Its height is 172000 plus half of the
    // 50000 thickness, 197000.
    EXPECT_EQ(e.voltage_path[0], (zolt::IntVector{280000, 197000}));
    EXPECT_EQ(e.voltage_path[1], (zolt::IntVector{180000, 197000}));
    ASSERT_EQ(e.current_path.size(), 4u);
    // The current path is a rectangle around the centre conductor. Its sides lie in the middle of
    // the gaps, at 180000 + 50000, and it extends 50000 above 222000 and 50000 below 172000.
    EXPECT_EQ(e.current_path[0], (zolt::IntVector{230000, 272000}));
    EXPECT_EQ(e.current_path[2], (zolt::IntVector{-230000, 122000}));
    // The same formula is evaluated here and truncated to an integer, about 68200, before it is
    // multiplied. Multiplying first and truncating later would give other results.
    std::int64_t s = static_cast<std::int64_t>(std::pow(100000.0, 0.3) * std::pow(360000.0, 0.6));
    EXPECT_EQ(cpw.path_profiles.at("gnd1").offset, 100000 + 180000 + 5 * s);
    EXPECT_EQ(cpw.width, 360000 + 200000 + 20 * s - 50000);
    EXPECT_EQ(cpw.limits[0], 172000 - 12 * s);
}

TEST_F(TechnologyTest, BasicTechnologyCoreFillAndDilation) {
    Technology plain = basic(false, 1000);
    // The dilation reaches the mask of the third spec but not that of the last one.
    EXPECT_EQ(plain.extrusion_specs[2]->mask_spec->dilation, 1000);
    EXPECT_EQ(plain.extrusion_specs[5]->mask_spec->dilation, 0);
    Technology filled = basic(true, 1000);
    // Core fill adds a spec, so indices after the insertion differ from those in the plain
    // technology.
    ASSERT_EQ(filled.extrusion_specs.size(), 7u);
    EXPECT_TRUE(filled.extrusion_specs[2]->mask_spec->is_bounds());
    EXPECT_EQ(filled.extrusion_specs[3]->mask_spec->operation, zolt::Difference);
    // With fill, material is removed around the core instead of being drawn, so the dilation is
    // applied with the opposite sign. The cut starts at 7000, leaving the slab below it whole.
    EXPECT_EQ(filled.extrusion_specs[3]->mask_spec->dilation, -1000);
    EXPECT_EQ(filled.extrusion_specs[3]->limits[0], 7000);
    EXPECT_EQ(filled.extrusion_specs[4]->mask_spec->operand2.size(), 2u);
}

// Builds a technology with cases the stored forms could lose: one spec and one port under two
// names each, a connection given in reverse, and an external identifier that is not expected to
// come back.
std::shared_ptr<Technology> sample() {
    auto t = std::make_shared<Technology>(basic());
    t->add_connection({2, 0}, {1, 0});
    t->layers["ALIAS"] = t->layers["WG_CORE"];
    t->vkd_id = "sample-id";
    t->ports["ALIAS"] = t->ports["Strip"];
    return t;
}

TEST_F(TechnologyTest, JsonRoundTrip) {
    auto source = sample();
    zolt::ErrorHandler error;
    auto stream = std::make_shared<std::stringstream>();
    zolt::Store store(stream, zolt::store_write_mode, true, error);
    nlohmann::json value = zolt::json_codec(zolt::TechnologyType)->writer(store, source, error);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_EQ(value["connections"], nlohmann::json::parse("[[[1, 0], [2, 0]]]"));
    // Layers are written as [name, spec] pairs in key order, so ALIAS comes before METAL.
    EXPECT_EQ(value["layers"][0][0], "ALIAS");
    EXPECT_TRUE(value["parametric_data"].is_null());

    // The reader normalises as add_connection does: the self-connection is dropped and the
    // reversed duplicate merges with the existing pair, so one connection remains.
    value["connections"].push_back(nlohmann::json::parse("[[5, 1], [5, 1]]"));
    value["connections"].push_back(nlohmann::json::parse("[[2, 0], [1, 0]]"));
    auto back = std::dynamic_pointer_cast<Technology>(zolt::json_codec(zolt::TechnologyType)->reader(store, value, error));
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *source);
    EXPECT_TRUE(back->vkd_id.empty());
    EXPECT_EQ(back->connections.size(), 1u);
    // JSON doesn't keep sharing: the two names come back as separate but equal specs, which the
    // native form below avoids.
    EXPECT_NE(back->layers["ALIAS"], back->layers["WG_CORE"]);

    // The entry [1, 0] has plain numbers where two layers are expected. Malformed values raise a
    // JSON exception instead of filling the error handler, so a caller has to deal with both.
    value["connections"] = nlohmann::json::parse("[[1, 0]]");
    EXPECT_THROW(zolt::json_codec(zolt::TechnologyType)->reader(store, value, error), nlohmann::json::type_error);
    // This copy still has the bad connections, yet the reader returns null without throwing, so
    // the type is checked before they are read.
    nlohmann::json wrong = value;
    wrong["type"] = 7;
    zolt::ErrorHandler type_error;
    EXPECT_FALSE(zolt::json_codec(zolt::TechnologyType)->reader(store, wrong, type_error));
    EXPECT_EQ(type_error.message, "Expected type 'Technology', found 'LayerSpec'.");
    value.erase("parametric_data");
    // The connections are made valid again so that the missing key is what fails; parametric_data
    // must be present even when it is null.
    value["connections"] = nlohmann::json::array();
    EXPECT_THROW(zolt::json_codec(zolt::TechnologyType)->reader(store, value, error), nlohmann::json::out_of_range);
}

TEST_F(TechnologyTest, NativeRoundTripSharesSpecifications) {
    auto source = sample();
    zolt::ErrorHandler error;
    zolt::QlfStream writer(error);
    std::uint64_t location = writer.write_object(source, true, error);
    // The stream is closed before its bytes are taken, and the location returned by write_object
    // is what finds the object again.
    writer.close(error);
    ASSERT_FALSE(error.failed()) << error.message;
    zolt::QlfStream reader(std::make_shared<const std::string>(writer.bytes()), error);
    auto back = reader.read_object<Technology>(location, true, "Technology", error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *source);
    EXPECT_TRUE(back->vkd_id.empty());
    // Both names refer to one stored object, so they come back as one pointer.
    EXPECT_EQ(back->layers["ALIAS"], back->layers["WG_CORE"]);
    EXPECT_EQ(back->ports["ALIAS"], back->ports["Strip"]);
    EXPECT_TRUE(back->ports["CPW"]->is_electrical());
    EXPECT_EQ(back->connections, source->connections);
}

TEST_F(TechnologyTest, NativeBodyOfEmptyTechnologyAndHostileCounts) {
    auto empty = std::make_shared<Technology>();
    zolt::ErrorHandler error;
    zolt::QlfStream writer(error);
    std::uint64_t location = writer.write_object(empty, true, error);
    writer.close(error);
    std::string bytes = writer.bytes();
    // type byte, properties location 0, two empty texts, four zero counts, media 0, recipe 0.
    std::string body("\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10);
    // The expected body was built with an explicit length because it contains zero bytes, at which
    // a plain literal would end.
    ASSERT_EQ(bytes.substr(location, body.size()), body);

    // A layer count far beyond the bytes left is refused without allocating.
    std::string hostile = bytes;
    // Offset 4 is the layer count: it follows the type byte, the properties location and the two
    // empty texts.
    hostile[location + 4] = '\xFE';
    zolt::ErrorHandler read_error;
    zolt::QlfStream reader(std::make_shared<const std::string>(hostile), read_error);
    EXPECT_FALSE(reader.read_object<Technology>(location, true, "Technology", read_error));
}

}  // namespace

namespace {

TEST_F(TechnologyTest, MediumJsonForms) {
    zolt::ErrorHandler error;
    auto stream = std::make_shared<std::stringstream>();
    zolt::Store store(stream, zolt::store_write_mode, true, error);
    Media pair{medium("o"), nullptr};
    nlohmann::json value = zolt::media_to_json(pair, store, error);
    // A missing medium is written as null under its key, so both keys are present even for empty
    // media.
    EXPECT_EQ(value["electrical"], nullptr);
    EXPECT_EQ(value["optical"]["medium"], "o");
    EXPECT_EQ(value["optical"]["type"], 6);
    EXPECT_EQ(zolt::media_to_json(Media{}, store, error), nlohmann::json::parse(R"({"optical":null,"electrical":null})"));

    Media back;
    ASSERT_TRUE(zolt::media_from_json(back, store, value, error));
    EXPECT_TRUE(back == pair);
    EXPECT_FALSE(back.electrical);

    value["optical"]["type"] = 17;
    zolt::ErrorHandler wrong;
    EXPECT_FALSE(zolt::medium_from_json(store, value["optical"], wrong));
    EXPECT_EQ(wrong.message, "Expected type 'Medium', found 'Extruded'.");
    // The type is still the wrong one here, so the exception shows that the properties key is
    // looked up before the type mismatch can end the read.
    value["optical"].erase("properties");
    EXPECT_THROW(zolt::medium_from_json(store, value["optical"], wrong), nlohmann::json::out_of_range);
}

TEST_F(TechnologyTest, NativeMediaLocationsAreChecked) {
    auto t = std::make_shared<Technology>();
    t->background_media = {medium("air"), nullptr};
    zolt::ErrorHandler error;
    zolt::QlfStream writer(error);
    std::uint64_t location = writer.write_object(t, true, error);
    writer.close(error);
    std::string bytes = writer.bytes();
    // The body ends with the media flags, the medium's location and the recipe flag.
    std::size_t flags = location + 8;
    ASSERT_EQ(bytes[flags], '\x01');
    // The flag still announces an optical medium, but location 0 means that there is none. Without
    // the flag no location would be stored, as the empty body in the earlier test shows.
    bytes[flags + 1] = '\x00';
    zolt::ErrorHandler read_error;
    zolt::QlfStream reader(std::make_shared<const std::string>(bytes), read_error);
    EXPECT_FALSE(reader.read_object<Technology>(location, true, "Technology", read_error));
    EXPECT_EQ(read_error.message, "Medium required, but no location provided. Invalid qlf file.");
}

}  // namespace
