/*
 * Checks that a background scan finds the name tables of an OASIS file, and that it offers a table
 * only when it can vouch for it. Small files are built byte by byte from cells, a CELLNAME table
 * (plain or in CBLOCKs) and an END record. Each is scanned twice, once with the scan framing the
 * records itself and once with records framed beforehand by skim_oasis_cells, and both must agree.
 * A third path hands the scan a callback that prepares whole inflated blocks, and checks which
 * blocks reach it. Results are read only after wait().
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "layout/oasis/oasis_cells.h"
#include "layout_test_bytes.h"

namespace {

using namespace zolt::layout;
using zolt::test::put_text;
using zolt::test::put_unsigned;
using Bytes = std::vector<std::uint8_t>;

Bytes deflated(const Bytes& payload) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size, so one Z_FINISH call must reach Z_STREAM_END.
    Bytes out(deflateBound(&stream, payload.size()));
    stream.next_in = const_cast<Bytef*>(payload.data());
    stream.avail_in = static_cast<uInt>(payload.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

Bytes cblock(const Bytes& payload) {
    const Bytes packed = deflated(payload);
    Bytes b;
    // Record 34 is followed by compression type 0 (DEFLATE), the inflated size and the packed
    // size, in that order, then the raw payload.
    put_unsigned(b, 34);
    put_unsigned(b, 0);
    put_unsigned(b, payload.size());
    put_unsigned(b, packed.size());
    b.insert(b.end(), packed.begin(), packed.end());
    return b;
}

Bytes cell_of_rectangle(std::uint64_t number) {
    Bytes b;
    put_unsigned(b, 13);
    put_unsigned(b, number);
    b.push_back(20);
    // 0x7B has six bits set, one for each of the six values that follow. With a number below 128
    // the whole cell takes ten bytes.
    b.push_back(0x7B);
    for (std::uint64_t v : {1, 0, 10, 20, 4, 6}) put_unsigned(b, v);
    return b;
}

// Implicit CELLNAMEs C<first>.. each with an S_CELL_OFFSET property.
Bytes cellnames(std::uint64_t first, std::uint64_t count) {
    Bytes b;
    for (std::uint64_t k = first; k < first + count; ++k) {
        // Record 3 carries no reference number: names are numbered by their order in the file.
        // That is why a second block starting at C25 continues the first, and why a stray name
        // elsewhere would upset the numbering.
        put_unsigned(b, 3);
        put_text(b, "C" + std::to_string(k));
        b.push_back(28);
        b.push_back(0x15);
        put_text(b, "S_CELL_OFFSET");
        put_unsigned(b, 8);
        put_unsigned(b, 100 + k);
    }
    return b;
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Implicit TEXTSTRINGs T0..
Bytes textstrings(std::uint64_t count) {
    Bytes b;
    for (std::uint64_t k = 0; k < count; ++k) {
        put_unsigned(b, 5);
        put_text(b, "T" + std::to_string(k));
    }
    return b;
}

struct File {
    Bytes bytes{'h', 'e', 'a', 'd'};
    // Records start after the four bytes of "head". An offset left at 0 means that the file
    // declares no such table.
    std::uint64_t first = 4;
    std::uint64_t offsets[4] = {};
};

// Cells, then the CELLNAME table as `tables` gives it (the offset at its first record), END.
File file_of(std::uint64_t cells, const std::vector<Bytes>& tables, const Bytes& in_a_cell = {}) {
    File file;
    for (std::uint64_t k = 0; k < cells; ++k) {
        const Bytes c = cell_of_rectangle(k);
        file.bytes.insert(file.bytes.end(), c.begin(), c.end());
        // With 40 cells the block goes in right after cell 20, so its contents lie among the
        // cells, away from the table's offset.
        if (k == cells / 2 && !in_a_cell.empty()) {
            const Bytes extra = cblock(in_a_cell);
            file.bytes.insert(file.bytes.end(), extra.begin(), extra.end());
        }
    }
    for (std::size_t t = 0; t < tables.size(); ++t) {
        // Only the first piece sets the offset. Further pieces simply follow it, so two blocks can
        // form one table, or a cell between two pieces can break it up.
        if (t == 0) file.offsets[0] = file.bytes.size();
        file.bytes.insert(file.bytes.end(), tables[t].begin(), tables[t].end());
    }
    Bytes end;
    put_unsigned(end, 2);
    // Six pairs of a strict flag and a table offset, of which the last two tables are left without
    // one.
    for (int t = 0; t < 6; ++t) {
        put_unsigned(end, 1);
        put_unsigned(end, t < 4 ? file.offsets[t] : 0);
    }
    put_unsigned(end, 0);
    // Filling up to 255 bytes and adding the validation scheme byte brings END to the fixed 256
    // bytes that OASIS gives it.
    end.resize(255, 0);
    put_unsigned(end, 0);
    file.bytes.insert(file.bytes.end(), end.begin(), end.end());
    return file;
}

// What a scan gives of each table: absent, or its names by reference.
std::vector<std::vector<std::string>> scanned(OasNameScan& scan) {
    scan.wait();
    std::vector<std::vector<std::string>> out;
    for (std::size_t t = 0; t < 4; ++t) {
        const OasEarlyTable* table = scan.table(t);
        std::vector<std::string> names;
        if (table) {
            names.push_back("given");
            // Two references past the end are asked for as well, to show that they find nothing.
            // "given" takes index 0, so reference r is at r + 1: of 40 names, C39 is at 40 and the
            // first "-" at 41.
            for (std::uint64_t r = 0; r < table->size() + 2; ++r)
                names.push_back(table->find(r) ? *table->find(r) : std::string("-"));
        }
        out.push_back(names);
    }
    return out;
}

std::vector<std::vector<std::string>> scan_framing_itself(const File& file, unsigned threads) {
    OasNameScan scan(file.bytes.data(), file.bytes.size(), file.first, file.offsets, threads);
    return scanned(scan);
}

std::vector<std::vector<std::string>> scan_of_framed(const File& file, unsigned threads, std::uint64_t size) {
    std::vector<OasTopRecord> records;
    bool complete = false;
    // Only the first `size` bytes are framed, so a caller can cut the file short; `complete` then
    // tells the scan whether the framing got to the end.
    skim_oasis_cells(file.bytes.data(), size, file.first, 64, &records, &complete);
    OasNameScan scan(file.bytes.data(), size, file.first, file.offsets, threads, std::move(records), complete);
    return scanned(scan);
}

// The blocks a scan with a preparer made something of: for each, its position and the bytes it
// was given, and whether the table of cell names was there for it.
struct Prepared {
    std::uint64_t position = 0;
    Bytes block;
    bool names_given = false;
};

std::vector<Prepared> prepared_blocks(const File& file, unsigned threads) {
    std::vector<OasTopRecord> records;
    bool complete = false;
    skim_oasis_cells(file.bytes.data(), file.bytes.size(), file.first, 64, &records, &complete);
    // The positions are copied out now because the records are moved into the scan below.
    std::vector<std::uint64_t> blocks;
    for (const OasTopRecord& record : records)
        if (record.id == 34) blocks.push_back(record.position);
    std::mutex mutex;
    std::vector<Prepared> made;
    OasNameScan scan(file.bytes.data(), file.bytes.size(), file.first, file.offsets, threads, std::move(records),
                     complete,
                     [&](const Bytes& block, std::uint64_t position, const OasEarlyTable* const (&tables)[4]) {
                         // The callback may run on several of the scan's threads, so the shared
                         // list is locked. `mutex` and `made` are declared before the scan and so
                         // outlive it.
                         std::lock_guard<std::mutex> lock(mutex);
                         made.push_back(Prepared{position, block, tables[0] != nullptr});
                         return std::make_shared<std::uint64_t>(position);
                     });
    scan.wait();
    // What the scan hands back is what was made for that very block, and nothing elsewhere.
    for (const std::uint64_t position : blocks) {
        // The callback returned the block's own position as its result, which shows whether
        // results are handed back for the right block.
        const auto given = scan.prepared(position);
        const bool listed = std::any_of(made.begin(), made.end(), [&](const Prepared& p) { return p.position == position; });
        EXPECT_EQ(given != nullptr, listed) << position;
        if (given) EXPECT_EQ(*static_cast<std::uint64_t*>(given.get()), position);
    }
    EXPECT_EQ(scan.prepared(file.first), nullptr);
    return made;
}

// A scan of records framed elsewhere gives what a scan that frames them itself gives, and
// vouches only for a table held whole where its offset says; only the blocks of such a table
// that hold nothing but cell names and their properties are prepared, each inflated whole.
TEST(OasisNameScan, RecordsFramedElsewhereGiveTheSameTables) {
    struct Case {
        const char* what;
        File file;
        bool given;
        std::vector<Bytes> prepared;
    };
    // Forty ten-byte cells after the header put the table at byte 404, except where a block sits
    // among the cells. The refused cases have a name outside the table, a second table, a repeated
    // name, or a text string mixed into the table's block. Text strings in a block of their own do
    // no harm, but that block is not prepared.
    const std::vector<Case> cases = {
        {"plain table", file_of(40, {cellnames(0, 40)}), true, {}},
        {"table in a CBLOCK", file_of(40, {cblock(cellnames(0, 40))}), true, {cellnames(0, 40)}},
        {"table in two CBLOCKs", file_of(40, {cblock(cellnames(0, 25)), cblock(cellnames(25, 15))}), true,
         {cellnames(0, 25), cellnames(25, 15)}},
        {"a name in a cell's CBLOCK", file_of(40, {cblock(cellnames(0, 40))}, cellnames(99, 1)), false, {}},
        {"table given twice", file_of(40, {cellnames(0, 40), cell_of_rectangle(0), cellnames(0, 40)}), false, {}},
        {"a name repeated", file_of(40, {cellnames(0, 40), cellnames(3, 1)}), false, {}},
        {"text strings in a CBLOCK after the table", file_of(40, {cblock(cellnames(0, 40)), cblock(textstrings(3))}),
         true, {cellnames(0, 40)}},
        {"a text string in the table's CBLOCK", file_of(40, {cblock(joined(cellnames(0, 40), textstrings(1)))}), false,
         {}},
    };
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 2u, 5u}) {
            std::vector<Prepared> made = prepared_blocks(c.file, threads);
            // Threads finish blocks in no fixed order, so they are put in file order before being
            // compared.
            std::sort(made.begin(), made.end(), [](const Prepared& a, const Prepared& b) { return a.position < b.position; });
            ASSERT_EQ(made.size(), c.prepared.size()) << c.what << " " << threads;
            for (std::size_t i = 0; i < made.size(); ++i) {
                EXPECT_EQ(made[i].block, c.prepared[i]) << c.what << " " << i;
                EXPECT_TRUE(made[i].names_given) << c.what;
            }
            if (!made.empty()) EXPECT_EQ(made.front().position, c.file.offsets[0]) << c.what;
        }
    }
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 2u, 5u}) {
            const auto itself = scan_framing_itself(c.file, threads);
            EXPECT_EQ(scan_of_framed(c.file, threads, c.file.bytes.size()), itself) << c.what << " " << threads;
            // This has to stop the test on a mismatch, since the lines below index into the table.
            ASSERT_EQ(itself[0].empty(), !c.given) << c.what;
            if (c.given) {
                EXPECT_EQ(itself[0][1], "C0") << c.what;
                EXPECT_EQ(itself[0][40], "C39") << c.what;
                EXPECT_EQ(itself[0][41], "-") << c.what;
            }
            // Tables 1 to 3 have no offset, so they stay absent even where the file holds text
            // strings.
            for (std::size_t t = 1; t < 4; ++t) EXPECT_TRUE(itself[t].empty()) << c.what;
        }
        // Records framed short of END vouch for nothing, whatever they hold.
        for (std::uint64_t cut : {std::uint64_t{256}, std::uint64_t{257}, std::uint64_t{300}}) {
            // END is 256 bytes long, so the cuts take off exactly END, END and one byte of the
            // record before it, and END with 44 bytes more. The first leaves the whole table in
            // place and must be refused all the same.
            const auto short_of_end = scan_of_framed(c.file, 2, c.file.bytes.size() - cut);
            for (const auto& table : short_of_end) EXPECT_TRUE(table.empty()) << c.what << " cut " << cut;
        }
    }
}

}  // namespace
