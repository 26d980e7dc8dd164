// Stored forms of paths and expressions: native-file bodies and JSON objects.
#include <gtest/gtest.h>

#include <sstream>

#include "config_guard.h"
#include "core/paths/path.h"
#include "store/expression_forms.h"
#include "store/path_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace zolt {
namespace {

using json = nlohmann::json;

// The stream opens for both reading and writing, with its put position at the start, so a write
// made before any seek replaces the given bytes instead of following them.
std::shared_ptr<std::stringstream> memory(const std::string& bytes = {}) {
    return std::make_shared<std::stringstream>(bytes, std::ios::in | std::ios::out | std::ios::binary);
}

// Supplies the Store that the JSON converters take as an argument, opened in read mode on the text
// of a store without data. The order of the two members matters: error is handed to the
// constructor of store, and members are initialised in declaration order.
struct ReadContext {
    ErrorHandler error;
    Store store{memory(R"({"config":{},"data":{},"properties":null,"top_content":[],"type":1})"),
                store_read_mode, true, error};
};

// Writes the object with one stream and reads it back with another, which gets its own copy of the
// bytes, so the result depends only on what was stored. The location returned by write_object is
// the key read_object needs to find the object again. Callers assert on the returned pointer
// before using it.
template <class T>
std::shared_ptr<T> qlf_round_trip(const std::shared_ptr<T>& object, ErrorHandler& error) {
    QlfStream writer(error);
    const std::uint64_t location = writer.write_object(object, true, error);
    // Closing comes before bytes() is copied, so whatever the stream adds on closing is part of
    // what the reader sees.
    writer.close(error);
    QlfStream reader(std::make_shared<const std::string>(writer.bytes()), error);
    return reader.read_object<T>(location, true, "Object", error);
}

// Meets the demands on a parametric path: one parameter and at least four expressions, of which
// the last four are x, y and their gradients, in that order. The gradients are written by hand and
// must match the positions: 10 * u has the constant slope 10, and sin(u) has cos(u).
Expression curve_expression() {
    Expression e({"u"});
    e.add_variable("x", "10 * u", 0);
    e.add_variable("y", "sin(u)", 0);
    e.add_variable("dx", "", 10);
    e.add_variable("dy", "cos(u)", 0);
    ErrorHandler error;
    e.compile(error);
    return e;
}

// One section of every kind and every profile kind.
std::shared_ptr<Path> every_kind() {
    // Both pairs hold two different values, so exchanging the two ends of the path gives a
    // different path.
    auto path = std::make_shared<Path>(IntVector{0, 0}, 50000, 0, std::array<double, 2>{0.5, 0.25},
                                       std::array<bool, 2>{true, false}, true);
    ErrorHandler error;
    path->segment({{1000000, 0}, {1000000, 500000}}, false, true, 0, 10000, -1,
                  std::make_shared<LinearPathInterpolator>(50000, 60000), nullptr, error);
    path->arc(2000000, 1000000, 0, 10000, nullptr, std::make_shared<SmoothPathInterpolator>(0, 1000), 0, 60, 10, error);
    path->euler_arc(1000000, 0, 10000, nullptr, nullptr, 0, 90, 0.5, error);
    path->s_bend({-500000, 200000}, true, nullptr, 0, 0, 10000, nullptr, nullptr, error);
    path->bezier({{100000, 0}, {100000, 100000}}, true, 0, 10000, nullptr, nullptr, error);
    Expression profile({"u"});
    profile.add_variable("value", "0.5 + u", 0);
    profile.add_variable("derivative", "1", 0);
    profile.compile(error);
    // Checked here so that a failure in the first five sections or in compiling the profile is
    // told apart from one in the parametric section below.
    EXPECT_TRUE(error.ok()) << error.message;
    path->parametric(curve_expression(), true, 0, 10000, std::make_shared<ParametricPathInterpolator>(profile), nullptr,
                     error);
    EXPECT_TRUE(error.ok()) << error.message;
    // Gives the path a property list, so that the round trip has one to carry.
    path->ensure_properties().add_gds_property(1, "a");
    return path;
}

TEST(PathForms, NativeBodiesRoundTripEveryKind) {
    ConfigGuard guard;
    auto path = every_kind();
    ErrorHandler error;
    auto back = qlf_round_trip(path, error);
    // Stops the test on a null result, since the lines below dereference it.
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *path);
    EXPECT_EQ(back->path_sections.size(), path->path_sections.size());
    // Compares the generated outline vertex by vertex, so the path read back must also sample
    // identically, not just hold equal fields.
    EXPECT_EQ(back->to_polygon(error).vertices, path->to_polygon(error).vertices);
    ASSERT_TRUE(back->properties);
}

