/*
 * Drives file writers of several formats through one loop, to check that an interrupt never costs
 * the user the file already on disk. Each table entry wraps a writer behind the same signature,
 * path in, message and success out, and builds its own small input. The test seeds a file,
 * installs an interrupt check that always or never asks to stop, runs the writer, then compares
 * the result, the file's contents, the message and the folder listing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/base/interrupt.h"
#include "core/circuit/s_matrix.h"
#include "core/circuit/touchstone.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/solids/polyhedron.h"
#include "layout/gds/gds_writer.h"
#include "layout/oasis/oasis_entry.h"
#include "scratch_folder.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace {

using namespace zolt;

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string, which differs from "previous"; the folder listing in the test is what tells a missing
// file from a replaced one.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


// Squares of side 100 at a pitch of 200, so neighbours stay 100 apart and none touch: square 49
// spans 9800 to 9900.
std::shared_ptr<Component> squares(int count) {
    auto c = std::make_shared<Component>();
    c->name = "TOP";
    for (int i = 0; i < count; ++i)
        c->structures[{1, 0}].push_back(std::make_shared<Rectangle>(IntVector{i * 200, 0}, IntVector{i * 200 + 100, 100}, 0.0));
    return c;
}

// Each writer over `path`; the message is what the writer recorded (empty when it reports only
// success or failure).
struct Writer {
    const char* name;
    std::function<bool(const std::string& path, std::string& message)> write;
};

// The message is copied on success too, so a failed expectation can print whatever the writer
// recorded.
bool recorded(const ErrorHandler& error, std::string& message) {
    message = error.message;
    return !error.failed();
}

// Built once on first use and kept for the process, so the returned reference stays valid.
const std::vector<Writer>& writers() {
    static const std::vector<Writer> all = {
        {"gds",
         [](const std::string& path, std::string& message) {
             ErrorHandler error;
             layout::write_gds(path, {squares(50)}, true, 0, "LIB", {}, error);
             return recorded(error, message);
         }},
        {"oas",
         [](const std::string& path, std::string& message) {
             ErrorHandler error;
             layout::write_oas(path, {squares(50)}, true, 9, nullptr, {}, error);
             return recorded(error, message);
         }},
        {"touchstone",
         [](const std::string& path, std::string& message) {
             SMatrix s;
             s.frequencies = {1e9, 2e9, 3e9};
             // One value per frequency: three copies of 0.5 + 0.25i for the three frequencies
             // above.
             s.elements[{"P0@0", "P1@0"}] = ComplexVector(3, {0.5, 0.25});
             ErrorHandler error;
             smatrix_write_touchstone(s, path, error);
             return recorded(error, message);
         }},
        {"ply",
         [](const std::string& path, std::string& message) {
             // A tetrahedron whose faces all wind outward; for instance {0, 2, 1}, the face at z =
             // 0, has its normal along -z.
             Polyhedron p(nullptr, {{0, 0, 0}, {100000, 0, 0}, {0, 100000, 0}, {0, 0, 100000}},
                          {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}});
             message.clear();
             return polyhedron_write_ply(p, path);
         }},
        {"native",
         [](const std::string& path, std::string& message) {
             ErrorHandler error;
             QlfStream stream(path, qlf_write_mode, error);
             stream.write_object(squares(50), true, error);
             // Closed by hand before the handler is read: the return value is computed before the
             // stream's destructor runs, so an error found only there would come too late.
             stream.close(error);
             return recorded(error, message);
         }},
        {"store",
         [](const std::string& path, std::string& message) {
             ErrorHandler error;
             Store store(path, store_write_mode, true, error);
             store_add_object(store, squares(50), true, error);
             store.write(error);
             return recorded(error, message);
         }},
    };
    return all;
}

// The interrupt checks: true asks the writer to stop, false lets it go on. Installing carry_on for
// the second run keeps a check in place there as well.
bool stop_now(void*) { return true; }
bool carry_on(void*) { return false; }

}  // namespace

// Told to stop at their first question, every writer fails as interrupted and leaves the
// previous file alone, with nothing beside it; never told, every writer replaces it.
TEST(WriterInterrupts, AWriterToldToStopKeepsThePreviousFile) {
    for (const Writer& writer : writers()) {
        for (const bool interrupted : {true, false}) {
            SCOPED_TRACE(std::string(writer.name) + (interrupted ? " interrupted" : " not interrupted"));
            // A new folder for each run, so the listing at the end shows only what this writer
            // left behind.
            test::ScratchFolder scratch;
            const std::string path = scratch.file(std::string("out.") + writer.name);
            { std::ofstream(path, std::ios::binary) << "previous"; }
            std::string message;
            bool written;
            {
                // The scope covers the write alone; it ends before the checks read the file back.
                InterruptCheckScope scope(interrupted ? &stop_now : &carry_on, nullptr);
                written = writer.write(path, message);
            }
            EXPECT_EQ(written, !interrupted) << message;
            // Equality with the flag checks both ways at once: the old text must survive an
            // interrupt and must be gone after a full write.
            EXPECT_EQ(contents(path) == "previous", interrupted);
            // The writers with a message of their own give the interrupt's (PLY has none).
            if (interrupted && std::string(writer.name) != "ply")
                EXPECT_NE(message.find(interrupted_message), std::string::npos) << message;
            EXPECT_EQ(scratch.names(), std::vector<std::string>{"out." + std::string(writer.name)});
        }
    }
}
