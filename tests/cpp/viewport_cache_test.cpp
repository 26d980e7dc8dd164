// Byte writer and digests of the viewport cache files, the private cache folder and publishing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "viewport/viewport_cache_files.h"
#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_geometry.h"

namespace {

using namespace zolt;

// Checks the cache code against results worked out separately: an in-memory stream for the byte
// writer, a scratch folder for what touches the disk. This FNV-1a loop is the reference for the
// writer's running digests. The folder tests go from choosing a location, through opening it as a
// folder handle, to a temporary file made beside its target and then published or discarded. Later
// tests pin the fingerprint, key and sidecar name, and what makes two source identities equal.
// Environment variables belong to the whole process, so the tests that set them put the earlier
// values back.
std::uint64_t fnv(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // The unsigned type matters: a byte of 0xff read as a signed char would widen to all ones and
    // flip the upper bits of the hash too.
    for (unsigned char c : bytes) {
        // XOR before the multiplication is what makes this FNV-1a; the product wraps modulo 2^64.
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

TEST(ViewportDigestWriter, FnvMatchesPublishedVectors) {
    // Empty input runs no round, so the result is the start value itself.
    EXPECT_EQ(viewport_fnv1a("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(viewport_fnv1a("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(viewport_fnv1a("foobar", 6), 0x85944171f73967e8ull);
}

TEST(ViewportDigestWriter, LittleEndianLayoutOfEveryValue) {
    std::ostringstream out;
    ViewportDigestWriter w(out);
    ASSERT_TRUE(w.write_magic("QLVS"));
    ASSERT_TRUE(w.write_u32(0x01020304u));
    ASSERT_TRUE(w.write_u64(0x1122334455667788ull));
    ASSERT_TRUE(w.write_string("ab"));
    ASSERT_TRUE(w.write_string(""));
    ASSERT_TRUE(w.write_u64_pair(1, 2));
    ASSERT_TRUE(w.write_box({-1, 2, 3, 4}));
    const std::uint16_t version = 1;
    // The version is split by hand, low byte first, so the bytes are the same whatever the byte
    // order of the machine.
    const unsigned char v[2] = {static_cast<unsigned char>(version), static_cast<unsigned char>(version >> 8)};
    ASSERT_TRUE(w.write_bytes(v, 2));
    std::string expected = "QLVS";
    expected += std::string("\x04\x03\x02\x01", 4);
    expected += std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8);
    // A string is written as a 64-bit length and then its bytes, with no terminator: "ab" takes 8
    // + 2 = 10 bytes and "" takes 8. The explicit length given here keeps the embedded zeros, at
    // which a bare literal would end.
    expected += std::string("\x02\0\0\0\0\0\0\0ab", 10);
    expected += std::string(8, '\0');
    expected += std::string("\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16);
    // The box coordinate -1 is stored as a signed 64-bit value in two's complement, hence eight
    // 0xff bytes; the other three follow in the order given.
    expected += std::string(8, '\xff');
    expected += std::string("\x02\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0", 24);
    expected += std::string("\x01\0", 2);
    EXPECT_EQ(out.str(), expected);
    // Both digest switches start off, so none of the writes above has moved either digest.
    EXPECT_EQ(w.file_digest, viewport_fnv_offset_basis);
    EXPECT_EQ(w.chunk_digest, viewport_fnv_offset_basis);
}

TEST(ViewportDigestWriter, DigestsCoverOnlySwitchedRanges) {
    std::ostringstream out;
    ViewportDigestWriter w(out);
    // Written while both switches are off, so these eight bytes belong to no digest.
    ASSERT_TRUE(w.write_u64(7));
    const std::size_t file_from = out.str().size();
    w.file_digest_on = true;
    // An empty string still adds its eight length bytes to the digest, while the zero-length write
    // after it succeeds and adds nothing.
    ASSERT_TRUE(w.write_string(""));
    ASSERT_TRUE(w.write_bytes("x", 0));
    w.chunk_digest_on = true;
    const std::size_t chunk_from = out.str().size();
    ASSERT_TRUE(w.write_string("chunk"));
    ASSERT_TRUE(w.write_u32(9));
    w.chunk_digest_on = false;
    const std::size_t chunk_to = out.str().size();
    ASSERT_TRUE(w.write_u64(3));
    const std::string all = out.str();
    // The offsets are 8 for the start of the file range and 16 to 33 for the chunk, which is 8 + 5
    // bytes of string and 4 of number. The file digest runs on through the chunk to the end at 41,
    // so the two ranges overlap.
    EXPECT_EQ(w.file_digest, fnv(all.substr(file_from)));
    EXPECT_EQ(w.chunk_digest, fnv(all.substr(chunk_from, chunk_to - chunk_from)));
    w.reset_chunk_digest();
    EXPECT_EQ(w.chunk_digest, viewport_fnv_offset_basis);
}

TEST(ViewportDigestWriter, FailedWritesLeaveDigestsAndStopLaterWrites) {
    std::ostringstream out;
    ViewportDigestWriter w(out);
    w.file_digest_on = w.chunk_digest_on = true;
    // A negative count is turned down before it reaches the stream: nothing is written and the
    // stream stays good, which is why the next write can succeed.
    EXPECT_FALSE(w.write_bytes("abc", -1));
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(static_cast<bool>(out));
    ASSERT_TRUE(w.write_u32(5));
    // Both digests were on from the start and saw the same four bytes, so one saved value serves
    // for both.
    const std::uint64_t before = w.file_digest;
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(w.write_u64(1));
    EXPECT_FALSE(w.write_string("z"));
    // On a broken stream even a write of no bytes reports failure, so a caller can't mistake it
    // for progress.
    EXPECT_FALSE(w.write_bytes("", 0));
    EXPECT_EQ(w.file_digest, before);
    EXPECT_EQ(w.chunk_digest, before);
}

TEST(ViewportDigestWriter, U64ToStdioFile) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(write_u64_to_file(file, 0x0102030405060708ull));
    std::rewind(file);
    unsigned char b[9] = {};
    // Nine bytes are asked for so that a count of eight also proves that nothing follows the
    // number.
    EXPECT_EQ(std::fread(b, 1, 9, file), 8u);
    const unsigned char expected[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(b, expected, 8), 0);
    std::fclose(file);
    EXPECT_FALSE(write_u64_to_file(nullptr, 1));
}

}  // namespace

// The private cache folder and publishing files into it.

namespace {

using namespace zolt;
namespace fs = std::filesystem;

// Owns a new folder made by mkdtemp with mode 0700. The destructor removes the whole tree, also
// when an ASSERT leaves the test early.
struct ScratchFolder {
    fs::path root;
    ScratchFolder() {
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/viewport-cache-test-XXXXXX";
        root = mkdtemp(pattern);
    }
    ~ScratchFolder() {
        // The error code picks the overload that reports failure without throwing; an exception
        // leaving a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// Uses lstat, so a link reports its own mode and not that of its target. The mask keeps the nine
// permission bits and drops the file type.
mode_t mode_of(const fs::path& path) {
    struct stat info;
    lstat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// A file that can't be opened reads as an empty string, so a comparison with expected contents
// fails on it.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ViewportCacheFolder, ChoiceOfFolder) {
    const char* saved_xdg = std::getenv("XDG_CACHE_HOME");
    const char* saved_home = std::getenv("HOME");
    // The values are copied because setenv and unsetenv may invalidate what getenv returned. The
    // pointers are used afterwards only to tell an unset variable from an empty one.
    const std::string xdg = saved_xdg ? saved_xdg : "", home = saved_home ? saved_home : "";
    EXPECT_EQ(viewport_cache_directory(std::string("here")), "here");
    // An empty choice differs from no choice: the first gives no cache folder at all, the second
    // derives one from the environment.
    EXPECT_EQ(viewport_cache_directory(std::string("")), std::nullopt);
    setenv("XDG_CACHE_HOME", "/x", 1);
    setenv("HOME", "/h", 1);
    EXPECT_EQ(viewport_cache_directory(std::nullopt), "/x/quarvane/live-viewer");
    // An empty XDG_CACHE_HOME counts as unset, so the choice falls through to HOME.
    setenv("XDG_CACHE_HOME", "", 1);
    EXPECT_EQ(viewport_cache_directory(std::nullopt), "/h/.cache/quarvane/live-viewer");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("HOME");
    const auto fallback = viewport_cache_directory(std::nullopt);
    ASSERT_TRUE(fallback.has_value());
    // With neither variable set, the folder name carries the effective user id, which keeps the
    // folders of different users apart.
    EXPECT_NE(fallback->find("quarvane-" + std::to_string(geteuid()) + "/live-viewer"), std::string::npos);
    if (saved_xdg) setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
    if (saved_home) setenv("HOME", home.c_str(), 1);
}

// The folders the viewer names for itself are told from the user's choice above them.
TEST(ViewportCacheFolder, LocationSplitsTheUsersChoiceFromTheViewersFolders) {
    const char* saved_xdg = std::getenv("XDG_CACHE_HOME");
    const std::string xdg = saved_xdg ? saved_xdg : "";
    setenv("XDG_CACHE_HOME", "/x/y", 1);
    const std::optional<ViewportCacheLocation> derived = viewport_cache_location(std::nullopt);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->base, "/x/y");
    EXPECT_EQ(derived->own, (std::vector<std::string>{"quarvane", "live-viewer"}));
    if (saved_xdg)
        setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
    // A given path is cut before its last component, which becomes the only entry of own. A lone
    // name leaves the base empty, the root gives ".", and doubled or trailing slashes drop out, so
    // "a//b/" splits into "a" and "b".
    const struct {
        const char* given;
        const char* base;
        const char* leaf;
    } cases[] = {{"a/b/c", "a/b", "c"}, {"c", "", "c"}, {"/c", "/", "c"}, {"/", "/", "."}, {"a//b/", "a", "b"}};
    for (const auto& c : cases) {
        const std::optional<ViewportCacheLocation> given = viewport_cache_location(std::string(c.given));
        ASSERT_TRUE(given) << c.given;
        EXPECT_EQ(given->base, c.base) << c.given;
        EXPECT_EQ(given->own, (std::vector<std::string>{c.leaf})) << c.given;
    }
}

// A folder the viewer names for itself that another user made is refused, and the refusal says
// so; nothing is made inside it.
TEST(ViewportCacheFolder, ForeignFolderOfTheViewersIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs the superuser to make it";
    ScratchFolder scratch;
    const fs::path planted = scratch.root / "quarvane";
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    std::string refusal;
    // Both names are listed as the viewer's own here, so the planted first one is checked for its
    // owner before "live-viewer" would be made in it.
    EXPECT_FALSE(open_cache_location({scratch.root.string(), {"quarvane", "live-viewer"}}, refusal));
    EXPECT_EQ(refusal, "folder '" + planted.string() + "' belongs to another user");
    EXPECT_TRUE(fs::is_empty(planted));
    // Where the user names it, the folder above the cache folder may be anyone's.
    EXPECT_TRUE(open_cache_location({planted.string(), {"live-viewer"}}, refusal));
    // A successful open clears the reason left by the refused one, so the same string can be
    // passed to call after call.
    EXPECT_EQ(refusal, "");
}

TEST(ViewportCacheFolder, FolderIsMadePrivate) {
    ScratchFolder scratch;
    const fs::path fresh = scratch.root / "a" / "b" / "cache";
    // None of the three levels exists yet; each one made on the way must be private, not just the
    // last.
    ASSERT_TRUE(ensure_private_directory(fresh.string()));
    EXPECT_EQ(mode_of(fresh), 0700u);
    EXPECT_EQ(mode_of(scratch.root / "a"), 0700u);
    EXPECT_EQ(mode_of(scratch.root / "a" / "b"), 0700u);

    // A folder the caller names keeps its mode: one others may write to is refused, one they
    // may only read is used as it is.
    std::string refusal;
    // Each mode has the write bit of the group, of others, or of both. 0720 and 0702 have just one
    // of them and nothing else for that class, so each bit must lead to refusal by itself.
    for (const unsigned mode : {0777u, 0775u, 0757u, 0720u, 0702u}) {
        const fs::path open_folder = scratch.root / ("open" + std::to_string(mode));
        ASSERT_EQ(mkdir(open_folder.c_str(), 0700), 0);
        // The mode is set by chmod because the umask may clear bits from the one passed to mkdir.
        ASSERT_EQ(chmod(open_folder.c_str(), mode), 0);
        EXPECT_FALSE(open_cache_location(ViewportCacheLocation::of_directory(open_folder.string()), refusal)) << mode;
        EXPECT_EQ(refusal, "other users may write to it") << mode;
        // A refusal must leave the folder as it was found, with neither its mode nor its contents
        // changed.
        EXPECT_EQ(mode_of(open_folder), mode);
        EXPECT_TRUE(fs::is_empty(open_folder));
    }
    // None of these modes lets the group or others write; reading and searching are no ground for
    // refusal.
    for (const unsigned mode : {0755u, 0750u, 0711u, 0700u}) {
        const fs::path read_folder = scratch.root / ("read" + std::to_string(mode));
        ASSERT_EQ(mkdir(read_folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(read_folder.c_str(), mode), 0);
        EXPECT_TRUE(open_cache_location(ViewportCacheLocation::of_directory(read_folder.string()), refusal)) << mode;
        EXPECT_EQ(refusal, "") << mode;
        EXPECT_EQ(mode_of(read_folder), mode);
    }
    // The viewer's own cache folder, left open, is closed again.
    const fs::path own = scratch.root / "quarvane" / "live-viewer";
    ASSERT_EQ(mkdir(own.parent_path().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chmod(own.c_str(), 0777), 0);
    // Naming both folders as the viewer's own, instead of calling of_directory, makes the
    // difference from the refused 0777 case above: the mode is tightened to 0700 and the open
    // succeeds.
    EXPECT_TRUE(open_cache_location({scratch.root.string(), {"quarvane", "live-viewer"}}, refusal));
    EXPECT_EQ(mode_of(own), 0700u);

    // A link to a folder, or a plain file, is never taken as the cache folder.
    const fs::path link = scratch.root / "link";
    fs::create_directory_symlink(fresh, link);
    // The link leads to the folder accepted at the start of this test, so only the link itself can
    // be the cause of the refusal.
    EXPECT_FALSE(ensure_private_directory(link.string()));
    const fs::path file = scratch.root / "file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(ensure_private_directory(file.string()));
    EXPECT_FALSE(ensure_private_directory(""));
    // The superuser normally owns the root folder, so this expectation holds only for other users.
    if (geteuid() != 0) {
        EXPECT_FALSE(ensure_private_directory("/"));  // owned by another user
    }
}

// Another user who owns the folder above the cache folder swaps the cache folder for a link to a
// folder of their own after it was checked: what is written, renamed, read and removed afterwards
// still goes to the folder that was checked.
TEST(ViewportCacheFolder, FolderSwappedAfterTheCheckIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "a second user needs the superuser to switch to it";
    constexpr uid_t attacker = 65534;
    ScratchFolder scratch;
    // The scratch folder starts as 0700, which would stop the second user from reaching anything
    // inside it. 0711 adds the right to pass through, not to list or write.
    ASSERT_EQ(chmod(scratch.root.c_str(), 0711), 0);
    const fs::path shared = scratch.root / "quarvane-0";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // Owning this folder is what lets the second user rename and replace entries in it, even those
    // made by the superuser.
    ASSERT_EQ(chown(shared.c_str(), attacker, attacker), 0);
    const fs::path leaf = shared / "live-viewer";
    // The folder must be opened before the swap: the handle made here stands for the directory
    // that was checked, whatever its path leads to later.
    std::shared_ptr<const ViewportCacheFolder> folder = open_private_directory(leaf.string());
    ASSERT_TRUE(folder);
    // The entry pairs the handle with a bare file name, so the calls below have no need to resolve
    // the folder's path again.
    const ViewportCacheEntry entry{folder, "scene.qlvs"};

    // The switch of user happens in a child process because a superuser who calls setuid can't
    // switch back, and the parent still needs its rights.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, since after setuid the process no longer has the right to do
        // so. The chain stops at the first step that fails.
        const bool swapped = setgid(attacker) == 0 && setuid(attacker) == 0 &&
                             rename(leaf.c_str(), (shared / "moved").c_str()) == 0 &&
                             mkdir((shared / "evil").c_str(), 0777) == 0 && symlink("evil", leaf.c_str()) == 0;
        // _exit ends the child at once, so it neither goes on with the test nor flushes stdio
        // buffers copied from the parent. The exit status tells the parent whether every step
        // worked.
        _exit(swapped ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Confirms that the path now leads elsewhere; without this the expectations below would prove
    // nothing.
    ASSERT_TRUE(fs::is_symlink(leaf));

    // No file of this name exists in the checked folder yet, and a missing entry counts as
    // replaceable.
    EXPECT_TRUE(cache_entry_replaceable(entry));
    ViewportTemporaryFile file;
    ASSERT_TRUE(create_temporary_beside(entry, file));
    ASSERT_EQ(write(file.fd, "mine", 4), 4);
    ASSERT_TRUE(publish_temporary(file, entry));
    const int fd = open_cache_file(entry);
    ASSERT_GE(fd, 0);
    char bytes[4];
    EXPECT_EQ(pread(fd, bytes, 4, 0), 4);
    EXPECT_EQ(std::string(bytes, 4), "mine");
    // The folder the link points to stays empty, so neither the temporary file nor the rename went
    // through the path.
    EXPECT_TRUE(fs::is_empty(shared / "evil"));
    // The checked folder is now called "moved", and the published file is found there.
    EXPECT_EQ(read_all(shared / "moved" / "scene.qlvs"), "mine");
    // The descriptor is still open while the entry is removed and is closed by the test
    // afterwards. The removal too must reach "moved" and not the linked folder.
    remove_cache_entry_holding(entry, fd);
    close(fd);
    EXPECT_TRUE(fs::is_empty(shared / "moved"));
    EXPECT_TRUE(fs::is_empty(shared / "evil"));
}

// A FIFO or a file that others may write under a cache file's name is never opened as one, and
// opening it does not wait for a writer.
TEST(ViewportCacheFolder, OnlyOurOwnRegularFilesOpen) {
    ScratchFolder scratch;
    std::shared_ptr<const ViewportCacheFolder> folder = open_private_directory((scratch.root / "c").string());
    ASSERT_TRUE(folder);
    const fs::path base = scratch.root / "c";
    ASSERT_EQ(mkfifo((base / "fifo.qlvl").c_str(), 0600), 0);
    std::ofstream(base / "open.qlvl") << "x";
    // 0622 gives write permission to the group and others, which is what disqualifies this file;
    // chmod sets it regardless of the umask.
    ASSERT_EQ(chmod((base / "open.qlvl").c_str(), 0622), 0);
    std::ofstream(base / "ours.qlvl") << "x";
    ASSERT_EQ(chmod((base / "ours.qlvl").c_str(), 0600), 0);
    // The link leads to a file that opens under its own name below, so its refusal comes from
    // being a link.
    fs::create_symlink(base / "ours.qlvl", base / "link.qlvl");
    for (const char* name : {"fifo.qlvl", "open.qlvl", "link.qlvl", "missing.qlvl"})
        EXPECT_LT(open_cache_file({folder, name}), 0) << name;
    const int fd = open_cache_file({folder, "ours.qlvl"});
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST(ViewportCacheFolder, TemporaryNamesAreExclusiveAndPublishedByRename) {
    ScratchFolder scratch;
    const fs::path target = scratch.root / "scene.qlvs";
    std::set<std::string> names;
    // Each temporary file is discarded before the next is made, so four different names can't be
    // owed to avoiding files that still exist.
    for (int k = 0; k < 4; ++k) {
        ViewportTemporaryFile file;
        ASSERT_TRUE(create_temporary_beside(target.string(), file));
        EXPECT_EQ(mode_of(file.path), 0600u);
        // Searching backwards from position 0 tests for a prefix: the target path, ".tmp.", the
        // process id and a dot. Sharing the target's folder keeps the later rename within one file
        // system.
        EXPECT_EQ(file.path.rfind(target.string() + ".tmp." + std::to_string(getpid()) + ".", 0), 0u);
        // The path is copied so that the check after the discard doesn't depend on what is left in
        // the struct.
        const std::string path = file.path;
        names.insert(path);
        discard_temporary(file);
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(names.size(), 4u);

    // A link planted under the target name is replaced, and what it points to is left alone.
    const fs::path victim = scratch.root / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, target);
    ViewportTemporaryFile file;
    ASSERT_TRUE(create_temporary_beside(target.string(), file));
    ASSERT_EQ(write(file.fd, "new", 3), 3);
    // Publishing renames over the target, which replaces the link itself; opening the target for
    // writing would have followed it and overwritten the victim.
    ASSERT_TRUE(publish_temporary(file, target.string()));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(read_all(victim), "precious");
    // The two entries are the target and the victim, so no temporary file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.root), fs::directory_iterator()), 2);

    // A failed publish removes the temporary file and keeps the previous target.
    ViewportTemporaryFile failing;
    ASSERT_TRUE(create_temporary_beside(target.string(), failing));
    const std::string temporary = failing.path;
    // The destination's folder doesn't exist, so the publish fails after the temporary file was
    // made.
    EXPECT_FALSE(publish_temporary(failing, (scratch.root / "missing" / "x").string()));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(read_all(target), "new");
}

}  // namespace

#include "core/technology/layer_spec.h"
#include "core/technology/technology.h"
#include "viewport/viewport_open.h"

namespace {

using namespace zolt;

TEST(ViewportCacheKey, FingerprintKeyAndName) {
    // The pinned numbers catch any change to how the fingerprint is computed, which would also
    // change the keys built from it. No technology and an empty one have different values.
    EXPECT_EQ(technology_fingerprint(nullptr), 0xa8c7f832281a39c5ull);
    Technology empty;
    EXPECT_EQ(technology_fingerprint(&empty), 0x89cd31291d2aefa4ull);

    // Each field of an entry counts, and so does an entry without a specification.
    Technology tech;
    tech.layers["A"] = std::make_shared<LayerSpec>(Layer{1, 0}, "a", Color{1, 2, 3, 4}, 0);
    std::set<std::uint64_t> seen{technology_fingerprint(nullptr), technology_fingerprint(&empty),
                                 technology_fingerprint(&tech)};
    const std::uint64_t base = technology_fingerprint(&tech);
    // Makes an edited copy and reports whether its fingerprint is new. As results collect in the
    // set, each edit must differ from the base and from all earlier edits, not only from the base.
    auto changed = [&](auto&& edit) {
        Technology t(tech);
        // Copying the technology copies shared pointers, so the layer is cloned first; otherwise
        // an edit would also alter the original and spoil later comparisons.
        t.layers["A"] = std::make_shared<LayerSpec>(*tech.layers["A"]);
        edit(t);
        return seen.insert(technology_fingerprint(&t)).second;
    };
    EXPECT_TRUE(changed([](Technology& t) { t.layers["A"]->layer.datatype = 1; }));
    EXPECT_TRUE(changed([](Technology& t) { t.layers["A"]->description = "b"; }));
    EXPECT_TRUE(changed([](Technology& t) { t.layers["A"]->color[3] = 5; }));
    EXPECT_TRUE(changed([](Technology& t) { t.layers["A"]->pattern = 3; }));
    EXPECT_TRUE(changed([](Technology& t) { t.layers["B"] = nullptr; }));
    // The specification stays the same and only its name in the map changes from "A" to "B", so
    // the name must count as well.
    EXPECT_TRUE(changed([](Technology& t) { t.layers = {{"B", t.layers["A"]}}; }));
    // The original still gives the base value, which shows that the edits stayed within their
    // copies.
    EXPECT_EQ(technology_fingerprint(&tech), base);

    // Text fields end in 0xFF, so moving a byte between the path and the top cell changes the key.
    const std::uint64_t k1 = viewport_cache_key("/a/b", std::string("c"), base);
    // Without an end mark both calls would feed the same text, "/a/bc", and share one key.
    EXPECT_NE(k1, viewport_cache_key("/a/bc", std::string(""), base));
    EXPECT_NE(k1, viewport_cache_key("/a/b", std::nullopt, base));
    // A top cell that is given but empty must not share a key with one that is absent.
    EXPECT_NE(viewport_cache_key("/a/b", std::string(""), base), viewport_cache_key("/a/b", std::nullopt, base));
    EXPECT_NE(k1, viewport_cache_key("/a/b", std::string("c"), base + 1));
    EXPECT_EQ(k1, viewport_cache_key("/a/b", std::string("c"), base));

    // The name is the key in lower-case hexadecimal without leading zeros, so its length varies:
    // sixteen digits here, two for 0x1f and one for zero.
    EXPECT_EQ(viewport_sidecar_name(0xabcdef0123456789ull), "abcdef0123456789.qlvs");
    EXPECT_EQ(viewport_sidecar_name(0x1full), "1f.qlvs");
    EXPECT_EQ(viewport_sidecar_name(0), "0.qlvs");
}

}  // namespace

namespace {

using namespace zolt;
namespace fs = std::filesystem;

// Truncation keeps no tail of longer earlier contents. The stream closes on return, so the bytes
// are written out before a digest reads the file.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace

// The content digest tells apart every pair of contents that differ in one bit or in a trailing
// zero byte, across word and block edges; equal contents give equal digests.
TEST(ViewportSourceIdentity, ContentDigestTellsEveryOneBitChange) {
    ScratchFolder scratch;
    const fs::path file = scratch.root / "layout.gds";
    std::string base(37, '\0');
    // The step of 37 is odd, so the bytes, taken modulo 256, are all different: 11, 48, 85 and so
    // on.
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 37 + 11);
    std::set<std::uint64_t> seen;
    std::uint64_t digest = 0;
    write_bytes(file, base);
    ASSERT_TRUE(source_content_digest(file.string(), digest));
    seen.insert(digest);
    write_bytes(scratch.root / "copy.gds", base);
    std::uint64_t copy = 0;
    ASSERT_TRUE(source_content_digest((scratch.root / "copy.gds").string(), copy));
    EXPECT_EQ(copy, digest);
    for (std::size_t i = 0; i < base.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = base;
            changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
            write_bytes(file, changed);
            ASSERT_TRUE(source_content_digest(file.string(), digest));
            // The set holds every digest so far, so each of the 37 x 8 = 296 variants is compared
            // with the base and with all earlier variants.
            EXPECT_TRUE(seen.insert(digest).second) << i << " " << bit;
        }
    // 37 + 3 = 40, so the added zeros stay within the last 8-byte word, where a digest that padded
    // a short tail with zeros and left out the length would see no change.
    for (const std::size_t zeros : {1u, 2u, 3u}) {
        write_bytes(file, base + std::string(zeros, '\0'));
        ASSERT_TRUE(source_content_digest(file.string(), digest));
        EXPECT_TRUE(seen.insert(digest).second) << zeros;
    }
    // Contents longer than one read block, changed in their last byte.
    std::string large((std::size_t{1} << 20) + 13, 'x');
    write_bytes(file, large);
    std::uint64_t before = 0, after = 0;
    ASSERT_TRUE(source_content_digest(file.string(), before));
    large.back() = 'y';
    write_bytes(file, large);
    ASSERT_TRUE(source_content_digest(file.string(), after));
    EXPECT_NE(before, after);
    // A missing file and a folder both report failure, so neither can pass as a layout with some
    // digest.
    EXPECT_FALSE(source_content_digest((scratch.root / "missing").string(), digest));
    EXPECT_FALSE(source_content_digest(scratch.root.string(), digest));
}

// A layout's identity holds what every replacement changes; two identities are the same layout
// only when every field is equal, and the content digests too where both were taken.
TEST(ViewportSourceIdentity, EveryFieldTellsAReplacement) {
    ScratchFolder scratch;
    const fs::path file = scratch.root / "layout.gds";
    write_bytes(file, "version one");
    ViewportSourceIdentity fresh;
    ASSERT_TRUE(read_source_identity(file.string(), fresh));
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(fresh.device, static_cast<std::uint64_t>(info.st_dev));
    EXPECT_EQ(fresh.inode, static_cast<std::uint64_t>(info.st_ino));
    // Seconds are widened to 64 bits before the multiplication, so the nanosecond count doesn't
    // overflow where time_t is narrower.
    EXPECT_EQ(fresh.change_time, std::int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec);
    // Written just now: its change time could still be shared by a change in the same tick.
    EXPECT_TRUE(fresh.content_digest_taken);
    std::uint64_t digest = 0;
    ASSERT_TRUE(source_content_digest(file.string(), digest));
    EXPECT_EQ(fresh.content_digest, digest);
    EXPECT_TRUE(same_source_identity(fresh, fresh));

    using Change = void (*)(ViewportSourceIdentity&);
    // Each entry alters one field, so a comparison that left that field out would fail at that
    // entry.
    const Change changes[] = {
        [](ViewportSourceIdentity& i) { i.canonical_path += "x"; },
        [](ViewportSourceIdentity& i) { ++i.file_size; },
        [](ViewportSourceIdentity& i) { ++i.last_write_time; },
        [](ViewportSourceIdentity& i) { ++i.device; },
        [](ViewportSourceIdentity& i) { ++i.inode; },
        [](ViewportSourceIdentity& i) { ++i.change_time; },
        [](ViewportSourceIdentity& i) { ++i.content_digest; },
    };
    for (const Change change : changes) {
        ViewportSourceIdentity other = fresh;
        change(other);
        // Both orders are tried because the comparison must be symmetric.
        EXPECT_FALSE(same_source_identity(fresh, other));
        EXPECT_FALSE(same_source_identity(other, fresh));
    }
    // A digest is compared only with another one.
    ViewportSourceIdentity without = fresh;
    without.content_digest_taken = false;
    // The digest is also set to zero, so the two can count as equal only if it is ignored when one
    // side has none.
    without.content_digest = 0;
    EXPECT_TRUE(same_source_identity(fresh, without));
    EXPECT_TRUE(same_source_identity(without, fresh));

    // Asked for, the digest is taken whatever the change time says.
    ViewportSourceIdentity asked;
    ASSERT_TRUE(read_source_identity(file.string(), asked, true));
    EXPECT_TRUE(asked.content_digest_taken);
    EXPECT_EQ(asked.content_digest, digest);
    EXPECT_FALSE(read_source_identity((scratch.root / "missing").string(), asked));
}