TEST(PathForms, NativeBodyLayout) {
    auto path = std::make_shared<Path>(IntVector{100, -100}, 7, 0);
    // A new path has this switched on, as the JSON dump in JsonKeysAndRoundTrip shows. Switching
    // it off is what lets the expected flag byte be zero.
    path->scale_profile = false;
    ErrorHandler error;
    QlfStream writer(error);
    std::string bytes;
    write_path_qlf(writer, bytes, path, error);
    // Flags (no cap extensions), end point, width, offset and a zero section count.
    std::string expected(1, '\0');
    write_qlf_signed_varint(expected, 100);
    write_qlf_signed_varint(expected, -100);
    write_qlf_signed_varint(expected, 7);
    write_qlf_signed_varint(expected, 0);
    write_qlf_varint(expected, 0);
    // Only the tail is compared, so whatever the writer puts ahead of the flags is not fixed by
    // this test.
    EXPECT_EQ(bytes.substr(bytes.size() - expected.size()), expected);

    // The points (100, 100), (300, 50): count 2, then the differences 100, 100, 200, -50.
    auto segment = std::make_shared<Path>(IntVector{100, 100}, 7, 0);
    // One given vertex makes two stored points, because the section starts at the path's end
    // position (100, 100). The vertex is absolute here, hence the second difference (300 - 100, 50
    // - 100) = (200, -50).
    segment->segment({{300, 50}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    std::string body;
    write_path_qlf(writer, body, segment, error);
    std::string points;
    write_qlf_varint(points, 2);
    for (long v : {100L, 100L, 200L, -50L}) write_qlf_signed_varint(points, v);
    // Searches for the run of points anywhere in the body, so the fields around it may change
    // without breaking this check.
    EXPECT_NE(body.find(points), std::string::npos);
}

TEST(PathForms, NativeReaderRefusesCorruptBodies) {
    ConfigGuard guard;
    auto path = every_kind();
    ErrorHandler error;
    QlfStream writer(error);
    const std::uint64_t location = writer.write_object(path, true, error);
    writer.close(error);
    const std::string good = writer.bytes();
    // Truncating the file anywhere inside the path body must fail cleanly, never crash.
    for (std::size_t cut = 27; cut + 30 < good.size(); cut += 7) {
        // Each pass damages a fresh copy, so faults do not add up. Three bytes become 0xFF and the
        // length stays the same: first bytes 27 to 29, then 34 to 36, and so on. The loop bound
        // adds 30 to cut rather than subtracting it from the unsigned size, which could wrap
        // around.
        std::string bad = good;
        for (std::size_t i = cut; i < cut + 3; ++i) bad[i] = static_cast<char>(0xFF);
        ErrorHandler e;
        QlfStream reader(std::make_shared<const std::string>(bad), e);
        auto read = reader.read_object<Path>(location, true, "Path", e);
        // Both outcomes are accepted: a null result, or a path that can still be turned into a
        // polygon. Errors collected in e and use are not examined.
        if (read) {
            // Whatever was read is a usable path.
            ErrorHandler use;
            read->to_polygon(use);
        }
    }
}

TEST(PathForms, JsonKeysAndRoundTrip) {
    ConfigGuard guard;
    ReadContext context;
    auto empty = std::make_shared<Path>(IntVector{10, 20}, 30, 40);
    // The whole text is compared, so key names and number types are fixed too: flags are the
    // numbers 0 and 1, not booleans, and cap extensions are floating point. Keys appear in
    // alphabetical order because json keeps objects sorted.
    EXPECT_EQ(path_to_json(context.store, empty).dump(),
              R"({"cap_extensions":[0.0,0.0],"end_offset":40,"end_position":[10,20],"end_width":30,)"
              R"("path_sections":[],"properties":null,"round_caps":[0,0],"scale_profile":1,"type":15,)"
              R"("type_version":"0.0"})");
    auto path = every_kind();
    const json value = path_to_json(context.store, path);
    ErrorHandler error;
    auto back = path_from_json(context.store, value, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_TRUE(*back == *path);
    // The first key in sorted order is the alphabetically lowest one, which for a segment is its
    // join limit.
    EXPECT_EQ(path_section_to_json(*path->path_sections[0]).begin().key(), "bevel_join_limit");
}

// Builds a segment section that tests alter one field at a time. In json's brace syntax a list of
// pairs that each start with a string becomes an object, and other lists become arrays, so {{0,
// 0}, {1, 0}} is an array of points.
json segment_json(json vertices, json min_evals = 0) {
    return {{"variant", "segment"},       {"min_evals", min_evals},
            {"max_evals", 10000},         {"width", {{"variant", "linear"}, {"values", {1, 2}}}},
            {"offset", {{"variant", "constant"}, {"value", 0}}},
            {"vertices", std::move(vertices)}, {"bevel_join_limit", -1.0},
            {"round_joins", 0}};
}

// Wraps sections in an otherwise valid path. The type is deliberately usable as 15.0: the reader
// has to accept a floating-point type number.
json path_json(json sections) {
    return {{"type", 15.0},          {"type_version", "0.0"}, {"scale_profile", 1},
            {"round_caps", {0, 0}},  {"cap_extensions", {0, 0}}, {"end_position", {0, 0}},
            {"end_width", 100},      {"end_offset", 0},       {"path_sections", std::move(sections)},
            {"properties", nullptr}};
}

TEST(PathForms, JsonReaderCleansSkipsAndReportsTheFirstFault) {
    ReadContext context;
    ErrorHandler error;
    auto path = path_from_json(context.store,
                               path_json({segment_json({{0, 0}, {0, 0}}),
                                          segment_json({{0, 0}, {100, 0}, {100, 100}, {0, 0}}),
                                          segment_json({{0, 0}, {0, 0}, {100, 0}}),
                                          segment_json({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, 0),
                                          segment_json({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, 50)}),
                               error);
    // Five sections go in and four come out. The first has two equal points, which leave no
    // segment after cleaning, and it is dropped without raising an error.
    ASSERT_TRUE(path);
    EXPECT_TRUE(error.ok());
    ASSERT_EQ(path->path_sections.size(), 4u);
    // The closed loop keeps its last point; the repeated first point of the next goes.
    EXPECT_EQ(path->path_sections[0]->size, 3);
    EXPECT_EQ(path->path_sections[1]->size, 1);
    // Two sections with the same five points show that min_evals has a lower bound: 0 is raised to
    // 10, while 50 is above it and stays.
    EXPECT_EQ(path->path_sections[2]->min_evals, 10u);
    EXPECT_EQ(path->path_sections[3]->min_evals, 50u);

    json arc = segment_json({{0, 0}, {1, 0}});
    arc["variant"] = "Arc";
    json bad_profile = segment_json({{0, 0}, {1, 0}});
    bad_profile["width"] = {{"variant", "cubic"}};
    // Unknown section and profile variants cost only their own section; the valid third one is
    // still read. Variant names are case-sensitive, so "Arc" is not recognised, and its message
    // must survive the reading of the sections after it.
    auto skipped = path_from_json(context.store, path_json({arc, bad_profile, segment_json({{0, 0}, {1, 0}})}), error);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->path_sections.size(), 1u);
    EXPECT_EQ(error.message, "Invalid section variant: Arc");

    // A fresh handler is needed because error already holds the message checked above.
    ErrorHandler wrong;
    json polygon = path_json(json::array());
    polygon["type"] = 14;
    EXPECT_FALSE(path_from_json(context.store, polygon, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'Path', found 'Polygon'.");

    json flag = path_json(json::array());
    flag["scale_profile"] = true;
    // A boolean is not accepted in place of 0 or 1. This kind of bad input throws instead of going
    // through the error handler.
    EXPECT_THROW(path_from_json(context.store, flag, error), std::runtime_error);
    json caps = path_json(json::array());
    caps["round_caps"] = {1};
    // One value stands where a pair is needed. The check is for std::exception because json's own
    // exceptions derive from it directly, not from std::runtime_error.
    EXPECT_THROW(path_from_json(context.store, caps, error), std::exception);
    json null_sections = path_json(nullptr);
    // Null sections count as an empty list. Only the sections are examined, since error still
    // holds the earlier message.
    EXPECT_TRUE(path_from_json(context.store, null_sections, error)->path_sections.empty());
}

TEST(PathForms, JsonSectionsOfOtherKinds) {
    ReadContext context;
    const json constant = {{"variant", "constant"}, {"value", 0}};
    json bezier = {{"variant", "bezier"}, {"min_evals", 0}, {"max_evals", 100}, {"width", constant},
                   {"offset", constant}, {"controls", {{0, 0}, {10, 0}, {10, 0}}}};
    json euler = {{"variant", "euler"},         {"min_evals", 0},   {"max_evals", 100},
                  {"width", constant},          {"offset", constant}, {"radius_eff", 1000},
                  {"origin", {0, 0}},           {"endpoint_delta", {0, 0}},
                  {"initial_angle", 0},         {"final_angle", 300}, {"euler_fraction", 1}};
    json parametric = {{"variant", "parametric"},
                       {"min_evals", 0},
                       {"max_evals", 100},
                       {"width", constant},
                       {"offset", constant},
                       {"expression", {{"parameters", {"u"}}, {"expressions", json::array()}}},
                       {"origin", {0, 0}},
                       {"rotation", 0},
                       {"scaling", 1},
                       {"x_reflection", 0}};
    ErrorHandler error;
    // Two distinct controls are no curve: skipped without a message.
    auto skipped = path_from_json(context.store, path_json({bezier}), error);
    EXPECT_TRUE(skipped->path_sections.empty());
    EXPECT_TRUE(error.ok());
    // A bend the setup refuses is still read, as a circular arc, with the setup's message.
    auto bend = path_from_json(context.store, path_json({euler}), error);
    ASSERT_EQ(bend->path_sections.size(), 1u);
    // The section keeps its Euler type; a fraction of 0 is what makes it circular. The requested
    // fraction was 1.
    EXPECT_EQ(static_cast<EulerPathSection&>(*bend->path_sections[0]).euler_fraction, 0);
    EXPECT_EQ(error.level, 2);
    ErrorHandler refused;
    auto curve = path_from_json(context.store, path_json({parametric}), refused);
    // Unlike the bend, a parametric section that cannot be set up is left out. This one has the
    // single parameter it needs but no expressions.
    EXPECT_TRUE(curve->path_sections.empty());
    EXPECT_EQ(refused.message,
              "Parametric paths must have a single independent variable and must contain at least 4 expressions "
              "[..., position_x, positon_y, gradient_x, gradient_y]");
}

TEST(PathForms, JsonProfiles) {
    ErrorHandler error;
    auto constant = path_interpolator_from_json({{"variant", "constant"}, {"value", 7.9}}, error);
    // Constant values are cut to whole numbers, not rounded: 7.9 gives 7. Linear end values,
    // checked next, keep their fraction.
    EXPECT_EQ(static_cast<ConstantPathInterpolator&>(*constant).value, 7);
    auto linear = path_interpolator_from_json({{"variant", "linear"}, {"values", {7.9, 0.5}}}, error);
    EXPECT_EQ(static_cast<LinearPathInterpolator&>(*linear).from, 7.9);
    SlicePathInterpolator twice(std::make_shared<SlicePathInterpolator>(std::make_shared<LinearPathInterpolator>(0, 10), 0, 0.5),
                                0.5, 1);
    const json nested = path_interpolator_to_json(twice);
    // Two slices lie above the linear profile, so base is followed twice to reach it.
    EXPECT_EQ(nested["base"]["base"]["variant"], "linear");
    auto back = path_interpolator_from_json(nested, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == twice);

    const json one = {{"variant", "parametric"},
                      {"expression", {{"parameters", {"u"}}, {"expressions", {{{"name", "v"}, {"variant", "str"}, {"value", "u"}}}}}},
                      {"scaling", 1.0},
                      {"offset", 0.0}};
    ErrorHandler refused;
    // The lone expression supplies a value but no gradient, so null is returned along with the
    // message.
    EXPECT_FALSE(path_interpolator_from_json(one, refused));
    EXPECT_EQ(refused.message,
              "Parametric interpolators must have a single independent variable and must contain at least 2 "
              "expressions [..., value, gradient]");
    json two = one;
    two["expression"]["expressions"].push_back({{"name", "d"}, {"variant", "float64"}, {"value", 3}});
    auto parametric = path_interpolator_from_json(two, error);
    ASSERT_TRUE(parametric);
    double v, d;
    parametric->value_and_derivative(0.25, v, d, error);
    // With scaling 1 and offset 0, results still come out multiplied by 100000: 0.25 gives 25000.
    // The derivative is read from the second expression, not worked out from the first: 3 gives
    // 300000, where the true slope of u would give 100000.
    EXPECT_DOUBLE_EQ(v, 25000);
    EXPECT_DOUBLE_EQ(d, 300000);

    // Deeply nested slices are refused, not followed without bound.
    json deep = {{"variant", "constant"}, {"value", 1}};
    // Each turn wraps the previous value in one more slice, ending with 200 around a constant.
    for (int i = 0; i < 200; ++i) deep = {{"variant", "slice"}, {"base", deep}, {"limits", {0, 1}}};
    ErrorHandler too_deep;
    EXPECT_FALSE(path_interpolator_from_json(deep, too_deep));
    EXPECT_EQ(too_deep.level, 2);
}

TEST(ExpressionForms, JsonAndNativeRoundTrips) {
    ReadContext context;
    auto e = std::make_shared<Expression>(std::vector<std::string>{"x", "y"});
    e->add_variable("r", "sqrt(x^2 + y^2)", 0);
    e->add_variable("k", "", 0.5);
    ErrorHandler error;
    e->compile(error);
    // Leaves a computed value behind, sqrt(9 + 16) = 5, to show below which stored form carries
    // it.
    e->call({3, 4});
    const json value = expression_to_json(context.store, e, error);
    EXPECT_EQ(value.dump(),
              R"js({"expressions":[{"name":"r","value":"sqrt(x^2 + y^2)","variant":"str"},)js"
              R"js({"name":"k","value":0.5,"variant":"float64"}],"parameters":["x","y"],"properties":null,)js"
              R"js("type":4,"type_version":"0.0"})js");
    auto back = expression_from_json(context.store, value, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *e);
    // Parameters come first in variables, so index 2 is r. JSON does not keep its computed 5, yet
    // the equality above holds, so comparison ignores computed values.
    EXPECT_EQ(back->variables[2].value, 0.0);
    ASSERT_TRUE(back->call({6, 8}));
    // results() starts at the first expression, not at the parameters: index 0 is r, sqrt(36 + 64)
    // = 10.
    EXPECT_EQ(back->results()[0], 10);

    auto native = qlf_round_trip(e, error);
    ASSERT_TRUE(native) << error.message;
    EXPECT_TRUE(*native == *e);
    // The native form, unlike JSON, does carry the last computed value.
    EXPECT_EQ(native->variables[2].value, 5.0);

    json bad = value;
    bad["expressions"][0]["variant"] = "int";
    EXPECT_THROW(expression_from_json(context.store, bad, error), std::runtime_error);
    json port = value;
    port["type"] = 20;
    ErrorHandler wrong;
    EXPECT_FALSE(expression_from_json(context.store, port, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'Expression', found 'Port'.");
    json forward = value;
    // r now refers to k, which is defined after it. The expression is still returned although
    // compiling fails, so a non-null pointer alone does not mean it can be evaluated; the error
    // level must be checked too.
    forward["expressions"][0]["value"] = "k + 1";
    ErrorHandler compile;
    EXPECT_TRUE(expression_from_json(context.store, forward, compile));
    EXPECT_EQ(compile.level, 2);
    json missing = value;
    // The key itself is required, even though its value may be null, as it is in the original
    // value.
    missing.erase("properties");
    EXPECT_THROW(expression_from_json(context.store, missing, error), std::exception);
}

}  // namespace
}  // namespace zolt
