/*
 * Exercises the layout input and output streams, the value helpers, the event sink's warnings and
 * read_layout. The simpler stream tests read bytes held in memory, where raw reads can be counted;
 * the others write a file in a scratch folder, open it and compare what comes back with what was
 * written. Outcomes travel as a bool plus the message in an ErrorHandler, which keeps its first
 * failure, so a second failure is checked with a fresh handler. The later tests turn to memory: a
 * file cut short while it is mapped, pages given back to the system, and a FIFO that cannot be
 * mapped at all.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "layout_test_bytes.h"
#include "scratch_folder.h"
#include "layout/builder/compact_builder.h"
#include "layout/event_sink.h"
#include "layout/gds/gds_reader.h"
#include "layout/read_layout.h"
#include "layout/streams.h"
#include "layout/values.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;

TEST(LayoutStreams, ReadOfZeroBytesDoesNotTouchTheSource) {
    BytesInput input(bytes_of("abc"));
    ErrorHandler error;
    std::uint8_t b[4];
    // Starts at 9 so that the 0 expected below can only come from the call: even an empty read has
    // to set `got`.
    std::uint64_t got = 9;
    ASSERT_TRUE(input.read(b, 0, got, error));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(input.raw_calls, 0);
}

TEST(LayoutStreams, PeekKeepsBytesForTheNextRead) {
    BytesInput input(bytes_of("hello"));
    ErrorHandler error;
    std::uint8_t b[16] = {};
    std::uint64_t got = 0;
    // Asking for 13 bytes of a 5-byte source is no failure: the call returns true and `got` tells
    // how many there were. The position stays at 0 because peeked bytes are not consumed yet.
    ASSERT_TRUE(input.peek(b, 13, got, error));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(input.position, 0u);
    ASSERT_TRUE(input.read(b, 13, got, error));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "hello");
    EXPECT_EQ(input.position, 5u);

    BytesInput second(bytes_of("abcd"));
    ASSERT_TRUE(second.peek(b, 4, got, error));
    ASSERT_TRUE(second.read(b, 2, got, error));
    EXPECT_EQ(second.position, 2u);
    // Four bytes were peeked and two read, so the look-ahead still holds 4 - 2 = 2 unread bytes.
    // The next read must take "cd" from there, since the source has already moved past them.
    EXPECT_EQ(second.buffer.size() - second.buffer_offset, 2u);
    ASSERT_TRUE(second.read(b, 2, got, error));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 2), "cd");
}

TEST(LayoutStreams, ReadExactReportsTruncationWhereTheItemBegan) {
    BytesInput input(bytes_of("abcdefg"));
    ErrorHandler error;
    std::uint8_t b[8];
    ASSERT_TRUE(input.read_exact(b, 4, error, "first"));
    // Three of the seven bytes are left and four are wanted. The message gives byte 4, where this
    // item began, and not byte 7, where the data ran out.
    EXPECT_FALSE(input.read_exact(b, 4, error, "GDSII thing"));
    EXPECT_EQ(error.message, "GDSII thing at byte 4: truncated input");
    // A handler that already holds an error ignores later ones, so the message closest to the
    // cause survives while callers further up add theirs.
    set_layout_error_at_byte(error, 9, "other", "second");
    EXPECT_EQ(error.message, "GDSII thing at byte 4: truncated input");
}

TEST(LayoutStreams, MissingFileNamesTheFileAndTheReason) {
    ScratchFolder scratch;
    ErrorHandler error;
    const std::string name = scratch.file("does_not_exist.gds");
    FileInputStream input(name, error);
    EXPECT_EQ(input.file, nullptr);
    EXPECT_EQ(error.message, "layout file " + name + " at byte 0: No such file or directory");
    std::uint8_t b[1];
    std::uint64_t got = 0;
    // A fresh handler, because `error` still holds the message from opening. The constructor
    // cannot return a failure, so a stream without a file has to refuse reads by itself.
    ErrorHandler second;
    EXPECT_FALSE(input.read_raw(b, 1, got, second));
    EXPECT_NE(second.message.find("file is not open"), std::string::npos);
}

TEST(LayoutStreams, SniffingTable) {
    ScratchFolder scratch;
    // A null `message` marks content that is accepted; refused content must give format 0. The
    // strings with binary bytes pass their length explicitly: the one starting with \x00 would
    // otherwise be built as an empty string.
    struct Case {
        std::string bytes;
        int format;
        const char* message;
    } cases[] = {
        {"", 0, "unrecognized content signature"},
        {"%", 0, "truncated OASIS magic"},
        {"%SEMI", 0, "truncated OASIS magic"},
        {"%SEMI-OASIS\r\n1.0", 2, nullptr},
        {std::string("\x1f\x8b\x08", 3), 0, "gzip input is not supported yet"},
        {std::string("\x00\x06\x00\x02", 4), 1, nullptr},
        {"GDS", 0, "unrecognized content signature"},
    };
    const std::string name = scratch.file("sniff.bin");
    for (const Case& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is opened for reading. Opening it again in the next case empties it
        // first.
        std::ofstream(name, std::ios::binary) << c.bytes;
        ErrorHandler error;
        FileInputStream input(name, error);
        // Starts at a value no case expects, so a refused sniff has to write the 0 itself.
        int format = -1;
        const bool ok = input.sniff_format(format, error);
        EXPECT_EQ(ok, c.message == nullptr) << c.bytes;
        EXPECT_EQ(format, c.format) << c.bytes;
        if (c.message) {
            EXPECT_EQ(error.message, std::string("layout format at byte 0: ") + c.message);
        } else {
            // The sniffed bytes are still there for the reader.
            std::uint8_t b[32];
            std::uint64_t got = 0;
            ASSERT_TRUE(input.read(b, sizeof b, got, error));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(b), got), c.bytes);
        }
    }
}

TEST(LayoutStreams, OutputCountsOnlyWrittenBytes) {
    MemoryOutputStream memory;
    ErrorHandler error;
    const std::uint8_t data[3] = {1, 2, 3};
    ASSERT_TRUE(memory.write_bytes(data, 3, error, "x"));
    // An empty write succeeds and leaves the count at 3.
    ASSERT_TRUE(memory.write_bytes(data, 0, error, "x"));
    EXPECT_EQ(memory.byte_count, 3u);
    EXPECT_EQ(memory.bytes.size(), 3u);
    EXPECT_TRUE(flush_output_stream(memory, error));

    // A full device makes the write or the flush fail with the position of the failing write.
    FileOutputStream full("/dev/full", error);
    ASSERT_NE(full.file, nullptr);
    std::vector<std::uint8_t> block(1 << 16, 7);
    // The flush runs only if the write succeeded. A small enough write could sit in a buffer and
    // fail only when flushed, so the test accepts a failure from either step.
    bool ok = full.write_bytes(block.data(), block.size(), error, "GDSII library") && full.flush(error);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.message.find("layout file /dev/full at byte 0"), std::string::npos) << error.message;
}

TEST(LayoutValues, ReduceRationalTable) {
    // The result is in lowest terms with a positive denominator. 6/-4 is divided by 2 and its sign
    // moves to the numerator, giving -3/2; -7/-14 loses both signs and becomes 1/2; zero becomes
    // 0/1 whatever its denominator was.
    struct Case {
        long n, d, rn, rd;
    } cases[] = {{6, -4, -3, 2}, {0, -5, 0, 1}, {-7, -14, 1, 2}, {100, 1, 100, 1}};
    for (const Case& c : cases) {
        Rational r;
        ErrorHandler error;
        ASSERT_TRUE(reduce_rational(c.n, c.d, r, error, "x"));
        EXPECT_EQ(r.numerator, c.rn);
        EXPECT_EQ(r.denominator, c.rd);
    }
    Rational r;
    // A value to recognize afterwards: a refused reduction must leave the result as it was.
    r.numerator = 9;
    ErrorHandler error;
    EXPECT_FALSE(reduce_rational(5, 0, r, error, "GDSII real"));
    EXPECT_EQ(error.message, "GDSII real at byte 0: zero denominator");
    EXPECT_EQ(r.numerator, 9);
}

TEST(LayoutValues, CircleBoundsAtTheEdgesOfTheRange) {
    const std::int64_t max = INT64_MAX, min = INT64_MIN;
    // The limits themselves are allowed. With the center at 5, a radius of max - 5 ends exactly at
    // max and passes, while max - 4 ends one beyond and fails. A center already at either limit
    // has no room for a radius of 1. The last case expects a negative radius to be accepted.
    struct Case {
        std::int64_t x, y, r;
        bool ok;
    } cases[] = {{max, 0, 0, true},          {min, 0, 0, true},          {max, 0, 1, false},
                 {min, 0, 1, false},         {5, 5, max - 4, false},     {5, 5, max - 5, true},
                 {max, 0, -1, true}};
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(check_circle_bounds(c.x, c.y, c.r, error), c.ok) << c.x << " " << c.r;
        if (!c.ok) {
            EXPECT_EQ(error.message, "layout circle bounds exceed the coordinate range");
        }
    }
}

// Accepts whatever a reader sends and stores nothing, so a test can run a whole read, or use the
// warnings kept by the base class, without building a layout. Every cell gets index 0, which does
// no harm here because the index is ignored by the other methods.
class NullSink : public detail::EventSink {
public:
    bool set_scale(const Rational&) override { return true; }
    std::uint64_t begin_cell(std::string) override { return 0; }
    bool add_polygon(std::uint64_t, bool, Layer, std::vector<IntVector>&, const Repetition&,
                     const std::shared_ptr<Properties>&, std::uint64_t) override { return true; }
    bool add_circle(std::uint64_t, Layer, std::int64_t, std::int64_t, std::int64_t, const Repetition&,
                    const std::shared_ptr<Properties>&, std::uint64_t) override { return true; }
    bool add_path(std::uint64_t, Layer, std::vector<IntVector>&, std::int64_t, bool, std::int32_t, std::int64_t,
                  std::int64_t, const Repetition&, const std::shared_ptr<Properties>&, std::uint64_t) override {
        return true;
    }
    bool add_label(std::uint64_t, Layer, std::vector<IntVector>&, std::string, std::int32_t, double, double, bool,
                   const Repetition&, const std::shared_ptr<Properties>&, std::uint64_t) override {
        return true;
    }
    bool add_placement(Placement&) override { return true; }
    void set_cell_properties(std::uint64_t, std::shared_ptr<Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>&) override {}
};

TEST(LayoutEventSink, WarningsJoinDistinctTextsOnceAndNeverOverride) {
    NullSink sink;
    // The repeated "a" is reported once, and the texts keep the order in which they first
    // appeared.
    sink.warnings = {"a", "b", "a"};
    ErrorHandler error;
    sink.report_warnings(error);
    EXPECT_EQ(error.level, 1);
    EXPECT_EQ(error.message, "a; b");

    // Warnings must not hide what the handler already holds, be it an error or, as below, an
    // earlier warning.
    ErrorHandler failed;
    failed.error("boom");
    sink.report_warnings(failed);
    EXPECT_EQ(failed.message, "boom");

    ErrorHandler warned;
    warned.warning("first");
    sink.report_warnings(warned);
    EXPECT_EQ(warned.message, "first");
}

TEST(LayoutReadFrontEnd, AnySinkReadsGdsiiAndOasisIsRefusedClearly) {
    ScratchFolder scratch;
    // A library without cells: its head followed directly by ENDLIB. That is enough for a
    // successful read, which must also hand back the library's properties.
    const Bytes gds = gds_file({});
    const std::string name = scratch.file("front.gds");
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(gds.data()), static_cast<std::streamsize>(gds.size()));
    NullSink sink;
    std::shared_ptr<Properties> library;
    ErrorHandler error;
    EXPECT_TRUE(read_layout(name, sink, library, error)) << error.message;
    ASSERT_TRUE(library);

    // These bytes pass the signature check, as the sniffing table shows, so the refusal has to
    // come from the missing first record and not from an unknown format.
    std::ofstream(name, std::ios::binary) << "%SEMI-OASIS\r\n1.0";
    ErrorHandler refused;
    EXPECT_FALSE(read_layout(name, sink, library, refused));
    EXPECT_NE(refused.message.find("expected START as the first record"), std::string::npos) << refused.message;
}

}  // namespace

namespace {

// Many small cells: a file of several parts, then cut short under the reader.
Bytes many_cells(unsigned count) {
    Bytes cells;
    // One square takes 4 + 6 + 6 + 44 + 4 = 64 bytes, so three of them give each cell 192 bytes
    // besides its name and framing records. The fifth point repeats the first to close the
    // outline.
    const Bytes square = cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({1})),
                              rec(GdsDatatype, GdsInt16, i16({0})),
                              rec(GdsXy, GdsInt32, i32({0, 0, 10, 0, 10, 10, 0, 10, 0, 0})), rec(GdsEndel, GdsNoData)});
    for (unsigned k = 0; k < count; ++k) {
        const Bytes cell = gds_cell("C" + std::to_string(k), cat({square, square, square}));
        cells.insert(cells.end(), cell.begin(), cell.end());
    }
    return gds_file(cells);
}

}  // namespace

TEST(LayoutStreamsDeathTest, FileCutShortWhileMappedReadsAsZerosAndIsReported) {
    ScratchFolder scratch;
    const std::string name = scratch.file("shrinking.gds");
    const Bytes data = many_cells(20000);
    // The file is cut at 64 KiB and the zeros are checked from 1 MiB on, so the fixture must reach
    // far beyond both.
    ASSERT_GT(data.size(), 4u << 20);
    // `released`: every page was read and given back before the cut, so the reads after it
    // fault the pages in again. Reads at positions go through the file, not the mapping: they
    // must find the cut by themselves.
    enum How { Sequential, Parts, AtPositions };
    struct Case {
        How how;
        bool released;
    } cases[] = {{Sequential, false}, {Parts, false},       {Sequential, true},
                 {Parts, true},       {AtPositions, false}, {AtPositions, true}};
    // The builder keeps references to its filters: they must outlive it.
    const std::unordered_set<Layer, LayerHash> all_layers;
    const std::vector<std::string> all_cells;
    for (const Case& c : cases) {
        // Written again for each case, since the child before it cut the file short. The parent
        // keeps `data` intact, and each child compares against it.
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        // A fault here would end the process: the case runs in a child, which says how it went.
        EXPECT_EXIT(
            {
                ErrorHandler error;
                FileInputStream input(name, error);
                std::uint64_t size = 0;
                const std::uint8_t* mapped = input.whole_source(size);
                if (!mapped || size != data.size()) std::_Exit(2);
                if (c.released) {
                    // Comparing the whole mapping touches every page, so there is something to
                    // give back before the cut. The exit codes from 2 to 9 tell which step went
                    // wrong; 0 is the only one that passes.
                    if (!std::equal(data.begin(), data.end(), mapped)) std::_Exit(7);
                    input.release_range(0, size);
                    input.release_before(size);
                }
                if (::truncate(name.c_str(), 1 << 16) != 0) std::_Exit(3);
                if (c.how == Parts) {
                    // Unlike the plain reads below, the read in parts must return false itself and
                    // name the file, since a layout built from the zeros would be wrong.
                    CompactZoltBuilder builder(nullptr, all_layers, all_cells, false, scratch.path(), error);
                    std::shared_ptr<Properties> properties;
                    const bool ok = read_gds_parallel(input, name, properties, builder, error, 4, 1 << 16);
                    std::_Exit(!ok && error.message == name + ": file was truncated while it was read" ? 0 : 4);
                }
                std::vector<std::uint8_t> all(data.size());
                std::uint64_t got = 0;
                if (c.how == AtPositions) {
                    // In odd steps, so that reads straddle the cut and the file's end.
                    for (std::uint64_t at = 0; at < all.size(); at += got)
                        if ((got = input.read_at(at, all.data() + at, 40000)) == 0) std::_Exit(8);
                    // Up to the size the file had when it was opened, reads still return bytes,
                    // zeros beyond the cut; at that size they return 0. With full steps of 40000,
                    // the second covers 40000 to 79999 and so straddles the cut at 65536.
                    if (input.read_at(all.size(), all.data(), 1) != 0) std::_Exit(9);
                } else if (!input.read(all.data(), all.size(), got, error) || got != all.size()) {
                    // The sequential read is expected to succeed with the full count even though
                    // the file is now shorter. The cut shows only in source_intact(), which a
                    // caller has to ask after reading.
                    std::_Exit(5);
                }
                const bool zeros = std::all_of(all.begin() + (1 << 20), all.end(), [](std::uint8_t b) { return b == 0; });
                std::_Exit(zeros && !input.source_intact() && all[100] == data[100] ? 0 : 6);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

namespace {

// Pages of `data` the system holds in memory.
std::size_t resident_pages(const std::uint8_t* data, std::size_t bytes) {
    // mincore needs a start on a page boundary, so the range is widened to whole pages, down at
    // the start and up at the end. With pages of 4096, 4096 bytes starting at address 8292 touch
    // two pages. The masks rely on the page size being a power of two.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
    std::vector<unsigned char> flags((end - begin) / page);
    // SIZE_MAX matches no expected count, so a failed query fails the test instead of passing as
    // "nothing resident".
    if (mincore(reinterpret_cast<void*>(begin), end - begin, flags.data()) != 0) return SIZE_MAX;
    // Only the lowest bit of each flag tells whether the page is resident; the other bits have no
    // defined meaning.
    return static_cast<std::size_t>(std::count_if(flags.begin(), flags.end(), [](unsigned char f) { return f & 1; }));
}

}  // namespace

TEST(LayoutStreams, DroppedPagesLeaveTheBlockEdgesAndReadAsZeros) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Offsets and lengths inside one block: the bytes before the first whole page and after the
    // last belong to the allocator's bookkeeping of a block being freed, and must stay.
    struct Case {
        std::size_t offset;
        std::size_t bytes;
        // Only pages lying wholly inside the block count. In the last case the block starts in the
        // middle of page 0 and ends 3 bytes past the middle of page 100, which leaves pages 1 to
        // 99, so 99.
        std::size_t dropped_pages;
    } cases[] = {
        {1, 64 * page, 63},        // unaligned: the partial pages at both ends stay
        {0, 64 * page, 64},        // aligned: every page goes
        {0, 16 * page - 1, 0},     // below the smallest block worth a call: nothing goes
        {page / 2, 100 * page + 3, 99},
    };
    for (const Case& c : cases) {
        // Rounding up to a page boundary can skip almost one page; the two extra pages keep the
        // block inside the storage with room to spare.
        std::vector<std::uint8_t> storage(c.offset + c.bytes + 2 * page, 0);
        // Aligned by hand: the case's offset is from a page boundary.
        const auto base = (reinterpret_cast<std::uintptr_t>(storage.data()) + page - 1) & ~(page - 1);
        std::uint8_t* block = reinterpret_cast<std::uint8_t*>(base) + c.offset;
        // Nonzero everywhere, so each zero counted afterwards comes from a dropped page.
        std::fill(block, block + c.bytes, std::uint8_t{0xA5});
        drop_resident_pages(block, c.bytes);
        const std::size_t zeros = static_cast<std::size_t>(std::count(block, block + c.bytes, std::uint8_t{0}));
        EXPECT_EQ(zeros, c.dropped_pages * page) << c.offset << " " << c.bytes;
        // What is left of the pages at the ends still holds its bytes.
        EXPECT_EQ(block[0], c.dropped_pages && c.offset % page == 0 ? 0 : 0xA5) << c.offset << " " << c.bytes;
        EXPECT_EQ(block[c.bytes - 1], (c.offset + c.bytes) % page == 0 && c.dropped_pages ? 0 : 0xA5);
        // The block is still the program's: it takes new bytes where the pages were dropped.
        std::fill(block, block + c.bytes, std::uint8_t{0x5A});
        EXPECT_EQ(std::count(block, block + c.bytes, std::uint8_t{0x5A}), static_cast<std::ptrdiff_t>(c.bytes));
    }
    // A dropped page is no longer resident until it is written again.
    std::vector<std::uint8_t> big(256 * page + page, 1);
    const auto base = (reinterpret_cast<std::uintptr_t>(big.data()) + page - 1) & ~(page - 1);
    auto* block = reinterpret_cast<std::uint8_t*>(base);
    // Checked before the drop as well, so that the 0 below shows a change and not a query that
    // never sees any page.
    ASSERT_EQ(resident_pages(block, 256 * page), 256u);
    drop_resident_pages(block, 256 * page);
    EXPECT_EQ(resident_pages(block, 256 * page), 0u);
}

TEST(LayoutStreams, MappedPagesGivenBackReadTheFileAgain) {
    ScratchFolder scratch;
    const std::string name = scratch.file("pages.bin");
    Bytes data(3u << 20);
    // The product is formed before the shift, so each byte holds bits 13 to 20 of it. The varied
    // pattern makes data taken from a wrong offset show up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    // Ranges given back: whole, cut at odd bytes, empty, reversed, past the end.
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
        {0, data.size()}, {12345, 1234567}, {700000, 700000}, {900000, 800000}, {2u << 20, 1u << 30}, {5u << 20, 6u << 20},
    };
    ErrorHandler error;
    FileInputStream input(name, error);
    std::uint64_t size = 0;
    const std::uint8_t* mapped = input.whole_source(size);
    ASSERT_NE(mapped, nullptr);
    ASSERT_EQ(size, data.size());
    for (const auto& [begin, end] : ranges) {
        // This comparison also brings all pages into memory, so the release that follows has
        // something to drop.
        ASSERT_TRUE(std::equal(data.begin(), data.end(), mapped)) << begin << " " << end;
        // Pages given back here are filled from the file again on the next access, unlike pages
        // dropped from allocated memory, which come back as zeros. Empty and reversed ranges, and
        // those reaching past the end, must leave the contents readable too.
        input.release_range(begin, end);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), mapped)) << begin << " " << end;
    }
    // Reads through the stream give the file's bytes after pages behind them went back.
    Bytes read(data.size());
    std::uint64_t done = 0;
    while (done < read.size()) {
        std::uint64_t got = 0;
        ASSERT_TRUE(input.read(read.data() + done, std::min<std::uint64_t>(300001, read.size() - done), got, error));
        // A successful read of nothing would keep this loop running forever.
        ASSERT_GT(got, 0u);
        done += got;
        // Half of what has been read stays behind the read position, so only consumed bytes are
        // given up. After the first read of 300001 bytes the limit is 150000, which is not on a
        // page boundary.
        input.release_before(done / 2);
    }
    EXPECT_EQ(read, data);
    EXPECT_TRUE(input.source_intact());
}

TEST(LayoutStreams, FifoReadsInPiecesOfEverySizeGiveTheWrittenBytes) {
    ScratchFolder scratch;
    const std::string name = scratch.file("fed.gds");
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    Bytes data(5u << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    // The stream opens at once (no writer yet) and its first read waits for the writer.
    ErrorHandler error;
    // Opened before the writer thread exists: if opening waited for a writer, the test would hang
    // here.
    FileInputStream input(name, error);
    ASSERT_NE(input.file, nullptr) << error.message;
    std::uint64_t size = 0;
    // A pipe has no contents to map, so callers get null and must fall back to reading.
    EXPECT_EQ(input.whole_source(size), nullptr);
    std::thread writer([&] {
        std::FILE* out = std::fopen(name.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        // Writes of odd sizes, so that reads find the pipe holding any part of one.
        for (std::size_t at = 0; at < data.size();) {
            // The sizes alternate: 1234567 bytes at offset 0, then 40001, since 1234567 is not
            // divisible by 3, then 1234567 again at 1274568, which is. The last write takes what
            // is left.
            const std::size_t n = std::min<std::size_t>(at % 3 ? 40001 : 1234567, data.size() - at);
            ASSERT_EQ(std::fwrite(data.data() + at, 1, n, out), n);
            std::fflush(out);
            at += n;
        }
        std::fclose(out);
    });
    // Small reads served by the stream's buffer, and reads beyond its size that go straight to
    // the destination, past every boundary of both.
    const std::uint64_t sizes[] = {13, 1, 4096, (1u << 20) - 5, 1u << 20, 3, (1u << 20) + 77, 65536};
    Bytes read;
    std::uint8_t peeked[13];
    std::uint64_t got = 0;
    // The first bytes are peeked and then read again as part of the stream; the comparison at the
    // end shows that they were neither lost nor delivered twice.
    ASSERT_TRUE(input.peek(peeked, sizeof peeked, got, error));
    ASSERT_EQ(got, sizeof peeked);
    for (std::size_t k = 0; read.size() < data.size(); ++k) {
        Bytes piece(sizes[k % std::size(sizes)]);
        ASSERT_TRUE(input.read(piece.data(), piece.size(), got, error)) << error.message;
        ASSERT_GT(got, 0u);
        // A read may return fewer bytes than asked for, so only the `got` bytes that were filled
        // are kept.
        read.insert(read.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    }
    writer.join();
    EXPECT_EQ(read, data);
    EXPECT_TRUE(std::equal(peeked, peeked + sizeof peeked, data.begin()));
    // The writer has gone: the end.
    std::uint8_t past[4];
    // With the writer's end closed, the end of the data is a successful read of 0 bytes, not an
    // error.
    ASSERT_TRUE(input.read(past, sizeof past, got, error));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(error.failed());
}
