// Nets of the batch router: resolution of reference ports, the checks made when a net is
// added, key numbering and the key-to-position index.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "routing/batch_router.h"

namespace zolt {
namespace {

// A device with ports "A" (facing -x), "B" (facing +x) and "T" with a chosen input direction.
std::shared_ptr<Component> device(double t_direction = 90) {
    auto c = std::make_shared<Component>();
    // All three ports share one spec, so two ends of a test net differ in position and direction
    // but not in cross-section data.
    auto spec = std::make_shared<PortSpec>();
    c->ports["A"] = std::make_shared<Port>(IntVector{-1000, 0}, 0, spec);
    c->ports["B"] = std::make_shared<Port>(IntVector{1000, 0}, 180, spec);
    c->ports["T"] = std::make_shared<Port>(IntVector{0, -1000}, t_direction, spec);
    return c;
}

// The component is shared, not cloned: placing one device twice gives two distinct instances of
// the same cell.
std::shared_ptr<Reference> place(std::shared_ptr<Component> c, IntVector origin) {
    auto r = std::make_shared<Reference>(std::move(c));
    r->origin = origin;
    return r;
}

// Each Fixture holds a new router with no nets and its key counter at zero, so tests build one
// wherever ends used earlier must not count as taken.
struct Fixture {
    BatchRouter batch{nullptr, -1, 0, 0.0, SectionFactory(), {}};
};

// The copy index runs along the columns first: column is i % 3 and row is i / 3. Index 4 is column
// 1, row 1, so port B at (1000, 0) lands at (11000, 20000).
TEST(BatchRouterNets, ResolvesRepetitionCopiesRowsOuter) {
    auto r = place(device(), {0, 0});
    r->repetition.columns = 3;
    r->repetition.rows = 2;
    r->repetition.spacing = {10000, 20000};
    Fixture f;
    for (std::uint64_t i = 0; i < 6; ++i) {
        ErrorHandler error;
        std::optional<Port> p = f.batch.resolve_reference_port({r, "B", i}, error);
        ASSERT_TRUE(p.has_value()) << i;
        EXPECT_EQ(p->center.x, 1000 + static_cast<long>(i % 3) * 10000) << i;
        EXPECT_EQ(p->center.y, static_cast<long>(i / 3) * 20000) << i;
    }
    // With 3 columns and 2 rows the valid indexes are 0 to 5, so 6 is the first one refused. An
    // unknown port name and a default-constructed reference give the same message as a bad index;
    // only a null reference has its own.
    struct Case {
        ReferencePortKey key;
        const char* message;
    };
    const Case cases[] = {
        {{r, "B", 6}, "Reference port repetition index is out of range."},
        {{r, "missing", 0}, "Reference port repetition index is out of range."},
        {{std::make_shared<Reference>(), "B", 0}, "Reference port repetition index is out of range."},
        {{nullptr, "B", 0}, "Reference port must reference a valid device instance."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_FALSE(f.batch.resolve_reference_port(c.key, error).has_value());
        EXPECT_EQ(error.level, ErrorHandler::error_level);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(BatchRouterNets, HugeRepetitionResolvesOneCopyWithoutExpanding) {
    auto r = place(device(), {0, 0});
    r->repetition.columns = 100000;
    r->repetition.rows = 100000;
    r->repetition.spacing = {10000, 10000};
    Fixture f;
    ErrorHandler error;
    // The last of 10^10 copies is column 99999, row 99999. The ULL suffixes matter, since the
    // product does not fit in 32 bits.
    std::optional<Port> p = f.batch.resolve_reference_port({r, "A", 100000ULL * 100000ULL - 1}, error);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->center.x, -1000 + 99999L * 10000);
    EXPECT_EQ(p->center.y, 99999L * 10000);
}

TEST(BatchRouterNets, EndsAppearInOneNetOnly) {
    auto c = device();
    auto r1 = place(c, {0, 0});
    auto r2 = place(c, {0, 0});  // same placement, another instance
    Fixture f;
    ErrorHandler error;
    // One end used as both source and target is refused even when the router holds no nets yet, so
    // the two ends are also compared with each other.
    f.batch.add_net({r1, "A", 0}, {r1, "A", 0}, error);
    EXPECT_EQ(error.message, "Reference port may only appear in one routed net.");
    EXPECT_TRUE(f.batch.nets.empty());

    ErrorHandler ok;
    // The two references coincide in the plane, yet these are four different ends, because an end
    // is identified by its reference instance and not by where its port lies.
    f.batch.add_net({r1, "B", 0}, {r2, "A", 0}, ok);
    f.batch.add_net({r2, "B", 0}, {r1, "A", 0}, ok);
    ASSERT_TRUE(ok.ok()) << ok.message;
    ASSERT_EQ(f.batch.nets.size(), 2u);

    // Either end of an existing net, in either role, is taken.
    const ReferencePortKey free_end{r2, "T", 0};
    // Port T belongs to neither net and faces along an axis, so a refusal below can only come from
    // the taken end.
    const ReferencePortKey taken[] = {{r1, "B", 0}, {r2, "A", 0}, {r2, "B", 0}, {r1, "A", 0}};
    for (const ReferencePortKey& k : taken) {
        for (int swap = 0; swap < 2; ++swap) {
            ErrorHandler e;
            if (swap) f.batch.add_net(free_end, k, e);
            else f.batch.add_net(k, free_end, e);
            EXPECT_EQ(e.message, "Reference port may only appear in one routed net.");
        }
    }
    // The eight refused attempts left the stored nets and the key counter as they were.
    EXPECT_EQ(f.batch.nets.size(), 2u);
    EXPECT_EQ(f.batch.nets[0].source.reference, r1);
    EXPECT_EQ(f.batch.nets[0].target.reference, r2);
    EXPECT_EQ(f.batch.next_net_key, 2u);
}

TEST(BatchRouterNets, PortDirectionsMustBeAxisAligned) {
    struct Case {
        double direction;
        bool accepted;
    };
    // Directions count modulo a full turn, so -90 and 450 pass as 270 and 90. A millionth of a
    // degree off the axis is already refused.
    const Case cases[] = {{0, true},    {90, true},   {180, true},        {270, true},
                          {-90, true},  {450, true},  {45, false},        {135, false},
                          {90.000001, false}};
    for (const Case& c : cases) {
        auto r = place(device(c.direction), {0, 0});
        auto other = place(device(), {50000, 0});
        for (int end = 0; end < 2; ++end) {
            // Both passes use the same two ends, so a router kept from the first pass would refuse
            // the second for a taken end instead of judging the direction.
            Fixture f;
            ErrorHandler error;
            if (end == 0) f.batch.add_net({r, "T", 0}, {other, "A", 0}, error);
            else f.batch.add_net({other, "A", 0}, {r, "T", 0}, error);
            EXPECT_EQ(error.ok(), c.accepted) << c.direction << " end " << end;
            EXPECT_EQ(f.batch.nets.size(), c.accepted ? 1u : 0u);
            if (!c.accepted) {
                EXPECT_EQ(error.message, end == 0
                                             ? "Optical routing currently requires axis-aligned source port orientations."
                                             : "Optical routing currently requires axis-aligned target port orientations.");
            }
        }
    }
}

TEST(BatchRouterNets, SourceMessageWinsWhenBothEndsFail) {
    auto r = place(device(), {0, 0});
    Fixture f;
    ErrorHandler error;
    // The two ends fail for different reasons, so the message shows which one was reported; the
    // second call swaps them.
    f.batch.add_net({nullptr, "A", 0}, {r, "A", 7}, error);
    EXPECT_EQ(error.message, "Reference port must reference a valid device instance.");
    ErrorHandler error2;
    f.batch.add_net({r, "A", 7}, {nullptr, "A", 0}, error2);
    EXPECT_EQ(error2.message, "Reference port repetition index is out of range.");
    EXPECT_TRUE(f.batch.nets.empty());
    EXPECT_EQ(f.batch.next_net_key, 0u);
}

TEST(BatchRouterNets, KeysAccessPortsAndInvalidation) {
    auto r = place(device(), {0, 0});
    r->repetition.columns = 4;
    r->repetition.spacing = {10000, 0};
    Fixture f;
    ErrorHandler error;
    f.batch.add_net({r, "B", 0}, {r, "A", 1}, error);
    // The expected failure gets its own handler, which keeps the other one clean for the check
    // that both valid nets were accepted.
    ErrorHandler refused;
    f.batch.add_net({r, "B", 1}, {r, "A", 9}, refused);
    EXPECT_TRUE(refused.failed());
    // This source end was also in the refused net, so its acceptance shows that a refusal does not
    // reserve the valid end.
    f.batch.add_net({r, "B", 1}, {r, "A", 2}, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(f.batch.nets.size(), 2u);
    EXPECT_EQ(f.batch.nets[0].key, 0u);
    EXPECT_EQ(f.batch.nets[1].key, 1u);  // the refused net consumed no key

    const BatchRouterNet& n = f.batch.nets[1];
    // Copy 1 of B is at 1000 + 10000 = 11000, and copy 2 of A at -1000 + 20000 = 19000.
    EXPECT_EQ(n.source_port->center, (IntVector{11000, 0}));
    EXPECT_EQ(n.target_port->center, (IntVector{19000, 0}));
    EXPECT_EQ(n.source_access->center, n.source_port->center);
    EXPECT_EQ(n.target_access->center, n.target_port->center);
    EXPECT_NE(n.source_access->id(), n.source_port->id());  // copies, not shared
    EXPECT_TRUE(n.failure_message.empty());
    EXPECT_TRUE(n.access_cells[0].empty() && n.access_cells[1].empty());

    // Fill the index and set the flag by hand, so that the next add_net has something to
    // invalidate. After adding nets the index is empty until it is rebuilt.
    f.batch.rebuild_net_index();
    f.batch.access_prepared = true;
    f.batch.add_net({r, "B", 2}, {r, "A", 3}, error);
    EXPECT_FALSE(f.batch.access_prepared);
    EXPECT_TRUE(f.batch.net_index.empty());
}

TEST(BatchRouterNets, IndexMapsKeysToPositionsFirstWins) {
    auto r = place(device(), {0, 0});
    r->repetition.columns = 8;
    r->repetition.spacing = {10000, 0};
    Fixture f;
    ErrorHandler error;
    // The pairs are copies 0 and 1, 2 and 3, 4 and 5, so no end repeats.
    for (std::uint64_t i = 0; i < 3; ++i) f.batch.add_net({r, "B", 2 * i}, {r, "A", 2 * i + 1}, error);
    ASSERT_EQ(f.batch.nets.size(), 3u);
    // Fresh keys equal their positions, which would hide a mix-up of the two; these values keep
    // them apart.
    f.batch.nets[0].key = 5;
    f.batch.nets[1].key = 2;
    f.batch.nets[2].key = 9;
    f.batch.rebuild_net_index();
    ASSERT_EQ(f.batch.net_index.size(), 3u);
    EXPECT_EQ(f.batch.net_index.at(5), 0u);
    EXPECT_EQ(f.batch.net_index.at(2), 1u);
    EXPECT_EQ(f.batch.net_index.at(9), 2u);
    // Key 5 now belongs to positions 0 and 2, and the lower position is kept. Key 9 disappears
    // because a rebuild drops old entries, leaving keys 5 and 2.
    f.batch.nets[2].key = 5;
    f.batch.rebuild_net_index();
    EXPECT_EQ(f.batch.net_index.size(), 2u);
    EXPECT_EQ(f.batch.net_index.at(5), 0u);
}

TEST(BatchRouterNets, KeyHashFollowsIdentity) {
    auto c = device();
    auto r1 = place(c, {0, 0});
    auto r2 = place(c, {0, 0});
    ReferencePortKeyHash hash;
    const ReferencePortKey a{r1, "A", 0};
    EXPECT_EQ(hash(a), hash(ReferencePortKey{r1, "A", 0}));
    EXPECT_NE(a, (ReferencePortKey{r2, "A", 0}));
    EXPECT_NE(a, (ReferencePortKey{r1, "A", 1}));
    EXPECT_NE(a, (ReferencePortKey{r1, "B", 0}));
    // Unequal keys may collide in general; this pair differs only in the copy index, so it shows
    // that the index enters the hash.
    EXPECT_NE(hash(a), hash(ReferencePortKey{r1, "A", 1}));
}

}  // namespace
}  // namespace zolt
