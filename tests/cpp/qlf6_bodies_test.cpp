// Legacy records of matrices, beam ports and solids, read through the legacy dispatcher.
#include <gtest/gtest.h>

#include "config_guard.h"
#include "qlf6_test_bytes.h"
#include "qlf6_test_medium.h"
#include "core/circuit/pole_residue_matrix.h"
#include "core/circuit/s_matrix.h"
#include "core/circuit/time_domain_model.h"
#include "core/ports/port3d.h"
#include "core/solids/constructive_solid.h"
#include "core/solids/extruded.h"
#include "core/solids/polyhedron.h"
#include "core/technology/medium.h"
#include "store/qlf6_stream.h"

namespace zolt {
namespace {

using namespace test;

// Records appended after grid and tolerance; the file has an empty tail.
struct Records {
    int version;
    // Grid 100 and tolerance 500 open the body, so the first record starts after them and not
    // directly after the header.
    std::string body = uv(100) + uv(500);
    explicit Records(int v) : version(v) {}
    // Common end of a record: two empty texts and, from version 6, a property count of zero.
    // Leaving out that count in version 6 would shift whatever is read next.
    std::string base() const { return text("") + text("") + (version >= 6 ? uv(0) : ""); }
    std::uint64_t add(int tag, const std::string& b) {
        // The location is the offset of the tag byte from the start of the file, taken before the
        // append. Records name each other by this number, so a record must be added before the one
        // that refers to it.
        std::uint64_t location = legacy_header_size + body.size();
        body += byte(tag) + b;
        return location;
    }
    std::shared_ptr<Qlf6Stream> open(ErrorHandler& error) const {
        std::uint64_t index = legacy_header_size + body.size();
        // Two zero counts leave the component and technology lists empty, and `base()` then serves
        // as the texts and properties of the file. The header needs both the total size and the
        // offset at which this tail starts, so the tail is built first.
        std::string tail = uv(0) + uv(0) + base();
        const std::string data = legacy_header(version, index + tail.size(), index) + body + tail;
        return Qlf6Stream::construct_from_bytes(std::make_shared<const std::string>(data),
                                                qlf_read_mode, error);
    }
};

TEST(Qlf6Bodies, Matrices) {
    Records r(5);
    // With zero frequencies the element still has its name pair but no values, so it must be
    // present and empty rather than missing.
    auto s0 = r.add(Qlf6SMatrix, uv(0) + uv(1) + text("a") + text("b") + uv(0) + uv(0) + r.base());
    // Values are pairs of real and imaginary parts, one pair per frequency: 1, 0 and 0, -1 give
    // the elements 1 and -i.
    auto s2 = r.add(Qlf6SMatrix, uv(2) + real(1e9) + real(2e9) + uv(1) + text("a") + text("b") + real(1) + real(0) +
                                     real(0) + real(-1) + uv(1) + text("P") + byte(0) + uv(0) + r.base());
    // The same pole-residue bytes hold no delays in version 5.
    auto pr = r.add(Qlf6PoleResidueMatrix, uv(1) + real(-1) + real(2) + uv(1) + text("a") + text("b") + real(1) +
                                               real(0) + real(3) + real(0) + uv(0) + uv(0) + real(1e9) + r.base());
    // The model holds the location of the matrix record. Reading it must give the very object that
    // was read before from that location, which the pointer comparison below checks.
    auto tdm = r.add(Qlf6TimeDomainModel, uv(pr) + real(1e-12) + r.base());
    ErrorHandler error;
    auto s = r.open(error);
    auto empty = s->read<SMatrix>(Qlf6SMatrix, error, s0);
    ASSERT_TRUE(empty) << error.message;
    EXPECT_TRUE(empty->elements.at({"a", "b"}).empty());
    auto two = s->read<SMatrix>(Qlf6SMatrix, error, s2);
    ASSERT_TRUE(two) << error.message;
    EXPECT_EQ(two->elements.at({"a", "b"})[1], std::complex<double>(0, -1));
    ASSERT_EQ(two->ports.count("P"), 1u);
    EXPECT_FALSE(two->ports.at("P"));  // an entry without a port
    auto poles = s->read<PoleResidueMatrix>(Qlf6PoleResidueMatrix, error, pr);
    ASSERT_TRUE(poles) << error.message;
    EXPECT_EQ(poles->residues.at({"a", "b"}).size(), 2u);
    EXPECT_EQ(poles->frequency_scaling, 1e9);
    auto model = s->read<TimeDomainModel>(Qlf6TimeDomainModel, error, tdm);
    ASSERT_TRUE(model) << error.message;
    EXPECT_EQ(model->pole_residue_matrix, poles);
}

TEST(Qlf6Bodies, BeamPorts) {
    ConfigGuard guard;
    MediumGuard media;
    Records r(6);
    // The center snaps to steps of 50, with halves going up: 24 becomes 0, 25 becomes 50 and -25
    // becomes 0. The direction (0, 3, 4) has length 5 and is scaled to unit length, so its second
    // part is 3 / 5 = 0.6.
    auto gaussian = r.add(Qlf6Port3D, byte(0) + sv(24) + sv(25) + sv(-25) + real(0) + real(3) + real(4) + byte(0) +
                                          real(100) + real(0) + real(0) + real(1e-3) + r.base());
    // A first byte of 1 stands for no port: the read gives null without reporting an error.
    auto empty = r.add(Qlf6Port3D, byte(1));
    auto bad_mode = r.add(Qlf6Port3D, byte(0) + sv(0) + sv(0) + sv(0) + real(0) + real(0) + real(1) + byte(5));
    ErrorHandler error;
    auto s = r.open(error);
    auto port = s->read<Port3D>(Qlf6Port3D, error, gaussian);
    ASSERT_TRUE(port) << error.message;
    EXPECT_EQ(port->center, (IntVector3{0, 50, 0}));
    EXPECT_DOUBLE_EQ(port->input_vector[1], 0.6);
    EXPECT_FALSE(s->read<Port3D>(Qlf6Port3D, error, empty));
    // This must come before the read of `bad_mode`, which reports into the same handler.
    EXPECT_FALSE(error.failed());
    EXPECT_FALSE(s->read<Port3D>(Qlf6Port3D, error, bad_mode));
    EXPECT_EQ(error.message, "Unexpected port mode type: invalid or currupted file.");
}

TEST(Qlf6Bodies, Solids) {
    MediumGuard media;
    Records r(6);
    auto medium = r.add(Qlf6Medium, uv(3) + "abc");
    auto face = r.add(Qlf6Structure, byte(0) + byte(0) + sv(0) + sv(0) + sv(10) + sv(10) + r.base());
    // Vertices are stored as steps from the one before: (0, 0, 0), then +(100, 0, 0), then +(0,
    // 100, 0) ends at (100, 100, 0). Triangle indices are steps from the same corner of the
    // previous triangle, so the second triangle, stored as three zeros, repeats 0, 1, 2.
    auto poly = r.add(Qlf6Structure3D, byte(0) + uv(medium) + byte(0) + uv(3) + sv(0) + sv(0) + sv(0) + sv(100) +
                                           sv(0) + sv(0) + sv(0) + sv(100) + sv(0) + uv(2) + uv(0) + uv(1) + uv(2) +
                                           uv(0) + uv(0) + uv(0) + r.base());
    // The record carries no dilations, and the reader has to fill in zeros for them.
    auto extruded =
        r.add(Qlf6Structure3D, byte(1) + uv(medium) + byte(0) + uv(face) + sv(-5) + sv(5) + byte(2) + r.base());
    // The first operand list names the same solid twice; the reader keeps it once, hence the size
    // of 1 below.
    auto csg = r.add(Qlf6Structure3D,
                     byte(2) + uv(medium) + byte(0) + uv(2) + uv(extruded) + uv(extruded) + uv(0) + byte(1) + r.base());
    // The operand is a planar structure, whose record has another tag than a solid, so it is
    // refused.
    auto planar_operand =
        r.add(Qlf6Structure3D, byte(2) + uv(medium) + byte(0) + uv(1) + uv(face) + uv(0) + byte(0) + r.base());
    // With a single vertex the only valid index is 0, and the third corner asks for 1.
    auto bad_index = r.add(Qlf6Structure3D, byte(0) + uv(medium) + byte(0) + uv(1) + sv(0) + sv(0) + sv(0) + uv(1) +
                                                uv(0) + uv(0) + uv(1) + r.base());
    auto bad_kind = r.add(Qlf6Structure3D, byte(3) + uv(medium));
    ErrorHandler error;
    auto s = r.open(error);
    auto p = s->read<Polyhedron>(Qlf6Structure3D, error, poly);
    ASSERT_TRUE(p) << error.message;
    EXPECT_EQ(p->vertices[2], (Vertex3{100, 100, 0}));
    EXPECT_EQ(p->triangles[1], (Triangle3{0, 1, 2}));
    auto e = s->read<Extruded>(Qlf6Structure3D, error, extruded);
    ASSERT_TRUE(e) << error.message;
    EXPECT_EQ(e->axis, 2);
    EXPECT_EQ(e->dilations, (Vector<long, 2>{0, 0}));
    auto c = s->read<ConstructiveSolid>(Qlf6Structure3D, error, csg);
    ASSERT_TRUE(c) << error.message;
    EXPECT_EQ(c->operand1.size(), 1u);
    EXPECT_EQ(p->medium, e->medium);  // one medium record, one object
    struct Case {
        std::uint64_t location;
        const char* message;
    } cases[] = {
        {planar_operand, "Unexpected object type: invalid or corrupted file."},
        {bad_index, "Invalid value in qlf stream: invalid or corrupted file."},
        {bad_kind, "Unexpected structure3d type: invalid or currupted file."},
    };
    for (const auto& k : cases) {
        // A new handler per case keeps the message of one failure from being taken for that of the
        // next.
        ErrorHandler bad;
        EXPECT_FALSE(s->read_object(Qlf6Structure3D, k.location, bad));
        EXPECT_EQ(bad.message, k.message);
    }
}

}  // namespace
}  // namespace zolt
